/*
 * Dense arithmetic on polynomials in several variables, with conversion from and to symbolic
 * expressions. A coefficient tree nests one array per variable, the outermost indexed by the power
 * of the first name, and ends in 64-bit integers that wrap on overflow. The level is the number of
 * variables minus one, so a bare integer has level -1. Binary Polynomial operations compare
 * levels, then hand the trees to recursive Coeffs functions. Sums and products can leave zeros at
 * the high end: trimmed() drops them and degree() skips them, but == sees them.
 */
#include "npu/symbolic/polynomial.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "internal.hpp"
#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"

namespace npu::symbolic {

namespace {

[[noreturn]] void mixed_levels(std::string_view verb) {
  base::unreachable(fmt::format("cannot {} different level of coefficients", verb));
}

// The level of a tree, read off its first elements.
std::int64_t level_of(const Coeffs& c) {
  // A bare value stays at -1 and each array passed adds one, so [[7]] gives 1. The walk stops at
  // an empty array, whose deeper levels cannot be read.
  std::int64_t level = -1;
  const Coeffs* x = &c;
  while (const auto* elements = x->as_array()) {
    ++level;
    if (elements->empty()) break;
    x = &elements->front();
  }
  return level;
}

// Negates every leaf. The subtraction from zero wraps, so the smallest 64-bit value maps to
// itself.
Coeffs negated(const Coeffs& c) {
  if (const std::int64_t* v = c.as_value()) return Coeffs::value(base::wrapping_sub(std::int64_t{0}, *v));
  std::vector<Coeffs> out;
  out.reserve(c.as_array()->size());
  for (const Coeffs& e : *c.as_array()) out.push_back(negated(e));
  return Coeffs::array(std::move(out));
}

// Adds b to acc in place, position by position. Where b is longer, its extra elements are copied
// onto the end of acc: [1, 2] plus [3, -2, 5] becomes [4, 0, 5]. Cancelled elements stay as zeros
// because an index is a power.
void add_into(Coeffs& acc, const Coeffs& b) {
  if (auto* v = acc.get_if<Coeffs::Value>()) {
    const std::int64_t* w = b.as_value();
    if (w == nullptr) mixed_levels("add");
    v->value = base::wrapping_add(v->value, *w);
    return;
  }
  const auto* others = b.as_array();
  if (others == nullptr) mixed_levels("add");
  auto& elements = *acc.as_array();
  for (std::size_t i = 0; i < others->size(); ++i) {
    if (i < elements.size()) {
      add_into(elements[i], (*others)[i]);
    } else {
      elements.push_back((*others)[i]);
    }
  }
}

// Schoolbook product: element i times element j lands at i + j, and elements that are arrays
// multiply by the same rule one level down. [1, 2] times [3, 4] gives [3, 4 + 6, 8] = [3, 10, 8].
Coeffs mul_at(const Coeffs& a, const Coeffs& b) {
  if (const std::int64_t* x = a.as_value()) {
    const std::int64_t* y = b.as_value();
    if (y == nullptr) mixed_levels("multiply");
    return Coeffs::value(base::wrapping_mul(*x, *y));
  }
  const auto* ys = b.as_array();
  if (ys == nullptr) mixed_levels("multiply");
  const auto& xs = *a.as_array();
  // With two empty arrays the unsigned size computed below would wrap around to a huge number.
  if (xs.empty() || ys->empty()) return Coeffs::array({});
  // The slots need the depth of the elements. A plain 0 under an array product would end in
  // mixed_levels inside add_into.
  const Coeffs element_zero = Coeffs::zero(level_of(xs.front()));
  std::vector<Coeffs> out(xs.size() + ys->size() - 1, element_zero);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    for (std::size_t j = 0; j < ys->size(); ++j) add_into(out[i + j], mul_at(xs[i], (*ys)[j]));
  }
  return Coeffs::array(std::move(out));
}

// Checked up front because the tree functions notice a difference in depth only where a number
// meets an array, and an empty array can hide it.
void check_levels(const Polynomial& a, const Polynomial& b) { NPU_ASSERT_EQ(a.level, b.level); }

}  // namespace

