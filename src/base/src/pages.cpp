#include "npu/base/pages.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace npu::base {

namespace {

constexpr std::size_t kSmallPage = 4096;

// `bytes` rounded up to whole small pages; 0 when that does not fit.
std::size_t whole_small_pages(std::size_t bytes) {
  if (bytes > SIZE_MAX - (kSmallPage - 1)) return 0;
  return (bytes + kSmallPage - 1) / kSmallPage * kSmallPage;
}

// Cleared once a kernel refuses to fault pages in ahead (older than Linux
// 5.14): the pages then fault in as they are written.
std::atomic<bool> populate_works{true};

}  // namespace

namespace {

// A mapping of `length` bytes (whole small pages) on a 2 MiB boundary, its
// whole huge pages advised; null when the system refuses.
void* map_aligned(std::size_t length) {
  if (length == 0 || length > SIZE_MAX - kHugePage) return nullptr;
  // A huge page more than the block, so that a 2 MiB boundary lies in its
  // first huge page; what lies outside the block is unmapped again.
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t block = (begin + kHugePage - 1) / kHugePage * kHugePage;
  if (block != begin) (void)::munmap(mapped, block - begin);
  if (const std::size_t tail = begin + kHugePage - block; tail != 0)
    (void)::munmap(reinterpret_cast<void*>(block + length), tail);
  advise_huge_pages(reinterpret_cast<void*>(block), length);
  return reinterpret_cast<void*>(block);
}

// Blocks smaller than a huge page are cut one after another out of a
// region mapped for them, so that blocks made together share huge pages
// (each alone could take none). Each block is unmapped on its own when it
// goes; the region's untouched rest costs address space only, and is
// unmapped when a block does not fit in it.
constexpr std::size_t kRegionBytes = std::size_t{64} << 20;
struct Region {
  std::uintptr_t next = 0;
  std::uintptr_t end = 0;
};
std::mutex region_lock;
Region region;

void* cut_from_region(std::size_t length) {
  std::lock_guard<std::mutex> lock(region_lock);
  if (region.end - region.next < length) {
    if (region.next != region.end) (void)::munmap(reinterpret_cast<void*>(region.next), region.end - region.next);
    region = {};
    void* fresh = map_aligned(kRegionBytes);
    if (fresh == nullptr) return nullptr;
    region.next = reinterpret_cast<std::uintptr_t>(fresh);
    region.end = region.next + kRegionBytes;
  }
  const std::uintptr_t block = region.next;
  region.next += length;
  return reinterpret_cast<void*>(block);
}

}  // namespace

void* map_pages(std::size_t bytes) noexcept {
  const std::size_t length = whole_small_pages(bytes);
  if (length == 0) return nullptr;
  return length < kHugePage ? cut_from_region(length) : map_aligned(length);
}

void unmap_pages(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) (void)::munmap(block, whole_small_pages(bytes));
}

void advise_huge_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (size < kHugePage || begin > UINTPTR_MAX - size) return;
  const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = (begin + size) / kHugePage * kHugePage;
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void populate_pages(void* data, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (size == 0 || begin > UINTPTR_MAX - size || !populate_works.load(std::memory_order_relaxed)) return;
  const std::uintptr_t first = begin / kSmallPage * kSmallPage;
  const std::uintptr_t end = (begin + size - 1) / kSmallPage * kSmallPage + kSmallPage;
  if (::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
    populate_works.store(false, std::memory_order_relaxed);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace npu::base
