// Which overloads of the set have an importer row.
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "row_cases.hpp"

namespace npu::importer {
namespace {

using namespace testing;

// The overloads whose importers are not built yet: indexing, slicing and
// scatter, the factories with random or scalar contents, the remaining
// element-wise, reduction, sorting and activation operators, and pooling,
// padding, upsampling and col2im.
const std::set<std::string> kWithoutRow = {
    "aten::index.Tensor", "aten::index_put", "aten::select.int", "aten::slice.Tensor", "aten::slice_scatter",
    "aten::select_scatter", "aten::split_with_sizes",
    "aten::scalar_tensor", "aten::rand", "aten::randn", "aten::randperm",
    "aten::scatter.src", "aten::scatter.value", "aten::scatter_add", "aten::scatter_reduce.two", "aten::index_select",
    "aten::gather",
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
  ASSERT_EQ(kWithoutRow.size(), 46u);
  std::set<std::string> without;
  for (std::size_t k = 1; k <= 191; ++k) {
    std::string_view name = aten::kAtenOverloads[k];
    if (!has_row(name)) without.emplace(name);
  }
  EXPECT_EQ(without, kWithoutRow);
}

}  // namespace
}  // namespace npu::importer
