// Storage patterns of pad values, and the zero point in each storage type.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"

namespace npu::element {

namespace {

// Only the first zero point counts, so a type with several quantization parameters pads with that
// of the first. Without quantization info zero_points() gives a single 0.
std::int32_t first_zero_point(const ElementType& type) { return base::at(type.zero_points(), 0); }

// Zero points are not clamped to the stored range when they are derived, so one that does not fit
// the width stops here with a panic instead of wrapping. An Int4 range of 1 to 16 has scale 1 and
// zero point -8 - 1 = -9, below the lowest i4.
template <class Narrow>
Narrow zero_point_as(const ElementType& type) {
  auto narrowed = Narrow::try_from_i32(first_zero_point(type));
  if (!narrowed) NPU_PANIC("called `Result::unwrap()` on an `Err` value: {}", narrowed.error().message());
  return *narrowed;
}

// The pattern holds an n-bit value: unsigned, or negative and sign-extended
// to 64 bits.
void check_fits(std::uint64_t bits, unsigned n) {
  // The second test asks that bit n-1 and all bits above it are ones. For n = 4, 0xF passes the
  // first test and 0xFFFFFFFFFFFFFFF8 (-8) the second, while 0xF8 fails both because its sign
  // extension stops at 8 bits.
  NPU_ASSERT((bits >> n) == 0 || (~bits >> (n - 1)) == 0, "bits >> n == 0 || !bits >> (n - 1) == 0");
}

// The pattern holds an unsigned n-bit value.
void check_unsigned(std::uint64_t bits, unsigned n) {
  // A negative value sign-extended to 64 bits is refused here, unlike in check_fits. n must stay
  // below 64 for the shift to be defined.
  if ((bits >> n) != 0) [[unlikely]]
    base::panic(fmt::format("assertion failed: bits >> {} == 0", n));
}

// The zero and custom values come as callables so that their checks run only for the pad that
// needs them: a Min pad works even when the zero point would not fit the storage type.
template <class T, class ZeroFn, class CustomFn>
T pattern(const PadValue& pad, ZeroFn&& zero, T min, CustomFn&& custom) {
  if (pad.is_zero()) return static_cast<T>(zero());
  if (pad.is_min()) return min;
  return static_cast<T>(custom(*pad.custom_bits()));
}

// Being noreturn, it lets the default case of each switch below end without a return value.
[[noreturn]] void wrong_width(const ElementType& type, std::string_view width) {
  NPU_PANIC("element type({}) should be {}", type, width);
}

constexpr std::uint8_t zero_bits() { return 0; }

}  // namespace

std::uint8_t ElementType::zero_point_u8() const { return base::strict_narrow<std::uint8_t>(first_zero_point(*this)); }
std::int8_t ElementType::zero_point_i8() const { return base::strict_narrow<std::int8_t>(first_zero_point(*this)); }
std::int16_t ElementType::zero_point_i16() const {
  return base::strict_narrow<std::int16_t>(first_zero_point(*this));
}
alu::i4 ElementType::zero_point_i4() const { return zero_point_as<alu::i4>(*this); }
alu::i5 ElementType::zero_point_i5() const { return zero_point_as<alu::i5>(*this); }
alu::i9 ElementType::zero_point_i9() const { return zero_point_as<alu::i9>(*this); }

alu::di4 ElementType::zero_point_di4() const {
  // One byte stores two values, so both halves get the same zero point. Going through i4 applies
  // its range check first.
  const std::int8_t z = zero_point_i4().value();
  return alu::di4::from_bits(0).with_low(z).with_high(z);
}

// A zero pad means the real value 0, which for a quantized kind is stored as its zero point and
// not as 0 bits. A kind that is not stored in one byte panics.
std::uint8_t ElementType::pad_value_bits_u8(const PadValue& pad) const {
  const auto unsigned_byte = [](std::uint64_t b) {
    check_unsigned(b, 8);
    return b;
  };
  switch (kind()) {
    case ElementKind::Float8e4m3:
      // 0xFE is sign 1, exponent 15, mantissa 6, or -448: the lowest finite value, as this format
      // has no infinity and 0xFF is NaN.
      return pattern<std::uint8_t>(pad, zero_bits, 0xFE, unsigned_byte);
    case ElementKind::Float8e5m2:
      // Negative infinity: sign 1, all five exponent bits set, mantissa 0.
      return pattern<std::uint8_t>(pad, zero_bits, 0xFC, unsigned_byte);
    case ElementKind::Bool:
      return pattern<std::uint8_t>(pad, zero_bits, 0x00, [](std::uint64_t b) {
        check_unsigned(b, 1);
        return b;
      });
    case ElementKind::RawInt4:
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
      // 0xF8 is -8 sign-extended from four bits to the whole byte.
      return pattern<std::uint8_t>(
          pad, [&] { return zero_point_i4().bits(); }, 0xF8,
          [](std::uint64_t b) {
            // Both 0x8 and 0xFFFFFFFFFFFFFFF8 pass as -8. The cast then keeps the low byte, 0x08
            // or 0xF8, for i4 to take.
            check_fits(b, 4);
            return alu::i4::from_bits(static_cast<std::uint8_t>(b)).bits();
          });
    case ElementKind::RawInt5:
      return pattern<std::uint8_t>(
          pad, [&] { return zero_point_i5().bits(); }, 0xF0,
          [](std::uint64_t b) {
            check_fits(b, 5);
            return alu::i5::from_bits(static_cast<std::uint8_t>(b)).bits();
          });
    case ElementKind::RawInt8:
    case ElementKind::Int8:
      return pattern<std::uint8_t>(
          pad, [&] { return static_cast<std::uint8_t>(zero_point_i8()); }, 0x80,
          [](std::uint64_t b) {
            check_fits(b, 8);
            return static_cast<std::uint8_t>(b);
          });
    case ElementKind::RawUint8:
    case ElementKind::Uint8:
      // The lowest stored integer is 0, so Min and Zero differ whenever the zero point is not 0.
      return pattern<std::uint8_t>(pad, [&] { return zero_point_u8(); }, 0x00, unsigned_byte);
    case ElementKind::DoubleInt4:
      return pattern<std::uint8_t>(
          pad, [&] { return zero_point_di4().bits(); }, alu::di4::min().bits(),
          [&](std::uint64_t b) {
            // A custom pattern describes both halves at once, so sign extension has no meaning
            // here and the whole byte must be given unsigned.
            check_unsigned(b, 8);
            const alu::di4 pair = alu::di4::from_bits(static_cast<std::uint8_t>(b));
            return alu::di4::create(pair.low().value(), pair.high().value()).bits();
          });
    default:
      wrong_width(*this, "1B");
  }
}

std::uint16_t ElementType::pad_value_bits_u16(const PadValue& pad) const {
  const auto unsigned_word = [](std::uint64_t b) {
    check_unsigned(b, 16);
    return b;
  };
  switch (kind()) {
    case ElementKind::Bfloat16:
      // The minimum of both 16-bit floats is negative infinity: the sign and all exponent bits
      // set, the mantissa 0.
      return pattern<std::uint16_t>(pad, zero_bits, 0xFF80, unsigned_word);
    case ElementKind::Float16:
      return pattern<std::uint16_t>(pad, zero_bits, 0xFC00, unsigned_word);
    case ElementKind::RawInt9:
      // A negative value only in its 16-bit form (0xFF00 for -256).
      return pattern<std::uint16_t>(
          pad, [&] { return zero_point_i9().bits(); }, 0xFF00,
          [](std::uint64_t b) {
            check_unsigned(b, 16);
            return alu::i9::from_bits(static_cast<std::uint16_t>(b)).bits();
          });
    case ElementKind::RawInt16:
      return pattern<std::uint16_t>(
          pad, [&] { return static_cast<std::uint16_t>(zero_point_i16()); }, 0x8000,
          [](std::uint64_t b) {
            check_fits(b, 16);
            return static_cast<std::uint16_t>(b);
          });
    default:
      wrong_width(*this, "2B");
  }
}

std::uint32_t ElementType::pad_value_bits_u32(const PadValue& pad) const {
  switch (kind()) {
    case ElementKind::Float32:
      return pattern<std::uint32_t>(pad, zero_bits, 0xFF800000u, [](std::uint64_t b) {
        check_unsigned(b, 32);
        return b;
      });
    case ElementKind::RawInt32:
    case ElementKind::Int32:
      // The zero point is already a 32-bit integer, so it needs no range check, and the cast keeps
      // its two's complement bits.
      return pattern<std::uint32_t>(
          pad, [&] { return static_cast<std::uint32_t>(first_zero_point(*this)); }, 0x80000000u,
          [](std::uint64_t b) {
            check_fits(b, 32);
            return static_cast<std::uint32_t>(b);
          });
    default:
      wrong_width(*this, "4B");
  }
}

std::uint64_t ElementType::pad_value_bits_u64(const PadValue& pad) const {
  // Every 64-bit pattern is valid, and the width checks could not be used anyway: a shift by 64 is
  // undefined.
  const auto unchanged = [](std::uint64_t b) { return b; };
  switch (kind()) {
    case ElementKind::Float64:
      return pattern<std::uint64_t>(pad, zero_bits, 0xFFF0000000000000u, unchanged);
    case ElementKind::RawInt64:
      // Widening as a signed number keeps negative zero points: -1 becomes 0xFFFFFFFFFFFFFFFF, not
      // 0x00000000FFFFFFFF.
      return pattern<std::uint64_t>(
          pad, [&] { return static_cast<std::uint64_t>(static_cast<std::int64_t>(first_zero_point(*this))); },
          0x8000000000000000u, unchanged);
    default:
      wrong_width(*this, "8B");
  }
}

}  // namespace npu::element