// ---------------------------------------------------------------------------
// Coefficient trees.

Coeffs Coeffs::zero(std::int64_t level) {
  if (level < -1) base::panic(fmt::format("level should be larger than or equal to -1, but got {}", level));
  if (level >= static_cast<std::int64_t>(kMaxDepth)) too_deep();
  Coeffs out = value(0);
  // Each pass wraps the tree in a one-element array: level 1 goes 0, [0], [[0]]. Level -1 makes no
  // pass and stays a bare 0.
  for (std::int64_t l = 0; l <= level; ++l) {
    std::vector<Coeffs> one;
    one.push_back(std::move(out));
    out = array(std::move(one));
  }
  return out;
}

Coeffs Coeffs::add(const Coeffs& a, const Coeffs& b) {
  Coeffs out = a;
  add_into(out, b);
  return out;
}

// A position that one side lacks counts as zero: extra elements of a are copied, extra elements of
// b are negated. [5] minus [2, 3] gives [3, -3].
Coeffs Coeffs::sub(const Coeffs& a, const Coeffs& b) {
  if (const std::int64_t* x = a.as_value()) {
    const std::int64_t* y = b.as_value();
    if (y == nullptr) mixed_levels("add");
    return value(base::wrapping_sub(*x, *y));
  }
  const auto* ys = b.as_array();
  if (ys == nullptr) mixed_levels("add");
  const auto& xs = *a.as_array();
  std::vector<Coeffs> out;
  out.reserve(std::max(xs.size(), ys->size()));
  for (std::size_t i = 0; i < std::max(xs.size(), ys->size()); ++i) {
    if (i < xs.size() && i < ys->size()) {
      out.push_back(sub(xs[i], (*ys)[i]));
    } else if (i < xs.size()) {
      out.push_back(xs[i]);
    } else {
      out.push_back(negated((*ys)[i]));
    }
  }
  return array(std::move(out));
}

Coeffs Coeffs::mul(const Coeffs& a, const Coeffs& b) { return mul_at(a, b); }

// Zero in value, whatever the shape: [[0, 0], [0]] counts, and so does an empty array.
bool Coeffs::is_zero() const {
  if (const std::int64_t* v = as_value()) return *v == 0;
  return std::all_of(as_array()->begin(), as_array()->end(), [](const Coeffs& e) { return e.is_zero(); });
}

// Drops zero elements from the high end at every depth. One element is kept, so [[0, 0], [0]]
// shrinks to [[0]], the shape zero(1) builds. Zeros below a non-zero element stay, since removing
// them would change the powers above.
void Coeffs::trim() {
  auto* elements = as_array();
  if (elements == nullptr) return;
  for (Coeffs& e : *elements) e.trim();
  while (elements->size() > 1 && elements->back().is_zero()) elements->pop_back();
}

const std::int64_t* Coeffs::as_value() const {
  const auto* v = get_if<Value>();
  return v ? &v->value : nullptr;
}

const std::vector<Coeffs>* Coeffs::as_array() const {
  const auto* a = get_if<Array>();
  return a ? &a->value : nullptr;
}

std::vector<Coeffs>* Coeffs::as_array() {
  auto* a = get_if<Array>();
  return a ? &a->value : nullptr;
}

// Compares shape as well as numbers: [1] and [1, 0] differ although they are the same polynomial,
// so trim both sides for equality in value.
bool operator==(const Coeffs& a, const Coeffs& b) {
  // Makes sure that b is of the same kind as a before its pointer is dereferenced below.
  if (a.index() != b.index()) return false;
  if (const std::int64_t* v = a.as_value()) return *v == *b.as_value();
  return *a.as_array() == *b.as_array();
}

// ---------------------------------------------------------------------------
// Polynomials.

