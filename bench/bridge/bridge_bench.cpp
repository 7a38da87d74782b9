// The bridge exchange against the stand-in bridge.
//
//   taskset -c 5 build/dev/bench/bridge/bench_bridge
//
// VersionRoundTrip/<MB resident>: one version query (spawn, request, reply,
//   wait) timed against posix_spawn + waitpid of /bin/true in the same loop;
//   `excess_us` is the mean difference. Run from a process with 0 and 2048
//   MB resident: spawning must not cost by the size of the caller.
// Echo/<MB>: a compile request whose model the stand-in echoes back; bytes
//   per second, and `rss_growth_ratio`, the peak growth of the resident set
//   during one call over the model's size.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "npu/bridge/client.hpp"

extern char** environ;

namespace {

using namespace npu::bridge;
using Clock = std::chrono::steady_clock;

void use_standin() {
  static const bool done = [] {
    const char* path = std::getenv("PATH");
    const std::string value = std::string(NPU_STANDIN_BRIDGE_DIR) + (path ? std::string(":") + path : "");
    ::setenv("PATH", value.c_str(), 1);
    ::unsetenv("NORVANE_STANDIN_BRIDGE_LOG");
    ::unsetenv("NORVANE_STANDIN_BRIDGE_FAULT");
    return true;
  }();
  (void)done;
}

void spawn_true() {
  pid_t pid = 0;
  char name[] = "/bin/true";
  char* argv[] = {name, nullptr};
  if (posix_spawn(&pid, name, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
}

// Touched memory of `mb` MiB, held for the scope.
std::vector<char> resident(std::size_t mb) {
  std::vector<char> block(mb << 20);
  for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
  return block;
}

void VersionRoundTrip(benchmark::State& state) {
  use_standin();
  std::vector<char> held = resident(static_cast<std::size_t>(state.range(0)));
  double version_s = 0, true_s = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    auto reply = query_compiler_version();
    const auto b = Clock::now();
    spawn_true();
    const auto c = Clock::now();
    if (!reply) {
      state.SkipWithError(reply.error().message().c_str());
      break;
    }
    version_s += std::chrono::duration<double>(b - a).count();
    true_s += std::chrono::duration<double>(c - b).count();
    state.SetIterationTime(std::chrono::duration<double>(b - a).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["version_us"] = version_s / n * 1e6;
  state.counters["true_us"] = true_s / n * 1e6;
  state.counters["excess_us"] = (version_s - true_s) / n * 1e6;
  benchmark::DoNotOptimize(held.data());
}
BENCHMARK(VersionRoundTrip)->Arg(0)->Arg(2048)->UseManualTime()->Unit(benchmark::kMicrosecond);

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

void Echo(benchmark::State& state) {
  use_standin();
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::vector<ModelRecord> models{model_from_bytes(std::move(bytes), ModelFormat::Dfg)};
  const CompileArgs args = CompileArgs::create();

  // Peak growth of one call: the kernel's high-water mark, reset first.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  {
    auto out = bridge_compile(args, models);
    if (!out || out->output.size() != size) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  const long peak = status_kib("VmHWM:");
  state.counters["rss_growth_ratio"] = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(size);

  for (auto _ : state) {
    auto out = bridge_compile(args, models);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(Echo)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
