// The rows of the shape and view copies.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "row_cases.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// Checks the copying variants of view operators one row at a time, through nodes that mostly start
// with x as self. Here x is tensor 0 and the node's outputs begin at tensor 2, so a single-output
// import lists 2 and a three-output one lists 2, 3 and 4. The groups differ in what they stress:
// fixed output counts, outputs taken as far as they are registered, sizes that may be symbolic,
// and a slice whose self is read after its attributes. A trailing number sets how many outputs are
// registered.
NodeBuilder copy_of_x(const char* overload) { return std::move(NodeBuilder("n", overload).arg(node_ref("x"))); }

TEST(ViewCopyRows, FixedArity) {
  expect_row("alias", copy_of_x("aten::alias"), on_x("Alias"));
  expect_row("detach_copy", copy_of_x("aten::detach_copy"), on_x("DetachCopy"));
  expect_row("t_copy", copy_of_x("aten::t_copy"), on_x("TCopy"));
  // An integer literal as self becomes the constant tensor the read adds.
  expect_row("t_copy of a literal", NodeBuilder("n", "aten::t_copy").arg(int_arg(3)),
             "AtenImport { inputs: [TensorIndex(3)], outputs: [TensorIndex(2)], inner: TCopy }");
  expect_row("permute_copy", copy_of_x("aten::permute_copy").arg(ints_arg({1, 0})), on_x("PermuteCopy { dims: [1, 0] }"));
  expect_row("permute_copy without dims", copy_of_x("aten::permute_copy"), "failed to find argument");
  // The negative index is stored as -2; the import does not turn it into a position from the
  // front.
  expect_row("select_copy.int", copy_of_x("aten::select_copy.int").arg(int_arg(0)).arg(int_arg(-2)),
             on_x("SelectCopyInt { dim: 0, index: -2 }"));
  expect_row("select_copy.int without index", copy_of_x("aten::select_copy.int").arg(int_arg(0)),
             "failed to find argument");
  expect_row("squeeze_copy.dim", copy_of_x("aten::squeeze_copy.dim").arg(int_arg(1)), on_x("SqueezeCopyDim { dim: 1 }"));
  expect_row("unsqueeze_copy", copy_of_x("aten::unsqueeze_copy").kwarg("dim", int_arg(-1)),
             on_x("UnsqueezeCopy { dim: -1 }"));
  expect_row("transpose_copy.int", copy_of_x("aten::transpose_copy.int").arg(int_arg(0)).arg(int_arg(1)),
             on_x("TransposeCopyInt { dim0: 0, dim1: 1 }"));
  expect_row("transpose_copy.int without dim1", copy_of_x("aten::transpose_copy.int").arg(int_arg(0)),
             "failed to find argument");
  // The node has neither an argument nor an output, and the message names the output, so the
  // output is looked up before self.
  expect_row("alias, output missing", NodeBuilder("n", "aten::alias"),
             "failed to get tensor (PyTorch { node: \"n\", index: 0 })", 0);
}

TEST(ViewCopyRows, OutputsAsRegistered) {
  // Holds only the head of the expected text; the row below appends the inner operator and the
  // closing brace. std::string is needed there because two character pointers cannot be added.
  const char* three = "AtenImport { inputs: [TensorIndex(0)], outputs: [TensorIndex(2), TensorIndex(3), TensorIndex(4)], ";
  expect_row("split_copy.Tensor, three outputs", copy_of_x("aten::split_copy.Tensor").arg(int_arg(2)),
             std::string(three) + "inner: SplitCopyTensor { split_size: 2, dim: 0 } }", 3);
  // No registered output is no failure: the list is empty.
  expect_row("split_copy.Tensor, no output", copy_of_x("aten::split_copy.Tensor").arg(int_arg(2)),
             "AtenImport { inputs: [TensorIndex(0)], outputs: [], inner: SplitCopyTensor { split_size: 2, dim: 0 } }", 0);
  // The given dim of 1 replaces the default of 0 seen in the split_copy rows.
  expect_row("split_with_sizes_copy", copy_of_x("aten::split_with_sizes_copy").arg(ints_arg({1, 3})).arg(int_arg(1)),
             "AtenImport { inputs: [TensorIndex(0)], outputs: [TensorIndex(2), TensorIndex(3)], inner: "
             "SplitWithSizesCopy { split_sizes: [1, 3], dim: 1 } }",
             2);
  expect_row("unbind_copy.int without dim", copy_of_x("aten::unbind_copy.int"), on_x("UnbindCopyInt { dim: 0 }"));
  // The outputs are not compared with the sizes; the argument failures still count.
  expect_row("split_copy.Tensor without split_size", copy_of_x("aten::split_copy.Tensor"), "failed to find argument", 0);
  // With no outputs registered the list is merely empty, so the import goes on to self and fails
  // there. A fixed-arity operator such as alias would already have failed on output 0.
  expect_row("unbind_copy.int self None", NodeBuilder("n", "aten::unbind_copy.int").arg(none_arg()),
             "failed to get tensor index", 0);

  // The first missing index ends the list: output 2 after a gap is not taken.
  RowContext cx(1);
  // One output was registered by the constructor, as index 0; adding index 2 leaves index 1 as the
  // gap.
  cx.f.output("n", 2);
  fx::Node node = copy_of_x("aten::unbind_copy.int").arg(int_arg(1)).build();
  auto r = cx.run(node);
  // Must be an ASSERT: the next check reads the import through r, which holds none after a
  // failure.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The 2 is the tensor index of output 0, not the output numbered 2, which lies behind the gap.
  EXPECT_EQ(r->outputs, (std::vector{TensorIndex{2}}));
}

