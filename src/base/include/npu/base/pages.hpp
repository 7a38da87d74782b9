// Fresh memory for large results.
//
// Writing a new large block costs mostly the kernel's work: each page is
// faulted in and cleared when it is first touched. This is the one place
// where that work is arranged for the large blocks every writer makes
// (tensor blocks, envelopes, the JSON writer's text, the JSON parser's
// tape, Python byte strings): whole 2 MiB pages advised for transparent huge
// pages, so that a block faults once and is cleared in one piece per 2 MiB
// instead of per 4 KiB, and, for a writer that fills a block front to back,
// its pages faulted in a step ahead of it in one call each. Where the system
// gives no huge pages (transparent huge pages off, the advice refused) or
// cannot fault pages in ahead, the blocks are the same, only slower to fill.
#pragma once

#include <cstddef>

namespace npu::base {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Blocks of at least this size are worth mapping (see map_pages); smaller
// ones come from malloc, whose reused memory is nearly always at hand.
inline constexpr std::size_t kMappedFrom = std::size_t{256} << 10;

// Maps a block of `bytes` for a writer, nothing touched: pages never written
// cost no memory. A block of a huge page or more is a mapping of its own on
// a 2 MiB boundary, its whole 2 MiB pages advised for huge pages (a part past
// the last whole one stays in 4 KiB pages, so the block never holds a huge
// page it does not fill); a smaller one is cut, on a 4 KiB boundary, from a
// region advised for huge pages, after the block cut before it, so that
// blocks made together share huge pages. Either is unmapped on its own,
// however the others live. Null when the system has no room for it, or for 0
// bytes.
void* map_pages(std::size_t bytes) noexcept;
// Unmaps a block of map_pages, given the same `bytes`.
void unmap_pages(void* block, std::size_t bytes) noexcept;

// Advises the whole 2 MiB pages inside [data, data + size) of storage not
// yet touched for transparent huge pages: storage another allocator made
// (a Python byte string, a string's capacity). Advice only.
void advise_huge_pages(void* data, std::size_t size) noexcept;

// Faults in, for writing, the pages [data, data + size) touches, in one
// call, so that a writer that follows finds them present. Advice only:
// where the system cannot, the pages fault in as they are written.
void populate_pages(void* data, std::size_t size) noexcept;

// The step in which a writer filling fresh storage front to back faults its
// pages in ahead of itself: one huge page, cleared while the writer is
// about to use it.
inline constexpr std::size_t kPopulateStep = kHugePage;

}  // namespace npu::base
