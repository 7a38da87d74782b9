// Graph::validate of a chain of element-wise Aten operators whose tensors
// have dynamic shapes ([s0, 64]), against the same chain with static shapes
// ([8, 64]): the rules over symbolic sizes should cost about what the static
// rules cost, and the same per operator at any length.
//
//   BM_ValidateChain/<operators>/<dynamic>  `ns_per_op`, the thread CPU time of
//       one validation over the operator count.
//
// The goals: dynamic at 100,000 within 1.3x of dynamic at 1,000, and dynamic
// within 3x of static at the same length. Run pinned:
//   taskset -c 9 build/dev/bench/ir/bench_ir --benchmark_filter=BM_ValidateChain
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "../measure.hpp"
#include "npu/aten/aten_ops.hpp"
#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"
#include "npu/ir/graph.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace {

using namespace npu;
using tensor::TensorIndex;

shape::Shape chain_shape(bool dynamic) {
  if (dynamic) {
    return shape::Shape(shape::DynamicUnlabeledShape{{symbolic::SymExpr::var("s0"), symbolic::SymExpr::constant(64)}});
  }
  return shape::Shape(shape::UnlabeledShape{{8, 64}});
}

// t0 -> relu -> t1 -> add(t1, t1) -> t2 -> relu -> ...
ir::Graph chain(std::uint64_t n, bool dynamic) {
  tensor::TensorMap tensors;
  const auto type = element::ElementType::plain(element::ElementKind::Float32);
  for (std::uint64_t i = 0; i <= n; ++i) tensors.insert(TensorIndex{i}, tensor::TensorLike::from_shape(chain_shape(dynamic), type));
  std::vector<ir::Operator> operators;
  operators.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const TensorIndex in{i};
    const TensorIndex out{i + 1};
    aten::AtenOperator inner = i % 2 == 0 ? aten::AtenOperator(aten::ops::Relu{})
                                          : aten::AtenOperator(aten::ops::AddTensor{aten::AtenScalar::integer(1)});
    ir::kinds::Aten op{{in}, {out}, std::move(inner)};
    if (i % 2 == 1) op.inputs.push_back(in);
    operators.push_back(ir::Operator{"op", std::move(op)});
  }
  auto graph = ir::Graph::from_parts(std::move(tensors), {TensorIndex{0}}, {TensorIndex{n}}, std::move(operators));
  if (!graph) base::panic("benchmark chain does not validate: " + graph.error().message());
  return std::move(*graph);
}

void BM_ValidateChain(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const ir::Graph graph = chain(n, state.range(1) != 0);
  // The validation's tables of a long chain are large blocks; kept in the
  // heap after the untimed first run, they meet fresh pages there only, as
  // a short chain's do.
  npu::bench::keep_freed_memory();
  if (!graph.validate()) base::panic("benchmark chain does not validate");
  for (auto _ : state) {
    auto r = graph.validate();
    if (!r) base::panic(r.error().message());
    benchmark::DoNotOptimize(r);
  }
  state.counters["ns_per_op"] =
      benchmark::Counter(static_cast<double>(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

BENCHMARK(BM_ValidateChain)
    ->ArgsProduct({{1000, 100000}, {0, 1}})
    ->ArgNames({"operators", "dynamic"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
