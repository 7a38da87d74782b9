// The rows of tensor creation and symbolic sizes.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "row_cases.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// A creation node with one tensor meta of element type `dtype`.
fx::Node created(NodeBuilder b, fx::Dtype dtype = fx::Dtype::Float32) {
  // One tensor meta must exist before front() is called below, hence metas(1).
  fx::Node node = b.metas(1).build();
  // Creation rows take their element kind from this value, so changing it is how a test chooses
  // the expected kind.
  node.tensor_meta->front().dtype = dtype;
  return node;
}

// "AtenImport { inputs: [], outputs: [TensorIndex(2)], inner: <inner> }".
std::string from_nothing(const std::string& inner) {
  // Creation operators read no tensor, so inputs is empty; the rows expect the node's one output
  // at index 2.
  return "AtenImport { inputs: [], outputs: [TensorIndex(2)], inner: " + inner + " }";
}

// A Float32 meta is printed as "Float", whereas Int64 keeps its width in the text.
const char* const kFloatCpu = "options: TensorOptions { kind: Float, device: Cpu }";

TEST(CreationRows, Arange) {
  auto arange = [](const char* overload) { return NodeBuilder("n", overload); };
  EXPECT_EQ(import_text(created(arange("aten::arange").arg(int_arg(10)))),
            from_nothing(std::string("Arange { end: Int(10), ") + kFloatCpu + " }"));
  // The arguments match the row above; only the meta differs, and the kind follows it.
  EXPECT_EQ(import_text(created(arange("aten::arange").arg(int_arg(10)), fx::Dtype::Int64)),
            from_nothing("Arange { end: Int(10), options: TensorOptions { kind: Int64, device: Cpu } }"));
  // A symbolic end selects the Sym form, with the value printed as an expression instead of a
  // scalar.
  EXPECT_EQ(import_text(created(arange("aten::arange").arg(sym_arg("s0")))),
            from_nothing(std::string("SymArange { end: Var(\"s0\"), ") + kFloatCpu + " }"));
  // A float is neither an integer nor an expression. The error names SymExpr, so the symbolic
  // reading is the one that reports the failure.
  EXPECT_EQ(import_text(created(arange("aten::arange").arg(float_arg(2.5)))),
            "incompatible argument type for SymExpr, input is Float(2.5)");
  EXPECT_EQ(import_text(created(arange("aten::arange.start").arg(int_arg(1)).arg(int_arg(5)))),
            from_nothing(std::string("ArangeStart { start: Int(1), end: Int(5), ") + kFloatCpu + " }"));
  // The single positional argument is taken as start, which leaves end missing.
  EXPECT_EQ(import_text(created(arange("aten::arange.start").arg(int_arg(1)))), "failed to find argument");
  // A missing step becomes Int(1).
  EXPECT_EQ(import_text(created(arange("aten::arange.start_step").arg(int_arg(0)).arg(int_arg(8)))),
            from_nothing(std::string("ArangeStartStep { start: Int(0), end: Int(8), step: Int(1), ") + kFloatCpu + " }"));
  // One symbolic bound is enough to switch the whole row: the plain integers 0 and 2 are then
  // wrapped as Const so that all three have one type.
  EXPECT_EQ(import_text(created(arange("aten::arange.start_step").arg(int_arg(0)).arg(sym_arg("s1")).arg(int_arg(2)))),
            from_nothing(std::string("SymArangeStartStep { start: Const(0), end: Var(\"s1\"), step: Const(2), ") +
                         kFloatCpu + " }"));
  // dtype and the other options are never read; the tensor meta fails last.
  EXPECT_EQ(import_text(created(arange("aten::arange").arg(int_arg(4)).kwarg("dtype", dtype_arg(fx::Dtype::Int64)))),
            from_nothing(std::string("Arange { end: Int(4), ") + kFloatCpu + " }"));
  // The argument is fine here, so the missing meta is what surfaces.
  EXPECT_EQ(import_text(arange("aten::arange").arg(int_arg(4)).build()), "empty tensor_meta");
  // Both argument and meta are missing, and the argument error wins, which shows that arguments
  // are read first.
  EXPECT_EQ(import_text(arange("aten::arange").build()), "failed to find argument");
  // Passing 0 leaves node n without a registered output tensor, so the lookup fails even though
  // its argument and meta are valid.
  EXPECT_EQ(import_text(created(arange("aten::arange").arg(int_arg(4))), 0),
            "failed to get tensor (PyTorch { node: \"n\", index: 0 })");
}

