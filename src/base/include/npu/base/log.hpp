// Structured events: a level, a target (the emitting module) and a message.
//
// No sink is installed by default, so events cost one relaxed load and
// produce nothing. Formatting happens only when a sink accepts the event's
// level and target. Tests install a `CapturingSink` for a scope.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace npu::base::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Event {
  Level level;
  std::string_view target;
  std::string message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void record(const Event& event) = 0;
};

// Installs `sink` (or none, with nullptr) and returns the previous one; the
// caller keeps ownership and the sink must outlive its installation.
Sink* set_sink(Sink* sink);

namespace detail {
extern std::atomic<Sink*> g_sink;
void emit(Sink* sink, Level level, std::string_view target, std::string message);
}  // namespace detail

inline Sink* current_sink_for(Level level, std::string_view target) {
  Sink* sink = detail::g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->enabled(level, target)) return nullptr;
  return sink;
}

// Collects every event of at most `max_level` while installed.
class CapturingSink : public Sink {
 public:
  explicit CapturingSink(Level max_level = Level::Trace);
  ~CapturingSink() override;
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  bool enabled(Level level, std::string_view) const override { return level <= max_level_; }
  void record(const Event& event) override;

  struct Captured {
    Level level;
    std::string target;
    std::string message;
  };
  std::vector<Captured> events() const;

 private:
  Level max_level_;
  Sink* previous_;
  mutable std::mutex mutex_;
  std::vector<Captured> events_;
};

}  // namespace npu::base::log

// NPU_LOG(level, target, fmt, args...): the arguments are formatted only
// when a sink accepts the event.
#define NPU_LOG(level, target, ...)                                                        \
  do {                                                                                     \
    if (auto* npu_sink_ = ::npu::base::log::current_sink_for((level), (target)))           \
      ::npu::base::log::detail::emit(npu_sink_, (level), (target), ::fmt::format(__VA_ARGS__)); \
  } while (false)

#define NPU_LOG_ERROR(target, ...) NPU_LOG(::npu::base::log::Level::Error, target, __VA_ARGS__)
#define NPU_LOG_WARN(target, ...) NPU_LOG(::npu::base::log::Level::Warn, target, __VA_ARGS__)
#define NPU_LOG_INFO(target, ...) NPU_LOG(::npu::base::log::Level::Info, target, __VA_ARGS__)
#define NPU_LOG_DEBUG(target, ...) NPU_LOG(::npu::base::log::Level::Debug, target, __VA_ARGS__)
#define NPU_LOG_TRACE(target, ...) NPU_LOG(::npu::base::log::Level::Trace, target, __VA_ARGS__)
