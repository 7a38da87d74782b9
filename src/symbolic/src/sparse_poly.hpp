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
#include <string_view>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "npu/symbolic/polynomial.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::symbolic::sparse {

// Each operation that can outgrow the simplifier's limits comes twice: one
// that aborts, and one that records the limit in a `LimitHit` and gives an
// empty result (the aborting one runs it and aborts with the limit's text).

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
  // Sorts and removes repetitions; call once all names are added. More
  // names than a key can number is a term limit.
  void seal(LimitHit& limit);
  void seal() {
    LimitHit limit;
    seal(limit);
    limit.or_abort();
  }
  std::size_t size() const { return names_.size(); }
  const std::string& operator[](std::size_t id) const { return *names_[id]; }
  char16_t id_of(const std::string& name) const;

 private:
  // A name with its first eight bytes as one number, which orders names as
  // their bytes do up to a tie.
  struct Entry {
    std::uint64_t prefix;
    const std::string* name;
  };
  static std::uint64_t prefix_of(std::string_view name);
  static bool less(const Entry& a, std::uint64_t prefix, std::string_view name);
  std::vector<const std::string*> names_;
  std::vector<std::uint64_t> prefixes_;  // of the sealed names
};

// The polynomial of an expression free of DivCeil over sealed names holding
// all its variables. With `shifted`, every variable v counts as 1 + v.
Poly of(const SymExpr& e, const Names& names, bool shifted, LimitHit& limit);
inline Poly of(const SymExpr& e, const Names& names, bool shifted = false) {
  LimitHit limit;
  Poly out = of(e, names, shifted, limit);
  limit.or_abort();
  return out;
}

Poly add(Poly&& a, Poly&& b, LimitHit& limit);
// The sum of many polynomials, their terms gathered and merged once (and
// again only where the gathered terms would pass the term limit), so a long
// sum costs its term count, not its square.
Poly add_all(std::vector<Poly>&& parts, LimitHit& limit);
inline Poly add(Poly a, Poly b) {
  LimitHit limit;
  Poly out = add(std::move(a), std::move(b), limit);
  limit.or_abort();
  return out;
}
Poly negate(Poly p);
Poly multiply(const Poly& a, const Poly& b, LimitHit& limit);
inline Poly multiply(const Poly& a, const Poly& b) {
  LimitHit limit;
  Poly out = multiply(a, b, limit);
  limit.or_abort();
  return out;
}
// Every variable v replaced by 1 + v.
Poly shifted(const Poly& p);

// The canonical expression of a polynomial; too long a chain (of terms or
// of a monomial's factors) is a terms limit.
SymExpr to_expr(const Poly& p, const Names& names, LimitHit& limit);
inline SymExpr to_expr(const Poly& p, const Names& names) {
  LimitHit limit;
  SymExpr out = to_expr(p, names, limit);
  limit.or_abort();
  return out;
}

// true: every coefficient non-negative (the zero polynomial included);
// false: every one negative; none: mixed.
std::optional<bool> coefficient_sign(const Poly& p);

// The dense polynomial over all the names (level names.size() - 1), and back.
Polynomial to_dense(const Poly& p, std::size_t name_count);
Poly from_dense(const Polynomial& p);

}  // namespace npu::symbolic::sparse
