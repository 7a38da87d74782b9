/*
 * Turns fatal conditions into a thrown Panic that carries a message and a source location. The
 * helpers only put their text together and end in panic(), the one place that throws. Each hands
 * on the location it received, so the exception names the place its caller supplied.
 */
#include "npu/base/panic.hpp"

namespace npu::base {

Panic::Panic(std::string message, std::source_location location)
    : message_(std::move(message)), location_(location) {}

void panic(std::string message, std::source_location location) { throw Panic(std::move(message), location); }

void unreachable(std::string_view detail, std::source_location location) {
  std::string message = "internal error: entered unreachable code";
  // An empty detail leaves the bare sentence, without a colon that nothing follows.
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  panic(std::move(message), location);
}

void todo(std::string_view detail, std::source_location location) {
  std::string message = "not yet implemented";
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  panic(std::move(message), location);
}

void unimplemented(std::string_view detail, std::source_location location) {
  panic(fmt::format("not implemented: {}", detail), location);
}

std::string index_out_of_bounds_text(std::size_t len, std::size_t index) {
  return fmt::format("index out of bounds: the len is {} but the index is {}", len, index);
}

void index_out_of_bounds(std::size_t len, std::size_t index, std::source_location location) {
  panic(index_out_of_bounds_text(len, index), location);
}

void unwrap_none(std::source_location location) {
  panic("called `Option::unwrap()` on a `None` value", location);
}

}  // namespace npu::base
