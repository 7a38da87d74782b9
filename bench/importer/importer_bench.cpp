// Dispatch and import of hand-built FX call nodes.
//
//   BM_ImportGraph/n  every node of an n-node graph (n = 1,000 and 10,000)
//       dispatched and imported, the nodes cycling through the built
//       importers, each reading earlier nodes' outputs: `us_per_node`, and
//       `vs_1000`, the time per node over that of the 1,000-node graph
//       measured in the same run, alternated with it (1 when the cost does
//       not grow with size); the thread's CPU time, best of seven rounds in
//       each of ten alternations.
//       Target: at most 1 us per node at both sizes.
//   BM_ImportBlock/n  the same over a transformer-block mix: embedding,
//       layer norm (three outputs), view, mm, permute, bmm, softmax, gelu,
//       var_mean (two outputs), rsqrt, mul, addmm, _to_copy, cat and a
//       convolution with a bias. Same counters and target.
//   BM_ImportIndexWindowMix/n  the same over rows of indexing, scatter,
//       pooling, sorting, padding and upsampling: slice.Tensor (its symbolic
//       twin concretized), index.Tensor with [None, i], split_with_sizes
//       (three outputs), scatter.src, max_pool2d_with_indices (two outputs),
//       topk (two outputs), reflection_pad2d, upsample_nearest2d.vec with its
//       scale factors and upsample_bilinear2d.vec with its output size (the
//       other list None each). Same counters; target: vs_1000 at most 1.3,
//       and the time per node within 1.5x that of BM_ImportBlock in the same
//       run.
//   BM_DispatchOnly/n  the overload lookup alone: `ns_per_node`.
//
// Run pinned: taskset -c 6 build/dev/bench/importer/bench_importer
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <initializer_list>
#include <optional>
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

// One node of a transformer block: kind i % 15, reading prev and other.
NodeBuilder block_node(std::size_t i, const std::string& name, const std::string& prev, const std::string& other) {
  switch (i % 15) {
    case 0: return NodeBuilder(name, "aten::embedding").arg(node_ref("w")).arg(node_ref(prev));
    case 1:
      return NodeBuilder(name, "aten::native_layer_norm")
          .arg(node_ref(prev)).arg(ints_arg({64})).arg(node_ref("w")).arg(node_ref("b")).arg(float_arg(1e-5));
    case 2: return NodeBuilder(name, "aten::view").arg(node_ref(prev)).arg(ints_arg({10, 64}));
    case 3: return NodeBuilder(name, "aten::mm").arg(node_ref(prev)).arg(node_ref("w"));
    case 4: return NodeBuilder(name, "aten::view").arg(node_ref(prev)).arg(ints_arg({2, 5, 64}));
    case 5: return NodeBuilder(name, "aten::permute").arg(node_ref(prev)).arg(ints_arg({0, 2, 1}));
    case 6: return NodeBuilder(name, "aten::bmm").arg(node_ref(prev)).arg(node_ref(other));
    case 7: return NodeBuilder(name, "aten::_softmax").arg(node_ref(prev)).arg(int_arg(-1)).arg(bool_arg(false));
    case 8: return NodeBuilder(name, "aten::gelu").arg(node_ref(prev));
    case 9:
      return NodeBuilder(name, "aten::var_mean.correction")
          .arg(node_ref(prev)).arg(ints_arg({-1})).kwarg("correction", int_arg(1)).kwarg("keepdim", bool_arg(true));
    case 10: return NodeBuilder(name, "aten::rsqrt").arg(node_ref(prev));
    case 11: return NodeBuilder(name, "aten::mul.Tensor").arg(node_ref(prev)).arg(node_ref(other));
    case 12: return NodeBuilder(name, "aten::addmm").arg(node_ref("b")).arg(node_ref(prev)).arg(node_ref("w"));
    case 13: return NodeBuilder(name, "aten::_to_copy").arg(node_ref(prev)).kwarg("dtype", fx::Argument(fx::arg::Dtype{fx::Dtype::Float16})).metas(1);
    default:
      return NodeBuilder(name, "aten::cat").arg(fx::Argument(fx::arg::NodeList{{prev, other}})).arg(int_arg(1));
  }
}

