// The canonical form: constant folding, expansion, term order,
// simplification, substitution and the arithmetic built on them.

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/utils/align.hpp"
#include "sparse_poly.hpp"

namespace npu::symbolic {

namespace {

using Parts = SymExprAccess::Parts;

// A chain of `count` operands would be longer than the bound.
bool chain_too_long(std::size_t count, LimitHit& limit) {
  if (count <= kMaxTerms) return false;
  limit.terms();
  return true;
}

// Folding, bottom-up. A node of kind K (Add or Mul) whose flattened operands
// hold a constant is rebuilt as new_binop(K, from_operands(K, rest), c),
// reduced by the identities; a node without one is left as it is. Inside a
// chain of one kind every such rebuild but the outermost is taken apart again
// by its parent, whose own rebuild sorts the operands anew; so a rebuild
// whose constant stays visible is handed to a parent of its kind as its
// parts (the non-constant operands and the constant) and only the outermost
// one is built. The results are those of rebuilding at every node, at the
// cost of one pass and one sort per chain.
struct Folded {
  SymExpr tree;             // the folded node, unless pending
  bool pending = false;     // a rebuild of (rest, c) left to the parent
  std::vector<SymExpr> rest;
  std::int64_t c = 0;
};

std::int64_t combine(BinOpKind kind, std::int64_t a, std::int64_t b) {
  return kind == BinOpKind::Add ? base::wrapping_add(a, b) : base::wrapping_mul(a, b);
}

Folded fold_node(SymExpr&& e, std::optional<BinOpKind> parent, LimitHit& limit);

// Moves the flattened operands of a folded operand of a K-node into
// (rest, c).
void gather(BinOpKind kind, Folded&& f, std::vector<SymExpr>& rest, std::int64_t& c) {
  if (f.pending) {
    // Chains nest in either operand: the longer list takes the shorter.
    if (f.rest.size() > rest.size()) std::swap(f.rest, rest);
    for (SymExpr& x : f.rest) rest.push_back(std::move(x));
    c = combine(kind, c, f.c);
    return;
  }
  if (auto v = f.tree.as_const()) {
    c = combine(kind, c, *v);
    return;
  }
  // A folded node of this kind holds no constant among its flattened
  // operands (it was left as it was, or reduced to its sorted rest).
  take_operands(std::move(f.tree), kind, rest);
}

bool visible_constant(const Folded& f) { return f.pending || f.tree.is_const(); }

Folded materialized(SymExpr e) {
  Folded f;
  f.tree = std::move(e);
  return f;
}

// A K-node over its folded operands.
Folded fold_pair(BinOpKind kind, Folded&& fa, Folded&& fb, std::optional<BinOpKind> parent, LimitHit& limit) {
  if (!visible_constant(fa) && !visible_constant(fb))
    return materialized(checked_node(kind, std::move(fa.tree), std::move(fb.tree), limit));

  const std::int64_t identity = kind == BinOpKind::Add ? 0 : 1;
  std::vector<SymExpr> rest;
  std::int64_t c = identity;
  gather(kind, std::move(fa), rest, c);
  gather(kind, std::move(fb), rest, c);

  if (rest.empty()) return materialized(SymExpr::constant(c));
  if (kind == BinOpKind::Mul && c == 0) return materialized(SymExpr::constant(0));
  if (c == identity) return materialized(sorted_chain(kind, std::move(rest), limit));
  if (parent == kind) {
    Folded f;
    f.pending = true;
    f.rest = std::move(rest);
    f.c = c;
    return f;
  }
  // Const(c) comes first; no identity applies.
  SymExpr chain = sorted_chain(kind, std::move(rest), limit);
  if (limit.any()) return {};
  return materialized(checked_node(kind, SymExpr::constant(c), std::move(chain), limit));
}

// The nodes of one chain (the K-nodes reached from `root` through K-nodes),
// folded bottom-up as by recursion, with the nodes on the way down kept on
// the heap; the chain's other operands fold by recursion (a level deeper).
Folded fold_chain(SymExpr&& root, std::optional<BinOpKind> parent, LimitHit& limit) {
  const BinOpKind kind = root.as_binop()->op();
  struct Frame {
    SymExpr second;
    std::optional<BinOpKind> parent;
    Folded first;
    bool first_done = false;
  };
  std::vector<Frame> frames;
  SymExpr x = std::move(root);
  std::optional<BinOpKind> x_parent = parent;
  for (;;) {
    while (x.is_binop(kind)) {
      Parts parts = SymExprAccess::take(std::move(x));
      frames.push_back(Frame{std::move(parts.second), x_parent, Folded{}, false});
      x = std::move(parts.first);
      x_parent = kind;
    }
    Folded done = fold_node(std::move(x), kind, limit);
    if (limit.any()) return {};
    for (;;) {
      if (frames.empty()) return done;
      Frame& top = frames.back();
      if (!top.first_done) {
        top.first = std::move(done);
        top.first_done = true;
        x = std::move(top.second);
        x_parent = kind;
        break;
      }
      done = fold_pair(kind, std::move(top.first), std::move(done), top.parent, limit);
      if (limit.any()) return {};
      frames.pop_back();
    }
  }
}

// Every rebuilt node is checked against the depth bound; past it the limit
// is recorded and the result is Const(0).
Folded fold_node(SymExpr&& e, std::optional<BinOpKind> parent, LimitHit& limit) {
  const BinOp* node = e.as_binop();
  if (node == nullptr) return materialized(std::move(e));
  if (node->op() != BinOpKind::DivCeil) return fold_chain(std::move(e), parent, limit);
  Parts parts = SymExprAccess::take(std::move(e));
  SymExpr a = std::move(fold_node(std::move(parts.first), BinOpKind::DivCeil, limit).tree);
  if (limit.any()) return {};
  SymExpr b = std::move(fold_node(std::move(parts.second), BinOpKind::DivCeil, limit).tree);
  if (limit.any()) return {};
  auto ca = a.as_const();
  auto cb = b.as_const();
  if (ca && cb && *cb > 0 && *ca >= 0) {
    // The quotient of non-negative values is at most the dividend.
    return materialized(SymExpr::constant(static_cast<std::int64_t>(
        utils::div_ceil(static_cast<std::uint64_t>(*ca), static_cast<std::uint64_t>(*cb)))));
  }
  if (b.is_const_value(1)) return materialized(std::move(a));
  return materialized(checked_node(BinOpKind::DivCeil, std::move(a), std::move(b), limit));
}

void fold_in_place(SymExpr& e, LimitHit& limit) {
  e = std::move(fold_node(std::move(e), std::nullopt, limit).tree);
}

void fold_in_place(SymExpr& e) {
  LimitHit limit;
  fold_in_place(e, limit);
  limit.or_abort();
}

void sort_terms_in_place(SymExpr& e, LimitHit& limit) {
  std::vector<SymExpr> terms;
  if (e.is_binop(BinOpKind::Add)) {
    take_operands(std::move(e), BinOpKind::Add, terms);
  } else {
    terms.push_back(std::move(e));
  }
  for (SymExpr& t : terms) {
    if (t.is_binop(BinOpKind::Mul)) {
      std::vector<SymExpr> factors;
      take_operands(std::move(t), BinOpKind::Mul, factors);
      t = sorted_chain(BinOpKind::Mul, std::move(factors), limit);
    } else if (t.is_binop(BinOpKind::DivCeil)) {
      Parts parts = SymExprAccess::take(std::move(t));
      sort_terms_in_place(parts.first, limit);
      sort_terms_in_place(parts.second, limit);
      if (limit.any()) return;
      t = checked_node(BinOpKind::DivCeil, std::move(parts.first), std::move(parts.second), limit);
    }
    if (limit.any()) return;
  }
  sort_exprs(terms);
  e = join_sorted(BinOpKind::Add, std::move(terms), limit);
}

void sort_terms_in_place(SymExpr& e) {
  LimitHit limit;
  sort_terms_in_place(e, limit);
  limit.or_abort();
}

void normalize(SymExpr& e, LimitHit& limit) {
  fold_in_place(e, limit);
  if (limit.any()) return;
  sort_terms_in_place(e, limit);
}

void normalize(SymExpr& e) {
  LimitHit limit;
  normalize(e, limit);
  limit.or_abort();
}

// Operands in the sense of SymExpr::operands, as views.
void operand_views(const SymExpr& e, std::vector<const SymExpr*>& out) {
  const BinOp* node = e.as_binop();
  if (node == nullptr) {
    out.push_back(&e);
  } else if (node->op() == BinOpKind::DivCeil) {
    out.push_back(&node->first());
    out.push_back(&node->second());
  } else {
    collect_operands(e, node->op(), out);
  }
}

SymExpr products_of(const SymExpr& a, const SymExpr& b, LimitHit& limit) {
  std::vector<const SymExpr*> xs;
  std::vector<const SymExpr*> ys;
  operand_views(a, xs);
  operand_views(b, ys);
  auto count = base::checked_mul(xs.size(), ys.size());
  if (!count) {
    limit.terms();
    return SymExpr();
  }
  if (chain_too_long(*count, limit)) return SymExpr();
  std::vector<SymExpr> terms;
  terms.reserve(*count);
  for (const SymExpr* x : xs) {
    for (const SymExpr* y : ys) {
      terms.push_back(checked_binop(BinOpKind::Mul, SymExpr(*x), SymExpr(*y), limit));
      if (limit.any()) return SymExpr();
    }
  }
  return sorted_chain(BinOpKind::Add, std::move(terms), limit);
}

SymExpr products_of(const SymExpr& a, const SymExpr& b) {
  LimitHit limit;
  SymExpr out = products_of(a, b, limit);
  limit.or_abort();
  return out;
}

// Past a limit the result is Const(0) (the limit recorded).
SymExpr expand_of(const SymExpr& e, LimitHit& limit) {
  const BinOp* node = e.as_binop();
  if (node == nullptr) return e;
  SymExpr r;
  switch (node->op()) {
    case BinOpKind::Add: {
      std::vector<const SymExpr*> view;
      collect_operands(e, BinOpKind::Add, view);
      std::vector<SymExpr> expanded;
      expanded.reserve(view.size());
      for (const SymExpr* x : view) {
        expanded.push_back(expand_of(*x, limit));
        if (limit.any()) return SymExpr();
      }
      r = sorted_chain(BinOpKind::Add, std::move(expanded), limit);
      break;
    }
    case BinOpKind::DivCeil: {
      SymExpr a = expand_of(node->first(), limit);
      if (limit.any()) return SymExpr();
      SymExpr b = expand_of(node->second(), limit);
      if (limit.any()) return SymExpr();
      r = checked_node(BinOpKind::DivCeil, std::move(a), std::move(b), limit);
      break;
    }
    case BinOpKind::Mul: {
      std::vector<const SymExpr*> view;
      collect_operands(e, BinOpKind::Mul, view);
      std::vector<SymExpr> sums;
      std::vector<SymExpr> others;
      for (const SymExpr* x : view) {
        SymExpr y = expand_of(*x, limit);
        if (limit.any()) return SymExpr();
        (y.is_binop(BinOpKind::Add) ? sums : others).push_back(std::move(y));
      }
      if (sums.empty()) {
        // The node itself, not its expanded factors.
        r = e;
        normalize(r, limit);
        return r;
      }
      if (!others.empty()) {
        SymExpr f = sorted_chain(BinOpKind::Mul, std::move(others), limit);
        if (limit.any()) return SymExpr();
        std::vector<const SymExpr*> terms;
        collect_operands(sums[0], BinOpKind::Add, terms);
        if (chain_too_long(terms.size(), limit)) return SymExpr();
        std::vector<SymExpr> products;
        products.reserve(terms.size());
        for (const SymExpr* t : terms) {
          products.push_back(checked_binop(BinOpKind::Mul, SymExpr(f), SymExpr(*t), limit));
          if (limit.any()) return SymExpr();
        }
        sums[0] = sorted_chain(BinOpKind::Add, std::move(products), limit);
        if (limit.any()) return SymExpr();
      }
      r = std::move(sums[0]);
      for (std::size_t i = 1; i < sums.size(); ++i) {
        r = products_of(r, sums[i], limit);
        if (limit.any()) return SymExpr();
      }
      break;
    }
  }
  if (limit.any()) return SymExpr();
  normalize(r, limit);
  return r;
}

SymExpr expand_of(const SymExpr& e) {
  LimitHit limit;
  SymExpr out = expand_of(e, limit);
  limit.or_abort();
  return out;
}

// Substitution of values into a sum of products (no sum inside a product,
// no DivCeil), as every canonical form is. Substituting node by node folds
// and re-sorts each node, which comes to this: every product keeps its
// remaining variables with the product of its constants and values (a
// product that reaches 0 or loses every variable is a constant), the
// constants of the sum are merged, and nothing else is merged.
bool is_sum_of_products(const SymExpr& e) {
  std::vector<std::pair<const SymExpr*, bool>> stack{{&e, false}};
  while (!stack.empty()) {
    auto [x, in_product] = stack.back();
    stack.pop_back();
    const BinOp* node = x->as_binop();
    if (node == nullptr) continue;
    if (node->op() == BinOpKind::DivCeil || (node->op() == BinOpKind::Add && in_product)) return false;
    const bool product = in_product || node->op() == BinOpKind::Mul;
    stack.push_back({&node->first(), product});
    stack.push_back({&node->second(), product});
  }
  return true;
}

using Values = std::unordered_map<std::string, std::int64_t>;

// A product's constants and values, and its remaining variables: Const(k),
// or the product in canonical order. `constant` is set to k when no
// variable remains or k is 0.
std::optional<SymExpr> substitute_product(const SymExpr& product, const Values& values, std::int64_t& constant) {
  std::vector<const SymExpr*> factors;
  collect_operands(product, BinOpKind::Mul, factors);
  std::int64_t k = 1;
  std::vector<SymExpr> rest;
  for (const SymExpr* f : factors) {
    if (auto c = f->as_const()) {
      k = base::wrapping_mul(k, *c);
    } else if (auto it = values.find(*f->as_var()); it != values.end()) {
      k = base::wrapping_mul(k, it->second);
    } else {
      rest.push_back(*f);
    }
  }
  if (k == 0 || rest.empty()) {
    constant = rest.empty() ? k : 0;
    return std::nullopt;
  }
  if (k != 1) rest.push_back(SymExpr::constant(k));
  return SymExpr::from_operands(BinOpKind::Mul, std::move(rest));
}

SymExpr substitute_sum_of_products(const SymExpr& e, const Values& values) {
  std::int64_t constant = 0;
  if (e.is_binop(BinOpKind::Mul)) {
    auto product = substitute_product(e, values, constant);
    return product ? std::move(*product) : SymExpr::constant(constant);
  }
  std::vector<const SymExpr*> terms;
  collect_operands(e, BinOpKind::Add, terms);
  std::int64_t sum = 0;
  std::vector<SymExpr> rest;
  for (const SymExpr* t : terms) {
    if (auto c = t->as_const()) {
      sum = base::wrapping_add(sum, *c);
    } else if (const std::string* name = t->as_var()) {
      auto it = values.find(*name);
      if (it != values.end()) {
        sum = base::wrapping_add(sum, it->second);
      } else {
        rest.push_back(*t);
      }
    } else if (auto product = substitute_product(*t, values, constant)) {
      rest.push_back(std::move(*product));
    } else {
      sum = base::wrapping_add(sum, constant);
    }
  }
  if (rest.empty()) return SymExpr::constant(sum);
  if (sum != 0) rest.push_back(SymExpr::constant(sum));
  return SymExpr::from_operands(BinOpKind::Add, std::move(rest));
}

// Node by node, bottom-up: each operand replaced and folded, then the node
// normalized; the nodes on the way down are kept on the heap. Each node
// normalizes all below it, so a tree taller than the depth bound aborts
// with the depth text rather than take time quadratic in its height (a
// canonical sum, however long, takes the linear road above).
SymExpr substitute_with(const SymExpr& e, const auto& replace) {
  if (e.height() > kMaxDepth) too_deep();
  return rebuild_bottom_up(
      e, [](const SymExpr& x) { return x.is_binop(); },
      [&](const SymExpr& x) { return x.is_const() ? x : replace(*x.as_var()); },
      [](SymExpr& operand) { fold_in_place(operand); },
      [](const BinOp& node, SymExpr&& first, SymExpr&& second) {
        SymExpr r = SymExpr::binop(node.op(), std::move(first), std::move(second));
        normalize(r);
        return r;
      });
}

}  // namespace

SymExpr canonical_form(const SymExpr& e, LimitHit& limit) {
  sparse::Names names;
  names.add(e);
  names.seal(limit);
  if (limit.any()) return SymExpr();
  sparse::Poly p = sparse::of(e, names, false, limit);
  if (limit.any()) return SymExpr();
  return sparse::to_expr(p, names, limit);
}

SymExpr canonical_fold(BinOpKind kind, const std::vector<SymExpr>& items, LimitHit& limit) {
  sparse::Names names;
  for (const SymExpr& item : items) names.add(item);
  names.seal(limit);
  if (limit.any()) return SymExpr();
  sparse::Poly acc;
  if (kind == BinOpKind::Add) {
    std::vector<sparse::Poly> parts;
    parts.reserve(items.size());
    for (const SymExpr& item : items) {
      parts.push_back(sparse::of(item, names, false, limit));
      if (limit.any()) return SymExpr();
    }
    acc = sparse::add_all(std::move(parts), limit);
    if (limit.any()) return SymExpr();
  } else {
    acc.push_back(sparse::Term{sparse::Key(), 1});
    for (const SymExpr& item : items) {
      sparse::Poly p = sparse::of(item, names, false, limit);
      if (limit.any()) return SymExpr();
      acc = sparse::multiply(acc, p, limit);
      if (limit.any()) return SymExpr();
    }
  }
  return sparse::to_expr(acc, names, limit);
}

// ---------------------------------------------------------------------------

void SymExpr::fold_constants() { fold_in_place(*this); }

SymExpr SymExpr::expand() const { return expand_of(*this); }

SymExpr SymExpr::multiply_sums(const SymExpr& a, const SymExpr& b) { return products_of(a, b); }

void SymExpr::sort_terms() { sort_terms_in_place(*this); }

void simplify_in_place(SymExpr& e, LimitHit& limit) {
  if (!e.is_binop()) return;
  // Without ceiling divisions the result is the canonical polynomial form.
  {
    sparse::Names names;
    if (names.add(e)) {
      names.seal(limit);
      if (limit.any()) return;
      sparse::Poly p = sparse::of(e, names, false, limit);
      if (limit.any()) return;
      e = sparse::to_expr(p, names, limit);
      return;
    }
  }
  fold_in_place(e, limit);
  if (limit.any()) return;
  if (!e.contains_div_ceil()) {
    e = canonical_form(e, limit);
    return;
  }
  // Ceiling divisions stay opaque: their sums are expanded and ordered, but
  // like terms beside them are not merged.
  SymExpr x = expand_of(e, limit);
  if (limit.any()) return;
  if (x.is_binop(BinOpKind::Add) && !x.contains_div_ceil()) {
    x = canonical_form(e, limit);
    if (limit.any()) return;
  }
  e = expand_of(x, limit);
}

void SymExpr::simplify() {
  LimitHit limit;
  simplify_in_place(*this, limit);
  limit.or_abort();
}

SymExpr SymExpr::simplified() const& {
  SymExpr e = *this;
  e.simplify();
  return e;
}

SymExpr SymExpr::simplified() && {
  simplify();
  return std::move(*this);
}

SymExpr SymExpr::substitute(const std::unordered_map<std::string, std::int64_t>& values) const {
  if (is_binop() && is_sum_of_products(*this)) return substitute_sum_of_products(*this, values);
  return substitute_with(*this, [&](const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? var(name) : constant(it->second);
  });
}

SymExpr SymExpr::substitute_exprs(const std::unordered_map<std::string, SymExpr>& exprs) const {
  return substitute_with(*this, [&](const std::string& name) {
    auto it = exprs.find(name);
    return it == exprs.end() ? var(name) : it->second;
  });
}

// ---------------------------------------------------------------------------
// Arithmetic. Without ceiling divisions the simplified node is the canonical
// form of the operands' combined polynomials, so the node is never built.

namespace {

enum class Combine { Add, Mul, Sub };

std::optional<SymExpr> combine_values(const SymExpr& a, const SymExpr& b, Combine how) {
  if (auto x = a.as_const()) {
    if (auto y = b.as_const()) {
      switch (how) {
        case Combine::Add:
          return SymExpr::constant(base::wrapping_add(*x, *y));
        case Combine::Mul:
          return SymExpr::constant(base::wrapping_mul(*x, *y));
        case Combine::Sub:
          return SymExpr::constant(base::wrapping_sub(*x, *y));
      }
    }
  }
  sparse::Names names;
  if (!names.add(a) || !names.add(b)) return std::nullopt;
  names.seal();
  sparse::Poly p = sparse::of(a, names);
  sparse::Poly q = sparse::of(b, names);
  switch (how) {
    case Combine::Add:
      return sparse::to_expr(sparse::add(std::move(p), std::move(q)), names);
    case Combine::Mul:
      return sparse::to_expr(sparse::multiply(p, q), names);
    case Combine::Sub:
      return sparse::to_expr(sparse::add(std::move(p), sparse::negate(std::move(q))), names);
  }
  return std::nullopt;
}

}  // namespace

SymExpr SymExpr::add(const SymExpr& a, const SymExpr& b) {
  if (auto r = combine_values(a, b, Combine::Add)) return std::move(*r);
  return new_binop(BinOpKind::Add, a, b).simplified();
}

SymExpr SymExpr::mul(const SymExpr& a, const SymExpr& b) {
  if (auto r = combine_values(a, b, Combine::Mul)) return std::move(*r);
  return new_binop(BinOpKind::Mul, a, b).simplified();
}

SymExpr SymExpr::sub(const SymExpr& a, const SymExpr& b) {
  if (auto r = combine_values(a, b, Combine::Sub)) return std::move(*r);
  SymExpr negated = new_binop(BinOpKind::Mul, constant(-1), b).simplified();
  return new_binop(BinOpKind::Add, a, std::move(negated)).simplified();
}

SymExpr SymExpr::add_int(const SymExpr& a, std::int64_t n) { return add(a, constant(n)); }

SymExpr SymExpr::sub_int(const SymExpr& a, std::int64_t n) {
  return add(a, constant(base::wrapping_sub(std::int64_t{0}, n)));
}

}  // namespace npu::symbolic
