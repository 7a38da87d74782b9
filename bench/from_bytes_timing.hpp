// Timing NorvaneIr::from_bytes of a DFG beside the base parser's parse of the
// same JSON text, for the benchmarks of the payload components.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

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

// Times the parse, then from_bytes, each iteration; sets the counters
// "ns_per_<unit>" (from_bytes), "parse_ns_per_<unit>" and "vs_parse" from the
// least time of each over the iterations, per one of `count` units.
inline void time_from_bytes(benchmark::State& state, const IrFixture& fx, double count, const std::string& unit) {
  double best_read = std::numeric_limits<double>::max();
  double best_parse = std::numeric_limits<double>::max();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto doc = base::parse_json(fx.text);
    auto t1 = std::chrono::steady_clock::now();
    auto back = serial::NorvaneIr::from_bytes(fx.bytes.as_bytes());
    auto t2 = std::chrono::steady_clock::now();
    if (!doc || !back) base::panic("the benchmark graph does not read back");
    benchmark::DoNotOptimize(back);
    best_parse = std::min(best_parse, std::chrono::duration<double>(t1 - t0).count());
    best_read = std::min(best_read, std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["ns_per_" + unit] = best_read * 1e9 / count;
  state.counters["parse_ns_per_" + unit] = best_parse * 1e9 / count;
  state.counters["vs_parse"] = best_read / best_parse;
}

}  // namespace npu::bench
