// The fetch stage's stored form and its index table.
//
//   taskset -c 11 build/dev/bench/tu_ops/bench_tu_ops
//
// ToTensor/bytes/shared: `IndirectIndices::to_tensor` with data on
// sarovind-8pe (512 slices) for a table of `bytes` bytes, with the levels of
// the bitmap `shared` repeated; each iteration times one memcpy of a table
// of that size into a block already written, one into a new block, then
// `to_tensor`:
//   ns_per_byte       to_tensor per byte of the table (the scaling ratio is
//                     the 32 MiB figure over the 256 KiB one)
//   vs_memcpy         to_tensor / the memcpy into the written block
//   vs_new_block_memcpy  to_tensor / the memcpy into a new block, which
//                     pays for fresh pages as every new table does
//
// ReadFetchSequencers/n: n stored fetch sequencers (indirect loops with one
// padding per slice) as one JSON array; each iteration times the base
// parser's parse of the text, then the read of the records from the same
// text (parse included), after one untimed read and with freed memory kept
// in the heap; the median thread CPU time of each is reported per record:
//   ns_per_record     the read (the scaling ratio is the 10,000 figure over
//                     the 100 one)
//   vs_parse          the read / the parse
//
// ComputeFnPacket/kind/axes: `FetchNetwork::compute_fn_packet` for a
// `Transpose` (kind 0) and a `Dim1Broadcast` (kind 1) over 64 slices and an
// in-slice class of `axes` axes of distinct labels (the packet of 32, axes
// of 2, and past 2^56 elements axes of one element at offset 1):
//   us_per_call       the least time of one call (the scaling ratio is the
//                     64-axis figure over the 8-axis one)
//
// ReadLoadRegisterFile: a stored register-file load whose buffer holds 16 MiB
// of weights; each iteration reads the buffer's byte array alone as a
// `Buffer`, then the whole load, both from their JSON text (parse included):
//   ms_per_read       the load's read
//   vs_buffer         the load's read / the buffer's read
//
// ReadFetchNetworks/n: n stored fetch networks (dim0 broadcasts, every shape
// populated) as one JSON array, timed as ReadFetchSequencers:
//   ns_per_record, vs_parse
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "../measure.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/tensor/buffer.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/tu_ops/fetch_network.hpp"
#include "npu/tu_ops/fetch_sequencer.hpp"
#include "npu/tu_ops/load_register_file.hpp"

namespace {

namespace tu = npu::tu_ops;
namespace fetch = npu::tu_ops::fetch;
using npu::axis::AxisTag;
using npu::axis::StridedAxis;
using npu::axis::TaggedAxis;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A table of `bytes` bytes over sarovind-8pe's 512 slices: rows of 2-byte
// indices, one row per slice position the shared levels do not repeat.
fetch::IndirectIndices index_table(std::uint64_t bytes, std::uint64_t shared) {
  const std::uint64_t slices = 512;
  const std::uint64_t rows = slices >> std::popcount(shared);
  const std::uint64_t per_row = bytes / slices / 2;
  fetch::IndirectIndices table{{shared}, std::vector<std::vector<std::uint16_t>>(rows)};
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t k = 0; k < per_row; ++k)
      table.indices_vec[r].push_back(static_cast<std::uint16_t>((r * 7 + k) | 0x100));
  return table;
}

