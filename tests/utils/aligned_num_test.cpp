/*
 * Checks AlignedNum, a number kept as a count of alignment units, with a unit kind whose alignment
 * sits in a static variable that tests can change. try_new refuses a value that is not a multiple
 * of the alignment or whose count does not fit, and value() multiplies the count back. The fixture
 * resets the shared alignment before and after its tests, since a change would otherwise leak into
 * the next one. Text, debug and JSON forms are compared exactly.
 */
#include "npu/utils/aligned_num.hpp"

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"

namespace npu::utils {
namespace {

// A kind whose alignment a test sets, with a narrow unit count.
struct TestUnits {
  using Inner = std::uint16_t;
  // Read again at each alignment() call, so a change here also alters the value of numbers that
  // already exist.
  static inline std::uint64_t current = 256;
  static std::uint64_t alignment() { return current; }
  // Counts outside 0 to 65535 have no representation in the inner type, which try_new reports as
  // TryFromError.
  static std::optional<std::uint16_t> inner_from(std::int64_t count) { return base::narrow<std::uint16_t>(count); }
  static std::int64_t inner_value(std::uint16_t count) { return count; }
};
using TestNum = AlignedNum<TestUnits>;

class AlignedNumTest : public ::testing::Test {
 protected:
  void SetUp() override { TestUnits::current = 256; }
  void TearDown() override { TestUnits::current = 256; }
};

TEST_F(AlignedNumTest, BuildsFromMultiplesOfTheAlignment) {
  auto zero = TestNum::try_new(0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->inner, 0u);
  EXPECT_EQ(zero->value(), 0);
  auto three = TestNum::try_new(768);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->inner, 3u);
  EXPECT_EQ(three->value(), 768);
  EXPECT_EQ(TestNum::alignment(), 256u);
}

TEST_F(AlignedNumTest, ConversionFailures) {
  auto odd = TestNum::try_new(100);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), AlignError(align_error::AlignmentError{256}));
  EXPECT_EQ(odd.error().text(), "256 alignment is required.");
  // The count would be 65536, one more than 16 bits hold. Likewise -256 is a multiple of 256, but
  // its count of -1 does not fit an unsigned type. Both therefore fail on the count and not on the
  // alignment.
  auto large = TestNum::try_new(256 * 65536);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().text(), "TryFromError");
  EXPECT_EQ(large.error().to_error().message(), "TryFromError");
  EXPECT_EQ(TestNum::try_new(-256).error().text(), "TryFromError");
}

TEST_F(AlignedNumTest, ZeroAlignmentAborts) {
  // Even the value 0 aborts, because its remainder by the alignment is still computed.
  TestUnits::current = 0;
  try {
    (void)TestNum::try_new(0);
    ADD_FAILURE() << "no abort";
  } catch (const base::Panic& p) {
    EXPECT_EQ(p.message(), "attempt to calculate the remainder with a divisor of zero");
  }
}

TEST_F(AlignedNumTest, TextReadsTheAlignmentWhenPrinted) {
  // The object holds only the count 3. Once the alignment drops from 256 to 32, the same object
  // prints the new alignment and its value falls from 768 to 96.
  const TestNum n{3};
  EXPECT_EQ(base::display_string(n), "AlignedNum(alignment: 256, inner: 3)");
  TestUnits::current = 32;
  EXPECT_EQ(base::debug_string(n), "AlignedNum(alignment: 32, inner: 3)");
  EXPECT_EQ(n.value(), 96);
}

TEST_F(AlignedNumTest, SerializedAsTheUnitCount) {
  // The alignment is not part of the JSON, so a count read back takes its value from the alignment
  // then in force.
  EXPECT_EQ(base::to_json(TestNum{5}), R"({"inner":5})");
  EXPECT_EQ(base::from_json<TestNum>(R"({"inner":7})").value(), TestNum{7});
  EXPECT_EQ(base::from_json<TestNum>("3").error().message(), "invalid value (object expected)");
}

TEST(AlignError, TextAndDebugForms) {
  struct Case {
    AlignError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {AlignError(align_error::OutOfRange{"70000"}), "70000 is out of range.", R"(OutOfRange { value: "70000" })"},
      {AlignError(align_error::ApplyError{}), "interal application failed.", "ApplyError"},
      {AlignError(align_error::AlignmentError{8}), "8 alignment is required.", "AlignmentError { required: 8 }"},
      {AlignError(align_error::TryFromError{}), "TryFromError", "TryFromError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(base::display_string(c.error), c.text);
    EXPECT_EQ(base::debug_string(c.error), c.debug);
  }
}

}  // namespace
}  // namespace npu::utils
