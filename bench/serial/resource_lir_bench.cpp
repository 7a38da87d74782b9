// NorvaneIr::from_bytes of a resource LIR against the parse of its JSON text.
//
//   ResourceLir/from_bytes  one execution of 1,000 and one of 100,000
//                   instructions, in turn an Instruction over a small lowered
//                   operator (LowLevelSlice, View, LowLevelMask), a Wait, a
//                   SyncSend and a SyncRelease, each read and its text parsed
//                   in turn every iteration; "ns_per_instruction_<n>"
//                   (from_bytes), "large_vs_small" (the per-instruction cost
//                   at 100,000 over that at 1,000) and "vs_parse_<n>" (the
//                   read over the parse of the same text), from medians.
//
// The goals: large_vs_small at most 1.3 and vs_parse at most 3.
//
//   taskset -c 5 build/dev/bench/serial/bench_serial --benchmark_filter=ResourceLir
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "../from_bytes_timing.hpp"
#include "npu/base/panic.hpp"
#include "npu/lir/lir.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace {

using npu::lir::LirOp;
using npu::serial::NorvaneIr;
using npu::tensor::TensorIndex;

npu::ir::OperatorOption small_operator(std::uint64_t i) {
  const TensorIndex in{i % 64}, out{i % 64 + 1};
  switch (i % 3) {
    case 0: {
      npu::ir::kinds::LowLevelSlice v;
      v.input = in;
      v.output = out;
      v.offsets_per_cluster = {i % 7, 0};
      v.axis = npu::axis::AxisIndex{1};
      return npu::ir::OperatorOption(std::move(v));
    }
    case 1:
      return npu::ir::OperatorOption(npu::ir::kinds::View{in, out, i * 64});
    default: {
      npu::ir::kinds::LowLevelMask v;
      v.input = in;
      v.output = out;
      v.ranges_per_cluster = {{0, i % 100}, {4, 8}};
      v.pad_value = npu::element::PadValue::zero();
      return npu::ir::OperatorOption(std::move(v));
    }
  }
}

LirOp instruction(std::uint64_t i) {
  switch (i % 4) {
    case 0:
      return LirOp(LirOp::Instruction{{{npu::ir::Operator{"op" + std::to_string(i), small_operator(i / 4)}, i,
                                        std::uint8_t{3}, {1, 2}}}});
    case 1:
      return LirOp(LirOp::Wait{i, npu::lir::LirContext(npu::lir::LirContext::Dma{7})});
    case 2:
      return LirOp(LirOp::SyncSend{{{npu::lir::SyncScope::Core, i}}});
    default:
      return LirOp(LirOp::SyncRelease{{{npu::lir::SyncScope::Cluster, i, std::nullopt}}});
  }
}

npu::bench::IrFixture resource_fixture(std::uint64_t count) {
  npu::lir::ResourceLir program;
  npu::lir::ResourceLirExecution e;
  e.instructions.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) e.instructions.push_back(instruction(i));
  program.executions.push_back(std::move(e));
  NorvaneIr ir(NorvaneIr::ResourceLir{std::move(program)});
  auto bytes = ir.to_bytes();
  if (!bytes) npu::base::panic("the benchmark LIR does not serialize: " + bytes.error().long_text());
  (void)ir.take_buffers();
  std::string text = npu::base::to_json(ir);
  return npu::bench::IrFixture{std::move(*bytes), std::move(text)};
}

// Both sizes in turn in each iteration, so that the two per-instruction
// figures are taken under the same load.
void BM_ResourceLirFromBytes(benchmark::State& state) {
  npu::bench::keep_freed_memory();
  static const npu::bench::IrFixture small = resource_fixture(1000);
  static const npu::bench::IrFixture large = resource_fixture(100000);
  npu::bench::FromBytesTimes warm, small_times, large_times;
  npu::bench::time_once(small, warm);
  npu::bench::time_once(large, warm);
  for (auto _ : state) {
    npu::bench::time_once(small, small_times);
    npu::bench::time_once(large, large_times);
  }
  const double small_read = npu::bench::median(small_times.read) * 1e9 / 1000;
  const double large_read = npu::bench::median(large_times.read) * 1e9 / 100000;
  state.counters["ns_per_instruction_1000"] = small_read;
  state.counters["ns_per_instruction_100000"] = large_read;
  state.counters["large_vs_small"] = large_read / small_read;
  state.counters["vs_parse_1000"] = small_read / (npu::bench::median(small_times.parse) * 1e9 / 1000);
  state.counters["vs_parse_100000"] = large_read / (npu::bench::median(large_times.parse) * 1e9 / 100000);
}

BENCHMARK(BM_ResourceLirFromBytes)->Name("ResourceLir/from_bytes")->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
