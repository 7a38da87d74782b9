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
//       rounds in each of ten alternations), and `vs_1000`, the time per
//       node over that of the 1,000-node graph in the same run. Target: at most 1 us per node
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
#include "node_graphs.hpp"

namespace {

using namespace npu;
using namespace npu::importer;
using namespace npu::importer::testing;

using bench::NodeGraph;

fx::Argument sym_list(std::int64_t constant) {
  return fx::Argument(fx::arg::VecSym{{fx::SymExpr::var("s0"), fx::SymExpr::constant(constant)}});
}

NodeGraph build_mix(std::size_t n, bool symbolic) {
  NodeGraph g;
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

void BM_ImportReductionCopyMix(benchmark::State& state) { bench::time_against_1000(state, [](std::size_t n) { return build_mix(n, false); }); }
BENCHMARK(BM_ImportReductionCopyMix)->Arg(1000)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ImportSymbolicRows(benchmark::State& state) { bench::time_against_1000(state, [](std::size_t n) { return build_mix(n, true); }); }
BENCHMARK(BM_ImportSymbolicRows)->Arg(1000)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
