/*
 * Checks that log arguments stay unformatted when no sink takes the event. Counted carries a
 * pointer to a counter that its formatter raises, so a test can tell an event that was skipped
 * from one that was formatted and then dropped. The inner scope in the second test ends the sink's
 * life before the last event is logged.
 */
#include "npu/base/log.hpp"

#include <gtest/gtest.h>

namespace npu::base::log {
namespace {

struct Counted {
  int* formats;
};

}  // namespace
}  // namespace npu::base::log

template <>
struct fmt::formatter<npu::base::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const npu::base::log::Counted& c, format_context& ctx) const {
    // Works in a const function because the pointer is const here, not the int it points to.
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace npu::base::log {
namespace {

TEST(Log, NoSinkMeansNothingIsFormatted) {
  int formats = 0;
  NPU_LOG_DEBUG("npu_config", "value {}", Counted{&formats});
  EXPECT_EQ(formats, 0);
}

TEST(Log, CapturingSinkRecordsEventsItAccepts) {
  int formats = 0;
  {
    CapturingSink sink(Level::Info);
    NPU_LOG_WARN("npu_config::config", "using {}", "sarovind-s");
    NPU_LOG_DEBUG("npu_config::config", "dropped {}", Counted{&formats});
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, "npu_config::config");
    EXPECT_EQ(events[0].message, "using sarovind-s");
  }
  EXPECT_EQ(formats, 0);
  NPU_LOG_ERROR("t", "after the sink is gone {}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

}  // namespace
}  // namespace npu::base::log
