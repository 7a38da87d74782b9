// Dequantization of stored integers and the scale test.
#pragma once

#include <cstdint>

#include "npu/alu/types.hpp"

namespace npu::alu {

// True exactly for normal and subnormal values: finite and not +-0.
bool is_nonzero_finite(double value);

// scale x (q - zero_point), the difference formed in 32-bit two's complement.
// A scale that is zero, infinite or NaN is a broken invariant: the operation
// aborts with "abnormal scale: <scale>". The difference wraps for every stored
// type but the unsigned 8-bit one, whose overflowing difference (above
// 2^31 - 1) aborts.
double dequantize(i4 q, std::int32_t zero_point, double scale);
double dequantize(i5 q, std::int32_t zero_point, double scale);
double dequantize(std::int8_t q, std::int32_t zero_point, double scale);
double dequantize(std::uint8_t q, std::int32_t zero_point, double scale);
double dequantize(i9 q, std::int32_t zero_point, double scale);
double dequantize(std::int16_t q, std::int32_t zero_point, double scale);
double dequantize(std::int32_t q, std::int32_t zero_point, double scale);

}  // namespace npu::alu
