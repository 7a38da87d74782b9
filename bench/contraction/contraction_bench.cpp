// Reading DFGs of low-level contractions, and the contraction arm per axis.
//
//   taskset -c 4 build/dev/bench/contraction/bench_contraction
//
// BM_FromBytes: NorvaneIr::from_bytes of a DFG of 1,000 and 10,000
// LowLevelTuContraction operators (20 mapping axes and four register-file
// segments each, sharing their input and filter), beside the base parser's
// parse of the same JSON text, in turn, after one untimed read and with freed
// memory kept in the heap; the median thread CPU time of each:
//   ns_per_operator        from_bytes per operator (the scaling ratio is the
//                          10,000 figure over the 1,000 one)
//   parse_ns_per_operator  the parse per operator
//   vs_parse               from_bytes / parse
// BM_ArmPerAxis: the operator's verifier arm (the mapping's rules, then the
// coverage of the three tensors) over mappings of 100 and of 10,000 axes,
// timed in turn each iteration, with freed memory kept in the heap (the large
// arm's tables would otherwise meet fresh pages on every call); the median
// thread CPU time per axis of each, and their ratio:
//   ns_per_axis_100, ns_per_axis_10000, vs_100
// Both sizes meet their operators in the same memory state: the 100-axis arm
// runs once over each of 100 copies of its operator and tensors, as much
// data as the one 10,000-axis operator, so that neither finds its input in
// the core's caches (the same 100-axis operator run 100 times over would be
// read from the first level cache from its second run on).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../from_bytes_timing.hpp"
#include "../measure.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/contraction/testing/mappings.hpp"
#include "npu/contraction/tu_contraction.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/verify.hpp"
#include "npu/tu_ops/segment_info.hpp"
#include "npu/vector_ops/vector_ops.hpp"

namespace {

namespace ct = npu::contraction;
using npu::axis::AxisTag;
using npu::axis::TaggedAxis;
using npu::ir::kinds::LowLevelTuContraction;
using npu::tensor::TensorIndex;

npu::tensor::TensorLike lowered(std::vector<TaggedAxis> partitioning, std::vector<TaggedAxis> in_slice) {
  npu::shape::BufferShape s;
  s.partitioning_shape.inner = std::move(partitioning);
  s.in_slice_shape.inner = std::move(in_slice);
  s.tail_shape_alignment = 1;
  return npu::tensor::TensorLike(npu::shape::Shape(std::move(s)),
                                 npu::element::ElementType::plain(npu::element::ElementKind::RawInt8));
}

// W over the slices and `pieces` accumulated labels K0, K1, ... of size 1.
ct::TuContraction mapping(std::uint64_t pieces) {
  ct::TuContraction c = ct::testing::empty();
  c.slice.axes = {ct::testing::ax("W", 1, 64, "f")};
  for (std::uint64_t i = 0; i < pieces; ++i) c.acc.axes.push_back(ct::testing::ax(fmt::format("K{}", i), 1, 1, "c"));
  return c;
}

// The input (W and the K pieces), filter (the K pieces) and output (W) of
// `mapping(pieces)` at 0, 1 and 2.
npu::tensor::TensorMap tensors_of(std::uint64_t pieces) {
  std::vector<TaggedAxis> k;
  for (std::uint64_t i = 0; i < pieces; ++i) k.push_back({AxisTag::label_stride_of(fmt::format("K{}", i), 1), 1});
  const TaggedAxis w{AxisTag::label_stride_of("W", 1), 64};
  npu::tensor::TensorMap map;
  map.insert(TensorIndex{0}, lowered({w}, k));
  map.insert(TensorIndex{1}, lowered({}, k));
  map.insert(TensorIndex{2}, lowered({w}, {}));
  return map;
}

LowLevelTuContraction contraction(std::uint64_t pieces, TensorIndex output) {
  LowLevelTuContraction v;
  v.input = TensorIndex{0};
  v.filter = TensorIndex{1};
  v.output = output;
  *v.inner = mapping(pieces);
  const auto axis = npu::multishape::MultiShapeAxis::axis(npu::multishape::MultiShapeAxisKind::orig(),
                                                           AxisTag::label_stride_of("W", 1), 0, 64);
  for (std::uint64_t s = 0; s < 4; ++s)
    v.segment_info->segments.push_back(
        npu::tu_ops::RegisterFileSegment{{npu::tu_ops::AxisSegment{axis, 16 * s, 16, 0}}, {}, {}, s == 0});
  return v;
}

const npu::bench::IrFixture& fixture(std::int64_t operators) {
  static std::map<std::int64_t, npu::bench::IrFixture> cache;
  auto it = cache.find(operators);
  if (it != cache.end()) return it->second;
  npu::ir::Graph g;
  g.tensors = tensors_of(19);
  g.inputs = {TensorIndex{0}, TensorIndex{1}};
  const npu::tensor::TensorLike output = g.tensors.get(TensorIndex{2});
  for (std::int64_t i = 0; i < operators; ++i) {
    const TensorIndex out{static_cast<std::uint64_t>(i + 2)};
    g.tensors.insert(out, output);
    g.register_operator(g.operators.insert(npu::ir::Operator{"contraction", contraction(19, out)}));
  }
  g.outputs = {TensorIndex{static_cast<std::uint64_t>(operators + 1)}};
  return cache.emplace(operators, npu::bench::ir_fixture(std::move(g))).first->second;
}

void BM_FromBytes(benchmark::State& state) {
  npu::bench::time_from_bytes(state, fixture(state.range(0)), static_cast<double>(state.range(0)), "operator");
}

BENCHMARK(BM_FromBytes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

struct ArmCase {
  npu::tensor::TensorMap tensors;
  npu::ir::Operator op;
};

ArmCase arm_case(std::uint64_t pieces) {
  return ArmCase{tensors_of(pieces), npu::ir::Operator{"contraction", contraction(pieces, TensorIndex{2})}};
}

// The arm once over each case, in order.
double time_arm(const std::vector<ArmCase>& cases) {
  const double t0 = npu::bench::thread_seconds();
  for (const ArmCase& c : cases) {
    auto verdict = npu::ir::verify_arm(npu::ir::VerifyContext(c.tensors, c.op), c.op.option.get<LowLevelTuContraction>());
    if (!verdict) npu::base::panic("the benchmark contraction does not verify: " + verdict.error().long_text());
    benchmark::DoNotOptimize(verdict);
  }
  return npu::bench::thread_seconds() - t0;
}

void BM_ArmPerAxis(benchmark::State& state) {
  npu::bench::keep_freed_memory();
  npu::config::ScopedGlobalConfig chip(npu::config::embedded_config(npu::config::ChipId::Sarovind));
  // The W axis and the pieces: 100 copies of 100 axes, one of 10,000 axes.
  std::vector<ArmCase> small;
  for (int i = 0; i < 100; ++i) small.push_back(arm_case(99));
  std::vector<ArmCase> large;
  large.push_back(arm_case(9999));
  std::vector<double> small_times, large_times;
  (void)time_arm(small);
  (void)time_arm(large);
  for (auto _ : state) {
    small_times.push_back(time_arm(small) / (100.0 * 100));
    large_times.push_back(time_arm(large) / 10000.0);
  }
  const double a = npu::bench::median(small_times);
  const double b = npu::bench::median(large_times);
  state.counters["ns_per_axis_100"] = a * 1e9;
  state.counters["ns_per_axis_10000"] = b * 1e9;
  state.counters["vs_100"] = b / a;
}

BENCHMARK(BM_ArmPerAxis)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
