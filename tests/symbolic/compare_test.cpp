// Value comparison, the sign rule and slice normalisation.

#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/symbolic/utils.hpp"

namespace npu::symbolic {
namespace {

using namespace testing;

// Checks ordering, sign and index clamping, which all rest on one assumption: a variable stands
// for a value of at least 1. An ordering or sign may be undecided, and the two name functions turn
// that into "none" so that tables can hold plain strings. Slice normalisation uses the index rules
// for its two ends, and reports an error where the comparison with the size stays undecided.
const char* order_name(SymOrdering o) {
  if (o == SymOrdering::less) return "less";
  if (o == SymOrdering::equivalent) return "equal";
  if (o == SymOrdering::greater) return "greater";
  return "none";
}

const char* sign_name(std::optional<bool> s) { return !s ? "none" : *s ? "true" : "false"; }

// Mixed operands are decided by their difference. For 2 * s0 against s0 + 1 it is s0 - 1, never
// negative, so greater. For s0 + 1 against 3 it is s0 - 2, which is negative at 1 and positive at
// 3, so there is no order.
TEST(Compare, PartialCmp) {
  const SymExpr s0 = v("s0"), s1 = v("s1");
  struct Case {
    SymExpr a;
    SymExpr b;
    const char* expected;
  };
  const Case cases[] = {
      {s0, s0, "equal"},
      {c(3), c(-3), "greater"},
      {s0, c(1), "greater"},
      {s0, c(2), "none"},
      {c(-5), s0, "less"},
      {c(1), s0, "less"},
      {c(2), s0, "none"},
      {s0, s1, "none"},
      {c(2) * s0, s0 + c(1), "greater"},
      {s0 + c(1), c(3), "none"},
      {c(1), s0 + c(1), "less"},
      {s0 + c(1), s0, "greater"},
      {s0 * s1, s0, "greater"},  // s0 (s1 - 1)
      {s0 * s1 + s0, s0, "greater"},
      {s0 + s1, s0 + s1, "equal"},
      {c(2) * s0 + c(-2), c(0), "greater"},  // non-negative counts as greater
      {SymExpr::div_ceil(s0, c(2)), c(0), "none"},
      {SymExpr::div_ceil(s0, c(2)), s0, "none"},
      {c(0), c(-1) - s0, "greater"},
  };
  for (const Case& t : cases)
    EXPECT_STREQ(order_name(SymExpr::partial_cmp(t.a, t.b)), t.expected) << text(t.a) << " vs " << text(t.b);
  EXPECT_STREQ(order_name(SymExpr::partial_cmp_usize(s0, 1)), "greater");
  EXPECT_STREQ(order_name(SymExpr::partial_cmp_usize(c(4), 4)), "equal");
  // The size's bits are read as a signed value.
  EXPECT_STREQ(order_name(SymExpr::partial_cmp_usize(c(0), std::numeric_limits<std::uint64_t>::max())), "greater");
}

// Write s0 as 1 + t with t at least 0. Then s0 - 2 is t - 1 and 3 - 2 * s0 is 1 - 2 * t, both with
// mixed signs, while -1 - s0 is -2 - t and surely negative. Zero counts as true because the rule
// asks for not negative.
TEST(Compare, Sign) {
  const SymExpr s0 = v("s0"), s1 = v("s1");
  struct Case {
    SymExpr e;
    const char* expected;
  };
  const Case cases[] = {
      {s0 - c(1), "true"},
      {s0 - c(2), "none"},
      {c(3) - c(2) * s0, "none"},
      {c(-1) - s0, "false"},
      {c(0), "true"},
      {c(-4), "false"},
      {s0 * s1 - s0 - s1 + c(1), "true"},  // (s0 - 1)(s1 - 1)
      {SymExpr::div_ceil(s0, c(2)), "none"},
  };
  for (const Case& t : cases) EXPECT_STREQ(sign_name(t.e.sign()), t.expected) << text(t.e);
  // term_sign reads the terms as they stand, without the shift by 1. So 1 - 2 * s0 is undecided
  // here, although the shift would turn it into -1 - 2 * t.
  EXPECT_STREQ(sign_name((c(-2) * s0 * s1).term_sign()), "false");
  EXPECT_STREQ(sign_name((c(1) + c(-2) * s0).term_sign()), "none");
}

// A negative index has the size added once and is then held at 0: -1 + 5 = 4, but -7 + 5 = -2
// gives 0. An index past the end becomes the size. With a symbolic size, 0 and 1 are known to fit,
// and kMax stands for the end. A symbolic index is returned unchanged.
TEST(Compare, NormalizeIndex) {
  const SymExpr s0 = v("s0");
  struct Case {
    SymExpr index;
    SymExpr size;
    const char* expected;
  };
  const Case cases[] = {
      {c(-1), c(5), "4"},
      {c(-7), c(5), "0"},
      {c(-5), c(5), "0"},
      {c(9), c(5), "5"},
      {c(5), c(5), "5"},
      {c(2), c(5), "2"},
      {s0, c(5), "s0"},
      {c(-1), s0, "(-1 + s0)"},
      {c(0), s0, "0"},
      {c(1), s0, "1"},
      {c(kMax), s0, "s0"},
      {c(2), s0 + c(2), "2"},
      {c(9), c(2) * s0 + c(9), "9"},
      {v("i"), s0, "i"},
  };
  for (const Case& t : cases) {
    auto r = normalize_index(t.index, t.size);
    ASSERT_TRUE(r) << text(t.index) << " in " << text(t.size) << ": " << r.error().message();
    EXPECT_EQ(text(*r), t.expected) << text(t.index) << " in " << text(t.size);
  }
  // Whether 3 lies within s0 depends on s0, so neither keeping nor clamping it would be right for
  // each value, and an error is returned.
  EXPECT_EQ(normalize_index(c(3), s0).error().message(), "cannot compare constant with symbol, size s0");
  EXPECT_EQ(normalize_index(c(3), s0 + c(1)).error().message(), "cannot compare constant with symbol, size (1 + s0)");
  EXPECT_EQ(normalize_index(c(1), c(-1)).error().message(), "size should be non-negative");
}

// A missing start is 0 and a missing end is the size. With constants, a slice whose start reaches
// or passes its end becomes (0, 0), as for 3 to 1 or 2 to 2. With a symbolic size the equal bounds
// (1, 1) are kept, and symbolic bounds are not put in order.
TEST(Compare, NormalizeSlice) {
  const SymExpr s0 = v("s0");
  struct Case {
    std::optional<SymExpr> start;
    std::optional<SymExpr> end;
    SymExpr size;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, c(4), "(0, 4)"},
      {c(3), c(1), c(4), "(0, 0)"},
      {c(-3), std::nullopt, c(4), "(1, 4)"},
      {c(-9), c(9), c(4), "(0, 4)"},
      {c(1), c(-1), c(4), "(1, 3)"},
      {c(2), c(2), c(4), "(0, 0)"},
      {c(1), std::nullopt, s0, "(1, s0)"},
      {std::nullopt, c(0), s0, "(0, 0)"},
      {c(0), c(-1), s0, "(0, (-1 + s0))"},
      {c(1), c(1), s0, "(1, 1)"},
      {v("a"), v("b"), c(4), "(a, b)"},
  };
  for (const Case& t : cases) {
    auto r = normalize_slice(t.start, t.end, t.size);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fmt::format("({}, {})", text(r->first), text(r->second)), t.expected) << text(t.size);
  }
  // The size is checked even when both bounds are missing and there is nothing to compare it with.
  EXPECT_EQ(normalize_slice(std::nullopt, std::nullopt, c(-1)).error().message(), "size should be non-negative");
  EXPECT_EQ(normalize_slice(c(1), c(2), c(-4)).error().message(), "size should be non-negative");
  EXPECT_EQ(normalize_slice(c(5), std::nullopt, s0).error().message(),
            "cannot compare constant with symbol, size s0");
}

}  // namespace
}  // namespace npu::symbolic
