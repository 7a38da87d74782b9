// `Shape::to_strided_layout` of a MultiShape of one class, against the class
// length: the projection of the shape onto a copy of itself. Every step walks
// the record lists once or looks records up by key, so the time per call grows
// linearly: at 64 axes it stays within 24x of the time at 8 axes (8 times the
// axes; a search of the list per record would make it about 64x).
//
// The axes carry distinct labels, size 2 but every eighth of size 1 (which the
// projection drops), so the class volume stays below 2^64.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/queries.hpp"

namespace {

using npu::multishape::AxisClass;
using npu::multishape::AxisTag;
using npu::multishape::MultiShape;
using npu::multishape::MultiShapeAxis;
using npu::multishape::MultiShapeAxisKind;

npu::shape::Shape one_class(std::int64_t n) {
  std::vector<MultiShapeAxis> axes;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::uint64_t size = k % 8 == 7 ? 1 : 2;
    axes.push_back(MultiShapeAxis::axis(MultiShapeAxisKind::orig(),
                                        AxisTag::label_stride_of("L" + std::to_string(k), 1), 0, size));
  }
  MultiShape shape;
  shape.shape.insert_or_assign(AxisClass::InSlice, std::move(axes));
  return npu::shape::Shape(std::move(shape));
}

void to_strided_layout_one_class(benchmark::State& state) {
  const npu::shape::Shape shape = one_class(state.range(0));
  for (auto _ : state) {
    auto layout = npu::shape::to_strided_layout(shape);
    benchmark::DoNotOptimize(layout);
  }
  state.counters["axes"] = static_cast<double>(state.range(0));
}
BENCHMARK(to_strided_layout_one_class)->Arg(8)->Arg(64);

}  // namespace
