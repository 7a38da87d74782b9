// Simplification, substitution, comparison and division against their
// definitions, composed here from the public operations and compared on
// random expressions: simplification folds, expands, takes a sum free of
// DivCeil through its polynomial and expands again; substitution folds and
// re-sorts node by node (as substitute_exprs does); the sign rule
// substitutes 1 + v_minus1 for every v and simplifies; division goes through
// the dense polynomials of the expanded operands.

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/panic.hpp"

#include "helpers.hpp"
#include "npu/symbolic/polynomial.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::symbolic {
namespace {

using namespace testing;

// Builds slow reference results and checks the library against them on trees from a seeded
// generator. The reference functions and is_canonical do the judging: a result is tested for its
// form, for keeping its value under random bindings, and for equality with the reference. Where
// the reference itself panics or gives a form that is not canonical, the comparison is skipped,
// and two tests count their comparisons so that skipping cannot empty them unnoticed.
SymExpr defined_simplify(SymExpr e) {
  e.fold_constants();
  SymExpr x = e.expand();
  SymExpr r = x;
  // A product, a single leaf or a tree with a DivCeil does not go through the polynomial; for
  // these the expanded form is already the answer.
  if (x.is_binop(BinOpKind::Add) && !x.contains_div_ceil()) {
    auto [polys, names] = Polynomial::from_sym_exprs(std::vector<SymExpr>{e});
    r = polys[0].to_sym_expr(names);
  }
  return r.expand();
}

// The canonical form checked from its description: sorted distinct terms,
// each a constant, a variable or a product of at most one constant (neither
// 0 nor 1) and variables in order, joined as from_operands joins them.
::testing::AssertionResult is_canonical(const SymExpr& e) {
  std::vector<SymExpr> terms = e.flatten_operands(BinOpKind::Add);
  // Rebuilding the chain from its flat terms and comparing catches a sum with the right terms but
  // a different nesting.
  if (!(SymExpr::from_operands(BinOpKind::Add, terms) == e)) return ::testing::AssertionFailure() << "term chain";
  std::vector<std::vector<std::string>> monomials;
  int constants = 0;
  for (const SymExpr& t : terms) {
    std::vector<SymExpr> factors = t.flatten_operands(BinOpKind::Mul);
    if (!(SymExpr::from_operands(BinOpKind::Mul, factors) == t)) return ::testing::AssertionFailure() << "factor chain";
    std::vector<std::string> vars;
    int term_constants = 0;
    for (const SymExpr& f : factors) {
      if (auto value = f.as_const()) {
        ++term_constants;
        // A factor of 0 should have removed the term and a factor of 1 should have been dropped,
        // so neither may stand beside other factors.
        if (factors.size() > 1 && (*value == 0 || *value == 1))
          return ::testing::AssertionFailure() << "coefficient " << *value;
        // Zero may stand alone as the whole expression, but not as one term of a longer sum.
        if (factors.size() == 1 && *value == 0 && terms.size() > 1)
          return ::testing::AssertionFailure() << "zero term";
      } else if (const std::string* name = f.as_var()) {
        vars.push_back(*name);
      } else {
        return ::testing::AssertionFailure() << "factor " << text(f);
      }
    }
    if (term_constants > 1) return ::testing::AssertionFailure() << "two constants in a term";
    if (vars.empty()) ++constants;
    // The coefficient is left out of the list, so 2 * a and 3 * a both record just a and are found
    // below as like terms that should have been added up.
    monomials.push_back(vars);
  }
  if (constants > 1) return ::testing::AssertionFailure() << "two constant terms";
  for (std::size_t i = 0; i < monomials.size(); ++i) {
    for (std::size_t j = i + 1; j < monomials.size(); ++j) {
      if (monomials[i] == monomials[j]) return ::testing::AssertionFailure() << "like terms";
    }
  }
  return ::testing::AssertionSuccess();
}

// A fixed seed repeats the same trees within one build. The sequence may differ between
// toolchains, because the standard fixes neither the algorithm of uniform_int_distribution nor the
// order in which the two operands of a node are drawn.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Depth bounds the recursion, and a quarter of the inner nodes end early as leaves, so the trees
  // are uneven. Of the choices k, 0 and 1 add, 2 and 3 multiply, and 4 exists only with div_ceil
  // set. The divisor there is a constant from 1 to 3, so it is never zero.
  SymExpr expr(int depth, bool div_ceil = false) {
    if (depth == 0 || pick(4) == 0) return leaf();
    const unsigned k = pick(div_ceil ? 5 : 4);
    if (k == 4) return raw_div_ceil(expr(depth - 1, div_ceil), c(static_cast<std::int64_t>(pick(3)) + 1));
    BinOpKind kind = k < 2 ? BinOpKind::Add : BinOpKind::Mul;
    return SymExpr::binop(kind, expr(depth - 1, div_ceil), expr(depth - 1, div_ceil));
  }

