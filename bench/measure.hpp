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

}  // namespace npu::bench
