// Helpers shared by the symbolic sources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::symbolic {

struct SymExprAccess {
  struct Parts {
    BinOpKind op;
    SymExpr first;
    SymExpr second;
  };
  // Takes a node apart, moving its operands out; `e` is left as Const(0).
  static Parts take(SymExpr&& e);
};

// Terms beyond this many in an intermediate polynomial stop the
// simplification: the canonical form of such a sum could not be represented
// anyway.
inline constexpr std::size_t kMaxTerms = std::size_t{1} << 16;

// Aborts: a node would nest deeper than kMaxDepth.
[[noreturn]] void too_deep();
// Aborts: a polynomial would have more than kMaxTerms terms (or its
// expression more variables than a key can number).
[[noreturn]] void too_many_terms();

// The first size limit a simplification ran into. The fallible forms stop
// there and report it; the aborting forms run the same code and abort with
// the same text (`or_abort`). After a limit is recorded the partial results
// are meaningless: every step that takes one returns at once.
class LimitHit {
 public:
  bool any() const { return hit_ != Hit::None; }
  // Each records its limit unless one is recorded already.
  void terms() {
    if (hit_ == Hit::None) hit_ = Hit::Terms;
  }
  void depth() {
    if (hit_ == Hit::None) hit_ = Hit::Depth;
  }
  // The report, with the text the aborting forms abort with.
  base::Error error() const;
  void or_abort() const {
    if (any()) [[unlikely]]
      abort();
  }

 private:
  enum class Hit : std::uint8_t { None, Terms, Depth };
  [[noreturn]] void abort() const;
  Hit hit_ = Hit::None;
};

// The chain of an already sorted (or, for DivCeil, ordered) non-empty list:
// from_operands without the sort. Too deep a chain aborts, or with a
// `LimitHit` records it and gives Const(0).
SymExpr join_sorted(BinOpKind kind, std::vector<SymExpr>&& operands);
SymExpr join_sorted(BinOpKind kind, std::vector<SymExpr>&& operands, LimitHit& limit);
// from_operands, recording too deep a chain (the result is then Const(0)).
SymExpr sorted_chain(BinOpKind kind, std::vector<SymExpr>&& operands, LimitHit& limit);
// A node of two operands, in the order new_binop puts them (checked_binop)
// or as given (checked_node); too deep records the limit and gives Const(0).
SymExpr checked_binop(BinOpKind kind, SymExpr&& a, SymExpr&& b, LimitHit& limit);
SymExpr checked_node(BinOpKind kind, SymExpr&& first, SymExpr&& second, LimitHit& limit);
// Sorts by the structural order.
void sort_exprs(std::vector<SymExpr>& exprs);

// A list of views that keeps its first 16 elements inline.
class ExprList {
 public:
  ExprList() = default;
  ExprList(const ExprList&) = delete;
  ExprList& operator=(const ExprList&) = delete;
  void push_back(const SymExpr* e) {
    if (size_ < kInline) {
      inline_[size_++] = e;
      return;
    }
    if (size_ == kInline) heap_.assign(inline_, inline_ + kInline);
    heap_.push_back(e);
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const SymExpr* const* begin() const { return size_ <= kInline ? inline_ : heap_.data(); }
  const SymExpr* const* end() const { return begin() + size_; }
  const SymExpr* operator[](std::size_t i) const { return begin()[i]; }
  const SymExpr* front() const { return begin()[0]; }

 private:
  static constexpr std::size_t kInline = 16;
  const SymExpr* inline_[kInline];
  std::vector<const SymExpr*> heap_;
  std::size_t size_ = 0;
};

// A stack for the walks over an expression, keeping its first 16 elements
// inline: a walk descends into one operand and keeps the other here, so a
// long chain takes heap room, never call stack.
template <class T>
class WalkStack {
 public:
  WalkStack() = default;
  WalkStack(const WalkStack&) = delete;
  WalkStack& operator=(const WalkStack&) = delete;
  void push(T value) {
    if (size_ < kInline) {
      inline_[size_++] = value;
      return;
    }
    if (size_ == kInline) heap_.assign(inline_, inline_ + kInline);
    heap_.push_back(value);
    ++size_;
  }
  bool empty() const { return size_ == 0; }
  // Past the inline room the heap holds every element.
  T pop() {
    if (size_ <= kInline) return inline_[--size_];
    T value = heap_.back();
    heap_.pop_back();
    if (--size_ == kInline) heap_.clear();
    return value;
  }

