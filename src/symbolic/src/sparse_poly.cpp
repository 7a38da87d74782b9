#include "sparse_poly.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "internal.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"

namespace npu::symbolic::sparse {

namespace {

// Orders the terms by key (equal keys in any order: they are merged). A long
// list is sorted as views, by key prefix first, and moved into place once.
void sort_by_key(Poly& p) {
  auto less = [](const Term& a, const Term& b) { return a.key < b.key; };
  if (std::is_sorted(p.begin(), p.end(), less)) return;
  if (p.size() <= 16) {
    std::sort(p.begin(), p.end(), less);
    return;
  }
  // The first four ids of a key as one number order keys as the keys do, up
  // to a tie.
  auto prefix_of = [](const Key& key) {
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < 4; ++i) prefix = (prefix << 16) | (i < key.size() ? key[i] : 0u);
    return prefix;
  };
  std::vector<std::pair<std::uint64_t, Term*>> order;
  order.reserve(p.size());
  for (Term& t : p) order.emplace_back(prefix_of(t.key), &t);
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return less(*a.second, *b.second);
  });
  Poly sorted;
  sorted.reserve(p.size());
  for (auto& [prefix, t] : order) sorted.push_back(std::move(*t));
  p = std::move(sorted);
}

// Sorts by key, merges equal keys and drops zero coefficients.
void normalize(Poly& p) {
  if (p.size() > 1) {
    sort_by_key(p);
    std::size_t out = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (out > 0 && p[out - 1].key == p[i].key) {
        p[out - 1].coeff = base::wrapping_add(p[out - 1].coeff, p[i].coeff);
      } else {
        if (out != i) p[out] = std::move(p[i]);
        ++out;
      }
    }
    p.resize(out);
  }
  std::erase_if(p, [](const Term& t) { return t.coeff == 0; });
}

void append(Poly& sum, Poly&& p, LimitHit& limit) {
  if (sum.size() + p.size() > kMaxTerms) {
    limit.terms();
    return;
  }
  if (sum.empty()) {
    sum = std::move(p);
    return;
  }
  for (Term& t : p) sum.push_back(std::move(t));
}

Key merged(const Key& a, const Key& b) {
  Key key;
  key.resize(a.size() + b.size());
  std::merge(a.begin(), a.end(), b.begin(), b.end(), key.begin());
  return key;
}

class Builder {
 public:
  Builder(const Names& names, bool shifted, LimitHit& limit) : names_(names), shifted_(shifted), limit_(limit) {}

  Poly of(const SymExpr& e) const {
    Poly out;
    if (e.is_binop(BinOpKind::Add)) {
      ExprList terms;
      collect_operands(e, BinOpKind::Add, terms);
      for (const SymExpr* t : terms) {
        add_term(*t, out);
        if (limit_.any()) return {};
      }
    } else {
      add_term(e, out);
      if (limit_.any()) return {};
    }
    normalize(out);
    return out;
  }

 private:
  // Appends the terms of a summand; unmerged.
  void add_term(const SymExpr& e, Poly& out) const {
    if (auto c = e.as_const()) {
      out.push_back(Term{Key(), *c});
      return;
    }
    if (const std::string* name = e.as_var()) {
      const char16_t id = names_.id_of(*name);
      if (shifted_) out.push_back(Term{Key(), 1});
      out.push_back(Term{Key(1, id), 1});
      return;
    }
    // A product (the callers rule out DivCeil). A product of constants and
    // variables is one term; otherwise its factors multiply out.
    ExprList factors;
    collect_operands(e, BinOpKind::Mul, factors);
    Term monomial{Key(), 1};
    bool plain = !shifted_;
    for (const SymExpr* f : factors) {
      if (auto c = f->as_const()) {
        monomial.coeff = base::wrapping_mul(monomial.coeff, *c);
      } else if (const std::string* name = f->as_var(); name != nullptr && plain) {
        const char16_t id = names_.id_of(*name);
        monomial.key.insert(std::upper_bound(monomial.key.begin(), monomial.key.end(), id), id);
      } else {
        plain = false;
      }
    }
    if (plain) {
      if (out.size() >= kMaxTerms) return limit_.terms();
      out.push_back(std::move(monomial));
      return;
    }
    Poly product{Term{Key(), monomial.coeff}};
    for (const SymExpr* f : factors) {
      if (f->is_const()) continue;
      Poly factor = of(*f);
      if (limit_.any()) return;
      product = multiply(product, factor, limit_);
      if (limit_.any()) return;
    }
    append(out, std::move(product), limit_);
  }

