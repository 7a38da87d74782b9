// Dense multivariate polynomials with 64-bit integer coefficients: the
// normal form behind the division of symbolic expressions.
//
// A polynomial over n variable names has level n - 1 and is written
// recursively: an `Array` whose element i is the coefficient of the i-th
// power of the first name, itself a polynomial over the remaining names, down
// to level -1, where a coefficient is a plain `Value`. Coefficient arithmetic
// wraps on overflow.
//
//   Polynomial { level: 0, coeffs: Array([Value(4), Value(2)]) }   4 + 2 * s0
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu/base/fields.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::symbolic {

struct Coeffs : base::Union<base::Newtype<"Value", std::int64_t>, base::Newtype<"Array", std::vector<Coeffs>>> {
  using Value = base::Newtype<"Value", std::int64_t>;
  using Array = base::Newtype<"Array", std::vector<Coeffs>>;
  using Union::Union;
  Coeffs() : Union(Value{0}) {}

  static Coeffs value(std::int64_t v) { return Coeffs(Value{v}); }
  static Coeffs array(std::vector<Coeffs> elements) { return Coeffs(Array{std::move(elements)}); }

  // Value(0) at level -1, a one-element Array of the zero one level down
  // above it. A level below -1 aborts, and so does one beyond the depth
  // bound of expressions.
  static Coeffs zero(std::int64_t level);
  // Element-wise sum and difference, as long as the longer operand;
  // a Value met with an Array aborts.
  static Coeffs add(const Coeffs& a, const Coeffs& b);
  static Coeffs sub(const Coeffs& a, const Coeffs& b);
  // The product: arrays of lengths m and n give length m + n - 1.
  static Coeffs mul(const Coeffs& a, const Coeffs& b);
  // Every Value in the tree is 0 (an empty Array counts as zero).
  bool is_zero() const;
  // Removes trailing zero elements at every level, keeping at least one.
  void trim();

  const std::int64_t* as_value() const;
  const std::vector<Coeffs>* as_array() const;
  std::vector<Coeffs>* as_array();

  friend bool operator==(const Coeffs& a, const Coeffs& b);
};

struct Polynomial {
  std::int64_t level = -1;
  Coeffs coeffs;
  NPU_FIELDS(Polynomial, level, coeffs)
  friend bool operator==(const Polynomial& a, const Polynomial& b) {
    return a.level == b.level && a.coeffs == b.coeffs;
  }

  // Both operands at one level (a mismatch aborts with the equality
  // assertion).
  static Polynomial add(const Polynomial& a, const Polynomial& b);
  static Polynomial sub(const Polynomial& a, const Polynomial& b);
  static Polynomial mul(const Polynomial& a, const Polynomial& b);

  bool is_zero() const { return coeffs.is_zero(); }
  Polynomial trimmed() const;
  // Degree in the main variable: -1 for zero, 0 for a non-zero Value, else
  // the index of the highest non-zero element.
  std::int64_t degree() const;
  // A one-element Array holding the element at `degree()`; zero and a Value
  // are returned unchanged.
  Polynomial leading_coefficient() const;
  // The only element of a one-element Array, one level down.
  Polynomial lower() const;
  // Multiplied by the k-th power of the main variable.
  Polynomial shift(std::uint64_t k) const;

  // Long division in the main variable, exact on leading coefficients: it
  // stops at the first leading coefficient that does not divide. A zero
  // divisor aborts with "division by zero".
  static std::pair<Polynomial, Polynomial> div_rem(const Polynomial& dividend, const Polynomial& divisor);

  // One polynomial per expression (none may hold a DivCeil), all over the
  // sorted union of their variable names, and those names.
  static std::pair<std::vector<Polynomial>, std::vector<std::string>> from_sym_exprs(std::span<const SymExpr> exprs);
  // The polynomial of an expression free of DivCeil over distinct names that
  // hold all its variables; level names.size() - 1. Nothing is trimmed.
  static Polynomial from_sym_expr(const SymExpr& e, std::span<const std::string> names);
  // An expression denoting the polynomial over the names it was built over
  // (not simplified).
  SymExpr to_sym_expr(std::span<const std::string> names) const;
};

}  // namespace npu::symbolic