Polynomial Polynomial::add(const Polynomial& a, const Polynomial& b) {
  check_levels(a, b);
  return Polynomial{a.level, Coeffs::add(a.coeffs, b.coeffs)};
}

Polynomial Polynomial::sub(const Polynomial& a, const Polynomial& b) {
  check_levels(a, b);
  return Polynomial{a.level, Coeffs::sub(a.coeffs, b.coeffs)};
}

Polynomial Polynomial::mul(const Polynomial& a, const Polynomial& b) {
  check_levels(a, b);
  return Polynomial{a.level, Coeffs::mul(a.coeffs, b.coeffs)};
}

Polynomial Polynomial::trimmed() const {
  Polynomial out = *this;
  out.coeffs.trim();
  return out;
}

// Degree in the first variable alone; powers of the others do not count. Zero gives -1 at every
// level.
std::int64_t Polynomial::degree() const {
  // The degree of the trimmed copy, without the copy.
  if (const std::int64_t* v = coeffs.as_value()) return *v != 0 ? 0 : -1;
  const auto& elements = *coeffs.as_array();
  // The test comes before the decrement, so the unsigned index runs from the last element to 0 and
  // an empty array skips the loop.
  for (std::size_t i = elements.size(); i-- > 0;) {
    if (!elements[i].is_zero()) return static_cast<std::int64_t>(i);
  }
  return -1;
}

// The result keeps its level, with the coefficient wrapped in a one-element array as lower()
// requires: 3 + 2x, stored as [3, 2], gives [2]. Zero is returned unchanged, as its degree of -1
// is no index.
Polynomial Polynomial::leading_coefficient() const {
  if (coeffs.as_value() != nullptr || is_zero()) return *this;
  std::vector<Coeffs> one;
  one.push_back((*coeffs.as_array())[static_cast<std::size_t>(degree())]);
  return Polynomial{level, Coeffs::array(std::move(one))};
}

// Removes the first variable. The array must hold exactly one element, so even [2, 0] fails the
// assertion until it is trimmed.
Polynomial Polynomial::lower() const {
  if (level == -1) base::panic("cannot convert constant to low level");
  const auto* elements = coeffs.as_array();
  if (elements == nullptr) base::unreachable("should be filtered by level check");
  NPU_ASSERT(elements->size() == 1, "coeffs.len() == 1");
  return Polynomial{level - 1, elements->front()};
}

// Multiplies by the k-th power of the first variable by putting k zeros in front: [2] shifted by 2
// is [0, 0, 2].
Polynomial Polynomial::shift(std::uint64_t k) const {
  if (level < 0) base::panic("cannot increase degree of polynomial without variable");
  if (const std::int64_t* v = coeffs.as_value()) {
    if (*v == 0) return *this;
    base::unreachable("should be filtered by level check");
  }
  // Zero returns before the limit check, so it accepts any k and gains no padding.
  if (is_zero()) return *this;
  const auto& elements = *coeffs.as_array();
  // No expression can hold a higher power.
  if (k > kMaxDepth) base::panic(fmt::format("polynomial degree above {}", kMaxDepth));
  std::vector<Coeffs> out(static_cast<std::size_t>(k), Coeffs::zero(level - 1));
  out.insert(out.end(), elements.begin(), elements.end());
  return Polynomial{level, Coeffs::array(std::move(out))};
}

