// Timing NorvaneIr::from_bytes of a DFG beside the base parser's parse of the
// same JSON text, for the benchmarks of the payload components.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "measure.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/graph.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace npu::bench {

// A DFG's bytes and its JSON text (without tensor data).
struct IrFixture {
  tensor::Buffer bytes;
  std::string text;
};

inline IrFixture ir_fixture(ir::Graph g) {
  serial::NorvaneIr ir(serial::NorvaneIr::Dfg{std::move(g)});
  auto bytes = ir.to_bytes();
  if (!bytes) base::panic("the benchmark graph does not serialize: " + bytes.error().long_text());
  (void)ir.take_buffers();
  std::string text = base::to_json(ir);
  return IrFixture{std::move(*bytes), std::move(text)};
}

struct FromBytesTimes {
  std::vector<double> parse;
  std::vector<double> read;
};

// One parse and one from_bytes of a fixture, their thread CPU times kept. The
// parsed tree goes before from_bytes runs, as it would alone (the parser
// keeps the blocks of a large tree for the thread's next parse); nothing is
// destroyed inside a timed part.
inline void time_once(const IrFixture& fx, FromBytesTimes& times) {
  {
    const double t0 = thread_seconds();
    auto doc = base::parse_json(fx.text);
    const double t1 = thread_seconds();
    if (!doc) base::panic("the benchmark text does not parse");
    benchmark::DoNotOptimize(doc);
    times.parse.push_back(t1 - t0);
  }
  const double t0 = thread_seconds();
  auto back = serial::NorvaneIr::from_bytes(fx.bytes.as_bytes());
  const double t1 = thread_seconds();
  if (!back) base::panic("the benchmark graph does not read back");
  benchmark::DoNotOptimize(back);
  times.read.push_back(t1 - t0);
}

// Times the parse and from_bytes in turn each iteration, after one untimed
// read and with freed memory kept in the heap; sets the counters
// "ns_per_<unit>" (from_bytes), "parse_ns_per_<unit>" and "vs_parse" from the
// median of each, per one of `count` units.
inline void time_from_bytes(benchmark::State& state, const IrFixture& fx, double count, const std::string& unit) {
  keep_freed_memory();
  FromBytesTimes warm, times;
  time_once(fx, warm);
  for (auto _ : state) time_once(fx, times);
  const double read = median(times.read);
  const double parse = median(times.parse);
  state.counters["ns_per_" + unit] = read * 1e9 / count;
  state.counters["parse_ns_per_" + unit] = parse * 1e9 / count;
  state.counters["vs_parse"] = read / parse;
}

}  // namespace npu::bench
