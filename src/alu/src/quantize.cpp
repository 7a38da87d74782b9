/*
 * Turns quantized integers into real values as scale x (q - zero_point), after refusing a scale
 * that is zero, infinite or NaN. The signed types share one helper that subtracts with 32-bit
 * wraparound, while the unsigned 8-bit overload treats overflow as a panic.
 */
#include "npu/alu/quantize.hpp"

#include <cmath>
#include <limits>

#include "npu/base/checked.hpp"
#include "npu/base/float_text.hpp"
#include "npu/base/panic.hpp"

namespace npu::alu {
namespace {

// The default location is taken where check_scale is called, so a panic points at the dequantizing
// function in this file.
void check_scale(double scale, std::source_location location = std::source_location::current()) {
  if (!is_nonzero_finite(scale)) [[unlikely]]
    base::panic("abnormal scale: " + base::display_float(scale), location);
}

double wrapping_dequantize(std::int32_t q, std::int32_t zero_point, double scale) {
  check_scale(scale);
  // The difference wraps before it is widened: q = -2 with zero_point = 2147483647 gives
  // +2147483647.
  return scale * static_cast<double>(base::wrapping_sub(q, zero_point));
}

}  // namespace

// Subnormal and negative scales pass.
bool is_nonzero_finite(double value) {
  const int kind = std::fpclassify(value);
  return kind == FP_NORMAL || kind == FP_SUBNORMAL;
}

double dequantize(i4 q, std::int32_t zero_point, double scale) {
  return wrapping_dequantize(q.value(), zero_point, scale);
}
double dequantize(i5 q, std::int32_t zero_point, double scale) {
  return wrapping_dequantize(q.value(), zero_point, scale);
}
double dequantize(std::int8_t q, std::int32_t zero_point, double scale) {
  return wrapping_dequantize(q, zero_point, scale);
}
double dequantize(i9 q, std::int32_t zero_point, double scale) {
  return wrapping_dequantize(q.value(), zero_point, scale);
}
double dequantize(std::int16_t q, std::int32_t zero_point, double scale) {
  return wrapping_dequantize(q, zero_point, scale);
}
double dequantize(std::int32_t q, std::int32_t zero_point, double scale) {
  return wrapping_dequantize(q, zero_point, scale);
}

double dequantize(std::uint8_t q, std::int32_t zero_point, double scale) {
  check_scale(scale);
  const std::int32_t wide = q;
  std::int32_t difference;
  if (zero_point >= 0) {
    difference = wide - zero_point;  // 0..255 minus a non-negative value: never overflows
  } else if (zero_point == std::numeric_limits<std::int32_t>::min()) {
    // -zero_point is 2^31, beyond every 32-bit difference.
    base::panic("attempt to add with overflow");
  } else {
    // Negation cannot overflow once the minimum is excluded. q = 255 with zero_point = -128 gives
    // 383; q = 1 with zero_point = -2147483647 is out of range.
    difference = base::strict_add(wide, -zero_point);
  }
  return scale * static_cast<double>(difference);
}

}  // namespace npu::alu
