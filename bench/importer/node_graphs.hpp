// What the importer benchmarks share: a graph of hand-built FX call nodes
// with the fixture that registers their outputs, and the timing of importing
// every node of it beside a graph of 1,000 nodes of the same mix.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/importer/dispatch.hpp"
#include "npu/importer/testing/fixture.hpp"

namespace npu::importer::bench {

struct NodeGraph {
  testing::ImportFixture fixture;
  std::vector<fx::Node> nodes;
};

// The calling thread's CPU time: on a shared machine a pinned core still runs
// other processes, and wall time would count their slices.
inline double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds per node of dispatching and importing every node, best of seven
// rounds.
inline double seconds_per_node(NodeGraph& g) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    double start = thread_seconds();
    for (const auto& node : g.nodes) {
      auto r = aten_op_import_dispatch(node, node.name, g.fixture.context);
      if (!r) std::abort();
      benchmark::DoNotOptimize(r);
    }
    double s = thread_seconds() - start;
    best = std::min(best, s / static_cast<double>(g.nodes.size()));
  }
  return best;
}

// Times a graph of state.range(0) nodes made by `make` beside one of 1,000
// nodes in the same run: `us_per_node`, and `vs_1000`, the ratio of the two
// (1 when the cost does not grow with size). Each iteration times the
// baseline and then the graph under test, so both see the same machine and
// the same heap; each figure is the least over the iterations.
inline void time_against_1000(benchmark::State& state, const std::function<NodeGraph(std::size_t)>& make) {
  NodeGraph small = make(1000);
  NodeGraph g = make(static_cast<std::size_t>(state.range(0)));
  double per_node = 1e300, base = 1e300;
  for (auto _ : state) {
    base = std::min(base, seconds_per_node(small));
    per_node = std::min(per_node, seconds_per_node(g));
  }
  state.counters["us_per_node"] = per_node * 1e6;
  state.counters["vs_1000"] = per_node / base;
}

}  // namespace npu::importer::bench
