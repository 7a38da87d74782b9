// The rows of the element-wise functions, matrix products, index reductions,
// running sum and layout operations.
#include <bit>
#include <cstdint>

#include <gtest/gtest.h>

#include "row_cases.hpp"

#include "npu/importer/dispatch.hpp"

namespace npu::importer {
namespace {

using namespace testing;

TEST(ElementwiseRows, OneTensorFamily) {
  // Members of this table must read self alone and print without fields, because the loop below
  // gives them one argument and expects the bare operator name.
  const FamilyMember members[] = {
      {"aten::acosh", "Acosh"}, {"aten::asinh", "Asinh"},       {"aten::atanh", "Atanh"},
      {"aten::asin", "Asin"},   {"aten::atan", "Atan"},         {"aten::bitwise_not", "BitwiseNot"},
      {"aten::ceil", "Ceil"},   {"aten::logical_not", "LogicalNot"}, {"aten::cos", "Cos"},
      {"aten::cosh", "Cosh"},   {"aten::erf", "Erf"},           {"aten::exp", "Exp"},
      {"aten::floor", "Floor"},
  };
  std::vector<RowCase> cases;
  for (const auto& m : members) {
    // Four outputs of "n" are registered by default, at 4 to 7, but these operators take just the
    // first.
    cases.push_back({m.target, row(m.target).arg(node_ref("x")), aten_import({0}, {4}, m.inner)});
    // The name is copied into a std::string because two C string pointers cannot be joined with +.
    cases.push_back({std::string(m.target) + " of None", row(m.target).arg(none_arg()), "failed to get tensor index"});
  }
  // The expected text is written by hand to check the table without the aten_import helper, and y
  // in place of x shows that the input index follows the node.
  cases.push_back({"cos, written out", row("aten::cos").arg(node_ref("y")),
                   "AtenImport { inputs: [TensorIndex(1)], outputs: [TensorIndex(4)], inner: Cos }"});
  // The last 0 registers no output, so output 0 is reported although self is None as well.
  cases.push_back({"the output before the argument", row("aten::cos").arg(none_arg()),
                   "failed to get tensor (PyTorch { node: \"n\", index: 0 })", 0});
  cases.push_back({"cos without self", row("aten::cos"), "failed to find argument"});
  // Nothing has been checked up to this point: the loop just collects cases, and each is imported
  // here in a context of its own.
  expect_rows(std::move(cases));
}

TEST(ElementwiseRows, TwoTensorFamily) {
  // Both operands of these operators end up in the inputs and no field is printed, so one expected
  // form serves the whole table.
  const FamilyMember members[] = {
      {"aten::logical_xor", "LogicalXor"}, {"aten::logical_and", "LogicalAnd"}, {"aten::logical_or", "LogicalOr"},
      {"aten::div.Tensor", "DivTensor"},   {"aten::bmm", "Bmm"},
  };
  std::vector<RowCase> cases;
  for (const auto& m : members) {
    cases.push_back({m.target, row(m.target).arg(node_ref("x")).arg(node_ref("y")), aten_import({0, 1}, {4}, m.inner)});
    // None and an absent second operand are separate errors: the first is found but is no tensor,
    // the second is not found at all.
    cases.push_back({std::string(m.target) + " second None", row(m.target).arg(node_ref("x")).arg(none_arg()),
                     "failed to get tensor index"});
    cases.push_back({std::string(m.target) + " one argument", row(m.target).arg(node_ref("x")),
                     "failed to find argument"});
  }
  // The keyword has to match the parameter name, mat2 for bmm; z is tensor 2, which gives the
  // inputs 0 and 2.
  cases.push_back({"bmm by keyword", row("aten::bmm").arg(node_ref("x")).kwarg("mat2", node_ref("z")),
                   aten_import({0, 2}, {4}, "Bmm")});
  // The constant for the literal comes after the four inputs (0 to 3) and the four registered
  // outputs (4 to 7), so its index is 8.
  cases.push_back({"div.Tensor by literal", row("aten::div.Tensor").arg(node_ref("x")).arg(float_arg(2.0)),
                   aten_import({0, 8}, {4}, "DivTensor")});
  expect_rows(std::move(cases));
}

TEST(ElementwiseRows, LiteralOperandsBecomeConstants) {
  // The expected content is kept as a 64-bit pattern, so that one comparison serves both the
  // integer and the floating constant.
  struct Literal {
    bool floating;
    element::ElementKind kind;
    std::uint64_t bits;
  };
  // The same number 2 is used twice on purpose: as an integer its pattern is 2, as a double it is
  // 0x4000000000000000, so a constant stored in the wrong kind shows up.
  for (const Literal& l : {Literal{false, element::ElementKind::RawInt64, 2},
                           Literal{true, element::ElementKind::Float64, std::bit_cast<std::uint64_t>(2.0)}}) {
    // The context has to outlive the run, because the constant is looked up in its tensors
    // afterwards.
    RowContext cx(1);
    fx::Node node =
        row("aten::div.Tensor").arg(node_ref("x")).arg(l.floating ? float_arg(2.0) : int_arg(2)).build();
    auto r = cx.run(node);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The index is taken from the import and not written as a number, so this check does not
    // depend on how many tensors are registered.
    const auto& c = cx.f.context.tensors.get(r->inputs.at(1));
    EXPECT_EQ(c.element_type, element::ElementType::plain(l.kind));
    EXPECT_TRUE(c.shape.is<shape::kinds::WrappedScalarShape>());
    // Reading the buffer as unsigned 64-bit words gives the raw pattern for both kinds, and the
    // comparison is exact.
    EXPECT_EQ(c.buffer.data<std::uint64_t>()[0], l.bits);
  }
}

TEST(ElementwiseRows, ScalarsBoundsAndCopies) {
  // Returns a new argument on each call, so every node in the table below gets its own reference
  // to x.
  auto x = [] { return node_ref("x"); };
  // In baddbmm, beta and alpha count by keyword alone and default to Int(1). clamp may leave out
  // either bound, and None means the same as absent. clamp.Tensor needs both bounds present,
  // though each may be None; they are stored in the operator as tensor indices while the inputs
  // hold just x. A literal bound becomes constant 8, after four inputs and four outputs.
  // div.Scalar and fill.Scalar have no default for their number. copy and copy_ both list two
  // inputs and default non_blocking to false, but build different operators, and an integer 1 is
  // not accepted for true.
  expect_rows({
      {"baddbmm defaults", row("aten::baddbmm").arg(x()).arg(node_ref("y")).arg(node_ref("z")),
       aten_import({0, 1, 2}, {4}, "Baddbmm { beta: Int(1), alpha: Int(1) }")},
      {"baddbmm beta 0.5", row("aten::baddbmm").arg(x()).arg(node_ref("y")).arg(node_ref("z")).kwarg("beta", float_arg(0.5)),
       aten_import({0, 1, 2}, {4}, "Baddbmm { beta: Float(0.5), alpha: Int(1) }")},
      {"baddbmm: a fourth positional is not beta",
       row("aten::baddbmm").arg(x()).arg(node_ref("y")).arg(node_ref("z")).arg(float_arg(0.5)).kwarg("alpha", bool_arg(true)),
       aten_import({0, 1, 2}, {4}, "Baddbmm { beta: Int(1), alpha: Bool(true) }")},
      {"baddbmm beta a list", row("aten::baddbmm").arg(x()).arg(node_ref("y")).arg(node_ref("z")).kwarg("beta", ints_arg({1})),
       "incompatible argument type for Scalar, input is VecInt([1])"},
      {"clamp min 0", row("aten::clamp").arg(x()).arg(int_arg(0)),
       aten_import({0}, {4}, "Clamp { min: Some(Int(0)), max: None }")},
      {"clamp max None", row("aten::clamp").arg(x()).arg(int_arg(0)).arg(none_arg()),
       aten_import({0}, {4}, "Clamp { min: Some(Int(0)), max: None }")},
      {"clamp by keywords", row("aten::clamp").arg(x()).kwarg("max", float_arg(6.0)),
       aten_import({0}, {4}, "Clamp { min: None, max: Some(Float(6)) }")},
      {"clamp.Tensor (x, None, y)", row("aten::clamp.Tensor").arg(x()).arg(none_arg()).arg(node_ref("y")),
       aten_import({0}, {4}, "ClampTensor { min: None, max: Some(TensorIndex(1)) }")},
      {"clamp.Tensor literal bound", row("aten::clamp.Tensor").arg(x()).arg(int_arg(0)).arg(node_ref("y")),
       aten_import({0}, {4}, "ClampTensor { min: Some(TensorIndex(8)), max: Some(TensorIndex(1)) }")},
      {"clamp.Tensor only self", row("aten::clamp.Tensor").arg(x()), "failed to find argument"},
      {"clamp.Tensor without max", row("aten::clamp.Tensor").arg(x()).arg(none_arg()), "failed to find argument"},
      {"clamp.Tensor of an unregistered bound", row("aten::clamp.Tensor").arg(x()).arg(node_ref("q")).arg(none_arg()),
       "failed to get tensor (PyTorch { node: \"q\", index: 0 })"},
      {"div.Scalar", row("aten::div.Scalar").arg(x()).arg(int_arg(2)), aten_import({0}, {4}, "DivScalar { other: Int(2) }")},
      {"div.Scalar without other", row("aten::div.Scalar").arg(x()), "failed to find argument"},
      {"div.Scalar other None", row("aten::div.Scalar").arg(x()).arg(none_arg()),
       "incompatible argument type for Scalar, input is None"},
      {"fill.Scalar", row("aten::fill.Scalar").arg(x()).arg(float_arg(1.5)),
       aten_import({0}, {4}, "FillScalar { value: Float(1.5) }")},
      {"fill.Scalar without value", row("aten::fill.Scalar").arg(x()), "failed to find argument"},
      {"copy", row("aten::copy").arg(x()).arg(node_ref("y")), aten_import({0, 1}, {4}, "Copy { non_blocking: false }")},
      {"copy non_blocking", row("aten::copy").arg(x()).arg(node_ref("y")).arg(bool_arg(true)),
       aten_import({0, 1}, {4}, "Copy { non_blocking: true }")},
      {"copy_ without non_blocking", row("aten::copy_").arg(x()).arg(node_ref("y")),
       aten_import({0, 1}, {4}, "Copy_ { non_blocking: false }")},
      {"copy_ non_blocking Int", row("aten::copy_").arg(x()).arg(node_ref("y")).kwarg("non_blocking", int_arg(1)),
       "incompatible argument type for bool, input is Int(1)"},
  });
}

// The expected inputs differ within this table: cat keeps its tensors in the operator and has an
// empty input list, while the others list x.
TEST(ElementwiseRows, ReductionsAndLayout) {
  auto x = [] { return node_ref("x"); };
  // For argmax and argmin an absent dim and a None dim both give None, whereas cumsum must be
  // given one and reads dtype by keyword alone. cat needs a list of nodes: None, the empty list
  // and a single node fail, and a one-entry list is fine; its dim defaults to 0. An empty pad is
  // accepted by constant_pad_nd, whose value defaults to Int(0). as_strided requires size and
  // stride, and an absent storage_offset stays None and does not become 0.
  expect_rows({
      {"argmax only self", row("aten::argmax").arg(x()), aten_import({0}, {4}, "Argmax { dim: None, keepdim: false }")},
      {"argmax dim -1 keepdim", row("aten::argmax").arg(x()).arg(int_arg(-1)).arg(bool_arg(true)),
       aten_import({0}, {4}, "Argmax { dim: Some(-1), keepdim: true }")},
      {"argmax dim a list", row("aten::argmax").arg(x()).arg(ints_arg({0})),
       "incompatible argument type for i64, input is VecInt([0])"},
      {"argmin dim None", row("aten::argmin").arg(x()).arg(none_arg()).kwarg("keepdim", bool_arg(true)),
       aten_import({0}, {4}, "Argmin { dim: None, keepdim: true }")},
      {"argmin dim 0", row("aten::argmin").arg(x()).arg(int_arg(0)),
       aten_import({0}, {4}, "Argmin { dim: Some(0), keepdim: false }")},
      {"cumsum", row("aten::cumsum").arg(x()).arg(int_arg(1)), aten_import({0}, {4}, "Cumsum { dim: 1, dtype: None }")},
      {"cumsum without dim", row("aten::cumsum").arg(x()), "failed to find argument"},
      {"cumsum: a third positional is not dtype",
       row("aten::cumsum").arg(x()).arg(int_arg(1)).arg(dtype_arg(fx::Dtype::Float64)),
       aten_import({0}, {4}, "Cumsum { dim: 1, dtype: None }")},
      {"cumsum dtype keyword", row("aten::cumsum").arg(x()).arg(int_arg(1)).kwarg("dtype", dtype_arg(fx::Dtype::Float64)),
       aten_import({0}, {4}, "Cumsum { dim: 1, dtype: Some(Double) }")},
      {"cat three", row("aten::cat").arg(node_list_arg({"x", "y", "z"})),
       aten_import({}, {4}, "Cat { tensors: [TensorIndex(0), TensorIndex(1), TensorIndex(2)], dim: 0 }")},
      {"cat one, dim 1", row("aten::cat").arg(node_list_arg({"w"})).arg(int_arg(1)),
       aten_import({}, {4}, "Cat { tensors: [TensorIndex(3)], dim: 1 }")},
      {"cat of the empty list", row("aten::cat").arg(empty_list_arg()),
       "Failed to transform torch_gm_rs::Argument EmptyList to Vec<TensorIndex>!"},
      {"cat of None", row("aten::cat").arg(none_arg()), "failed to get tensor list"},
      {"cat of one node", row("aten::cat").arg(node_ref("x")),
       "Failed to transform torch_gm_rs::Argument Node(\"x\") to Vec<TensorIndex>!"},
      {"cat without tensors", row("aten::cat").kwarg("dim", int_arg(0)), "failed to find argument"},
      {"cat of an unregistered node", row("aten::cat").arg(node_list_arg({"x", "q"})),
       "failed to get tensor (PyTorch { node: \"q\", index: 0 })"},
      {"constant_pad_nd", row("aten::constant_pad_nd").arg(x()).arg(ints_arg({1, 1})),
       aten_import({0}, {4}, "ConstantPadNd { pad: [1, 1], value: Int(0) }")},
      {"constant_pad_nd empty pad", row("aten::constant_pad_nd").arg(x()).arg(empty_list_arg()).arg(float_arg(-1.5)),
       aten_import({0}, {4}, "ConstantPadNd { pad: [], value: Float(-1.5) }")},
      {"constant_pad_nd pad a tensor", row("aten::constant_pad_nd").arg(x()).arg(node_ref("y")),
       "incompatible argument type for Vec<i64>, input is Node(\"y\")"},
      {"as_strided", row("aten::as_strided").arg(x()).arg(ints_arg({2, 2})).arg(ints_arg({1, 2})),
       aten_import({0}, {4}, "AsStrided { size: [2, 2], stride: [1, 2], storage_offset: None }")},
      {"as_strided offset", row("aten::as_strided").arg(x()).arg(ints_arg({2})).arg(ints_arg({1})).arg(int_arg(3)),
       aten_import({0}, {4}, "AsStrided { size: [2], stride: [1], storage_offset: Some(3) }")},
      {"as_strided without stride", row("aten::as_strided").arg(x()).arg(ints_arg({2})), "failed to find argument"},
  });
}

}  // namespace
}  // namespace npu::importer
