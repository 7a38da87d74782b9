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

#include "npu/base/debug.hpp"

namespace npu::alu {

class bf16 {
 public:
  static constexpr std::string_view type_name = "npu_alu::float16::bf16";
  constexpr bf16() = default;
  static constexpr bf16 from_bits(std::uint16_t bits) {
    bf16 out;
    out.bits_ = bits;
    return out;
  }
  static bf16 from_f32(float value);
  float to_f32() const;
  constexpr std::uint16_t to_bits() const { return bits_; }
  friend constexpr bool operator==(bf16, bf16) = default;
  friend void npu_display(std::string& out, bf16 v);
  friend void npu_debug(base::DebugFormatter& f, bf16 v);

 private:
  std::uint16_t bits_ = 0;
};

class f16 {
 public:
  static constexpr std::string_view type_name = "npu_alu::float16::f16";
  constexpr f16() = default;
  static constexpr f16 from_bits(std::uint16_t bits) {
    f16 out;
    out.bits_ = bits;
    return out;
  }
  static f16 from_f32(float value);
  float to_f32() const;
  constexpr std::uint16_t to_bits() const { return bits_; }
  friend constexpr bool operator==(f16, f16) = default;
  friend void npu_display(std::string& out, f16 v);
  friend void npu_debug(base::DebugFormatter& f, f16 v);

 private:
  std::uint16_t bits_ = 0;
};

}  // namespace npu::alu
