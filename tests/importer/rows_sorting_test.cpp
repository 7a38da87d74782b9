// The rows of the whole-tensor reductions, element-wise extremes and powers,
// sorting and the activations with parameters.
#include <string>

#include <gtest/gtest.h>

#include "row_cases.hpp"

#include "npu/importer/dispatch.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// Checks the imports of extremes, sorting, powers and parameterised activations by comparing their
// debug text or failure message with an expected string. Most nodes start from a builder that
// already holds the target and x as self, so a row adds just the arguments it is about. A number
// after the expected string sets how many outputs the node has registered: 1 leaves output 1 of
// sort and topk missing, and 0 leaves none. Together with a bad or absent argument, this shows
// whether outputs or arguments are read first.
NodeBuilder sort_x(const char* target) { return row(target).arg(node_ref("x")); }

// The order of lookups differs between operators and decides the message. topk without k reports
// the argument when both outputs exist but output 1 when only one does, so its outputs come first;
// leaky_relu reads its slope first.
TEST(SortingRows, ExtremesSortingPowersAndActivations) {
  // Shared by the sort and topk rows that register a single output: index 0 is then found and
  // index 1 is the first to fail.
  const std::string output_1_missing = "failed to get tensor (PyTorch { node: \"n\", index: 1 })";
  // Positionals after self fill the attributes in order: topk with (2, 1, True, False) gives k 2,
  // dim 1, largest true and sorted false. A keyword can set a later attribute while those before
  // it keep their defaults, as largest does with dim at -1. Defaults have a kind too: hardtanh
  // falls back to the integers -1 and 1, leaky_relu to the float 0.01, and a max_val of True stays
  // Bool(true) and does not become 1.
  expect_rows({
      {"min", sort_x("aten::min"), aten_import({0}, {4}, "Min")},
      {"max", sort_x("aten::max"), aten_import({0}, {4}, "Max")},
      {"any", sort_x("aten::any"), aten_import({0}, {4}, "Any")},
      {"isinf", sort_x("aten::isinf"), aten_import({0}, {4}, "Isinf")},
      {"max of None", row("aten::max").arg(none_arg()), "failed to get tensor index"},
      {"maximum", sort_x("aten::maximum").arg(node_ref("y")), aten_import({0, 1}, {4}, "Maximum")},
      {"minimum by keyword", sort_x("aten::minimum").kwarg("other", node_ref("z")),
       aten_import({0, 2}, {4}, "Minimum")},
      // A number literal becomes a constant tensor after the registered ones.
      {"maximum of a literal", sort_x("aten::maximum").arg(float_arg(0.5)), aten_import({0, 8}, {4}, "Maximum")},
      {"minimum without other", sort_x("aten::minimum"), "failed to find argument"},

      {"sort (x)", sort_x("aten::sort"), aten_import({0}, {4, 5}, "Sort { dim: -1, descending: false }")},
      {"sort (x, 1, True)", sort_x("aten::sort").arg(int_arg(1)).arg(bool_arg(true)),
       aten_import({0}, {4, 5}, "Sort { dim: 1, descending: true }")},
      // Both outputs are looked up first: output 1 fails before self is read.
      {"sort, output 1 missing", row("aten::sort").arg(none_arg()), output_1_missing, 1},
      {"sort descending None", sort_x("aten::sort").arg(int_arg(0)).arg(none_arg()),
       "incompatible argument type for bool, input is None"},
      {"topk (x, 3)", sort_x("aten::topk").arg(int_arg(3)),
       aten_import({0}, {4, 5}, "Topk { k: 3, dim: -1, largest: true, sorted: true }")},
      {"topk (x, 3), keyword largest False", sort_x("aten::topk").arg(int_arg(3)).kwarg("largest", bool_arg(false)),
       aten_import({0}, {4, 5}, "Topk { k: 3, dim: -1, largest: false, sorted: true }")},
      {"topk (x, 3, 0), keyword largest False", sort_x("aten::topk").arg(int_arg(3)).arg(int_arg(0))
                                                    .kwarg("largest", bool_arg(false)),
       aten_import({0}, {4, 5}, "Topk { k: 3, dim: 0, largest: false, sorted: true }")},
      {"topk all five", sort_x("aten::topk").arg(int_arg(2)).arg(int_arg(1)).arg(bool_arg(true)).arg(bool_arg(false)),
       aten_import({0}, {4, 5}, "Topk { k: 2, dim: 1, largest: true, sorted: false }")},
      {"topk without k", sort_x("aten::topk"), "failed to find argument"},
      {"topk, output 1 missing", sort_x("aten::topk"), output_1_missing, 1},

      {"pow.Tensor_Tensor", sort_x("aten::pow.Tensor_Tensor").arg(node_ref("y")),
       aten_import({0, 1}, {4}, "PowTensorTensor")},
      {"pow.Tensor_Tensor exponent None", sort_x("aten::pow.Tensor_Tensor").arg(none_arg()),
       "failed to get tensor index"},
      // The scalar keeps the kind it is given in.
      {"pow.Tensor_Scalar 2", sort_x("aten::pow.Tensor_Scalar").arg(int_arg(2)),
       aten_import({0}, {4}, "PowTensorScalar { exponent: Int(2) }")},
      {"pow.Tensor_Scalar 0.5", sort_x("aten::pow.Tensor_Scalar").arg(float_arg(0.5)),
       aten_import({0}, {4}, "PowTensorScalar { exponent: Float(0.5) }")},
      {"pow.Tensor_Scalar without exponent", sort_x("aten::pow.Tensor_Scalar"), "failed to find argument"},
      {"pow.Tensor_Scalar exponent a list", sort_x("aten::pow.Tensor_Scalar").arg(ints_arg({2})),
       "incompatible argument type for Scalar, input is VecInt([2])"},

      {"hardtanh (x)", sort_x("aten::hardtanh"),
       aten_import({0}, {4}, "Hardtanh { min_val: Int(-1), max_val: Int(1) }")},
      // Given values keep their kind (the debug form writes the float 0.0 as 0).
      {"hardtanh (x, 0.0, 6.0)", sort_x("aten::hardtanh").arg(float_arg(0.0)).arg(float_arg(6.0)),
       aten_import({0}, {4}, "Hardtanh { min_val: Float(0), max_val: Float(6) }")},
      {"hardtanh keyword max_val only", sort_x("aten::hardtanh").kwarg("max_val", bool_arg(true)),
       aten_import({0}, {4}, "Hardtanh { min_val: Int(-1), max_val: Bool(true) }")},
      {"leaky_relu (x)", sort_x("aten::leaky_relu"),
       aten_import({0}, {4}, "LeakyRelu { negative_slope: Float(0.01) }")},
      {"leaky_relu (x, 0.2)", sort_x("aten::leaky_relu").arg(float_arg(0.2)),
       aten_import({0}, {4}, "LeakyRelu { negative_slope: Float(0.2) }")},
      // The slope is read before the output is looked up.
      {"leaky_relu slope None, no output", sort_x("aten::leaky_relu").arg(none_arg()),
       "incompatible argument type for Scalar, input is None", 0},
      {"leaky_relu, no output", sort_x("aten::leaky_relu"),
       "failed to get tensor (PyTorch { node: \"n\", index: 0 })", 0},
  });
}

}  // namespace
}  // namespace npu::importer
