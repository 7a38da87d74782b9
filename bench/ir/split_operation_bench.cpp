// Graph::validate of one loop operator whose body is many graphs of five
// operators each, per body graph, at 100 and at 10,000 graphs:
//
//   BM_ValidateSeq/<steps>        a `Seq` whose steps feed each other; the
//       verifier validates every step graph on the way
//   BM_ValidateSteps/<steps>      the same step graphs validated one by one,
//       outside any operator
//   BM_ValidateRepeat/<graphs>    a `Repeat` of equal graphs, which the
//       verifier compares by their interfaces
//
// `ns_per_graph` is the thread CPU time of one run over the graph count. The
// goals: each kind at 10,000 within 1.3x of itself at 100, and the Seq within
// 1.5x of the steps alone at the same count. A hundred bodies stay in a
// core's second-level cache and a thousand do not, so 1,000 shows where the
// cost per graph settles. Run pinned:
//   taskset -c 10 build/dev/bench/ir/bench_ir --benchmark_filter='BM_Validate(Seq|Steps|Repeat)/'
#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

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

void per_graph(benchmark::State& state, std::uint64_t graphs) {
  state.counters["ns_per_graph"] = benchmark::Counter(
      static_cast<double>(graphs) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void validate_each(benchmark::State& state, const std::vector<const ir::Graph*>& graphs) {
  for (auto _ : state) {
    for (const ir::Graph* g : graphs) {
      auto r = g->validate();
      if (!r) base::panic(r.error().message());
      benchmark::DoNotOptimize(r);
    }
  }
  per_graph(state, static_cast<std::uint64_t>(state.range(0)));
}

void BM_ValidateSeq(benchmark::State& state) {
  const ir::Graph g = loop_graph(seq(static_cast<std::uint64_t>(state.range(0))), 1);
  validate_each(state, {&g});
}

void BM_ValidateSteps(benchmark::State& state) {
  const ir::SplitOperation operation = seq(static_cast<std::uint64_t>(state.range(0)));
  validate_each(state, operation.graphs());
}

void BM_ValidateRepeat(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const ir::Graph g = loop_graph(repeat(n), n);
  validate_each(state, {&g});
}

BENCHMARK(BM_ValidateSeq)->Arg(100)->Arg(1000)->Arg(10000)->ArgName("steps")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateSteps)->Arg(100)->Arg(1000)->Arg(10000)->ArgName("steps")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateRepeat)->Arg(100)->Arg(1000)->Arg(10000)->ArgName("graphs")->Unit(benchmark::kMillisecond);

}  // namespace
