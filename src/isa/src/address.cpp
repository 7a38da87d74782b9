/*
 * Splits flat SRAM addresses into chip, cluster, PE, DMN, slice and in-slice offset, joins them
 * again, and splits DRAM addresses into chip and offset. `SramLayout` works from a table of unit
 * sizes that `fill` computes on first use, so `decompose_by_division` and `compose` both make sure
 * it is filled before reading it. The free functions build a new layout from the global
 * configuration at each call.
 */
#include "npu/isa/address.hpp"

#include <bit>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "hardware.hpp"

namespace npu::isa {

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

void SramLayout::fill() const {
  // Unit sizes in bytes, innermost first, in wrapping 64-bit arithmetic.
  const config::Config& cfg = *config_;
  // The running product gives the bytes of one slice, DMN, PE, cluster and chip. Factors 16, 8, 4,
  // 2, 2 yield units 16, 128, 512, 1024, 2048.
  const std::uint64_t factors[5] = {cfg.size_sram_slice_address_space, cfg.slices_per_dmn(), cfg.dmns_per_pe(),
                                    cfg.pes_per_cluster(), cfg.num_clusters};
  std::uint64_t size = 1;
  bool has_zero = false;
  bool powers_of_two = true;
  for (std::size_t i = 0; i < 5; ++i) {
    size = base::wrapping_mul(factors[i], size);
    const auto signed_size = static_cast<std::int64_t>(size);
    // A size of 2^63 is negative as a signed number, so it gets shift -1 and goes through the
    // signed division.
    const bool power_of_two = signed_size > 0 && (size & (size - 1)) == 0;
    units_[i] = {signed_size, size - 1, power_of_two ? std::countr_zero(size) : -1};
    has_zero = has_zero || size == 0;
    powers_of_two = powers_of_two && power_of_two;
  }
  has_zero_ = has_zero;
  bit_fields_ = powers_of_two;
  filled_ = true;
}

namespace {

// The truncating quotient and remainder of r by a unit; a power of two by
// shifts (rounding a negative r toward zero as the division does).
struct QuotientRemainder {
  std::int64_t quotient, remainder;
};

inline QuotientRemainder divide(std::int64_t r, std::int64_t size, int shift) {
  if (shift >= 0) {
    const auto u = static_cast<std::uint64_t>(r);
    // An arithmetic shift alone rounds down. For r = -5 and size 4 the bias gives -2 >> 2 = -1
    // with remainder -1, as division does; without it the quotient would be -2.
    const std::uint64_t bias = r < 0 ? static_cast<std::uint64_t>(size) - 1 : 0;  // r + bias cannot overflow
    const std::int64_t q = static_cast<std::int64_t>(u + bias) >> shift;
    return {q, static_cast<std::int64_t>(u - (static_cast<std::uint64_t>(q) << shift))};
  }
  const std::int64_t q = base::strict_div(r, size);
  return {q, base::strict_rem(r, size)};
}

}  // namespace

SramCoordinates SramLayout::decompose_by_division(std::int64_t address) const {
  if (!filled_) {
    fill();
    // `filled_` is set by now, so coming back here from `decompose` cannot enter this branch
    // again.
    if (bit_fields_ && address >= 0) return decompose(address);
  }
  // Every divisor is tested for zero before any division.
  if (has_zero_) [[unlikely]]
    base::panic("attempt to divide by zero");
  SramCoordinates c;
  std::int64_t* const out[5] = {&c.slice, &c.dmn, &c.pe, &c.cluster, &c.chip};
  std::int64_t r = address;
  // Goes from chip down to slice, each step splitting the remainder of the one before. With the
  // units 16, 128, 512, 1024, 2048, address 2700 gives chip 1, cluster 0, PE 1, DMN 1, slice 0 and
  // in-slice 12.
  for (std::size_t i = 5; i-- > 0;) {
    const QuotientRemainder qr = divide(r, units_[i].size, units_[i].shift);
    *out[i] = qr.quotient;
    r = qr.remainder;
  }
  c.inslice = r;
  return c;
}

std::int64_t SramLayout::compose(const SramCoordinates& c) const {
  if (!filled_) [[unlikely]]
    fill();
  using base::wrapping_add;
  using base::wrapping_mul;
  // The nested sum (((chip x clusters + cluster) x PEs + pe) ...) x slice
  // bytes + inslice, expanded over the unit sizes: equal in wrapping arithmetic.
  const std::int64_t coordinates[5] = {c.slice, c.dmn, c.pe, c.cluster, c.chip};
  std::int64_t a = c.inslice;
  // Coordinates are not range-checked: a slice number past its DMN simply carries into the next
  // one. No division happens, so a zero unit does not abort here.
  for (std::size_t i = 0; i < 5; ++i) a = wrapping_add(a, wrapping_mul(coordinates[i], units_[i].size));
  return a;
}

SramCoordinates decompose_sram_address(std::int64_t address) {
  return SramLayout(config::global_config()).decompose(address);
}

std::int64_t compose_sram_address(const SramCoordinates& c) { return SramLayout(config::global_config()).compose(c); }

DramCoordinates decompose_dram_address(std::int64_t address) {
  const std::uint64_t per_chip = hw::dram_size_per_chip();
  if (per_chip == 0) base::panic("attempt to divide by zero");
  const auto size = static_cast<std::int64_t>(per_chip);
  // Truncates toward zero, so a negative address gives a remainder that is zero or negative.
  return {base::strict_div(address, size), base::strict_rem(address, size)};
}

}  // namespace npu::isa
