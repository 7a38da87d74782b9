// DMA and sequencer access patterns: a nest of up to eight counted loops over
// memory, and the check that a source and a destination pattern can run as
// one DMA transfer.
//
// Loop lists are always 8 entries, innermost level first; constructors take
// their lists outermost first and reverse them. Levels beyond the given ones
// hold limit 1 and stride 0.
#pragma once

#include <cstdint>
#include <span>
#include <tuple>
#include <utility>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include <array>

#include "npu/base/serial.hpp"

namespace npu::isa {

inline constexpr std::size_t kLoopLevels = 8;

// An iteration count.
using Limit = std::uint16_t;

// The first value above 65535, innermost first, gives
// "<value> is too large for Limit".
npu::base::Result<std::array<Limit, kLoopLevels>> limits_from_values(
    const std::array<std::uint64_t, kLoopLevels>& values);

struct IterationConfig {
  std::array<Limit, kLoopLevels> limits{{1, 1, 1, 1, 1, 1, 1, 1}};
  NPU_FIELDS(IterationConfig, limits)
  bool operator==(const IterationConfig&) const = default;

  // Sizes outermost first. More than 8 fail with InsufficientSequencerEntries
  // (as the report's payload), a size above 65535 with the Limit message.
  static npu::base::Result<IterationConfig> create(std::span<const std::uint64_t> sizes);
  static npu::base::Result<IterationConfig> from_inner_first(std::span<const std::uint64_t> sizes);

  bool has_zero_limit() const;
};

// Address steps and the start address; `Base` is std::uint64_t (DMA) or
// std::uint32_t (sequencers).
template <class Base>
struct BasicIndexerConfig {
  std::array<std::int32_t, kLoopLevels> strides{};
  Base base = 0;
  NPU_RECORD_NAME(IndexerConfig)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = BasicIndexerConfig;
    return std::make_tuple(npu::base::field("strides", &S::strides), npu::base::field("base", &S::base));
  }
  bool operator==(const BasicIndexerConfig&) const = default;

  // Strides outermost first. A base that does not fit `Base`, or a stride
  // outside the signed 32-bit range, fails with "out of range integral type
  // conversion attempted"; more than 8 strides with
  // InsufficientSequencerEntries.
  static npu::base::Result<BasicIndexerConfig> create(std::span<const std::int64_t> strides, std::uint64_t base);

  // The base and every stride must be multiples of the alignment; an
  // alignment of 0 aborts, one above 2^31 - 1 fails with the conversion text.
  npu::base::Result<void> check_alignment(std::uint64_t alignment) const;
};

using IndexerConfig = BasicIndexerConfig<std::uint64_t>;
using IndexerConfig32 = BasicIndexerConfig<std::uint32_t>;

extern template struct BasicIndexerConfig<std::uint64_t>;
extern template struct BasicIndexerConfig<std::uint32_t>;

// One side of a transfer: element i lies at base + sum(index[i] x strides[i]).
struct AccessPattern {
  IterationConfig iteration_config;
  IndexerConfig indexer_config;
  NPU_FIELDS(AccessPattern, iteration_config, indexer_config)
  bool operator==(const AccessPattern&) const = default;

  // The number of elements walked: 0 with a zero limit, else the product of
  // the limits, exact (up to 65535^8, beyond 64 bits).
  unsigned __int128 count() const;
  // The lowest and the highest address touched, both inclusive; 64-bit,
  // wrapping.
  std::pair<std::uint64_t, std::uint64_t> address_range() const;
};

class SramLayout;

// Whether the two patterns can run as one DMA transfer; the first failing
// check is the error. The SRAM sides are split into PEs under `global_config()`,
// or under `sram`, which a check of many transfers takes once.
npu::base::Result<void> check_dma_transfer(const AccessPattern& source, const AccessPattern& destination,
                                           bool source_in_sram, bool destination_in_sram);
npu::base::Result<void> check_dma_transfer(const AccessPattern& source, const AccessPattern& destination,
                                           bool source_in_sram, bool destination_in_sram, const SramLayout& sram);

}  // namespace npu::isa