  // Binds each variable that leaf can produce, to a value from -1000 to 999.
  std::unordered_map<std::string, std::int64_t> values() {
    std::unordered_map<std::string, std::int64_t> out;
    for (const char* name : {"a", "b", "c"}) out[name] = static_cast<std::int64_t>(pick(2000)) - 1000;
    return out;
  }

 private:
  // Needs n of at least 1, since n - 1 would wrap around for 0.
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
  // One leaf in three is a constant from -3 to 3. The small range makes 0, 1 and cancelling terms
  // frequent, which are the cases where simplification has work to do.
  SymExpr leaf() {
    switch (pick(3)) {
      case 0:
        return c(static_cast<std::int64_t>(pick(7)) - 3);
      default:
        return v(std::string(1, static_cast<char>('a' + pick(3))));
    }
  }
  std::mt19937 rng_;
};

TEST(Canonical, SimplifyMatchesItsDefinition) {
  Generator gen(12345);
  int compared = 0;
  const int rounds = 3000;
  for (int i = 0; i < rounds; ++i) {
    const SymExpr e = gen.expr(5);
    const SymExpr fast = e.simplified();
    ASSERT_TRUE(is_canonical(fast)) << text(e) << " -> " << text(fast);
    // Simplifying twice must change nothing, otherwise equal expressions could still compare as
    // different.
    EXPECT_EQ(fast.simplified(), fast) << text(e);
    for (int k = 0; k < 3; ++k) {
      auto values = gen.values();
      ASSERT_EQ(fast.substitute(values), e.substitute(values)) << text(e) << " -> " << text(fast);
    }
    // The definition aborts, or leaves a sum inside a product, for a few
    // trees that hide a sum collapsing to one term inside a product; there
    // the canonical form is kept.
    try {
      SymExpr defined = defined_simplify(e);
      if (is_canonical(defined)) {
        EXPECT_EQ(fast, defined) << text(e);
        ++compared;
      }
    } catch (const base::Panic&) {
    }
  }
  // At least 2701 of the 3000 rounds must reach the comparison, so that the skipped trees remain
  // the exception.
  EXPECT_GT(compared, rounds * 9 / 10);
}

// The operands are simplified before they are joined, so no collapsing sum hides in a product and
// the comparison needs neither a catch nor a canonical check.
TEST(Canonical, ArithmeticOnSimplifiedOperandsMatchesItsDefinitionAlways) {
  Generator gen(777);
  for (int i = 0; i < 2000; ++i) {
    const SymExpr a = gen.expr(3).simplified();
    const SymExpr b = gen.expr(3).simplified();
    for (BinOpKind kind : {BinOpKind::Add, BinOpKind::Mul}) {
      const SymExpr e = SymExpr::new_binop(kind, a, b);
      EXPECT_EQ(e.simplified(), defined_simplify(e)) << text(e);
    }
  }
}

TEST(Canonical, WithCeilingDivisions) {
  Generator gen(4242);
  for (int i = 0; i < 2000; ++i) {
    const SymExpr e = gen.expr(4, true);
    SymExpr fast = e.simplified();
    EXPECT_EQ(fast.simplified(), fast) << text(e) << " -> " << text(fast);
    // Trees that happened to draw no DivCeil are left to the first test.
    if (!e.contains_div_ceil()) continue;
    try {
      SymExpr defined = defined_simplify(e);
      // When simplification has removed the last DivCeil, the result follows the canonical form,
      // and a reference outside that form is no measure for it.
      if (!fast.contains_div_ceil() && !is_canonical(defined)) continue;
      EXPECT_EQ(fast, defined) << text(e);
    } catch (const base::Panic&) {
    }
  }
}