void BM_ToTensor(benchmark::State& state) {
  npu::config::ScopedGlobalConfig scope(npu::config::embedded_config(npu::config::ChipId::Sarovind8pe));
  const auto bytes = static_cast<std::uint64_t>(state.range(0));
  const fetch::IndirectIndices table = index_table(bytes, static_cast<std::uint64_t>(state.range(1)));
  std::vector<std::uint8_t> from(bytes, 1), to(bytes, 0);
  double best_table = std::numeric_limits<double>::max();
  double best_copy = std::numeric_limits<double>::max();
  double best_new_copy = std::numeric_limits<double>::max();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    {
      npu::tensor::Buffer copy = npu::tensor::Buffer::with_capacity(bytes);
      std::memcpy(copy.data_mut<std::uint8_t>().data(), from.data(), bytes);
      benchmark::DoNotOptimize(copy);
      best_new_copy = std::min(best_new_copy, seconds(t1, Clock::now()));
    }
    const auto t2 = Clock::now();
    auto tensor = table.to_tensor(true);
    const auto t3 = Clock::now();
    if (!tensor || tensor->buffer.size() != bytes) npu::base::panic("the benchmark table is not built");
    benchmark::DoNotOptimize(tensor);
    best_copy = std::min(best_copy, seconds(t0, t1));
    best_table = std::min(best_table, seconds(t2, t3));
  }
  const auto per_byte = [&](double s) { return s * 1e9 / static_cast<double>(bytes); };
  state.counters["ns_per_byte"] = per_byte(best_table);
  state.counters["memcpy_ns_per_byte"] = per_byte(best_copy);
  state.counters["vs_memcpy"] = best_table / best_copy;
  state.counters["vs_new_block_memcpy"] = best_table / best_new_copy;
}

// 256 KiB and 32 MiB, with no level repeated and with four of the nine.
// Registered first, so that they run first: the blocks of both sizes then
// come fresh from the system. After larger blocks were freed (the records
// of the reading benchmark), glibc raises its mmap threshold and hands the
// 256 KiB block back warm from its heap, where the small table is built in
// cache and its memcpy floor is some four times cheaper per byte too.
BENCHMARK(BM_ToTensor)
    ->Args({256 << 10, 0})
    ->Args({32 << 20, 0})
    ->Args({256 << 10, 0b101010100})
    ->Args({32 << 20, 0b101010100})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

tu::FetchSequencer indirect_fetch(std::uint64_t seed) {
  const auto tag = [](std::string_view l) { return AxisTag::label_stride_of(npu::axis::AxisTagLabel(l), 1); };
  tu::FetchSequencer f;
  npu::shape::BufferShape& source = f.sequencer.source_shape;
  source.partitioning_shape.inner = {TaggedAxis{tag("P"), 64}};
  source.in_slice_shape.inner = {TaggedAxis{tag("H"), 16}};
  source.tail_shape.inner = {TaggedAxis{tag("W"), 32}, TaggedAxis{tag("C"), 8}};
  source.tail_shape_alignment = 32;
  f.sequencer.element_type = npu::element::ElementType::plain(npu::element::ElementKind::RawInt8);
  f.sequencer.projection.axes = {StridedAxis{tag("H"), 16, 256}, StridedAxis{tag("W"), 32, 8},
                                 StridedAxis{tag("C"), 8, 1}};
  f.sequencer.target_tail_shape_alignment = 32;
  fetch::IndirectIndices indices{{seed % 7}, {}};
  for (std::uint64_t r = 0; r < 4; ++r) {
    std::vector<std::uint16_t> row;
    for (std::uint64_t k = 0; k < 16; ++k) row.push_back(static_cast<std::uint16_t>((seed + r * 16 + k) % 300));
    indices.indices_vec.push_back(std::move(row));
  }
  f.fetch_mode = fetch::IndirectLoop{tag("H"), std::move(indices)};
  std::vector<fetch::SlicePadding> per_slice;
  for (std::uint64_t s = 0; s < 4; ++s)
    per_slice.push_back(fetch::LastAxisPad{static_cast<std::uint32_t>(seed + s), tag("W"), tag("C"),
                                           fetch::PadAllValidAxis{s}, fetch::FixedValidCount{{s, s + 1}}, s % 2 == 0});
  f.padding = fetch::PerSlice{std::move(per_slice)};
  f.fetch_size_mode = fetch::TargetTailAlignment{32};
  return f;
}

const std::string& stored_records(std::int64_t n) {
  static std::map<std::int64_t, std::string> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    std::vector<tu::FetchSequencer> records;
    for (std::int64_t i = 0; i < n; ++i) records.push_back(indirect_fetch(static_cast<std::uint64_t>(i)));
    it = cache.emplace(n, npu::base::to_json(records)).first;
  }
  return it->second;
}

