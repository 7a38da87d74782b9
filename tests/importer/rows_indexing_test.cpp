// The rows of indexing, slicing, scatter and split, of the factories whose
// options come from the tensor meta, and of the index and scatter operators
// along one dimension.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "row_cases.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// Checks how nodes for indexing, slicing, scatter, split and tensor factories are turned into
// operators, or which error they give. A row chains arguments onto row() or factory(), and
// expect_rows() receives the table with the expected import or error text beside each node. The
// references x, y and z resolve to tensor indices 0, 1 and 2, and the outputs of the node start at
// 4. A number at the end of a row sets how many outputs are registered. Several rows hold two
// mistakes at once, so the error that comes back shows which value is read first.
fx::Argument optional_nodes_arg(std::vector<std::optional<std::string>> names) {
  // A nullopt entry is a None index and keeps its place in the list: {nullopt, "y"} must import as
  // [None, Some(TensorIndex(1))].
  return fx::Argument(fx::arg::OptionalNodeList{std::move(names)});
}

// These are functions rather than shared constants, so each use in a table gets an argument of its
// own.
fx::Argument x() { return node_ref("x"); }
fx::Argument y() { return node_ref("y"); }
fx::Argument z() { return node_ref("z"); }

// Several rows pin the order of reading by giving two bad values. In index_put, indices 3 and
// values None are both wrong, and the tensor error shows that values comes first. In slice.Tensor,
// self None with dim 1.5 gives the i64 error, so the dimension is converted before self is
// resolved. Correcting either value in such a row would leave it passing or failing for another
// reason and lose the check on order.
TEST(IndexingRows, IndexSliceSelectAndSplit) {
  // Node n is the one under test and index 0 is its first output, so this text belongs to rows
  // that register 0 outputs. The slice.Tensor row also has 1.5 as self, which is no tensor; the
  // output must be looked up before self for this message to come back.
  const std::string missing_output = "failed to get tensor (PyTorch { node: \"n\", index: 0 })";
  // An argument left out and an argument given as None are different cases. For index.Tensor, None
  // imports as indices: None, while leaving the list out fails. One symbolic bound changes the
  // whole slice: with end s0 the operator becomes SymSliceTensor, start 0 turns into Const(0) and
  // the default step into Const(1), while dim stays a plain 0. For split_with_sizes the two sizes
  // [2, 2] are imported with three outputs, so the number of sizes is not matched against the
  // number of outputs.
  expect_rows({
      // The index tensors stay in the field; self is the only input.
      {"index.Tensor (x, [None, y])", row("aten::index.Tensor").arg(x()).arg(optional_nodes_arg({std::nullopt, "y"})),
       aten_import({0}, {4}, "IndexTensor { indices: Some([None, Some(TensorIndex(1))]) }")},
      {"index.Tensor (x, [y, z])", row("aten::index.Tensor").arg(x()).arg(node_list_arg({"y", "z"})),
       aten_import({0}, {4}, "IndexTensor { indices: Some([Some(TensorIndex(1)), Some(TensorIndex(2))]) }")},
      {"index.Tensor indices None", row("aten::index.Tensor").arg(x()).arg(none_arg()),
       aten_import({0}, {4}, "IndexTensor { indices: None }")},
      {"index.Tensor without indices", row("aten::index.Tensor").arg(x()), "failed to find argument"},
      {"index.Tensor indices 3", row("aten::index.Tensor").arg(x()).arg(int_arg(3)),
       "Failed to transform torch_gm_rs::Argument Int(3) to Vec<Option<TensorIndex>>!"},
      {"index.Tensor of an unregistered index", row("aten::index.Tensor").arg(x()).arg(node_list_arg({"u"})),
       "failed to get tensor (PyTorch { node: \"u\", index: 0 })"},
      {"index.Tensor output missing", row("aten::index.Tensor").arg(x()).arg(none_arg()), missing_output, 0},

      // index_put reads values (2) before indices (1).
      {"index_put (x, [y], z)", row("aten::index_put").arg(x()).arg(node_list_arg({"y"})).arg(z()),
       aten_import({0, 2}, {4}, "IndexPut { indices: Some([Some(TensorIndex(1))]), accumulate: false }")},
      {"index_put accumulate",
       row("aten::index_put").arg(x()).arg(none_arg()).arg(z()).kwarg("accumulate", bool_arg(true)),
       aten_import({0, 2}, {4}, "IndexPut { indices: None, accumulate: true }")},
      {"index_put values None, indices 3", row("aten::index_put").arg(x()).arg(int_arg(3)).arg(none_arg()),
       "failed to get tensor index"},
      {"index_put without indices", row("aten::index_put").arg(x()).kwarg("values", z()), "failed to find argument"},

      {"select.int (x, 1, -1)", row("aten::select.int").arg(x()).arg(int_arg(1)).arg(int_arg(-1)),
       aten_import({0}, {4}, "SelectInt { dim: 1, index: -1 }")},
      {"select.int without index", row("aten::select.int").arg(x()).arg(int_arg(1)), "failed to find argument"},

      // slice.Tensor reads its bounds as sizes, then self.
      {"slice.Tensor (x)", row("aten::slice.Tensor").arg(x()),
       aten_import({0}, {4}, "SliceTensor { dim: 0, start: None, end: None, step: 1 }")},
      {"slice.Tensor open end", row("aten::slice.Tensor").arg(x()).arg(int_arg(1)).arg(int_arg(1))
           .arg(int_arg(9223372036854775807)).arg(int_arg(2)),
       aten_import({0}, {4}, "SliceTensor { dim: 1, start: Some(1), end: Some(9223372036854775807), step: 2 }")},
      {"slice.Tensor (x, 0, 0, s0)",
       row("aten::slice.Tensor").arg(x()).arg(int_arg(0)).arg(int_arg(0)).arg(sym_arg("s0")),
       aten_import({0}, {4},
                   "SymSliceTensor { dim: 0, start: Some(Const(0)), end: Some(Var(\"s0\")), step: Const(1) }")},
      {"slice.Tensor (None, 1.5)", row("aten::slice.Tensor").arg(none_arg()).arg(float_arg(1.5)),
       "incompatible argument type for i64, input is Float(1.5)"},
      {"slice.Tensor self None", row("aten::slice.Tensor").arg(none_arg()), "failed to get tensor index"},
      {"slice.Tensor output missing", row("aten::slice.Tensor").arg(float_arg(1.5)), missing_output, 0},

      // slice_scatter reads plain integers: a symbolic bound fails.
      {"slice_scatter (x, y)", row("aten::slice_scatter").arg(x()).arg(y()),
       aten_import({0, 1}, {4}, "SliceScatter { dim: 0, start: None, end: None, step: 1 }")},
      {"slice_scatter (x, y, 1, None, 4, 2)",
       row("aten::slice_scatter").arg(x()).arg(y()).arg(int_arg(1)).arg(none_arg()).arg(int_arg(4)).arg(int_arg(2)),
       aten_import({0, 1}, {4}, "SliceScatter { dim: 1, start: None, end: Some(4), step: 2 }")},
      {"slice_scatter step None", row("aten::slice_scatter").arg(x()).arg(y()).kwarg("step", none_arg()),
       "incompatible argument type for i64, input is None"},
      {"slice_scatter end s0", row("aten::slice_scatter").arg(x()).arg(y()).kwarg("end", sym_arg("s0")),
       "incompatible argument type for i64, input is SymExpr(Var(\"s0\"))"},

      {"select_scatter (x, y, 0, 1)", row("aten::select_scatter").arg(x()).arg(y()).arg(int_arg(0)).arg(int_arg(1)),
       aten_import({0, 1}, {4}, "SelectScatter { dim: 0, index: 1 }")},
      {"select_scatter without index", row("aten::select_scatter").arg(x()).arg(y()).arg(int_arg(0)),
       "failed to find argument"},

      // split_with_sizes takes the outputs as registered, none included.
      {"split_with_sizes, three outputs", row("aten::split_with_sizes").arg(x()).arg(ints_arg({2, 2})),
       aten_import({0}, {4, 5, 6}, "SplitWithSizes { split_sizes: [2, 2], dim: 0 }"), 3},
      {"split_with_sizes, no output", row("aten::split_with_sizes").arg(x()).arg(ints_arg({2, 2})).arg(int_arg(1)),
       aten_import({0}, {}, "SplitWithSizes { split_sizes: [2, 2], dim: 1 }"), 0},
      {"split_with_sizes without sizes", row("aten::split_with_sizes").arg(x()), "failed to find argument", 0},
  });
}

