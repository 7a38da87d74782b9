// The rows of the element-wise functions, products and distances, and the
// dimension reorderings.
#include <gtest/gtest.h>

#include "row_cases.hpp"

#include "npu/importer/dispatch.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// Builds ATen call nodes argument by argument and checks the text of what their import yields. A
// row pairs a node with one expected string: the debug form of the import if it should succeed, or
// the failure's message if it should not. In the success strings x and y are tensors 0 and 1 and
// the result is tensor 4, while a number literal read as a tensor takes index 8. The tables also
// fix which arguments may be left out and which kinds of value are refused.
TEST(ProductRows, OneTensorFamily) {
  // These operators read self and nothing more, so the expected inner text is a bare name without
  // a braced attribute list.
  const FamilyMember members[] = {
      {"aten::isnan", "Isnan"}, {"aten::log", "Log"},       {"aten::log2", "Log2"},       {"aten::reciprocal", "Reciprocal"},
      {"aten::neg", "Neg"},     {"aten::round", "Round"},   {"aten::relu", "Relu"},       {"aten::rsqrt", "Rsqrt"},
      {"aten::sigmoid", "Sigmoid"}, {"aten::sin", "Sin"},   {"aten::sinh", "Sinh"},       {"aten::sqrt", "Sqrt"},
      {"aten::tan", "Tan"},
  };
  std::vector<RowCase> cases;
  for (const auto& m : members) {
    cases.push_back({m.target, row(m.target).arg(node_ref("x")), aten_import({0}, {4}, m.inner)});
    // None is an argument that is present but is no tensor, so its message differs from the
    // "failed to find argument" of an absent one.
    cases.push_back({std::string(m.target) + " of None", row(m.target).arg(none_arg()), "failed to get tensor index"});
  }
  expect_rows(std::move(cases));
}

// The overload decides what a number becomes: mul.Tensor turns the literal 3 into a constant
// tensor and lists it as second input, while mul.Scalar keeps the number as an attribute with its
// kind and leaves x the only input.
TEST(ProductRows, TwoTensorAndScalarFamilies) {
  auto x = [] { return node_ref("x"); };
  // For _cdist_forward, p must be a float: Int(2) is refused, not widened to 2.0. compute_mode may
  // be None but must be given, so three positionals fail where an explicit None succeeds.
  expect_rows({
      {"mm", row("aten::mm").arg(x()).arg(node_ref("y")), aten_import({0, 1}, {4}, "Mm")},
      {"mm without mat2", row("aten::mm").arg(x()), "failed to find argument"},
      {"mul.Tensor", row("aten::mul.Tensor").arg(x()).arg(node_ref("y")), aten_import({0, 1}, {4}, "MulTensor")},
      {"mul.Tensor by literal", row("aten::mul.Tensor").arg(x()).arg(int_arg(3)), aten_import({0, 8}, {4}, "MulTensor")},
      {"mul.Scalar Int", row("aten::mul.Scalar").arg(x()).arg(int_arg(2)),
       aten_import({0}, {4}, "MulScalar { other: Int(2) }")},
      {"mul.Scalar Float", row("aten::mul.Scalar").arg(x()).arg(float_arg(0.5)),
       aten_import({0}, {4}, "MulScalar { other: Float(0.5) }")},
      {"mul.Scalar Bool", row("aten::mul.Scalar").arg(x()).arg(bool_arg(true)),
       aten_import({0}, {4}, "MulScalar { other: Bool(true) }")},
      {"mul.Scalar without other", row("aten::mul.Scalar").arg(x()), "failed to find argument"},
      {"mul.Scalar other None", row("aten::mul.Scalar").arg(x()).arg(none_arg()),
       "incompatible argument type for Scalar, input is None"},
      {"_cdist_forward", row("aten::_cdist_forward").arg(x()).arg(node_ref("y")).arg(float_arg(2.0)).arg(int_arg(1)),
       aten_import({0, 1}, {4}, "CdistForward { p: 2.0, compute_mode: Some(1) }")},
      {"_cdist_forward compute_mode None",
       row("aten::_cdist_forward").arg(x()).arg(node_ref("y")).arg(float_arg(2.0)).kwarg("compute_mode", none_arg()),
       aten_import({0, 1}, {4}, "CdistForward { p: 2.0, compute_mode: None }")},
      {"_cdist_forward three positional", row("aten::_cdist_forward").arg(x()).arg(node_ref("y")).arg(float_arg(2.0)),
       "failed to find argument"},
      {"_cdist_forward p an integer",
       row("aten::_cdist_forward").arg(x()).arg(node_ref("y")).arg(int_arg(2)).arg(none_arg()),
       "incompatible argument type for f64, input is Int(2)"},
  });
}

