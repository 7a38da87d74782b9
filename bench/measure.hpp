// Shared measuring helpers of the benchmarks.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <vector>

namespace npu::bench {

// The CPU time of the calling thread, in seconds: time the thread was not
// running (the machine is shared) does not count.
inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The median of the times (reordered). On a shared machine the least time of
// a short call picks the one quiet moment a long call never has; the median
// of calls taken in turn compares the two under the same load.
inline double median(std::vector<double>& times) {
  if (times.empty()) return 0;
  auto mid = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), mid, times.end());
  return *mid;
}

// Keeps freed memory in the heap instead of handing it back to the system,
// so that a benchmark reading a large graph again and again meets fresh
// pages on its first read only, as a small graph, which never leaves the
// heap, does. Called once, before the first timed read.
inline void keep_freed_memory() {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
  }();
  (void)done;
}

// Writes over a block larger than the machine's caches, so that the next
// call meets its data in memory, as a call on data that other work has
// pushed out of the caches does. Comparing two sizes after this compares
// them from the same memory state: without it a small case run again and
// again reads only the core's own caches while a large one reads memory.
inline void evict_caches() {
  static std::vector<unsigned char> block(std::size_t{128} << 20);
  for (std::size_t at = 0; at < block.size(); at += 64) block[at] = static_cast<unsigned char>(block[at] + 1);
  asm volatile("" : : "r"(block.data()) : "memory");
}

}  // namespace npu::bench
