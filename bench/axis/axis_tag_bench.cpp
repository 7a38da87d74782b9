// Tags per second for the operations that key the tag maps and that every
// re-tiling copies: hashing, ordering, copying, and hash-map / ordered-map
// lookups over the tags of a typical hardware-level shape (short position and
// layout labels, a few derived labels, one long generated label).
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/axis/axis.hpp"
#include "npu/axis/axis_tag.hpp"

namespace {

using npu::axis::AxisTag;
using npu::axis::AxisTagHash;
using npu::axis::SparseAxis;
using npu::axis::SparseAxisSymbol;
using npu::axis::StridedAxis;
using npu::axis::SymExpr;

// Builds the 37 tags that the tag benchmarks share: 12 strided position labels, two tags from each
// of 10 texts, and five single tags. Nothing here is random, so each benchmark works on the same
// tags in the same order.
std::vector<AxisTag> sample_tags() {
  std::vector<AxisTag> tags;
  for (std::uint64_t i = 0; i < 12; ++i) {
    // The strides run 1, 2, 4 up to 128 for i = 0 to 7, then start again at 1 for i = 8.
    tags.push_back(AxisTag::label_stride_of(npu::axis::axis_label_of_index(i), std::uint64_t{1} << (i % 8)));
  }
  for (const char* text : {"W", "H", "C", "N", "W/o", "W/i", "H/f", "H/w", "H/f+H/w", "Co/o/i"}) {
    tags.push_back(AxisTag::from_label_text(text));
    tags.push_back(AxisTag::label_stride_of(text, 4));
  }
  tags.push_back(AxisTag::label_stride_of(npu::axis::anonymous_label(npu::axis::LabelOrigin::from_tagged_shape, 3), 1));
  tags.push_back(AxisTag::label_symbolic_stride("W", SymExpr::var("s0")));
  tags.push_back(AxisTag::sparse_label_stride(SparseAxis{SparseAxisSymbol{"s"}, 8, 2}, "C", 16));
  tags.push_back(AxisTag::broadcast());
  tags.push_back(AxisTag::dummy());
  return tags;
}

// One item is one hash, so an iteration counts 37 items.
void BM_TagHash(benchmark::State& state) {
  const auto tags = sample_tags();
  for (auto _ : state) {
    for (const AxisTag& tag : tags) benchmark::DoNotOptimize(tag.hash());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tags.size()));
}
BENCHMARK(BM_TagHash);

// Compares neighbours only: 37 tags give 36 pairs. An item is one pair and costs both a `cmp` and
// an `==`, so the rate is not that of a single comparison.
void BM_TagCompare(benchmark::State& state) {
  const auto tags = sample_tags();
  for (auto _ : state) {
    for (std::size_t i = 0; i + 1 < tags.size(); ++i) {
      benchmark::DoNotOptimize(AxisTag::cmp(tags[i], tags[i + 1]));
      benchmark::DoNotOptimize(tags[i] == tags[i + 1]);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (tags.size() - 1)));
}
BENCHMARK(BM_TagCompare);

void BM_TagCopy(benchmark::State& state) {
  const auto tags = sample_tags();
  // The targets exist before the loop, so this times copy assignment onto live tags, not
  // construction. From the second pass on, each target already holds the value it is given.
  std::vector<AxisTag> out(tags.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < tags.size(); ++i) out[i] = tags[i];
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tags.size()));
}
BENCHMARK(BM_TagCopy);

// Looks up only tags that were inserted, so every find is a hit and the cost of a miss is not
// measured.
void BM_TagHashMapLookup(benchmark::State& state) {
  const auto tags = sample_tags();
  std::unordered_map<AxisTag, int, AxisTagHash> map;
  for (std::size_t i = 0; i < tags.size(); ++i) map.emplace(tags[i], static_cast<int>(i));
  for (auto _ : state) {
    for (const AxisTag& tag : tags) benchmark::DoNotOptimize(map.find(tag));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tags.size()));
}
BENCHMARK(BM_TagHashMapLookup);

// The same hits as in the hash map, but found through `operator<`: with at most 37 keys a search
// takes about five or six ordering steps.
void BM_TagOrderedMapLookup(benchmark::State& state) {
  const auto tags = sample_tags();
  std::map<AxisTag, int> map;
  for (std::size_t i = 0; i < tags.size(); ++i) map.emplace(tags[i], static_cast<int>(i));
  for (auto _ : state) {
    for (const AxisTag& tag : tags) benchmark::DoNotOptimize(map.find(tag));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tags.size()));
}
BENCHMARK(BM_TagOrderedMapLookup);

// Split and merge back one axis of each label: the re-tiling round trip.
void BM_SplitMergeRoundTrip(benchmark::State& state) {
  // The last number of each axis is the product of the sizes before it: 1, then 64, then 64 * 48 =
  // 3072. All three sizes divide by 4.
  const std::vector<StridedAxis> axes = {{AxisTag::label_stride_of("W", 1), 64, 1},
                                         {AxisTag::from_label_text("H"), 48, 64},
                                         {AxisTag::label_stride_of("3", 2), 32, 3072}};
  for (auto _ : state) {
    for (const StridedAxis& axis : axes) {
      // A fresh copy for each round, so the calls below start from the same axis every time.
      StridedAxis inner = axis;
      auto outer = inner.split(4);
      if (outer) inner.try_merge_outer(*outer, UINT64_MAX);
      benchmark::DoNotOptimize(inner);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * axes.size()));
}
BENCHMARK(BM_SplitMergeRoundTrip);

}  // namespace