// approximate is looked up by keyword alone. Its default "none" covers only absence; an explicit
// None is a failed text conversion.
TEST(ProductRows, Gelu) {
  expect_rows({
      {"only self", row("aten::gelu").arg(node_ref("x")), aten_import({0}, {4}, "Gelu { approximate: \"none\" }")},
      {"a second positional is not approximate", row("aten::gelu").arg(node_ref("x")).arg(node_ref("tanh")),
       aten_import({0}, {4}, "Gelu { approximate: \"none\" }")},
      // The text conversion takes the text a Node argument carries, whatever it says.
      {"approximate as node text", row("aten::gelu").arg(node_ref("x")).kwarg("approximate", node_ref("tanh")),
       aten_import({0}, {4}, "Gelu { approximate: \"tanh\" }")},
      {"approximate None", row("aten::gelu").arg(node_ref("x")).kwarg("approximate", none_arg()),
       "incompatible argument type for String, input is None"},
      {"approximate an Int", row("aten::gelu").arg(node_ref("x")).kwarg("approximate", int_arg(1)),
       "incompatible argument type for String, input is Int(1)"},
  });
}

TEST(ProductRows, Reorderings) {
  auto x = [] { return node_ref("x"); };
  // Dimensions are carried over as given, so the -1 of squeeze.dim is not resolved against a rank.
  // squeeze.dims looks for the keyword dim, which makes dims count as absent, and squeeze.dim
  // wants one integer, so even the one-element list [1] has the wrong type.
  expect_rows({
      {"permute", row("aten::permute").arg(x()).arg(ints_arg({0, 2, 1})),
       aten_import({0}, {4}, "Permute { dims: [0, 2, 1] }")},
      {"permute without dims", row("aten::permute").arg(x()), "failed to find argument"},
      {"repeat", row("aten::repeat").arg(x()).kwarg("repeats", ints_arg({2, 1})),
       aten_import({0}, {4}, "Repeat { repeats: [2, 1] }")},
      {"repeat None", row("aten::repeat").arg(x()).arg(none_arg()),
       "incompatible argument type for Vec<i64>, input is None"},
      {"squeeze.dims by keyword dim", row("aten::squeeze.dims").arg(x()).kwarg("dim", ints_arg({0, 1})),
       aten_import({0}, {4}, "SqueezeDims { dim: [0, 1] }")},
      {"squeeze.dims keyword dims", row("aten::squeeze.dims").arg(x()).kwarg("dims", ints_arg({0, 1})),
       "failed to find argument"},
      {"pixel_shuffle", row("aten::pixel_shuffle").arg(x()).arg(int_arg(2)),
       aten_import({0}, {4}, "PixelShuffle { upscale_factor: 2 }")},
      {"pixel_shuffle without upscale_factor", row("aten::pixel_shuffle").arg(x()), "failed to find argument"},
      {"squeeze.dim", row("aten::squeeze.dim").arg(x()).arg(int_arg(-1)), aten_import({0}, {4}, "SqueezeDim { dim: -1 }")},
      {"squeeze.dim a list", row("aten::squeeze.dim").arg(x()).arg(ints_arg({1})),
       "incompatible argument type for i64, input is VecInt([1])"},
  });
}

}  // namespace
}  // namespace npu::importer
