/*
 * Computes the quantities derived from a hardware configuration and keeps the process-wide
 * instance. The arithmetic widens 32-bit fields before multiplying and sends divisions through
 * checked helpers, so a zero field aborts instead of causing undefined behaviour. The global
 * instance lives in a once-cell, while a separate atomic pointer serves the fast path and lets the
 * test hook substitute another configuration.
 */
#include "npu/config/config.hpp"

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/error.hpp"
#include "npu/base/once.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/divisor.hpp"
#include "npu/config/load.hpp"

namespace npu::config {

using base::strict_div;
using base::strict_rem;
using base::wrapping_mul;

namespace {
using u64 = std::uint64_t;

// The size lists have static storage, so the spans handed out below stay valid after the Config is
// gone.
constexpr std::array<u64, 4> kOneChannelSizes = {8, 16, 24, 32};
constexpr std::array<u64, 4> kTwoChannelCommitInSizes = {40, 48, 56, 64};
constexpr std::array<u64, 8> kTwoChannelSVariantSizes = {8, 16, 24, 32, 40, 48, 56, 64};
constexpr std::array<u64, 7> kTwoChannelSizes = {8, 16, 24, 32, 40, 48, 56};
constexpr std::array<u64, 6> kSubFetchFlagSizes = {1, 2, 4, 8, 16, 32};
constexpr std::array<u64, 1> kSubFetchI4ToI32Sizes = {4};
constexpr std::array<u64, 1> kSubFetchSizes = {8};
}  // namespace

// Rounds down: 256 slices at 64 per PE give 4, and fewer than 64 give 0.
std::uint32_t Config::num_fused_pe() const { return strict_div(num_slices, num_slices_per_pe); }

std::uint64_t Config::total_pe_count() const {
  return wrapping_mul(u64{num_fused_pe()}, wrapping_mul(u64{num_chips}, u64{num_clusters}));
}

std::uint64_t Config::dram_size_per_chip() const {
  return wrapping_mul(u64{num_fused_pe()}, wrapping_mul(u64{num_clusters}, size_dram));
}

std::uint32_t Config::pes_per_cluster() const { return strict_div(num_pe, num_clusters); }

// With 256 slices, one cluster and 8 networks this is 32, and dmns_per_pe is then 64 / 32 = 2.
// More networks than slices give 0 here, which makes dmns_per_pe abort.
std::uint64_t Config::slices_per_dmn() const {
  return strict_div(wrapping_mul(u64{num_slices}, u64{num_clusters}), u64{num_data_memory_networks});
}

std::uint32_t Config::dmns_per_pe() const {
  // The quotient of a 32-bit value never exceeds it.
  return static_cast<std::uint32_t>(strict_div(u64{num_slices_per_pe}, slices_per_dmn()));
}

std::uint64_t Config::sram_page_size() const {
  u64 bytes = wrapping_mul(u64{size_actual_sram_slice}, u64{num_slices});
  u64 units = wrapping_mul(u64{num_chips}, u64{num_clusters});
  // physical_pages is 0 when its key is absent, and this call then aborts.
  return strict_div(wrapping_mul(bytes, units), u64{physical_pages});
}

std::uint32_t Config::fetch_width_ratio() const { return strict_div(fetch_network_width, sram_access_width); }

std::uint64_t Config::aligned_fetch_network_width() const {
  // Dividing first drops the remainder: widths 100 and 32 give 3 * 32 = 96.
  return u64{strict_div(fetch_network_width, sram_access_width)} * u64{sram_access_width};
}

std::uint64_t Config::accumulator_groups(std::uint64_t rows) const {
  // The quotient is truncated before multiplying: height 8 and 3 rows count as 2 groups per
  // accumulator entry.
  return wrapping_mul(u64{accumulator_size}, strict_div(u64{mac_height}, rows));
}

std::uint32_t Config::elements_per_byte(std::uint64_t bits) const {
  return static_cast<std::uint32_t>(strict_div(u64{8}, bits));
}

std::uint64_t Config::tensor_alignment() const { return u64{size_dram_bulk} * u64{num_slices}; }

std::uint64_t Config::chip_alignment() const {
  u64 alignment = wrapping_mul(wrapping_mul(wrapping_mul(u64{num_slices}, u64{num_clusters}), u64{num_chips}), u64{256});
  // Without wrapping, the slice count cancels out, so this asks that clusters * chips * 256 be a
  // multiple of size_dram_bulk.
  NPU_ASSERT(strict_rem(alignment, tensor_alignment()) == 0, "alignment % self.tensor_alignment() == 0");
  return alignment;
}

bool Config::is_s_variant() const {
  switch (architecture_id) {
    case 1:
      return false;
    case 3:
      return true;
    case 0:
    case 2:
    case 1000:
      base::unimplemented("keltis is deprecated");
    default:
      base::panic(fmt::format("invalid architecture id: {}", architecture_id));
  }
}

std::span<const std::uint64_t> Config::commit_in_size_list(std::uint64_t num_channels) const {
  if (num_channels == 1) return kOneChannelSizes;
  if (num_channels == 2) return kTwoChannelCommitInSizes;
  base::panic("invalid num_channels");
}

std::span<const std::uint64_t> Config::commit_size_list(std::uint64_t num_channels) const {
  // Evaluated before the channel count, so a rejected architecture aborts even for one channel.
  bool s_variant = is_s_variant();
  if (num_channels == 1) return kOneChannelSizes;
  if (num_channels == 2) {
    if (s_variant) return kTwoChannelSVariantSizes;
    return kTwoChannelSizes;
  }
  base::panic("invalid architecture kind and num_channels");
}

std::span<const std::uint64_t> Config::sub_fetch_size_list(bool flag,
                                                           std::optional<bool> is_i4_to_i32_conversion) const {
  if (flag) return kSubFetchFlagSizes;
  // Tests presence, not the value; a given false selects the list holding 8.
  if (is_i4_to_i32_conversion) {
    if (*is_i4_to_i32_conversion) return kSubFetchI4ToI32Sizes;
    return kSubFetchSizes;
  }
  base::panic(
      "sub_fetch_unit fetch_size can be computed accurately\n"
      "                only when is_i4_to_i32_conversion info is given");
}

// ---------------------------------------------------------------------------
// The global configuration.

namespace detail {

std::atomic<const Config*> g_current_config{nullptr};

namespace {
base::Once<Config> g_global_config;
}  // namespace

const Config& global_config_first_use() {
  const Config& config = g_global_config.get_or_init([] { return init_global_config(); });
  // Release pairs with the acquire load in global_config, so a thread that sees the pointer also
  // sees the filled configuration. If initialization fails, this is not reached and the pointer
  // stays null.
  g_current_config.store(&config, std::memory_order_release);
  return config;
}

}  // namespace detail

// config_ is declared before previous_, so the copy is complete before its address is published.
ScopedGlobalConfig::ScopedGlobalConfig(const Config& config)
    : config_(config), previous_(detail::g_current_config.exchange(&config_, std::memory_order_acq_rel)) {}

// Hooks must end in reverse order of creation, or a pointer to a destroyed copy is put back.
// References obtained during the hook end with it.
ScopedGlobalConfig::~ScopedGlobalConfig() { detail::g_current_config.store(previous_, std::memory_order_release); }

// Returns an error naming the field, where strict_div would abort.
base::Result<std::uint64_t> require_divisor(std::string_view field, std::uint64_t value) {
  if (value == 0) NPU_BAIL("invalid hardware configuration: {} is 0", field);
  return value;
}

}  // namespace npu::config
