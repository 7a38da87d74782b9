// The tensor unit's stage-chain check and the general DMA command's bounds
// check over many entries.
//
//   taskset -c 1 build/dev/bench/tu_ops/bench_tu_ops --benchmark_filter='TensorUnitVerify|DmaCommandVerify'
//
// Each iteration times the calls compared in turn (thread CPU time); the
// counters are the medians.
//
// TensorUnitVerify: `TensorUnit::verify` of every unit of a list of 1,000
// and of one of 100,000 (the smallest whole pass with a vector engine, on
// sarovind, each unit its own copy):
//   ns_per_unit_1k, ns_per_unit_100k   one unit's share of each walk
//   vs_1k                              the 100,000 share over the 1,000 one
//                                      (target: 1.3)
//
// DmaCommandVerify: `DmaCommand::verify` of an SRAM-to-SRAM command of
// 1,000 and of 100,000 bundles (three loops each, in bounds), and a floor
// that only builds each bundle's two descriptor sides:
//   ns_per_bundle_1k, ns_per_bundle_100k
//   vs_1k        the 100,000 share over the 1,000 one (target: 1.3)
//   vs_floor     the 100,000 verify over its floor (target: 3)
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "../measure.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/isa/access_pattern.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/tu_ops/dma.hpp"
#include "npu/tu_ops/testing/units.hpp"

namespace {

namespace tu = npu::tu_ops;
using npu::bench::median;
using npu::bench::thread_seconds;

std::vector<tu::TensorUnit> units(std::size_t n) {
  tu::TensorUnit u = tu::testing::fetch_and_commit();
  u.vector_engine = tu::VectorEngine{};
  u.vector_engine->input_shape = tu::testing::ok(u.fetch_network.output_shape_as_buffer_shape());
  u.vector_engine->element_type = u.fetch_network.element_type;
  if (!u.verify()) npu::base::panic("the benchmark unit does not verify");
  return std::vector<tu::TensorUnit>(n, u);
}

double verify_all(const std::vector<tu::TensorUnit>& list) {
  const double t0 = thread_seconds();
  std::size_t passed = 0;
  for (const tu::TensorUnit& u : list) passed += u.verify() ? 1 : 0;
  const double t1 = thread_seconds();
  if (passed != list.size()) npu::base::panic("a benchmark unit failed");
  return (t1 - t0) / static_cast<double>(list.size());
}

void BM_TensorUnitVerify(benchmark::State& state) {
  npu::config::ScopedGlobalConfig scope(npu::config::embedded_config(npu::config::ChipId::Sarovind));
  npu::bench::keep_freed_memory();
  const std::vector<tu::TensorUnit> small = units(1000);
  const std::vector<tu::TensorUnit> large = units(100000);
  std::vector<double> small_times, large_times;
  for (auto _ : state) {
    small_times.push_back(verify_all(small));
    large_times.push_back(verify_all(large));
  }
  const double s = median(small_times);
  const double l = median(large_times);
  state.counters["ns_per_unit_1k"] = s * 1e9;
  state.counters["ns_per_unit_100k"] = l * 1e9;
  state.counters["vs_1k"] = l / s;
}

BENCHMARK(BM_TensorUnitVerify)->Unit(benchmark::kMillisecond)->Iterations(5);

// Bundle i moves 4 x 8 rows of 8 bytes inside the first slices of PE 0.
tu::DmaCommand command(std::size_t n) {
  tu::DmaCommand c;
  c.input_type = npu::shape::BufferType::Sram;
  c.output_type = npu::shape::BufferType::Sram;
  c.bundles.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t base = static_cast<std::int64_t>(i % 16) * 8;
    c.bundles.push_back(tu::DmaBundle{{base, base},
                                      {tu::DmaBundleAxis{npu::axis::AxisTag::none(), 4, {256, 256}},
                                       tu::DmaBundleAxis{npu::axis::AxisTag::none(), 8, {16, 16}},
                                       tu::DmaBundleAxis{npu::axis::AxisTag::none(), 1, {8, 8}}}});
  }
  return c;
}

npu::tensor::TensorLike bytes(std::uint64_t count) {
  return npu::tensor::TensorLike::from_shape(npu::shape::Shape(npu::shape::UnlabeledShape{{count}}),
                                             npu::element::ElementType::plain(npu::element::ElementKind::RawInt8));
}

double verify_command(const tu::DmaCommand& c, const npu::tensor::TensorLike& tensor) {
  const double t0 = thread_seconds();
  auto r = c.verify(tensor, nullptr, tensor);
  const double t1 = thread_seconds();
  if (!r) npu::base::panic(r.error().long_text());
  return (t1 - t0) / static_cast<double>(c.bundles.size());
}

// The two descriptor sides of every bundle, as the check builds them.
double floor_command(const tu::DmaCommand& c) {
  const double t0 = thread_seconds();
  std::size_t built = 0;
  for (const tu::DmaBundle& b : c.bundles) {
    for (std::size_t side = 0; side < 2; ++side) {
      std::array<std::uint64_t, npu::isa::kLoopLevels> sizes{};
      std::array<std::int64_t, npu::isa::kLoopLevels> strides{};
      const std::size_t n = b.axes.size();
      for (std::size_t i = 0; i < n; ++i) {
        sizes[n - 1 - i] = b.axes[i].size;
        strides[i] = b.axes[i].strides[side];
      }
      auto limits = npu::isa::IterationConfig::from_inner_first(std::span<const std::uint64_t>(sizes.data(), n));
      auto indexer = npu::isa::IndexerConfig::create(std::span<const std::int64_t>(strides.data(), n),
                                                     static_cast<std::uint64_t>(b.bases[side]));
      built += limits && indexer ? 1 : 0;
      benchmark::DoNotOptimize(limits);
      benchmark::DoNotOptimize(indexer);
    }
  }
  const double t1 = thread_seconds();
  if (built != 2 * c.bundles.size()) npu::base::panic("a benchmark bundle has no descriptor side");
  return (t1 - t0) / static_cast<double>(c.bundles.size());
}

void BM_DmaCommandVerify(benchmark::State& state) {
  npu::config::ScopedGlobalConfig scope(npu::config::embedded_config(npu::config::ChipId::Sarovind));
  const tu::DmaCommand small = command(1000);
  const tu::DmaCommand large = command(100000);
  const npu::tensor::TensorLike tensor = bytes(64 * 1024);
  std::vector<double> small_times, large_times, floor_times;
  for (auto _ : state) {
    small_times.push_back(verify_command(small, tensor));
    large_times.push_back(verify_command(large, tensor));
    floor_times.push_back(floor_command(large));
  }
  const double s = median(small_times);
  const double l = median(large_times);
  const double f = median(floor_times);
  state.counters["ns_per_bundle_1k"] = s * 1e9;
  state.counters["ns_per_bundle_100k"] = l * 1e9;
  state.counters["ns_floor_100k"] = f * 1e9;
  state.counters["vs_1k"] = l / s;
  state.counters["vs_floor"] = l / f;
}

BENCHMARK(BM_DmaCommandVerify)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
