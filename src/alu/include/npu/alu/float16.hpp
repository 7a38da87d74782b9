// The two 16-bit float types.
//
//   bf16   bfloat16: the upper 16 bits of a binary32
//   f16    IEEE 754 binary16
//
// Both convert from a 32-bit float rounding to nearest, ties to even (NaN
// stays NaN), and widen to a 32-bit float exactly. Their text forms are the
// widened float's: display "1", "0.5", "inf", "NaN"; debug "1.0".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "npu/alu/types.hpp"

namespace npu::alu {

class bf16 : public BitPatternFloat<bf16, std::uint16_t> {
 public:
  static constexpr std::string_view type_name = "npu_alu::float16::bf16";
  static bf16 from_f32(float value);
  float to_f32() const;
};

class f16 : public BitPatternFloat<f16, std::uint16_t> {
 public:
  static constexpr std::string_view type_name = "npu_alu::float16::f16";
  static f16 from_f32(float value);
  float to_f32() const;
};

}  // namespace npu::alu
