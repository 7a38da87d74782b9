// The cost of reaching the hardware configuration.
#include <atomic>

#include <benchmark/benchmark.h>

#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/config/config_yaml.hpp"

namespace {

using npu::config::global_config;

// What every check pays after the first call: one flag check and a reference.
void BM_GlobalConfig(benchmark::State& state) {
  (void)global_config();
  for (auto _ : state) benchmark::DoNotOptimize(&global_config());
}
BENCHMARK(BM_GlobalConfig);

// A typical use: one limit read through the global configuration.
void BM_GlobalConfigField(benchmark::State& state) {
  (void)global_config();
  for (auto _ : state) benchmark::DoNotOptimize(global_config().mac_width);
}
BENCHMARK(BM_GlobalConfigField);

// For comparison: reading an atomic flag.
std::atomic<const int*> g_flag{nullptr};
void BM_AtomicFlagLoad(benchmark::State& state) {
  static const int value = 1;
  g_flag.store(&value);
  for (auto _ : state) benchmark::DoNotOptimize(g_flag.load(std::memory_order_acquire));
}
BENCHMARK(BM_AtomicFlagLoad);

void BM_ConfigByNpuId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(npu::config::config_by_npu_id("Sarovind-S-4pe"));
}
BENCHMARK(BM_ConfigByNpuId);

// The first-use cost of one built-in configuration.
void BM_ParseEmbeddedDocument(benchmark::State& state) {
  auto text = npu::config::embedded_document(npu::config::ChipId::SarovindS);
  for (auto _ : state) benchmark::DoNotOptimize(npu::config::config_from_yaml_str(text));
}
BENCHMARK(BM_ParseEmbeddedDocument);

}  // namespace
