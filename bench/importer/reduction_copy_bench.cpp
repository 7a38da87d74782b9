// Import of hand-built graphs of reductions, comparisons, view copies and
// creations.
//
//   BM_ImportReductionCopyMix/n  every node of an n-node graph (n = 1,000 and
//       10,000) dispatched and imported, the nodes cycling through sixteen
//       rows: max.dim (two outputs), amax, sum.dim_IntList with a dtype,
//       mean.dim, eq.Scalar, gt.Tensor with a number literal (a new constant
//       tensor each time), sub.Tensor, where.self, view_copy, slice_copy,
//       split_copy (two outputs), expand_copy, arange and full (concretized,
//       options from the tensor meta), permute_copy, unbind_copy (three
//       outputs); `us_per_node` (the thread's CPU time, best of seven
//       rounds), and `vs_1000`, the time per node over that of the 1,000-node
//       graph in the same run. Target: at most 1 us per node
//       at both sizes.
//   BM_ImportSymbolicRows/n  the same for rows that keep symbolic sizes
//       (view_copy, expand, arange over a symbol), reported apart.
//
// Run pinned: taskset -c 6 build/dev/bench/importer/bench_importer --benchmark_filter='Mix|Symbolic'
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

struct MixGraph {
  ImportFixture fixture;
  std::vector<fx::Node> nodes;
};

fx::Argument sym_list(std::int64_t constant) {
  return fx::Argument(fx::arg::VecSym{{fx::SymExpr::var("s0"), fx::SymExpr::constant(constant)}});
}

MixGraph build_mix(std::size_t n, bool symbolic) {
  MixGraph g;
  g.fixture.output("x");
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = fmt::format("n{}", i);
    std::string prev = i == 0 ? std::string("x") : fmt::format("n{}", i - 1);
    std::string other = i < 2 ? std::string("x") : fmt::format("n{}", i - 2);
    std::size_t outputs = 1;
    auto node = [&](const char* target) { return NodeBuilder(name, target); };
    NodeBuilder b = node("");
    if (symbolic) {
      switch (i % 3) {
        case 0: b = node("aten::view_copy"); b.arg(node_ref(prev)).arg(sym_list(4)); break;
        case 1: b = node("aten::expand"); b.arg(node_ref(prev)).arg(sym_list(4)); break;
        default: b = node("aten::arange"); b.arg(fx::Argument(fx::arg::Sym{fx::SymExpr::var("s0")})).metas(1); break;
      }
    } else {
      switch (i % 16) {
        case 0: b = node("aten::max.dim"); b.arg(node_ref(prev)).arg(int_arg(1)); outputs = 2; break;
        case 1: b = node("aten::amax"); b.arg(node_ref(prev)).arg(ints_arg({1})); break;
        case 2:
          b = node("aten::sum.dim_IntList");
          b.arg(node_ref(prev)).arg(ints_arg({1})).kwarg("dtype", fx::Argument(fx::arg::Dtype{fx::Dtype::Float64}));
          break;
        case 3: b = node("aten::mean.dim"); b.arg(node_ref(prev)).arg(ints_arg({-1})).arg(bool_arg(true)); break;
        case 4: b = node("aten::eq.Scalar"); b.arg(node_ref(prev)).arg(float_arg(0.5)); break;
        case 5: b = node("aten::gt.Tensor"); b.arg(node_ref(prev)).arg(int_arg(2)); break;
        case 6: b = node("aten::sub.Tensor"); b.arg(node_ref(prev)).arg(node_ref(other)); break;
        case 7: b = node("aten::where.self"); b.arg(node_ref(prev)).arg(node_ref(prev)).arg(node_ref(other)); break;
        case 8: b = node("aten::view_copy"); b.arg(node_ref(prev)).arg(ints_arg({6, 4})); break;
        case 9: b = node("aten::slice_copy.Tensor"); b.arg(node_ref(prev)).arg(int_arg(1)).arg(int_arg(0)).arg(int_arg(2)); break;
        case 10: b = node("aten::split_copy.Tensor"); b.arg(node_ref(prev)).arg(int_arg(2)); outputs = 2; break;
        case 11: b = node("aten::expand_copy"); b.arg(node_ref(prev)).arg(ints_arg({2, 3, 4})); break;
        case 12: b = node("aten::arange"); b.arg(int_arg(8)).metas(1); break;
        case 13: b = node("aten::full"); b.arg(ints_arg({2, 3})).arg(float_arg(0.5)).metas(1); break;
        case 14: b = node("aten::permute_copy"); b.arg(node_ref(prev)).arg(ints_arg({1, 0})); break;
        default: b = node("aten::unbind_copy.int"); b.arg(node_ref(prev)); outputs = 3; break;
      }
    }
    g.nodes.push_back(b.build());
    for (std::size_t k = 0; k < outputs; ++k) g.fixture.output(name, k);
  }
  return g;
}

// The calling thread's CPU time: on a shared machine a pinned core still runs
// other processes, and wall time would count their slices.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double mix_seconds_per_node(MixGraph& g) {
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

void run_mix(benchmark::State& state, bool symbolic) {
  MixGraph small = build_mix(1000, symbolic);
  MixGraph g = build_mix(static_cast<std::size_t>(state.range(0)), symbolic);
  double per_node = 0, base = 0;
  for (auto _ : state) {
    base = mix_seconds_per_node(small);
    per_node = mix_seconds_per_node(g);
  }
  state.counters["us_per_node"] = per_node * 1e6;
  state.counters["vs_1000"] = per_node / base;
}

void BM_ImportReductionCopyMix(benchmark::State& state) { run_mix(state, false); }
BENCHMARK(BM_ImportReductionCopyMix)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ImportSymbolicRows(benchmark::State& state) { run_mix(state, true); }
BENCHMARK(BM_ImportSymbolicRows)->Arg(1000)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
