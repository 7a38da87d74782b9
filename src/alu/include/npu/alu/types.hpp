// The ALU's narrow number types.
//
//   i4, i5, i9   signed 4-, 5- and 9-bit integers, kept sign-extended in their
//                storage integer (int8_t, int8_t, int16_t), so the storage is
//                the value
//   di4          one byte holding two i4 values: bits 3..0 the low (first)
//                half, bits 7..4 the high (second) half
//   f8_e4        8-bit float, E4M3 (bias 7, no infinities, 0x7F/0xFF NaN)
//   f8_e5        8-bit float, E5M2 (bias 15, IEEE-style infinities and NaNs)
//
// All are one or two bytes, copyable and comparable, and passed by value.
// Their text forms (`npu_display`, so fmt's "{}" works too): the integers in
// signed decimal, di4 as "low/high", the floats as their widened 32-bit value
// in plain decimal ("448", "0.001953125", "-0", "inf", "NaN").
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/float_text.hpp"

namespace npu::alu {

namespace detail {

struct I4Traits {
  using storage_type = std::int8_t;
  using bits_type = std::uint8_t;
  static constexpr int width = 4;
  static constexpr std::string_view name = "i4";
  static constexpr std::string_view type_name = "npu_alu::types::i4";
  static constexpr std::string_view from_bits_assertion =
      "&[0b11111000, 0b00000000].contains(&(n & 0b11111000))";
};
struct I5Traits {
  using storage_type = std::int8_t;
  using bits_type = std::uint8_t;
  static constexpr int width = 5;
  static constexpr std::string_view name = "i5";
  static constexpr std::string_view type_name = "npu_alu::types::i5";
  static constexpr std::string_view from_bits_assertion = "&[0xf0, 0x00].contains(&(n & 0xf0))";
};
struct I9Traits {
  using storage_type = std::int16_t;
  using bits_type = std::uint16_t;
  static constexpr int width = 9;
  static constexpr std::string_view name = "i9";
  static constexpr std::string_view type_name = "npu_alu::types::i9";
  static constexpr std::string_view from_bits_assertion = "&[0xff00, 0x0000].contains(&(n & 0xff00))";
};

[[noreturn]] void from_bits_failed(std::string_view assertion, std::source_location location);

}  // namespace detail

// A signed integer of `Traits::width` bits held sign-extended in
// `Traits::storage_type`. A value outside the range never exists.
template <class Traits>
class NarrowInt {
 public:
  using storage_type = typename Traits::storage_type;
  using bits_type = typename Traits::bits_type;
  // Typed views over stored bytes build the value through `from_bits`.
  using checked_bits = bits_type;
  static constexpr int width = Traits::width;
  static constexpr storage_type min_value = static_cast<storage_type>(-(1 << (width - 1)));
  static constexpr storage_type max_value = static_cast<storage_type>((1 << (width - 1)) - 1);
  // The type identity tensor accessors report.
  static constexpr std::string_view type_name = Traits::type_name;

  constexpr NarrowInt() = default;

  // The value, or the report "<value> does not fit for <name>".
  static base::Result<NarrowInt> try_from_i32(std::int32_t value);

  // Wraps a storage pattern the caller knows to be sign-extended; any other
  // pattern is a broken invariant and aborts.
  static constexpr NarrowInt from_bits(bits_type raw,
                                       std::source_location location = std::source_location::current()) {
    constexpr bits_type high_mask = static_cast<bits_type>(~((bits_type{1} << (width - 1)) - 1));
    const bits_type high = static_cast<bits_type>(raw & high_mask);
    if (high != high_mask && high != 0) [[unlikely]]
      detail::from_bits_failed(Traits::from_bits_assertion, location);
    NarrowInt out;
    out.value_ = static_cast<storage_type>(raw);
    return out;
  }

  constexpr storage_type value() const { return value_; }
  // The sign-extended storage pattern.
  constexpr bits_type bits() const { return static_cast<bits_type>(value_); }

  friend constexpr auto operator<=>(NarrowInt, NarrowInt) = default;
  friend constexpr bool operator==(NarrowInt, NarrowInt) = default;

  friend void npu_display(std::string& out, NarrowInt v) { out += std::to_string(v.value_); }
  friend void npu_debug(base::DebugFormatter& f, NarrowInt v) { f.write(std::to_string(v.value_)); }

