// The rows of the reductions.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "row_cases.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// The returned builder already holds x at position 0, so arguments chained by the callers start at
// position 1. It is constructed before the temporary builder dies at the end of the statement.
NodeBuilder reduction_node(const char* overload) { return std::move(NodeBuilder("n", overload).arg(node_ref("x"))); }

// The text is left open after "inner: ", so each use adds the operator and a closing " }". It
// needs two registered outputs, which take indices 2 and 3 after x and y.
const char* const kTwoOutputs =
    "AtenImport { inputs: [TensorIndex(0)], outputs: [TensorIndex(2), TensorIndex(3)], inner: ";

// The trailing 2 registers both outputs of "n"; cases that leave it out get one output and fail on
// the second.
TEST(ReductionRows, MaxAndMinDim) {
  expect_row("max.dim (x, 1)", reduction_node("aten::max.dim").arg(int_arg(1)),
             std::string(kTwoOutputs) + "MaxDim { dim: 1, keepdim: false } }", 2);
  // A negative dim is passed on as given and is not counted from the end of the shape here.
  expect_row("min.dim (x, -1, true)", reduction_node("aten::min.dim").arg(int_arg(-1)).arg(bool_arg(true)),
             std::string(kTwoOutputs) + "MinDim { dim: -1, keepdim: true } }", 2);
  expect_row("max.dim keyword keepdim", reduction_node("aten::max.dim").kwarg("dim", int_arg(0)).kwarg("keepdim", bool_arg(true)),
             std::string(kTwoOutputs) + "MaxDim { dim: 0, keepdim: true } }", 2);
  expect_row("max.dim without dim", reduction_node("aten::max.dim"), "failed to find argument", 2);
  // dim is a single integer for these overloads, and a one-entry list is not unwrapped to it.
  expect_row("min.dim dim list", reduction_node("aten::min.dim").arg(ints_arg({1})),
             "incompatible argument type for i64, input is VecInt([1])", 2);
  // Both outputs are looked up before anything else: output 1 fails before self.
  expect_row("max.dim, only output 0", reduction_node("aten::max.dim").arg(int_arg(1)),
             "failed to get tensor (PyTorch { node: \"n\", index: 1 })");
  expect_row("max.dim, only output 0, self None", NodeBuilder("n", "aten::max.dim").arg(none_arg()),
             "failed to get tensor (PyTorch { node: \"n\", index: 1 })");
  // With both outputs registered, the same None self as in the case above is now what gets
  // reported.
  expect_row("min.dim self None", NodeBuilder("n", "aten::min.dim").arg(none_arg()).arg(int_arg(1)),
             "failed to get tensor index", 2);
}

TEST(ReductionRows, AmaxAndAmin) {
  // No dim gives [0], not the empty list; a given [] stays [].
  expect_row("amax (x)", reduction_node("aten::amax"), on_x("Amax { dim: [0], keepdim: false }"));
  // The empty list is an argument kind of its own, and it is read as a list of integers without
  // entries.
  expect_row("amax (x, [])", reduction_node("aten::amax").arg(empty_list_arg()), on_x("Amax { dim: [], keepdim: false }"));
  expect_row("amin (x, [1, 2], true)", reduction_node("aten::amin").arg(ints_arg({1, 2})).arg(bool_arg(true)),
             on_x("Amin { dim: [1, 2], keepdim: true }"));
  expect_row("amin keyword dim", reduction_node("aten::amin").kwarg("dim", ints_arg({-1})),
             on_x("Amin { dim: [-1], keepdim: false }"));
  // Leaving dim out gives the default [0], but an explicit None is a type error, unlike in
  // mean.dim.
  expect_row("amax dim None", reduction_node("aten::amax").arg(none_arg()),
             "incompatible argument type for Vec<i64>, input is None");
  // keepdim follows the same rule: absent means false, None is rejected.
  expect_row("amin keepdim None", reduction_node("aten::amin").arg(ints_arg({1})).arg(none_arg()),
             "incompatible argument type for bool, input is None");
}

