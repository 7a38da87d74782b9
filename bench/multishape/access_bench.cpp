// Class access and alias lookups on a three-class shape of 32 axes per class,
// every fourth axis a pack of two: time and heap allocations per call.
// Targets: `class_entry`, `axis_at`, `position_of_alias` and
// `find_axis_by_alias_deep` allocate nothing, `find_alias_deep_index` only the
// index it returns; the two alias lookups stay within 3x of a loop that only
// compares the same alias texts (the counter x_baseline).
//
//   taskset -c 11 build/dev/bench/multishape/bench_multishape --benchmark_filter=Access
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "npu/multishape/access.hpp"
#include "npu/multishape/edits.hpp"

#include "../alloc_counter.hpp"

namespace {

using namespace npu::multishape;

constexpr AxisClass kClasses[] = {AxisClass::Partitioning, AxisClass::InSlice, AxisClass::Access};
constexpr std::size_t kAxes = 32;

std::string label_of(std::size_t cls, std::size_t i, bool nested) {
  return fmt::format("{}{}_{}", nested ? "n" : "a", cls, i);
}

MultiShapeAxis labelled(const std::string& tag, std::uint64_t size, const std::string& alias) {
  return MultiShapeAxis::axis(MultiShapeAxisKind::orig(), AxisTag::label_stride_of(tag, 1), 0, size)
      .with_only_outer_alias(alias);
}

// Axis i of class c is "T<c>_<i>" with the alias "a<c>_<i>"; every fourth is a
// pack whose inner axis carries "n<c>_<i>".
MultiShape fixture() {
  MultiShape shape;
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<MultiShapeAxis> axes;
    for (std::size_t i = 0; i < kAxes; ++i) {
      const std::string tag = fmt::format("T{}_{}", c, i);
      if (i % 4 == 3) {
        auto packed = MultiShapeAxis::packdram(
            std::vector{labelled(fmt::format("{}o", tag), 2, fmt::format("o{}", label_of(c, i, true))), labelled(tag, 3, label_of(c, i, true))});
        axes.push_back(std::move(packed).with_only_outer_alias(label_of(c, i, false)));
      } else {
        axes.push_back(labelled(tag, 2, label_of(c, i, false)));
      }
    }
    shape.shape.insert_or_assign(kClasses[c], std::move(axes));
  }
  return shape;
}

struct Query {
  AxisClass cls;
  std::string label;
};

// Every top-level label, or every top-level and nested label, of every class.
std::vector<Query> queries(bool nested) {
  std::vector<Query> out;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < kAxes; ++i) {
      out.push_back(Query{kClasses[c], label_of(c, i, false)});
      if (nested && i % 4 == 3) out.push_back(Query{kClasses[c], label_of(c, i, true)});
    }
  }
  return out;
}

// The comparisons a lookup cannot avoid: each alias text of the class's axes
// against the label until the first match (deep: into packed axes too).
bool compares(const MultiShapeAxis& axis, std::string_view label, bool deep) {
  for (const auto& alias : axis.aliases()) {
    if (alias.text() == label) return true;
  }
  if (deep) {
    if (const auto* sub = axis.sub_shape_if()) {
      for (const auto& inner : sub->axes) {
        if (compares(inner, label, true)) return true;
      }
    }
  }
  return false;
}
std::size_t baseline(const MultiShape& shape, const Query& q, bool deep) {
  const auto axes = shape.axes(q.cls);
  for (std::size_t k = 0; k < axes.size(); ++k) {
    if (compares(axes[k], q.label, deep)) return k;
  }
  return axes.size();
}

// `base` null: no baseline.
template <class Items, class F, class B = std::nullptr_t>
void run(benchmark::State& state, const Items& items, F&& op, B&& base = nullptr) {
  constexpr bool with_baseline = !std::is_same_v<std::decay_t<B>, std::nullptr_t>;
  std::uint64_t allocations = 0;
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds base_elapsed{0};
  for (auto _ : state) {
    const std::uint64_t before = npu::bench::allocations();
    auto start = std::chrono::steady_clock::now();
    for (const auto& item : items) op(item);
    elapsed += std::chrono::steady_clock::now() - start;
    allocations += npu::bench::allocations() - before;
    if constexpr (with_baseline) {
      start = std::chrono::steady_clock::now();
      for (const auto& item : items) base(item);
      base_elapsed += std::chrono::steady_clock::now() - start;
    }
  }
  const double calls = static_cast<double>(state.iterations()) * static_cast<double>(std::size(items));
  state.counters["ns_per_call"] = static_cast<double>(elapsed.count()) / calls;
  state.counters["allocs_per_call"] = static_cast<double>(allocations) / calls;
  if (with_baseline && base_elapsed.count() > 0) {
    state.counters["x_baseline"] = static_cast<double>(elapsed.count()) / static_cast<double>(base_elapsed.count());
  }
}

void BM_AccessClassEntry(benchmark::State& state) {
  MultiShape shape = fixture();
  std::vector<AxisClass> lookups;
  for (int k = 0; k < 32; ++k) lookups.insert(lookups.end(), std::begin(kClasses), std::end(kClasses));
  run(
      state, lookups,
      [&](AxisClass cls) {
        auto entry = shape.class_entry(cls);
        benchmark::DoNotOptimize(entry->axes.data());
      });
}
BENCHMARK(BM_AccessClassEntry);

void BM_AccessAxisAt(benchmark::State& state) {
  const MultiShape shape = fixture();
  std::vector<std::pair<AxisClass, DeepIndex>> indices;
  for (const AxisClass cls : kClasses) {
    for (std::uint64_t i = 0; i < kAxes; ++i) {
      indices.emplace_back(cls, DeepIndex{i});
      if (i % 4 == 3) indices.emplace_back(cls, DeepIndex{i, 1});
    }
  }
  run(
      state, indices,
      [&](const auto& item) {
        auto axis = axis_at(shape, item.first, item.second);
        benchmark::DoNotOptimize(*axis);
      });
}
BENCHMARK(BM_AccessAxisAt);

void BM_AccessPositionOfAlias(benchmark::State& state) {
  const MultiShape shape = fixture();
  const auto qs = queries(false);
  run(
      state, qs, [&](const Query& q) { benchmark::DoNotOptimize(position_of_alias(shape, q.cls, q.label)); },
      [&](const Query& q) { benchmark::DoNotOptimize(baseline(shape, q, false)); });
}
BENCHMARK(BM_AccessPositionOfAlias);

void BM_AccessFindAxisByAliasDeep(benchmark::State& state) {
  MultiShape shape = fixture();
  const MultiShape reference = shape;
  const auto qs = queries(true);
  run(
      state, qs,
      [&](const Query& q) {
        auto hit = find_axis_by_alias_deep(shape, q.cls, q.label);
        benchmark::DoNotOptimize(hit->position);
      },
      [&](const Query& q) { benchmark::DoNotOptimize(baseline(reference, q, true)); });
}
BENCHMARK(BM_AccessFindAxisByAliasDeep);

void BM_AccessFindAliasDeepIndex(benchmark::State& state) {
  const MultiShape shape = fixture();
  const auto qs = queries(true);
  run(
      state, qs,
      [&](const Query& q) {
        auto index = find_alias_deep_index(shape, q.cls, q.label);
        benchmark::DoNotOptimize(index->data());
      });
}
BENCHMARK(BM_AccessFindAliasDeepIndex);

}  // namespace
