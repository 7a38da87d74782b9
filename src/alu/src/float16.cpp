/*
 * Converts between 32-bit floats and two 16-bit formats by working on the raw bits. Narrowing
 * rounds to nearest, ties to even, and keeps NaN a NaN; widening is exact.
 */
#include "npu/alu/float16.hpp"

#include <bit>
#include <cmath>

#include "npu/base/float_text.hpp"

namespace npu::alu {

bf16 bf16::from_f32(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // NaN is handled before rounding: 0x7F800001 would truncate to infinity, and the carry from
  // 0x7FFFFFFF would run into the sign. Setting 0x0040 keeps the mantissa non-zero.
  if (std::isnan(value)) return from_bits(static_cast<std::uint16_t>((bits >> 16) | 0x0040));
  // An odd upper half adds 0x8000, an even one 0x7FFF, so a tie goes to even: 0x3F808000 gives
  // 0x3F80, 0x3F818000 gives 0x3F82.
  std::uint32_t rounding = 0x7FFF + ((bits >> 16) & 1);
  return from_bits(static_cast<std::uint16_t>((bits + rounding) >> 16));
}

float bf16::to_f32() const { return std::bit_cast<float>(static_cast<std::uint32_t>(bits()) << 16); }


f16 f16::from_f32(float value) {
  std::uint32_t x = std::bit_cast<std::uint32_t>(value);
  std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000);
  std::uint32_t exp = (x >> 23) & 0xFF;
  std::uint32_t man = x & 0x7FFFFF;
  if (exp == 0xFF) {
    if (man != 0) return from_bits(static_cast<std::uint16_t>(sign | 0x7E00 | (man >> 13)));
    return from_bits(static_cast<std::uint16_t>(sign | 0x7C00));
  }
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 0x1F) return from_bits(static_cast<std::uint16_t>(sign | 0x7C00));
  if (e <= 0) {
    // Subnormal or zero: shift the full mantissa into place with rounding.
    if (e < -10) return from_bits(sign);
    std::uint32_t full = man | 0x800000;
    // For 2^-24, e is -9 and the shift 23, which leaves 1, the smallest subnormal.
    std::uint32_t shift = static_cast<std::uint32_t>(14 - e);
    std::uint32_t half = full >> shift;
    std::uint32_t rest = full & ((1u << shift) - 1);
    std::uint32_t mid = 1u << (shift - 1);
    // A carry to 0x400 is the smallest normal number, so it needs no special case.
    if (rest > mid || (rest == mid && (half & 1) != 0)) ++half;
    return from_bits(static_cast<std::uint16_t>(sign | half));
  }
  std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (man >> 13);
  std::uint32_t rest = man & 0x1FFF;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1) != 0)) ++half;  // may carry into the exponent: correct
  return from_bits(static_cast<std::uint16_t>(sign | half));
}

float f16::to_f32() const {
  const std::uint16_t b = bits();
  std::uint32_t sign = static_cast<std::uint32_t>(b & 0x8000) << 16;
  std::uint32_t exp = (b >> 10) & 0x1F;
  std::uint32_t man = b & 0x3FF;
  if (exp == 0x1F) return std::bit_cast<float>(sign | 0x7F800000 | (man << 13));
  if (exp == 0) {
    // A subnormal is man x 2^-24; negating afterwards keeps -0.0.
    float mag = std::ldexp(static_cast<float>(man), -24);
    return sign != 0 ? -mag : mag;
  }
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (man << 13));
}


}  // namespace npu::alu
