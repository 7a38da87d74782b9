// Graph::validate of one loop operator whose body is many graphs of five
// operators each, per body graph, at 100, 1,000 and 10,000 graphs:
//
//   BM_ValidateSeq/<steps>        a `Seq` whose steps feed each other; the
//       verifier validates every step graph on the way
//   BM_ValidateSteps/<steps>      the same step graphs validated one by one,
//       outside any operator
//   BM_ValidateRepeat/<graphs>    a `Repeat` of equal graphs, which the
//       verifier compares by their interfaces
//   BM_SeqVsSteps/<steps>         the Seq and its step graphs alone, in turn
//
// Each validates the graph of its size and the same kind of graph at 100 in
// turn (`interleaved`); `ns_per_graph` and `base_ns_per_graph` are the
// median thread CPU times per body graph, `scaling` the first over the
// second; `vs_steps` is the Seq over its step graphs alone. The goals: a
// scaling within 1.3 at 10,000, and the Seq within 1.5 of the steps alone.
// A hundred bodies stay in a core's second-level cache and a thousand do
// not, so 1,000 shows where the cost per graph settles. Validated a hundred
// times in a row, the 100-graph case reads only that cache, while the
// 10,000-graph one reads memory even right after its own validation: the
// `cold_*` counters time both once more after `bench::evict_caches`, from
// the same memory state (`cold_scaling`, the first over the second). Run
// pinned:
//   taskset -c 5 build/dev/bench/ir/bench_ir
//     --benchmark_filter='BM_(Validate(Seq|Steps|Repeat)|SeqVsSteps)/'
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "../measure.hpp"
#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/split_operation.hpp"

namespace {

using namespace npu;
using tensor::TensorIndex;
using tensor::TensorLike;

const element::ElementType kF32 = element::ElementType::plain(element::ElementKind::Float32);

// One piece: 64 elements along one in-slice axis.
shape::BufferShape piece() {
  shape::BufferShape b;
  b.in_slice_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("c"), 64}};
  b.tail_shape_alignment = 1;
  return b;
}

TensorLike split_tensor(std::uint64_t pieces) {
  shape::TaggedShape split{{axis::TaggedAxis::with_label_stride("W", 1, pieces)}};
  return TensorLike::from_shape(shape::Shape(shape::SplitShape{std::move(split), piece()}), kF32);
}

ir::Graph checked(base::Result<ir::Graph> g) {
  if (!g) base::panic("benchmark graph does not validate: " + g.error().message());
  return std::move(*g);
}

// t0 -> noop -> t1 -> ... -> t5, each tensor one piece.
ir::Graph body() {
  tensor::TensorMap tensors;
  std::vector<ir::Operator> operators;
  for (std::uint64_t i = 0; i <= 5; ++i) tensors.insert(TensorIndex{i}, TensorLike::with_buffer_shape(piece(), kF32));
  for (std::uint64_t i = 0; i < 5; ++i) operators.push_back(ir::Operator{"noop", ir::kinds::Noop{TensorIndex{i}, TensorIndex{i + 1}}});
  return checked(ir::Graph::from_parts(std::move(tensors), {TensorIndex{0}}, {TensorIndex{5}}, std::move(operators)));
}

// The graph of one loop operator reading a split input and writing a split
// output of `pieces` pieces.
ir::Graph loop_graph(ir::SplitOperation operation, std::uint64_t pieces) {
  tensor::TensorMap tensors;
  tensors.insert(TensorIndex{0}, split_tensor(pieces));
  tensors.insert(TensorIndex{1}, split_tensor(pieces));
  std::vector<ir::Operator> operators;
  operators.push_back(ir::Operator{"loop", ir::kinds::SplitOperation{{TensorIndex{0}}, {TensorIndex{1}}, std::move(operation)}});
  return checked(ir::Graph::from_parts(std::move(tensors), {TensorIndex{0}}, {TensorIndex{1}}, std::move(operators)));
}

// A Seq over the one-axis loop W=1: the first step reads the input, each
// later one the step before.
ir::SplitOperation seq(std::uint64_t steps) {
  ir::split_op::Seq v{shape::TaggedShape{{axis::TaggedAxis::with_label_stride("W", 1, 1)}}, {{}}, {}};
  v.inner.reserve(steps);
  for (std::uint64_t i = 0; i < steps; ++i) {
    ir::GraphSource source = i == 0 ? ir::GraphSource(base::Newtype<"External", std::uint64_t>{0})
                                    : ir::GraphSource(base::Newtype<"Internal", std::uint64_t>{i - 1});
    v.inner.push_back(ir::GraphWithSource{body(), {std::move(source)}});
  }
  return ir::SplitOperation(std::move(v));
}

// A Repeat of `graphs` equal bodies, one per piece of the output's split.
ir::SplitOperation repeat(std::uint64_t graphs) {
  ir::split_op::Repeat v;
  v.graphs.reserve(graphs);
  for (std::uint64_t i = 0; i < graphs; ++i) v.graphs.push_back(body());
  v.slice.push_back({axis::AxisIndex{0}, std::vector<std::uint64_t>(graphs, 1)});
  return ir::SplitOperation(std::move(v));
}

