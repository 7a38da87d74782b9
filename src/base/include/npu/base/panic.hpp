// Aborting the current operation.
//
// A broken internal invariant throws the one `Panic` exception. Nothing
// catches it but the Python boundary, which raises `PanicException`. Every
// division, remainder, index, narrowing and overflow that can go wrong is an
// explicit check that panics with the system's text; undefined behaviour never
// stands in for an abort.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace npu::base {

class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location location);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }

 private:
  std::string message_;
  std::source_location location_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location location = std::source_location::current());

// "internal error: entered unreachable code" (with ": <detail>" when given).
[[noreturn]] void unreachable(std::string_view detail = {},
                              std::source_location location = std::source_location::current());
// "not yet implemented" (with ": <detail>" when given).
[[noreturn]] void todo(std::string_view detail = {},
                       std::source_location location = std::source_location::current());
// "not implemented: <detail>".
[[noreturn]] void unimplemented(std::string_view detail,
                                std::source_location location = std::source_location::current());
// "index out of bounds: the len is L but the index is I"; the text alone
// serves lookups that report it instead of aborting.
std::string index_out_of_bounds_text(std::size_t len, std::size_t index);
[[noreturn]] void index_out_of_bounds(std::size_t len, std::size_t index,
                                      std::source_location location = std::source_location::current());
// "called `Option::unwrap()` on a `None` value".
[[noreturn]] void unwrap_none(std::source_location location = std::source_location::current());

// Bounds-checked element access of any sized, indexable container.
template <class C>
decltype(auto) at(C&& container, std::size_t index,
                  std::source_location location = std::source_location::current()) {
  if (index >= container.size()) index_out_of_bounds(container.size(), index, location);
  return container[index];
}

// The value of an optional, or the standard abort.
template <class T>
decltype(auto) unwrap(std::optional<T>&& value,
                      std::source_location location = std::source_location::current()) {
  if (!value) unwrap_none(location);
  return std::move(*value);
}
template <class T>
const T& unwrap(const std::optional<T>& value,
                std::source_location location = std::source_location::current()) {
  if (!value) unwrap_none(location);
  return *value;
}

}  // namespace npu::base

// NPU_PANIC(fmt, args...) aborts the current operation with a formatted message.
#define NPU_PANIC(...) ::npu::base::panic(::fmt::format(__VA_ARGS__), ::std::source_location::current())

// NPU_ASSERT(cond, "text") aborts with "assertion failed: text" when cond is false.
// The text is the condition as the system quotes it, not the C++ expression.
#define NPU_ASSERT(cond, text)                                                      \
  do {                                                                              \
    if (!(cond)) [[unlikely]]                                                       \
      ::npu::base::panic(::std::string("assertion failed: ") + (text),             \
                         ::std::source_location::current());                        \
  } while (false)
