/*
 * Builds, orders, compares and takes apart symbolic size expressions. Each node is made by the
 * `BinOp` constructor, which derives its depth from its operands; `new_binop` first puts the
 * operands in the order of `cmp`, and `pow` repeats that. Ordering and equality walk two trees
 * together and stop at the first difference.
 */
#include "npu/fx/sym_expr.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "npu/base/panic.hpp"

namespace npu::fx {

// `depth_` is declared after `args_` and so initialized after it. It has to read the boxed
// operands, since `left` and `right` are moved from by then.
BinOp::BinOp(SymExprOp op, SymExpr left, SymExpr right)
    : op_(op),
      args_(base::Box<SymExpr>(std::move(left)), base::Box<SymExpr>(std::move(right))),
      depth_(1 + std::max(args_.first->depth(), args_.second->depth())) {
  if (depth_ > kMaxSymExprDepth) [[unlikely]]
    base::panic(fmt::format("symbolic expression nested deeper than {} levels", kMaxSymExprDepth));
}

bool operator==(const BinOp& a, const BinOp& b) {
  return a.op_ == b.op_ && *a.args_.first == *b.args_.first && *a.args_.second == *b.args_.second;
}

SymExpr SymExpr::binop(SymExprOp op, SymExpr left, SymExpr right) {
  return SymExpr(BinOp(op, std::move(left), std::move(right)));
}

SymExpr SymExpr::new_binop(SymExprOp op, SymExpr a, SymExpr b) {
  if (cmp(a, b) < 0) return binop(op, std::move(a), std::move(b));
  return binop(op, std::move(b), std::move(a));
}

SymExpr SymExpr::pow(const SymExpr& base, std::uint64_t n) {
  if (n == 0) return constant(1);
  SymExpr result = base;
  // Each step nests one level deeper, so a leaf base reaches depth n - 1; an exponent of 1026
  // gives 1025 and aborts.
  for (std::uint64_t i = 1; i < n; ++i) result = new_binop(SymExprOp::Mul, std::move(result), base);
  return result;
}

std::strong_ordering SymExpr::cmp(const SymExpr& a, const SymExpr& b) {
  // The index follows the order of the union's alternatives, which is what puts Const before Var
  // before BinOp.
  if (a.index() != b.index()) return a.index() <=> b.index();
  if (const auto* x = a.as_const()) return *x <=> *b.as_const();
  if (const auto* x = a.as_var()) return std::string_view(*x).compare(*b.as_var()) <=> 0;
  const BinOp& x = *a.as_binop();
  const BinOp& y = *b.as_binop();
  if (x.op() != y.op()) return x.op() <=> y.op();
  if (auto c = cmp(x.left(), y.left()); c != 0) return c;
  return cmp(x.right(), y.right());
}

std::uint32_t SymExpr::depth() const {
  const BinOp* node = as_binop();
  return node ? node->depth() : 0;
}

const std::int64_t* SymExpr::as_const() const {
  const auto* c = get_if<Const>();
  return c ? &c->value : nullptr;
}

const std::string* SymExpr::as_var() const {
  const auto* v = get_if<Var>();
  return v ? &v->value : nullptr;
}

std::tuple<SymExprOp, SymExpr, SymExpr> SymExpr::into_parts(SymExpr&& e) {
  BinOp* node = e.get_if<BinOp>();
  if (node == nullptr) base::unreachable("not a BinOp");
  SymExprOp op = node->op_;
  SymExpr left = std::move(*node->args_.first);
  SymExpr right = std::move(*node->args_.second);
  // The operands have been moved out of their boxes, so the emptied node is replaced by a plain
  // leaf; `node` dangles from here on.
  e = constant(0);
  return {op, std::move(left), std::move(right)};
}

bool operator==(const SymExpr& a, const SymExpr& b) {
  // Equal indices are what make the dereferences below valid.
  if (a.index() != b.index()) return false;
  if (const auto* x = a.as_const()) return *x == *b.as_const();
  if (const auto* x = a.as_var()) return *x == *b.as_var();
  return *a.as_binop() == *b.as_binop();
}

base::Result<std::uint64_t> to_usize(const SymExpr& expression) {
  if (const std::int64_t* value = expression.as_const()) return static_cast<std::uint64_t>(*value);
  return base::Unexpected(base::type_error("SymExpr should be Const to be usize"));
}

base::Result<std::int64_t> to_isize(const SymExpr& expression) {
  if (const std::int64_t* value = expression.as_const()) return *value;
  return base::Unexpected(base::type_error("SymExpr should be Const to be isize"));
}

}  // namespace npu::fx
