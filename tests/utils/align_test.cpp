/*
 * Checks the integer helpers for gcd, lcm, ceiling division, alignment, exact division and signed
 * index normalization, mostly at the edges of the 64-bit ranges. Calls that return are compared
 * with literal results. Calls that abort are run through panic_message and compared by exact text,
 * while normalize_signed_index reports failure in the result it returns, so its messages are read
 * from there.
 */
#include "npu/utils/align.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "npu/base/panic.hpp"
#include "npu/testing/panic.hpp"

namespace npu::utils {
namespace {

constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

using npu::testing::panic_message;

TEST(Align, GcdAndLcm) {
  EXPECT_EQ(gcd(12, 8), 4u);
  EXPECT_EQ(gcd(8, 12), 4u);
  EXPECT_EQ(gcd(7, 0), 7u);
  EXPECT_EQ(gcd(0, 7), 7u);
  EXPECT_EQ(gcd(0, 0), 0u);
  EXPECT_EQ(lcm(4, 6), 12u);
  EXPECT_EQ(lcm(0, 5), 0u);
  // The result fits although the product of the arguments does not.
  EXPECT_EQ(lcm(std::uint64_t{1} << 40, std::uint64_t{1} << 40), std::uint64_t{1} << 40);
}

TEST(Align, DivCeilAlignUpAndIsAligned) {
  EXPECT_EQ(div_ceil(7, 2), 4u);
  EXPECT_EQ(div_ceil(0, 3), 0u);
  EXPECT_EQ(div_ceil(6, 3), 2u);
  EXPECT_EQ(div_ceil(kU64Max, 2), std::uint64_t{1} << 63);  // no wrapped a + b - 1
  EXPECT_EQ(align_up(13, 8), 16u);
  EXPECT_EQ(align_up(16, 8), 16u);
  EXPECT_EQ(align_up(0, 8), 0u);
  // kU64Max leaves remainder 3 modulo 4, so kU64Max - 3 is the largest multiple of 4 in the type
  // and must come back unchanged.
  EXPECT_EQ(align_up(kU64Max - 3, 4), kU64Max - 3);
  EXPECT_TRUE(is_aligned(std::uint64_t{24}, std::uint64_t{8}));
  EXPECT_FALSE(is_aligned(std::uint64_t{25}, std::uint64_t{8}));
  EXPECT_TRUE(is_aligned(std::int64_t{-24}, std::int64_t{8}));
  EXPECT_FALSE(is_aligned(std::int64_t{-25}, std::int64_t{-8}));
}

TEST(Align, ExactDiv) {
  EXPECT_EQ(exact_div(12, 4), (std::pair<bool, std::int64_t>{true, 3}));
  EXPECT_EQ(exact_div(13, 4), (std::pair<bool, std::int64_t>{false, 3}));
  // Division truncates toward zero: -7 / 2 gives -3 with remainder -1, so the flag is false but
  // the quotient is still returned.
  EXPECT_EQ(exact_div(-7, 2), (std::pair<bool, std::int64_t>{false, -3}));
  EXPECT_EQ(exact_div(kI64Min, 1), (std::pair<bool, std::int64_t>{true, kI64Min}));
}

TEST(Align, ZeroDivisorsAbort) {
  struct Case {
    std::function<void()> run;
    const char* message;
  };
  // lcm(0, 0) aborts because gcd(0, 0) is 0, whereas lcm(0, 5) above has a gcd of 5 and gives 0.
  // Dividing kI64Min by -1 would give 2^63, one more than std::int64_t holds, hence the overflow
  // message.
  const Case cases[] = {
      {[] { lcm(0, 0); }, "attempt to divide by zero"},
      {[] { div_ceil(1, 0); }, "attempt to divide by zero"},
      {[] { align_up(5, 0); }, "assertion `left != right` failed\n  left: 0\n right: 0"},
      {[] { exact_div(3, 0); }, "attempt to calculate the remainder with a divisor of zero"},
      {[] { exact_div(kI64Min, -1); }, "attempt to calculate the remainder with overflow"},
      {[] { is_aligned(std::uint64_t{3}, std::uint64_t{0}); },
       "attempt to calculate the remainder with a divisor of zero"},
      {[] { is_aligned(std::int64_t{3}, std::int64_t{0}); },
       "attempt to calculate the remainder with a divisor of zero"},
      {[] { is_aligned(kI64Min, std::int64_t{-1}); }, "attempt to calculate the remainder with overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(panic_message(c.run), c.message);
}

TEST(Align, NormalizeSignedIndex) {
  EXPECT_EQ(normalize_signed_index(-1, 4).value(), 3u);
  EXPECT_EQ(normalize_signed_index(3, 4).value(), 3u);
  EXPECT_EQ(normalize_signed_index(-4, 4).value(), 0u);
  struct Case {
    std::int64_t index, len;
    const char* message;
  };
  // An index is accepted from -len to len - 1, so with a len of 4 both 4 and -5 fail. A len of
  // zero or below accepts no index. The message shows the index as passed in, not after len is
  // added.
  const Case failures[] = {
      {4, 4, "index 4 is out of range 4"},
      {-5, 4, "index -5 is out of range 4"},
      {0, 0, "index 0 is out of range 0"},
      {0, -3, "index 0 is out of range -3"},
      {kI64Min, kI64Min, "index -9223372036854775808 is out of range -9223372036854775808"},
  };
  for (const auto& f : failures) {
    auto r = normalize_signed_index(f.index, f.len);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), f.message);
  }
}

}  // namespace
}  // namespace npu::utils
