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
// The high-level data-movement and contraction family: a chain over
// f32[8, 64] of einsums by a [64, 64] weight, reshapes to [512] and back,
// slices, concatenations of a tensor with itself sliced back by a step of
// 2, gathers and scatters by an i32[8] index, and transfers to a DRAM image
// and back.
//
//   BM_ValidateHighLevelMix/<operators>, BM_VerifyHighLevelMixOverCommon/
//       <operators>: the same figures and goals over this family.
//
// The lowered family, on a configuration of 2 clusters: a chain over a
// DRAM table of 8 rows "I" of 64 "W" that lowers it to a buffer shape,
// slices 4 rows (one offset per cluster), splits 2 of them, concatenates
// them with themselves, joins the 4 rows with a MultiShape of 4 more,
// unlowers the buffer shape, lowers it again to a projection, trims it along
// W, unlowers it to a DRAM image (limited along W), gathers 8 rows of it by
// an i32[8] index and scatters them back into a DRAM table, then does the
// same with the DMA commands. Thirteen kinds; a DmaCommandSramToSpm has no
// valid operands yet (its output must be a lowered DRAM shape, a
// SplitDramShape).
//
//   BM_ValidateLoweredMix/<operators>, BM_VerifyLoweredMixOverCommon/
//       <operators>: the same figures over this family (the goals: at most
//       1.3 and at most 5).
//
// The chip-command family: the eight command kinds in turn (a tensor-unit
// pass through operation unit, adder tree and a one-node pass committed to
// SRAM; a tensor and a vector register-file load; a table; a parallel copy
// and fill; a concatenation; a void command) and two command specs (around
// the pass and around the register-file load), each reading the graph's
// shared inputs and writing a graph output of its own.
//
//   BM_ValidateCommandMix/<operators>: `ns_per_op` and `vs_1000` as above
//       (the goal: at most 1.3 at 100,000).
//   BM_CommandArmsOverChecks/<operators>: `arms_ns`, the kinds' arms per
//       operator, `checks_ns`, the commands' own checks called directly on
//       the same records, and `ratio`, the first over the second (the goal:
//       at most 1.25).
//   BM_VerifyCommandMixOverCommon/<operators>: as above (the goal: at most
//       20).
//   At 100,000 operators each takes five iterations, so that its median is
//   one of five.
//
// Each figure is the median over the iterations, the two sides of a ratio
// timed in turn (bench/measure.hpp), so both meet the shared machine's
// loads alike. Run pinned:
//   taskset -c 12 build/dev/bench/ir/bench_ir --benchmark_filter='PrimitiveMix'
//   taskset -c 3 build/dev/bench/ir/bench_ir --benchmark_filter='HighLevelMix'
//   taskset -c 4 build/dev/bench/ir/bench_ir --benchmark_filter='Command'
//   taskset -c 2 build/dev/bench/ir/bench_ir --benchmark_filter='LoweredMix'
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "../measure.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/element/element_type.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/testing/command_graph.hpp"
#include "npu/ir/verify.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/tu_ops/dma.hpp"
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
    return add_shape(shape::Shape(shape::UnlabeledShape{std::move(sizes)}), kind);
  }
  TensorIndex add_shape(shape::Shape s, ElementKind kind = ElementKind::Float32) {
    const TensorIndex index{next++};
    tensors.insert(index, tensor::TensorLike::from_shape(std::move(s), element::ElementType::plain(kind)));
    return index;
  }
  // Appends an operator writing a new tensor `out`, which it returns.
  TensorIndex push(ir::OperatorOption option) {
    operators.push_back(ir::Operator{"h", std::move(option)});
    return operators.back().option.outputs()[0];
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

// The high-level chain of `count` operators; the graph inputs are tensors 0
// (the chain's start), 1 (the gather and scatter index) and 2 (the weight).
Parts high_level_mix(std::size_t count) {
  Parts p;
  TensorIndex x = p.add({8, 64});
  const TensorIndex index = p.add({8}, ElementKind::RawInt32);
  const TensorIndex weight = p.add({64, 64});
  shape::DramShape image;
  image.intra_chip_axes.axes = {axis::StridedAxis{axis::AxisTag::label_stride_of("W", 1), 512, 1}};
  while (p.operators.size() < count) {
    ir::kinds::Einsum e;
    e.inputs = {x, weight};
    e.output = p.add({8, 64});
    e.input_equations = {"ab", "bc"};
    e.output_equation = "ac";
    x = p.push(std::move(e));
    x = p.push(ir::kinds::Reshape{x, p.add({512})});
    x = p.push(ir::kinds::Reshape{x, p.add({8, 64})});
    x = p.push(ir::kinds::Slice{x, p.add({8, 32}), {0, 16}, {1, 1}});
    x = p.push(ir::kinds::Concatenation{{x, x}, p.add({16, 32}), axis::AxisIndex{0}});
    x = p.push(ir::kinds::Slice{x, p.add({8, 32}), {1, 0}, {2, 1}});
    x = p.push(ir::kinds::Concatenation{{x, x}, p.add({8, 64}), axis::AxisIndex{1}});
    x = p.push(ir::kinds::Gather{x, index, p.add({8, 64}), 0, std::nullopt});
    x = p.push(ir::kinds::Scatter{x, x, index, p.add({8, 64}), 0});
    x = p.push(ir::kinds::HostToDram{x, p.add_shape(shape::Shape(image))});
    x = p.push(ir::kinds::DramToHost{x, p.add({8, 64})});
  }
  p.operators.erase(p.operators.begin() + static_cast<std::ptrdiff_t>(count), p.operators.end());
  return p;
}

ir::Graph graph_of(Parts p, std::vector<TensorIndex> inputs = {TensorIndex{0}, TensorIndex{1}}) {
  const TensorIndex last = p.operators.back().option.outputs()[0];
  auto graph = ir::Graph::from_parts(std::move(p.tensors), std::move(inputs), {last}, std::move(p.operators));
  if (!graph) base::panic("benchmark graph does not validate: " + graph.error().message());
  return std::move(*graph);
}

template <class Fn>
double timed(Fn&& fn) {
  const double start = npu::bench::thread_seconds();
  fn();
  return npu::bench::thread_seconds() - start;
}

void validate(const ir::Graph& g) {
  auto r = g.validate();
  if (!r) base::panic(r.error().message());
  benchmark::DoNotOptimize(r);
}

// `make_graph(count)` gives the valid graph of `count` operators.
template <class MakeGraph>
void validate_graphs_per_operator(benchmark::State& state, MakeGraph make_graph) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const ir::Graph baseline = make_graph(std::size_t{1000});
  const ir::Graph graph = make_graph(n);
  npu::bench::keep_freed_memory();
  std::vector<double> times, baseline_times;
  for (auto _ : state) {
    baseline_times.push_back(timed([&] { validate(baseline); }));
    times.push_back(timed([&] { validate(graph); }));
  }
  const double per_op = npu::bench::median(times) * 1e9 / static_cast<double>(n);
  state.counters["ns_per_op"] = per_op;
  state.counters["vs_1000"] = per_op / (npu::bench::median(baseline_times) * 1e9 / 1000.0);
}

