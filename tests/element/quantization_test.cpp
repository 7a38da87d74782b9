/*
 * Checks how quantized element types turn (min, max) parameters into scales and zero points, and
 * which real range a type reports. The scale is the width of the range divided by the number of
 * steps of the stored kind, and the zero point is the lowest stored value minus the rounded min /
 * scale. The rest covers the edges: equal bounds, reversed bounds, saturation, NaN, no parameter
 * or several, and the reverse way from a zero point and scale back to a range.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/element/element_type.hpp"

namespace npu::element {
namespace {

using testing::all_kinds;
using testing::kInf;
using testing::panic_message;
using testing::plain;
using testing::quant;
using K = ElementKind;

// The double machine epsilon, 2^-52, which stands in as the scale when min equals max and the
// division would give 0.
constexpr double kEps = 2.220446049250313e-16;

TEST(Quantization, ScalesAndZeroPointsOfOneParameter) {
  struct Case {
    K kind;
    double min, max;
    double scale;
    std::int32_t zero_point;
  };
  // The steps are 255 for the 8-bit kinds, 15 for the 4-bit ones and 2^32 - 1 for Int32. Int8 over
  // (-2, 6) has scale 8 / 255, so min / scale is -63.75, rounded to -64, and -128 + 64 = -64.
  const Case cases[] = {
      // -1 / scale is exactly -127.5, which rounds away from zero.
      {K::Uint8, -1, 1, 0.00784313725490196, 128},
      {K::Int8, -2, 6, 0.03137254901960784, -64},
      {K::Int4, -0.5, 1.5, 0.13333333333333333, -4},
      {K::Int4Decoded, -0.5, 1.5, 0.13333333333333333, -4},
      {K::DoubleInt4, -0.5, 1.5, 0.13333333333333333, -4},
      {K::Int32, -10, 10, 4.656612874161595e-09, 0},
      {K::Uint8, 0, 0, kEps, 0},
      {K::Int32, 0, 0, kEps, 0},
      // Not clamped to the stored range.
      {K::Uint8, 1, 2, 1.0 / 255, -255},
      {K::Int8, 0, 255, 1.0, -128},
      // min above max: a negative scale.
      {K::Int8, 1, -1, -2.0 / 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(base::enum_name(c.kind)) + " " + std::to_string(c.min) + " " + std::to_string(c.max));
    const ElementType t = quant(c.kind, {{c.min, c.max}});
    // The comparison is exact, so reordering the floating-point operations of the formula can fail
    // it by one last bit.
    EXPECT_EQ(t.scales(), std::vector<double>{c.scale});
    EXPECT_EQ(t.scale(), c.scale);
    EXPECT_EQ(t.zero_points(), std::vector<std::int32_t>{c.zero_point});
  }
}

TEST(Quantization, ZeroPointSaturatesAndWraps) {
  // min / scale beyond the 32-bit range saturates before the subtraction.
  EXPECT_EQ(quant(K::Uint8, {{1e12, 1e12 + 255}}).zero_points(), std::vector<std::int32_t>{-2147483647});
  // The scale is 1 and -1e12 saturates to -2147483648, so the result is -128 + 2147483648 =
  // 2147483520. In the case above, 0 - 2147483647 gives the value directly.
  EXPECT_EQ(quant(K::Int8, {{-1e12, -1e12 + 255}}).zero_points(),
            std::vector<std::int32_t>{2147483520});
  // A NaN bound makes the scale NaN and the rounded value 0.
  const ElementType nan = quant(K::Int8, {{std::nan(""), 1}});
  // NaN is never equal to itself, so the scale needs isnan here.
  EXPECT_TRUE(std::isnan(nan.scale()));
  EXPECT_EQ(nan.zero_points(), std::vector<std::int32_t>{-128});
}

// Int32 aborts where the 8-bit kinds return an out-of-range zero point. For (1, 2), min / scale is
// 4294967295, and -2147483648 minus that has no 32-bit form. Bounds that are equal but not 0 abort
// as well, whereas (0, 0) has zero point 0.
TEST(Quantization, ZeroPointsThatCannotExistAbort) {
  EXPECT_EQ(panic_message([] { (void)quant(K::Uint8, {{3, 3}}).zero_points(); }),
            "zero point is infinite when max == min != 0");
  // ... while the scale is still the machine epsilon.
  EXPECT_EQ(quant(K::Uint8, {{3, 3}}).scale(), kEps);
  EXPECT_EQ(panic_message([] { (void)quant(K::Int32, {{1, 2}}).zero_points(); }),
            "zero point of (m:1, M:2) overflows for i32 type");
  EXPECT_EQ(panic_message([] { (void)quant(K::Int32, {{-2, -1.5}}).zero_points(); }),
            "zero point of (m:-2, M:-1.5) overflows for i32 type");
  EXPECT_EQ(panic_message([] { (void)quant(K::Int32, {{std::nan(""), 1}}).zero_points(); }),
            "zero point of (m:NaN, M:1) overflows for i32 type");
}

TEST(Quantization, SeveralParameters) {
  // The plural accessors work through the parameters one by one and keep their order; the singular
  // scale and the value range demand exactly one. The first aborts on another count, the second
  // returns an error.
  const ElementType t = quant(K::Int8, {{-2, 6}, {-1, 1}, {0, 0}}, {1});
  EXPECT_EQ(t.scales(), (std::vector<double>{0.03137254901960784, 2.0 / 255, kEps}));
  EXPECT_EQ(t.zero_points(), (std::vector<std::int32_t>{-64, 0, 0}));
  EXPECT_EQ(panic_message([&] { (void)t.scale(); }), "assertion `left == right` failed\n  left: 3\n right: 1");
  EXPECT_EQ(panic_message([] { (void)quant(K::Uint8, {}).scale(); }),
            "assertion `left == right` failed\n  left: 0\n right: 1");
  EXPECT_EQ(t.value_range().error().message(), "length of quantization parameter (3) should match 1");
  EXPECT_EQ(quant(K::Uint8, {}).value_range().error().message(), "length of quantization parameter (0) should match 1");
  EXPECT_TRUE(quant(K::Uint8, {}).scales().empty());
  EXPECT_TRUE(quant(K::Uint8, {}).zero_points().empty());
}

// Such kinds behave like a single parameter with the neutral values, scale 1 and zero point 0, so
// callers need no special case.
TEST(Quantization, KindsWithoutQuantization) {
  for (K kind : all_kinds()) {
    if (is_quantized_kind(kind)) continue;
    EXPECT_EQ(plain(kind).scales(), std::vector<double>{1.0});
    EXPECT_EQ(plain(kind).scale(), 1.0);
    EXPECT_EQ(plain(kind).zero_points(), std::vector<std::int32_t>{0});
  }
}

TEST(Quantization, ValueRanges) {
  using Range = std::pair<double, double>;
  struct Case {
    ElementType type;
    Range range;
  };
  // Raw integers report their representable bounds, floats the whole line, and quantized types
  // their own parameter unchanged, even when it is reversed. The upper bound of RawInt64 is 2^63,
  // because a double can't hold 2^63 - 1.
  const Case cases[] = {
      {plain(K::Float32), {-kInf, kInf}},
      {plain(K::Bfloat16), {-kInf, kInf}},
      {plain(K::Float16), {-kInf, kInf}},
      {plain(K::Float8e4m3), {-kInf, kInf}},
      {plain(K::Float8e5m2), {-kInf, kInf}},
      {plain(K::Float64), {-kInf, kInf}},
      {plain(K::Bool), {0, 1}},
      {plain(K::RawInt4), {-8, 7}},
      {plain(K::RawInt5), {-16, 15}},
      {plain(K::RawInt8), {-128, 127}},
      {plain(K::RawInt9), {-256, 255}},
      {plain(K::RawUint8), {0, 255}},
      {plain(K::RawInt16), {-32768, 32767}},
      {plain(K::RawInt32), {-2147483648.0, 2147483647.0}},
      {plain(K::RawInt64), {-0x1p63, 0x1p63}},
      {quant(K::Uint8, {{-1, 1}}), {-1, 1}},
      {quant(K::Int32, {{3, 3}}, {0}), {3, 3}},
      {quant(K::DoubleInt4, {{kInf, -kInf}}), {kInf, -kInf}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type.value_range().value(), c.range) << c.type.name();
}

TEST(Quantization, ValueRangesFormOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::pair<double, double>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes only its own slot of a vector that is already full size, so no lock is needed, and
    // the joins come before the reads.
    threads.emplace_back([&, i] { seen[i] = plain(K::RawInt9).value_range().value(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : seen) EXPECT_EQ(r, std::pair(-256.0, 255.0));
}

// The range is ((-8 - zero point) * scale, (7 - zero point) * scale). Zero point 2 and scale 1
// give (-10, 5); a negative scale reverses the bounds, as -3 and -2 give (10, -20).
TEST(Quantization, Int4FromZeroPointAndScale) {
  EXPECT_EQ(ElementType::new_int4(0, 0.5).value(), quant(K::Int4, {{-4, 3.5}}));
  EXPECT_EQ(ElementType::new_double_int4(2, 1).value(), quant(K::DoubleInt4, {{-10, 5}}));
  EXPECT_EQ(ElementType::new_int4(-3, -2).value(), quant(K::Int4, {{10, -20}}));
  // A subnormal scale is accepted; the refused ones below are zero of either sign, NaN and
  // infinity.
  const double subnormal = 1e-310;
  EXPECT_EQ(ElementType::new_int4(0, subnormal).value(), quant(K::Int4, {{-8 * subnormal, 7 * subnormal}}));
  // The differences wrap in 32 bits.
  EXPECT_EQ(ElementType::new_int4(std::numeric_limits<std::int32_t>::max(), 1).value(),
            quant(K::Int4, {{2147483641.0, -2147483640.0}}));

  EXPECT_EQ(ElementType::new_int4(0, 0.0).error().message(), "scale(0) should not be zero");
  EXPECT_EQ(ElementType::new_int4(0, -0.0).error().message(), "scale(-0) should not be zero");
  EXPECT_EQ(ElementType::new_double_int4(0, std::nan("")).error().message(), "abnormal scale: NaN");
  EXPECT_EQ(ElementType::new_int4(0, -kInf).error().message(), "abnormal scale: -inf");
}

}  // namespace
}  // namespace npu::element
