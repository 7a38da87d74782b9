/*
 * Checks that each stage error record gives the same text on its own and as a report, and that the
 * report hands the record back when asked for it by type. A shared template runs these checks for
 * each record type, and a second test asks a report for types it does not carry.
 */
#include <string>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/tu_ops/stage_errors.hpp"

namespace npu::tu_ops {
namespace {

using base::display_string;

// Each record's text is the report's message, without location or cause,
// and the report carries the record itself.
template <class E>
void expect_report(const E& record, const std::string& text, const std::string& debug) {
  EXPECT_EQ(display_string(record), text);
  EXPECT_EQ(base::debug_string(record), debug);
  const base::Error report = record.to_error();
  EXPECT_EQ(report.message(), text);
  // A null payload must stop the helper here, since the next line dereferences it.
  ASSERT_NE(report.payload<E>(), nullptr) << text;
  EXPECT_EQ(*report.payload<E>(), record);
}

TEST(StageErrors, TextsDebugFormsAndPayloads) {
  expect_report(UnsupportedBroadcastKind{65536}, "unsupported broadcast kind, words_per_packet = 65536",
                "UnsupportedBroadcastKind { words_per_packet: 65536 }");
  expect_report(UnsupportedBroadcastKind{0}, "unsupported broadcast kind, words_per_packet = 0",
                "UnsupportedBroadcastKind { words_per_packet: 0 }");
  expect_report(InsufficientRegisterFile{65537}, "insufficient register file: required 65537",
                "InsufficientRegisterFile { required: 65537 }");
  expect_report(HangByBlockingFlits{18},
                "large continuous flits (18) which are not broadcasted to next slice will cause TensorUnit hang",
                "HangByBlockingFlits { blocking_flit_counts: 18 }");
}

// Asking for a type the report does not hold gives null, so callers can probe for one kind after
// another.
TEST(StageErrors, ReportsOfOneKindAreNotMistakenForAnother) {
  const base::Error report = InsufficientRegisterFile{9}.to_error();
  EXPECT_EQ(report.payload<UnsupportedBroadcastKind>(), nullptr);
  EXPECT_EQ(report.payload<HangByBlockingFlits>(), nullptr);
}

}  // namespace
}  // namespace npu::tu_ops