template <class Build>
void validate_per_operator(benchmark::State& state, Build build, std::vector<TensorIndex> inputs) {
  validate_graphs_per_operator(state, [&](std::size_t count) { return graph_of(build(count), inputs); });
}

void BM_ValidatePrimitiveMix(benchmark::State& state) { validate_per_operator(state, mix, {TensorIndex{0}, TensorIndex{1}}); }
BENCHMARK(BM_ValidatePrimitiveMix)->Arg(1000)->Arg(100000)->ArgName("operators")->Unit(benchmark::kMillisecond);

template <class Build>
void verify_over_common(benchmark::State& state, Build build) {
  const auto p = build(static_cast<std::size_t>(state.range(0)));
  for (const auto& op : p.operators) {
    if (!ir::verify_operator(ir::VerifyContext(p.tensors, op))) base::panic("benchmark operator fails verification");
  }
  auto each = [&](auto&& check) {
    for (const auto& op : p.operators) benchmark::DoNotOptimize(check(ir::VerifyContext(p.tensors, op)));
  };
  const auto common = [](const ir::VerifyContext& cx) { return ir::verify_common(cx); };
  const auto whole = [](const ir::VerifyContext& cx) { return ir::verify_operator(cx); };
  std::vector<double> operator_times, common_times;
  for (auto _ : state) {
    common_times.push_back(timed([&] { each(common); }));
    operator_times.push_back(timed([&] { each(whole); }));
  }
  const double count = static_cast<double>(p.operators.size());
  const double op_seconds = npu::bench::median(operator_times);
  const double common_seconds = npu::bench::median(common_times);
  state.counters["operator_ns"] = op_seconds * 1e9 / count;
  state.counters["common_ns"] = common_seconds * 1e9 / count;
  state.counters["ratio"] = op_seconds / common_seconds;
}

