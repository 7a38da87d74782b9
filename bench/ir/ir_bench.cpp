// Tensor queries of the operator kinds.
//
//   BM_NestedInputTensorSet/d  input_tensor_set of SubGraphs nested d deep
//       (1 to 8), each inner graph's four inputs sharing one consumer. The
//       counter `vs_linear` is the time over d times the time of depth 1,
//       measured in the same run: 1 when the cost grows linearly (a query
//       that recomputed a shared consumer per input would grow as 4^d).
//   BM_InputsOutputs  inputs() and outputs() over 10,000 mixed operators:
//       `ns_per_op`, and `vs_floor`, the time over that of copying the same
//       tensor lists from plain vectors (the floor of building the lists).
//
// Run pinned: taskset -c 6 build/dev/bench/ir/bench_ir
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/ir/graph.hpp"

namespace {

using namespace npu;
using ir::OperatorOption;
using tensor::TensorIndex;

std::vector<TensorIndex> four() { return {TensorIndex{10}, TensorIndex{11}, TensorIndex{12}, TensorIndex{13}}; }

// A body graph whose four inputs are all read by `consumer`, operator 0.
ir::Graph body_of(OperatorOption consumer) {
  ir::Graph g;
  g.inputs = four();
  g.outputs = {TensorIndex{20}};
  ir::OperatorIndex index = g.operators.insert(ir::Operator{"c", std::move(consumer)});
  for (TensorIndex t : g.inputs) g.consumer_map[t] = {index};
  g.producer_map[TensorIndex{20}] = index;
  return g;
}

OperatorOption nested(int depth) {
  ir::kinds::Einsum leaf;
  leaf.inputs = four();
  leaf.output = TensorIndex{20};
  OperatorOption level(leaf);
  for (int d = 0; d < depth; ++d) {
    ir::kinds::SubGraph sub;
    sub.inputs = four();
    sub.outputs = {TensorIndex{20}};
    *sub.inner = body_of(std::move(level));
    level = OperatorOption(std::move(sub));
  }
  return level;
}

// The least time per call over seven rounds (the least disturbed one).
template <class Fn>
double seconds_per_call(Fn&& fn, int calls) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls);
  }
  return best;
}

void BM_NestedInputTensorSet(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  OperatorOption op = nested(depth);
  OperatorOption one = nested(1);
  for (auto _ : state) {
    auto map = op.input_tensor_set();
    benchmark::DoNotOptimize(map);
  }
  const double t_depth = seconds_per_call([&] { benchmark::DoNotOptimize(op.input_tensor_set()); }, 5000);
  const double t_one = seconds_per_call([&] { benchmark::DoNotOptimize(one.input_tensor_set()); }, 5000);
  state.counters["vs_linear"] = t_depth / (depth * t_one);
  state.counters["ns_per_level"] = t_depth * 1e9 / depth;
}
BENCHMARK(BM_NestedInputTensorSet)->DenseRange(1, 8);

std::vector<OperatorOption> mixed(std::size_t n) {
  std::vector<OperatorOption> ops;
  ops.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t t = i;
    switch (i % 5) {
      case 0:
        ops.emplace_back(ir::kinds::Noop{TensorIndex{t}, TensorIndex{t + 1}});
        break;
      case 1: {
        ir::kinds::Concatenation c;
        c.inputs = {TensorIndex{t}, TensorIndex{t + 1}, TensorIndex{t + 2}};
        c.output = TensorIndex{t + 3};
        ops.emplace_back(std::move(c));
        break;
      }
      case 2:
        ops.emplace_back(ir::kinds::Gather{TensorIndex{t}, TensorIndex{t + 1}, TensorIndex{t + 2}, 0, std::nullopt});
        break;
      case 3: {
        ir::kinds::Aten a;
        a.inputs = {TensorIndex{t}};
        a.outputs = {TensorIndex{t + 1}};
        *a.inner = aten::AtenOperator(aten::ops::Cat{{TensorIndex{t + 2}, TensorIndex{t + 3}}, 0});
        ops.emplace_back(std::move(a));
        break;
      }
      default: {
        ir::kinds::Einsum e;
        e.inputs = {TensorIndex{t}, TensorIndex{t + 1}};
        e.output = TensorIndex{t + 2};
        ops.emplace_back(std::move(e));
        break;
      }
    }
  }
  return ops;
}

void BM_InputsOutputs(benchmark::State& state) {
  const std::vector<OperatorOption> ops = mixed(10000);
  // The floor: the same lists, copied from plain vectors.
  std::vector<std::vector<TensorIndex>> plain_in, plain_out;
  for (const auto& op : ops) {
    plain_in.push_back(op.inputs());
    plain_out.push_back(op.outputs());
  }
  auto queries = [&] {
    for (const auto& op : ops) {
      auto in = op.inputs();
      auto out = op.outputs();
      benchmark::DoNotOptimize(in.data());
      benchmark::DoNotOptimize(out.data());
    }
  };
  auto floor = [&] {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      std::vector<TensorIndex> in = plain_in[i];
      std::vector<TensorIndex> out = plain_out[i];
      benchmark::DoNotOptimize(in.data());
      benchmark::DoNotOptimize(out.data());
    }
  };
  for (auto _ : state) queries();
  const double t = seconds_per_call(queries, 50);
  const double t_floor = seconds_per_call(floor, 50);
  state.counters["ns_per_op"] = t * 1e9 / static_cast<double>(ops.size());
  state.counters["vs_floor"] = t / t_floor;
}
BENCHMARK(BM_InputsOutputs)->Unit(benchmark::kMicrosecond);

}  // namespace