// Variables count as at least 1, so v_minus1 is at least 0 and the sign is known once the terms
// agree. For a - 1 the shift leaves a_minus1, which gives true; a - 2 becomes -1 + a_minus1, whose
// terms disagree, and gives no answer.
std::optional<bool> defined_sign(const SymExpr& e) {
  if (e.contains_div_ceil()) return std::nullopt;
  std::unordered_map<std::string, SymExpr> shifted;
  for (const std::string& name : e.variables()) shifted.emplace(name, SymExpr::add(c(1), v(name + "_minus1")));
  return e.substitute_exprs(shifted).simplified().term_sign();
}

// A true sign means not negative and is reported as greater. Set flipped when the expression stood
// on the right of the zero, which turns the answer round.
SymOrdering from_sign(std::optional<bool> s, bool flipped) {
  if (!s) return SymOrdering::unordered;
  return *s != flipped ? SymOrdering::greater : SymOrdering::less;
}

// The cheap cases come first and the order matters. A lone variable is at least 1, so constants
// below 2 are decided and larger ones are not. The rest is decided by the sign of the difference;
// the call at the end has 0 on the right and so returns without recursing again.
SymOrdering defined_cmp(const SymExpr& a, const SymExpr& b) {
  if (a == b) return SymOrdering::equivalent;
  auto ca = a.as_const();
  auto cb = b.as_const();
  if (ca && cb) return *ca <=> *cb;
  if (ca && b.is_var()) return *ca < 2 ? SymOrdering::less : SymOrdering::unordered;
  if (a.is_var() && cb) return *cb < 2 ? SymOrdering::greater : SymOrdering::unordered;
  if (a.is_var() && b.is_var()) return SymOrdering::unordered;
  if (b.is_const_value(0)) return from_sign(defined_sign(a), false);
  if (a.is_const_value(0)) return from_sign(defined_sign(b), true);
  SymExpr d = SymExpr::sub(a, b).simplified();
  if (d.contains_div_ceil()) return SymOrdering::unordered;
  return defined_cmp(d, c(0));
}

TEST(Canonical, SubstitutionMatchesItsDefinition) {
  Generator gen(99);
  for (int i = 0; i < 3000; ++i) {
    const SymExpr e = i % 2 == 0 ? gen.expr(4) : gen.expr(3).simplified();
    const auto values = gen.values();
    std::unordered_map<std::string, SymExpr> exprs;
    int k = 0;
    for (const auto& [name, value] : values) {
      // With three variables, the parity of i % 3 binds either the first and third in iteration
      // order or just the second, so free variables remain beside the bound ones.
      if (k++ % 2 == i % 3 % 2) exprs.emplace(name, c(value));  // bind some variables only
    }
    std::unordered_map<std::string, std::int64_t> bound;
    for (const auto& [name, value] : exprs) bound.emplace(name, *value.as_const());
    EXPECT_EQ(e.substitute(bound), e.substitute_exprs(exprs)) << text(e);
  }
}

TEST(Canonical, ComparisonMatchesItsDefinition) {
  Generator gen(2024);
  for (int i = 0; i < 3000; ++i) {
    const SymExpr a = i % 2 == 0 ? gen.expr(3) : gen.expr(3).simplified();
    // Every third round compares with 0, which goes straight to the sign rule instead of through a
    // difference.
    const SymExpr b = i % 3 == 0 ? c(0) : gen.expr(2).simplified();
    EXPECT_EQ(SymExpr::partial_cmp(a, b), defined_cmp(a, b)) << text(a) << " vs " << text(b);
    EXPECT_EQ(a.sign(), defined_sign(a)) << text(a);
  }
}

TEST(Canonical, DivisionMatchesItsDefinition) {
  Generator gen(31337);
  int divided = 0;
  for (int i = 0; i < 3000; ++i) {
    const SymExpr a = gen.expr(3).simplified();
    const SymExpr b = gen.expr(2).simplified();
    if (a.is_const() && b.is_const()) continue;
    auto [polys, names] = Polynomial::from_sym_exprs(std::vector<SymExpr>{a, b});
    // A zero divisor gives no polynomial quotient to compare with.
    if (names.empty() || polys[1].is_zero()) continue;
    auto [q, r] = Polynomial::div_rem(polys[0], polys[1]);
    const std::pair<SymExpr, SymExpr> expected(q.to_sym_expr(names).simplified(), r.to_sym_expr(names).simplified());
    EXPECT_EQ(SymExpr::div_rem(a, b), expected) << text(a) << " / " << text(b);
    ++divided;
  }
  EXPECT_GT(divided, 2000);
}

}  // namespace
}  // namespace npu::symbolic
