// Division of expressions: div_rem, checked_div, div_ceil.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::symbolic {
namespace {

using namespace testing;


// Checks three ways to divide, which differ in what they do when a division does not come out
// even. div_rem gives a quotient and remainder, checked_div gives a quotient or nothing, and
// div_ceil rounds up or keeps the division as a symbolic node. Results are compared as text, which
// also pins down the order of terms.
std::string pair_text(const std::pair<SymExpr, SymExpr>& qr) {
  return fmt::format("({}, {})", text(qr.first), text(qr.second));
}

std::string option_text(const std::optional<SymExpr>& e) { return e ? text(*e) : "none"; }

// When no division is possible the quotient is 0 and the remainder is the whole dividend, so
// quotient * divisor + remainder still gives the dividend. In the polynomial case (s0 + 1) * (s0 +
// 2) is s0 * s0 + 3 * s0 + 2, which leaves 3 of the 5. Dividing s0 by 2 * s0 would need a
// coefficient of one half, so nothing is taken out.
TEST(Division, DivRem) {
  const SymExpr s0 = v("s0"), x = v("x");
  struct Case {
    const char* what;
    SymExpr a;
    SymExpr b;
    const char* expected;
  };
  const Case cases[] = {
      {"constants", c(7), c(2), "(3, 1)"},
      {"truncating toward zero", c(-7), c(2), "(-3, -1)"},
      {"negative divisor", c(7), c(-2), "(-3, 1)"},
      {"the overflowing quotient wraps", c(kMin), c(-1), "(-9223372036854775808, 0)"},
      {"zero divisor: not exact", c(7), c(0), "(0, 7)"},
      {"symbolic zero divisor: not exact", s0 + c(1), raw_add(x, raw_mul(c(-1), x)), "(0, (1 + s0))"},
      {"a DivCeil operand", SymExpr::div_ceil(s0, c(2)), c(2), "(0, (s0 divceil 2))"},
      {"constants only, unsimplified", raw_add(c(3), c(4)), raw_mul(c(1), c(2)), "(3, 1)"},
      {"polynomial", s0 * s0 + c(3) * s0 + c(5), s0 + c(1), "((2 + s0), 3)"},
      {"exact", c(2) * s0 + c(4), c(2), "((2 + s0), 0)"},
      {"not exact in the leading term", s0 + c(1), c(2) * s0, "(0, (1 + s0))"},
  };
  for (const Case& t : cases) EXPECT_EQ(pair_text(SymExpr::div_rem(t.a, t.b)), t.expected) << t.what;
}

// A quotient comes back only when nothing is left over. Zero divided by x is 0, but a zero divisor
// gives none even for a zero dividend, and so does y - y, which is zero only after simplification.
// The unexpanded case is z * (2 + 2 * (x - 1)) = 2 * x * z, so halving it leaves x * z.
TEST(Division, CheckedDiv) {
  const SymExpr s0 = v("s0"), s1 = v("s1"), x = v("x"), y = v("y"), z = v("z");
  struct Case {
    const char* what;
    SymExpr a;
    SymExpr b;
    const char* expected;
  };
  const Case cases[] = {
      {"exact", c(2) * s0 + c(4), c(2), "(2 + s0)"},
      {"not exact", s0, c(2), "none"},
      {"by a variable", s0 * s1 + s0, s0, "(1 + s1)"},
      // The other name is the main variable now; the quotient is the same.
      {"by the second variable", s0 * s1 + s1, s1, "(1 + s0)"},
      {"difference of squares", x * x + c(-1), x + c(1), "(-1 + x)"},
      {"constants", c(6), c(3), "2"},
      {"constants not exact", c(7), c(3), "none"},
      {"zero divisor", x, c(0), "none"},
      {"zero by zero", c(0), c(0), "none"},
      {"zero polynomial divisor", x, raw_add(y, raw_mul(c(-1), y)), "none"},
      {"zero dividend", c(0), x, "0"},
      // A sum left inside a product (as substitution leaves it) still divides.
      {"unexpanded dividend", raw_mul(z, raw_add(c(2), raw_mul(c(2), raw_add(c(-1), x)))), c(2), "(x * z)"},
  };
  for (const Case& t : cases) EXPECT_EQ(option_text(SymExpr::checked_div(t.a, t.b)), t.expected) << t.what;
}

// Constants round up, 7 / 2 to 4, and the largest value must do so without overflow on the way,
// giving 2^62. A zero divisor or an inexact negative dividend such as -7 keeps the node, while -8
// / 2 is exact and is computed. Operands are expanded first, so (s0 + 1) * 2 + 1 shows as 3 + 2 *
// s0.
TEST(Division, DivCeil) {
  const SymExpr s0 = v("s0");
  struct Case {
    const char* what;
    SymExpr a;
    SymExpr b;
    const char* expected;
  };
  const Case cases[] = {
      {"symbolic", s0, c(2), "(s0 divceil 2)"},
      {"exact", c(2) * s0, c(2), "s0"},
      {"constants", c(7), c(2), "4"},
      {"large constants", c(std::numeric_limits<std::int64_t>::max()), c(2), "4611686018427387904"},
      {"expanded operands", (s0 + c(1)) * c(2) + c(1), c(2), "((3 + (2 * s0)) divceil 2)"},
      {"zero divisor", s0, c(0), "(s0 divceil 0)"},
      {"constant zero divisor", c(7), c(0), "(7 divceil 0)"},
      {"negative dividend", c(-7), c(2), "(-7 divceil 2)"},
      {"negative exact", c(-8), c(2), "-4"},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(text(SymExpr::div_ceil(t.a, t.b)), t.expected) << t.what;
    // The table is const, so moving from it would not hand over the operands; local copies are
    // needed to reach the form that takes them over.
    SymExpr a = t.a, b = t.b;
    EXPECT_EQ(text(SymExpr::div_ceil(std::move(a), std::move(b))), t.expected) << t.what << " (taken over)";
  }
}

// Doubling a sum and halving it is exact, yet with 65 variables the answer is none, while 64 still
// divide. Callers must therefore read none as "no quotient found", not as proof of a remainder.
TEST(Division, ManyVariablesAreNotDivided) {
  std::vector<SymExpr> names;
  for (int i = 0; i < 65; ++i) names.push_back(v(fmt::format("s{}", i)));
  const SymExpr sum = SymExpr::fold_binop(BinOpKind::Add, names);
  EXPECT_EQ(option_text(SymExpr::checked_div(sum * c(2), c(2))), "none");
  names.pop_back();
  const SymExpr fewer = SymExpr::fold_binop(BinOpKind::Add, names);
  EXPECT_EQ(SymExpr::checked_div(fewer * c(2), c(2)), fewer);
}

}  // namespace
}  // namespace npu::symbolic
