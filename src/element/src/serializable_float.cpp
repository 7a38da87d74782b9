/*
 * Turns floats into text and back, writing each finite value as the hexadecimal form of its bit
 * pattern so that it returns bit for bit, including the sign of zero. Infinities and NaN are
 * written as words, so a NaN loses its sign and payload and is read back as one fixed quiet NaN.
 * Both widths share the same templates, and text that cannot be read gives a failure that quotes
 * it.
 */
#include "npu/element/serializable_float.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace npu::element::detail {

namespace {

// No leading zeros are added: 1.0f gives 0x3f800000 and 0.0 gives 0x0.
template <class F, class Bits>
std::string text_of(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "INFINITY" : "NEG_INFINITY";
  return fmt::format("{:#x}", std::bit_cast<Bits>(value));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits after "0x": one optional "+", then at least one hexadecimal
// digit, the value within 64 bits.
std::optional<std::uint64_t> parse_bits(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    const int d = hex_digit(c);
    // A set bit among the top four would be lost by the next shift. Leading zeros never trigger
    // this, so the limit is on the value and not on the digit count.
    if (d < 0 || (value >> 60) != 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  return value;
}

base::ReadError invalid_text(std::string_view text) {
  return base::ReadError::message(fmt::format("invalid string for SerializableFloat: {}", text));
}

template <class F, class Bits>
base::ReadResult<F> parse(std::string_view text, Bits quiet_nan) {
  if (text == "NEG_INFINITY") return -std::numeric_limits<F>::infinity();
  if (text == "INFINITY") return std::numeric_limits<F>::infinity();
  if (text == "NaN") return std::bit_cast<F>(quiet_nan);
  // The prefix must be a lowercase 0x, although the digits may be in either case.
  if (!text.starts_with("0x")) return base::ReadFailure(invalid_text(text));
  const auto bits = parse_bits(text.substr(2));
  if (!bits) return base::ReadFailure(invalid_text(text));
  // The 32-bit form keeps the low half of the pattern.
  return std::bit_cast<F>(static_cast<Bits>(*bits));
}

}  // namespace

std::string float_text(double value) { return text_of<double, std::uint64_t>(value); }
std::string float_text(float value) { return text_of<float, std::uint32_t>(value); }

// The type_identity argument carries no data; it selects the overload, which the return type alone
// cannot do.
base::ReadResult<double> parse_float_text(std::string_view text, std::type_identity<double>) {
  return parse<double, std::uint64_t>(text, 0x7ff8000000000000u);
}
base::ReadResult<float> parse_float_text(std::string_view text, std::type_identity<float>) {
  return parse<float, std::uint32_t>(text, 0x7fc00000u);
}

base::ReadResult<std::string_view> serializable_float_string(base::SerialValue v) {
  if (!v.is_string()) return base::ReadFailure(base::ReadError::message("Invalid type for SerializableFloat"));
  return v.as_string();
}

}  // namespace npu::element::detail
