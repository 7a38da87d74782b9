/*
 * Hands log events to one process-wide sink, whose pointer is swapped atomically. A capturing sink
 * installs itself for its lifetime and stores copies of events under its mutex.
 */
#include "npu/base/log.hpp"

namespace npu::base::log {

namespace detail {
std::atomic<Sink*> g_sink{nullptr};

void emit(Sink* sink, Level level, std::string_view target, std::string message) {
  sink->record(Event{level, target, std::move(message)});
}
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

Sink* set_sink(Sink* sink) { return detail::g_sink.exchange(sink, std::memory_order_acq_rel); }

CapturingSink::CapturingSink(Level max_level) : max_level_(max_level), previous_(set_sink(this)) {}

// Nested capturing sinks must be destroyed in reverse order of creation, or a dead one is put
// back.
CapturingSink::~CapturingSink() { set_sink(previous_); }

void CapturingSink::record(const Event& event) {
  std::lock_guard lock(mutex_);
  // Owned copies, so a capture stays valid after the caller's text is gone.
  events_.push_back(Captured{event.level, std::string(event.target), event.message});
}

std::vector<CapturingSink::Captured> CapturingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace npu::base::log
