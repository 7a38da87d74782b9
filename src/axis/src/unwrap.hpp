// Conversions whose failure is a broken invariant of the caller.
#pragma once

#include <cstdint>
#include <source_location>

#include "npu/symbolic/sym_expr.hpp"

namespace npu::axis::detail {

// "called `Result::unwrap()` on an `Err` value".
[[noreturn]] void unwrap_err(std::source_location location = std::source_location::current());

// Const(value); a value of 2^63 or more aborts with `unwrap_err`.
symbolic::SymExpr const_of_size(std::uint64_t value,
                                std::source_location location = std::source_location::current());

// The value as a signed 64-bit integer; 2^63 or more aborts with `unwrap_err`.
std::int64_t signed_of_size(std::uint64_t value, std::source_location location = std::source_location::current());

}  // namespace npu::axis::detail
