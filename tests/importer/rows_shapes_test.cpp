// The rows of the shape operations, the variances, addmm and the copy with
// an element type.
#include <gtest/gtest.h>

#include "row_cases.hpp"

#include "npu/importer/dispatch.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// Checks the imports of shape operations, variances, addmm and _to_copy against expected text,
// with the weight on defaults and on the order of reads. The rows vary a node by leaving an
// argument out, giving None, or passing by position what is read by keyword. Where a node has two
// faults, the expected message tells which read comes first, so reordering the reads in an
// importer can break a row even though its successful imports stay the same.
TEST(ShapeRows, FlipRollUnsqueezeView) {
  auto x = [] { return node_ref("x"); };
  // Without dims, roll uses [0], but an explicit empty list stays []. view reads size as symbolic
  // expressions even for plain integers, which is why None is reported against Vec<SymExpr>.
  // Constants alone, 4 and 3, fold back to View with [4, 3]; one variable makes the whole list
  // symbolic, so [s0, 3] gives SymView with Var("s0") and Const(3).
  expect_rows({
      {"flip", row("aten::flip").arg(x()).arg(ints_arg({0, 1})), aten_import({0}, {4}, "Flip { dims: [0, 1] }")},
      {"flip without dims", row("aten::flip").arg(x()), "failed to find argument"},
      {"flip dims None", row("aten::flip").arg(x()).arg(none_arg()),
       "incompatible argument type for Vec<i64>, input is None"},
      {"roll (x, [1])", row("aten::roll").arg(x()).arg(ints_arg({1})),
       aten_import({0}, {4}, "Roll { shifts: [1], dims: [0] }")},
      {"roll dims []", row("aten::roll").arg(x()).arg(ints_arg({1})).arg(empty_list_arg()),
       aten_import({0}, {4}, "Roll { shifts: [1], dims: [] }")},
      {"roll without shifts", row("aten::roll").arg(x()), "failed to find argument"},
      {"unsqueeze -1", row("aten::unsqueeze").arg(x()).arg(int_arg(-1)), aten_import({0}, {4}, "Unsqueeze { dim: -1 }")},
      {"view (x, [2, -1])", row("aten::view").arg(x()).arg(ints_arg({2, -1})),
       aten_import({0}, {4}, "View { size: [2, -1] }")},
      {"view constant symbols",
       row("aten::view").arg(x()).arg(syms_arg({fx::SymExpr::constant(4), fx::SymExpr::constant(3)})),
       aten_import({0}, {4}, "View { size: [4, 3] }")},
      {"view (x, [s0, 3])", row("aten::view").arg(x()).arg(syms_arg({fx::SymExpr::var("s0"), fx::SymExpr::constant(3)})),
       aten_import({0}, {4}, "SymView { size: [Var(\"s0\"), Const(3)] }")},
      {"view of the empty list", row("aten::view").arg(x()).arg(empty_list_arg()), aten_import({0}, {4}, "View { size: [] }")},
      {"view without size", row("aten::view").arg(x()), "failed to find argument"},
      {"view size None", row("aten::view").arg(x()).arg(none_arg()),
       "incompatible argument type for Vec<SymExpr>, input is None"},
  });
}

