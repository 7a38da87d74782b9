// The commit unit's check and the stored forms of the commit and vector
// register file stages.
//
//   taskset -c 2 build/dev/bench/tu_ops/bench_tu_ops --benchmark_filter='CommitVerify|ReadCommitUnits|ReadVectorRegisterFileUnits'
//
// Each iteration times the calls compared in turn (thread CPU time); the
// counters are the medians.
//
// CommitVerify: `CommitUnit::verify` of a unit whose commit count n is the
// prime 2^61 - 1 (the configuration fails with "infeasible commit size(")
// and of one whose n is the prime 65521 (it passes), both over one f64 axis
// on sarovind:
//   us_large, us_small  one verify of each
//   vs_small            the large one over the small one (target: 5)
//
// ReadCommitUnits/n, ReadVectorRegisterFileUnits/n: n stored records as one
// JSON array; each iteration times the base parser's parse of the text, then
// the read of the records from the same text (parse included):
//   ns_per_record       the read (the 10,000 figure over the 100 one is the
//                       scaling ratio; target 1.3)
//   vs_parse            the read over the parse (target: 3)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../measure.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/tu_ops/commit_unit.hpp"
#include "npu/tu_ops/vector_register_file_sequencer.hpp"

namespace {

namespace tu = npu::tu_ops;
namespace ms = npu::multishape;
using npu::axis::AxisTag;
using npu::axis::StridedAxis;
using npu::axis::TaggedAxis;
using npu::bench::median;
using npu::bench::thread_seconds;
using npu::element::ElementKind;
using npu::element::ElementType;

AxisTag tag(std::string_view label, std::uint64_t stride = 1) {
  return AxisTag::label_stride_of(npu::axis::AxisTagLabel(label), stride);
}

ms::MultiShapeAxis axis(std::string_view label, std::uint64_t size, std::uint64_t stride = 1) {
  return ms::MultiShapeAxis::axis(ms::MultiShapeAxisKind::orig(), tag(label, stride), 0, size);
}

ms::MultiShape slices(std::vector<ms::MultiShapeAxis> in_slice, std::uint64_t alignment) {
  ms::MultiShape s = ms::from_classes({{ms::AxisClass::Partitioning, {axis("p", 64)}},
                                       {ms::AxisClass::InSlice, std::move(in_slice)}});
  s.tail_alignment = alignment;
  return s;
}

// A main-context commit of `elements` f64 elements in 8-byte commits.
tu::CommitUnit f64_commit(std::uint64_t elements) {
  tu::CommitUnit u;
  u.input_shape = slices({axis("v", 32)}, 8);
  u.input_element_type = ElementType::plain(ElementKind::Float64);
  u.sliced_shape = slices({axis("a", elements)}, 8);
  u.output_shape = u.sliced_shape;
  u.commit_in_size = 8;
  u.output_tail_shape_alignment = 1;
  u.execution_context = tu::ExecutionContext::Main{false};
  return u;
}

void BM_CommitVerify(benchmark::State& state) {
  npu::config::ScopedGlobalConfig scope(npu::config::embedded_config(npu::config::ChipId::Sarovind));
  const tu::CommitUnit large = f64_commit((std::uint64_t{1} << 61) - 1);
  const tu::CommitUnit small = f64_commit(65521);
  if (large.verify() || !small.verify()) npu::base::panic("the benchmark commit units do not check as expected");
  std::vector<double> large_times, small_times;
  for (auto _ : state) {
    double t0 = thread_seconds();
    auto a = large.verify();
    double t1 = thread_seconds();
    benchmark::DoNotOptimize(a);
    large_times.push_back(t1 - t0);
    t0 = thread_seconds();
    auto b = small.verify();
    t1 = thread_seconds();
    benchmark::DoNotOptimize(b);
    small_times.push_back(t1 - t0);
  }
  const double l = median(large_times);
  const double s = median(small_times);
  state.counters["us_large"] = l * 1e6;
  state.counters["us_small"] = s * 1e6;
  state.counters["vs_small"] = l / s;
}

BENCHMARK(BM_CommitVerify)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

tu::CommitUnit stored_commit(std::uint64_t seed) {
  tu::CommitUnit u;
  u.input_shape = slices({axis("a", 4 + seed % 5, 32), axis("w", 32)}, 32);
  u.input_element_type = ElementType::plain(ElementKind::Float32);
  u.conversion = seed % 2 == 0 ? tu::CommitConversion::CommitF32ToBf16 : tu::CommitConversion::NoCommitConversion;
  u.sliced_shape = slices({axis("a", 8, 32), axis("w", 64)}, 16);
  u.commit_in_size = 32;
  u.output_shape = slices({axis("a", 4 + seed % 5, 32), axis("w", 32)}, 16);
  u.output_tail_shape_alignment = 16;
  u.execution_context = tu::ExecutionContext::Main{seed % 3 == 0};
  u.slice_bitmap.bitmap[seed % 8] = static_cast<std::uint32_t>(seed);
  if (seed % 4 == 0) u.custom_bases = std::vector<std::int64_t>{static_cast<std::int64_t>(seed), -1};
  return u;
}

npu::tu_ops::VectorRegisterFileIndexer stored_indexer(std::uint64_t seed) {
  tu::VectorRegisterFileIndexer i;
  npu::shape::BufferShape& source = i.sequencer.source_shape;
  source.partitioning_shape.inner = {TaggedAxis{tag("P"), 64}};
  source.in_slice_shape.inner = {TaggedAxis{tag("H"), 4 + seed % 3}};
  source.tail_shape.inner = {TaggedAxis{tag("W"), 8}, TaggedAxis{tag("C"), 8}};
  source.tail_shape_alignment = 64;
  i.sequencer.element_type = ElementType::plain(ElementKind::Float32);
  i.sequencer.projection.axes = {StridedAxis{tag("H"), 4 + seed % 3, 64}, StridedAxis{tag("W"), 8, 8},
                                 StridedAxis{tag("C"), 8, 1}};
  i.sequencer.target_tail_shape_alignment = 64;
  i.indexer_module = static_cast<tu::SarovindAlu>(seed % 19);
  i.read_mode = seed % 2 == 0 ? tu::VrfReadMode::BroadcastRead : tu::VrfReadMode::ContiguousRead;
  i.tile_axis_size = {tu::TileAxisSize{seed % 3, 2}};
  return i;
}

tu::VectorRegisterFileUnit stored_vrf_unit(std::uint64_t seed) {
  tu::VectorRegisterFileUnit unit;
  tu::LoadRegisterFile& load = unit.load_vector_register_file.load_register_file;
  load.fetch_sequencer.sequencer = stored_indexer(seed).sequencer;
  load.fetch_network.input_shape = slices({axis("a", 4, 32), axis("w", 32)}, 32);
  load.fetch_network.packed_input_shape.shape = load.fetch_network.input_shape;
  load.fetch_network.element_type = ElementType::plain(ElementKind::Float32);
  load.fetch_network.num_channels = 1;
  load.fetch_network.packet_volume = 32;
  load.fetch_network.flit_aligned_packet_volume = 32;
  load.fetch_network.broadcasted_shape = load.fetch_network.input_shape;
  load.fetch_network.output_shape = load.fetch_network.input_shape;
  load.write_to_rf.register_file_type = tu::RegisterFileType::VectorRegisterFile;
  load.write_to_rf.source_shape = load.fetch_network.output_shape;
  load.write_to_rf.element_type = ElementType::plain(ElementKind::Float32);
  load.write_to_rf.rf_size = 512 + seed % 7;
  load.write_to_rf.write_flits_per_period = 1;
  load.write_to_rf.write_valid_flits_per_period = 1;
  load.write_to_rf.flit_size = 32;
  unit.vector_register_file_sequencer.read_indexer = {stored_indexer(seed), std::nullopt};
  if (seed % 2 == 1) unit.vector_register_file_sequencer.write_indexer = stored_indexer(seed + 1);
  return unit;
}

template <class Record, Record (*Make)(std::uint64_t)>
const std::string& stored_text(std::int64_t n) {
  static std::map<std::int64_t, std::string> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    std::vector<Record> records;
    for (std::int64_t i = 0; i < n; ++i) records.push_back(Make(static_cast<std::uint64_t>(i)));
    it = cache.emplace(n, npu::base::to_json(records)).first;
  }
  return it->second;
}

