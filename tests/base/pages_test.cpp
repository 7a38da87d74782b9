#include "npu/base/pages.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace npu::base {
namespace {

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Every byte of the block holds its own value, read back whole.
void fill_and_check(void* block, std::size_t bytes, unsigned char seed) {
  auto* p = static_cast<unsigned char*>(block);
  for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(seed + i * 13);
  for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(p[i], static_cast<unsigned char>(seed + i * 13)) << i;
}

TEST(Pages, BlocksOfEverySizeAreWholeAndPlaced) {
  struct Case {
    std::size_t bytes;
    std::size_t alignment;
  };
  const Case cases[] = {
      {1, 4096},                     // cut from the region
      {kMappedFrom - 1, 4096},       // not a whole small page
      {kHugePage - 4096, 4096},      // the largest block cut from the region
      {kHugePage, kHugePage},        // mapped on its own
      {kHugePage + 1, kHugePage},    // a huge page and a small page
      {3 * kHugePage + 7, kHugePage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    void* block = map_pages(c.bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(address(block) % c.alignment, 0u);
    fill_and_check(block, c.bytes, 5);
    unmap_pages(block, c.bytes);
  }
}

TEST(Pages, SmallBlocksFollowOneAnotherAndEachGoesAlone) {
  // Three blocks cut one after another (a fresh region starts when the
  // first does not fit in what is left of the current one).
  constexpr std::size_t kBytes = kMappedFrom + 100;  // taking a small page more than kMappedFrom
  constexpr std::size_t kSpan = kMappedFrom + 4096;
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(map_pages(kBytes));
  for (void* b : blocks) ASSERT_NE(b, nullptr);
  if (address(blocks[1]) == address(blocks[0]) + kSpan) EXPECT_EQ(address(blocks[2]), address(blocks[1]) + kSpan);
  for (std::size_t i = 0; i < blocks.size(); ++i) fill_and_check(blocks[i], kBytes, static_cast<unsigned char>(i));
  // The middle block goes; its neighbours keep their bytes and stay writable.
  unmap_pages(blocks[1], kBytes);
  auto* first = static_cast<unsigned char*>(blocks[0]);
  auto* last = static_cast<unsigned char*>(blocks[2]);
  EXPECT_EQ(first[kBytes - 1], static_cast<unsigned char>(0 + (kBytes - 1) * 13));
  EXPECT_EQ(last[0], 2);
  fill_and_check(blocks[0], kBytes, 9);
  fill_and_check(blocks[2], kBytes, 11);
  unmap_pages(blocks[0], kBytes);
  unmap_pages(blocks[2], kBytes);
}

TEST(Pages, NoBlockForNothingOrForMoreThanAnAddressSpace) {
  EXPECT_EQ(map_pages(0), nullptr);
  EXPECT_EQ(map_pages(SIZE_MAX), nullptr);
  EXPECT_EQ(map_pages(SIZE_MAX - kHugePage), nullptr);
  EXPECT_EQ(map_pages(std::size_t{1} << 62), nullptr);
  unmap_pages(nullptr, 100);  // nothing to do
}

TEST(Pages, AdviceLeavesStorageAsItIs) {
  // Storage of another allocator, at a place that is no page boundary,
  // advised and faulted in ahead, written before and after.
  std::vector<unsigned char> storage(3 * kHugePage + 123, 7);
  advise_huge_pages(storage.data() + 1, storage.size() - 1);
  populate_pages(storage.data() + 1, storage.size() - 1);
  for (unsigned char c : storage) ASSERT_EQ(c, 7);
  fill_and_check(storage.data(), storage.size(), 3);
  // Empty and tiny ranges are no error.
  advise_huge_pages(storage.data(), 0);
  populate_pages(storage.data(), 0);
  advise_huge_pages(storage.data(), 1);
  populate_pages(storage.data() + 5, 1);
  void* block = map_pages(kHugePage + 4096);
  ASSERT_NE(block, nullptr);
  populate_pages(block, kHugePage + 4096);
  fill_and_check(block, kHugePage + 4096, 1);
  unmap_pages(block, kHugePage + 4096);
}

}  // namespace
}  // namespace npu::base
