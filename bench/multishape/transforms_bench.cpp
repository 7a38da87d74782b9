// Class normalisation and range merges against the class length: both walk
// the class once (the packing is pruned in one walk, not once per key), so
// the time per axis stays flat from 100 to 1,000 axes. And the slice of a
// plain axis against a loop that only reads its offset and size.
//
// Each normalisation consumes its input, so every iteration copies the class
// first; the copy is linear too and is part of the figure.
//
//   taskset -c 7 build/dev/bench/multishape/bench_multishape --benchmark_filter='Slice|ReadOffset|Normalize|MergeRange' --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/multishape/multi_shape.hpp"

namespace {

using npu::multishape::AxisClass;
using npu::multishape::AxisTag;
using npu::multishape::MultiShape;
using npu::multishape::MultiShapeAlias;
using npu::multishape::MultiShapeAxis;
using npu::multishape::MultiShapeAxisKind;
using npu::multishape::PackedSubShape;
using npu::multishape::PositionRange;

MultiShapeAxis axis(const std::string& label, std::uint64_t stride, std::uint64_t size,
                    MultiShapeAxisKind kind = MultiShapeAxisKind::orig()) {
  return MultiShapeAxis::axis(std::move(kind), AxisTag::label_stride_of(label, stride), 0, size);
}

// Groups of four axes: a padded packed axis, a pack alias that resolves into
// two axes, an axis with a named alias and a plain axis; one packing entry
// per group.
MultiShape mixed_class(std::int64_t n) {
  MultiShape shape;
  std::vector<MultiShapeAxis> axes;
  for (std::int64_t g = 0; g < n / 4; ++g) {
    const std::string id = std::to_string(g);
    axes.push_back(MultiShapeAxis::packdram(PackedSubShape{1, {axis("A" + id, 1, 3)}, 1}));
    axes.push_back(axis("P" + id, 1, 4, MultiShapeAxisKind::pack_alias(1)));
    std::vector<MultiShapeAxis> packed;
    packed.push_back(axis("B" + id, 2, 2));
    packed.push_back(axis("C" + id, 1, 2));
    shape.packing.map.emplace(AxisTag::label_stride_of("P" + id, 1), MultiShapeAxis::packdram(std::move(packed)));
    MultiShapeAxis named = axis("D" + id, 1, 5);
    named.aliases().push_back(MultiShapeAlias::outer("n" + id));
    axes.push_back(std::move(named));
    axes.push_back(axis("E" + id, 1, 2));
  }
  shape.shape.insert_or_assign(AxisClass::InSlice, std::move(axes));
  return shape;
}

void per_axis(benchmark::State& state) {
  state.counters["per_axis"] =
      benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                  benchmark::Counter::kInvert);
}

void BM_NormalizeClass(benchmark::State& state) {
  const MultiShape base = mixed_class(state.range(0));
  for (auto _ : state) {
    MultiShape shape = base;
    benchmark::DoNotOptimize(shape.normalize_class(AxisClass::InSlice));
  }
  per_axis(state);
}
BENCHMARK(BM_NormalizeClass)->Arg(100)->Arg(1000);

void BM_MergeRange(benchmark::State& state) {
  const MultiShape base = mixed_class(state.range(0));
  const std::uint64_t mid = static_cast<std::uint64_t>(state.range(0) / 2);
  for (auto _ : state) {
    MultiShape shape = base;
    benchmark::DoNotOptimize(shape.merge_range(AxisClass::InSlice, PositionRange::half_open(mid - 2, mid + 2)));
  }
  per_axis(state);
}
BENCHMARK(BM_MergeRange)->Arg(100)->Arg(1000);

// Each iteration walks the same 64 plain axes once, one call or one read per
// axis, so that each call meets an axis the previous one did not touch: the
// figure is the cost of one slice, not the latency of a chain of slices of
// one axis through memory (the time per axis is the iteration's / 64). Each
// slice cuts one position off either end; the axes are made anew when they
// run short, after 2^19 iterations.
constexpr std::size_t kAxes = 64;
constexpr std::uint64_t kFullSize = 1 << 20;

std::vector<MultiShapeAxis> plain_axes() { return std::vector<MultiShapeAxis>(kAxes, axis("W", 1, kFullSize)); }

void BM_SlicePlainAxis(benchmark::State& state) {
  const std::vector<MultiShapeAxis> base = plain_axes();
  std::vector<MultiShapeAxis> axes = base;
  std::uint64_t size = kFullSize;
  std::uint64_t refused = 0;
  for (auto _ : state) {
    const std::uint64_t length = size - 2;
    // The outcome is counted, as a caller tests it; the sliced axes are kept.
    for (MultiShapeAxis& a : axes) refused += a.slice(nullptr, 1, length).has_value() ? 0 : 1;
    benchmark::DoNotOptimize(axes.data());
    benchmark::ClobberMemory();
    size -= 2;
    if (size < 4) {
      axes = base;
      size = kFullSize;
    }
  }
  if (refused != 0) state.SkipWithError("a benchmark slice was refused");
}
BENCHMARK(BM_SlicePlainAxis);

// The floor: read the offset and size of the same axes. Both are loaded, from
// axes the compiler cannot see through, and summed.
void BM_ReadOffsetAndSize(benchmark::State& state) {
  std::vector<MultiShapeAxis> axes = plain_axes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(axes.data());
    std::uint64_t sum = 0;
    for (const MultiShapeAxis& a : axes) {
      const auto& body = a.get_if<MultiShapeAxis::Axis>()->axis;
      sum += body.offset + body.size;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReadOffsetAndSize);

}  // namespace
