#include "npu/isa/address.hpp"

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "hardware.hpp"

namespace npu::isa {
namespace {

struct SramUnits {
  std::int64_t slice, dmn, pe, cluster, chip;
};

// Unit sizes in bytes, innermost first, in wrapping 64-bit arithmetic; the
// divisors are tested for zero from the chip inward before any division.
SramUnits sram_units() {
  const std::uint64_t a = hw::slice_address_space();
  const std::uint64_t dmn = base::wrapping_mul(hw::slices_per_dmn(), a);
  const std::uint64_t pe = base::wrapping_mul(hw::dmns_per_pe(), dmn);
  const std::uint64_t cluster = base::wrapping_mul(hw::pes_per_cluster(), pe);
  const std::uint64_t chip = base::wrapping_mul(hw::clusters_per_chip(), cluster);
  for (std::uint64_t divisor : {chip, cluster, pe, dmn, a}) {
    if (divisor == 0) base::panic("attempt to divide by zero");
  }
  return {static_cast<std::int64_t>(a), static_cast<std::int64_t>(dmn), static_cast<std::int64_t>(pe),
          static_cast<std::int64_t>(cluster), static_cast<std::int64_t>(chip)};
}

}  // namespace

void npu_display(std::string& out, const ClusterPeId& id) {
  out += fmt::format("(chip{},cluster{},pe{})", id.chip, id.cluster, id.pe);
}

void npu_display(std::string& out, const SramCoordinates& c) {
  out += fmt::format("chip={} cluster={} pe={} dmn={} slice={} inslice={}", c.chip, c.cluster, c.pe, c.dmn,
                     c.slice, c.inslice);
}

void npu_display(std::string& out, const DramCoordinates& c) { out += fmt::format("chip{}, {}", c.chip, c.offset); }

ClusterPeId SramCoordinates::cluster_pe_id() const {
  return {static_cast<std::uint64_t>(chip), static_cast<std::uint64_t>(cluster), static_cast<std::uint64_t>(pe)};
}

SramCoordinates decompose_sram_address(std::int64_t address) {
  const SramUnits u = sram_units();
  SramCoordinates c;
  std::int64_t r = address;
  c.chip = base::strict_div(r, u.chip);
  r = base::strict_rem(r, u.chip);
  c.cluster = base::strict_div(r, u.cluster);
  r = base::strict_rem(r, u.cluster);
  c.pe = base::strict_div(r, u.pe);
  r = base::strict_rem(r, u.pe);
  c.dmn = base::strict_div(r, u.dmn);
  r = base::strict_rem(r, u.dmn);
  c.slice = base::strict_div(r, u.slice);
  c.inslice = base::strict_rem(r, u.slice);
  return c;
}

std::int64_t compose_sram_address(const SramCoordinates& c) {
  using base::wrapping_add;
  using base::wrapping_mul;
  const auto as_signed = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  std::int64_t a = wrapping_add(wrapping_mul(c.chip, as_signed(hw::clusters_per_chip())), c.cluster);
  a = wrapping_add(wrapping_mul(a, as_signed(hw::pes_per_cluster())), c.pe);
  a = wrapping_add(wrapping_mul(a, as_signed(hw::dmns_per_pe())), c.dmn);
  a = wrapping_add(wrapping_mul(a, as_signed(hw::slices_per_dmn())), c.slice);
  return wrapping_add(wrapping_mul(a, as_signed(hw::slice_address_space())), c.inslice);
}

DramCoordinates decompose_dram_address(std::int64_t address) {
  const std::uint64_t per_chip = hw::dram_size_per_chip();
  if (per_chip == 0) base::panic("attempt to divide by zero");
  const auto size = static_cast<std::int64_t>(per_chip);
  return {base::strict_div(address, size), base::strict_rem(address, size)};
}

}  // namespace npu::isa
