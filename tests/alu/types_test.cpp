/*
 * Pins the bit-level behaviour of the small number types: the range and sign extension of `i4`,
 * `i5` and `i9`, the packing of two 4-bit halves in `di4`, and the widening of the two 8-bit
 * floats to `float`. The narrow integers have two ways in, and the tests keep them apart:
 * `try_from_i32` returns an error for a value out of range, while `from_bits` aborts on a pattern
 * that is not sign-extended. Floats are mostly compared by their bits where signed zeros or NaN
 * matter.
 */
#include "npu/alu/types.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/testing/panic.hpp"

namespace npu::alu {
namespace {

using base::display_string;

using npu::testing::panic_message;

TEST(NarrowInt, TryFromI32AcceptsTheRangeAndNamesTheTypeOutside) {
  struct Case {
    std::int32_t value;
    bool fits;
  };
  // Both ends of the range -8 to 7 and the nearest value beyond each.
  for (auto [value, fits] : {Case{-8, true}, Case{7, true}, Case{8, false}, Case{-9, false}}) {
    auto r = i4::try_from_i32(value);
    ASSERT_EQ(r.has_value(), fits) << value;
    if (fits) {
      EXPECT_EQ(r->value(), value);
    } else {
      EXPECT_EQ(r.error().message(), std::to_string(value) + " does not fit for i4");
    }
  }
  EXPECT_EQ(i5::try_from_i32(15)->value(), 15);
  EXPECT_EQ(i5::try_from_i32(-16)->value(), -16);
  EXPECT_EQ(i5::try_from_i32(16).error().message(), "16 does not fit for i5");
  EXPECT_EQ(i9::try_from_i32(-256)->value(), -256);
  EXPECT_EQ(i9::try_from_i32(255)->value(), 255);
  EXPECT_EQ(i9::try_from_i32(256).error().message(), "256 does not fit for i9");
  // The smallest 32-bit value is written as a difference because 2147483648 alone does not fit an
  // `int`.
  EXPECT_EQ(i4::try_from_i32(-2147483647 - 1).error().message(), "-2147483648 does not fit for i4");
}

TEST(NarrowInt, FromBitsKeepsSignExtendedPatternsAndAbortsOnOthers) {
  // The storage is wider than the number, so the bits above the sign bit must repeat it: 0xF8 has
  // its upper five bits set and reads as -8, 0x07 has them clear and reads as 7.
  EXPECT_EQ(i4::from_bits(0xF8).value(), -8);
  EXPECT_EQ(i4::from_bits(0x07).value(), 7);
  EXPECT_EQ(i4::from_bits(0xFF).bits(), 0xFF);
  EXPECT_EQ(i5::from_bits(0xF0).value(), -16);
  EXPECT_EQ(i9::from_bits(0xFF00).value(), -256);
  EXPECT_EQ(i9::from_bits(0x00FF).value(), 255);

  // 0x08 sets the sign bit of the 4-bit number but not the bits above it, and 0x80 sets only the
  // topmost one. Masked with 0xF8, neither gives all ones or all zeros.
  EXPECT_EQ(panic_message([] { i4::from_bits(0x08); }),
            "assertion failed: &[0b11111000, 0b00000000].contains(&(n & 0b11111000))");
  EXPECT_EQ(panic_message([] { i4::from_bits(0x80); }),
            "assertion failed: &[0b11111000, 0b00000000].contains(&(n & 0b11111000))");
  EXPECT_EQ(panic_message([] { i5::from_bits(0x10); }), "assertion failed: &[0xf0, 0x00].contains(&(n & 0xf0))");
  EXPECT_EQ(panic_message([] { i9::from_bits(0x0100); }),
            "assertion failed: &[0xff00, 0x0000].contains(&(n & 0xff00))");
}

TEST(NarrowInt, TextAndOrder) {
  EXPECT_EQ(display_string(i4::from_bits(0xFD)), "-3");
  EXPECT_EQ(base::debug_string(i9::from_bits(0x0012)), "18");
  // The order follows the signed value, -8 < 0, although the raw byte 0xF8 is larger than 0x00.
  EXPECT_LT(i4::from_bits(0xF8), i4::from_bits(0x00));
  static_assert(sizeof(i4) == 1 && sizeof(i5) == 1 && sizeof(i9) == 2);
}

TEST(Di4, HalvesTextAndBuilders) {
  // The first argument is the low half: -1 is the nibble F and 7 goes above it, which gives 0x7F.
  // The text keeps the argument order, low before high.
  EXPECT_EQ(di4::create(-1, 7).bits(), 0x7F);
  EXPECT_EQ(display_string(di4::create(-1, 7)), "-1/7");
  const di4 p = di4::create(3, -2);
  EXPECT_EQ(p.bits(), 0xE3);
  EXPECT_EQ(display_string(p), "3/-2");
  EXPECT_EQ(p.low().value(), 3);
  EXPECT_EQ(p.high().value(), -2);
  EXPECT_EQ(di4::min().bits(), 0x88);
  EXPECT_EQ(di4::MIN, di4::min());
  EXPECT_EQ(display_string(di4::min()), "-8/-8");

  // Each builder replaces one nibble and leaves `p` as it was: 0xE3 becomes 0xE8 with -8 as the
  // low half, and the next line still finds the 3 in place, giving 0x53.
  EXPECT_EQ(p.with_low(-8).bits(), 0xE8);
  EXPECT_EQ(p.with_high(5).bits(), 0x53);
  // A doubled zero point: both halves the same value.
  const std::int8_t z = -3;
  const di4 doubled = di4().with_low(z).with_high(z);
  EXPECT_EQ(doubled.bits(), 0xDD);
  EXPECT_EQ(doubled.low(), doubled.high());
  static_assert(sizeof(di4) == 1);
}

// Comparing bits tells -0 from 0 and lets a NaN equal itself, neither of which `==` on floats
// does.
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// Four exponent bits with bias 7 and three mantissa bits. 0x7E has all exponent bits set yet is
// finite: 1.75 * 2^8 = 448. 0x01 is subnormal: 2^-6 / 8 = 2^-9.
TEST(F8, E4M3Widening) {
  struct Case {
    std::uint8_t code;
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0x38, 1.0f, "1"},          {0x7E, 448.0f, "448"}, {0x78, 256.0f, "256"},
      {0x01, 0.001953125f, "0.001953125"}, {0xFE, -448.0f, "-448"}, {0x00, 0.0f, "0"},
      {0x80, -0.0f, "-0"},        {0x3C, 1.5f, "1.5"},   {0x08, 0.015625f, "0.015625"},
  };
  for (const auto& c : cases) {
    const f8_e4 f = f8_e4::from_bits(c.code);
    EXPECT_EQ(bits_of(f.to_f32()), bits_of(c.value)) << int(c.code);
    EXPECT_EQ(display_string(f), c.text) << int(c.code);
  }
  // Only a mantissa of all ones under a full exponent is NaN here. Both signs widen to the same
  // positive quiet NaN.
  for (std::uint8_t nan : {std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
    EXPECT_EQ(bits_of(f8_e4::from_bits(nan).to_f32()), 0x7FC00000u);
    EXPECT_EQ(display_string(f8_e4::from_bits(nan)), "NaN");
  }
  EXPECT_EQ(base::debug_string(f8_e4::from_bits(0x38)), "1.0");
}

// Five exponent bits with bias 15 and two mantissa bits. The largest finite code 0x7B is 1.75 *
// 2^15 = 57344, 0x01 is the smallest subnormal and 0x04 the smallest normal number. Unlike in the
// other format, a full exponent with a zero mantissa is an infinity.
TEST(F8, E5M2Widening) {
  EXPECT_EQ(f8_e5::from_bits(0x3C).to_f32(), 1.0f);
  EXPECT_EQ(f8_e5::from_bits(0x7B).to_f32(), 57344.0f);
  EXPECT_EQ(f8_e5::from_bits(0x01).to_f32(), std::ldexp(1.0f, -16));
  EXPECT_EQ(f8_e5::from_bits(0x04).to_f32(), std::ldexp(1.0f, -14));
  EXPECT_EQ(f8_e5::from_bits(0x3D).to_f32(), 1.25f);
  EXPECT_EQ(display_string(f8_e5::from_bits(0x7C)), "inf");
  EXPECT_TRUE(std::isinf(f8_e5::from_bits(0x7C).to_f32()));
  EXPECT_EQ(display_string(f8_e5::from_bits(0xFC)), "-inf");
  EXPECT_EQ(bits_of(f8_e5::from_bits(0x80).to_f32()), 0x80000000u);
  for (int code : {0x7D, 0x7E, 0x7F, 0xFD, 0xFE, 0xFF}) {
    EXPECT_EQ(bits_of(f8_e5::from_bits(static_cast<std::uint8_t>(code)).to_f32()), 0x7FC00000u) << code;
  }
}

TEST(F8, EveryFiniteCodeRoundTripsThroughItsSign) {
  // The negative half mirrors the positive half for every plain number.
  for (int code = 0; code < 0x80; ++code) {
    const float e4 = f8_e4::from_bits(static_cast<std::uint8_t>(code)).to_f32();
    const float e4n = f8_e4::from_bits(static_cast<std::uint8_t>(code | 0x80)).to_f32();
    // NaN codes are left out because both signs widen to one bit pattern, so negating it would not
    // match.
    if (!std::isnan(e4)) {
      EXPECT_EQ(bits_of(-e4), bits_of(e4n)) << code;
    }
    const float e5 = f8_e5::from_bits(static_cast<std::uint8_t>(code)).to_f32();
    const float e5n = f8_e5::from_bits(static_cast<std::uint8_t>(code | 0x80)).to_f32();
    if (!std::isnan(e5)) {
      EXPECT_EQ(bits_of(-e5), bits_of(e5n)) << code;
    }
  }
  // Codes increase with their value on the positive half.
  for (int code = 1; code < 0x7F; ++code) {
    // The loop ends at 0x7E, since 0x7F is NaN and compares less than nothing.
    EXPECT_LT(f8_e4::from_bits(static_cast<std::uint8_t>(code - 1)).to_f32(),
              f8_e4::from_bits(static_cast<std::uint8_t>(code)).to_f32());
  }
}

}  // namespace
}  // namespace npu::alu
