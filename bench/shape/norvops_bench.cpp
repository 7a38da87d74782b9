// Merging strided axis lists.
//
// Targets:
// - merging an 8-axis dense layout into one axis (BM_MergeAxesDense8) within
//   3x of a loop that only reads the tag kind, size and stride of the same 8
//   axes (BM_ReadFieldsDense8);
// - with a barrier every 8 axes, the time per axis at 10,000 axes within 1.5x
//   of that at 100 axes (BM_MergeAxesBarriers, counter ns_per_axis).
// The barrier merges restore their layouts in each iteration without
// allocating, a cost linear in the axes.
//
//   taskset -c 12 build/dev/bench/shape/bench_shape --benchmark_filter='MergeAxes|ReadFields'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "npu/shape/norvops.hpp"

namespace {

using namespace npu::shape;
using npu::axis::AxisSelector;

// Eight dense untagged axes of size 2: strides 128 ... 1.
StridedShape dense8() {
  StridedShape s;
  for (int k = 7; k >= 0; --k) s.axes.push_back(StridedAxis{AxisTag::none(), 2, std::int64_t{1} << k});
  return s;
}

void BM_ReadFieldsDense8(benchmark::State& state) {
  const StridedShape source = dense8();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const StridedAxis& a : source.axes)
      sum += static_cast<std::uint64_t>(a.tag.kind()) + a.size + static_cast<std::uint64_t>(a.stride);
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReadFieldsDense8);

// Batches of fresh copies are made with the timer paused; the time is the
// merges alone, the dropped axes' destruction included.
void BM_MergeAxesDense8(benchmark::State& state) {
  constexpr std::size_t kBatch = 1024;
  const StridedShape source = dense8();
  std::vector<StridedShape> copies(kBatch, source);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      copies.assign(kBatch, source);
      next = 0;
      state.ResumeTiming();
    }
    norvops::merge_axes(copies[next], true, {});
    benchmark::DoNotOptimize(copies[next].axes.data());
    ++next;
  }
}
BENCHMARK(BM_MergeAxesDense8);

// Runs of 7 dense axes, each followed by a barrier axis named by position.
void BM_MergeAxesBarriers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  StridedShape source;
  std::vector<AxisSelector> barriers;
  while (source.axes.size() < n) {
    if (source.axes.size() % 8 == 7) {
      barriers.push_back(AxisSelector::index(source.axes.size()));
      source.axes.push_back(StridedAxis{AxisTag::none(), 3, 1000});
    } else {
      source.axes.push_back(StridedAxis{AxisTag::none(), 2, std::int64_t{1} << (6 - source.axes.size() % 8)});
    }
  }
  StridedShape work = source;
  for (auto _ : state) {
    work.axes = source.axes;
    norvops::merge_axes(work, true, barriers);
    benchmark::DoNotOptimize(work.axes.data());
    benchmark::ClobberMemory();
  }
  // An inverted rate is seconds per count; counting in billions gives ns.
  state.counters["ns_per_axis"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(n) / 1e9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeAxesBarriers)->Arg(100)->Arg(10000);

}  // namespace
