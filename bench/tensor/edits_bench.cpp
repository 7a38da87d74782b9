// Strided copy and fill, padding and repeating of 16 MiB of f32 data, each
// beside the floor it is held to, measured in the same run:
//
//   copy_strided, dense                 one memcpy of the bytes
//   copy_strided, runs of 64 elements   a loop of one memcpy per run
//   fill_strided, dense                 one memset of the bytes
//   pad (a column of 16 behind)         one memcpy plus one memset of the result
//   repeat_along_axis, times 2          three memcpy of the result's bytes
//
// The floors write into storage already touched; the tensor operations
// allocate their result as they must, so their figures include its faults.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/shape/norvops.hpp"
#include "npu/tensor/access.hpp"

namespace {

using npu::axis::AxisTag;
using npu::axis::StridedAxis;
using npu::shape::StridedShape;
using namespace npu::tensor;

constexpr std::uint64_t kRows = 4096;
constexpr std::uint64_t kColumns = 1024;
constexpr std::uint64_t kElements = kRows * kColumns;  // 16 MiB of f32
constexpr std::uint64_t kBytes = kElements * sizeof(float);

StridedAxis axis(std::uint64_t size, std::int64_t stride) { return StridedAxis{AxisTag::none(), size, stride}; }

std::vector<std::uint32_t> words(std::uint64_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(i);
  return out;
}

void bytes_rate(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

// ---------------------------------------------------------------------------
// Dense copy.

void BM_CopyStridedDense(benchmark::State& state) {
  const std::vector<std::uint32_t> source = words(kElements);
  std::vector<std::uint32_t> target(kElements, 0);
  const StridedShape layout{{axis(kRows, kColumns), axis(kColumns, 1)}, 0};
  for (auto _ : state) {
    npu::shape::norvops::copy_strided<std::uint32_t>(layout, source, layout, target);
    benchmark::DoNotOptimize(target.data());
  }
  bytes_rate(state, kBytes);
}
BENCHMARK(BM_CopyStridedDense)->Unit(benchmark::kMillisecond);

void BM_FloorMemcpy(benchmark::State& state) {
  const std::vector<std::uint32_t> source = words(kElements);
  std::vector<std::uint32_t> target(kElements, 0);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), kBytes);
    benchmark::DoNotOptimize(target.data());
  }
  bytes_rate(state, kBytes);
}
BENCHMARK(BM_FloorMemcpy)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Runs of 64 elements: a dense source into rows of 64 placed 128 apart.

constexpr std::uint64_t kRun = 64;
constexpr std::uint64_t kRuns = kElements / kRun;

void BM_CopyStridedRuns64(benchmark::State& state) {
  const std::vector<std::uint32_t> source = words(kElements);
  std::vector<std::uint32_t> target(2 * kElements, 0);
  const StridedShape from{{axis(kRuns, kRun), axis(kRun, 1)}, 0};
  const StridedShape to{{axis(kRuns, 2 * kRun), axis(kRun, 1)}, 0};
  for (auto _ : state) {
    npu::shape::norvops::copy_strided<std::uint32_t>(from, source, to, target);
    benchmark::DoNotOptimize(target.data());
  }
  bytes_rate(state, kBytes);
}
BENCHMARK(BM_CopyStridedRuns64)->Unit(benchmark::kMillisecond);

void BM_FloorMemcpyPerRun(benchmark::State& state) {
  const std::vector<std::uint32_t> source = words(kElements);
  std::vector<std::uint32_t> target(2 * kElements, 0);
  for (auto _ : state) {
    for (std::uint64_t r = 0; r < kRuns; ++r)
      std::memcpy(target.data() + r * 2 * kRun, source.data() + r * kRun, kRun * sizeof(std::uint32_t));
    benchmark::DoNotOptimize(target.data());
  }
  bytes_rate(state, kBytes);
}
BENCHMARK(BM_FloorMemcpyPerRun)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Dense fill.

