// Integer and alignment arithmetic shared by the shape, operator and hardware
// checks. Zero divisors are broken invariants and abort with the standard
// texts; `normalize_signed_index` is the one function with an error report.
#pragma once

#include <cstdint>
#include <utility>

#include "npu/base/error.hpp"

namespace npu::utils {

// Euclid by remainder: gcd(a, 0) = a, gcd(0, 0) = 0.
std::uint64_t gcd(std::uint64_t a, std::uint64_t b);

// a x b / gcd(a, b), modulo 2^64 when the result does not fit. lcm(0, 0)
// aborts with "attempt to divide by zero".
std::uint64_t lcm(std::uint64_t a, std::uint64_t b);

// ceil(a / b); b = 0 aborts with "attempt to divide by zero".
std::uint64_t div_ceil(std::uint64_t a, std::uint64_t b);

// The smallest multiple of b that is at least a, modulo 2^64 when it does not
// fit. b = 0 aborts with the inequality assertion ("assertion `left != right`
// failed", both sides 0).
std::uint64_t align_up(std::uint64_t a, std::uint64_t b);

// Whether a is a multiple of b. b = 0 aborts with "attempt to calculate the
// remainder with a divisor of zero"; the signed form also aborts for
// (-2^63, -1) with "attempt to calculate the remainder with overflow".
bool is_aligned(std::uint64_t a, std::uint64_t b);
bool is_aligned(std::int64_t a, std::int64_t b);

// (a % b == 0, a / b), truncating toward zero. Aborts like the signed
// `is_aligned`.
std::pair<bool, std::int64_t> exact_div(std::int64_t a, std::int64_t b);

// An index counted from the end (-1 the last) turned into a position:
// -len <= index < len is accepted; anything else, and every index when
// len <= 0, gives "index <index> is out of range <len>".
base::Result<std::uint64_t> normalize_signed_index(std::int64_t index, std::int64_t len);

}  // namespace npu::utils