// The graph count every figure is compared with.
constexpr std::uint64_t kBase = 100;

// The rounds of the comparison from evicted caches.
constexpr int kColdRounds = 15;

// The thread CPU time of validating each of `graphs`.
double validate_seconds(const std::vector<const ir::Graph*>& graphs) {
  const double start = bench::thread_seconds();
  for (const ir::Graph* g : graphs) {
    auto r = g->validate();
    if (!r) base::panic(r.error().message());
    benchmark::DoNotOptimize(r);
  }
  return bench::thread_seconds() - start;
}

// Validates `large` (of `n` graphs) once, then `small` (of kBase graphs) as
// often as takes about as long, round after round, so that both see the
// same machine; the medians of the times per graph (see `bench::median`)
// become the counters `ns_per_graph`, `base_ns_per_graph` and `scaling`
// (the first over the second). The untimed first run of each leaves the
// validation's own blocks in the heap.
// The per-graph medians of the large and the small validations and their
// ratio, under counter names that start with `prefix`.
void put_scaling(benchmark::State& state, const std::string& prefix, std::vector<double>& large,
                 std::vector<double>& small) {
  const double per_graph = bench::median(large);
  const double base_per_graph = bench::median(small);
  state.counters[prefix + "ns_per_graph"] = per_graph * 1e9;
  state.counters[prefix + "base_ns_per_graph"] = base_per_graph * 1e9;
  state.counters[prefix + "scaling"] = per_graph / base_per_graph;
}

void interleaved(benchmark::State& state, std::uint64_t n, const std::vector<const ir::Graph*>& large,
                 const std::vector<const ir::Graph*>& small) {
  bench::keep_freed_memory();
  (void)validate_seconds(large);
  (void)validate_seconds(small);
  const int small_per_large = static_cast<int>(std::clamp<std::uint64_t>(n / kBase, 1, 100));
  const int rounds = static_cast<int>(std::clamp<std::uint64_t>(300000 / n, 15, 300));
  std::vector<double> large_times, small_times;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      large_times.push_back(validate_seconds(large) / static_cast<double>(n));
      for (int k = 0; k < small_per_large; ++k) {
        small_times.push_back(validate_seconds(small) / static_cast<double>(kBase));
      }
    }
  }
  put_scaling(state, "", large_times, small_times);
  // The same two validations, each after the caches were written over.
  std::vector<double> cold_large, cold_small;
  for (int r = 0; r < kColdRounds; ++r) {
    bench::evict_caches();
    cold_large.push_back(validate_seconds(large) / static_cast<double>(n));
    bench::evict_caches();
    cold_small.push_back(validate_seconds(small) / static_cast<double>(kBase));
  }
  put_scaling(state, "cold_", cold_large, cold_small);
}

void BM_ValidateSeq(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const ir::Graph g = loop_graph(seq(n), 1);
  const ir::Graph base = loop_graph(seq(kBase), 1);
  interleaved(state, n, {&g}, {&base});
}

void BM_ValidateSteps(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const ir::SplitOperation operation = seq(n);
  const ir::SplitOperation base = seq(kBase);
  interleaved(state, n, operation.graphs(), base.graphs());
}

// The Seq against its step graphs validated one by one, taken in turn.
void BM_SeqVsSteps(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const ir::Graph g = loop_graph(seq(n), 1);
  const ir::SplitOperation steps = seq(n);
  const std::vector<const ir::Graph*> seq_graph{&g};
  const std::vector<const ir::Graph*> step_graphs = steps.graphs();
  bench::keep_freed_memory();
  (void)validate_seconds(seq_graph);
  (void)validate_seconds(step_graphs);
  const int rounds = static_cast<int>(std::clamp<std::uint64_t>(300000 / n, 15, 300));
  std::vector<double> seq_times, step_times;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      seq_times.push_back(validate_seconds(seq_graph));
      step_times.push_back(validate_seconds(step_graphs));
    }
  }
  state.counters["ns_per_graph"] = bench::median(seq_times) / static_cast<double>(n) * 1e9;
  state.counters["vs_steps"] = bench::median(seq_times) / bench::median(step_times);
}

void BM_ValidateRepeat(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const ir::Graph g = loop_graph(repeat(n), n);
  const ir::Graph base = loop_graph(repeat(kBase), kBase);
  interleaved(state, n, {&g}, {&base});
}

BENCHMARK(BM_ValidateSeq)->Arg(100)->Arg(1000)->Arg(10000)->ArgName("steps")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateSteps)->Arg(100)->Arg(1000)->Arg(10000)->ArgName("steps")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqVsSteps)->Arg(100)->Arg(10000)->ArgName("steps")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateRepeat)->Arg(100)->Arg(1000)->Arg(10000)->ArgName("graphs")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
