// NorvaneIr::to_bytes and from_bytes against memcpy of the same tensor bytes.
//
//   Dfg/256MiB      one tensor of 256 MiB. "vs_memcpy" is memcpy's time for
//                   the tensor's bytes (between two preallocated, touched
//                   buffers, timed in the same iteration) over the
//                   operation's: the operation's bandwidth as a fraction of
//                   memcpy's. to_bytes also reads its result back, so it
//                   copies the bytes twice.
//   Dfg/10000       10,000 tensors of 64 bytes and a chain of 10,000 Noop
//                   operators; "us_per_operator".
//   Edf/64MiB       one NPU binary of 64 MiB, which travels as a JSON array
//                   of numbers; "binary_MBps" (binary bytes per second) and
//                   "peak_MiB" (the process's peak resident memory above what
//                   it held before the operation, reset before each one).
//
//   taskset -c 5 build/dev/bench/serial/bench_serial --benchmark_filter=NorvaneIr
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/element/element_type.hpp"
#include "npu/ir/graph.hpp"
#include "npu/lir/edf.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace {

using npu::serial::NorvaneIr;
using npu::tensor::Buffer;
using npu::tensor::TensorIndex;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLargeTensor = 256ULL << 20;
constexpr std::uint64_t kSmallCount = 10000;
constexpr std::uint64_t kSmallTensor = 64;
constexpr std::uint64_t kBinary = 64ULL << 20;

Buffer filled_bytes(std::uint64_t size, std::uint8_t seed) {
  Buffer b = Buffer::with_capacity(size);
  auto bytes = b.data_mut<std::uint8_t>();
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

npu::tensor::TensorLike bytes_tensor(Buffer buffer) {
  auto t = npu::tensor::TensorLike::from_shape(npu::tensor::Shape(npu::shape::UnlabeledShape{{buffer.size()}}),
                                               npu::element::ElementType::plain(npu::element::ElementKind::RawUint8));
  t.buffer = std::move(buffer);
  return t;
}

NorvaneIr large_dfg() {
  npu::ir::Graph g;
  g.inputs = {TensorIndex{0}};
  g.outputs = {TensorIndex{0}};
  g.tensors.insert(TensorIndex{0}, bytes_tensor(filled_bytes(kLargeTensor, 3)));
  return NorvaneIr(NorvaneIr::Dfg{std::move(g)});
}

NorvaneIr small_dfg() {
  npu::ir::Graph g;
  g.inputs = {TensorIndex{0}};
  g.outputs = {TensorIndex{kSmallCount}};
  for (std::uint64_t i = 0; i <= kSmallCount; ++i)
    g.tensors.insert(TensorIndex{i}, bytes_tensor(filled_bytes(kSmallTensor, static_cast<std::uint8_t>(i))));
  for (std::uint64_t i = 0; i < kSmallCount; ++i) {
    auto index = g.operators.insert(
        npu::ir::Operator{"op/" + std::to_string(i), npu::ir::kinds::Noop{TensorIndex{i}, TensorIndex{i + 1}}});
    g.register_operator(index);
  }
  return NorvaneIr(NorvaneIr::Dfg{std::move(g)});
}

NorvaneIr binary_edf() {
  npu::lir::Edf edf;
  npu::lir::NpuTask task;
  npu::lir::NpuBinary binary;
  binary.binary = filled_bytes(kBinary, 5);
  task.binaries.push_back(std::move(binary));
  edf.nodes.emplace_back(npu::lir::EdfNode::Npu{std::move(task)});
  return NorvaneIr(NorvaneIr::Edf{std::move(edf)});
}

// memcpy of `size` bytes between two preallocated, touched buffers.
struct CopyFloor {
  std::vector<std::uint8_t> from;
  std::vector<std::uint8_t> to;
  explicit CopyFloor(std::uint64_t size) : from(size, 1), to(size, 2) {}
  double seconds() {
    auto start = Clock::now();
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// The process's resident memory, and its peak since the last reset.
std::uint64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n + 1));
  }
  return 0;
}
void reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f != nullptr) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

enum class Way { ToBytes, FromBytes };

// Times one way; returns the operation's total seconds and the largest peak
// (MiB above the resident memory before the operation).
double run(benchmark::State& state, const NorvaneIr& value, Way way, double& peak_mib) {
  Buffer bytes = value.to_bytes().value();
  double total = 0;
  peak_mib = 0;
  for (auto _ : state) {
    std::uint64_t before = status_kib("VmRSS:");
    reset_peak();
    auto start = Clock::now();
    if (way == Way::ToBytes) {
      auto out = value.to_bytes();
      benchmark::DoNotOptimize(out->size());
      double t = std::chrono::duration<double>(Clock::now() - start).count();
      total += t;
      state.SetIterationTime(t);
    } else {
      auto out = NorvaneIr::from_bytes(bytes.as_bytes());
      benchmark::DoNotOptimize(out->index());
      double t = std::chrono::duration<double>(Clock::now() - start).count();
      total += t;
      state.SetIterationTime(t);
    }
    double peak = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    if (peak > peak_mib) peak_mib = peak;
  }
  return total;
}

void BM_NorvaneIr_Dfg_256MiB(benchmark::State& state, Way way) {
  NorvaneIr value = large_dfg();
  CopyFloor floor(kLargeTensor);
  double floor_total = 0;
  double peak = 0;
  double total = run(state, value, way, peak);
  for (std::int64_t i = 0; i < state.iterations(); ++i) floor_total += floor.seconds();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeTensor));
  state.counters["vs_memcpy"] = floor_total / total;
  state.counters["peak_MiB"] = peak;
}

void BM_NorvaneIr_Dfg_10000(benchmark::State& state, Way way) {
  NorvaneIr value = small_dfg();
  double peak = 0;
  double total = run(state, value, way, peak);
  state.counters["us_per_operator"] = total * 1e6 / static_cast<double>(state.iterations() * kSmallCount);
  state.counters["peak_MiB"] = peak;
}

void BM_NorvaneIr_Edf_64MiB(benchmark::State& state, Way way) {
  NorvaneIr value = binary_edf();
  double peak = 0;
  double total = run(state, value, way, peak);
  state.counters["binary_MBps"] = static_cast<double>(state.iterations() * kBinary) / total / 1e6;
  state.counters["peak_MiB"] = peak;
}

BENCHMARK_CAPTURE(BM_NorvaneIr_Dfg_256MiB, to_bytes, Way::ToBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_NorvaneIr_Dfg_256MiB, from_bytes, Way::FromBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_NorvaneIr_Dfg_10000, to_bytes, Way::ToBytes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NorvaneIr_Dfg_10000, from_bytes, Way::FromBytes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NorvaneIr_Edf_64MiB, to_bytes, Way::ToBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_NorvaneIr_Edf_64MiB, from_bytes, Way::FromBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