void BM_VerifyPrimitiveMixOverCommon(benchmark::State& state) { verify_over_common(state, mix); }
BENCHMARK(BM_VerifyPrimitiveMixOverCommon)->Arg(1000)->Arg(100000)->ArgName("operators")->Unit(benchmark::kMicrosecond);

void BM_ValidateHighLevelMix(benchmark::State& state) {
  validate_per_operator(state, high_level_mix, {TensorIndex{0}, TensorIndex{1}, TensorIndex{2}});
}
BENCHMARK(BM_ValidateHighLevelMix)->Arg(1000)->Arg(100000)->ArgName("operators")->Unit(benchmark::kMillisecond);

void BM_VerifyHighLevelMixOverCommon(benchmark::State& state) { verify_over_common(state, high_level_mix); }
BENCHMARK(BM_VerifyHighLevelMixOverCommon)->Arg(1000)->Arg(100000)->ArgName("operators")->Unit(benchmark::kMicrosecond);

// -- The lowered family ------------------------------------------------------------------

axis::TaggedAxis lowered_axis(std::string_view label, std::uint64_t size) {
  return axis::TaggedAxis{axis::AxisTag::label_stride_of(label, 1), size};
}
axis::StridedAxis strided_axis(std::string_view label, std::uint64_t size, std::int64_t stride) {
  return axis::StridedAxis{axis::AxisTag::label_stride_of(label, 1), size, stride};
}
// `rows` rows "I" of 64 "W": in a DRAM image, a buffer shape, a projection.
shape::Shape dram_rows(std::uint64_t rows) {
  shape::DramShape d;
  d.intra_chip_axes.axes = {strided_axis("I", rows, 64), strided_axis("W", 64, 1)};
  return shape::Shape(std::move(d));
}
shape::Shape buffer_rows(std::uint64_t rows) {
  shape::BufferShape b;
  b.in_slice_shape.inner = {lowered_axis("I", rows)};
  b.tail_shape.inner = {lowered_axis("W", 64)};
  b.tail_shape_alignment = 64;
  return shape::Shape(std::move(b));
}
shape::Shape projected_rows(std::uint64_t rows) {
  shape::ProjectionShape p;
  p.in_slice_shape.axes = {strided_axis("I", rows, 64)};
  p.tail_shape.axes = {strided_axis("W", 64, 1)};
  p.tail_shape_alignment = 64;
  return shape::Shape(std::move(p));
}

config::Config two_clusters() {
  config::Config c = config::embedded_config(config::ChipId::SarovindS);
  c.num_chips = 1;
  c.num_clusters = 2;
  return c;
}

