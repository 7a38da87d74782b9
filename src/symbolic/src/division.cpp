// Division of symbolic expressions: exact quotients by polynomial long
// division, ceiling division otherwise.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "npu/base/checked.hpp"
#include "npu/symbolic/polynomial.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/utils/align.hpp"
#include "sparse_poly.hpp"

namespace npu::symbolic {

namespace {

using QuotientRemainder = std::pair<SymExpr, SymExpr>;

// Above this many variables a division is not attempted: the dense
// polynomials would grow with every name.
constexpr std::size_t kMaxDivisionNames = 64;

// Truncating division; none for a zero divisor. The one overflowing
// quotient (the smallest value by -1) wraps and leaves no remainder.
std::optional<QuotientRemainder> divide_values(std::int64_t a, std::int64_t b) {
  if (b == 0) return std::nullopt;
  if (b == -1) return QuotientRemainder(SymExpr::constant(base::wrapping_sub(std::int64_t{0}, a)), SymExpr::constant(0));
  return QuotientRemainder(SymExpr::constant(a / b), SymExpr::constant(a % b));
}

// Quotient and remainder, or none when the division cannot be carried out
// (a zero divisor, too many variables): the caller's "not exact".
//
// The operands' polynomials are those of their expanded terms over the
// sorted names of all their variables; built here from their values (which
// also serves an operand whose terms hide a sum in a product, where the
// expanded terms are no polynomial), they differ from those at most in
// trailing zero coefficients, which change neither the division nor its
// simplified results.
std::optional<QuotientRemainder> divide(const SymExpr& a, const SymExpr& b) {
  auto ca = a.as_const();
  auto cb = b.as_const();
  if (ca && cb) return divide_values(*ca, *cb);
  sparse::Names names;
  if (!names.add(a) || !names.add(b)) return QuotientRemainder(SymExpr::constant(0), a);
  names.seal();
  if (names.size() > kMaxDivisionNames) return std::nullopt;

  const sparse::Poly p = sparse::of(a, names);
  const sparse::Poly d = sparse::of(b, names);
  if (d.empty()) return std::nullopt;
  if (names.size() == 0) return divide_values(p.empty() ? 0 : p[0].coeff, d[0].coeff);
  auto [q, r] = Polynomial::div_rem(sparse::to_dense(p, names.size()), sparse::to_dense(d, names.size()));
  return QuotientRemainder(sparse::to_expr(sparse::from_dense(q), names), sparse::to_expr(sparse::from_dense(r), names));
}

// Non-negative constant dividend and positive constant divisor.
std::optional<SymExpr> constant_div_ceil(const SymExpr& a, const SymExpr& b) {
  auto ca = a.as_const();
  auto cb = b.as_const();
  if (!ca || !cb || *ca < 0 || *cb <= 0) return std::nullopt;
  // The quotient of non-negative values is at most the dividend.
  return SymExpr::constant(static_cast<std::int64_t>(
      utils::div_ceil(static_cast<std::uint64_t>(*ca), static_cast<std::uint64_t>(*cb))));
}

// The exact quotient, if the division is exact.
std::optional<SymExpr> exact_quotient(const SymExpr& a, const SymExpr& b) {
  auto qr = divide(a, b);
  if (!qr) return std::nullopt;
  if (!qr->second.simplified().is_const_value(0)) return std::nullopt;
  return std::move(qr->first).simplified();
}

}  // namespace

std::pair<SymExpr, SymExpr> SymExpr::div_rem(const SymExpr& a, const SymExpr& b) {
  if (auto qr = divide(a, b)) return std::move(*qr);
  return {constant(0), a};
}

std::optional<SymExpr> SymExpr::checked_div(const SymExpr& a, const SymExpr& b) { return exact_quotient(a, b); }

SymExpr SymExpr::div_ceil(const SymExpr& a, const SymExpr& b) {
  if (auto c = constant_div_ceil(a, b)) return std::move(*c);
  if (auto q = exact_quotient(a, b)) return std::move(*q);
  return binop(BinOpKind::DivCeil, a, b).simplified();
}

SymExpr SymExpr::div_ceil(SymExpr&& a, SymExpr&& b) {
  if (auto c = constant_div_ceil(a, b)) return std::move(*c);
  if (auto q = exact_quotient(a, b)) return std::move(*q);
  return binop(BinOpKind::DivCeil, std::move(a), std::move(b)).simplified();
}

}  // namespace npu::symbolic
