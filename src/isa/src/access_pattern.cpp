/*
 * Builds loop limits, strides and bases from plain integers, and checks a pair of access patterns
 * against the rules of a DMA transfer. Both `create` functions take their lists outermost level
 * first and store them innermost first. `check_dma_transfer` then works on finished patterns:
 * counts and innermost levels first, alignment next, and last, for a side in SRAM, whether both
 * ends of its `address_range` fall in one PE according to an `SramLayout`. The first broken rule
 * decides the message, so the order of the checks is visible to callers.
 */
#include "npu/isa/access_pattern.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/isa/address.hpp"
#include "npu/isa/dma.hpp"
#include "hardware.hpp"

namespace npu::isa {
namespace {

using npu::base::Error;
using npu::base::Result;
using npu::base::Unexpected;

constexpr const char* kConversionFailed = "out of range integral type conversion attempted";

// The default `location` of `to_error` is evaluated here, so the error records this helper and not
// the function that counted the levels.
Unexpected too_many_levels(std::size_t count) {
  return Unexpected(InsufficientSequencerEntries{count}.to_error());
}

}  // namespace

Result<std::array<Limit, kLoopLevels>> limits_from_values(
    const std::array<std::uint64_t, kLoopLevels>& values) {
  std::array<Limit, kLoopLevels> limits{};
  for (std::size_t i = 0; i < kLoopLevels; ++i) {
    // A limit that does not fit is refused, not truncated: 65536 would otherwise turn into 0 and
    // empty the whole loop nest. Zero itself passes.
    auto limit = npu::base::narrow<Limit>(values[i]);
    if (!limit) NPU_BAIL("{} is too large for Limit", values[i]);
    limits[i] = *limit;
  }
  return limits;
}

Result<IterationConfig> IterationConfig::create(std::span<const std::uint64_t> sizes) {
  // Sizes {2, 3, 4} become the limits 4, 3, 2, followed by ones.
  std::vector<std::uint64_t> inner_first(sizes.rbegin(), sizes.rend());
  return from_inner_first(inner_first);
}

Result<IterationConfig> IterationConfig::from_inner_first(std::span<const std::uint64_t> sizes) {
  // Must come before the copy below, which writes into an array of fixed length.
  if (sizes.size() > kLoopLevels) return too_many_levels(sizes.size());
  std::array<std::uint64_t, kLoopLevels> values;
  // An unused level runs exactly once, so it leaves the product in `count()` unchanged.
  values.fill(1);
  std::copy(sizes.begin(), sizes.end(), values.begin());
  return IterationConfig{NPU_TRY(limits_from_values(values))};
}

bool IterationConfig::has_zero_limit() const {
  return std::find(limits.begin(), limits.end(), Limit{0}) != limits.end();
}

template <class Base>
Result<BasicIndexerConfig<Base>> BasicIndexerConfig<Base>::create(std::span<const std::int64_t> strides,
                                                                 std::uint64_t base) {
  // The base is tested before the number of strides, so an input that breaks both rules reports
  // the conversion failure.
  auto narrow_base = npu::base::narrow<Base>(base);
  if (!narrow_base) NPU_BAIL("{}", kConversionFailed);
  if (strides.size() > kLoopLevels) return too_many_levels(strides.size());
  BasicIndexerConfig out;
  out.base = *narrow_base;
  std::size_t level = 0;
  // Walks the strides from the back, so the last one given lands in level 0. The length check
  // above keeps `level` inside the array.
  for (auto it = strides.rbegin(); it != strides.rend(); ++it, ++level) {
    auto stride = npu::base::narrow<std::int32_t>(*it);
    if (!stride) NPU_BAIL("{}", kConversionFailed);
    out.strides[level] = *stride;
  }
  return out;
}

template <class Base>
Result<void> BasicIndexerConfig<Base>::check_alignment(std::uint64_t alignment) const {
  const std::uint64_t wide_base = base;
  if (alignment != 0 && (alignment & (alignment - 1)) == 0) {
    // A power of two divides a value when the value's low bits are clear,
    // whatever its sign.
    const std::uint64_t low = alignment - 1;
    if ((wide_base & low) != 0) NPU_BAIL("base({}) is not aligned by {}", base, alignment);
    // Tested after the base and before the strides, as in the general path below, so both paths
    // report the same failure for the same input. An alignment of 2^31 stops here.
    if (alignment > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) NPU_BAIL("{}", kConversionFailed);
    // A low bit set in one stride survives the OR, so a single test covers all levels. With
    // alignment 8, strides 16 and -8 leave the low three bits clear, while a stride of 12 leaves
    // bit 2 set.
    std::uint32_t bits = 0;
    for (std::int32_t stride : strides) bits |= static_cast<std::uint32_t>(stride);
    if ((bits & low) != 0) NPU_BAIL("strides({}) is not aligned by {}", npu::base::debug_string(strides), alignment);
    return {};
  }
  if (npu::base::strict_rem(wide_base, alignment) != 0) NPU_BAIL("base({}) is not aligned by {}", base, alignment);
  // The divisor has to be signed like the strides. Against an unsigned 6, a stride of -6 would
  // first become 4294967290 and leave remainder 4, although it is a multiple.
  auto signed_alignment = npu::base::narrow<std::int32_t>(alignment);
  if (!signed_alignment) NPU_BAIL("{}", kConversionFailed);
  for (std::int32_t stride : strides) {
    if (stride % *signed_alignment != 0) {
      NPU_BAIL("strides({}) is not aligned by {}", npu::base::debug_string(strides), alignment);
    }
  }
  return {};
}

// The template bodies live in this source file, so other files can link only against the base
// widths instantiated here.
template struct BasicIndexerConfig<std::uint64_t>;
template struct BasicIndexerConfig<std::uint32_t>;

unsigned __int128 AccessPattern::count() const {
  // A zero limit makes the product 0. Four limits below 2^16 multiply within
  // 64 bits, and the two halves within 128.
  std::uint64_t inner = 1;
  std::uint64_t outer = 1;
  for (std::size_t i = 0; i < kLoopLevels / 2; ++i) {
    inner *= iteration_config.limits[i];
    outer *= iteration_config.limits[i + kLoopLevels / 2];
  }
  // The cast widens before the multiplication; multiplying first would drop everything above 64
  // bits.
  return static_cast<unsigned __int128>(inner) * outer;
}

// Returns the lowest and highest address the loops step on, both inclusive. Base 100 with limits 3
// and 2 and strides 8 and -16 reaches 16 up and 16 down, giving {84, 116}.
std::pair<std::uint64_t, std::uint64_t> AccessPattern::address_range() const {
  using npu::base::wrapping_add;
  using npu::base::wrapping_sub;
  // Each level reaches (limit - 1) x |stride| < 2^16 x 2^31 bytes from the
  // base, so the eight reaches add up below 2^50 without wrapping; only the
  // ends wrap.
  std::uint64_t down = 0;
  std::uint64_t up = 0;
  for (std::size_t i = 0; i < kLoopLevels; ++i) {
    const Limit limit = iteration_config.limits[i];
    // Without this skip, `limit - 1u` would wrap to 4294967295 and add a huge reach for a level
    // that never runs.
    if (limit == 0) continue;
    // Held in 64 bits so that negating the smallest 32-bit stride does not overflow.
    const std::int64_t stride = indexer_config.strides[i];
    const std::uint64_t reach = (limit - 1u) * static_cast<std::uint64_t>(stride < 0 ? -stride : stride);
    (stride < 0 ? down : up) += reach;
  }
  return {wrapping_sub(indexer_config.base, down), wrapping_add(indexer_config.base, up)};
}

namespace {

// Both ends of an SRAM pattern must lie in one PE.
Result<void> check_single_pe(const AccessPattern& pattern, const SramLayout& sram) {
  const auto [first, last] = pattern.address_range();
  const ClusterPeId start = sram.decompose(static_cast<std::int64_t>(first)).cluster_pe_id();
  const ClusterPeId end = sram.decompose(static_cast<std::int64_t>(last)).cluster_pe_id();
  NPU_ENSURE_MSG(start == end, "start.cluster_pe_id() ({}) != end.cluster_pe_id() ({})", start, end);
  return {};
}

}  // namespace

Result<void> check_dma_transfer(const AccessPattern& source, const AccessPattern& destination, bool source_in_sram,
                                bool destination_in_sram) {
  // The layout made here lasts for one call; a caller with many transfers can pass its own to the
  // other overload and keep the computed unit sizes.
  return check_dma_transfer(source, destination, source_in_sram, destination_in_sram,
                            SramLayout(config::global_config()));
}

Result<void> check_dma_transfer(const AccessPattern& source, const AccessPattern& destination, bool source_in_sram,
                                bool destination_in_sram, const SramLayout& sram) {
  NPU_ENSURE_MSG(source.count() == destination.count(), "source.count() != destination.count()");

  const std::int32_t stride0 = source.indexer_config.strides[0];
  NPU_ENSURE_EQ_MSG(stride0, destination.indexer_config.strides[0], "source.indexer_config.strides[0]",
                    "destination.indexer_config.strides[0]", "source stride0 != destination stride0");
  // A negative stride gets the conversion message, while 0 and 4097 get the range message below.
  NPU_ENSURE_MSG(stride0 >= 0, "{}", kConversionFailed);
  NPU_ENSURE_MSG(stride0 >= 1 && stride0 <= 4096, "stride0({}) is out of range", stride0);

  // With a limit of 1 the innermost stride moves no address: its reach in `address_range` is (1 -
  // 1) x stride.
  NPU_ENSURE_EQ(source.iteration_config.limits[0], Limit{1}, "source.iteration_config.limits[0]", "1");
  NPU_ENSURE_EQ(destination.iteration_config.limits[0], Limit{1}, "destination.iteration_config.limits[0]", "1");

  // Level 0 is included, so a destination in SRAM also needs `stride0` to be a multiple of 8.
  // Alignment 1 accepts everything.
  NPU_TRY(destination.indexer_config.check_alignment(destination_in_sram ? 8 : 1));
  // Applies only to transfers from outside SRAM into it. The bulk size comes from the global
  // configuration, even when the caller passes its own `sram`.
  if (destination_in_sram && !source_in_sram) NPU_TRY(source.indexer_config.check_alignment(hw::size_dram_bulk()));

  if (source_in_sram) NPU_TRY(check_single_pe(source, sram));
  if (destination_in_sram) NPU_TRY(check_single_pe(destination, sram));
  return {};
}

}  // namespace npu::isa