  const Names& names_;
  bool shifted_;
  LimitHit& limit_;
};

}  // namespace

namespace {
// False at the first DivCeil node (the names are then partial).
bool append_names(const SymExpr& e, std::vector<const std::string*>& names) {
  return walk_preorder(
      e, [](const BinOp& node) { return node.op() != BinOpKind::DivCeil; },
      [&](const SymExpr& x) {
        if (const std::string* name = x.as_var()) names.push_back(name);
      });
}
}  // namespace

bool Names::add(const SymExpr& e) { return append_names(e, names_); }

std::uint64_t Names::prefix_of(std::string_view name) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t byte = i < name.size() ? static_cast<unsigned char>(name[i]) : 0;
    prefix = (prefix << 8) | byte;
  }
  return prefix;
}

// The byte order of names: the prefixes decide unless equal.
bool Names::less(const Entry& a, std::uint64_t prefix, std::string_view name) {
  if (a.prefix != prefix) return a.prefix < prefix;
  return std::string_view(*a.name) < name;
}

// Sorting and searching by prefix first: a long sum of distinct variables
// compares its names many times over.
void Names::seal(LimitHit& limit) {
  std::vector<Entry> entries;
  entries.reserve(names_.size());
  for (const std::string* name : names_) entries.push_back(Entry{prefix_of(*name), name});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return less(a, b.prefix, *b.name); });
  names_.clear();
  prefixes_.clear();
  for (const Entry& e : entries) {
    if (!names_.empty() && prefixes_.back() == e.prefix && *names_.back() == *e.name) continue;
    names_.push_back(e.name);
    prefixes_.push_back(e.prefix);
  }
  if (names_.size() > std::numeric_limits<char16_t>::max()) limit.terms();
}

