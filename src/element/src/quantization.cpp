// Scales, zero points and value ranges of the element types.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/alu/quantize.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/check.hpp"
#include "npu/base/display.hpp"
#include "npu/base/float_text.hpp"
#include "npu/base/once.hpp"
#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"

namespace npu::element {

namespace {

// The stored integers of a quantized kind: the number of steps between the
// lowest and the highest, and the lowest.
struct StoredRange {
  // A double because the 4294967295 steps of Int32 exceed a 32-bit signed integer, and the count
  // is only used as a divisor.
  double steps;
  std::int32_t lowest;
};

// DoubleInt4 has the range of one half, not of the whole byte. Callers must rule out types without
// quantization info first, since other kinds end in unreachable.
StoredRange stored_range(ElementKind kind) {
  switch (kind) {
    case ElementKind::Uint8:
      return {255.0, 0};
    case ElementKind::Int8:
      return {255.0, -128};
    case ElementKind::Int32:
      return {4294967295.0, std::numeric_limits<std::int32_t>::min()};
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
    case ElementKind::DoubleInt4:
      return {15.0, -8};
    default:
      base::unreachable("a kind without quantization has no stored range");
  }
}

// A range of a single point would give scale 0, so the smallest double step above 1 stands in and
// later divisions by the scale stay defined. Otherwise a Uint8 range of -1 to 3 gives 4 / 255.
double scale_of(const StoredRange& range, const QuantizationParameter& p) {
  if (p.min == p.max) return std::numeric_limits<double>::epsilon();
  return (p.max - p.min) / range.steps;
}

// Rounded to a 32-bit integer by saturation; NaN gives 0.
std::int32_t saturate_to_i32(double value) {
  // NaN and values beyond the limits are settled before the cast, because converting them to an
  // integer directly is undefined.
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// The zero point is the stored integer that stands for real 0: the lowest one minus the rounded
// number of steps from 0 to p.min. For Uint8 with -1 to 3, the scale is 4 / 255, -1 / scale is
// -63.75, which rounds to -64, and the result is 0 + 64 = 64. Int8 gives -128 + 64 = -64.
std::int32_t zero_point_of(ElementKind kind, const StoredRange& range, const QuantizationParameter& p) {
  // A single-point range has no step to divide by. Only the range at 0 has a usable answer,
  // although scale_of accepts the others too.
  if (p.min == p.max) {
    if (p.max == 0.0) return 0;
    base::panic("zero point is infinite when max == min != 0");
  }
  // For Int32 a range without 0 puts the zero point outside 32 bits, with no wider type left to
  // hold it. The negated form also panics on NaN bounds, for which the comparisons are false.
  if (kind == ElementKind::Int32 && !(p.max >= 0.0 && p.min <= 0.0))
    NPU_PANIC("zero point of {} overflows for i32 type", p);
  const double scale = (p.max - p.min) / range.steps;
  const std::int32_t v = saturate_to_i32(std::round(p.min / scale));
  // Not clamped to the stored range: a range without 0 gives a zero point
  // outside it, which the narrow storage conversions check.
  return base::wrapping_sub(range.lowest, v);
}

// The real ranges of the plain integer widths, formed once.
struct ValueRanges {
  std::pair<double, double> i4, i5, i8, u8, i9, i16, i32, i64;
};

// The table is built at the first call and shared afterwards.
const ValueRanges& value_ranges() {
  static base::Once<ValueRanges> ranges;
  return ranges.get_or_init([] {
    using alu::dequantize;
    // Zero point 0 and scale 1 make each real value equal to the stored integer, so i4 gives -8 to
    // 7, i5 -16 to 15 and i9 -256 to 255.
    ValueRanges r;
    r.i4 = {dequantize(alu::i4::from_bits(0xF8), 0, 1.0), dequantize(alu::i4::from_bits(0x07), 0, 1.0)};
    r.i5 = {dequantize(alu::i5::from_bits(0xF0), 0, 1.0), dequantize(alu::i5::from_bits(0x0F), 0, 1.0)};
    r.i8 = {dequantize(std::numeric_limits<std::int8_t>::min(), 0, 1.0),
            dequantize(std::numeric_limits<std::int8_t>::max(), 0, 1.0)};
    r.u8 = {dequantize(std::numeric_limits<std::uint8_t>::min(), 0, 1.0),
            dequantize(std::numeric_limits<std::uint8_t>::max(), 0, 1.0)};
    r.i9 = {dequantize(alu::i9::from_bits(0xFF00), 0, 1.0), dequantize(alu::i9::from_bits(0x00FF), 0, 1.0)};
    r.i16 = {dequantize(std::numeric_limits<std::int16_t>::min(), 0, 1.0),
             dequantize(std::numeric_limits<std::int16_t>::max(), 0, 1.0)};
    r.i32 = {dequantize(std::numeric_limits<std::int32_t>::min(), 0, 1.0),
             dequantize(std::numeric_limits<std::int32_t>::max(), 0, 1.0)};
    // No 32-bit step: the signed 64-bit limits as the nearest floats.
    r.i64 = {static_cast<double>(std::numeric_limits<std::int64_t>::min()),
             static_cast<double>(std::numeric_limits<std::int64_t>::max())};
    return r;
  });
}

// The inverse of scale_of and zero_point_of, needed because a type stores its real range and
// derives both numbers from it. Zero point 3 and scale 0.5 give (-8 - 3) * 0.5 = -5.5 and (7 - 3)
// * 0.5 = 2; back again, 7.5 / 15 = 0.5 and -8 + 11 = 3.
base::Result<QuantizationParameter> int4_parameter(std::int32_t zero_point, double scale) {
  // Zero is tested ahead of the general check so that it gets its own message.
  if (scale == 0.0) NPU_BAIL("scale({}) should not be zero", base::display_float(scale));
  if (!alu::is_nonzero_finite(scale)) NPU_BAIL("abnormal scale: {}", base::display_float(scale));
  return QuantizationParameter{alu::dequantize(alu::i4::from_bits(0xF8), zero_point, scale),
                               alu::dequantize(alu::i4::from_bits(0x07), zero_point, scale)};
}

}  // namespace

// Gives one scale per quantization parameter, in the same order as zero_points(), so the two lists
// can be read by the same index.
std::vector<double> ElementType::scales() const {
  const QuantizationInfo* info = quantization_info();
  if (info == nullptr) return {1.0};
  const StoredRange range = stored_range(kind());
  std::vector<double> out;
  out.reserve(info->quantization_parameters.size());
  for (const auto& p : info->quantization_parameters) out.push_back(scale_of(range, p));
  return out;
}

// For callers that need one scale for the whole type: several parameters fail the assertion, where
// scales() would list them all.
double ElementType::scale() const {
  const QuantizationInfo* info = quantization_info();
  if (info == nullptr) return 1.0;
  NPU_ASSERT_EQ(info->quantization_parameters.size(), std::size_t{1});
  return scale_of(stored_range(kind()), info->quantization_parameters[0]);
}

// Panics where zero_point_of does, for instance on a parameter with min == max != 0, even though
// scales() succeeds for the same type.
std::vector<std::int32_t> ElementType::zero_points() const {
  const QuantizationInfo* info = quantization_info();
  if (info == nullptr) return {0};
  const StoredRange range = stored_range(kind());
  std::vector<std::int32_t> out;
  out.reserve(info->quantization_parameters.size());
  for (const auto& p : info->quantization_parameters) out.push_back(zero_point_of(kind(), range, p));
  return out;
}

// Raw integers get the limits of their width, while quantized kinds get the real range kept in
// their parameter, not the stored integers.
base::Result<std::pair<double, double>> ElementType::value_range() const {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (kind()) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::Float64:
      return std::pair(-kInf, kInf);
    case ElementKind::Bool:
      return std::pair(0.0, 1.0);
    case ElementKind::RawInt4:
      return value_ranges().i4;
    case ElementKind::RawInt5:
      return value_ranges().i5;
    case ElementKind::RawInt8:
      return value_ranges().i8;
    case ElementKind::RawInt9:
      return value_ranges().i9;
    case ElementKind::RawUint8:
      return value_ranges().u8;
    case ElementKind::RawInt16:
      return value_ranges().i16;
    case ElementKind::RawInt32:
      return value_ranges().i32;
    case ElementKind::RawInt64:
      return value_ranges().i64;
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int32:
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
    case ElementKind::DoubleInt4:
      break;
  }
  // Only the quantized kinds leave the switch this way, and they must carry quantization info, as
  // the pointer is used directly.
  const auto& parameters = quantization_info()->quantization_parameters;
  // Several parameters have no single range; unlike in scale(), this comes back as an error the
  // caller can handle.
  if (parameters.size() != 1) NPU_BAIL("length of quantization parameter ({}) should match 1", parameters.size());
  return std::pair(parameters[0].min, parameters[0].max);
}

// The zero point is not stored but derived again from the range, and a bad scale is returned as an
// error before any type is built.
base::Result<ElementType> ElementType::new_int4(std::int32_t zero_point, double scale) {
  QuantizationParameter p = NPU_TRY(int4_parameter(zero_point, scale));
  return quantized(ElementKind::Int4, std::vector<QuantizationParameter>{p});
}

// Both halves of the byte share this one parameter.
base::Result<ElementType> ElementType::new_double_int4(std::int32_t zero_point, double scale) {
  QuantizationParameter p = NPU_TRY(int4_parameter(zero_point, scale));
  return quantized(ElementKind::DoubleInt4, std::vector<QuantizationParameter>{p});
}

}  // namespace npu::element
