// The verifier arms over valid DFGs, a family of kinds each: graph validation
// per operator at 1,000 and 100,000 operators, and the dispatcher with the
// arms against its shared steps alone over the same operators.
//
// The primitive and model-rewrite family: a chain over f32[8, 64] of
// primitive adds and exponentials, reshapes to [512] and back with a slice
// between, gathers by an i32[8] index, and type-emulation casts in and out.
//
//   BM_ValidatePrimitiveMix/<operators>  `ns_per_op`, Graph::validate's
//       thread CPU time per operator, and `vs_1000`, that time over the time
//       per operator of the 1,000-operator graph timed in the same iterations
//       (the goal: at most 1.3 at 100,000).
//   BM_VerifyPrimitiveMixOverCommon/<operators>  `operator_ns`
//       (verify_operator) and `common_ns` (verify_common) per operator over
//       the same operators, and `ratio`, the first over the second (the goal:
//       at most 6). At 100,000 operators both are bound by the first reads of
//       each operator's tensors, which the shared steps make.
//
// Each figure is the least over the iterations, so the shared machine's other
// loads count as little as they can. Run pinned:
//   taskset -c 12 build/dev/bench/ir/bench_ir --benchmark_filter='PrimitiveMix'
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/verify.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/primitive/primitive_ops.hpp"

namespace {

using namespace npu;
using element::ElementKind;
using tensor::TensorIndex;
namespace ops = primitive::ops;

struct Parts {
  tensor::TensorMap tensors;
  std::vector<ir::Operator> operators;
  std::uint64_t next = 0;

  TensorIndex add(std::vector<std::uint64_t> sizes, ElementKind kind = ElementKind::Float32) {
    const TensorIndex index{next++};
    tensors.insert(index, tensor::TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{std::move(sizes)}),
                                                         element::ElementType::plain(kind)));
    return index;
  }
  TensorIndex primitive(primitive::PrimitiveOperator inner, std::vector<TensorIndex> inputs,
                        std::vector<std::uint64_t> sizes) {
    ir::kinds::Primitive v;
    v.inputs = std::move(inputs);
    v.output = add(std::move(sizes));
    *v.inner = std::move(inner);
    operators.push_back(ir::Operator{"p", std::move(v)});
    return operators.back().option.outputs()[0];
  }
  TensorIndex compression(kernels::ModelCompressionOp inner, TensorIndex input) {
    ir::kinds::ModelCompression v;
    v.inputs = {input};
    const TensorIndex output = add({8, 64});
    v.output = output;
    *v.inner = std::move(inner);
    operators.push_back(ir::Operator{"c", std::move(v)});
    return output;
  }
};

// The chain of `count` operators; the graph inputs are tensors 0 (the
// chain's start) and 1 (the gather index).
Parts mix(std::size_t count) {
  Parts p;
  TensorIndex x = p.add({8, 64});
  const TensorIndex index = p.add({8}, ElementKind::RawInt32);
  const kernels::ModelCompressionOp cast_in =
      kernels::compression::TypeEmulationCastIn{element::ElementType::plain(ElementKind::Bfloat16), {}};
  const kernels::ModelCompressionOp cast_out = kernels::compression::TypeEmulationCastOut{};
  while (p.operators.size() < count) {
    x = p.primitive(ops::Add{}, {x, x}, {8, 64});
    x = p.primitive(ops::Exp{}, {x}, {8, 64});
    x = p.primitive(ops::Reshape{{512}}, {x}, {512});
    x = p.primitive(ops::Slice{0, 0, 512}, {x}, {512});
    x = p.primitive(ops::Reshape{{8, 64}}, {x}, {8, 64});
    x = p.primitive(ops::Gather{0, std::nullopt}, {x, index}, {8, 64});
    x = p.compression(cast_in, x);
    x = p.compression(cast_out, x);
  }
  p.operators.erase(p.operators.begin() + static_cast<std::ptrdiff_t>(count), p.operators.end());
  return p;
}

ir::Graph graph_of(Parts p) {
  const TensorIndex last = p.operators.back().option.outputs()[0];
  auto graph = ir::Graph::from_parts(std::move(p.tensors), {TensorIndex{0}, TensorIndex{1}}, {last},
                                     std::move(p.operators));
  if (!graph) base::panic("benchmark graph does not validate: " + graph.error().message());
  return std::move(*graph);
}

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class Fn>
double timed(Fn&& fn) {
  const double start = thread_seconds();
  fn();
  return thread_seconds() - start;
}

void validate(const ir::Graph& g) {
  auto r = g.validate();
  if (!r) base::panic(r.error().message());
  benchmark::DoNotOptimize(r);
}

void BM_ValidatePrimitiveMix(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const ir::Graph baseline = graph_of(mix(1000));
  const ir::Graph graph = graph_of(mix(n));
  double best = 1e300, best_baseline = 1e300;
  for (auto _ : state) {
    best_baseline = std::min(best_baseline, timed([&] { validate(baseline); }));
    best = std::min(best, timed([&] { validate(graph); }));
  }
  const double per_op = best * 1e9 / static_cast<double>(n);
  state.counters["ns_per_op"] = per_op;
  state.counters["vs_1000"] = per_op / (best_baseline * 1e9 / 1000.0);
}
BENCHMARK(BM_ValidatePrimitiveMix)->Arg(1000)->Arg(100000)->ArgName("operators")->Unit(benchmark::kMillisecond);

void BM_VerifyPrimitiveMixOverCommon(benchmark::State& state) {
  const Parts p = mix(static_cast<std::size_t>(state.range(0)));
  for (const auto& op : p.operators) {
    if (!ir::verify_operator(ir::VerifyContext(p.tensors, op))) base::panic("benchmark operator fails verification");
  }
  auto each = [&](auto&& check) {
    for (const auto& op : p.operators) benchmark::DoNotOptimize(check(ir::VerifyContext(p.tensors, op)));
  };
  const auto common = [](const ir::VerifyContext& cx) { return ir::verify_common(cx); };
  const auto whole = [](const ir::VerifyContext& cx) { return ir::verify_operator(cx); };
  double best_operator = 1e300, best_common = 1e300;
  for (auto _ : state) {
    best_common = std::min(best_common, timed([&] { each(common); }));
    best_operator = std::min(best_operator, timed([&] { each(whole); }));
  }
  const double count = static_cast<double>(p.operators.size());
  state.counters["operator_ns"] = best_operator * 1e9 / count;
  state.counters["common_ns"] = best_common * 1e9 / count;
  state.counters["ratio"] = best_operator / best_common;
}
BENCHMARK(BM_VerifyPrimitiveMixOverCommon)->Arg(1000)->Arg(100000)->ArgName("operators")->Unit(benchmark::kMicrosecond);

}  // namespace
