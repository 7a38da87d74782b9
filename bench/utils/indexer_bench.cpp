// Positions per second of the index iterators at ranks 2, 4 and 12: the
// fixed-rank form used directly, the same behind the one iterator callers
// hold, and the dynamic form.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/utils/indexer.hpp"

namespace {

using npu::utils::AnyIndexer;
using npu::utils::DynamicIndexer;
using npu::utils::Indexer;

// About 2^20 positions for every rank: sizes chosen so that the inner axes
// carry often; strides of a transposed layout so every step is a real jump.
struct Layout {
  std::vector<std::uint64_t> sizes;
  std::vector<std::int64_t> strides;
  std::int64_t count = 1;
};

Layout layout(std::size_t rank) {
  Layout l;
  switch (rank) {
    case 2: l.sizes = {1024, 1024}; break;
    case 4: l.sizes = {32, 32, 32, 32}; break;
    default: l.sizes = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2}; break;
  }
  std::int64_t stride = 1;
  for (std::uint64_t size : l.sizes) {  // outermost axis densest: a transpose
    l.strides.push_back(stride);
    stride *= static_cast<std::int64_t>(size);
    l.count *= static_cast<std::int64_t>(size);
  }
  return l;
}

template <class It>
void drain(benchmark::State& state, const Layout& l, It (*make)(const Layout&)) {
  for (auto _ : state) {
    It it = make(l);
    std::int64_t sum = 0;
    while (auto p = it.next()) sum += *p;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * l.count);
}

template <std::size_t N>
void BM_Fixed(benchmark::State& state) {
  drain<Indexer<N>>(state, layout(N), [](const Layout& l) { return Indexer<N>(0, l.sizes, l.strides); });
}

template <std::size_t N>
void BM_Any(benchmark::State& state) {
  drain<AnyIndexer>(state, layout(N), [](const Layout& l) { return npu::utils::make_indexer(0, l.sizes, l.strides); });
}

template <std::size_t N>
void BM_Dynamic(benchmark::State& state) {
  drain<DynamicIndexer>(state, layout(N), [](const Layout& l) { return DynamicIndexer(0, l.sizes, l.strides); });
}

BENCHMARK(BM_Fixed<2>);
BENCHMARK(BM_Fixed<4>);
BENCHMARK(BM_Fixed<12>);
BENCHMARK(BM_Any<2>);
BENCHMARK(BM_Any<4>);
BENCHMARK(BM_Any<12>);
BENCHMARK(BM_Dynamic<2>);
BENCHMARK(BM_Dynamic<4>);
BENCHMARK(BM_Dynamic<12>);

}  // namespace
