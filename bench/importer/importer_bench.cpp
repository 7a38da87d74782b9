// Dispatch and import of hand-built FX call nodes.
//
//   BM_ImportGraph/n  every node of an n-node graph (n = 1,000 and 10,000)
//       dispatched and imported, the nodes cycling through the built
//       importers, each reading earlier nodes' outputs: `us_per_node`, and
//       `vs_1000`, the time per node over that of the 1,000-node graph
//       measured in the same run (1 when the cost does not grow with size).
//       Target: at most 1 us per node at both sizes.
//   BM_DispatchOnly/n  the overload lookup alone: `ns_per_node`.
//
// Run pinned: taskset -c 6 build/dev/bench/importer/bench_importer
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "npu/importer/dispatch.hpp"
#include "npu/importer/testing/fixture.hpp"

namespace {

using namespace npu;
using namespace npu::importer;
using namespace npu::importer::testing;

struct Graph {
  ImportFixture fixture;
  std::vector<fx::Node> nodes;
};

Graph build(std::size_t n) {
  Graph g;
  g.fixture.output("x");
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = fmt::format("n{}", i);
    std::string prev = i == 0 ? std::string("x") : fmt::format("n{}", i - 1);
    std::string other = i < 2 ? std::string("x") : fmt::format("n{}", i - 2);
    NodeBuilder b(name, "");
    switch (i % 8) {
      case 0: b = NodeBuilder(name, "aten::add.Tensor"); b.arg(node_ref(prev)).arg(node_ref(other)); break;
      case 1: b = NodeBuilder(name, "aten::add.Scalar"); b.arg(node_ref(prev)).arg(float_arg(0.5)); break;
      case 2: b = NodeBuilder(name, "aten::any.dim"); b.arg(node_ref(prev)).arg(int_arg(1)).kwarg("keepdim", bool_arg(true)); break;
      case 3: b = NodeBuilder(name, "aten::abs"); b.arg(node_ref(prev)); break;
      case 4: b = NodeBuilder(name, "aten::avg_pool1d"); b.arg(node_ref(prev)).arg(ints_arg({3})); break;
      case 5: b = NodeBuilder(name, "aten::adaptive_avg_pool1d"); b.arg(node_ref(prev)).arg(ints_arg({4})); break;
      case 6: b = NodeBuilder(name, "aten::add_.Tensor"); b.arg(node_ref(prev)).arg(node_ref(other)); break;
      default: b = NodeBuilder(name, "aten::native_dropout"); b.arg(node_ref(prev)).arg(float_arg(0.1)).arg(bool_arg(false)); break;
    }
    g.nodes.push_back(b.build());
    g.fixture.output(name, 0);
    if (i % 8 == 7) g.fixture.output(name, 1);
  }
  return g;
}

double seconds_per_node(Graph& g) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& node : g.nodes) {
      auto r = aten_op_import_dispatch(node, node.name, g.fixture.context);
      if (!r) std::abort();
      benchmark::DoNotOptimize(r);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s / static_cast<double>(g.nodes.size()));
  }
  return best;
}

void BM_ImportGraph(benchmark::State& state) {
  Graph small = build(1000);
  Graph g = build(static_cast<std::size_t>(state.range(0)));
  double per_node = 0, base = 0;
  for (auto _ : state) {
    base = seconds_per_node(small);
    per_node = seconds_per_node(g);
  }
  state.counters["us_per_node"] = per_node * 1e6;
  state.counters["vs_1000"] = per_node / base;
}
BENCHMARK(BM_ImportGraph)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DispatchOnly(benchmark::State& state) {
  Graph g = build(static_cast<std::size_t>(state.range(0)));
  double best = 1e300;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& node : g.nodes)
      benchmark::DoNotOptimize(supported_aten_variant(node.target.get_if<fx::TorchOp>()->name));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s / static_cast<double>(g.nodes.size()));
  }
  state.counters["ns_per_node"] = best * 1e9;
}
BENCHMARK(BM_DispatchOnly)->Arg(1000)->Arg(10000);

}  // namespace
