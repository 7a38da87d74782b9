/*
 * Pins down the dense polynomial form behind symbolic expressions, from coefficient arithmetic up
 * to conversion and long division. A polynomial is a level plus nested coefficient arrays: level
 * -1 is a bare value, and each higher level adds one array layer whose index is the power of one
 * variable. Expressions go in together with a list of variable names, are worked on as
 * coefficients, and come back out through the same list, so the list and its order must match on
 * both sides. Broken preconditions are checked by their exact abort text, captured with
 * panic_message.
 */
#include "npu/symbolic/polynomial.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"

namespace npu::symbolic {
namespace {

using namespace testing;

// The three builders write coefficients literally: nothing is trimmed and level is not compared
// with the nesting of c, which lets later tests build inconsistent polynomials on purpose.
Coeffs val(std::int64_t v) { return Coeffs::value(v); }
Coeffs arr(std::vector<Coeffs> e) { return Coeffs::array(std::move(e)); }
Polynomial poly(std::int64_t level, Coeffs c) { return Polynomial{level, std::move(c)}; }

TEST(Polynomial, ZeroOfEachLevel) {
  EXPECT_EQ(base::debug_string(Coeffs::zero(-1)), "Value(0)");
  // Level 1 means two array layers, so zero still holds one explicit Value(0) at the bottom. Level
  // -1 is the lowest level and has no layer.
  EXPECT_EQ(base::debug_string(Coeffs::zero(1)), "Array([Array([Value(0)])])");
  EXPECT_EQ(panic_message([] { (void)Coeffs::zero(-2); }), "level should be larger than or equal to -1, but got -2");
  EXPECT_TRUE(Coeffs::zero(3).is_zero());
  // An array without entries counts as zero too, so callers need not pad it first.
  EXPECT_TRUE(arr({}).is_zero());
}

TEST(Polynomial, CoefficientArithmetic) {
  // The shorter operand is padded with zeros: [1, 2] + [3] gives [1+3, 2+0] = [4, 2].
  EXPECT_EQ(Coeffs::add(arr({val(1), val(2)}), arr({val(3)})), arr({val(4), val(2)}));
  // Padding on the left operand must still negate the right one: [1] - [3, 2] gives [1-3, 0-2] =
  // [-2, -2].
  EXPECT_EQ(Coeffs::sub(arr({val(1)}), arr({val(3), val(2)})), arr({val(-2), val(-2)}));
  // (1 + x)(1 - x) = 1 - x^2, untrimmed length m + n - 1.
  EXPECT_EQ(Coeffs::mul(arr({val(1), val(1)}), arr({val(1), val(-1)})), arr({val(1), val(0), val(-1)}));
  // Nested arrays multiply layer by layer: the outer length is 1+1-1 = 1 and the inner one 1+2-1 =
  // 2, so 2 times 3y is [0, 6].
  EXPECT_EQ(Coeffs::mul(arr({arr({val(2)})}), arr({arr({val(0), val(3)})})), arr({arr({val(0), val(6)})}));
  // Coefficients wrap around on overflow instead of aborting.
  EXPECT_EQ(Coeffs::add(val(std::numeric_limits<std::int64_t>::max()), val(1)),
            val(std::numeric_limits<std::int64_t>::min()));
  // Trimming works inside out: [1, 0] shrinks to [1], and the two trailing rows, zero in
  // themselves, are then dropped from the outer array.
  Coeffs t = arr({arr({val(1), val(0)}), arr({val(0), val(0)}), arr({val(0)})});
  t.trim();
  EXPECT_EQ(t, arr({arr({val(1)})}));

  // Both operands must have the same nesting. Subtraction reports a mismatch with the wording of
  // addition.
  EXPECT_EQ(panic_message([] { (void)Coeffs::add(val(1), arr({val(1)})); }),
            "internal error: entered unreachable code: cannot add different level of coefficients");
  EXPECT_EQ(panic_message([] { (void)Coeffs::sub(arr({val(1)}), val(1)); }),
            "internal error: entered unreachable code: cannot add different level of coefficients");
  EXPECT_EQ(panic_message([] { (void)Coeffs::mul(val(1), arr({val(1)})); }),
            "internal error: entered unreachable code: cannot multiply different level of coefficients");
  // The coefficients differ in nesting as well, but the levels are compared first, so the message
  // shows 0 and 1.
  EXPECT_EQ(panic_message([] { (void)Polynomial::add(poly(0, arr({val(1)})), poly(1, arr({arr({val(1)})}))); }),
            "assertion `left == right` failed\n  left: 0\n right: 1");
}

TEST(Polynomial, DegreeLeadingCoefficientLowerShift) {
  // Trailing zeros do not count towards the degree: [3, 0] is the constant 3. The zero polynomial
  // has degree -1, which tells it apart from a nonzero constant of degree 0, also at level -1.
  EXPECT_EQ(poly(0, arr({val(3), val(0)})).degree(), 0);
  EXPECT_EQ(poly(0, arr({val(0)})).degree(), -1);
  EXPECT_EQ(poly(-1, val(5)).degree(), 0);
  EXPECT_EQ(poly(-1, val(0)).degree(), -1);
  // The highest nonzero coefficient is taken, skipping the trailing 0, and it is returned at the
  // same level as a constant in the main variable.
  EXPECT_EQ(poly(0, arr({val(1), val(2), val(0)})).leading_coefficient(), poly(0, arr({val(2)})));
  EXPECT_EQ(poly(-1, val(7)).leading_coefficient(), poly(-1, val(7)));
  // Lowering drops the main variable by unwrapping the single outer coefficient, so level 1
  // becomes level 0.
  EXPECT_EQ(poly(1, arr({arr({val(0), val(4)})})).lower(), poly(0, arr({val(0), val(4)})));
  // Shifting by n multiplies by the main variable to the power n, which puts n zeros in front.
  // Zero is returned as it is, without growing to [0, 0, 0].
  EXPECT_EQ(poly(0, arr({val(1)})).shift(2), poly(0, arr({val(0), val(0), val(1)})));
  EXPECT_EQ(poly(0, arr({val(0)})).shift(2), poly(0, arr({val(0)})));

  EXPECT_EQ(panic_message([] { (void)poly(-1, val(1)).lower(); }), "cannot convert constant to low level");
  // Two coefficients mean that the main variable really occurs, so the layer cannot be dropped
  // without losing a term.
  EXPECT_EQ(panic_message([] { (void)poly(0, arr({val(1), val(2)})).lower(); }), "assertion failed: coeffs.len() == 1");
  // Level 0 with a bare value passes the level check but contradicts the nesting, so it ends in
  // the unreachable branch.
  EXPECT_EQ(panic_message([] { (void)poly(0, val(1)).lower(); }),
            "internal error: entered unreachable code: should be filtered by level check");
  EXPECT_EQ(panic_message([] { (void)poly(-1, val(0)).shift(1); }),
            "cannot increase degree of polynomial without variable");
  EXPECT_EQ(panic_message([] { (void)poly(0, val(3)).shift(1); }),
            "internal error: entered unreachable code: should be filtered by level check");
}

TEST(Polynomial, FromAndToExpressions) {
  const SymExpr s0 = v("s0"), s1 = v("s1");
  const std::vector<std::string> one = {"s0"};
  EXPECT_EQ(base::debug_string(Polynomial::from_sym_expr(c(2) * s0 + c(4), one)),
            "Polynomial { level: 0, coeffs: Array([Value(4), Value(2)]) }");
  // x + x - 2x: the zero polynomial, untrimmed; back to 0 once simplified.
  const SymExpr x = v("x");
  // The raw builders keep the three terms apart; the simplifying operators would cancel them
  // before the conversion sees them.
  const SymExpr cancelling = raw_add(raw_add(x, x), raw_mul(c(-2), x));
  const std::vector<std::string> xs = {"x"};
  Polynomial zero = Polynomial::from_sym_expr(cancelling, xs);
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(base::debug_string(zero), "Polynomial { level: 0, coeffs: Array([Value(0), Value(0)]) }");
  EXPECT_EQ(zero.to_sym_expr(xs).simplified(), c(0));

  // Names are sorted; the first is the main variable.
  const SymExpr e = raw_add(raw_mul(s1, s0), s0);
  // The outer index is the power of s0, the inner one that of s1: s1*s0 + s0 has [0] at s0^0 and
  // [1, 1], meaning 1 + s1, at s0^1. The constant 3 is raised to the same level, since arithmetic
  // needs equal levels.
  auto [polys, names] = Polynomial::from_sym_exprs(std::vector<SymExpr>{e, c(3)});
  EXPECT_EQ(names, (std::vector<std::string>{"s0", "s1"}));
  EXPECT_EQ(base::debug_string(polys[0].coeffs), "Array([Array([Value(0)]), Array([Value(1), Value(1)])])");
  EXPECT_EQ(base::debug_string(polys[1].coeffs), "Array([Array([Value(3)])])");
  EXPECT_EQ(text(polys[0].to_sym_expr(names).simplified()), "(s0 + (s0 * s1))");
  // Not simplified: zero coefficients and powers 0 stay.
  EXPECT_EQ(text(poly(0, arr({val(4), val(2)})).to_sym_expr(one)), "((1 * 4) + (2 * s0))");
  EXPECT_EQ(text(poly(0, arr({val(0), val(1)})).to_sym_expr(one)), "((0 * 1) + (1 * s0))");
  EXPECT_EQ(text(poly(0, arr({val(0), val(0), val(3)})).to_sym_expr(one).simplified()), "(s0 * (3 * s0))");
}

TEST(Polynomial, ConversionInvariants) {
  const SymExpr x = v("x");
  const std::vector<std::string> twice = {"x", "x"};
  // The two sides are the number of distinct names, 1, and the length of the list, 2. A repeated
  // name would make two layers stand for one variable.
  EXPECT_EQ(panic_message([&] { (void)Polynomial::from_sym_expr(x, twice); }),
            "assertion `left == right` failed: variables should be list of unique strings\n  left: 1\n right: 2");
  const std::vector<std::string> other = {"y"};
  EXPECT_EQ(panic_message([&] { (void)Polynomial::from_sym_expr(x, other); }),
            "assertion failed: variables.contains(&var)");
  const std::vector<std::string> xs = {"x"};
  // A ceiling division is not a polynomial term, so it cannot appear as a factor.
  EXPECT_EQ(panic_message([&] { (void)Polynomial::from_sym_expr(raw_mul(x, raw_div_ceil(x, c(2))), xs); }),
            "term_vars should be variables");
  // Level 0 needs one name to write its variable, and the empty list has none.
  EXPECT_EQ(panic_message([] { (void)poly(0, arr({val(1)})).to_sym_expr({}); }),
            "index out of bounds: the len is 0 but the index is 0");
}

TEST(Polynomial, LongDivision) {
  const std::vector<std::string> one = {"s0"};
  auto over_s0 = [&](const SymExpr& e) { return Polynomial::from_sym_expr(e, one); };
  const SymExpr s0 = v("s0");
  {
    // 2 s0 + 4 by 2: s0 + 2, nothing left.
    auto [q, r] = Polynomial::div_rem(over_s0(c(2) * s0 + c(4)), over_s0(c(2)));
    EXPECT_EQ(text(q.to_sym_expr(one).simplified()), "(2 + s0)");
    EXPECT_TRUE(r.is_zero());
  }
  {
    // Stops at the first leading coefficient that does not divide.
    auto [q, r] = Polynomial::div_rem(over_s0(s0 + c(1)), over_s0(c(2) * s0));
    // The leading coefficient 1 is not a multiple of 2, so no step is taken and the whole dividend
    // becomes the remainder.
    EXPECT_TRUE(q.is_zero());
    EXPECT_EQ(text(r.to_sym_expr(one).simplified()), "(1 + s0)");
  }
  {
    // s0^2 + 3 s0 + 5 by s0 + 1: s0 + 2, remainder 3.
    auto [q, r] = Polynomial::div_rem(over_s0(s0 * s0 + c(3) * s0 + c(5)), over_s0(s0 + c(1)));
    // The first step takes s0 and leaves 2 s0 + 5; the second takes 2 and leaves 3, whose degree
    // is below that of the divisor.
    EXPECT_EQ(text(q.to_sym_expr(one).simplified()), "(2 + s0)");
    EXPECT_EQ(text(r.to_sym_expr(one).simplified()), "3");
  }
  {
    // Two variables: the leading coefficients divide recursively.
    const std::vector<std::string> two = {"s0", "s1"};
    const SymExpr s1 = v("s1");
    // Seen in s0, the dividend is (1 + s1) s0 and the divisor 1 s0. Dividing the leading
    // coefficients is itself a division in s1, which gives 1 + s1.
    auto [q, r] = Polynomial::div_rem(Polynomial::from_sym_expr(s0 * s1 + s0, two), Polynomial::from_sym_expr(s0, two));
    EXPECT_EQ(text(q.to_sym_expr(two).simplified()), "(1 + s1)");
    EXPECT_TRUE(r.is_zero());
  }
  EXPECT_EQ(panic_message([&] { (void)Polynomial::div_rem(over_s0(s0), over_s0(c(0))); }), "division by zero");
  EXPECT_EQ(panic_message([] { (void)Polynomial::div_rem(poly(-1, val(4)), poly(-1, val(2))); }),
            "assertion failed: divisor.level > -1");
  // Equality of levels is checked before the divisor's own level, so this mismatch gives the other
  // message.
  EXPECT_EQ(panic_message([] { (void)Polynomial::div_rem(poly(0, arr({val(1)})), poly(-1, val(2))); }),
            "assertion `left == right` failed\n  left: 0\n right: -1");
}

}  // namespace
}  // namespace npu::symbolic
