// Error reports: the value every fallible operation returns.
//
// An `Error` is a message, the chain of reports that caused it, the source
// location where it was made and an optional typed payload that callers can
// test for (reader errors, OS errors, a wrapped Python exception, ...). It is
// immutable and cheap to copy: one shared pointer.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace npu::base {

class Error {
 public:
  explicit Error(std::string message,
                 std::source_location location = std::source_location::current());

  // A report with a typed payload; `payload<T>()` finds it again.
  template <class T>
  static Error with_payload(std::string message, T payload,
                            std::source_location location = std::source_location::current()) {
    return Error(std::move(message), std::any(std::move(payload)), std::nullopt, location);
  }

  // A new report whose first cause is this one.
  [[nodiscard]] Error context(std::string message,
                              std::source_location location = std::source_location::current()) const;
  template <class T>
  [[nodiscard]] Error context_with_payload(std::string message, T payload,
                                           std::source_location location =
                                               std::source_location::current()) const {
    return Error(std::move(message), std::any(std::move(payload)), *this, location);
  }

  const std::string& message() const;
  const std::source_location& location() const;
  // The report this one wraps, if any.
  const Error* cause() const;
  // Messages of the causes, outermost first.
  std::vector<std::string> cause_messages() const;

  // The payload of this report, when it holds one of type T.
  template <class T>
  const T* payload() const;
  // The first payload of type T along the chain, this report first.
  template <class T>
  const T* find_payload() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = e->payload<T>()) return p;
    }
    return nullptr;
  }

  // The long text: the message, "Caused by:" with one line per cause, and
  // "Location:" with file:line:column.
  std::string long_text() const;
  // "file:line:column" of the location.
  std::string location_text() const;

 private:
  struct Impl;
  Error(std::string message, std::any payload, std::optional<Error> cause,
        std::source_location location);
  std::shared_ptr<const Impl> impl_;
};

struct Error::Impl {
  std::string message;
  std::any payload;
  std::optional<Error> cause;
  std::source_location location;
};

inline const std::string& Error::message() const { return impl_->message; }
inline const std::source_location& Error::location() const { return impl_->location; }
inline const Error* Error::cause() const { return impl_->cause ? &*impl_->cause : nullptr; }
template <class T>
const T* Error::payload() const {
  return std::any_cast<T>(&impl_->payload);
}

template <class T>
using Result = std::expected<T, Error>;

using Unexpected = std::unexpected<Error>;

// An OS-level failure: the payload of reports made from errno values.
struct OsError {
  int code = 0;
};

// Marks a report as an option or format error (a bad value the caller gave):
// at the Python boundary it raises ValueError instead of RuntimeError.
struct ValueErrorMark {};

inline Error value_error(std::string message, std::source_location location = std::source_location::current()) {
  return Error::with_payload(std::move(message), ValueErrorMark{}, location);
}

// Marks a report as a wrong kind of value met by code that knows nothing of
// Python (a symbolic size where a constant is needed): at the Python boundary
// it raises TypeError with the report's message.
struct TypeErrorMark {};

inline Error type_error(std::string message, std::source_location location = std::source_location::current()) {
  return Error::with_payload(std::move(message), TypeErrorMark{}, location);
}

// A report for the current errno-style code, message "<what>: <strerror> (os error N)".
Error os_error(int code, std::string_view what = {},
               std::source_location location = std::source_location::current());

namespace detail {
template <class T>
decltype(auto) take_value(std::expected<T, Error>&& r) {
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*r);
  }
}
template <class T>
Error take_error(std::expected<T, Error>&& r) {
  return std::move(r).error();
}
}  // namespace detail

}  // namespace npu::base

// NPU_ERR(fmt, args...) makes an error report at the current location.
#define NPU_ERR(...) ::npu::base::Error(::fmt::format(__VA_ARGS__), ::std::source_location::current())

// NPU_BAIL(fmt, args...) returns such a report from the current function.
#define NPU_BAIL(...) return ::npu::base::Unexpected(NPU_ERR(__VA_ARGS__))

// NPU_TRY(expr) evaluates a Result; on failure it returns the report from the
// current function, otherwise it yields the value.
#define NPU_TRY(...)                                                                       \
  ({                                                                                       \
    auto npu_try_result_ = (__VA_ARGS__);                                                  \
    if (!npu_try_result_.has_value())                                                      \
      return ::npu::base::Unexpected(::npu::base::detail::take_error(std::move(npu_try_result_))); \
    ::npu::base::detail::take_value(std::move(npu_try_result_));                           \
  })

// NPU_TRY_CONTEXT(expr, fmt, args...) is NPU_TRY that wraps a failure in a new
// report with the given message, the failure becoming its first cause.
#define NPU_TRY_CONTEXT(expr, ...)                                                         \
  ({                                                                                       \
    auto npu_try_result_ = (expr);                                                         \
    if (!npu_try_result_.has_value())                                                      \
      return ::npu::base::Unexpected(                                                      \
          npu_try_result_.error().context(::fmt::format(__VA_ARGS__)));                    \
    ::npu::base::detail::take_value(std::move(npu_try_result_));                           \
  })
