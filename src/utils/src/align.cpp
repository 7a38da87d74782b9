#include "npu/utils/align.hpp"

#include <limits>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"

namespace npu::utils {

std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    if (a < b) {
      std::swap(a, b);
    } else {
      a %= b;
    }
  }
  return a;
}

std::uint64_t lcm(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t g = gcd(a, b);
  // g divides a, so a / g x b is the exact result whenever it fits; the
  // product a x b taken first could wrap although the result fits.
  return base::wrapping_mul(base::strict_div(a, g), b);
}

std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b) {
  // Quotient plus one for a remainder: exact for every a, where a + b - 1
  // could wrap.
  const std::uint64_t q = base::strict_div(a, b);
  return a % b != 0 ? q + 1 : q;
}

std::uint64_t align_up(std::uint64_t a, std::uint64_t b) {
  NPU_ASSERT_NE(b, std::uint64_t{0});
  const std::uint64_t r = a % b;
  return r == 0 ? a : base::wrapping_add(a, b - r);
}

bool is_aligned(std::uint64_t a, std::uint64_t b) { return base::strict_rem(a, b) == 0; }

bool is_aligned(std::int64_t a, std::int64_t b) { return base::strict_rem(a, b) == 0; }

std::pair<bool, std::int64_t> exact_div(std::int64_t a, std::int64_t b) {
  const std::int64_t r = base::strict_rem(a, b);
  return {r == 0, a / b};
}

base::Result<std::uint64_t> normalize_signed_index(std::int64_t index, std::int64_t len) {
  if (len > 0 && index >= -len && index < len) {
    return static_cast<std::uint64_t>(index < 0 ? index + len : index);
  }
  NPU_BAIL("index {} is out of range {}", index, len);
}

}  // namespace npu::utils
