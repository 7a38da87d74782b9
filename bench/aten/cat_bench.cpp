// The rule over symbolic sizes of a Cat of many tensors, each of a size of
// its own variable (s0, s1, ...): the sum at the concatenation axis is
// simplified once, at the end, so the cost per tensor should not grow with
// the count.
//
//   BM_SymCat/<tensors>  `ns_per_tensor`, the thread CPU time of one rule call
//       over the tensor count.
//
// The goal: at 10,000 tensors within 1.5x of 100. Run pinned:
//   taskset -c 9 build/dev/bench/aten/bench_aten --benchmark_filter=BM_SymCat
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/aten/shape_rules.hpp"
#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"

namespace {

using namespace npu;
using symbolic::SymExpr;
using tensor::TensorIndex;

void BM_SymCat(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  tensor::TensorMap map;
  aten::ops::Cat cat{{}, 0};
  const auto type = element::ElementType::plain(element::ElementKind::Float32);
  for (std::uint64_t i = 0; i < n; ++i) {
    const SymExpr size = SymExpr::var("s" + std::to_string(i));
    map.insert(TensorIndex{i}, tensor::TensorLike::from_shape(
                                   shape::Shape(shape::DynamicUnlabeledShape{{size, SymExpr::constant(64)}}), type));
    cat.tensors.push_back(TensorIndex{i});
  }
  const aten::AtenOperator op(std::move(cat));
  const std::vector<TensorIndex> no_inputs;
  for (auto _ : state) {
    auto r = aten::expected_sym_output_shapes(op, no_inputs, map);
    if (!r) base::panic(r.error().message());
    benchmark::DoNotOptimize(r);
  }
  state.counters["ns_per_tensor"] = benchmark::Counter(
      static_cast<double>(n) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_SymCat)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