// Times the parse of the stored records, then their read (parse included),
// and reports the least time of each per record.
template <class Record>
void time_read(benchmark::State& state, const std::string& text) {
  npu::bench::keep_freed_memory();
  std::vector<double> reads, parses;
  const auto read_once = [&] {
    {
      // Dropped before the read, whose parse then finds the blocks it gave back.
      const double t0 = npu::bench::thread_seconds();
      auto doc = npu::base::parse_json(text);
      const double t1 = npu::bench::thread_seconds();
      if (!doc) npu::base::panic("the benchmark records do not parse");
      benchmark::DoNotOptimize(doc);
      parses.push_back(t1 - t0);
    }
    const double t2 = npu::bench::thread_seconds();
    auto records = npu::base::from_json<std::vector<Record>>(text);
    const double t3 = npu::bench::thread_seconds();
    if (!records || records->size() != static_cast<std::size_t>(state.range(0)))
      npu::base::panic("the benchmark records do not read back");
    benchmark::DoNotOptimize(records);
    reads.push_back(t3 - t2);
  };
  read_once();  // untimed: the heap grows to its size once
  reads.clear();
  parses.clear();
  for (auto _ : state) read_once();
  const double read = npu::bench::median(reads);
  const double parse = npu::bench::median(parses);
  const double n = static_cast<double>(state.range(0));
  state.counters["ns_per_record"] = read * 1e9 / n;
  state.counters["parse_ns_per_record"] = parse * 1e9 / n;
  state.counters["vs_parse"] = read / parse;
}

void BM_ReadFetchSequencers(benchmark::State& state) {
  time_read<tu::FetchSequencer>(state, stored_records(state.range(0)));
}

BENCHMARK(BM_ReadFetchSequencers)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(4.0);

namespace ms = npu::multishape;

ms::MultiShape fetched_shape(std::int64_t axes) {
  const auto axis = [](std::string label, std::uint64_t size, std::uint64_t offset) {
    return ms::MultiShapeAxis::axis(ms::MultiShapeAxisKind::orig(),
                                    AxisTag::label_stride_of(npu::axis::AxisTagLabel(label), 1), offset, size);
  };
  std::vector<ms::MultiShapeAxis> in_slice;
  for (std::int64_t i = 1; i < axes; ++i)
    in_slice.push_back(i <= 56 ? axis("a" + std::to_string(i), 2, 0) : axis("a" + std::to_string(i), 1, 1));
  in_slice.push_back(axis("w", 32, 0));
  return ms::from_classes({{ms::AxisClass::Partitioning, {axis("p", 64, 0)}}, {ms::AxisClass::InSlice, in_slice}});
}

npu::shape::BroadcastKind bench_kind(std::int64_t kind) {
  namespace bk = npu::shape::broadcast_kinds;
  if (kind == 0) return bk::Transpose{8, 8};
  return bk::Dim1Broadcast{8, 8, 2, std::nullopt};
}

void BM_ComputeFnPacket(benchmark::State& state) {
  npu::config::ScopedGlobalConfig scope(npu::config::embedded_config(npu::config::ChipId::Sarovind));
  const ms::MultiShape input = fetched_shape(state.range(1));
  const npu::shape::BroadcastKind kind = bench_kind(state.range(0));
  const auto type = npu::element::ElementType::plain(npu::element::ElementKind::RawInt8);
  double best = std::numeric_limits<double>::max();
  for (auto _ : state) {
    ms::MultiShape copy = input;
    npu::shape::BroadcastKind kind_copy = kind;
    const auto t0 = Clock::now();
    auto network = tu::FetchNetwork::compute_fn_packet(std::move(copy), type, std::move(kind_copy), 32, 1);
    const auto t1 = Clock::now();
    if (!network) npu::base::panic("the benchmark network is not built: " + network.error().long_text());
    benchmark::DoNotOptimize(network);
    best = std::min(best, seconds(t0, t1));
  }
  state.counters["us_per_call"] = best * 1e6;
}