// The lowered chain of `count` operators; the graph inputs are tensors 0 (the
// chain's start, a DRAM table), 1 (the gather and scatter index) and 2 (the
// MultiShape joined in).
Parts lowered_mix(std::size_t count) {
  Parts p;
  TensorIndex x = p.add_shape(dram_rows(8));
  shape::DramShape picks;
  picks.intra_chip_axes.axes = {strided_axis("N", 8, 1)};
  const TensorIndex index = p.add_shape(shape::Shape(picks), ElementKind::RawInt32);
  multishape::MultiShape four;
  four.shape[multishape::AxisClass::Partitioning].push_back(multishape::MultiShapeAxis::axis(
      multishape::MultiShapeAxisKind::orig(), axis::AxisTag::label_stride_of("I", 1), 0, 4));
  four.shape[multishape::AxisClass::InSlice].push_back(multishape::MultiShapeAxis::axis(
      multishape::MultiShapeAxisKind::orig(), axis::AxisTag::label_stride_of("W", 1), 0, 64));
  four.tail_alignment = 64;
  const TensorIndex joined = p.add_shape(shape::Shape(std::move(four)));
  const shape::DramShape table = *dram_rows(8).record_if<shape::DramShape>();
  const std::vector<std::uint64_t> offsets(config::global_config().num_clusters_per_execution(), 0);
  while (p.operators.size() < count) {
    x = p.push(ir::kinds::Lower{x, p.add_shape(buffer_rows(8))});
    x = p.push(ir::kinds::LowLevelSlice{x, p.add_shape(buffer_rows(4)), offsets, axis::AxisIndex{0}});
    x = p.push(ir::kinds::LowLevelSplit{x, p.add_shape(buffer_rows(2)), 0, axis::AxisIndex{0}});
    x = p.push(ir::kinds::LowLevelConcatenation{{x, x}, p.add_shape(buffer_rows(4)), axis::AxisIndex{0}});
    x = p.push(ir::kinds::LowLevelJoin{{x, joined}, p.add_shape(buffer_rows(8)), axis::AxisIndex{0}});
    x = p.push(ir::kinds::Unlower{x, p.add_shape(dram_rows(8))});
    x = p.push(ir::kinds::LowLevelLower{x, p.add_shape(projected_rows(8))});
    x = p.push(ir::kinds::LowLevelTrim{x, p.add_shape(projected_rows(8)), axis::AxisTag::from_label_text("W"), 64, 0.0F});
    x = p.push(ir::kinds::LowLevelUnlower{x, p.add_shape(dram_rows(8)), {{axis::AxisTagLabel("W"), 64}}});
    ir::kinds::TensorDmaGather gather;
    gather.input = x;
    gather.indices = index;
    gather.output = p.add_shape(projected_rows(8));
    const TensorIndex rows = p.push(std::move(gather));
    x = p.push(ir::kinds::TensorDmaScatter{x, rows, index, p.add_shape(dram_rows(8)), table});
    ir::kinds::DmaCommandGather command_gather;
    command_gather.input = x;
    command_gather.indices = index;
    command_gather.output = p.add_shape(projected_rows(8));
    const TensorIndex command_rows = p.push(std::move(command_gather));
    ir::kinds::DmaCommandScatter command_scatter;
    command_scatter.table = x;
    command_scatter.updates = command_rows;
    command_scatter.indices = index;
    command_scatter.output = p.add_shape(dram_rows(8));
    command_scatter.split_table_shape = table;
    x = p.push(std::move(command_scatter));
  }
  p.operators.erase(p.operators.begin() + static_cast<std::ptrdiff_t>(count), p.operators.end());
  return p;
}

void BM_ValidateLoweredMix(benchmark::State& state) {
  config::ScopedGlobalConfig scope(two_clusters());
  validate_per_operator(state, lowered_mix, {TensorIndex{0}, TensorIndex{1}, TensorIndex{2}});
}
BENCHMARK(BM_ValidateLoweredMix)->Arg(1000)->Arg(100000)->ArgName("operators")->Unit(benchmark::kMillisecond);

void BM_VerifyLoweredMixOverCommon(benchmark::State& state) {
  config::ScopedGlobalConfig scope(two_clusters());
  verify_over_common(state, lowered_mix);
}
BENCHMARK(BM_VerifyLoweredMixOverCommon)->Arg(1000)->Arg(100000)->ArgName("operators")->Unit(benchmark::kMicrosecond);