TEST(ReductionRows, WholeTensorWithElementType) {
  expect_row("mean (x)", reduction_node("aten::mean"), on_x("Mean { dtype: None }"));
  // For dtype an explicit None and an absent keyword give the same result.
  expect_row("mean dtype None", reduction_node("aten::mean").kwarg("dtype", none_arg()), on_x("Mean { dtype: None }"));
  // The debug form uses other names than fx::Dtype: Float64 prints as Double.
  expect_row("mean dtype float64", reduction_node("aten::mean").kwarg("dtype", dtype_arg(fx::Dtype::Float64)),
             on_x("Mean { dtype: Some(Double) }"));
  // dtype is keyword-only: a positional one is never read.
  expect_row("prod positional dtype", reduction_node("aten::prod").arg(dtype_arg(fx::Dtype::Int64)), on_x("Prod { dtype: None }"));
  expect_row("prod dtype int64", reduction_node("aten::prod").kwarg("dtype", dtype_arg(fx::Dtype::Int64)),
             on_x("Prod { dtype: Some(Int64) }"));
  // An integer is not taken as a type code; the keyword has to carry a Dtype argument.
  expect_row("prod dtype 3", reduction_node("aten::prod").kwarg("dtype", int_arg(3)),
             "incompatible argument type for Kind, input is Int(3)");
  expect_row("mean self None", NodeBuilder("n", "aten::mean").arg(none_arg()), "failed to get tensor index");
}

TEST(ReductionRows, OptionalDimList) {
  expect_row("mean.dim (x, [1], true)", reduction_node("aten::mean.dim").arg(ints_arg({1})).arg(bool_arg(true)),
             on_x("MeanDim { dim: Some([1]), keepdim: true, dtype: None }"));
  // dim must be present; None gives none.
  expect_row("mean.dim (x, None)", reduction_node("aten::mean.dim").arg(none_arg()),
             on_x("MeanDim { dim: None, keepdim: false, dtype: None }"));
  // Unlike amax, an absent dim has no default here, so reducing without a dim list takes an
  // explicit None.
  expect_row("mean.dim (x)", reduction_node("aten::mean.dim"), "failed to find argument");
  // Some([]) and None stay distinct, so the operator can still tell an empty list from no list.
  expect_row("mean.dim (x, [])", reduction_node("aten::mean.dim").arg(empty_list_arg()),
             on_x("MeanDim { dim: Some([]), keepdim: false, dtype: None }"));
  // The Float64 at position 3 has no effect and dtype stays None; the next case passes it by
  // keyword and gets Some(Double).
  expect_row("sum.dim_IntList (x, [1], false, Dtype)",
             reduction_node("aten::sum.dim_IntList").arg(ints_arg({1})).arg(bool_arg(false)).arg(dtype_arg(fx::Dtype::Float64)),
             on_x("SumDimIntList { dim: Some([1]), keepdim: false, dtype: None }"));
  expect_row("sum.dim_IntList keyword dtype",
             reduction_node("aten::sum.dim_IntList").arg(ints_arg({0, 1})).kwarg("dtype", dtype_arg(fx::Dtype::Float64)),
             on_x("SumDimIntList { dim: Some([0, 1]), keepdim: false, dtype: Some(Double) }"));
  // A bare integer is not wrapped into a one-entry list: dim 1 has to be written as [1].
  expect_row("sum.dim_IntList dim 1", reduction_node("aten::sum.dim_IntList").arg(int_arg(1)),
             "incompatible argument type for Vec<i64>, input is Int(1)");
}

TEST(ReductionRows, ProdDimInt) {
  // dim is a plain integer here and not an optional list, so it prints as 1 and not as Some([1]).
  expect_row("prod.dim_int (x, 1)", reduction_node("aten::prod.dim_int").arg(int_arg(1)),
             on_x("ProdDimInt { dim: 1, keepdim: false, dtype: None }"));
  // Int32 prints as Int, while Int64 keeps its name in the prod case above.
  expect_row("prod.dim_int keyword dtype",
             reduction_node("aten::prod.dim_int").arg(int_arg(0)).arg(bool_arg(true)).kwarg("dtype", dtype_arg(fx::Dtype::Int32)),
             on_x("ProdDimInt { dim: 0, keepdim: true, dtype: Some(Int) }"));
  expect_row("prod.dim_int keepdim None", reduction_node("aten::prod.dim_int").arg(int_arg(1)).arg(none_arg()),
             "incompatible argument type for bool, input is None");
  expect_row("prod.dim_int without dim", reduction_node("aten::prod.dim_int"), "failed to find argument");
  // None is no way to leave dim out: it fails as a type error, where an absent dim fails as not
  // found.
  expect_row("prod.dim_int dim None", reduction_node("aten::prod.dim_int").arg(none_arg()),
             "incompatible argument type for i64, input is None");
}

}  // namespace
}  // namespace npu::importer