// Long division in the first variable. On return the dividend equals q * divisor + r in wrapping
// arithmetic. Dividing 2x^2 + 3x + 1 by 2x + 1 takes the term x, leaving 2x + 1, then the term 1,
// leaving 0, so q is x + 1.
std::pair<Polynomial, Polynomial> Polynomial::div_rem(const Polynomial& dividend, const Polynomial& divisor) {
  check_levels(dividend, divisor);
  NPU_ASSERT(divisor.level > -1, "divisor.level > -1");
  if (divisor.is_zero()) base::panic("division by zero");

  const std::int64_t level = divisor.level;
  Polynomial q{level, Coeffs::zero(level)};
  Polynomial r = dividend;
  const std::int64_t dp = dividend.degree();
  const std::int64_t dd = divisor.degree();
  // A zero dividend has degree -1 and leaves here, so r is non-zero whenever the loop takes its
  // leading coefficient.
  if (dp < dd) return {q, r};
  const Polynomial lcd = divisor.leading_coefficient();

  // Each full pass cancels the highest power of r, so dp - dd + 1 passes are enough.
  for (std::int64_t k = 0; k <= dp - dd; ++k) {
    const Polynomial lcr = r.leading_coefficient();
    Polynomial quotient;
    Polynomial leftover;
    if (level == 0) {
      Polynomial rl = lcr.lower();
      Polynomial dl = lcd.lower();
      const std::int64_t* rv = rl.coeffs.as_value();
      if (rv == nullptr) base::unreachable("remainder leading coefficient should be value");
      const std::int64_t* dv = dl.coeffs.as_value();
      if (dv == nullptr) base::unreachable("divisor leading coefficient should be value");
      // dv is the non-zero leading value of the divisor; the one overflowing
      // quotient (the smallest value by -1) wraps, leaving no remainder.
      const std::int64_t qv = *dv == -1 ? base::wrapping_sub(std::int64_t{0}, *rv) : *rv / *dv;
      // In C++ the smallest value % -1 is undefined just like the division, so the remainder is
      // set directly.
      const std::int64_t lv = *dv == -1 ? 0 : *rv % *dv;
      quotient = Polynomial{-1, Coeffs::value(qv)};
      leftover = Polynomial{-1, Coeffs::value(lv)};
    } else {
      // Above level 0 the leading coefficients are themselves polynomials in the remaining
      // variables, so they are divided one level down.
      std::tie(quotient, leftover) = div_rem(lcr.lower(), lcd.lower());
    }
    // An inexact leading quotient ends the division early, so r may keep a degree at or above the
    // divisor's: 3x by 2 returns q = 0 and r = 3x.
    if (!leftover.is_zero()) return {q, r};

    std::vector<Coeffs> one;
    one.push_back(std::move(quotient.coeffs));
    // The one-element array lifts the quotient back to this level. The shift cannot be negative,
    // as r has at least degree dd here.
    Polynomial term = Polynomial{level, Coeffs::array(std::move(one))}.shift(
        static_cast<std::uint64_t>(r.degree() - dd));
    q = add(q, term).trimmed();
    r = sub(r, mul(divisor, term).trimmed()).trimmed();
    if (r.degree() < dd) return {q, r};
    if (r.degree() >= dp) base::panic("remainder degree should decrease");
  }
  return {q, r};
}

// ---------------------------------------------------------------------------
// Conversions.

