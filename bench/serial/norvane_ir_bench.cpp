// NorvaneIr::to_bytes and from_bytes against memcpy of the same tensor bytes.
//
//   Dfg/256MiB      one tensor of 256 MiB. "vs_memcpy" is memcpy's median
//                   time for the tensor's bytes (between two preallocated,
//                   touched buffers, timed right after each run) over the
//                   operation's: the operation's bandwidth as a fraction of
//                   memcpy's. Both ways write fresh pages, memcpy warm ones.
//   Dfg/10000       10,000 tensors of 64 bytes and a chain of 10,000 Noop
//                   operators; "us_per_operator".
//   Edf/64MiB       one NPU binary of 64 MiB, which travels as a JSON array
//                   of numbers; "binary_MBps" (binary bytes per second, of
//                   the median run), "peak_MiB" (the process's peak resident
//                   memory above what it held before the operation, reset
//                   before each one), "text_MiB" (the envelope's size, nearly
//                   all of it text) and, for to_bytes, "vs_fresh_fill": the
//                   median time of filling a freshly allocated block of the
//                   envelope's size (a tensor block: fresh huge pages, as the
//                   writer's; its page faults included, timed right after
//                   each run) over the operation's: the floor of any writer
//                   of that text.
//
// Times are the thread's CPU time (user and system, so the kernel's page
// faults count), measured for the operation and for memcpy in the same
// iteration: on a machine whose cores are shared, wall time would count
// the other processes' turns.
//
//   taskset -c 11 build/dev/bench/serial/bench_serial --benchmark_filter=NorvaneIr
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <time.h>

#include "npu/element/element_type.hpp"
#include "npu/ir/graph.hpp"
#include "npu/lir/edf.hpp"
#include "npu/serial/norvane_ir.hpp"
#include "../measure.hpp"

namespace {

using npu::serial::NorvaneIr;
using npu::tensor::Buffer;
using npu::tensor::TensorIndex;

// The calling thread's CPU time in seconds.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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

// memset of a freshly allocated block of `size` bytes, page faults included.
struct FreshFill {
  std::uint64_t size;
  double seconds() const {
    double start = cpu_seconds();
    {
      Buffer block = Buffer::with_capacity(size);
      std::memset(block.data_mut<std::uint8_t>().data(), 1, size);
      benchmark::ClobberMemory();
    }
    return cpu_seconds() - start;
  }
};

// memcpy of `size` bytes between two preallocated, touched buffers.
struct CopyFloor {
  std::vector<std::uint8_t> from;
  std::vector<std::uint8_t> to;
  explicit CopyFloor(std::uint64_t size) : from(size, 1), to(size, 2) {}
  double seconds() {
    double start = cpu_seconds();
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
    return cpu_seconds() - start;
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

// The times of one way and of its floor, one of each per iteration, taken
// in turn so that both meet the machine's load alike.
struct Times {
  std::vector<double> operation;
  std::vector<double> floor;
  double peak_mib = 0;  // the largest peak, MiB above the resident memory before the operation

  double total() const {
    double sum = 0;
    for (double t : operation) sum += t;
    return sum;
  }
  // The floor's median time over the operation's.
  double floor_ratio() const {
    std::vector<double> o = operation;
    std::vector<double> f = floor;
    return npu::bench::median(f) / npu::bench::median(o);
  }
  double median_operation() const {
    std::vector<double> o = operation;
    return npu::bench::median(o);
  }
};

// Times one way; `floor` (when given) is timed right after each run.
template <class Floor>
Times run(benchmark::State& state, const NorvaneIr& value, Way way, Floor* floor) {
  Buffer bytes = value.to_bytes().value();
  // One untimed run first: the first large allocations of a process cost
  // the kernel's reclaiming several times what later ones do.
  if (way == Way::ToBytes) {
    benchmark::DoNotOptimize(value.to_bytes()->size());
  } else {
    benchmark::DoNotOptimize(NorvaneIr::from_bytes(bytes.as_bytes())->index());
  }
  Times times;
  for (auto _ : state) {
    std::uint64_t before = status_kib("VmRSS:");
    reset_peak();
    double start = cpu_seconds();
    double t = 0;
    if (way == Way::ToBytes) {
      auto out = value.to_bytes();
      benchmark::DoNotOptimize(out->size());
      t = cpu_seconds() - start;
    } else {
      auto out = NorvaneIr::from_bytes(bytes.as_bytes());
      benchmark::DoNotOptimize(out->index());
      t = cpu_seconds() - start;
    }
    times.operation.push_back(t);
    state.SetIterationTime(t);
    double peak = static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
    if (peak > times.peak_mib) times.peak_mib = peak;
    if (floor != nullptr) times.floor.push_back(floor->seconds());
  }
  return times;
}

void BM_NorvaneIr_Dfg_256MiB(benchmark::State& state, Way way) {
  NorvaneIr value = large_dfg();
  CopyFloor floor(kLargeTensor);
  Times times = run(state, value, way, &floor);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeTensor));
  state.counters["vs_memcpy"] = times.floor_ratio();
  state.counters["peak_MiB"] = times.peak_mib;
}

void BM_NorvaneIr_Dfg_10000(benchmark::State& state, Way way) {
  NorvaneIr value = small_dfg();
  Times times = run(state, value, way, static_cast<CopyFloor*>(nullptr));
  state.counters["us_per_operator"] = times.total() * 1e6 / static_cast<double>(state.iterations() * kSmallCount);
  state.counters["peak_MiB"] = times.peak_mib;
}

void BM_NorvaneIr_Edf_64MiB(benchmark::State& state, Way way) {
  NorvaneIr value = binary_edf();
  const std::uint64_t text = value.to_bytes().value().size();
  const FreshFill fill{text};
  Times times = run(state, value, way, way == Way::ToBytes ? &fill : nullptr);
  state.counters["binary_MBps"] = static_cast<double>(kBinary) / times.median_operation() / 1e6;
  state.counters["peak_MiB"] = times.peak_mib;
  state.counters["text_MiB"] = static_cast<double>(text) / (1 << 20);
  if (way == Way::ToBytes) state.counters["vs_fresh_fill"] = times.floor_ratio();
}

BENCHMARK_CAPTURE(BM_NorvaneIr_Dfg_256MiB, to_bytes, Way::ToBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_NorvaneIr_Dfg_256MiB, from_bytes, Way::FromBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_NorvaneIr_Dfg_10000, to_bytes, Way::ToBytes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NorvaneIr_Dfg_10000, from_bytes, Way::FromBytes)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NorvaneIr_Edf_64MiB, to_bytes, Way::ToBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(BM_NorvaneIr_Edf_64MiB, from_bytes, Way::FromBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
