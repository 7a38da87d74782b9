/*
 * Builds, at compile time, the tables that widen each 8-bit float code to a float, and holds the
 * range-checked narrowing of 32-bit integers and the text form of di4. One table generator serves
 * both float formats; a classifier passed to it picks out the codes that are infinity or NaN.
 */
#include "npu/alu/types.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "npu/base/display.hpp"
#include "npu/base/float_text.hpp"
#include "npu/base/panic.hpp"

namespace npu::alu {

namespace detail {

void from_bits_failed(std::string_view assertion, std::source_location location) {
  base::panic("assertion failed: " + std::string(assertion), location);
}

namespace {

constexpr float kQuietNan = std::bit_cast<float>(std::uint32_t{0x7FC00000});

// Repeated doubling or halving is exact for the exponents used here and can run in a constant
// expression.
constexpr float pow2(int exponent) {
  float r = 1.0f;
  for (; exponent > 0; --exponent) r *= 2.0f;
  for (; exponent < 0; ++exponent) r /= 2.0f;
  return r;
}

// What a code without its sign bit stands for when it is no plain number.
struct Special {
  bool special = false;
  bool nan = false;
  float magnitude = 0.0f;
};

// Sign bit 7, `ExponentBits` exponent bits below it, the rest mantissa;
// exponent field 0 holds the subnormals. Every value is exact in a float.
template <int ExponentBits, int Bias, class Classify>
constexpr std::array<float, 256> widening_table(Classify classify) {
  constexpr int mantissa_bits = 7 - ExponentBits;
  constexpr int mantissa_count = 1 << mantissa_bits;
  std::array<float, 256> table{};
  for (int code = 0; code < 256; ++code) {
    const bool negative = (code & 0x80) != 0;
    const int exponent = (code >> mantissa_bits) & ((1 << ExponentBits) - 1);
    const int mantissa = code & (mantissa_count - 1);
    // The sign bit is masked off, so a code and its negative are classified alike.
    const Special s = classify(code & 0x7F);
    float magnitude;
    if (s.special && s.nan) {
      table[static_cast<std::size_t>(code)] = kQuietNan;  // negative NaN codes too
      continue;
    } else if (s.special) {
      magnitude = s.magnitude;
    } else if (exponent == 0) {
      // With 4 exponent bits and bias 7, code 0x01 is 1 x 2^(1 - 7 - 3) = 2^-9.
      magnitude = static_cast<float>(mantissa) * pow2(1 - Bias - mantissa_bits);
    } else {
      // Code 0x7E in the same format has exponent 15 and mantissa 6: 1.75 x 2^8 = 448.
      magnitude = (1.0f + static_cast<float>(mantissa) / static_cast<float>(mantissa_count)) *
                  pow2(exponent - Bias);
    }
    table[static_cast<std::size_t>(code)] = negative ? -magnitude : magnitude;
  }
  return table;
}

}  // namespace

// The top exponent field still holds ordinary numbers here; 0x7F alone is NaN and no code is
// infinite.
constexpr std::array<float, 256> f8_e4_to_f32 = widening_table<4, 7>([](int magnitude_code) {
  return magnitude_code == 0x7F ? Special{true, true, 0.0f} : Special{};
});

// The top exponent field is reserved here: mantissa 0 is infinity, 1 to 3 are NaN. The largest
// finite code is 0x7B, 1.75 x 2^15 = 57344.
constexpr std::array<float, 256> f8_e5_to_f32 = widening_table<5, 15>([](int magnitude_code) {
  if (magnitude_code == 0x7C) return Special{true, false, std::numeric_limits<float>::infinity()};
  if (magnitude_code > 0x7C) return Special{true, true, 0.0f};
  return Special{};
});

static_assert(f8_e4_to_f32[0x7E] == 448.0f && f8_e4_to_f32[0x78] == 256.0f && f8_e4_to_f32[0x38] == 1.0f);
static_assert(f8_e4_to_f32[0x01] == 0.001953125f);
// Compared as bits because -0.0 == 0.0 would hold for either sign.
static_assert(std::bit_cast<std::uint32_t>(f8_e4_to_f32[0x80]) == 0x80000000u);
static_assert(f8_e5_to_f32[0x7B] == 57344.0f && f8_e5_to_f32[0x3C] == 1.0f);
static_assert(f8_e5_to_f32[0xFC] == -std::numeric_limits<float>::infinity());

}  // namespace detail

// Both bounds are inclusive, and the check comes before the cast, which would otherwise change the
// value silently.
template <class Traits>
base::Result<NarrowInt<Traits>> NarrowInt<Traits>::try_from_i32(std::int32_t value) {
  if (value < min_value || value > max_value) NPU_BAIL("{} does not fit for {}", value, Traits::name);
  NarrowInt out;
  out.value_ = static_cast<storage_type>(value);
  return out;
}

// The member template is defined in this source, so a further traits type needs its own
// instantiation here to link.
template class NarrowInt<detail::I4Traits>;
template class NarrowInt<detail::I5Traits>;
template class NarrowInt<detail::I9Traits>;

void npu_display(std::string& out, di4 v) {
  out += std::to_string(v.low().value());
  out += '/';
  out += std::to_string(v.high().value());
}
void npu_debug(base::DebugFormatter& f, di4 v) { f.write(base::display_string(v)); }



}  // namespace npu::alu
