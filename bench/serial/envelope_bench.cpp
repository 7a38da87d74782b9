// Envelope encode and decode against memcpy of the same bytes.
//
// Two side tables: one buffer of 256 MiB, and 10,000 buffers of 4 KiB. Every
// iteration times the envelope operation and, right after it, memcpy of the
// same payload bytes between two preallocated, already touched buffers (one
// call for the large buffer, one per buffer for the small ones). The counter
// The operation's output is released after the timed span. The counter
// "vs_memcpy" is memcpy's time over the operation's: the operation's
// bandwidth as a fraction of memcpy's, measured in the same run.
// "vs_fresh_memcpy" is the same against memcpy into a block allocated right
// before (the floor for bytes that are new). "us_per_buffer" is the
// operation's time per buffer.
//
//   taskset -c 5 build/dev/bench/serial/bench_serial
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/serial/envelope.hpp"

namespace {

using npu::serial::NestedBufferMap;
using npu::tensor::Buffer;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLarge = 256ULL << 20;
constexpr std::uint64_t kSmall = 4096;
constexpr std::uint64_t kSmallCount = 10000;

Buffer filled(std::uint64_t size, std::uint8_t seed) {
  Buffer b = Buffer::with_capacity(size);
  auto bytes = b.data_mut<std::uint8_t>();
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

NestedBufferMap side_table(std::uint64_t count, std::uint64_t size) {
  NestedBufferMap map;
  for (std::uint64_t i = 0; i < count; ++i) map.buffers.insert_or_assign(i, filled(size, static_cast<std::uint8_t>(i)));
  return map;
}

// memcpy of `count` x `size` bytes between preallocated buffers, and into a
// block allocated just before, as the envelope's own output is (fresh pages
// cost the kernel's clearing, which no copy avoids).
struct Floor {
  std::vector<std::uint8_t> from;
  std::vector<std::uint8_t> to;
  std::uint64_t count;
  std::uint64_t size;
  Floor(std::uint64_t count, std::uint64_t size)
      : from(count * size, 1), to(count * size, 2), count(count), size(size) {}
  double seconds() {
    auto start = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) std::memcpy(to.data() + i * size, from.data() + i * size, size);
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  double fresh_seconds() {
    auto start = Clock::now();
    Buffer block = Buffer::with_capacity(count * size);
    std::uint8_t* out = block.data_mut<std::uint8_t>().data();
    for (std::uint64_t i = 0; i < count; ++i) std::memcpy(out + i * size, from.data() + i * size, size);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

void report(benchmark::State& state, double op, double floor, double fresh, std::uint64_t count,
            std::uint64_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
  state.counters["vs_memcpy"] = floor / op;
  state.counters["vs_fresh_memcpy"] = fresh / op;
  state.counters["us_per_buffer"] = op * 1e6 / static_cast<double>(state.iterations() * count);
}

void BM_Encode(benchmark::State& state) {
  auto count = static_cast<std::uint64_t>(state.range(0));
  auto size = static_cast<std::uint64_t>(state.range(1));
  NestedBufferMap map = side_table(count, size);
  Floor floor(count, size);
  double op = 0, base = 0, fresh = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto bytes = npu::serial::encode_ir_envelope("{}", map);
    benchmark::DoNotOptimize(bytes->block().address());
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    bytes = npu::tensor::Buffer();
    op += t;
    base += floor.seconds();
    fresh += floor.fresh_seconds();
    state.SetIterationTime(t);
  }
  report(state, op, base, fresh, count, size);
}

void BM_Decode(benchmark::State& state) {
  auto count = static_cast<std::uint64_t>(state.range(0));
  auto size = static_cast<std::uint64_t>(state.range(1));
  Buffer envelope = npu::serial::encode_ir_envelope("{}", side_table(count, size)).value();
  auto bytes = envelope.as_bytes();
  Floor floor(count, size);
  double op = 0, base = 0, fresh = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto decoded = npu::serial::decode_ir_envelope(bytes);
    benchmark::DoNotOptimize(decoded->root.buffers.size());
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    decoded = {};
    op += t;
    base += floor.seconds();
    fresh += floor.fresh_seconds();
    state.SetIterationTime(t);
  }
  report(state, op, base, fresh, count, size);
}

BENCHMARK(BM_Encode)->Args({1, kLarge})->Args({kSmallCount, kSmall})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Args({1, kLarge})->Args({kSmallCount, kSmall})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