namespace {

// The polynomial of the expanded terms of e; a term that is not one constant
// times variables aborts with the invariant's text.
Polynomial terms_polynomial(const SymExpr& e, std::span<const std::string> names) {
  std::size_t distinct = names.empty() ? 0 : 1;
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i] != names[i - 1]) ++distinct;
  }
  NPU_ASSERT_EQ(distinct, names.size(), "variables should be list of unique strings");

  const std::int64_t level = static_cast<std::int64_t>(names.size()) - 1;
  const SymExpr x = e.expand();
  std::vector<const SymExpr*> terms;
  if (x.is_binop(BinOpKind::Add)) {
    collect_operands(x, BinOpKind::Add, terms);
  } else {
    terms.push_back(&x);
  }

  Coeffs coeffs = Coeffs::zero(level);
  std::vector<std::size_t> exponents(names.size());
  for (const SymExpr* term : terms) {
    std::vector<SymExpr> factors = term->operands();
    std::vector<std::int64_t> consts;
    // The vector is shared by all terms, so the powers of the previous one must be cleared.
    std::fill(exponents.begin(), exponents.end(), 0);
    for (const SymExpr& f : factors) {
      if (auto c = f.as_const()) consts.push_back(*c);
    }
    // Just the first constant is used below; a second one would be lost.
    NPU_ASSERT(consts.size() < 2, "term_consts.len() < 2");
    const std::int64_t coefficient = consts.empty() ? 1 : consts.front();
    for (const SymExpr& f : factors) {
      if (f.is_const()) continue;
      const std::string* name = f.as_var();
      if (name == nullptr) base::panic("term_vars should be variables");
      NPU_ASSERT(std::find(names.begin(), names.end(), *name) != names.end(), "variables.contains(&var)");
      // Every position holding the name counts it (names are distinct).
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == *name) ++exponents[k];
      }
    }

    // Follows one exponent per variable down the tree, growing arrays on the way. With names x, y
    // the term 3*x*y^2 has exponents 1, 2 and turns [[0]] into [[0], [0, 0, 3]].
    Coeffs* at = &coeffs;
    std::int64_t at_level = level;
    std::size_t k = 0;
    for (;;) {
      if (auto* v = at->get_if<Coeffs::Value>()) {
        NPU_ASSERT(k == names.size(), "index.is_empty()");
        // Adds instead of assigning, so terms with equal powers merge.
        v->value = base::wrapping_add(v->value, coefficient);
        break;
      }
      NPU_ASSERT(k < names.size(), "!index.is_empty()");
      auto& elements = *at->as_array();
      const std::size_t index = exponents[k];
      while (elements.size() <= index) elements.push_back(Coeffs::zero(at_level - 1));
      // Taken after the array has grown, since push_back may move the elements. Later steps grow
      // only arrays further down, so the pointer holds.
      at = &elements[index];
      --at_level;
      ++k;
    }
  }
  return Polynomial{level, std::move(coeffs)};
}

SymExpr power_of(const std::string& name, std::size_t n) {
  // The simplified product of n copies of the variable: its chain is already
  // in canonical order.
  std::vector<SymExpr> copies(n, SymExpr::var(name));
  return SymExpr::from_operands(BinOpKind::Mul, std::move(copies));
}

// Sums element i times the i-th power of the first name, passing the other names down for the
// elements. It needs a name for each array level.
SymExpr coeffs_to_sym_expr(const Coeffs& c, std::span<const std::string> names) {
  if (const std::int64_t* v = c.as_value()) return SymExpr::constant(*v);
  const auto& elements = *c.as_array();
  std::vector<SymExpr> terms;
  terms.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::string& name = base::at(names, 0);
    SymExpr coefficient = coeffs_to_sym_expr(elements[i], names.subspan(1));
    terms.push_back(SymExpr::new_binop(BinOpKind::Mul, std::move(coefficient), power_of(name, i)));
  }
  return SymExpr::from_operands(BinOpKind::Add, std::move(terms));
}

}  // namespace

Polynomial Polynomial::from_sym_expr(const SymExpr& e, std::span<const std::string> names) {
  return terms_polynomial(e, names);
}

// Gathers the names of all expressions first, so every polynomial has the same level and variable
// order and they can be combined. The strings are copied, so the returned list owns them.
std::pair<std::vector<Polynomial>, std::vector<std::string>> Polynomial::from_sym_exprs(std::span<const SymExpr> exprs) {
  std::vector<const std::string*> views;
  for (const SymExpr& e : exprs) collect_names(e, views);
  std::vector<std::string> names;
  names.reserve(views.size());
  for (const std::string* name : views) names.push_back(*name);
  std::vector<Polynomial> polys;
  polys.reserve(exprs.size());
  for (const SymExpr& e : exprs) polys.push_back(from_sym_expr(e, names));
  return {std::move(polys), std::move(names)};
}

// The names must come in the order used to build the polynomial, because the tree stores positions
// and no names.
SymExpr Polynomial::to_sym_expr(std::span<const std::string> names) const { return coeffs_to_sym_expr(coeffs, names); }

}  // namespace npu::symbolic
