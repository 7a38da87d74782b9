// Counts every heap allocation of the process through a replaced global
// `operator new`. Include it in exactly one source of a benchmark executable;
// the benchmarks run on one thread, so relaxed order is enough.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// The replaced operators pair malloc with free; GCC cannot see that through
// inlining and warns at every delete of the including file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace npu::bench {
inline std::atomic<std::uint64_t> g_allocations{0};
// The allocations so far.
inline std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace npu::bench

void* operator new(std::size_t n) {
  npu::bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