// These rows share two rules: options come from exactly one tensor meta, and a list or value
// argument that is missing is an error, not a default.
TEST(CreationRows, EmptyAndFull) {
  // The element type is the tensor meta's, whatever dtype says.
  EXPECT_EQ(import_text(created(NodeBuilder("n", "aten::empty.memory_format")
                                    .arg(ints_arg({2, 3}))
                                    .kwarg("dtype", dtype_arg(fx::Dtype::Int64)))),
            from_nothing(std::string("EmptyMemoryFormat { size: [2, 3], ") + kFloatCpu + " }"));
  // An empty list is a valid size, that of a tensor without dimensions.
  EXPECT_EQ(import_text(created(NodeBuilder("n", "aten::empty.memory_format").arg(empty_list_arg()))),
            from_nothing(std::string("EmptyMemoryFormat { size: [], ") + kFloatCpu + " }"));
  EXPECT_EQ(import_text(NodeBuilder("n", "aten::empty.memory_format").arg(ints_arg({2})).build()), "empty tensor_meta");
  // Two metas are refused as well as none, because it would be unclear which one gives the element
  // type.
  EXPECT_EQ(import_text(NodeBuilder("n", "aten::empty.memory_format").arg(ints_arg({2})).metas(2).build()),
            "expected length of tensor_meta is 1, but got 2");
  // The size comes before the tensor meta, and is never symbolic.
  EXPECT_EQ(import_text(NodeBuilder("n", "aten::empty.memory_format").build()), "failed to find argument");
  // full accepts a symbolic size further down; this operator reports it as a wrong type.
  EXPECT_EQ(import_text(created(NodeBuilder("n", "aten::empty.memory_format").arg(syms_arg({fx::SymExpr::var("s0")})))),
            "incompatible argument type for Vec<i64>, input is VecSymExpr([Var(\"s0\")])");
  EXPECT_EQ(import_text(created(NodeBuilder("n", "aten::empty_strided").arg(ints_arg({2, 3})).arg(ints_arg({3, 1})),
                                fx::Dtype::Bfloat16)),
            from_nothing("EmptyStrided { size: [2, 3], stride: [3, 1], options: TensorOptions { kind: BFloat16, "
                         "device: Cpu } }"));
  // The stride has no default derived from the size.
  EXPECT_EQ(import_text(created(NodeBuilder("n", "aten::empty_strided").arg(ints_arg({2, 3})))),
            "failed to find argument");

  // The fill value keeps the type it was given: Float(0.5) here, Int(1) and Bool(true) in later
  // rows, whatever the element kind.
  EXPECT_EQ(import_text(created(NodeBuilder("n", "aten::full").arg(ints_arg({2, 3})).arg(float_arg(0.5)))),
            from_nothing(std::string("Full { size: [2, 3], fill_value: Float(0.5), ") + kFloatCpu + " }"));
  // One variable makes the whole size symbolic, so the 3 is printed as Const(3).
  EXPECT_EQ(import_text(created(NodeBuilder("n", "aten::full")
                                    .arg(syms_arg({fx::SymExpr::var("s0"), fx::SymExpr::constant(3)}))
                                    .arg(int_arg(1)))),
            from_nothing(std::string("SymFull { size: [Var(\"s0\"), Const(3)], fill_value: Int(1), ") + kFloatCpu + " }"));
  EXPECT_EQ(import_text(created(NodeBuilder("n", "aten::full").arg(ints_arg({2, 3})))), "failed to find argument");
  // The size is not stored, since x is an input of the operator; the element kind still comes from
  // this node's own meta.
  EXPECT_EQ(import_text(created(NodeBuilder("n", "aten::full_like").arg(node_ref("x")).arg(bool_arg(true)))),
            on_x(std::string("FullLike { fill_value: Bool(true), ") + kFloatCpu + " }"));
  EXPECT_EQ(import_text(created(NodeBuilder("n", "aten::full_like").arg(none_arg()).arg(bool_arg(true)))),
            "failed to get tensor index");
  // The node also has no tensor meta, yet the scalar error is reported, so the fill value is read
  // before the options.
  EXPECT_EQ(import_text(NodeBuilder("n", "aten::full_like").arg(node_ref("x")).arg(none_arg()).build()),
            "incompatible argument type for Scalar, input is None");
}

TEST(CreationRows, Expand) {
  // The third positional argument is true but implicit comes out false: it is read by keyword
  // only, as the next row confirms. The -1 in the size is passed through unresolved.
  expect_row("expand (x, [4, -1], true)", NodeBuilder("n", "aten::expand").arg(node_ref("x")).arg(ints_arg({4, -1})).arg(bool_arg(true)),
             on_x("Expand { size: [4, -1], implicit: false }"));
  expect_row("expand keyword implicit",
             NodeBuilder("n", "aten::expand").arg(node_ref("x")).arg(ints_arg({4})).kwarg("implicit", bool_arg(true)),
             on_x("Expand { size: [4], implicit: true }"));
  // A single variable again selects the symbolic variant, with 4 wrapped as Const(4).
  expect_row("expand [s0, 4]",
             NodeBuilder("n", "aten::expand").arg(node_ref("x")).arg(syms_arg({fx::SymExpr::var("s0"), fx::SymExpr::constant(4)})),
             on_x("SymExpand { size: [Var(\"s0\"), Const(4)], implicit: false }"));
  // An empty list takes the plain variant, not the symbolic one.
  expect_row("expand []", NodeBuilder("n", "aten::expand").arg(node_ref("x")).arg(empty_list_arg()),
             on_x("Expand { size: [], implicit: false }"));
  // implicit is read before size.
  expect_row("expand implicit None, size None",
             NodeBuilder("n", "aten::expand").arg(node_ref("x")).arg(none_arg()).kwarg("implicit", none_arg()),
             "incompatible argument type for bool, input is None");
  expect_row("expand without size", NodeBuilder("n", "aten::expand").arg(node_ref("x")), "failed to find argument");
  // The size is missing too, but the error is about self, so self is read first.
  expect_row("expand self None", NodeBuilder("n", "aten::expand").arg(none_arg()), "failed to get tensor index");
}

}  // namespace
}  // namespace npu::importer
