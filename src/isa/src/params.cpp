/*
 * Computes the parameters that serve as alignments and converts signed counts into the narrower
 * types that store them. A count that does not fit gives an empty optional, while an oversized
 * machine product aborts.
 */
#include "npu/isa/params.hpp"

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "hardware.hpp"

namespace npu::isa {

std::uint64_t isa_sram_access_width() { return hw::sram_access_width(); }

std::uint64_t isa_total_slices_x8() {
  using base::wrapping_mul;
  return wrapping_mul(wrapping_mul(wrapping_mul(hw::num_slices(), hw::clusters_per_chip()), hw::num_chips()),
                      std::uint64_t{8});
}

std::int64_t mul_total_slices_x8(std::int64_t count) {
  const std::uint64_t total = isa_total_slices_x8();
  if (total > static_cast<std::uint64_t>(INT64_MAX)) base::panic("out of range integral type conversion attempted");
  // Multiplies as unsigned because signed overflow would be undefined. Negative counts still come
  // out right: -2 with a total of 4096 gives -8192.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(count) * total);
}

std::uint64_t isa_aligned_fetch_network_width() { return hw::aligned_fetch_network_width(); }

base::ReadResult<UInt30> npu_read_json(base::SerialValue v, std::type_identity<UInt30>) {
  auto wide = base::read_u64(v);
  if (!wide) return base::ReadFailure(std::move(wide).error());
  // Read at full width first, so 2^30 is reported as out of range instead of being cut to fit.
  auto value = UInt30::try_from(*wide);
  if (!value) return base::ReadFailure(base::ReadError::value_out_of_range());
  return *value;
}

std::optional<UInt30> FetchNetworkWidthUnit::inner_from(std::int64_t count) {
  if (count < 0) return std::nullopt;
  return to_sfr_u30(static_cast<std::uint64_t>(count));
}

std::optional<std::uint32_t> FetchNetworkWidthU32Unit::inner_from(std::int64_t count) {
  // The sign is tested first; a cast would turn -1 into 4294967295, which looks valid.
  if (count < 0 || count > std::int64_t{UINT32_MAX}) return std::nullopt;
  return static_cast<std::uint32_t>(count);
}

std::optional<UInt30> SramAccessWidthUnit::inner_from(std::int64_t count) {
  if (count < 0) return std::nullopt;
  return to_sfr_u30(static_cast<std::uint64_t>(count));
}

}  // namespace npu::isa