// A factory node with one tensor meta of element type `dtype`.
NodeBuilder factory(const char* overload, fx::Dtype dtype = fx::Dtype::Float32) {
  // The builder is returned by value, and it is filled from the temporary made by row() before
  // that temporary is destroyed. Returning a reference here would leave the caller with a dead
  // object.
  return std::move(row(overload).meta(meta_of({2, 3}, dtype)));
}

// The size comes from the argument and the element type from the meta, and the two are not
// compared: factory() gives a meta of shape [2, 3], yet randn still imports size [4] and randperm
// n 5. The type names change on the way, Float32 to Float and Float64 to Double, while Int64 keeps
// its name.
TEST(FactoryRows, OptionsFromTheTensorMeta) {
  // This holds the field name as well as its value, so a row can append it straight after the size
  // or scalar. It matches the Float32 default of factory(); rows that pass another dtype spell out
  // their own options.
  const std::string float_cpu = "options: TensorOptions { kind: Float, device: Cpu }";
  // A node with no meta at all and a node with a meta list of length 0 give different errors, so
  // row() without meta and metas(0) are both needed. The length must be exactly 1, which is why 2
  // entries fail too. For scalar_tensor the number keeps its own kind whatever the options say:
  // 1.5 is stored as Float(1.5) and 3 as Int(3).
  expect_rows({
      {"rand ([2, 3])", factory("aten::rand").arg(ints_arg({2, 3})),
       aten_import({}, {4}, "Rand { size: [2, 3], " + float_cpu + " }")},
      // The keyword dtype is never read: the meta's element type holds.
      {"randn, keyword dtype",
       factory("aten::randn", fx::Dtype::Float64).arg(ints_arg({4})).kwarg("dtype", dtype_arg(fx::Dtype::Int64)),
       aten_import({}, {4}, "Randn { size: [4], options: TensorOptions { kind: Double, device: Cpu } }")},
      {"scalar_tensor 1.5", factory("aten::scalar_tensor").arg(float_arg(1.5)),
       aten_import({}, {4}, "ScalarTensor { s: Float(1.5), " + float_cpu + " }")},
      {"scalar_tensor 3", factory("aten::scalar_tensor", fx::Dtype::Int64).arg(int_arg(3)),
       aten_import({}, {4}, "ScalarTensor { s: Int(3), options: TensorOptions { kind: Int64, device: Cpu } }")},
      {"randperm 5", factory("aten::randperm", fx::Dtype::Int64).arg(int_arg(5)),
       aten_import({}, {4}, "Randperm { n: 5, options: TensorOptions { kind: Int64, device: Cpu } }")},
      // The first argument fails before the meta is looked at.
      {"randperm without n, no meta", row("aten::randperm"), "failed to find argument"},
      {"rand size None", factory("aten::rand").arg(none_arg()),
       "incompatible argument type for Vec<i64>, input is None"},
      {"rand without meta", row("aten::rand").arg(ints_arg({2})), "empty tensor_meta"},
      {"rand, two meta entries", row("aten::rand").arg(ints_arg({2})).metas(2),
       "expected length of tensor_meta is 1, but got 2"},
      {"randn, no meta entry", row("aten::randn").arg(ints_arg({2})).metas(0),
       "expected length of tensor_meta is 1, but got 0"},
      {"scalar_tensor output missing", factory("aten::scalar_tensor").arg(int_arg(1)),
       "failed to get tensor (PyTorch { node: \"n\", index: 0 })", 0},
  });
}

