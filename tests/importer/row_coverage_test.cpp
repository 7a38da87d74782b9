// Which overloads of the set have an importer row.
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "row_cases.hpp"

#include "npu/aten/shape_rules.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// The overloads whose importers are not built yet: the remaining
// element-wise, reduction, sorting and activation operators, and pooling,
// padding, upsampling and col2im.
const std::set<std::string> kWithoutRow = {
    "aten::min", "aten::max", "aten::maximum", "aten::minimum", "aten::sort", "aten::topk", "aten::any",
    "aten::pow.Tensor_Tensor", "aten::pow.Tensor_Scalar", "aten::hardtanh", "aten::leaky_relu", "aten::isinf",
    "aten::_adaptive_avg_pool2d", "aten::_adaptive_avg_pool2d_backward", "aten::_adaptive_avg_pool3d",
    "aten::avg_pool2d", "aten::avg_pool2d_backward", "aten::avg_pool3d", "aten::max_pool2d_with_indices",
    "aten::max_pool2d_with_indices_backward", "aten::max_pool3d_with_indices", "aten::reflection_pad1d",
    "aten::reflection_pad2d", "aten::reflection_pad3d", "aten::replication_pad2d", "aten::replication_pad3d",
    "aten::upsample_bilinear2d.vec", "aten::upsample_nearest2d.vec", "aten::col2im",
};

bool has_row(std::string_view overload) {
  fx::Node node = NodeBuilder("n", std::string(overload)).build();
  return import_text(node, 0) != fmt::format("importer of {} is not built yet", overload);
}

TEST(RowCoverage, EveryOverloadButTheUnbuiltGroupsHasARow) {
  ASSERT_EQ(kWithoutRow.size(), 29u);
  std::set<std::string> without;
  for (std::size_t k = 1; k <= 191; ++k) {
    std::string_view name = aten::kAtenOverloads[k];
    if (!has_row(name)) without.emplace(name);
  }
  EXPECT_EQ(without, kWithoutRow);
}

// What the shape rules make of imported operators: max.dim and the split
// copies give one size list per registered output; nonzero keeps the input's
// sizes, so a traced nonzero (sizes [count, rank]) fails validation; the
// strided empty has no rule yet.
TEST(RowCoverage, ImportedOperatorsAgainstTheirShapeRules) {
  RowContext cx(0);
  TensorIndex x = cx.f.context.tensors.insert_new(tensor::TensorLike::from_shape(
      shape::Shape(shape::UnlabeledShape{{2, 3, 4}}), element::ElementType::plain(element::ElementKind::Float32)));
  cx.f.context.register_output("x4", 0, x);
  auto rule = [&](NodeBuilder b, std::size_t outputs) -> std::string {
    for (std::size_t i = 0; i < outputs; ++i) cx.f.output("n", i);
    fx::Node node = b.build();
    auto r = cx.run(node);
    if (!r) return r.error().message();
    auto sizes = aten::expected_output_shapes(r->inner, r->inputs, cx.f.context.tensors, r->outputs.size());
    return sizes ? base::debug_string(*sizes) : sizes.error().message();
  };
  EXPECT_EQ(rule(NodeBuilder("n", "aten::max.dim").arg(node_ref("x4")).arg(int_arg(1)), 2), "[[2, 4], [2, 4]]");
  EXPECT_EQ(rule(NodeBuilder("n", "aten::split_copy.Tensor").arg(node_ref("x4")).arg(int_arg(2)).arg(int_arg(2)), 2),
            "[[2, 3, 2], [2, 3, 2]]");
  EXPECT_EQ(rule(NodeBuilder("n", "aten::nonzero").arg(node_ref("x4")), 1), "[[2, 3, 4]]");
  EXPECT_EQ(rule(NodeBuilder("n", "aten::empty_strided").arg(ints_arg({2})).arg(ints_arg({1})).metas(1), 1),
            "not yet implemented");
}

}  // namespace
}  // namespace npu::importer
