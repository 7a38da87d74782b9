// Merging model-tensor sources into one set, at 1,000 and 10,000 sources:
// the indexed set (time per source stays flat), the floor of appending the
// same sources to a plain list, and the former linear-lookup set.
//
//   taskset -c 5 build/dev/bench/tensor/bench_tensor --benchmark_filter=Sources
//
// Each run inserts every source twice (the second round finds them all) and
// compares the result with a copy; items_per_second counts sources merged.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/tensor/tensor.hpp"

namespace {

using npu::shape::TensorSource;
using npu::tensor::TensorSourceSet;

std::vector<TensorSource> sources(std::int64_t n) {
  std::vector<TensorSource> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    out.emplace_back(TensorSource::PyTorch{"node_" + std::to_string(i / 2), static_cast<std::uint64_t>(i % 2)});
  }
  return out;
}

void BM_MergeSources(benchmark::State& state) {
  const auto all = sources(state.range(0));
  for (auto _ : state) {
    TensorSourceSet set;
    for (const auto& s : all) set.insert(s);
    for (const auto& s : all) set.insert(s);
    TensorSourceSet copy = set;
    bool same = copy == set;
    benchmark::DoNotOptimize(same);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MergeSources)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The floor: the same sources appended to a list, copied, compared in order.
void BM_MergeSourcesFloorAppend(benchmark::State& state) {
  const auto all = sources(state.range(0));
  for (auto _ : state) {
    std::vector<TensorSource> list;
    for (const auto& s : all) list.push_back(s);
    std::vector<TensorSource> copy = list;
    bool same = copy == list;
    benchmark::DoNotOptimize(same);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MergeSourcesFloorAppend)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The former set: a list searched element by element on insert, and an
// equality that looks each element up in the other list.
void BM_MergeSourcesLinearLookup(benchmark::State& state) {
  const auto all = sources(state.range(0));
  auto insert = [](std::vector<TensorSource>& list, const TensorSource& s) {
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  };
  for (auto _ : state) {
    std::vector<TensorSource> list;
    for (const auto& s : all) insert(list, s);
    for (const auto& s : all) insert(list, s);
    std::vector<TensorSource> copy = list;
    bool same = copy.size() == list.size() && std::all_of(copy.begin(), copy.end(), [&](const TensorSource& s) {
                  return std::find(list.begin(), list.end(), s) != list.end();
                });
    benchmark::DoNotOptimize(same);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MergeSourcesLinearLookup)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
