// Value comparison of symbolic expressions and the sign rule.

#include <bit>
#include <vector>

#include "internal.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "sparse_poly.hpp"

namespace npu::symbolic {

namespace {

SymOrdering from_sign(std::optional<bool> sign, bool flipped) {
  if (!sign) return SymOrdering::unordered;
  return *sign != flipped ? SymOrdering::greater : SymOrdering::less;
}

}  // namespace

SymOrdering SymExpr::partial_cmp(const SymExpr& a, const SymExpr& b) {
  if (a == b) return SymOrdering::equivalent;
  auto ca = a.as_const();
  auto cb = b.as_const();
  if (ca && cb) return *ca <=> *cb;
  // A variable is greater than every constant up to 1 and is not compared
  // with 2 or more, nor with another variable.
  if (ca && b.is_var()) return *ca < 2 ? SymOrdering::less : SymOrdering::unordered;
  if (a.is_var() && cb) return *cb < 2 ? SymOrdering::greater : SymOrdering::unordered;
  if (a.is_var() && b.is_var()) return SymOrdering::unordered;
  if (b.is_const_value(0)) return from_sign(a.sign(), false);
  if (a.is_const_value(0)) return from_sign(b.sign(), true);
  sparse::Names names;
  if (names.add(a) && names.add(b)) {
    // The simplified difference is the canonical form of this polynomial;
    // its comparison with 0 follows from it directly.
    names.seal();
    sparse::Poly d = sparse::add(sparse::of(a, names), sparse::negate(sparse::of(b, names)));
    if (d.empty()) return SymOrdering::equivalent;
    if (d.size() == 1 && d[0].key.empty()) return d[0].coeff <=> 0;
    if (d.size() == 1 && d[0].key.size() == 1 && d[0].coeff == 1) return SymOrdering::greater;
    return from_sign(sparse::coefficient_sign(sparse::shifted(d)), false);
  }
  SymExpr d = sub(a, b).simplified();
  if (d.contains_div_ceil()) return SymOrdering::unordered;
  return partial_cmp(d, constant(0));
}

SymOrdering SymExpr::partial_cmp_usize(const SymExpr& a, std::uint64_t n) {
  return partial_cmp(a, constant(std::bit_cast<std::int64_t>(n)));
}

std::optional<bool> SymExpr::sign() const {
  // Every variable v ranges over 1 + v_minus1 with v_minus1 >= 0: the sign
  // rule on the simplified expression in the v_minus1 is the rule on the
  // coefficients of that polynomial.
  sparse::Names names;
  if (!names.add(*this)) return std::nullopt;
  names.seal();
  return sparse::coefficient_sign(sparse::of(*this, names, true));
}

std::optional<bool> SymExpr::term_sign() const {
  if (auto c = as_const()) return *c >= 0;
  if (is_var()) return true;
  const BinOp& node = *as_binop();
  std::vector<const SymExpr*> parts;
  switch (node.op()) {
    case BinOpKind::Mul:
      collect_operands(*this, BinOpKind::Mul, parts);
      for (const SymExpr* factor : parts) {
        auto s = factor->term_sign();
        if (!s || !*s) return s;
      }
      return true;
    case BinOpKind::Add: {
      collect_operands(*this, BinOpKind::Add, parts);
      std::optional<bool> common = parts.front()->term_sign();
      for (std::size_t i = 1; i < parts.size() && common; ++i) {
        if (parts[i]->term_sign() != common) return std::nullopt;
      }
      return common;
    }
    case BinOpKind::DivCeil:
      break;
  }
  return std::nullopt;
}

}  // namespace npu::symbolic
