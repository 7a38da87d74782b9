// Merging strided axis lists.
//
// Targets:
// - merging an 8-axis dense layout into one axis (BM_MergeAxesDense8) within
//   3x of a loop that only reads the tag kind, size and stride of the same 8
//   axes (BM_ReadFieldsDense8, counter ns_per_read, to compare with
//   ns_per_merge): both walk 64 copies restored from the same layout after
//   each iteration, so the floor meets the data as the merges do;
// - with a barrier every 8 axes, the time per axis at 10,000 axes within 1.5x
//   of that at 100 axes (BM_MergeAxesBarriers, counter ns_per_axis).
// The merges (and reads) alone are timed; restoring the layouts is not. The
// per-merge and per-axis counters print in ns with the counter's "s" suffix.
// The clock is the steady one around each batch of 64: reading the thread's
// CPU time is a system call of about 2 us here, longer than a batch of reads.
//
//   taskset -c 7 build/dev/bench/shape/bench_shape --benchmark_filter='MergeAxes|ReadFields' --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// The timed batches are functions of their own, so that their instructions
// can be counted alone (divide by 64 x the iterations):
//
//   valgrind --tool=callgrind --toggle-collect='*merge_batch*' build/dev/bench/shape/bench_shape --benchmark_filter=MergeAxesDense8 --benchmark_min_time=0.01
//   valgrind --tool=callgrind --toggle-collect='*read_batch*' build/dev/bench/shape/bench_shape --benchmark_filter=ReadFieldsDense8 --benchmark_min_time=0.01
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <span>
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

// Merges each of `copies`.
[[gnu::noinline]] void merge_batch(std::vector<StridedShape>& copies, std::span<const AxisSelector> barriers) {
  for (StridedShape& s : copies) {
    norvops::merge_axes(s, true, barriers);
    benchmark::DoNotOptimize(s.axes.data());
  }
}

// Reads the tag kind, size and stride of every axis of each of `copies`,
// summed per shape.
[[gnu::noinline]] void read_batch(const std::vector<StridedShape>& copies) {
  for (const StridedShape& s : copies) {
    benchmark::DoNotOptimize(s.axes.data());
    std::uint64_t sum = 0;
    for (const StridedAxis& a : s.axes)
      sum += static_cast<std::uint64_t>(a.tag.kind()) + a.size + static_cast<std::uint64_t>(a.stride);
    benchmark::DoNotOptimize(sum);
  }
}

// Times one batch alone and restores `copies` from `source` afterwards,
// untimed.
template <class Batch>
void time_batch(benchmark::State& state, std::vector<StridedShape>& copies, const StridedShape& source,
                Batch&& batch) {
  const auto start = std::chrono::steady_clock::now();
  batch();
  const auto stop = std::chrono::steady_clock::now();
  benchmark::ClobberMemory();
  state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  for (StridedShape& s : copies) s.axes = source.axes;
}

// One iteration merges 64 fresh copies; the time is per copy.
void BM_MergeAxesDense8(benchmark::State& state) {
  constexpr std::size_t kBatch = 64;
  const StridedShape source = dense8();
  std::vector<StridedShape> copies(kBatch, source);
  for (auto _ : state) time_batch(state, copies, source, [&] { merge_batch(copies, {}); });
  state.counters["ns_per_merge"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch) / 1e9,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeAxesDense8)->UseManualTime();

// The floor: the same 64 copies, restored as the merges' are, each read once.
void BM_ReadFieldsDense8(benchmark::State& state) {
  constexpr std::size_t kBatch = 64;
  const StridedShape source = dense8();
  std::vector<StridedShape> copies(kBatch, source);
  for (auto _ : state) time_batch(state, copies, source, [&] { read_batch(copies); });
  state.counters["ns_per_read"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch) / 1e9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadFieldsDense8)->UseManualTime();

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
  std::vector<StridedShape> copies(1, source);
  for (auto _ : state) time_batch(state, copies, source, [&] { merge_batch(copies, barriers); });
  // An inverted rate is seconds per count; counting in billions gives ns.
  state.counters["ns_per_axis"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(n) / 1e9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeAxesBarriers)->Arg(100)->Arg(10000)->UseManualTime();

}  // namespace