// The lowered moves and in-place rewrites, on 2 chips of 2 clusters: a chain
// over one bf16 projection (Dummy chip and cluster axes of 2, H=4 x W=16
// across the 64 slices, H=24 and C=2 in the slice, W=16 in the tail) of
// masks, last masks and intra pads, transposes of the in-slice axes and
// back, aligned repartitions of W into another factorization and back,
// single-dimension repartitions of W, non-overlapping halo exchanges of H
// (window 3, stride 3), and cluster swaps and chip shuffles that permute the
// partitioning and back.
//
//   BM_ValidateLoweredMoveMix/<operators>, BM_VerifyLoweredMoveMixOverCommon/
//       <operators>: the figures of the families above (the goals: at most
//       1.3 at 100,000, and a ratio of at most 5).
//   taskset -c 3 build/dev/bench/ir/bench_ir --benchmark_filter='LoweredMoveMix'
namespace lowered_moves {

using axis::AxisTag;
using axis::StridedAxis;

config::Config two_by_two() {
  config::Config c = config::embedded_config(config::ChipId::SarovindS);
  c.num_chips = 2;
  c.num_clusters = 2;
  return c;
}

StridedAxis axis_of(std::string_view label, std::uint64_t size, std::uint64_t tag_stride = 1) {
  return StridedAxis{AxisTag::label_stride_of(label, tag_stride), size, 1};
}

shape::Shape projection(std::vector<StridedAxis> partitioning, std::vector<StridedAxis> in_slice,
                        std::vector<StridedAxis> tail) {
  shape::ProjectionShape p;
  p.chip_shape.axes = {StridedAxis{AxisTag::dummy(), 2, 1}};
  p.cluster_shape.axes = {StridedAxis{AxisTag::dummy(), 2, 1}};
  p.partitioning_shape.axes = std::move(partitioning);
  p.in_slice_shape.axes = std::move(in_slice);
  p.tail_shape.axes = std::move(tail);
  p.tail_shape_alignment = 16;
  return shape::Shape(std::move(p));
}

using Windows = std::vector<std::pair<AxisTag, std::pair<std::uint64_t, std::uint64_t>>>;

// The chain of `count` operators; the graph input is tensor 0.
Parts mix(std::size_t count) {
  const shape::Shape a = projection({axis_of("H", 4, 24), axis_of("W", 16, 16)}, {axis_of("H", 24), axis_of("C", 2)},
                                    {axis_of("W", 16)});
  const shape::Shape transposed = projection({axis_of("H", 4, 24), axis_of("W", 16, 16)},
                                             {axis_of("C", 2), axis_of("H", 24)}, {axis_of("W", 16)});
  const shape::Shape regrouped = projection({axis_of("H", 4, 24), axis_of("W", 4, 64)},
                                            {axis_of("W", 4, 16), axis_of("H", 24), axis_of("C", 2)},
                                            {axis_of("W", 16)});
  const shape::Shape permuted = projection({axis_of("W", 16, 16), axis_of("H", 4, 24)},
                                           {axis_of("H", 24), axis_of("C", 2)}, {axis_of("W", 16)});
  const ElementKind bf16 = ElementKind::Bfloat16;
  const AxisTag h = AxisTag::label_stride_of("H", 1);
  const Windows pads(4, {h, {0, 2}});
  Parts p;
  TensorIndex x = p.add_shape(a, bf16);
  while (p.operators.size() < count) {
    x = p.push(ir::kinds::LowLevelMask{x, p.add_shape(a, bf16), {{0, 24}, {24, 24}, {48, 24}, {72, 24}},
                                       element::PadValue::zero()});
    x = p.push(ir::kinds::LowLevelLastMask{
        x, p.add_shape(a, bf16), shape::PadInfo{element::PadValue::zero(), shape::PadAxisInfos{{{14, 2, {0, 1}}}}}});
    x = p.push(ir::kinds::LowLevelIntraPad{x, p.add_shape(a, bf16), pads, element::PadValue::zero()});
    x = p.push(ir::kinds::LowLevelTranspose2{x, p.add_shape(transposed, bf16), {}, {}, {}});
    x = p.push(ir::kinds::LowLevelTranspose2{x, p.add_shape(a, bf16), {}, {}, {}});
    x = p.push(ir::kinds::AlignedRepartition{x, p.add_shape(regrouped, bf16)});
    x = p.push(ir::kinds::AlignedRepartition{x, p.add_shape(a, bf16)});
    x = p.push(ir::kinds::SingleDimRepartition{x, p.add_shape(a, bf16), axis::AxisTagLabel("W"), 250});
    x = p.push(ir::kinds::HaloExchange{x, p.add_shape(a, bf16), ir::LoweredSlide{8, 3, 3, 1, 0, 0}, 96});
    x = p.push(ir::kinds::ClusterSwap{x, p.add_shape(permuted, bf16)});
    x = p.push(ir::kinds::ChipShuffle{x, p.add_shape(a, bf16), {ir::ChipIndex{1}, ir::ChipIndex{0}}});
  }
  p.operators.erase(p.operators.begin() + static_cast<std::ptrdiff_t>(count), p.operators.end());
  return p;
}

void BM_ValidateLoweredMoveMix(benchmark::State& state) {
  config::ScopedGlobalConfig scope(two_by_two());
  validate_per_operator(state, mix, {TensorIndex{0}});
}
// At least 4 s each, so the 100,000-operator figures are medians of several
// runs on a loaded machine.
BENCHMARK(BM_ValidateLoweredMoveMix)
    ->Arg(1000)
    ->Arg(100000)
    ->ArgName("operators")
    ->MinTime(4)
    ->Unit(benchmark::kMillisecond);

void BM_VerifyLoweredMoveMixOverCommon(benchmark::State& state) {
  config::ScopedGlobalConfig scope(two_by_two());
  verify_over_common(state, mix);
}
BENCHMARK(BM_VerifyLoweredMoveMixOverCommon)
    ->Arg(1000)
    ->Arg(100000)
    ->ArgName("operators")
    ->MinTime(4)
    ->Unit(benchmark::kMicrosecond);

}  // namespace lowered_moves

// -- The chip-command family --------------------------------------------------