std::uint64_t block_outputs(std::size_t i) { return i % 15 == 1 ? 3 : i % 15 == 9 ? 2 : 1; }

// A chain of n nodes n0, n1, ... after the registered `inputs`: node i is
// `node(i, name, prev, other)` over the two nodes before it ("x" standing in
// at the start), with `outputs(i)` registered outputs.
template <class MakeNode, class Outputs>
NodeGraph build_chain(std::size_t n, std::initializer_list<const char*> inputs, MakeNode node, Outputs outputs) {
  NodeGraph g;
  g.nodes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = fmt::format("n{}", i);
    std::string prev = i == 0 ? std::string("x") : fmt::format("n{}", i - 1);
    std::string other = i < 2 ? std::string("x") : fmt::format("n{}", i - 2);
    g.nodes.push_back(node(i, name, prev, other).build());
  }
  // As in the import, the graph is read whole before its outputs are registered.
  for (const char* input : inputs) g.fixture.output(input);
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint64_t k = 0; k < outputs(i); ++k) g.fixture.output(g.nodes[i].name, k);
  return g;
}

NodeGraph build_block(std::size_t n) { return build_chain(n, {"x", "w", "b"}, block_node, block_outputs); }

NodeGraph build(std::size_t n) {
  NodeGraph g;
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

void BM_ImportGraph(benchmark::State& state) { bench::time_against_1000(state, build); }
BENCHMARK(BM_ImportGraph)->Arg(1000)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ImportBlock(benchmark::State& state) { bench::time_against_1000(state, build_block); }
BENCHMARK(BM_ImportBlock)->Arg(1000)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);

// One node of the index and window mix: kind i % 9, reading prev and other.
NodeBuilder index_window_node(std::size_t i, const std::string& name, const std::string& prev,
                              const std::string& other) {
  switch (i % 9) {
    case 0:
      return NodeBuilder(name, "aten::slice.Tensor").arg(node_ref(prev)).arg(int_arg(1)).arg(int_arg(0)).arg(int_arg(2));
    case 1:
      return NodeBuilder(name, "aten::index.Tensor")
          .arg(node_ref(prev)).arg(fx::Argument(fx::arg::OptionalNodeList{{std::nullopt, other}}));
    case 2: return NodeBuilder(name, "aten::split_with_sizes").arg(node_ref(prev)).arg(ints_arg({2, 2, 2})).arg(int_arg(1));
    case 3:
      return NodeBuilder(name, "aten::scatter.src").arg(node_ref(prev)).arg(int_arg(1)).arg(node_ref(other)).arg(node_ref(other));
    case 4:
      return NodeBuilder(name, "aten::max_pool2d_with_indices")
          .arg(node_ref(prev)).arg(ints_arg({2, 2})).arg(ints_arg({2, 2}));
    case 5: return NodeBuilder(name, "aten::topk").arg(node_ref(prev)).arg(int_arg(3));
    case 6: return NodeBuilder(name, "aten::reflection_pad2d").arg(node_ref(prev)).arg(ints_arg({1, 1, 1, 1}));
    case 7:
      return NodeBuilder(name, "aten::upsample_nearest2d.vec")
          .arg(node_ref(prev)).arg(none_arg()).arg(fx::Argument(fx::arg::VecFloat{{2.0, 2.0}}));
    default:
      return NodeBuilder(name, "aten::upsample_bilinear2d.vec")
          .arg(node_ref(prev)).arg(ints_arg({8, 8})).arg(bool_arg(false)).arg(none_arg());
  }
}

std::uint64_t index_window_outputs(std::size_t i) { return i % 9 == 2 ? 3 : i % 9 == 4 || i % 9 == 5 ? 2 : 1; }

NodeGraph build_index_windows(std::size_t n) { return build_chain(n, {"x"}, index_window_node, index_window_outputs); }

void BM_ImportIndexWindowMix(benchmark::State& state) { bench::time_against_1000(state, build_index_windows); }
BENCHMARK(BM_ImportIndexWindowMix)->Arg(1000)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_DispatchOnly(benchmark::State& state) {
  NodeGraph g = build(static_cast<std::size_t>(state.range(0)));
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
