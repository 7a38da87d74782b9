// SymExpr: construction, inspection, structural order, text and serialized
// forms.

#include "npu/symbolic/sym_expr.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/fx/sym_expr.hpp"

namespace npu::symbolic {

using base::ReadError;
using base::ReadFailure;
using base::ReadResult;
using base::SerialValue;

std::string_view op_text(BinOpKind kind) {
  switch (kind) {
    case BinOpKind::Add:
      return "+";
    case BinOpKind::Mul:
      return "*";
    case BinOpKind::DivCeil:
      return "divceil";
  }
  base::unreachable("BinOpKind");
}

namespace {
// The two limit texts are built here and used both by the aborting path and by LimitHit::error, so
// a caller sees the same words whichever way a limit is reported.
std::string too_deep_text() { return fmt::format("symbolic expression nested deeper than {} levels", kMaxDepth); }
std::string too_many_terms_text() {
  return fmt::format("symbolic expression too large: more than {} terms", kMaxTerms);
}
}  // namespace

void too_deep() { base::panic(too_deep_text()); }
void too_many_terms() { base::panic(too_many_terms_text()); }

// Every state other than a depth hit yields the terms text, even when no limit was recorded, so
// call this only after any() has said that there is a hit, as try_finish does.
base::Error LimitHit::error() const {
  return base::Error(hit_ == Hit::Depth ? too_deep_text() : too_many_terms_text());
}

void LimitHit::abort() const {
  if (hit_ == Hit::Depth) too_deep();
  too_many_terms();
}

namespace {
// Depth counts changes of operator along a path, not nodes. An operand that continues a chain of
// the same associative operator gives up its own level, which node_depth then adds back. The
// subtraction cannot wrap, since a BinOp has depth 1 or more.
std::uint32_t nesting_under(BinOpKind kind, const SymExpr& e) {
  const std::uint32_t d = e.depth();
  return is_associative(kind) && e.is_binop(kind) ? d - 1 : d;
}

// Height, unlike depth, counts each node on the longest path, so a long flat sum is tall but not
// deep. It saturates at the maximum instead of wrapping to 0, which would make a very tall tree
// look shallow to the copy and destroy code.
std::uint32_t height_over(const SymExpr& a, const SymExpr& b) {
  const std::uint32_t h = std::max(a.height(), b.height());
  return h == std::numeric_limits<std::uint32_t>::max() ? h : h + 1;
}

// Trees at most this tall are copied and destroyed member by member (the
// recursion is that shallow); taller ones by the loops below.
constexpr std::uint32_t kShallowHeight = 32;

// A deep copy, bottom-up, the subtrees within the height bound copied by
// their copy constructors.
SymExpr copy_tall(const SymExpr& root) {
  // Nodes taller than the bound are rebuilt by the loop and the rest are copied whole, so a copy
  // constructor never recurses further than the bound. The rebuild uses binop, not new_binop,
  // because a copy must keep the operand order it finds.
  return rebuild_bottom_up(
      root, [](const SymExpr& e) { return e.height() > kShallowHeight; }, [](const SymExpr& e) { return e; },
      [](SymExpr&) {},
      [](const BinOp& node, SymExpr&& first, SymExpr&& second) {
        return SymExpr::binop(node.op(), std::move(first), std::move(second));
      });
}

SymExpr copy_of(const SymExpr& e) { return e.height() > kShallowHeight ? copy_tall(e) : e; }
}  // namespace

// For leaves, a + b has depth 1, (a + b) + c is still 1 + max(0, 0) = 1, and (a + b) * c is 1 +
// max(1, 0) = 2. The result does not depend on which operand comes first, so it can be checked
// before new_binop decides on a swap.
std::uint32_t node_depth(BinOpKind kind, const SymExpr& a, const SymExpr& b) {
  return 1 + std::max(nesting_under(kind, a), nesting_under(kind, b));
}

// The depth and height are computed from args_, not from the parameters, which have been moved
// from by then. Members are initialized in declaration order, so args_ must stay declared before
// depth_ and height_.
BinOp::BinOp(BinOpKind op, SymExpr first, SymExpr second)
    : op_(op),
      args_{std::move(first), std::move(second)},
      depth_(node_depth(op, args_[0], args_[1])),
      height_(height_over(args_[0], args_[1])) {
  // This is the aborting check. Code that reports through a LimitHit has to test node_depth before
  // it constructs a node, or the process stops here.
  if (depth_ > kMaxDepth) [[unlikely]]
    too_deep();
}

// The copy has the same shape, so depth and height are taken over rather than computed again, and
// the depth check need not be repeated.
BinOp::BinOp(const BinOp& other)
    : op_(other.op_),
      args_{copy_of(other.args_[0]), copy_of(other.args_[1])},
      depth_(other.depth_),
      height_(other.height_) {}

BinOp& BinOp::operator=(const BinOp& other) {
  // The copy is finished before the old operands are replaced, so assigning from a node inside
  // this one's own tree reads it while it still exists.
  if (this != &other) *this = BinOp(other);
  return *this;
}

// A tall tree is taken apart from the top: every operand taller than the
// height bound is moved to a list before its parent goes, so no destructor
// recurses deeper than that bound.
BinOp::~BinOp() {
  // Short trees go through the ordinary member destructors. Operands emptied by a move report
  // height 0, so the code below skips them even when height_ is large.
  if (height_ <= kShallowHeight) return;
  std::vector<SymExpr> pending;
  auto detach = [&pending](std::array<SymExpr, 2>& args) {
    for (SymExpr& a : args) {
      // The operand is replaced by a default expression, so the parent that is destroyed later no
      // longer owns the tall subtree.
      if (a.height() > kShallowHeight) pending.push_back(std::exchange(a, SymExpr()));
    }
  };
  detach(args_);
  while (!pending.empty()) {
    SymExpr e = std::move(pending.back());
    pending.pop_back();
    // Anything in the list is taller than the bound and therefore a BinOp, so get_if cannot give
    // null. Once its tall operands are detached, e is destroyed at the end of this pass with only
    // short operands left, and its own destructor finds nothing more to detach.
    detach(e.get_if<detail::SymBinOp>()->inner->args_);
  }
}

// Takes a node apart without copying its operands. The caller must already know that e is a BinOp;
// anything else aborts. The parts are moved out before e is reset, because the reset destroys the
// node that held them.
SymExprAccess::Parts SymExprAccess::take(SymExpr&& e) {
  auto* alt = e.get_if<detail::SymBinOp>();
  if (alt == nullptr) base::unreachable("not a BinOp");
  BinOp& node = *alt->inner;
  Parts parts{node.op_, std::move(node.args_[0]), std::move(node.args_[1])};
  e = SymExpr();
  return parts;
}

// ---------------------------------------------------------------------------
// Construction.

SymExpr SymExpr::binop(BinOpKind kind, SymExpr first, SymExpr second) {
  // Keeps the operands in the order given, which readers, copies and conversions rely on. It
  // aborts when the new node passes the depth limit.
  return SymExpr(detail::SymBinOp{base::Box<BinOp>(BinOp(kind, std::move(first), std::move(second)))});
}

SymExpr SymExpr::new_binop(BinOpKind kind, SymExpr a, SymExpr b) {
  // Sums and products put the smaller operand first, so 5 + 3 and 3 + 5 both become 3 + 5. A
  // ceiling division keeps its order, since swapping would change its value.
  if (kind != BinOpKind::DivCeil && cmp(a, b) >= 0) return binop(kind, std::move(b), std::move(a));
  return binop(kind, std::move(a), std::move(b));
}

// Lists made from a sorted polynomial often come sorted already: one pass
// finds out.
void sort_exprs(std::vector<SymExpr>& exprs) {
  auto less = [](const SymExpr& a, const SymExpr& b) { return SymExpr::cmp(a, b) < 0; };
  // The sort is not stable, but that cannot show: expressions that compare equal are structurally
  // identical.
  if (!std::is_sorted(exprs.begin(), exprs.end(), less)) std::sort(exprs.begin(), exprs.end(), less);
}

namespace {
// Runs before the node is built, because the BinOp constructor aborts where this only records the
// limit.
bool node_too_deep(BinOpKind kind, const SymExpr& a, const SymExpr& b, LimitHit& limit) {
  if (node_depth(kind, a, b) <= kMaxDepth) [[likely]]
    return false;
  limit.depth();
  return true;
}
}  // namespace

// On a depth hit the operands are left unmoved and the returned expression is only a placeholder;
// the caller must look at the limit before using it.
SymExpr checked_binop(BinOpKind kind, SymExpr&& a, SymExpr&& b, LimitHit& limit) {
  if (node_too_deep(kind, a, b, limit)) return SymExpr();
  return SymExpr::new_binop(kind, std::move(a), std::move(b));
}

// The same check as checked_binop, but the operands stay in the order given.
SymExpr checked_node(BinOpKind kind, SymExpr&& first, SymExpr&& second, LimitHit& limit) {
  if (node_too_deep(kind, first, second, limit)) return SymExpr();
  return SymExpr::binop(kind, std::move(first), std::move(second));
}

// Folds from the left, and expects the operands of a sum or product to be sorted already. An empty
// list gives the neutral element, 0 for a sum and 1 otherwise. As new_binop orders each pair it
// joins, the chain may nest in either operand.
SymExpr join_sorted(BinOpKind kind, std::vector<SymExpr>&& operands, LimitHit& limit) {
  if (operands.empty()) return SymExpr::constant(kind == BinOpKind::Add ? 0 : 1);
  if (operands.size() > kMaxTerms) {
    limit.terms();
    return SymExpr();
  }
  SymExpr acc = std::move(operands[0]);
  for (std::size_t i = 1; i < operands.size(); ++i) {
    // Lengthening a chain of one associative operator adds no depth: three leaves give depth 1
    // after the first join and 1 again after the second. A hit therefore comes from nesting of
    // different operators, while length is bounded by the term check above.
    if (node_too_deep(kind, acc, operands[i], limit)) return SymExpr();
    acc = SymExpr::new_binop(kind, std::move(acc), std::move(operands[i]));
  }
  return acc;
}

SymExpr join_sorted(BinOpKind kind, std::vector<SymExpr>&& operands) {
  LimitHit limit;
  SymExpr out = join_sorted(kind, std::move(operands), limit);
  limit.or_abort();
  return out;
}

SymExpr sorted_chain(BinOpKind kind, std::vector<SymExpr>&& operands, LimitHit& limit) {
  // Only commutative operators may be reordered; the operands of a ceiling division have fixed
  // roles.
  if (kind != BinOpKind::DivCeil) sort_exprs(operands);
  return join_sorted(kind, std::move(operands), limit);
}

SymExpr SymExpr::from_operands(BinOpKind kind, std::vector<SymExpr> operands) {
  LimitHit limit;
  SymExpr out = sorted_chain(kind, std::move(operands), limit);
  limit.or_abort();
  return out;
}

SymExpr::Folder::Folder(BinOpKind kind) : kind_(kind) {
  NPU_ASSERT(is_left_associative(kind), "self.is_left_associative()");
}

void SymExpr::Folder::push(const SymExpr& item) { items_.push_back(item); }

// Consumes the folder, since the items may be moved into the result. After a limit hit the
// returned expression has no meaning: finish turns the hit into an abort and try_finish into an
// error.
SymExpr SymExpr::Folder::fold(LimitHit& limit) && {
  // Without ceiling divisions the simplified chain is the canonical sum or
  // product of the items, whatever its shape.
  bool plain = std::none_of(items_.begin(), items_.end(), [](const SymExpr& e) { return e.contains_div_ceil(); });
  if (plain) return canonical_fold(kind_, items_, limit);
  // At least one item is present from here on, because an empty list counts as plain and has
  // already been handled above.
  SymExpr acc = constant(kind_ == BinOpKind::Add ? 0 : 1);
  for (SymExpr& item : items_) {
    // The check applies to the chain before simplification, so the limit can be hit even where the
    // simplified result would be shallower.
    if (node_too_deep(kind_, acc, item, limit)) return SymExpr();
    acc = new_binop(kind_, std::move(acc), std::move(item));
  }
  simplify_in_place(acc, limit);
  return acc;
}

SymExpr SymExpr::Folder::finish() && {
  LimitHit limit;
  SymExpr out = std::move(*this).fold(limit);
  limit.or_abort();
  return out;
}

base::Result<SymExpr> SymExpr::Folder::try_finish() && {
  LimitHit limit;
  SymExpr out = std::move(*this).fold(limit);
  if (limit.any()) return base::Unexpected(limit.error());
  return out;
}

SymExpr SymExpr::fold_binop(BinOpKind kind, std::span<const SymExpr> items) {
  Folder folder(kind);
  for (const SymExpr& item : items) folder.push(item);
  return std::move(folder).finish();
}

// Only items that are themselves the constant -1 are dropped; a -1 inside a larger item stays. The
// items -1, n and 4 fold as n and 4.
SymExpr SymExpr::fold_binop_skip_minus_one(BinOpKind kind, std::span<const SymExpr> items) {
  Folder folder(kind);
  for (const SymExpr& item : items) {
    if (!item.is_const_value(-1)) folder.push(item);
  }
  return std::move(folder).finish();
}

// Computes (size - 1) * stride, the distance from the first to the last of size positions: size 5
// and stride 3 give 4 * 3 = 12. The extent is simplified first, so the product is built over the
// reduced form.
SymExpr SymExpr::span_of(const SymExpr& size, const SymExpr& stride) {
  SymExpr extent = new_binop(BinOpKind::Add, size, constant(-1));
  extent.simplify();
  SymExpr span = new_binop(BinOpKind::Mul, std::move(extent), stride);
  span.simplify();
  return span;
}

namespace {
base::Error conversion_error() { return base::Error("out of range integral type conversion attempted"); }
base::Error not_constant_error() { return base::Error("SymExpr is not a constant"); }
}  // namespace

// Constants are signed 64-bit, so the upper half of the unsigned range has no representation and
// gives the conversion error.
base::Result<SymExpr> SymExpr::from_usize(std::uint64_t value) {
  auto v = base::narrow<std::int64_t>(value);
  if (!v) return base::Unexpected(conversion_error());
  return constant(*v);
}

// Stops at the first value that does not fit and returns its error; the expressions made so far
// are discarded.
base::Result<std::vector<SymExpr>> SymExpr::from_usizes(std::span<const std::uint64_t> values) {
  std::vector<SymExpr> out;
  out.reserve(values.size());
  for (std::uint64_t v : values) out.push_back(NPU_TRY(from_usize(v)));
  return out;
}

// Goes down the source tree recursively and consumes it. It builds with binop, so the operands
// keep their source order and the result is neither sorted nor simplified. Once leaves are dealt
// with, any operator other than Add becomes Mul.
SymExpr SymExpr::from_fx_sym_expr(fx::SymExpr&& e) {
  if (const std::int64_t* c = e.as_const()) return constant(*c);
  if (auto* v = e.get_if<fx::SymExpr::Var>()) return var(std::move(v->value));
  auto [op, left, right] = fx::SymExpr::into_parts(std::move(e));
  BinOpKind kind = op == fx::SymExprOp::Add ? BinOpKind::Add : BinOpKind::Mul;
  return binop(kind, from_fx_sym_expr(std::move(left)), from_fx_sym_expr(std::move(right)));
}

// ---------------------------------------------------------------------------
// Inspection.

bool SymExpr::is_binop(BinOpKind kind) const {
  const BinOp* node = as_binop();
  return node != nullptr && node->op() == kind;
}

bool SymExpr::is_const_value(std::int64_t value) const {
  const auto* c = get_if<Const>();
  return c != nullptr && c->value == value;
}

std::optional<std::int64_t> SymExpr::as_const() const {
  const auto* c = get_if<Const>();
  if (c == nullptr) return std::nullopt;
  return c->value;
}

const std::string* SymExpr::as_var() const {
  const auto* v = get_if<Var>();
  return v ? &v->value : nullptr;
}

const BinOp* SymExpr::as_binop() const {
  const auto* b = get_if<detail::SymBinOp>();
  // The box's pointer, never dereferenced here: a moved-from expression (the
  // operands a moved node leaves behind for its destructor) holds none.
  return b ? b->inner.operator->() : nullptr;
}

// Leaves have depth and height 0. A moved-from node gives 0 as well, which the BinOp destructor
// depends on.
std::uint32_t SymExpr::depth() const {
  const BinOp* node = as_binop();
  return node ? node->depth() : 0;
}

std::uint32_t SymExpr::height() const {
  const BinOp* node = as_binop();
  return node ? node->height() : 0;
}

// Looks only at the expression as it stands: a node 2 + 3 is not a constant here until it has been
// simplified.
base::Result<std::int64_t> SymExpr::to_i64() const {
  auto c = as_const();
  if (!c) return base::Unexpected(not_constant_error());
  return *c;
}

base::Result<std::int64_t> SymExpr::into_i64() && { return to_i64(); }

base::Result<std::uint64_t> SymExpr::to_usize() const {
  auto c = as_const();
  if (!c) return base::Unexpected(not_constant_error());
  if (*c < 0) return base::Unexpected(conversion_error());
  return static_cast<std::uint64_t>(*c);
}

base::Result<std::uint64_t> SymExpr::into_usize() && { return to_usize(); }

// Consumes e and appends to out without clearing it. A stack replaces recursion because chains can
// be very long.
void take_operands(SymExpr&& e, BinOpKind kind, std::vector<SymExpr>& out) {
  if (!e.is_binop(kind)) {
    out.push_back(std::move(e));
    return;
  }
  std::vector<SymExpr> pending;
  pending.push_back(std::move(e));
  while (!pending.empty()) {
    SymExpr x = std::move(pending.back());
    pending.pop_back();
    if (x.is_binop(kind)) {
      auto parts = SymExprAccess::take(std::move(x));
      // The second operand is pushed first, so the first is handled next and the output runs left
      // to right: (a + b) + c leaves c, b, a on the stack and appends a, b, c.
      pending.push_back(std::move(parts.second));
      pending.push_back(std::move(parts.first));
    } else {
      out.push_back(std::move(x));
    }
  }
}

std::vector<SymExpr> SymExpr::flatten_operands(BinOpKind kind) const {
  // Asking for the operands of a non-associative node aborts, since regrouping such a chain would
  // change its value. The check applies only when this expression is itself a node of that kind.
  if (is_binop(kind)) NPU_ASSERT(is_associative(kind), "inner.op.is_associative()");
  ExprList view;
  collect_operands(*this, kind, view);
  std::vector<SymExpr> out;
  // The operands are first gathered as pointers, so the output is sized once and each operand is
  // copied once.
  out.reserve(view.size());
  for (const SymExpr* x : view) out.push_back(*x);
  return out;
}

// A leaf is its own single operand, a ceiling division gives its two operands unflattened, and a
// sum or product gives the whole chain of its operator.
std::vector<SymExpr> SymExpr::operands() const {
  const BinOp* node = as_binop();
  if (node == nullptr) return {*this};
  if (node->op() == BinOpKind::DivCeil) return {node->first(), node->second()};
  return flatten_operands(node->op());
}

namespace {
// Appends the names of all variables; false when the expression holds a
// DivCeil node.
bool append_names(const SymExpr& e, std::vector<const std::string*>& names) {
  bool plain = true;
  walk_preorder(
      e,
      [&](const BinOp& node) {
        // The walk goes on after a ceiling division is found, so the list of names is complete
        // even when the result is false.
        plain = plain && node.op() != BinOpKind::DivCeil;
        return true;
      },
      [&](const SymExpr& x) {
        // The pointers refer to strings inside the expression, which must outlive them and stay
        // unchanged.
        if (const std::string* name = x.as_var()) names.push_back(name);
      });
  return plain;
}
}  // namespace

// Sorts and removes repetitions over the whole list, names already in it included, so it can be
// called for several expressions in turn. Strings are compared, not pointers, because one variable
// may occur in many leaves. The result speaks only of e.
bool collect_names(const SymExpr& e, std::vector<const std::string*>& names) {
  const bool plain = append_names(e, names);
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  names.erase(std::unique(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
              names.end());
  return plain;
}

std::set<std::string> SymExpr::variables() const {
  std::vector<const std::string*> names;
  collect_names(*this, names);
  std::set<std::string> out;
  // The names arrive sorted, so the end is the right place for each one and the hint spares a
  // search of the tree.
  for (const std::string* name : names) out.insert(out.end(), *name);
  return out;
}

// The visitor returns false at the first ceiling division, which ends the walk early;
// append_names, by contrast, has to see the whole tree.
bool SymExpr::contains_div_ceil() const {
  return !walk_preorder(
      *this, [](const BinOp& node) { return node.op() != BinOpKind::DivCeil; }, [](const SymExpr&) {});
}

// ---------------------------------------------------------------------------
// Structural order and equality. Chains nest in either operand; the walks
// go down the first operands and keep the pairs of second operands on a
// stack.

namespace {
using ExprPair = std::pair<const SymExpr*, const SymExpr*>;
}  // namespace

// Orders by alternative, then constants by value, variables by name, and nodes by operator, first
// operand and second operand. For a + b against a + c, the pair (b, c) is put aside, a equals a,
// and then b against c decides. Two leaves are settled before any stack is set up.
std::strong_ordering SymExpr::cmp(const SymExpr& a, const SymExpr& b) {
  if (a.index() != b.index()) return a.index() <=> b.index();
  if (const auto* c = a.get_if<Const>()) return c->value <=> b.get_if<Const>()->value;
  if (const auto* v = a.get_if<Var>()) return v->value <=> b.get_if<Var>()->value;
  WalkStack<ExprPair> pending;
  const SymExpr* x = &a;
  const SymExpr* y = &b;
  for (;;) {
    if (x->index() != y->index()) return x->index() <=> y->index();
    if (const auto* c = x->get_if<Const>()) {
      if (auto order = c->value <=> y->get_if<Const>()->value; order != 0) return order;
    } else if (const auto* v = x->get_if<Var>()) {
      if (auto order = v->value <=> y->get_if<Var>()->value; order != 0) return order;
    } else {
      const BinOp& p = *x->as_binop();
      const BinOp& q = *y->as_binop();
      if (p.op() != q.op()) return p.op() <=> q.op();
      // The latest pair put aside is the first taken back, so second operands are compared from
      // the innermost outwards, as a recursive comparison would do. Another order here would
      // change how sums and products are sorted.
      pending.push(ExprPair{&p.second(), &q.second()});
      x = &p.first();
      y = &q.first();
      continue;
    }
    if (pending.empty()) return std::strong_ordering::equal;
    std::tie(x, y) = pending.pop();
  }
}

bool operator==(const SymExpr& a, const SymExpr& b) {
  if (a.index() != b.index()) return false;
  if (const auto* c = a.get_if<SymExpr::Const>()) return c->value == b.get_if<SymExpr::Const>()->value;
  if (const auto* v = a.get_if<SymExpr::Var>()) return v->value == b.get_if<SymExpr::Var>()->value;
  WalkStack<ExprPair> pending;
  const SymExpr* x = &a;
  const SymExpr* y = &b;
  for (;;) {
    if (x->index() != y->index()) return false;
    if (const auto* c = x->get_if<SymExpr::Const>()) {
      if (c->value != y->get_if<SymExpr::Const>()->value) return false;
    } else if (const auto* v = x->get_if<SymExpr::Var>()) {
      if (v->value != y->get_if<SymExpr::Var>()->value) return false;
    } else {
      const BinOp& p = *x->as_binop();
      const BinOp& q = *y->as_binop();
      // Equal trees have equal depth and height, so a difference in either settles the question
      // without going down. cmp cannot use this shortcut, as it has to find which operand differs
      // first.
      if (p.op() != q.op() || p.depth() != q.depth() || p.height() != q.height()) return false;
      pending.push(ExprPair{&p.second(), &q.second()});
      x = &p.first();
      y = &q.first();
      continue;
    }
    if (pending.empty()) return true;
    std::tie(x, y) = pending.pop();
  }
}

// ---------------------------------------------------------------------------
// Text, debug and written forms. Each is the generic form of the tree, made
// by a loop over a stack of steps rather than by recursion: a step writes an
// expression (a leaf at once, a node as its parts, pushed in reverse) or a
// fixed piece.

namespace {

// One step of a walk that writes an expression: the expression, or else a
// piece of the output (`what` says which, `text` holds its words).
enum class Piece : std::uint8_t { Text, Indent, Dedent, BeginObject, EndObject, BeginArray, EndArray, Key, String };

// A step owns nothing: the expression and the words must stay alive until it runs. A null e marks
// a fixed piece.
struct WriteStep {
  const SymExpr* e = nullptr;
  Piece what = Piece::Text;
  std::string_view text;
};

WriteStep expr(const SymExpr& e) { return WriteStep{&e, Piece::Text, {}}; }
WriteStep piece(Piece what, std::string_view text = {}) { return WriteStep{nullptr, what, text}; }
WriteStep text(std::string_view words) { return piece(Piece::Text, words); }

// Writes `root`: `leaf` writes a leaf, `node` pushes a node's steps (with
// `push_steps`), `put` writes a piece.
template <class Leaf, class Node, class Put>
void write_walk(const SymExpr& root, Leaf&& leaf, Node&& node, Put&& put) {
  std::vector<WriteStep> steps;
  steps.push_back(expr(root));
  while (!steps.empty()) {
    // The step is copied out before it is popped, because node pushes onto the same vector and may
    // move its storage.
    WriteStep step = steps.back();
    steps.pop_back();
    if (step.e == nullptr) {
      put(step);
    } else if (const BinOp* n = step.e->as_binop()) {
      node(*n, steps);
    } else {
      leaf(*step.e);
    }
  }
}

// Pushes the steps in reverse, so that they run in the order listed.
void push_steps(std::vector<WriteStep>& steps, std::initializer_list<WriteStep> in_order) {
  for (auto it = std::rbegin(in_order); it != std::rend(in_order); ++it) steps.push_back(*it);
}

std::string_view spaced_op_text(BinOpKind kind) {
  switch (kind) {
    case BinOpKind::Add:
      return " + ";
    case BinOpKind::Mul:
      return " * ";
    case BinOpKind::DivCeil:
      return " divceil ";
  }
  base::unreachable("BinOpKind");
}

}  // namespace

void npu_display(std::string& out, const SymExpr& e) {
  write_walk(
      e,
      [&](const SymExpr& x) {
        if (auto c = x.as_const()) {
          fmt::format_to(std::back_inserter(out), "{}", *c);
        } else {
          out += *x.as_var();
        }
      },
      [](const BinOp& n, std::vector<WriteStep>& steps) {
        // Every node gets its own parentheses, so the text shows the exact tree without precedence
        // rules: a sum of a and b * 2 is written (a + (b * 2)).
        push_steps(steps, {text("("), expr(n.first()), text(spaced_op_text(n.op())), expr(n.second()), text(")")});
      },
      [&](const WriteStep& step) { out += step.text; });
}

// `BinOp { inner: BinOp { op: Add, args: [a, b] } }`; the alternate form puts
// one field or entry a line, as the field builders write it.
void npu_debug(base::DebugFormatter& f, const SymExpr& e) {
  const bool alternate = f.alternate();
  write_walk(
      e,
      [&](const SymExpr& x) {
        if (const auto* c = x.get_if<SymExpr::Const>()) {
          base::debug_fmt(f, *c);
        } else {
          base::debug_fmt(f, *x.get_if<SymExpr::Var>());
        }
      },
      [alternate](const BinOp& n, std::vector<WriteStep>& steps) {
        const WriteStep in = piece(Piece::Indent);
        const WriteStep out = piece(Piece::Dedent);
        const std::string_view op = base::enum_name(n.op());
        if (alternate) {
          // Each field and each entry has its own indent and dedent, even between neighbours where
          // the two cancel out. Every Indent needs its Dedent, or the formatter would stay shifted
          // for whatever is written next.
          push_steps(steps, {text("BinOp {\n"), in, text("inner: BinOp {\n"), in, text("op: "), text(op), text(",\n"), out,
                             in, text("args: [\n"), in, expr(n.first()), text(",\n"), out, in, expr(n.second()),
                             text(",\n"), out, text("],\n"), out, text("},\n"), out, text("}")});
        } else {
          push_steps(steps, {text("BinOp { inner: BinOp { op: "), text(op), text(", args: ["), expr(n.first()), text(", "),
                             expr(n.second()), text("] } }")});
        }
      },
      [&](const WriteStep& step) {
        if (step.what == Piece::Indent) {
          f.indent();
        } else if (step.what == Piece::Dedent) {
          f.dedent();
        } else {
          f.write(step.text);
        }
      });
}

// {"BinOp":{"inner":{"op":"Add","args":[a,b]}}}.
void npu_write_json(base::JsonWriter& w, const SymExpr& e) {
  write_walk(
      e, [&](const SymExpr& x) { base::detail::write_union(w, x); },
      [](const BinOp& n, std::vector<WriteStep>& steps) {
        const WriteStep open = piece(Piece::BeginObject);
        const WriteStep close = piece(Piece::EndObject);
        // Three objects are opened, for the variant, the box and the node, and three are closed
        // after the argument array. The two operands are pushed as expressions, so nested nodes
        // expand in place.
        push_steps(steps, {open, piece(Piece::Key, "BinOp"), open, piece(Piece::Key, "inner"), open,
                           piece(Piece::Key, "op"), piece(Piece::String, base::enum_name(n.op())),
                           piece(Piece::Key, "args"), piece(Piece::BeginArray), expr(n.first()), expr(n.second()),
                           piece(Piece::EndArray), close, close, close});
      },
      [&](const WriteStep& step) {
        switch (step.what) {
          case Piece::BeginObject:
            return w.begin_object();
          case Piece::EndObject:
            return w.end_object();
          case Piece::BeginArray:
            return w.begin_array();
          case Piece::EndArray:
            return w.end_array();
          case Piece::Key:
            return w.plain_key(step.text);
          case Piece::String:
            return w.string_value(step.text);
          case Piece::Text:
          case Piece::Indent:
          case Piece::Dedent:
            break;
        }
        // Reached only for the text and indent pieces, which the node writer above does not push.
        base::unreachable("a JSON piece");
      });
}

// ---------------------------------------------------------------------------
// Reader. The JSON parser bounds nesting at 127 levels, so a document never
// reaches the depth bound; the reader checks it all the same rather than
// rely on its input.

namespace {

ReadResult<SymExpr> read_expr(SerialValue v, std::uint32_t depth);

// Both operands lie at the same level, so they are read with the same depth; only read_expr raises
// it, once for each BinOp.
ReadResult<std::pair<SymExpr, SymExpr>> read_args(SerialValue v, std::uint32_t depth) {
  auto read = [depth](SerialValue e) { return read_expr(e, depth); };
  return base::read_pair_with<SymExpr, SymExpr>(v, read, read);
}

ReadResult<SymExpr> read_node(SerialValue v, std::uint32_t depth) {
  if (!v.is_object()) return ReadFailure(ReadError::wrong_kind("object"));
  base::FieldReader fields(v);
  auto op = fields.required<BinOpKind>("op");
  auto args = fields.required<std::pair<SymExpr, SymExpr>>("args", [&](SerialValue a) { return read_args(a, depth); });
  // The fields may be dereferenced only after this check, since a missing or malformed one holds
  // no value.
  if (!fields.ok()) return ReadFailure(fields.error());
  // The stored operand order is kept rather than sorted, so an expression that is written and read
  // back has the same structure.
  return SymExpr::binop(*op, std::move(args->first), std::move(args->second));
}

ReadResult<SymExpr> read_expr(SerialValue v, std::uint32_t depth) {
  // A bare string can only name a variant, and each of the three needs content, so a known name
  // and an unknown one both fail, with different errors.
  if (v.is_string()) {
    std::string_view name = v.as_string();
    if (name == "Const" || name == "Var" || name == "BinOp") return ReadFailure(ReadError::variant_without_content());
    return ReadFailure(ReadError::variant_unknown());
  }
  if (!v.is_object()) return ReadFailure(ReadError::wrong_kind("enum variant"));
  // The keys are tried in the order Const, Var, BinOp, and the first one found decides how the
  // object is read.
  if (auto c = v.find("Const")) {
    // The parser may deliver a number as signed or unsigned. An unsigned one is accepted up to the
    // largest int64, so the cast keeps its value; a larger number or another kind is an error.
    if (c->kind() == base::SerialKind::Signed) return SymExpr::constant(c->as_signed());
    if (c->kind() == base::SerialKind::Unsigned &&
        c->as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return SymExpr::constant(static_cast<std::int64_t>(c->as_unsigned()));
    return ReadFailure(ReadError::wrong_kind("integer"));
  }
  if (auto name = v.find("Var")) {
    if (!name->is_string()) return ReadFailure(ReadError::wrong_kind("string"));
    return SymExpr::var(std::string(name->as_string()));
  }
  if (auto node = v.find("BinOp")) {
    if (!node->is_object()) return ReadFailure(ReadError::wrong_kind("object"));
    // The root is read at depth 0, so at most kMaxDepth nodes can nest. A node's depth is never
    // more than its levels of nesting, so binop in read_node does not reach its aborting check and
    // bad input ends as a read error.
    if (depth >= kMaxDepth) return ReadFailure(ReadError::message("recursion limit exceeded"));
    base::FieldReader fields(*node);
    auto inner = fields.required<SymExpr>("inner", [&](SerialValue x) { return read_node(x, depth + 1); });
    if (!fields.ok()) return ReadFailure(fields.error());
    return std::move(*inner);
  }
  return ReadFailure(ReadError::variant_unknown());
}

}  // namespace

ReadResult<SymExpr> npu_read_json(SerialValue v, std::type_identity<SymExpr>) { return read_expr(v, 0); }

}  // namespace npu::symbolic
