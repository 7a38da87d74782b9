// Sparse polynomials: the value of an expression free of DivCeil, from which
// its canonical form is written.
//
// A term is a monomial key, the sorted ids of its variables with
// multiplicity, and a non-zero coefficient; a polynomial keeps its terms
// sorted by key with distinct keys. Ids number a sorted table of variable
// names, so the key order is the factor order of the canonical form.
// Arithmetic wraps, like the folding of constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu/symbolic/polynomial.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::symbolic::sparse {

using Key = std::u16string;

struct Term {
  Key key;
  std::int64_t coeff;
};

using Poly = std::vector<Term>;

// Sorted, distinct variable names (views into the expressions).
class Names {
 public:
  Names() = default;
  // Adds the names of an expression; false when it holds a DivCeil node.
  bool add(const SymExpr& e);
  // Sorts and removes repetitions; call once all names are added.
  void seal();
  std::size_t size() const { return names_.size(); }
  const std::string& operator[](std::size_t id) const { return *names_[id]; }
  char16_t id_of(const std::string& name) const;

 private:
  std::vector<const std::string*> names_;
};

// The polynomial of an expression free of DivCeil over sealed names holding
// all its variables. With `shifted`, every variable v counts as 1 + v.
Poly of(const SymExpr& e, const Names& names, bool shifted = false);

Poly add(Poly a, Poly b);
Poly negate(Poly p);
Poly multiply(const Poly& a, const Poly& b);
// Every variable v replaced by 1 + v.
Poly shifted(const Poly& p);

// The canonical expression of a polynomial.
SymExpr to_expr(const Poly& p, const Names& names);

// true: every coefficient non-negative (the zero polynomial included);
// false: every one negative; none: mixed.
std::optional<bool> coefficient_sign(const Poly& p);

// The dense polynomial over all the names (level names.size() - 1), and back.
Polynomial to_dense(const Poly& p, std::size_t name_count);
Poly from_dense(const Polynomial& p);

}  // namespace npu::symbolic::sparse
