/*
 * Checks symbolic expressions as values: trees are built from constants, variables and binary
 * operations, then compared by their debug text or by structural equality. The raw binop keeps its
 * operands in the order given, while new_binop orders them by cmp, so the order table below also
 * fixes what new_binop produces. Powers expand into nested Mul nodes, which makes them a
 * convenient way to reach the depth bound, where construction panics.
 */
#include "npu/fx/sym_expr.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"

namespace npu::fx {
namespace {

SymExpr c(std::int64_t v) { return SymExpr::constant(v); }
SymExpr v(std::string name) { return SymExpr::var(std::move(name)); }

// Runs f and hands back the text of its panic. If f returns normally the placeholder comes back
// instead, so a check that expects an abort fails with a readable mismatch rather than passing.
std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Panic& p) {
    return p.message();
  }
  return "<no abort>";
}

TEST(FxSymExpr, DebugForms) {
  EXPECT_EQ(base::debug_string(c(-3)), "Const(-3)");
  EXPECT_EQ(base::debug_string(v("s0")), "Var(\"s0\")");
  EXPECT_EQ(base::debug_string(SymExpr::binop(SymExprOp::Mul, c(2), v("n"))),
            "BinOp { op: Mul, args: (Const(2), Var(\"n\")) }");
  // The order of an Add of (1 + s0) + s1 as a sympy sum of three arguments
  // is read: left-nested, in argument order.
  SymExpr sum = SymExpr::binop(SymExprOp::Add, SymExpr::binop(SymExprOp::Add, c(1), v("s0")), v("s1"));
  EXPECT_EQ(base::debug_string(sum),
            "BinOp { op: Add, args: (BinOp { op: Add, args: (Const(1), Var(\"s0\")) }, Var(\"s1\")) }");
}

TEST(FxSymExpr, StructuralOrder) {
  struct Case {
    SymExpr a;
    SymExpr b;
    std::strong_ordering expected;
  };
  // The kinds rank first, whatever they contain: constant, then variable, then operation. That is
  // why Const(5) sorts before Var("a").
  const Case cases[] = {
      {c(5), v("a"), std::strong_ordering::less},
      {v("a"), SymExpr::binop(SymExprOp::Add, c(0), c(0)), std::strong_ordering::less},
      {c(-2), c(1), std::strong_ordering::less},
      {c(4), c(4), std::strong_ordering::equal},
      {v("s1"), v("s0"), std::strong_ordering::greater},
      {v("s"), v("s0"), std::strong_ordering::less},          // a prefix comes first
      {v("\xff"), v("z"), std::strong_ordering::greater},     // bytes compare unsigned
      {SymExpr::binop(SymExprOp::Mul, c(0), c(0)), SymExpr::binop(SymExprOp::Add, c(9), c(9)),
       std::strong_ordering::greater},                        // operator first
      {SymExpr::binop(SymExprOp::Add, c(1), v("b")), SymExpr::binop(SymExprOp::Add, c(1), v("a")),
       std::strong_ordering::greater},                        // then left, then right
  };
  for (const Case& t : cases) {
    EXPECT_EQ(SymExpr::cmp(t.a, t.b), t.expected) << base::debug_string(t.a) << " vs " << base::debug_string(t.b);
  }
}

TEST(FxSymExpr, NewBinopPutsTheSmallerOperandLeft) {
  EXPECT_EQ(SymExpr::new_binop(SymExprOp::Add, v("s0"), c(2)), SymExpr::binop(SymExprOp::Add, c(2), v("s0")));
  EXPECT_EQ(SymExpr::new_binop(SymExprOp::Add, c(2), v("s0")), SymExpr::binop(SymExprOp::Add, c(2), v("s0")));
  // A variable ranks below an operation, so y moves in front of x * x although it was passed
  // second.
  SymExpr product = SymExpr::binop(SymExprOp::Mul, v("x"), v("x"));
  EXPECT_EQ(SymExpr::new_binop(SymExprOp::Mul, product, v("y")), SymExpr::binop(SymExprOp::Mul, v("y"), product));
}

TEST(FxSymExpr, Powers) {
  EXPECT_EQ(SymExpr::pow(v("s0"), 1), v("s0"));
  EXPECT_EQ(SymExpr::pow(v("s0"), 2), SymExpr::binop(SymExprOp::Mul, v("s0"), v("s0")));
  EXPECT_EQ(base::debug_string(SymExpr::pow(v("x"), 3)),
            "BinOp { op: Mul, args: (Var(\"x\"), BinOp { op: Mul, args: (Var(\"x\"), Var(\"x\")) }) }");
  EXPECT_EQ(SymExpr::pow(v("x"), 0), c(1));
}

TEST(FxSymExpr, DepthIsBounded) {
  // A leaf has depth 0 and x^2 has depth 1, so x^n is n - 1 levels deep: exponent 1025 lands
  // exactly on the limit of 1024. One more Add around it would be level 1025 and must panic.
  SymExpr deep = SymExpr::pow(v("x"), kMaxSymExprDepth + 1);
  EXPECT_EQ(deep.depth(), kMaxSymExprDepth);
  EXPECT_EQ(panic_message([&] { (void)SymExpr::binop(SymExprOp::Add, deep, c(1)); }),
            "symbolic expression nested deeper than 1024 levels");
  // A hostile exponent aborts at the bound instead of building the power.
  EXPECT_EQ(panic_message([] { (void)SymExpr::pow(v("x"), std::uint64_t{1} << 62); }),
            "symbolic expression nested deeper than 1024 levels");
}

TEST(FxSymExpr, IntoPartsMovesTheOperandsOut) {
  auto [op, left, right] = SymExpr::into_parts(SymExpr::binop(SymExprOp::Mul, c(2), v("n")));
  EXPECT_EQ(op, SymExprOp::Mul);
  EXPECT_EQ(left, c(2));
  EXPECT_EQ(right, v("n"));
}

}  // namespace
}  // namespace npu::fx
