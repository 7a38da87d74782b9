// The rule over symbolic sizes of a Cat of many tensors, each of a size of
// its own variable (s0, s1, ...): the sum at the concatenation axis is
// simplified once, at the end, so the cost per tensor should not grow much
// with the count.
//
//   BM_SymCat/<tensors>  calls the rule over that many tensors and over 100
//       in turn (each large call followed by as many small ones as take
//       about as long), so that both see the same machine, after one untimed
//       call of each. Counters, each the median thread CPU time of its calls
//       over 30 rounds (see `bench::median`), per tensor:
//       `ns_per_tensor`, `base_ns_per_tensor` (100 tensors) and `scaling`,
//       the first over the second.
//
// The goal: at 10,000 tensors a scaling within 1.5. Run pinned:
//   taskset -c 9 build/dev/bench/aten/bench_aten --benchmark_filter=BM_SymCat
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../measure.hpp"
#include "npu/aten/aten_ops.hpp"
#include "npu/aten/shape_rules.hpp"
#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"

namespace {

using namespace npu;
using symbolic::SymExpr;
using tensor::TensorIndex;

// A Cat of n tensors [s_i, 64] and the map holding them.
struct CatCase {
  explicit CatCase(std::uint64_t n) : op(aten::ops::Cat{{}, 0}) {
    aten::ops::Cat cat{{}, 0};
    const auto type = element::ElementType::plain(element::ElementKind::Float32);
    for (std::uint64_t i = 0; i < n; ++i) {
      const SymExpr size = SymExpr::var("s" + std::to_string(i));
      map.insert(TensorIndex{i}, tensor::TensorLike::from_shape(
                                     shape::Shape(shape::DynamicUnlabeledShape{{size, SymExpr::constant(64)}}), type));
      cat.tensors.push_back(TensorIndex{i});
    }
    op = aten::AtenOperator(std::move(cat));
  }
  tensor::TensorMap map;
  aten::AtenOperator op;
};

// The seconds of one rule call, its result destroyed outside the timed part.
double call_once(const CatCase& c) {
  const std::vector<TensorIndex> no_inputs;
  const double start = bench::thread_seconds();
  auto r = aten::expected_sym_output_shapes(c.op, no_inputs, c.map);
  const double took = bench::thread_seconds() - start;
  if (!r) base::panic(r.error().message());
  benchmark::DoNotOptimize(r);
  return took;
}

void BM_SymCat(benchmark::State& state) {
  constexpr std::uint64_t kBase = 100;
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const CatCase large(n), small(kBase);
  const int small_per_large = static_cast<int>(std::clamp<std::uint64_t>(n / kBase, 1, 20));
  bench::keep_freed_memory();
  (void)call_once(large);
  (void)call_once(small);
  std::vector<double> large_times, small_times;
  for (auto _ : state) {
    for (int round = 0; round < 30; ++round) {
      large_times.push_back(call_once(large));
      for (int k = 0; k < small_per_large; ++k) small_times.push_back(call_once(small));
    }
  }
  const double per_large = bench::median(large_times) * 1e9 / static_cast<double>(n);
  const double per_small = bench::median(small_times) * 1e9 / static_cast<double>(kBase);
  state.counters["ns_per_tensor"] = per_large;
  state.counters["base_ns_per_tensor"] = per_small;
  state.counters["scaling"] = per_large / per_small;
}

BENCHMARK(BM_SymCat)->Arg(100)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