BENCHMARK(BM_ComputeFnPacket)
    ->Args({0, 8})
    ->Args({0, 64})
    ->Args({1, 8})
    ->Args({1, 64})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

const std::string& stored_networks(std::int64_t n) {
  static std::map<std::int64_t, std::string> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    npu::config::ScopedGlobalConfig scope(npu::config::embedded_config(npu::config::ChipId::Sarovind));
    std::vector<tu::FetchNetwork> records;
    for (std::int64_t i = 0; i < n; ++i) {
      auto network = tu::FetchNetwork::compute_fn_packet(
          fetched_shape(4 + i % 5), npu::element::ElementType::plain(npu::element::ElementKind::RawInt8),
          npu::shape::broadcast_kinds::Dim0Broadcast{8, 8, 2, std::nullopt}, 32, 1);
      if (!network) npu::base::panic("the benchmark network is not built: " + network.error().long_text());
      records.push_back(std::move(*network));
    }
    it = cache.emplace(n, npu::base::to_json(records)).first;
  }
  return it->second;
}

void BM_ReadFetchNetworks(benchmark::State& state) {
  time_read<tu::FetchNetwork>(state, stored_networks(state.range(0)));
}

BENCHMARK(BM_ReadFetchNetworks)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

const std::pair<std::string, std::string>& stored_load() {
  static const std::pair<std::string, std::string> texts = [] {
    npu::config::ScopedGlobalConfig scope(npu::config::embedded_config(npu::config::ChipId::Sarovind));
    const auto type = npu::element::ElementType::plain(npu::element::ElementKind::RawInt8);
    tu::LoadRegisterFile load;
    load.fetch_sequencer = indirect_fetch(0);
    auto network = tu::FetchNetwork::compute_fn_packet(fetched_shape(4), type,
                                                       npu::shape::BroadcastKind::Direct{}, 32, 1);
    if (!network) npu::base::panic("the benchmark network is not built: " + network.error().long_text());
    load.fetch_network = std::move(*network);
    load.write_to_rf.source_shape = load.fetch_network.output_shape;
    load.write_to_rf.element_type = type;
    load.write_to_rf.rf_size = 256;
    load.write_to_rf.write_flits_per_period = 1;
    load.write_to_rf.write_valid_flits_per_period = 1;
    load.write_to_rf.flit_size = 32;
    std::vector<std::uint8_t> weights(std::size_t{16} << 20);
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    load.buffer = npu::tensor::Buffer::from_vec(std::move(weights));
    return std::make_pair(npu::base::to_json(*load.buffer), npu::base::to_json(load));
  }();
  return texts;
}

void BM_ReadLoadRegisterFile(benchmark::State& state) {
  const auto& [buffer_text, load_text] = stored_load();
  double best_buffer = std::numeric_limits<double>::max();
  double best_load = std::numeric_limits<double>::max();
  for (auto _ : state) {
    {
      const auto t0 = Clock::now();
      auto buffer = npu::base::from_json<npu::tensor::Buffer>(buffer_text);
      const auto t1 = Clock::now();
      if (!buffer || buffer->size() != (std::uint64_t{16} << 20)) npu::base::panic("the benchmark buffer does not read");
      benchmark::DoNotOptimize(buffer);
      best_buffer = std::min(best_buffer, seconds(t0, t1));
    }
    const auto t2 = Clock::now();
    auto load = npu::base::from_json<tu::LoadRegisterFile>(load_text);
    const auto t3 = Clock::now();
    if (!load || !load->buffer || load->buffer->size() != (std::uint64_t{16} << 20))
      npu::base::panic("the benchmark load does not read");
    benchmark::DoNotOptimize(load);
    best_load = std::min(best_load, seconds(t2, t3));
  }
  state.counters["ms_per_read"] = best_load * 1e3;
  state.counters["vs_buffer"] = best_load / best_buffer;
}

BENCHMARK(BM_ReadLoadRegisterFile)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
