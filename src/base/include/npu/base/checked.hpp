// Checked integer arithmetic.
//
//   checked_*  -> std::optional (none on overflow or a zero divisor)
//   strict_*   -> aborts with the system's texts ("attempt to add with
//                 overflow", "attempt to divide by zero", ...)
//   wrapping_* -> wraps modulo 2^64, in unsigned arithmetic
//   saturating_mul -> stops at the largest value of an unsigned type
//   narrow<To>(v) -> std::optional (none when v does not fit To)
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include "npu/base/panic.hpp"

namespace npu::base {

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::integral T>
constexpr std::optional<T> checked_div(T a, T b) {
  if (b == 0) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min() && b == -1) return std::nullopt;
  }
  return static_cast<T>(a / b);
}
template <std::integral T>
constexpr std::optional<T> checked_rem(T a, T b) {
  if (b == 0) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min() && b == -1) return std::nullopt;
  }
  return static_cast<T>(a % b);
}

template <std::integral To, std::integral From>
constexpr std::optional<To> narrow(From value) {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

template <std::integral T>
T strict_add(T a, T b, std::source_location loc = std::source_location::current()) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) [[unlikely]]
    panic("attempt to add with overflow", loc);
  return r;
}
template <std::integral T>
T strict_sub(T a, T b, std::source_location loc = std::source_location::current()) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) [[unlikely]]
    panic("attempt to subtract with overflow", loc);
  return r;
}
template <std::integral T>
T strict_mul(T a, T b, std::source_location loc = std::source_location::current()) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) [[unlikely]]
    panic("attempt to multiply with overflow", loc);
  return r;
}
template <std::integral T>
T strict_div(T a, T b, std::source_location loc = std::source_location::current()) {
  if (b == 0) [[unlikely]]
    panic("attempt to divide by zero", loc);
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min() && b == -1) [[unlikely]]
      panic("attempt to divide with overflow", loc);
  }
  return static_cast<T>(a / b);
}
template <std::integral T>
T strict_rem(T a, T b, std::source_location loc = std::source_location::current()) {
  if (b == 0) [[unlikely]]
    panic("attempt to calculate the remainder with a divisor of zero", loc);
  if constexpr (std::is_signed_v<T>) {
    if (a == std::numeric_limits<T>::min() && b == -1) [[unlikely]]
      panic("attempt to calculate the remainder with overflow", loc);
  }
  return static_cast<T>(a % b);
}
template <std::signed_integral T>
T strict_neg(T a, std::source_location loc = std::source_location::current()) {
  if (a == std::numeric_limits<T>::min()) [[unlikely]]
    panic("attempt to negate with overflow", loc);
  return static_cast<T>(-a);
}
// Narrowing that aborts when the value does not fit.
template <std::integral To, std::integral From>
To strict_narrow(From value, std::source_location loc = std::source_location::current()) {
  if (!std::in_range<To>(value)) [[unlikely]]
    panic("called `Result::unwrap()` on an `Err` value: TryFromIntError(())", loc);
  return static_cast<To>(value);
}

// The builtins compute the wrapped result without undefined behaviour, also
// for types narrower than int.
template <std::integral T>
constexpr T wrapping_add(T a, T b) {
  T r;
  (void)__builtin_add_overflow(a, b, &r);
  return r;
}
template <std::integral T>
constexpr T wrapping_sub(T a, T b) {
  T r;
  (void)__builtin_sub_overflow(a, b, &r);
  return r;
}
template <std::integral T>
constexpr T wrapping_mul(T a, T b) {
  T r;
  (void)__builtin_mul_overflow(a, b, &r);
  return r;
}

// a x b, or the largest value of the type when the product does not fit, so
// that comparing a saturated product with any smaller value gives the true
// product's answer (a wrapped one may not).
template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

}  // namespace npu::base
