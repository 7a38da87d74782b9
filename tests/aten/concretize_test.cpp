/*
 * Checks how operators with symbolic fields turn into their concrete twins once variables are
 * bound. `concretize_with` has three outcomes: an error when a variable stays unbound, an empty
 * optional when the operator has no twin, and the twin otherwise. `try_concretize` takes no
 * bindings and folds the first two into returning the operator unchanged. A table covers
 * hand-written cases, and a sweep over the fixture's operators checks the same rules against
 * `concrete_twin`.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"

#include "npu/aten/aten_ops.hpp"
#include "npu/aten/testing/aten_ops_fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"

namespace npu::aten {
namespace {

using base::debug_string;
using symbolic::BinOpKind;
using symbolic::SymExpr;

using testing::c;
SymExpr v(const char* name) { return SymExpr::var(name); }
// Unrelated to any symbol, so the expected operators can use the same value to show that the
// options are carried over.
TensorOptions options() { return TensorOptions{TorchDtype::Int64, TorchDevice::cuda(1)}; }

TEST(AtenConcretize, Table) {
  struct Case {
    AtenOperator op;
    Bindings bindings;
    AtenOperator expected;
  };
  // The table covers constants, bound variables, expressions that need evaluation (2 + 3 gives 5),
  // absent optional fields and an empty size list. A size of -1 passes through as an ordinary
  // number, and a binding that no field uses is ignored.
  const Case cases[] = {
      {ops::SymView{{c(2), c(3)}}, {}, ops::View{{2, 3}}},
      {ops::SymView{{v("s0"), c(3)}}, {{"s0", 4}}, ops::View{{4, 3}}},
      {ops::SymViewCopy{{}}, {}, ops::ViewCopy{{}}},
      {ops::SymView{{c(-1), v("s0")}}, {{"s0", 5}}, ops::View{{-1, 5}}},
      {ops::SymSliceTensor{1, std::nullopt, v("s1"), c(1)}, {{"s1", 10}}, ops::SliceTensor{1, std::nullopt, 10, 1}},
      {ops::SymSliceCopyTensor{0, c(2), std::nullopt, v("k")}, {{"k", 3}},
       ops::SliceCopyTensor{0, 2, std::nullopt, 3}},
      {ops::SymArange{SymExpr::binop(BinOpKind::Add, c(2), c(3)), options()}, {},
       ops::Arange{AtenScalar::integer(5), options()}},
      {ops::SymArangeStart{c(1), v("n"), options()}, {{"n", 7}},
       ops::ArangeStart{AtenScalar::integer(1), AtenScalar::integer(7), options()}},
      {ops::SymArangeStartStep{c(0), c(9), c(3), options()}, {},
       ops::ArangeStartStep{AtenScalar::integer(0), AtenScalar::integer(9), AtenScalar::integer(3), options()}},
      {ops::SymExpand{{v("b"), c(-1)}, true}, {{"b", 2}, {"unused", 9}}, ops::Expand{{2, -1}, true}},
      {ops::SymExpandCopy{{SymExpr::binop(BinOpKind::Mul, v("b"), c(4))}, false}, {{"b", 2}},
       ops::ExpandCopy{{8}, false}},
      {ops::SymFull{{v("s0"), c(2)}, AtenScalar::floating(0.5), options()}, {{"s0", 3}},
       ops::Full{{3, 2}, AtenScalar::floating(0.5), options()}},
  };
  for (const auto& t : cases) {
    auto result = t.op.concretize_with(t.bindings);
    // The outer check is for an error, the next one for a twin; both must hold before `**result`
    // may be read.
    ASSERT_TRUE(result.has_value()) << debug_string(t.op) << ": " << result.error().message();
    ASSERT_TRUE(result->has_value()) << debug_string(t.op);
    // The texts are compared as well as the values, so that a mismatch shows readable fields.
    EXPECT_EQ(debug_string(**result), debug_string(t.expected));
    EXPECT_TRUE(**result == t.expected);
  }
}

TEST(AtenConcretize, UnboundStaysSymbolic) {
  const AtenOperator op = ops::SymView{{v("s0"), c(3)}};
  // `s0` has no binding, which is an error and not an empty optional: the operator has a twin that
  // cannot be built yet.
  auto result = op.concretize_with({});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "SymExpr is not a constant");
  EXPECT_TRUE(AtenOperator(op).try_concretize() == op);
  // With constants only, try_concretize gives the twin.
  EXPECT_TRUE(AtenOperator(ops::SymView{{c(2), c(3)}}).try_concretize() == AtenOperator(ops::View{{2, 3}}));
  // The first failing field decides; nothing partial is returned.
  const AtenOperator slice = ops::SymSliceTensor{0, v("a"), v("b"), c(1)};
  // `b` is bound but `a` is not, so the call fails although the other fields could be resolved.
  auto partial = slice.concretize_with({{"b", 1}});
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().message(), "SymExpr is not a constant");
}

TEST(AtenConcretize, NotSymbolic) {
  // Bindings are given on purpose: they must not turn an operator without symbolic fields into an
  // error or a twin. The default-constructed operator is held to the same rule.
  for (const AtenOperator& op : {AtenOperator(ops::Relu{}), AtenOperator(ops::View{{1}}), AtenOperator()}) {
    auto result = op.concretize_with({{"s0", 1}});
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value()) << debug_string(op);
    EXPECT_TRUE(AtenOperator(op).try_concretize() == op);
  }
}

// Over the whole set: exactly the ten twins concretize, to their concrete
// variant, once every sample variable is bound; the twin keeps the fields
// that are not symbolic.
TEST(AtenConcretize, EveryVariant) {
  Bindings all;
  // Gives `s0` to `s15` the values 100 to 115, all different, so that a value in the result
  // reveals its variable.
  for (int i = 0; i < 16; ++i) all[fmt::format("s{}", i)] = 100 + i;
  for (bool present : {true, false}) {
    std::size_t twins = 0;
    for (const auto& op : aten_fixture(present)) {
      auto result = op.concretize_with(all);
      ASSERT_TRUE(result.has_value()) << debug_string(op);
      auto expected_kind = concrete_twin(op.kind());
      // Compares presence in both directions: an operator with a twin must concretize, and one
      // without must give an empty optional.
      ASSERT_EQ(result->has_value(), expected_kind.has_value()) << debug_string(op);
      if (!expected_kind) continue;
      ++twins;
      EXPECT_EQ((*result)->kind(), *expected_kind);
      EXPECT_EQ((*result)->overload(), op.overload());
      EXPECT_TRUE((*result)->inputs().empty());
      // Without bindings the sample variables stay: the operator is unchanged.
      EXPECT_TRUE(AtenOperator(op).try_concretize() == op);
    }
    // The count keeps the loop from passing when twins are missing from both the fixture and
    // `concrete_twin`.
    EXPECT_EQ(twins, 10u);
  }
  // The variant's number serves as the index, so this relies on the fixture listing its operators
  // in the order of `AtenVariant`. In the expected text, 102 is the value bound to `s2`, while the
  // fill value and options come through unchanged.
  auto full = aten_fixture(true)[static_cast<std::size_t>(AtenVariant::SymFull)].concretize_with(all);
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_EQ(debug_string(**full),
            "Full { size: [2, 102], fill_value: Float(3.5), options: TensorOptions { kind: Half, device: Cuda(4) } }");
}

}  // namespace
}  // namespace npu::aten
