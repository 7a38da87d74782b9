/*
 * Checks integer arithmetic at the edges of its types, where the families differ: the optional
 * forms give nullopt, the wrapping ones reduce modulo the type's range, the saturating product
 * stops at the maximum, and the strict ones throw a Panic with a fixed text.
 */
#include "npu/base/checked.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace npu::base {
namespace {

constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();

TEST(Checked, OptionalForms) {
  EXPECT_EQ(checked_add<std::uint64_t>(kU64Max, 1), std::nullopt);
  EXPECT_EQ(checked_add<std::uint64_t>(1, 2), 3u);
  EXPECT_EQ(checked_sub<std::uint64_t>(0, 1), std::nullopt);
  // 2^32 times 2^32 is 2^64, one more than the type can hold.
  EXPECT_EQ(checked_mul<std::uint64_t>(1ull << 32, 1ull << 32), std::nullopt);
  EXPECT_EQ(checked_mul<std::int64_t>(-3, 4), -12);
  // The signed range is lopsided: -2^63 divided by -1 is 2^63, one above the maximum, so a nonzero
  // divisor can still overflow.
  EXPECT_EQ(checked_div<std::int64_t>(kI64Min, -1), std::nullopt);
  EXPECT_EQ(checked_div<std::uint64_t>(1, 0), std::nullopt);
  // The remainder takes the sign of the dividend: -7 is 2 * -3 - 1.
  EXPECT_EQ(checked_rem<std::int64_t>(-7, 2), -1);
  EXPECT_EQ(narrow<std::uint32_t>(std::uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(narrow<std::uint32_t>(std::int64_t{-1}), std::nullopt);
  EXPECT_EQ(narrow<std::int8_t>(127), std::int8_t{127});
}

TEST(Checked, WrappingFormsWrapWithoutUndefinedBehaviour) {
  EXPECT_EQ(wrapping_add<std::uint64_t>(kU64Max, 2), 1u);
  // Plain uint16_t operands are promoted to int, where 65535 * 65535 = 4294836225 overflows 32
  // bits; modulo 65536 the product is 1.
  EXPECT_EQ(wrapping_mul<std::uint16_t>(65535, 65535), 1u);
  EXPECT_EQ(wrapping_sub<std::int64_t>(kI64Min, 1), std::numeric_limits<std::int64_t>::max());
}

TEST(Checked, SaturatingProductStopsAtTheMaximum) {
  EXPECT_EQ(saturating_mul<std::uint64_t>(1ull << 32, 1ull << 32), kU64Max);  // wrapped, it would be 0
  // A huge factor alone must not saturate: times zero, the product is exactly 0.
  EXPECT_EQ(saturating_mul<std::uint64_t>(kU64Max, 0), 0u);
  EXPECT_EQ(saturating_mul<std::uint64_t>(3, 4), 12u);
  // 256 * 256 is 65536, one past the maximum of 65535.
  EXPECT_EQ(saturating_mul<std::uint16_t>(256, 256), 65535u);
}

TEST(Checked, StrictFormsAbortWithTheSystemTexts) {
  struct Case {
    std::function<void()> run;
    const char* message;
  };
  const Case cases[] = {
      {[] { strict_add<std::uint64_t>(kU64Max, 1); }, "attempt to add with overflow"},
      {[] { strict_sub<std::uint64_t>(0, 1); }, "attempt to subtract with overflow"},
      {[] { strict_mul<std::int64_t>(kI64Min, 2); }, "attempt to multiply with overflow"},
      {[] { strict_div<std::uint64_t>(1, 0); }, "attempt to divide by zero"},
      {[] { strict_div<std::int64_t>(kI64Min, -1); }, "attempt to divide with overflow"},
      {[] { strict_rem<std::uint64_t>(1, 0); }, "attempt to calculate the remainder with a divisor of zero"},
      {[] { strict_neg<std::int64_t>(kI64Min); }, "attempt to negate with overflow"},
      {[] { strict_narrow<std::uint8_t>(256); },
       "called `Result::unwrap()` on an `Err` value: TryFromIntError(())"},
  };
  for (const auto& c : cases) {
    try {
      c.run();
      // A call that returns normally is recorded as a failure, and the loop goes on to the
      // remaining rows.
      ADD_FAILURE() << "no abort: " << c.message;
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), c.message);
    }
  }
  // Division truncates toward zero: -3.5 becomes -3, not -4.
  EXPECT_EQ(strict_div<std::int64_t>(-7, 2), -3);
}

}  // namespace
}  // namespace npu::base
