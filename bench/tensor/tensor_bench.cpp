// Copy-on-write and typed reads over 64 MiB, against memcpy of the same bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/tensor/access.hpp"
#include "npu/tensor/buffer.hpp"

namespace {

using npu::tensor::Buffer;
// 64ULL << 20 is 67,108,864 bytes; it divides evenly by 4 and by 1024, which the typed shapes
// below rely on.
constexpr std::uint64_t kBytes = 64ULL << 20;

Buffer filled() {
  Buffer b = Buffer::with_capacity(kBytes);
  // Writing every byte touches the pages here, before the caller's timing loop starts, so reads of
  // the result do not pay for first-touch page faults.
  std::memset(b.data_mut<std::uint8_t>().data(), 1, kBytes);
  return b;
}

// Call it after the timing loop, when iterations() holds the full count.
void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}

// Copying a buffer shares the block: no bytes move.
void BM_BufferCopy(benchmark::State& state) {
  Buffer source = filled();
  for (auto _ : state) {
    Buffer copy = source;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_BufferCopy);

// The first write to a shared block copies the whole block once.
void BM_FirstCopyOnWrite(benchmark::State& state) {
  Buffer source = filled();
  for (auto _ : state) {
    // A fresh copy each round keeps the block shared with source, so data_mut has to copy again;
    // reusing one copy would time the duplication only once.
    Buffer copy = source;
    auto bytes = copy.data_mut<std::uint8_t>();
    benchmark::DoNotOptimize(bytes.data());
  }
  set_rate(state);
}
BENCHMARK(BM_FirstCopyOnWrite)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  Buffer source = filled();
  for (auto _ : state) {
    // Allocated inside the loop, so the new block's cost is timed along with the memcpy, as it is
    // for a copy-on-write.
    Buffer target = Buffer::with_capacity(kBytes);
    std::memcpy(target.data_mut<std::uint8_t>().data(), source.as_bytes().data(), kBytes);
    benchmark::DoNotOptimize(target);
  }
  set_rate(state);
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

// memcpy into storage already touched: the copy alone, without page faults.
void BM_MemcpyWarmTarget(benchmark::State& state) {
  Buffer source = filled();
  Buffer target = filled();
  for (auto _ : state) {
    // No other Buffer shares target's block, so data_mut has nothing to duplicate here.
    std::memcpy(target.data_mut<std::uint8_t>().data(), source.as_bytes().data(), kBytes);
    benchmark::DoNotOptimize(target);
  }
  set_rate(state);
}
BENCHMARK(BM_MemcpyWarmTarget)->Unit(benchmark::kMillisecond);

// Typed reads of 64 MiB of f32 through the tensor's view.
void BM_TypedReadF32(benchmark::State& state) {
  // 16,777,216 elements of 4 bytes fill exactly the kBytes that filled() provides.
  npu::tensor::TensorLike t = npu::tensor::TensorLike::from_shape(
      npu::shape::Shape(npu::shape::UnlabeledShape{{kBytes / 4}}),
      npu::element::ElementType::plain(npu::element::ElementKind::Float32));
  t.buffer = filled();
  for (auto _ : state) {
    auto view = npu::tensor::array_view<float>(t);
    float sum = 0;
    view->for_each([&](float v) { sum += v; });
    // Using the sum keeps the compiler from dropping the reads.
    benchmark::DoNotOptimize(sum);
  }
  set_rate(state);
}
BENCHMARK(BM_TypedReadF32)->Unit(benchmark::kMillisecond);

void BM_TypedToArrayI8(benchmark::State& state) {
  // 1024 rows of 65,536 one-byte elements, again exactly kBytes.
  npu::tensor::TensorLike t = npu::tensor::TensorLike::from_shape(
      npu::shape::Shape(npu::shape::UnlabeledShape{{1024, kBytes / 1024}}),
      npu::element::ElementType::plain(npu::element::ElementKind::RawInt8));
  t.buffer = filled();
  for (auto _ : state) {
    // The array is built and destroyed in each round, so both are timed.
    auto array = npu::tensor::to_array<std::int8_t>(t);
    benchmark::DoNotOptimize(array->data().data());
  }
  set_rate(state);
}
BENCHMARK(BM_TypedToArrayI8)->Unit(benchmark::kMillisecond);

}  // namespace
