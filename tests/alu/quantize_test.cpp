/*
 * Checks that `dequantize` gives (value - zero point) * scale for each stored integer type, and
 * that `is_nonzero_finite` rejects zeros, infinities and NaN. The difference is taken in 32 bits,
 * and the tests pin how its overflow depends on the stored type: signed types wrap, while
 * `std::uint8_t` aborts. Aborts are observed through `panic_message`, which runs a callable and
 * yields the text to compare.
 */
#include "npu/alu/quantize.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "npu/base/panic.hpp"
#include "npu/testing/panic.hpp"

namespace npu::alu {
namespace {

using npu::testing::panic_message;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kSubnormal = std::numeric_limits<double>::denorm_min();

TEST(Quantize, NonzeroFinite) {
  EXPECT_TRUE(is_nonzero_finite(kSubnormal));
  EXPECT_TRUE(is_nonzero_finite(-1.5));
  EXPECT_FALSE(is_nonzero_finite(0.0));
  // Negative zero compares equal to zero, so its sign bit does not make it usable.
  EXPECT_FALSE(is_nonzero_finite(-0.0));
  EXPECT_FALSE(is_nonzero_finite(kNan));
  EXPECT_FALSE(is_nonzero_finite(kInf));
  EXPECT_FALSE(is_nonzero_finite(-kInf));
}

TEST(Quantize, DequantizeEachStoredType) {
  EXPECT_EQ(dequantize(std::int8_t{-128}, 0, 0.5), -64.0);
  // (255 - 128) * 2 = 254: the byte is read as unsigned, not as -1.
  EXPECT_EQ(dequantize(std::uint8_t{255}, 128, 2.0), 254.0);
  EXPECT_EQ(dequantize(std::uint8_t{0}, -5, 1.0), 5.0);
  EXPECT_EQ(dequantize(i4::from_bits(0xF8), 0, 1.0), -8.0);
  EXPECT_EQ(dequantize(i4::from_bits(0x07), -1, 0.25), 2.0);
  EXPECT_EQ(dequantize(i5::from_bits(0xF0), 0, 1.0), -16.0);
  // The pattern 0x00FF is +255 in nine bits, equal to the zero point, so the scale no longer
  // matters.
  EXPECT_EQ(dequantize(i9::from_bits(0x00FF), 255, 3.0), 0.0);
  EXPECT_EQ(dequantize(std::int16_t{-300}, 100, 1.0), -400.0);
  EXPECT_EQ(dequantize(std::int32_t{7}, 2, -1.0), -5.0);
  // A subnormal scale is usable.
  EXPECT_EQ(dequantize(std::int8_t{2}, 0, kSubnormal), 2 * kSubnormal);
}

TEST(Quantize, SignedDifferencesWrapIn32Bits) {
  // -2^31 - 1 wraps to 2^31 - 1.
  EXPECT_EQ(dequantize(std::int32_t{std::numeric_limits<std::int32_t>::min()}, 1, 1.0), 2147483647.0);
  // 1 + 2^31 is two above the largest 32-bit value and wraps to -2^31 + 1.
  EXPECT_EQ(dequantize(std::int8_t{1}, std::numeric_limits<std::int32_t>::min(), 1.0), -2147483647.0);
}

TEST(Quantize, AbnormalScalesAndUnsignedOverflowAbort) {
  struct Case {
    std::function<void()> run;
    const char* message;
  };
  // The first four cases fail on the scale, each with a different stored type; the last two have a
  // usable scale and fail on the difference. For the value 0 and the zero point -2^31 the
  // difference is 2^31, one too many.
  const Case cases[] = {
      {[] { dequantize(std::int8_t{1}, 0, 0.0); }, "abnormal scale: 0"},
      {[] { dequantize(std::uint8_t{1}, 0, -0.0); }, "abnormal scale: -0"},
      {[] { dequantize(i4::from_bits(1), 0, kInf); }, "abnormal scale: inf"},
      {[] { dequantize(std::int32_t{1}, 0, kNan); }, "abnormal scale: NaN"},
      // 255 - (-2^31 + 100) is above 2^31 - 1.
      {[] { dequantize(std::uint8_t{255}, -2147483647 + 99, 1.0); }, "attempt to add with overflow"},
      {[] { dequantize(std::uint8_t{0}, std::numeric_limits<std::int32_t>::min(), 1.0); },
       "attempt to add with overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_message(c.run), c.message);
  // The largest representable unsigned difference still passes.
  EXPECT_EQ(dequantize(std::uint8_t{0}, -2147483647, 1.0), 2147483647.0);
}

}  // namespace
}  // namespace npu::alu
