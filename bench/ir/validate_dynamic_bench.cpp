// Graph::validate of a chain of element-wise Aten operators whose tensors
// have dynamic shapes ([s0, 64]), against the same chain with static shapes
// ([8, 64]): the rules over symbolic sizes should cost about what the static
// rules cost, and the same per operator at any length.
//
//   BM_ValidateChain/<operators>  validates in turn the dynamic chain of that
//       length, as many dynamic chains of 1,000 as take about as long, and
//       the static chain of that length, so that all see the same machine,
//       after one untimed validation of each. Counters, each the median
//       thread CPU time of its validations over 15 rounds (see
//       `bench::median`), per operator: `ns_per_op` (dynamic),
//       `base_ns_per_op` (dynamic, 1,000), `static_ns_per_op`; `scaling`,
//       the first over the second, and `vs_static`, the first over the third.
//
// The goals: at 100,000 operators a scaling within 1.3 and vs_static within
// 3. Run pinned:
//   taskset -c 9 build/dev/bench/ir/bench_ir --benchmark_filter=BM_ValidateChain
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <algorithm>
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

// The seconds of one validation.
double validate_once(const ir::Graph& graph) {
  const double start = bench::thread_seconds();
  auto r = graph.validate();
  const double took = bench::thread_seconds() - start;
  if (!r) base::panic(r.error().message());
  benchmark::DoNotOptimize(r);
  return took;
}

void BM_ValidateChain(benchmark::State& state) {
  constexpr std::uint64_t kBase = 1000;
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const ir::Graph dynamic = chain(n, true);
  const ir::Graph base = chain(kBase, true);
  const ir::Graph fixed = chain(n, false);
  const int base_per_large = static_cast<int>(std::clamp<std::uint64_t>(n / kBase, 1, 20));
  // The validation's tables of a long chain are large blocks; kept in the
  // heap after the untimed first run, they meet fresh pages there only, as
  // a short chain's do.
  bench::keep_freed_memory();
  for (const ir::Graph* g : {&dynamic, &base, &fixed}) (void)validate_once(*g);
  std::vector<double> dynamic_times, base_times, fixed_times;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      dynamic_times.push_back(validate_once(dynamic));
      for (int k = 0; k < base_per_large; ++k) base_times.push_back(validate_once(base));
      fixed_times.push_back(validate_once(fixed));
    }
  }
  const double per_op = bench::median(dynamic_times) * 1e9 / static_cast<double>(n);
  const double base_per_op = bench::median(base_times) * 1e9 / static_cast<double>(kBase);
  const double fixed_per_op = bench::median(fixed_times) * 1e9 / static_cast<double>(n);
  state.counters["ns_per_op"] = per_op;
  state.counters["base_ns_per_op"] = base_per_op;
  state.counters["static_ns_per_op"] = fixed_per_op;
  state.counters["scaling"] = per_op / base_per_op;
  state.counters["vs_static"] = per_op / fixed_per_op;
}

BENCHMARK(BM_ValidateChain)->ArgName("operators")->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