 private:
  storage_type value_ = 0;
};

using i4 = NarrowInt<detail::I4Traits>;
using i5 = NarrowInt<detail::I5Traits>;
using i9 = NarrowInt<detail::I9Traits>;

extern template class NarrowInt<detail::I4Traits>;
extern template class NarrowInt<detail::I5Traits>;
extern template class NarrowInt<detail::I9Traits>;

// Two i4 values in one byte.
class di4 {
 public:
  static constexpr std::string_view type_name = "npu_alu::types::di4";

  constexpr di4() = default;
  static constexpr di4 from_bits(std::uint8_t bits) {
    di4 out;
    out.bits_ = bits;
    return out;
  }
  // (high << 4) | (low & 0x0F)
  static constexpr di4 create(std::int8_t low, std::int8_t high) {
    return from_bits(static_cast<std::uint8_t>((static_cast<std::uint8_t>(high) << 4) |
                                               (static_cast<std::uint8_t>(low) & 0x0F)));
  }
  // Both halves -8: the byte 0x88, the minimum of the DoubleInt4 element type.
  static const di4 MIN;
  static constexpr di4 min() { return from_bits(0x88); }

  // The pair with its low half replaced by the low 4 bits of `value`.
  constexpr di4 with_low(std::int8_t value) const {
    return from_bits(static_cast<std::uint8_t>((bits_ & 0xF0) | (static_cast<std::uint8_t>(value) & 0x0F)));
  }
  // The pair with its high half replaced by `value << 4`, kept to 8 bits.
  constexpr di4 with_high(std::int8_t value) const {
    return from_bits(static_cast<std::uint8_t>((bits_ & 0x0F) | (static_cast<std::uint8_t>(value) << 4)));
  }

  constexpr i4 low() const { return i4::from_bits(sign_extend_nibble(static_cast<std::uint8_t>(bits_ & 0x0F))); }
  constexpr i4 high() const { return i4::from_bits(sign_extend_nibble(static_cast<std::uint8_t>(bits_ >> 4))); }
  constexpr std::uint8_t bits() const { return bits_; }

  friend constexpr bool operator==(di4, di4) = default;

  // "low/high"
  friend void npu_display(std::string& out, di4 v);
  friend void npu_debug(base::DebugFormatter& f, di4 v);

 private:
  static constexpr std::uint8_t sign_extend_nibble(std::uint8_t nibble) {
    return (nibble & 0x08) != 0 ? static_cast<std::uint8_t>(nibble | 0xF0) : nibble;
  }
  std::uint8_t bits_ = 0;
};

inline constexpr di4 di4::MIN = di4::from_bits(0x88);

namespace detail {
// The widening tables, generated from the encoding rules: every NaN code
// widens to the positive quiet NaN 0x7FC00000, 0x80 to -0.0.
extern const std::array<float, 256> f8_e4_to_f32;
extern const std::array<float, 256> f8_e5_to_f32;
}  // namespace detail

// The storage, equality and text forms shared by the narrow float types: a
// bit pattern whose value is `Derived::to_f32()`. Equality compares the
// encodings; the text forms are the widened 32-bit float's.
template <class Derived, class Bits>
class BitPatternFloat {
 public:
  static constexpr Derived from_bits(Bits bits) {
    Derived out;
    out.bits_ = bits;
    return out;
  }
  constexpr Bits bits() const { return bits_; }
  friend constexpr bool operator==(const BitPatternFloat&, const BitPatternFloat&) = default;
  friend void npu_display(std::string& out, const Derived& v) { base::append_display_float(out, v.to_f32()); }
  friend void npu_debug(base::DebugFormatter& f, const Derived& v) { f.write(base::debug_float(v.to_f32())); }

 private:
  Bits bits_ = 0;
};

// 8-bit float, E4M3: subnormals m x 2^-9, normals (1 + m/8) x 2^(e-7), largest
// 448 (0x7E), NaN 0x7F and 0xFF, no infinity.
class f8_e4 : public BitPatternFloat<f8_e4, std::uint8_t> {
 public:
  static constexpr std::string_view type_name = "npu_alu::types::f8_e4";
  float to_f32() const { return detail::f8_e4_to_f32[bits()]; }
};

// 8-bit float, E5M2: subnormals m x 2^-16, normals (1 + m/4) x 2^(e-15),
// largest 57344 (0x7B), infinities 0x7C and 0xFC, NaN 0x7D-0x7F and 0xFD-0xFF.
class f8_e5 : public BitPatternFloat<f8_e5, std::uint8_t> {
 public:
  static constexpr std::string_view type_name = "npu_alu::types::f8_e5";
  float to_f32() const { return detail::f8_e5_to_f32[bits()]; }
};

}  // namespace npu::alu
