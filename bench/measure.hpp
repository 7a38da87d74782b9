// Shared measuring helpers of the benchmarks.
#pragma once

#include <malloc.h>

#include <ctime>

namespace npu::bench {

// The CPU time of the calling thread, in seconds: time the thread was not
// running (the machine is shared) does not count.
inline double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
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
