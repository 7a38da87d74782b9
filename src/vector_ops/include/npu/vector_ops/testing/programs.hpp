// Builders of vector-op programs for tests and benchmarks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "npu/vector_ops/vector_ops.hpp"

namespace npu::vector_ops::testing {

inline Operand t(std::uint64_t id) { return Operand::tensor(id); }
inline Operand f(float value) { return Operand::const_float(value); }
inline Operand i(std::int32_t value) { return Operand::const_int(value); }

inline Expr identity(Operand operand) { return Expr(Expr::Identity{std::move(operand)}); }
inline Expr unary(UnaryOp op, Operand operand) { return Expr(Unary{op, std::move(operand)}); }
inline Expr binary(BinaryOp op, Operand lhs, Operand rhs) { return Expr(Binary{op, std::move(lhs), std::move(rhs)}); }
inline Expr reduce(LocalReduceOp op, ReduceAxes axes, Operand operand) {
  return Expr(Reduce{op, std::move(axes), std::move(operand)});
}
inline Expr conversion(ConversionKind kind, Operand operand) { return Expr(Conversion{std::move(kind), std::move(operand)}); }
inline Expr mock_cast(MockCastKind kind, Operand operand) { return Expr(MockCast{kind, std::move(operand)}); }
inline BranchInsts side(std::vector<Instruction> insts, Expr expr) { return BranchInsts{std::move(expr), std::move(insts)}; }
inline Expr branch(Condition condition, BranchInsts true_branch, BranchInsts false_branch) {
  return Expr(Branch{std::move(condition), std::move(true_branch), std::move(false_branch)});
}
inline Condition cond(CmpOp op, Operand lhs, Operand rhs) { return Condition{op, std::move(lhs), std::move(rhs)}; }

inline Instruction inst(std::uint64_t def, Expr expr, std::string source = "") {
  return Instruction{DefId{def}, std::move(expr), std::move(source)};
}
inline std::vector<DefId> defs(std::initializer_list<std::uint64_t> ids) {
  std::vector<DefId> out;
  for (std::uint64_t id : ids) out.push_back(DefId{id});
  return out;
}

// A program holding every kind of expression, with branches nested two deep;
// its inputs are right.
inline VectorOps every_expr_program() {
  VectorOps p;
  p.inputs = defs({0, 1});
  p.insts.push_back(inst(2, identity(t(0)), "x = input"));
  p.insts.push_back(inst(3, unary(UnaryOp::Exp, t(2))));
  p.insts.push_back(inst(4, binary(BinaryOp::AddFxpSat, t(3), i(-7))));
  p.insts.push_back(inst(5, reduce(LocalReduceOp::LocalReduceMaxF, ReduceAxes(ReduceAxes::Tag{{"W", "H"}}), t(4))));
  p.insts.push_back(inst(6, reduce(LocalReduceOp::LocalReduceAddFxpSat, ReduceAxes(ReduceAxes::Position{{1, 2}}), t(1))));
  p.insts.push_back(inst(7, conversion(ConversionKind(ConversionKind::FxpToFp{16}), t(6))));
  p.insts.push_back(inst(8, mock_cast(MockCastKind::Bf16ToF32, t(7))));
  Expr inner = branch(cond(CmpOp::GreaterOrEqual, t(9), f(0.5F)),
                      side({inst(10, binary(BinaryOp::MulF, t(9), f(-2.25F)))}, identity(t(10))),
                      side({}, identity(f(1.0F))));
  p.insts.push_back(inst(
      11, branch(cond(CmpOp::LessOrEqualUnsigned, t(8), i(0)),
                 side({inst(9, unary(UnaryOp::NegF, t(8))), inst(12, std::move(inner))}, binary(BinaryOp::SubF, t(12), t(9))),
                 side({inst(13, conversion(ConversionKind(ConversionKind::FpToFxp{8}), t(5)))}, identity(t(13)))),
      "branch"));
  return p;
}

// A chain of `n` instructions from input 0, each reading the one before;
// every tenth is a branch on `constant` whose true side defines a value of
// its own, the others are `step(k, last)` (the k-th instruction reading
// `last`). Its inputs are right.
template <class Step>
VectorOps chain_of(std::uint64_t n, const Operand& constant, Step&& step) {
  VectorOps p;
  p.inputs = defs({0});
  p.insts.reserve(n);
  std::uint64_t last = 0;
  std::uint64_t next = 1;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t def = next++;
    if (k % 10 == 9) {
      const std::uint64_t local = next++;
      p.insts.push_back(inst(def, branch(cond(CmpOp::NotEqual, t(last), constant),
                                         side({inst(local, unary(UnaryOp::NegF, t(last)))}, identity(t(local))),
                                         side({}, identity(t(last))))));
    } else {
      Instruction made = step(k, last);
      made.def = DefId{def};
      p.insts.push_back(std::move(made));
    }
    last = def;
  }
  return p;
}

// Products with a constant, every other one with a source text, the
// branches on an integer constant.
inline VectorOps chain_program(std::uint64_t n) {
  return chain_of(n, i(0), [](std::uint64_t k, std::uint64_t last) {
    return inst(0, binary(BinaryOp::MulF, t(last), f(0.5F)), k % 2 == 0 ? "" : "step");
  });
}

// A chain that type-checks over a float input: by turns a sum with the input
// (two tensors), an exp and a product with a constant, the branches on a
// float constant.
inline VectorOps typed_chain_program(std::uint64_t n) {
  return chain_of(n, f(0.0F), [](std::uint64_t k, std::uint64_t last) {
    if (k % 3 == 0) return inst(0, binary(BinaryOp::AddF, t(last), t(0)));
    if (k % 3 == 1) return inst(0, unary(UnaryOp::Exp, t(last)));
    return inst(0, binary(BinaryOp::MulF, t(last), f(0.5F)));
  });
}

}  // namespace npu::vector_ops::testing
