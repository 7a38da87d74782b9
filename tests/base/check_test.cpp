/*
 * Compares the exact texts of failed conditions, both those returned as errors and those raised as
 * panics. The NPU_ENSURE macros return from the function around them, so small functions returning
 * Result host them. The aborting macros and helpers run in lambdas given to panic_message, which
 * hands back the panic's text. The last tests cover a panic's source location and the display and
 * debug forms used in formatted messages.
 */
#include "npu/base/check.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "npu/base/display.hpp"
#include "npu/testing/panic.hpp"

namespace npu::base {
namespace {

Result<void> ensure_empty(std::size_t n) {
  NPU_ENSURE(n == 0, "buffers.is_empty()");
  return {};
}

Result<void> ensure_same(std::size_t a, std::size_t b) {
  // The two strings stand for the operands in the message, each followed by its value in
  // parentheses: 0 and 1 give "inner_graphs.len() (0) != map.len() (1)".
  NPU_ENSURE_EQ(a, b, "inner_graphs.len()", "map.len()");
  return {};
}

Result<void> ensure_same_shape(std::vector<int> a, std::vector<int> b) {
  NPU_ENSURE_EQ_MSG(a, b, "lhs.shape", "rhs.shape", "shapes differ");
  return {};
}

TEST(Check, ConditionMessages) {
  EXPECT_TRUE(ensure_empty(0));
  EXPECT_EQ(ensure_empty(1).error().message(), "Condition failed: `buffers.is_empty()`");
  EXPECT_TRUE(ensure_same(2, 2));
  EXPECT_EQ(ensure_same(0, 1).error().message(), "inner_graphs.len() (0) != map.len() (1)");
  EXPECT_EQ(ensure_same_shape({1, 2}, {2}).error().message(), "shapes differ: lhs.shape ([1, 2]) != rhs.shape ([2])");
}

using npu::testing::panic_message;

TEST(Check, AbortTexts) {
  EXPECT_EQ(panic_message([] { NPU_ASSERT(1 + 1 == 3, "!self.checkpointed()"); }),
            "assertion failed: !self.checkpointed()");
  // Operands print in their debug form, hence the quotes around the strings.
  EXPECT_EQ(panic_message([] { NPU_ASSERT_EQ(std::string("a"), std::string("b")); }),
            "assertion `left == right` failed\n  left: \"a\"\n right: \"b\"");
  EXPECT_EQ(panic_message([] { NPU_ASSERT_NE(0, 0); }), "assertion `left != right` failed\n  left: 0\n right: 0");
  EXPECT_EQ(panic_message([] { NPU_ASSERT_EQ(1, 2, "sizes"); }),
            "assertion `left == right` failed: sizes\n  left: 1\n right: 2");
  EXPECT_EQ(panic_message([] { unreachable(); }), "internal error: entered unreachable code");
  EXPECT_EQ(panic_message([] { unreachable("odd kind"); }), "internal error: entered unreachable code: odd kind");
  EXPECT_EQ(panic_message([] { todo(); }), "not yet implemented");
  EXPECT_EQ(panic_message([] { unimplemented("Unimplemented for Shape kind, MultiShape"); }),
            "not implemented: Unimplemented for Shape kind, MultiShape");
  EXPECT_EQ(panic_message([] {
              // Two elements allow the indexes 0 and 1, so 3 is refused before the vector is
              // touched.
              std::vector<int> v(2);
              (void)at(v, 3);
            }),
            "index out of bounds: the len is 2 but the index is 3");
  EXPECT_EQ(panic_message([] { (void)unwrap(std::optional<int>()); }), "called `Option::unwrap()` on a `None` value");
}

TEST(Check, PanicCarriesItsLocation) {
  try {
    NPU_PANIC("bad {}", 1);
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "bad 1");
    EXPECT_STREQ(p.location().file_name(), "tests/base/check_test.cpp");
  }
}

struct Named {
  // Found by argument-dependent lookup; it appends to `out`, which may already hold the text
  // before it.
  friend void npu_display(std::string& out, const Named&) { out += "named"; }
};

TEST(Check, DisplayAndDebugInFormattedMessages) {
  // A plain argument uses its display hook, while dbg() switches to the debug form, and "{:#}"
  // selects that form's multi-line layout.
  EXPECT_EQ(fmt::format("{} / {}", Named{}, dbg(std::vector<int>{1})), "named / [1]");
  EXPECT_EQ(fmt::format("{:#}", dbg(std::vector<int>{1})), "[\n    1,\n]");
  // Display drops the fraction of a whole number and leaves strings unquoted, unlike the debug
  // form.
  EXPECT_EQ(display_string(1.0), "1");
  EXPECT_EQ(display_string(std::string("x")), "x");
}

}  // namespace
}  // namespace npu::base
