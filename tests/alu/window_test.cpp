/*
 * Checks the window arithmetic: a dilated kernel covers (kernel - 1) * dilation + 1 elements, and
 * the output length is (input - covered) / stride + 1, rounded down. Inputs that break these
 * formulas abort with a message.
 */
#include "npu/alu/window.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "npu/base/panic.hpp"
#include "npu/testing/panic.hpp"

namespace npu::alu {
namespace {

using npu::testing::panic_message;

TEST(Window, DilatedWindowSize) {
  EXPECT_EQ(dilated_window_size(3, 2), 5u);
  EXPECT_EQ(dilated_window_size(1, 0), 1u);
  // A single element has no gaps, so the dilation has no effect, whether 0 or 1000.
  EXPECT_EQ(dilated_window_size(1, 1000), 1u);
  EXPECT_EQ(dilated_window_size(4, 1), 4u);
  EXPECT_EQ(panic_message([] { dilated_window_size(0, 3); }), "kernel(0) > 0");
}

TEST(Window, SlidingWindowOutputLength) {
  struct Case {
    std::uint64_t input, kernel, stride, dilation, expected;
  };
  // For example, (7 - 3) / 2 + 1 = 3, and the dilated kernel of the second case covers all 5
  // elements, leaving one position.
  const Case cases[] = {
      {7, 3, 2, 1, 3}, {5, 3, 1, 2, 1}, {3, 3, 1, 1, 1}, {10, 1, 3, 1, 4},
      // No intermediate sum that could wrap.
      {~std::uint64_t{0}, 1, ~std::uint64_t{0}, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sliding_window_output_length(c.input, c.kernel, c.stride, c.dilation), c.expected)
        << c.input << " " << c.kernel << " " << c.stride << " " << c.dilation;
  }
}

TEST(Window, SlidingWindowAborts) {
  // The message shows the dilated size, (3 - 1) * 2 + 1 = 5, not the kernel passed in.
  EXPECT_EQ(panic_message([] { sliding_window_output_length(4, 3, 1, 2); }), "input(4) >= kernel(5)");
  EXPECT_EQ(panic_message([] { sliding_window_output_length(4, 0, 1, 2); }), "kernel(0) > 0");
  EXPECT_EQ(panic_message([] { sliding_window_output_length(4, 3, 0, 1); }), "attempt to divide by zero");
}

}  // namespace
}  // namespace npu::alu