// The parse of the text, then the read of the records (parse included), in
// turn; nothing is destroyed inside a timed part.
template <class Record>
void time_stored_read(benchmark::State& state, const std::string& text) {
  npu::bench::keep_freed_memory();
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> parse_times, read_times;
  for (auto _ : state) {
    {
      const double t0 = thread_seconds();
      auto doc = npu::base::parse_json(text);
      const double t1 = thread_seconds();
      if (!doc) npu::base::panic("the benchmark records do not parse");
      benchmark::DoNotOptimize(doc);
      parse_times.push_back(t1 - t0);
    }
    const double t0 = thread_seconds();
    auto records = npu::base::from_json<std::vector<Record>>(text);
    const double t1 = thread_seconds();
    if (!records || records->size() != n) npu::base::panic("the benchmark records do not read back");
    benchmark::DoNotOptimize(records);
    read_times.push_back(t1 - t0);
  }
  const double read = median(read_times);
  const double parse = median(parse_times);
  state.counters["ns_per_record"] = read * 1e9 / static_cast<double>(n);
  state.counters["parse_ns_per_record"] = parse * 1e9 / static_cast<double>(n);
  state.counters["vs_parse"] = read / parse;
}

void BM_ReadCommitUnits(benchmark::State& state) {
  time_stored_read<tu::CommitUnit>(state, stored_text<tu::CommitUnit, stored_commit>(state.range(0)));
}
void BM_ReadVectorRegisterFileUnits(benchmark::State& state) {
  time_stored_read<tu::VectorRegisterFileUnit>(
      state, stored_text<tu::VectorRegisterFileUnit, stored_vrf_unit>(state.range(0)));
}

BENCHMARK(BM_ReadCommitUnits)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ReadVectorRegisterFileUnits)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
