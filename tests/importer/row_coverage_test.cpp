// Which overloads of the set have an importer row.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "row_cases.hpp"

#include "npu/aten/shape_rules.hpp"
#include "npu/base/panic.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// A bare node of the overload reaches an importer (whatever it then reports).
bool has_row(std::string_view overload) {
  fx::Node node = NodeBuilder("n", std::string(overload)).build();
  try {
    (void)import_text(node, 0);
    return true;
  } catch (const base::Panic&) {
    return false;
  }
}

TEST(RowCoverage, EveryOverloadHasARow) {
  std::vector<std::string> without;
  for (std::size_t k = 1; k <= 191; ++k) {
    std::string_view name = aten::kAtenOverloads[k];
    if (!has_row(name)) without.emplace_back(name);
  }
  EXPECT_EQ(without, std::vector<std::string>{});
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