ir::command_samples::CommandGraph command_mix(std::size_t count) {
  ir::command_samples::CommandGraph g = ir::command_samples::command_graph();
  ir::command_samples::append_command_mix(g, count);
  return g;
}

ir::Graph command_graph_of(std::size_t count) {
  auto graph = ir::command_samples::to_graph(command_mix(count));
  if (!graph) base::panic("benchmark graph does not validate: " + graph.error().long_text());
  return std::move(*graph);
}

void BM_ValidateCommandMix(benchmark::State& state) { validate_graphs_per_operator(state, command_graph_of); }
BENCHMARK(BM_ValidateCommandMix)->Arg(1000)->ArgName("operators")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateCommandMix)->Arg(100000)->ArgName("operators")->Iterations(5)->Unit(benchmark::kMillisecond);

// The command's own checks, as its arm runs them, without the operand and
// tensor rules.
base::Result<void> command_checks(const chip_commands::Sarovind& command) {
  using chip_commands::Sarovind;
  if (const auto* v = command.get_if<Sarovind::TuExec>()) return v->inner.check_shapes();
  if (const auto* v = command.get_if<Sarovind::StoTrf>()) return v->inner.verify();
  if (const auto* v = command.get_if<Sarovind::StoVrf>()) return v->inner.verify();
  if (const auto* v = command.get_if<Sarovind::StoTab>()) {
    NPU_TRY(v->inner.fetch_network.verify());
    return v->inner.commit_unit.verify();
  }
  if (const auto* v = command.get_if<Sarovind::ParallelCopy>()) {
    for (const auto& c : v->inner) {
      if (c) NPU_TRY(c->verify(false, 0));
    }
  }
  if (const auto* v = command.get_if<Sarovind::ParallelMemSet>()) {
    for (const auto& c : v->inner) {
      if (c) NPU_TRY(c->verify());
    }
  }
  return {};
}

base::Result<void> direct_checks(const ir::OperatorOption& option) {
  if (const auto* v = option.get_if<ir::kinds::SarovindCommand>()) return command_checks(*v->inner);
  const auto& spec = option.get<ir::kinds::SarovindCommandSpec>();
  const auto& inner = *spec.inner->get<ir::kinds::SarovindCommand>().inner;
  NPU_TRY(command_checks(inner));
  if (const auto* load = inner.get_if<chip_commands::Sarovind::StoTrf>()) {
    return load->inner.load_tensor_register_file.verify_trf_mode(*spec.trf_mode);
  }
  return {};
}

base::Result<void> command_arm(const ir::VerifyContext& cx) {
  if (const auto* v = cx.option.get_if<ir::kinds::SarovindCommand>()) return ir::verify_arm(cx, *v);
  return ir::verify_arm(cx, cx.option.get<ir::kinds::SarovindCommandSpec>());
}

void BM_CommandArmsOverChecks(benchmark::State& state) {
  const auto g = command_mix(static_cast<std::size_t>(state.range(0)));
  for (const auto& op : g.operators) {
    if (!command_arm(ir::VerifyContext(g.tensors, op)) || !direct_checks(op.option))
      base::panic("benchmark operator fails verification");
  }
  std::vector<double> arm_times, check_times;
  for (auto _ : state) {
    check_times.push_back(timed([&] {
      for (const auto& op : g.operators) benchmark::DoNotOptimize(direct_checks(op.option));
    }));
    arm_times.push_back(timed([&] {
      for (const auto& op : g.operators) benchmark::DoNotOptimize(command_arm(ir::VerifyContext(g.tensors, op)));
    }));
  }
  const double count = static_cast<double>(g.operators.size());
  const double arm_seconds = npu::bench::median(arm_times);
  const double check_seconds = npu::bench::median(check_times);
  state.counters["arms_ns"] = arm_seconds * 1e9 / count;
  state.counters["checks_ns"] = check_seconds * 1e9 / count;
  state.counters["ratio"] = arm_seconds / check_seconds;
}
BENCHMARK(BM_CommandArmsOverChecks)->Arg(1000)->ArgName("operators")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommandArmsOverChecks)->Arg(100000)->ArgName("operators")->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_VerifyCommandMixOverCommon(benchmark::State& state) { verify_over_common(state, command_mix); }
BENCHMARK(BM_VerifyCommandMixOverCommon)->Arg(1000)->ArgName("operators")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyCommandMixOverCommon)->Arg(100000)->ArgName("operators")->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
