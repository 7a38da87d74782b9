// Condition checks that fail the current operation with an error report, and
// the equality assertion that aborts it.
//
// The condition's text is given explicitly: messages quote the condition as
// the system states it, which is not always the C++ expression.
//   NPU_ENSURE(buffers.empty(), "buffers.is_empty()")
//       -> "Condition failed: `buffers.is_empty()`"
//   NPU_ENSURE_EQ(inner.size(), map.size(), "inner_graphs.len()", "map.len()")
//       -> "inner_graphs.len() (0) != map.len() (1)"
//   NPU_ENSURE_EQ_MSG(a, b, "a", "b", "shape mismatch")
//       -> "shape mismatch: a (1) != b (2)"
// Values print in their debug form.
#pragma once

#include <string>
#include <string_view>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/panic.hpp"

namespace npu::base::detail {

std::string condition_failed_text(std::string_view condition);

template <class A, class B>
std::string comparison_failed_text(std::string_view message, std::string_view left_text, const A& left,
                                   std::string_view right_text, const B& right, std::string_view op) {
  std::string out;
  if (!message.empty()) {
    out += message;
    out += ": ";
  }
  out += left_text;
  out += " (";
  out += debug_string(left);
  out += ") ";
  out += op;
  out += ' ';
  out += right_text;
  out += " (";
  out += debug_string(right);
  out += ')';
  return out;
}

// The optional message of an assertion: none, or any text.
inline std::string_view assert_message() { return {}; }
inline std::string_view assert_message(std::string_view message) { return message; }

// "assertion `left <op> right` failed\n  left: L\n right: R"
template <class A, class B>
[[noreturn]] void assert_cmp_failed(std::string_view op, const A& left, const B& right, std::string_view message,
                                    std::source_location location) {
  std::string out = "assertion `left ";
  out += op;
  out += " right` failed";
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  out += "\n  left: ";
  out += debug_string(left);
  out += "\n right: ";
  out += debug_string(right);
  panic(std::move(out), location);
}

}  // namespace npu::base::detail

#define NPU_ENSURE(cond, text)                                                                \
  do {                                                                                        \
    if (!(cond)) [[unlikely]]                                                                 \
      return ::npu::base::Unexpected(                                                         \
          ::npu::base::Error(::npu::base::detail::condition_failed_text(text), ::std::source_location::current())); \
  } while (false)

#define NPU_ENSURE_MSG(cond, ...)                                                             \
  do {                                                                                        \
    if (!(cond)) [[unlikely]]                                                                 \
      return ::npu::base::Unexpected(NPU_ERR(__VA_ARGS__));                                   \
  } while (false)

#define NPU_ENSURE_CMP_(left, right, left_text, right_text, message, op, failed_op)           \
  do {                                                                                        \
    const auto& npu_left_ = (left);                                                           \
    const auto& npu_right_ = (right);                                                         \
    if (!(npu_left_ op npu_right_)) [[unlikely]]                                              \
      return ::npu::base::Unexpected(::npu::base::Error(                                      \
          ::npu::base::detail::comparison_failed_text(message, left_text, npu_left_, right_text, \
                                                      npu_right_, failed_op),                 \
          ::std::source_location::current()));                                                \
  } while (false)

#define NPU_ENSURE_EQ(left, right, left_text, right_text) \
  NPU_ENSURE_CMP_(left, right, left_text, right_text, "", ==, "!=")
#define NPU_ENSURE_EQ_MSG(left, right, left_text, right_text, message) \
  NPU_ENSURE_CMP_(left, right, left_text, right_text, message, ==, "!=")

// NPU_ASSERT_EQ(a, b) aborts with "assertion `left == right` failed" and both
// values when a != b; NPU_ASSERT_NE(a, b) with "assertion `left != right`
// failed" when a == b. An optional message (any text, also one made at run
// time) follows the first line.
#define NPU_ASSERT_CMP_(left, right, holds, op_text, ...)                                   \
  do {                                                                                        \
    const auto& npu_left_ = (left);                                                           \
    const auto& npu_right_ = (right);                                                         \
    if (!(holds)) [[unlikely]]                                                                \
      ::npu::base::detail::assert_cmp_failed(op_text, npu_left_, npu_right_,                  \
                                             ::npu::base::detail::assert_message(__VA_ARGS__), \
                                             ::std::source_location::current());              \
  } while (false)
#define NPU_ASSERT_EQ(left, right, ...) NPU_ASSERT_CMP_(left, right, npu_left_ == npu_right_, "==", __VA_ARGS__)
#define NPU_ASSERT_NE(left, right, ...) NPU_ASSERT_CMP_(left, right, !(npu_left_ == npu_right_), "!=", __VA_ARGS__)
