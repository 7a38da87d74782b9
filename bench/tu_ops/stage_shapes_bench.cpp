// The output-shape rules of the computing stages against copying their input.
//
//   taskset -c 1 build/dev/bench/tu_ops/bench_tu_ops --benchmark_filter=StageOutputShape
//
// StageOutputShape/stage: the output shape of the feed buffer (0), the
// dot-product engine (1), the global adder tree (2) and the local vector
// reduce tree (3) on sarovind, each over an input of 8 axes (partitioning
// [8, 8], in-slice [2, 3, 4], tail [5, 6, 16]); each round times 1,000 copies
// of the input `BufferShape`, then 1,000 calls of the rule, in turn, and the
// median thread CPU time of 31 rounds is reported per call:
//   copy_ns           one copy of the input
//   rule_ns           one call of the rule
//   vs_copy           rule / copy (target: within 8)
//
// AdderTreePromotion/broadcast: `GlobalAdderTree::output_shape` over 256
// in-slice axes of which every second one (128) is promoted, one contracted
// partitioning axis; with `PromotionInfo::None` (0) and with a partial
// broadcast whose destinations run backwards (1), so that the entries are
// sorted; timed as StageOutputShape with 100 calls a round:
//   copy_ns, rule_ns, vs_copy (target: within 4)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../measure.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/tu_ops/dot_product_engine.hpp"
#include "npu/tu_ops/feed_buffer.hpp"
#include "npu/tu_ops/global_adder_tree.hpp"
#include "npu/tu_ops/local_vector_reduce_tree.hpp"

namespace {

namespace tu = npu::tu_ops;
using npu::axis::AxisTag;
using npu::axis::TaggedAxis;
using npu::element::ElementKind;
using npu::element::ElementType;
using npu::shape::BufferShape;

TaggedAxis axis(const std::string& label, std::uint64_t size) {
  return TaggedAxis{AxisTag::from_label_text(label), size};
}

BufferShape eight_axes() {
  return BufferShape{{},
                     {},
                     {{axis("p0", 8), axis("p1", 8)}},
                     {{axis("a", 2), axis("b", 3), axis("c", 4)}},
                     {{axis("d", 5), axis("e", 6), axis("w", 16)}},
                     16};
}

template <class Rule>
void time_against_copy(benchmark::State& state, const BufferShape& input, int calls, Rule&& rule) {
  npu::bench::keep_freed_memory();
  std::vector<double> copies, rules;
  for (auto _ : state) {
    for (int round = 0; round < 31; ++round) {
      const double t0 = npu::bench::thread_seconds();
      for (int i = 0; i < calls; ++i) {
        BufferShape copy = input;
        benchmark::DoNotOptimize(copy);
      }
      const double t1 = npu::bench::thread_seconds();
      for (int i = 0; i < calls; ++i) {
        auto out = rule();
        if (!out) npu::base::panic("the benchmark stage fails: " + out.error().long_text());
        benchmark::DoNotOptimize(out);
      }
      const double t2 = npu::bench::thread_seconds();
      copies.push_back((t1 - t0) / calls);
      rules.push_back((t2 - t1) / calls);
    }
  }
  const double copy = npu::bench::median(copies);
  const double rule_time = npu::bench::median(rules);
  state.counters["copy_ns"] = copy * 1e9;
  state.counters["rule_ns"] = rule_time * 1e9;
  state.counters["vs_copy"] = rule_time / copy;
}

void BM_StageOutputShape(benchmark::State& state) {
  npu::config::ScopedGlobalConfig scope(npu::config::embedded_config(npu::config::ChipId::Sarovind));
  const BufferShape input = eight_axes();
  const ElementType int8 = ElementType::plain(ElementKind::RawInt8);
  switch (state.range(0)) {
    case 0: {
      tu::FeedBuffer b;
      b.input_shape = input;
      b.element_type = int8;
      b.operations = {tu::FeedBufferOperation::Slice{0}};
      b.sliding = tu::Sliding{3, {2, 3}, 2};
      b.tilings = {2};
      return time_against_copy(state, input, 1000, [&] { return b.output_shape(); });
    }
    case 1: {
      tu::DotProductEngine e;
      e.input_shape = input;
      e.input_element_type = int8;
      e.filter_element_type = int8;
      e.head_contraction_mode = tu::HeadContractionMode::ContractionByAdd{{0, 2}};
      e.tail_contraction_mode = tu::TailContractionMode::ContractionByAdd{1};
      e.mac_rows_axes = {axis("r", 4)};
      return time_against_copy(state, input, 1000, [&] { return e.output_shape(); });
    }
    case 2: {
      tu::GlobalAdderTree t;
      t.input_shape = input;
      t.element_type = ElementType::plain(ElementKind::RawInt32);
      t.num_contraction_axes = 1;
      t.promoted_axes = {2, 0};
      t.promotion_info = tu::PromotionInfo::PartialBroadcast{{1, 1}};
      t.output_padding = {{AxisTag::from_label_text("p0"), 1, 1}};
      return time_against_copy(state, input, 1000, [&] { return t.output_shape(); });
    }
    default: {
      tu::LocalVectorReduceTree t;
      t.input_shape = input;
      t.element_type = ElementType::plain(ElementKind::RawInt32);
      t.acc_groups = 2;
      return time_against_copy(state, input, 1000, [&] { return t.output_shape(); });
    }
  }
}

BENCHMARK(BM_StageOutputShape)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMicrosecond);

void BM_AdderTreePromotion(benchmark::State& state) {
  tu::GlobalAdderTree t;
  t.input_shape.partitioning_shape.inner = {axis("p0", 8), axis("p1", 8)};
  for (int i = 0; i < 256; ++i) {
    std::string label = std::to_string(i);
    label.insert(label.begin(), 's');
    t.input_shape.in_slice_shape.inner.push_back(axis(label, 2));
  }
  t.input_shape.tail_shape.inner = {axis("w", 16)};
  t.input_shape.tail_shape_alignment = 16;
  t.element_type = ElementType::plain(ElementKind::RawInt32);
  t.num_contraction_axes = 1;
  std::vector<std::uint64_t> destinations;
  for (std::uint64_t i = 0; i < 128; ++i) {
    t.promoted_axes.push_back(2 * i);
    destinations.push_back(1 + 127 - i);
  }
  if (state.range(0) == 1) t.promotion_info = tu::PromotionInfo::PartialBroadcast{std::move(destinations)};
  time_against_copy(state, t.input_shape, 100, [&] { return t.output_shape(); });
}

BENCHMARK(BM_AdderTreePromotion)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
