// The FX reader's symbolic size expression: the tree that a traced model's
// SymInt values are read into, before it becomes a symbolic size of the IR.
//
//   Const(7)    Var("s0")    BinOp { op: Mul, args: (Const(2), Var("s0")) }
//
// A `BinOp` owns its two operands, each boxed on its own. Nodes are made only
// through `SymExpr::binop` (operands kept in the given order) and
// `SymExpr::new_binop` (operands in ascending order); both count the nesting
// depth and abort beyond `kMaxSymExprDepth` levels, so that no expression is
// ever too deep for the recursive walks over it (printing, comparison,
// copying, destruction).
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"

namespace npu::fx {

NPU_ENUM(SymExprOp, std::uint8_t, Add, Mul)

// The deepest nesting of `BinOp` nodes an expression may have.
inline constexpr std::uint32_t kMaxSymExprDepth = 1024;

struct SymExpr;

class BinOp {
 public:
  NPU_RECORD_NAME(BinOp)
  template <class = void>
  static constexpr auto npu_fields() {
    return std::make_tuple(base::field("op", &BinOp::op_), base::field("args", &BinOp::args_));
  }

  SymExprOp op() const { return op_; }
  // (left, right).
  const std::pair<base::Box<SymExpr>, base::Box<SymExpr>>& args() const { return args_; }
  const SymExpr& left() const { return *args_.first; }
  const SymExpr& right() const { return *args_.second; }
  // 1 for a node whose operands are leaves.
  std::uint32_t depth() const { return depth_; }

  friend bool operator==(const BinOp& a, const BinOp& b);

 private:
  friend struct SymExpr;
  BinOp(SymExprOp op, SymExpr left, SymExpr right);

  SymExprOp op_;
  std::pair<base::Box<SymExpr>, base::Box<SymExpr>> args_;
  std::uint32_t depth_;
};

struct SymExpr : base::Union<base::Newtype<"Const", std::int64_t>, base::Newtype<"Var", std::string>, BinOp> {
  using Const = base::Newtype<"Const", std::int64_t>;
  using Var = base::Newtype<"Var", std::string>;
  using Union::Union;

  static SymExpr constant(std::int64_t value) { return SymExpr(Const{value}); }
  static SymExpr var(std::string name) { return SymExpr(Var{std::move(name)}); }

  // A `BinOp` of (left, right) in the given order.
  static SymExpr binop(SymExprOp op, SymExpr left, SymExpr right);
  // A `BinOp` whose left operand is the smaller of a and b by `cmp`; when
  // they compare equal, b comes first.
  static SymExpr new_binop(SymExprOp op, SymExpr a, SymExpr b);
  // base multiplied by itself to the n-th power: the result starts as base
  // and n - 1 times becomes new_binop(Mul, result, base). x to the third is
  // x * (x * x). The exponent 0 gives Const(1).
  static SymExpr pow(const SymExpr& base, std::uint64_t n);

  // The total order: Const < Var < BinOp; constants by value, names by their
  // bytes (unsigned, shorter first on a common prefix), nodes by operator,
  // then left, then right operand.
  static std::strong_ordering cmp(const SymExpr& a, const SymExpr& b);

  // Nesting depth: 0 for a leaf.
  std::uint32_t depth() const;

  const std::int64_t* as_const() const;
  const std::string* as_var() const;
  const BinOp* as_binop() const { return get_if<BinOp>(); }

  // Takes a `BinOp` apart: (op, left, right). Aborts on a leaf.
  static std::tuple<SymExprOp, SymExpr, SymExpr> into_parts(SymExpr&& e);

  friend bool operator==(const SymExpr& a, const SymExpr& b);
};

// A constant's value; any other expression fails with a report marked
// `base::TypeErrorMark` ("SymExpr should be Const to be usize" / "... isize"),
// which the Python boundary raises as TypeError. A negative constant gives
// the unsigned size with the same 64 bits.
base::Result<std::uint64_t> to_usize(const SymExpr& expression);
base::Result<std::int64_t> to_isize(const SymExpr& expression);

}  // namespace npu::fx
