// Size queries against the nesting depth of packed axes: every query folds
// sizes and margins in one walk, so the time grows linearly with the depth.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/multishape/multi_shape.hpp"

namespace {

using npu::multishape::AxisTag;
using npu::multishape::MultiShapeAxis;
using npu::multishape::MultiShapeAxisKind;
using npu::multishape::PackedSubShape;

// A padded unit axis in front of a padded axis, nested `depth` times: every
// level has boundary axes with margins, the case that asks each child for
// both margins.
MultiShapeAxis nested(int depth) {
  MultiShapeAxis axis = MultiShapeAxis::axis(MultiShapeAxisKind::orig(), AxisTag::label_stride_of("W", 1), 0, 3);
  for (int d = 0; d < depth; ++d) {
    MultiShapeAxis unit = MultiShapeAxis::packdram(PackedSubShape{
        1, {MultiShapeAxis::axis(MultiShapeAxisKind::orig(), AxisTag::label_stride_of("H", 1), 0, 1)}, 0});
    std::vector<MultiShapeAxis> axes;
    axes.push_back(std::move(unit));
    axes.push_back(std::move(axis));
    axis = MultiShapeAxis::packdram(PackedSubShape{1, std::move(axes), 1});
  }
  return axis;
}

void BM_Size(benchmark::State& state) {
  MultiShapeAxis axis = nested(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(axis.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Size)->DenseRange(1, 8)->Complexity(benchmark::oN);

void BM_ValidSizeAndMargins(benchmark::State& state) {
  MultiShapeAxis axis = nested(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(axis.valid_size());
    benchmark::DoNotOptimize(axis.left_margin());
    benchmark::DoNotOptimize(axis.sub_shape_if()->right_margin());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ValidSizeAndMargins)->DenseRange(1, 8)->Complexity(benchmark::oN);

}  // namespace