TEST(ViewCopyRows, Concretized) {
  expect_row("view_copy [2, 3, 4]", copy_of_x("aten::view_copy").arg(ints_arg({2, 3, 4})),
             on_x("ViewCopy { size: [2, 3, 4] }"));
  // One variable is enough to choose the symbolic operator, and the plain 4 beside it becomes
  // Const(4).
  expect_row("view_copy [s0, 4]",
             copy_of_x("aten::view_copy").arg(syms_arg({fx::SymExpr::var("s0"), fx::SymExpr::constant(4)})),
             on_x("SymViewCopy { size: [Var(\"s0\"), Const(4)] }"));
  expect_row("view_copy without size", copy_of_x("aten::view_copy"), "failed to find argument");
  // The message names Vec<SymExpr> because size is read as symbolic expressions first and reduced
  // to integers afterwards, if it has no variable.
  expect_row("view_copy size None", copy_of_x("aten::view_copy").arg(none_arg()),
             "incompatible argument type for Vec<SymExpr>, input is None");
  // implicit is keyword-only and read after size.
  expect_row("expand_copy [-1, 8]", copy_of_x("aten::expand_copy").arg(ints_arg({-1, 8})),
             on_x("ExpandCopy { size: [-1, 8], implicit: false }"));
  expect_row("expand_copy positional implicit", copy_of_x("aten::expand_copy").arg(ints_arg({-1, 8})).arg(bool_arg(true)),
             on_x("ExpandCopy { size: [-1, 8], implicit: false }"));
  expect_row("expand_copy keyword implicit",
             copy_of_x("aten::expand_copy").arg(ints_arg({4})).kwarg("implicit", bool_arg(true)),
             on_x("ExpandCopy { size: [4], implicit: true }"));
  // Only size turns symbolic; implicit stays a plain bool with the same default.
  expect_row("expand_copy [s0, 8]",
             copy_of_x("aten::expand_copy").arg(syms_arg({fx::SymExpr::var("s0"), fx::SymExpr::constant(8)})),
             on_x("SymExpandCopy { size: [Var(\"s0\"), Const(8)], implicit: false }"));
  expect_row("expand_copy size wrong, implicit None",
             copy_of_x("aten::expand_copy").arg(float_arg(1.0)).kwarg("implicit", none_arg()),
             "incompatible argument type for Vec<SymExpr>, input is Float(1.0)");
}

// Optional and defaulted attributes behave differently here: start and end may be absent or None,
// while dim and step fall back to 0 and 1 when absent. In the symbolic form dim stays a plain
// integer, and the others are wrapped, so a start of 0 becomes Some(Const(0)) and the default step
// becomes Const(1).
TEST(ViewCopyRows, SliceCopyReadsSelfLast) {
  expect_row("slice_copy.Tensor (x)", copy_of_x("aten::slice_copy.Tensor"),
             on_x("SliceCopyTensor { dim: 0, start: None, end: None, step: 1 }"));
  // The positionals after self are dim, start, end and step. The None holds the place of start so
  // that 4 lands in end.
  expect_row("slice_copy.Tensor (x, 1, None, 4, 2)",
             copy_of_x("aten::slice_copy.Tensor").arg(int_arg(1)).arg(none_arg()).arg(int_arg(4)).arg(int_arg(2)),
             on_x("SliceCopyTensor { dim: 1, start: None, end: Some(4), step: 2 }"));
  // One symbolic size keeps the whole operator symbolic.
  expect_row("slice_copy.Tensor end s0",
             copy_of_x("aten::slice_copy.Tensor").arg(int_arg(1)).arg(int_arg(0)).arg(sym_arg("s0")),
             on_x("SymSliceCopyTensor { dim: 1, start: Some(Const(0)), end: Some(Var(\"s0\")), step: Const(1) }"));
  // The attributes fail before self is read.
  expect_row("slice_copy.Tensor wrong dim, self None",
             NodeBuilder("n", "aten::slice_copy.Tensor").arg(none_arg()).arg(float_arg(1.5)),
             "incompatible argument type for i64, input is Float(1.5)");
  // The default step applies only when the argument is absent; an explicit None is converted and
  // refused, unlike for start and end.
  expect_row("slice_copy.Tensor step None", copy_of_x("aten::slice_copy.Tensor").kwarg("step", none_arg()),
             "incompatible argument type for SymExpr, input is None");
  // The dim is valid this time, so the attributes pass and the None in self is finally reached.
  expect_row("slice_copy.Tensor self None", NodeBuilder("n", "aten::slice_copy.Tensor").arg(none_arg()).arg(int_arg(1)),
             "failed to get tensor index");
  expect_row("slice_copy.Tensor output missing", NodeBuilder("n", "aten::slice_copy.Tensor").arg(float_arg(1.5)),
             "failed to get tensor (PyTorch { node: \"n\", index: 0 })", 0);
}

}  // namespace
}  // namespace npu::importer