TEST(ShapeRows, Variances) {
  auto x = [] { return node_ref("x"); };
  // var.dim needs dim to be given, if only as None, whereas var.correction accepts its absence.
  // None and the empty list stay apart, as None and Some([]), and so do a correction of 0 and no
  // correction. The last row has None as self and just one registered output; the message names
  // output 1, so both outputs are looked up before self is read.
  expect_rows({
      {"var.dim (x, None)", row("aten::var.dim").arg(x()).arg(none_arg()),
       aten_import({0}, {4}, "VarDim { dim: None, unbiased: true, keepdim: false }")},
      {"var.dim only self", row("aten::var.dim").arg(x()), "failed to find argument"},
      {"var.dim given", row("aten::var.dim").arg(x()).arg(empty_list_arg()).arg(bool_arg(false)).arg(bool_arg(true)),
       aten_import({0}, {4}, "VarDim { dim: Some([]), unbiased: false, keepdim: true }")},
      {"var.correction only self", row("aten::var.correction").arg(x()),
       aten_import({0}, {4}, "VarCorrection { dim: None, correction: None, keepdim: false }")},
      {"var.correction correction 0", row("aten::var.correction").arg(x()).kwarg("correction", int_arg(0)),
       aten_import({0}, {4}, "VarCorrection { dim: None, correction: Some(Int(0)), keepdim: false }")},
      {"var.correction: positionals past dim are not read",
       row("aten::var.correction").arg(x()).arg(ints_arg({1})).arg(int_arg(0)).arg(bool_arg(true)),
       aten_import({0}, {4}, "VarCorrection { dim: Some([1]), correction: None, keepdim: false }")},
      {"var.correction keywords",
       row("aten::var.correction").arg(x()).kwarg("dim", none_arg()).kwarg("correction", float_arg(0.5))
           .kwarg("keepdim", bool_arg(true)),
       aten_import({0}, {4}, "VarCorrection { dim: None, correction: Some(Float(0.5)), keepdim: true }")},
      {"var_mean.correction", row("aten::var_mean.correction").arg(x()).arg(ints_arg({-1})).kwarg("correction", int_arg(1)),
       aten_import({0}, {4, 5}, "VarMeanCorrection { dim: Some([-1]), correction: Some(Int(1)), keepdim: false }")},
      {"var_mean.correction, output 1 missing", row("aten::var_mean.correction").arg(none_arg()),
       "failed to get tensor (PyTorch { node: \"n\", index: 1 })", 1},
  });
}

TEST(ShapeRows, AddmmAndToCopy) {
  auto x = [] { return node_ref("x"); };
  // The count sets how many tensor metas the node has. A count of 0 differs from not calling metas
  // at all: the first fails on the length, the second with "empty tensor_meta".
  auto to_copy = [&](std::size_t metas) { return row("aten::_to_copy").arg(x()).metas(metas); };
  // beta and alpha default to the integer 1, and given values keep their kind. For _to_copy the
  // rows with two faults fix the order self, tensor meta, non_blocking: with no metas and Int(1)
  // as non_blocking, the length of the metas is reported.
  expect_rows({
      {"addmm", row("aten::addmm").arg(x()).arg(node_ref("y")).arg(node_ref("z")),
       aten_import({0, 1, 2}, {4}, "Addmm { beta: Int(1), alpha: Int(1) }")},
      {"addmm beta 0.5, alpha 2",
       row("aten::addmm").arg(x()).arg(node_ref("y")).arg(node_ref("z")).kwarg("beta", float_arg(0.5))
           .kwarg("alpha", int_arg(2)),
       aten_import({0, 1, 2}, {4}, "Addmm { beta: Float(0.5), alpha: Int(2) }")},
      {"addmm: a fourth positional is not beta",
       row("aten::addmm").arg(x()).arg(node_ref("y")).arg(node_ref("z")).arg(int_arg(3)),
       aten_import({0, 1, 2}, {4}, "Addmm { beta: Int(1), alpha: Int(1) }")},
      {"_to_copy: the meta's type, not the dtype argument",
       to_copy(1).kwarg("dtype", dtype_arg(fx::Dtype::Float16)).kwarg("non_blocking", bool_arg(true)),
       aten_import({0}, {4}, "ToCopy { options: TensorOptions { kind: Float, device: Cpu }, non_blocking: true }")},
      {"_to_copy, two tensor metas", to_copy(2), "expected length of tensor_meta is 1, but got 2"},
      {"_to_copy, no tensor meta", row("aten::_to_copy").arg(x()), "empty tensor_meta"},
      {"_to_copy: self before the meta", row("aten::_to_copy").arg(none_arg()), "failed to get tensor index"},
      {"_to_copy: the meta before non_blocking", to_copy(0).kwarg("non_blocking", int_arg(1)),
       "expected length of tensor_meta is 1, but got 0"},
  });
}

}  // namespace
}  // namespace npu::importer