 private:
  static constexpr std::size_t kInline = 16;
  // Left unset: an element is read only after it was pushed.
  T inline_[kInline];
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

// Visits the nodes and leaves of an expression, each node before its
// operands, first before second, without recursion: `node(binop)` returning
// false ends the walk, which then returns false; `leaf(e)` sees each leaf.
template <class Node, class Leaf>
bool walk_preorder(const SymExpr& e, Node&& node, Leaf&& leaf) {
  WalkStack<const SymExpr*> pending;
  const SymExpr* x = &e;
  for (;;) {
    if (const BinOp* n = x->as_binop()) {
      if (!node(*n)) return false;
      pending.push(&n->second());
      x = &n->first();
      continue;
    }
    leaf(*x);
    if (pending.empty()) return true;
    x = pending.pop();
  }
}

// A tree rebuilt bottom-up without recursion: a node for which `descend`
// holds is rebuilt by `join(node, first, second)` from its operands'
// results, each passed through `operand` first; anything else gives
// `leaf(e)`. The nodes on the way down wait on the heap.
template <class Descend, class Leaf, class Operand, class Join>
SymExpr rebuild_bottom_up(const SymExpr& root, Descend&& descend, Leaf&& leaf, Operand&& operand, Join&& join) {
  struct Frame {
    const BinOp* node;
    SymExpr first;
    bool first_done = false;
  };
  std::vector<Frame> frames;
  const SymExpr* x = &root;
  for (;;) {
    while (descend(*x)) {
      frames.push_back(Frame{x->as_binop(), SymExpr(), false});
      x = &frames.back().node->first();
    }
    SymExpr done = leaf(*x);
    for (;;) {
      if (frames.empty()) return done;
      Frame& top = frames.back();
      operand(done);
      if (!top.first_done) {
        top.first = std::move(done);
        top.first_done = true;
        x = &top.node->second();
        break;
      }
      done = join(*top.node, std::move(top.first), std::move(done));
      frames.pop_back();
    }
  }
}

// The depth of a node of `kind` over (a, b): an operand continuing the
// node's chain adds no level.
std::uint32_t node_depth(BinOpKind kind, const SymExpr& a, const SymExpr& b);

// The flattened operands of `kind` (the expression itself when it is no
// node of that kind), as views or moved out of an owned tree, first
// operand's before second's.
template <class Out>
void collect_operands(const SymExpr& e, BinOpKind kind, Out& out) {
  WalkStack<const SymExpr*> pending;
  const SymExpr* x = &e;
  for (;;) {
    if (const BinOp* node = x->as_binop(); node != nullptr && node->op() == kind) {
      pending.push(&node->second());
      x = &node->first();
      continue;
    }
    out.push_back(x);
    if (pending.empty()) return;
    x = pending.pop();
  }
}
void take_operands(SymExpr&& e, BinOpKind kind, std::vector<SymExpr>& out);

// The variable names of an expression, sorted and each once, as views;
// false when the expression holds a DivCeil node (the list is then partial).
bool collect_names(const SymExpr& e, std::vector<const std::string*>& names);

// The canonical form of an expression free of DivCeil: its polynomial, with
// like terms merged, written as sorted terms of sorted factors.
SymExpr canonical_form(const SymExpr& e, LimitHit& limit);
// The canonical sum or product of expressions free of DivCeil.
SymExpr canonical_fold(BinOpKind kind, const std::vector<SymExpr>& items, LimitHit& limit);
// SymExpr::simplify, recording a limit.
void simplify_in_place(SymExpr& e, LimitHit& limit);

}  // namespace npu::symbolic
