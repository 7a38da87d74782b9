// Linear SRAM and DRAM addresses and the hardware units they fall into.
//
// An SRAM address splits, outermost first, into chip, cluster, PE, data
// memory network (DMN), slice and the offset inside the slice; a DRAM address
// into chip and offset. The unit sizes come from `global_config()` at every
// call; a zero unit size aborts ("attempt to divide by zero").
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "npu/base/display.hpp"
#include "npu/base/fields.hpp"

namespace npu::isa {

// One PE: serialized as {"chip", "cluster", "pe"}; text "(chip0,cluster1,pe3)".
struct ClusterPeId {
  std::uint64_t chip = 0;
  std::uint64_t cluster = 0;
  std::uint64_t pe = 0;
  NPU_FIELDS(ClusterPeId, chip, cluster, pe)
  friend auto operator<=>(const ClusterPeId&, const ClusterPeId&) = default;
  NPU_DISPLAY_HOOK(ClusterPeId)
};

// Text "chip=0 cluster=0 pe=0 dmn=1 slice=0 inslice=5".
struct SramCoordinates {
  std::int64_t chip = 0;
  std::int64_t cluster = 0;
  std::int64_t pe = 0;
  std::int64_t dmn = 0;
  std::int64_t slice = 0;
  std::int64_t inslice = 0;
  NPU_FIELDS(SramCoordinates, chip, cluster, pe, dmn, slice, inslice)
  bool operator==(const SramCoordinates&) const = default;

  // The first three coordinates, converted by two's complement.
  ClusterPeId cluster_pe_id() const;
  NPU_DISPLAY_HOOK(SramCoordinates)
};

// Text "chip1, 16".
struct DramCoordinates {
  std::int64_t chip = 0;
  std::int64_t offset = 0;
  NPU_FIELDS(DramCoordinates, chip, offset)
  bool operator==(const DramCoordinates&) const = default;
  NPU_DISPLAY_HOOK(DramCoordinates)
};

// Truncating signed division from the chip inward; a negative address gives
// negative coordinates.
SramCoordinates decompose_sram_address(std::int64_t address);
// The inverse for coordinates inside their ranges; wrapping, unchecked.
std::int64_t compose_sram_address(const SramCoordinates& coordinates);
DramCoordinates decompose_dram_address(std::int64_t address);

}  // namespace npu::isa