char16_t Names::id_of(const std::string& name) const {
  const std::uint64_t prefix = prefix_of(name);
  std::size_t lo = 0;
  std::size_t hi = names_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (less(Entry{prefixes_[mid], names_[mid]}, prefix, name)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<char16_t>(lo);
}

Poly of(const SymExpr& e, const Names& names, bool shifted, LimitHit& limit) {
  return Builder(names, shifted, limit).of(e);
}

Poly add_all(std::vector<Poly>&& parts, LimitHit& limit) {
  Poly sum;
  for (Poly& p : parts) {
    if (sum.size() + p.size() > kMaxTerms) normalize(sum);
    append(sum, std::move(p), limit);
    if (limit.any()) return {};
  }
  normalize(sum);
  return sum;
}

Poly add(Poly&& a, Poly&& b, LimitHit& limit) {
  append(a, std::move(b), limit);
  if (limit.any()) return {};
  normalize(a);
  return std::move(a);
}


Poly negate(Poly p) {
  for (Term& t : p) t.coeff = base::wrapping_sub(std::int64_t{0}, t.coeff);
  return p;
}

Poly multiply(const Poly& a, const Poly& b, LimitHit& limit) {
  auto count = base::checked_mul(a.size(), b.size());
  if (!count || *count > kMaxTerms) {
    limit.terms();
    return {};
  }
  Poly out;
  out.reserve(*count);
  for (const Term& x : a) {
    for (const Term& y : b) out.push_back(Term{merged(x.key, y.key), base::wrapping_mul(x.coeff, y.coeff)});
  }
  normalize(out);
  return out;
}

Poly shifted(const Poly& p) {
  Poly out;
  for (const Term& t : p) {
    // coeff * (1 + v1) * (1 + v2) ...: every sub-multiset of the key.
    Poly expansion{Term{Key(), t.coeff}};
    for (char16_t id : t.key) {
      const std::size_t n = expansion.size();
      if (2 * n > kMaxTerms) too_many_terms();
      for (std::size_t i = 0; i < n; ++i) {
        Key key = expansion[i].key;
        key.push_back(id);  // ids come in ascending order
        expansion.push_back(Term{std::move(key), expansion[i].coeff});
      }
    }
    LimitHit limit;
    append(out, std::move(expansion), limit);
    limit.or_abort();
  }
  normalize(out);
  return out;
}

namespace {
// The chain that from_operands makes of sorted operands all but the first
// of which are below every node in the structural order (constants and
// variables): each joins in front, (f2 * (f0 * f1)).
SymExpr monomial_expr(const Term& t, const Names& names) {
  std::size_t next = 0;
  SymExpr acc = t.coeff != 1 ? SymExpr::constant(t.coeff) : SymExpr::var(names[t.key[next++]]);
  while (next < t.key.size()) {
    SymExpr factor = SymExpr::var(names[t.key[next++]]);
    // The first join puts the smaller first; after it the chain is a node,
    // greater than every variable.
    acc = acc.is_binop() ? SymExpr::binop(BinOpKind::Mul, std::move(factor), std::move(acc))
                         : SymExpr::new_binop(BinOpKind::Mul, std::move(acc), std::move(factor));
  }
  return acc;
}
}  // namespace

SymExpr to_expr(const Poly& p, const Names& names, LimitHit& limit) {
  if (p.size() > kMaxTerms) {
    limit.terms();
    return SymExpr();
  }
  std::vector<SymExpr> terms;
  terms.reserve(p.size());
  for (const Term& t : p) {
    // A monomial is a chain of its factors, no longer than a sum may be.
    if (t.key.size() >= kMaxTerms) {
      limit.terms();
      return SymExpr();
    }
    terms.push_back(t.key.empty() ? SymExpr::constant(t.coeff) : monomial_expr(t, names));
  }
  sort_exprs(terms);
  return join_sorted(BinOpKind::Add, std::move(terms), limit);
}

std::optional<bool> coefficient_sign(const Poly& p) {
  const bool all_non_negative = std::all_of(p.begin(), p.end(), [](const Term& t) { return t.coeff >= 0; });
  if (all_non_negative) return true;
  const bool all_negative = std::all_of(p.begin(), p.end(), [](const Term& t) { return t.coeff < 0; });
  if (all_negative) return false;
  return std::nullopt;
}

Polynomial to_dense(const Poly& p, std::size_t name_count) {
  const auto level = static_cast<std::int64_t>(name_count) - 1;
  Coeffs coeffs = Coeffs::zero(level);
  std::vector<std::size_t> exponents(name_count);
  for (const Term& t : p) {
    std::fill(exponents.begin(), exponents.end(), 0);
    for (char16_t id : t.key) ++exponents[id];
    Coeffs* at = &coeffs;
    std::int64_t at_level = level;
    for (std::size_t k = 0; k < name_count; ++k) {
      auto& elements = *at->as_array();
      while (elements.size() <= exponents[k]) elements.push_back(Coeffs::zero(at_level - 1));
      at = &elements[exponents[k]];
      --at_level;
    }
    auto& v = at->get_if<Coeffs::Value>()->value;
    v = base::wrapping_add(v, t.coeff);
  }
  return Polynomial{level, std::move(coeffs)};
}

namespace {
void collect_dense(const Coeffs& c, Key& key, char16_t id, Poly& out) {
  if (const std::int64_t* v = c.as_value()) {
    if (*v != 0) out.push_back(Term{key, *v});
    return;
  }
  const auto& elements = *c.as_array();
  for (std::size_t e = 0; e < elements.size(); ++e) {
    key.append(e, id);
    collect_dense(elements[e], key, static_cast<char16_t>(id + 1), out);
    key.resize(key.size() - e);
  }
}
}  // namespace

Poly from_dense(const Polynomial& p) {
  Poly out;
  Key key;
  collect_dense(p.coeffs, key, 0, out);
  normalize(out);
  return out;
}

}  // namespace npu::symbolic::sparse
