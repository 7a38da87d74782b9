// Linear SRAM and DRAM addresses and the hardware units they fall into.
//
// An SRAM address splits, outermost first, into chip, cluster, PE, data
// memory network (DMN), slice and the offset inside the slice; a DRAM address
// into chip and offset. The free functions take the unit sizes from
// `global_config()` at every call; `SramLayout` takes them once from one
// configuration, for a check that splits many addresses under it. A zero
// unit size aborts ("attempt to divide by zero").
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "npu/base/display.hpp"
#include "npu/base/fields.hpp"

namespace npu::config {
struct Config;
}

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

// The SRAM unit sizes of one configuration, worked out at the first
// decomposition or composition (so a configuration a check never asks about
// aborts nothing earlier than the free functions would) and kept for the
// later ones. A unit that is a power of two divides by shifting. The
// configuration must outlive the layout and stay unchanged while it is used.
class SramLayout {
 public:
  explicit SramLayout(const config::Config& config) : config_(&config) {}

  // As `decompose_sram_address` and `compose_sram_address` under the
  // layout's configuration.
  SramCoordinates decompose(std::int64_t address) const {
    if (bit_fields_ && address >= 0) [[likely]] {
      // Each unit a power of two and a multiple of the next inner one: the
      // coordinates are the address's bit fields.
      const auto u = static_cast<std::uint64_t>(address);
      const auto field = [&](std::size_t outer) {
        return static_cast<std::int64_t>((u & units_[outer].low_bits) >> units_[outer - 1].shift);
      };
      return {static_cast<std::int64_t>(u >> units_[4].shift), field(4), field(3), field(2), field(1),
              static_cast<std::int64_t>(u & units_[0].low_bits)};
    }
    return decompose_by_division(address);
  }
  std::int64_t compose(const SramCoordinates& coordinates) const;

 private:
  // One unit size in wrapping 64-bit arithmetic, with its power of two.
  struct Unit {
    std::int64_t size = 0;
    std::uint64_t low_bits = 0;  // size - 1
    int shift = -1;              // size == 2^shift, or -1 when the size is no positive power of two
  };
  void fill() const;
  SramCoordinates decompose_by_division(std::int64_t address) const;
  const config::Config* config_;
  // Innermost first: slice, DMN, PE, cluster, chip.
  mutable Unit units_[5];
  mutable bool filled_ = false;
  mutable bool has_zero_ = false;
  mutable bool bit_fields_ = false;  // filled, and every unit a positive power of two
};

// Truncating signed division from the chip inward; a negative address gives
// negative coordinates.
SramCoordinates decompose_sram_address(std::int64_t address);
// The inverse for coordinates inside their ranges; wrapping, unchecked.
std::int64_t compose_sram_address(const SramCoordinates& coordinates);
DramCoordinates decompose_dram_address(std::int64_t address);

}  // namespace npu::isa