void BM_FillStridedDense(benchmark::State& state) {
  std::vector<std::uint32_t> target(kElements, 0);
  const StridedShape layout{{axis(kRows, kColumns), axis(kColumns, 1)}, 0};
  for (auto _ : state) {
    npu::shape::norvops::fill_strided<std::uint32_t>(layout, 0x3F800000u, target);
    benchmark::DoNotOptimize(target.data());
  }
  bytes_rate(state, kBytes);
}
BENCHMARK(BM_FillStridedDense)->Unit(benchmark::kMillisecond);

void BM_FloorMemset(benchmark::State& state) {
  std::vector<std::uint32_t> target(kElements, 0);
  for (auto _ : state) {
    std::memset(target.data(), 0x3F, kBytes);
    benchmark::DoNotOptimize(target.data());
  }
  bytes_rate(state, kBytes);
}
BENCHMARK(BM_FloorMemset)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Tensor edits.

TensorLike f32_tensor(std::uint64_t rows, std::uint64_t columns) {
  TensorLike t = TensorLike::from_shape(Shape(npu::shape::UnlabeledShape{{rows, columns}}),
                                        ElementType::plain(ElementKind::Float32));
  alloc_buffer(t);
  auto bytes = t.buffer.data_mut<std::uint8_t>();
  std::memset(bytes.data(), 1, bytes.size());
  return t;
}

constexpr std::uint64_t kPadded = kColumns + 16;

void BM_Pad(benchmark::State& state) {
  const TensorLike source = f32_tensor(kRows, kColumns);
  const std::vector<PaddingEntry> entries = {{npu::axis::AxisIndex{1}, 0, kPadded - kColumns}};
  for (auto _ : state) {
    TensorLike t = source;
    if (!pad(t, entries, npu::element::PadValue::zero())) state.SkipWithError("pad failed");
    benchmark::DoNotOptimize(t.buffer.as_bytes().data());
  }
  bytes_rate(state, kRows * kPadded * sizeof(float));
}
BENCHMARK(BM_Pad)->Unit(benchmark::kMillisecond);

void BM_FloorPadMemcpyMemset(benchmark::State& state) {
  const std::uint64_t result = kRows * kPadded * sizeof(float);
  std::vector<std::uint8_t> source(result, 1);
  std::vector<std::uint8_t> target(result, 0);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), result);
    benchmark::ClobberMemory();  // the memset must not make the memcpy dead
    std::memset(target.data(), 0, result);
    benchmark::DoNotOptimize(target.data());
  }
  bytes_rate(state, result);
}
BENCHMARK(BM_FloorPadMemcpyMemset)->Unit(benchmark::kMillisecond);

// Half the rows, doubled: the result is 16 MiB.
void BM_RepeatAlongAxis(benchmark::State& state) {
  const TensorLike source = f32_tensor(kRows / 2, kColumns);
  for (auto _ : state) {
    TensorLike t = source;
    if (!repeat_along_axis(t, npu::axis::AxisIndex{0}, 2)) state.SkipWithError("repeat failed");
    benchmark::DoNotOptimize(t.buffer.as_bytes().data());
  }
  bytes_rate(state, kBytes);
}
BENCHMARK(BM_RepeatAlongAxis)->Unit(benchmark::kMillisecond);

void BM_FloorThreeMemcpy(benchmark::State& state) {
  std::vector<std::uint8_t> a(kBytes, 1);
  std::vector<std::uint8_t> b(kBytes, 0);
  std::vector<std::uint8_t> c(kBytes, 0);
  std::vector<std::uint8_t> d(kBytes, 0);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kBytes);
    benchmark::ClobberMemory();
    std::memcpy(c.data(), b.data(), kBytes);
    benchmark::ClobberMemory();
    std::memcpy(d.data(), c.data(), kBytes);
    benchmark::DoNotOptimize(d.data());
  }
  bytes_rate(state, kBytes);
}
BENCHMARK(BM_FloorThreeMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace
