// `pack` of an `InSlice` class whose boundaries both cut an axis, against the
// class length. Every step walks or edits the class once, so the time per call
// grows linearly: at 64 axes it stays within 12x of the time at 8 axes (a
// re-search of the class per axis would make it 64x).
//
// Each call edits its shape, so every iteration copies the class first; the
// copy is linear too and is part of the figure.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/multishape/packing.hpp"

namespace {

using npu::multishape::AxisClass;
using npu::multishape::AxisTag;
using npu::multishape::MultiShape;
using npu::multishape::MultiShapeAxis;
using npu::multishape::MultiShapeAxisKind;

// n marked axes (normalisation keeps them apart), outermost and innermost of
// size 4, every fourth other one of size 2, the rest of size 1. The base
// stride 2 cuts the innermost axis, the limit stride (half the class volume)
// the outermost one.
MultiShape marked_class(std::int64_t n, std::uint64_t& limit) {
  std::vector<MultiShapeAxis> axes;
  std::uint64_t volume = 1;
  for (std::int64_t k = 0; k < n; ++k) {
    const std::uint64_t size = (k == 0 || k == n - 1) ? 4 : (k % 4 == 0 ? 2 : 1);
    MultiShapeAxis axis = MultiShapeAxis::axis(MultiShapeAxisKind::orig(),
                                               AxisTag::label_stride_of("L" + std::to_string(k), 1), 0, size);
    axis.set_marks_deep(true);
    axes.push_back(std::move(axis));
    volume *= size;
  }
  limit = volume / 2;
  MultiShape shape;
  shape.shape.insert_or_assign(AxisClass::InSlice, std::move(axes));
  return shape;
}

void pack_cutting_both_ends(benchmark::State& state) {
  std::uint64_t limit = 0;
  const MultiShape shape = marked_class(state.range(0), limit);
  for (auto _ : state) {
    MultiShape copy = shape;
    auto r = npu::multishape::pack(copy, AxisClass::InSlice, 2, limit, "packed", true);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(pack_cutting_both_ends)->Arg(8)->Arg(64);

// The copy alone, to read the figure above against.
void copy_only(benchmark::State& state) {
  std::uint64_t limit = 0;
  const MultiShape shape = marked_class(state.range(0), limit);
  for (auto _ : state) {
    MultiShape copy = shape;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(copy_only)->Arg(8)->Arg(64);

}  // namespace