// The dimension stands at position 1, before the index and source tensors, but it is read after
// them. The row for scatter.src shows this with dim 1.0 and src None, both invalid: the error is
// about the tensor, not the integer. The index_select row does the same with a None index and no
// dim.
TEST(IndexScatterRows, DimensionReadAfterTheTensors) {
  // Fills positions 0 to 3, so the next positional argument a row adds lands on reduce at position
  // 4. Each call builds a new node, and arguments added for one row do not reach the next.
  auto scatter_reduce = [] { return row("aten::scatter_reduce.two").arg(x()).arg(int_arg(1)).arg(y()).arg(z()); };
  // Flags such as sparse_grad and include_self are taken by keyword. An extra positional value is
  // ignored without an error, so the sixth positional false leaves include_self at its default
  // true. In the scatter_add row the literal 2 gets tensor index 8, because x, y, z and w hold 0
  // to 3 and the output slots 4 to 7. The reduce text arrives as a node reference whose name is
  // stored as it is; no tensor called sum has to exist.
  expect_rows({
      {"gather (x, 1, y)", row("aten::gather").arg(x()).arg(int_arg(1)).arg(y()),
       aten_import({0, 1}, {4}, "Gather { dim: 1, sparse_grad: false }")},
      {"gather keyword sparse_grad",
       row("aten::gather").arg(x()).arg(int_arg(1)).arg(y()).kwarg("sparse_grad", bool_arg(true)),
       aten_import({0, 1}, {4}, "Gather { dim: 1, sparse_grad: true }")},
      {"gather: a fourth positional is not sparse_grad",
       row("aten::gather").arg(x()).arg(int_arg(1)).arg(y()).arg(bool_arg(true)),
       aten_import({0, 1}, {4}, "Gather { dim: 1, sparse_grad: false }")},
      {"gather without dim", row("aten::gather").arg(x()).kwarg("index", y()), "failed to find argument"},
      {"gather output missing", row("aten::gather").arg(x()).arg(int_arg(1)).arg(y()),
       "failed to get tensor (PyTorch { node: \"n\", index: 0 })", 0},

      {"index_select (x, 0, y)", row("aten::index_select").arg(x()).arg(int_arg(0)).arg(y()),
       aten_import({0, 1}, {4}, "IndexSelect { dim: 0 }")},
      // The index fails before the missing dim.
      {"index_select index None, no dim", row("aten::index_select").arg(x()).kwarg("index", none_arg()),
       "failed to get tensor index"},

      {"scatter.src (x, 1, y, z)", row("aten::scatter.src").arg(x()).arg(int_arg(1)).arg(y()).arg(z()),
       aten_import({0, 1, 2}, {4}, "ScatterSrc { dim: 1 }")},
      {"scatter.src dim wrong, src None",
       row("aten::scatter.src").arg(x()).arg(float_arg(1.0)).arg(y()).arg(none_arg()),
       "failed to get tensor index"},
      {"scatter.value (x, 1, y, 1.5)", row("aten::scatter.value").arg(x()).arg(int_arg(1)).arg(y()).arg(float_arg(1.5)),
       aten_import({0, 1}, {4}, "ScatterValue { dim: 1, value: Float(1.5) }")},
      {"scatter.value 0", row("aten::scatter.value").arg(x()).arg(int_arg(1)).arg(y()).arg(int_arg(0)),
       aten_import({0, 1}, {4}, "ScatterValue { dim: 1, value: Int(0) }")},
      {"scatter.value without value", row("aten::scatter.value").arg(x()).arg(int_arg(1)).arg(y()),
       "failed to find argument"},
      // A number literal as src becomes a constant tensor after the outputs.
      {"scatter_add, src a literal", row("aten::scatter_add").arg(x()).arg(int_arg(0)).arg(y()).arg(int_arg(2)),
       aten_import({0, 1, 8}, {4}, "ScatterAdd { dim: 0 }")},

      // The text reduce is stored as carried, a name of no reduction included.
      {"scatter_reduce.two, reduce sum", scatter_reduce().arg(node_ref("sum")),
       aten_import({0, 1, 2}, {4}, "ScatterReduceTwo { dim: 1, reduce: \"sum\", include_self: true }")},
      {"scatter_reduce.two, reduce of no reduction",
       scatter_reduce().arg(node_ref("median")).kwarg("include_self", bool_arg(false)),
       aten_import({0, 1, 2}, {4}, "ScatterReduceTwo { dim: 1, reduce: \"median\", include_self: false }")},
      {"scatter_reduce.two: a sixth positional is not include_self",
       scatter_reduce().arg(node_ref("amax")).arg(bool_arg(false)),
       aten_import({0, 1, 2}, {4}, "ScatterReduceTwo { dim: 1, reduce: \"amax\", include_self: true }")},
      {"scatter_reduce.two without reduce", scatter_reduce(), "failed to find argument"},
      // A str arrives as a Value, which is no text without the host's text reader.
      {"scatter_reduce.two, reduce a str", scatter_reduce().arg(fx::Argument(fx::arg::Value{fx::ObjectHandle()})),
       "incompatible argument type for String, input is Value(Py(0x0))"},
  });
}

}  // namespace
}  // namespace npu::importer
