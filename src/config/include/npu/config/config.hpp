// The hardware configuration of one NPU chip variant and the process-wide
// configuration every in-process check reads its limits from.
//
//   const Config& cfg = npu::config::global_config();
//   if (rows > cfg.mac_height) ...
//   auto fused = cfg.num_fused_pe();
//
// `Config` is a plain value record; its fields are read directly (there are
// no accessor methods for plain fields such as `num_slices`, `num_clusters`,
// `num_chips`, `size_dram_bulk` or `max_dram_access_width`). The methods
// compute the derived quantities; a zero divisor, a rejected architecture id
// or an unsupported argument aborts the calling operation.
//
// YAML reading and writing is in "npu/config/config_yaml.hpp", the built-in
// chip configurations in "npu/config/builtin.hpp", the loading rules of the
// global configuration in "npu/config/load.hpp".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "npu/base/fields.hpp"

namespace npu::config {

struct Config {
  std::uint32_t num_pe = 0;
  std::uint32_t num_registers = 0;
  std::uint64_t size_dram = 0;
  std::uint32_t size_dram_bulk = 0;
  std::uint32_t size_actual_sram_slice = 0;
  std::uint32_t size_sram_slice_address_space = 0;
  std::uint32_t size_instruction_memory = 0;
  std::uint32_t num_operands = 0;
  std::uint32_t scalar_alignment = 0;
  std::uint32_t io_alignment = 0;
  std::uint32_t num_tasks = 0;
  std::uint32_t operand_queue_depth = 0;
  std::uint32_t hop_cycles = 0;
  std::uint32_t ctrl_delay = 0;
  std::uint32_t shift_register_width = 0;
  std::uint32_t gat_data_width = 0;
  std::uint32_t gat_hop_cycles = 0;
  std::uint32_t num_slices = 0;
  std::uint32_t mac_width = 0;
  std::uint32_t mac_height = 0;
  std::uint32_t num_table_ports = 0;
  std::uint32_t sram_access_width = 0;
  std::uint32_t register_file_size = 0;
  std::uint32_t accumulator_size = 0;
  std::uint32_t ve_register_file_size = 0;
  std::uint32_t ve_max_access_width = 0;
  std::uint32_t warmup_base = 0;
  std::uint32_t fetch_network_width = 0;
  std::uint32_t sfr_io_width = 0;
  std::uint32_t te_io_width = 0;
  std::uint32_t completion_tag_width = 0;
  std::uint32_t io_queue_depth = 0;
  std::uint32_t profiling_frequency_in_mhz = 0;
  std::uint32_t num_control_networks = 0;
  std::uint32_t num_data_memory_networks = 0;
  std::uint32_t tu_wait_completion_cycles = 0;
  // 1: second-generation chip, 3: its S variant; 0, 2 and 1000: the
  // first-generation chip.
  std::uint32_t architecture_id = 0;
  std::uint32_t dram_io_lsu_issue_cycles = 0;
  std::uint32_t dram_io_wait_state_transition_cycles = 0;
  std::uint32_t max_dram_bandwidth_per_pe = 0;
  // Format version: major, minor, patch.
  std::array<std::uint32_t, 3> version{};
  std::uint32_t valid_length = 0;
  // Optional fields: absent keys take these values.
  std::uint32_t int_acc_width = 0;
  std::uint32_t fp_acc_width = 0;
  std::uint32_t sub_fetch_network_width = 0;
  std::uint32_t ve_register_file_cache_size = 0;
  std::uint32_t physical_pages = 0;
  std::uint32_t virtual_pages = 0;
  std::uint32_t max_dram_access_width = 32;
  std::uint32_t num_slices_per_pe = 64;
  std::uint32_t num_clusters = 1;
  std::uint32_t num_chips = 1;
  std::uint32_t num_atu_entries = 16;

  NPU_RECORD_NAME(Config)
  static constexpr auto npu_fields();

  bool operator==(const Config&) const = default;

  // --- Derived quantities. Products are unsigned 64-bit and wrap; every
  // division and remainder checks its divisor first.

  // The SRAM access width.
  std::uint32_t sub_commit_size() const { return sram_access_width; }
  // num_slices / num_slices_per_pe: the number of fused PEs.
  std::uint32_t num_fused_pe() const;
  // num_fused_pe * (num_chips * num_clusters).
  std::uint64_t total_pe_count() const;
  // num_fused_pe * (num_clusters * size_dram).
  std::uint64_t dram_size_per_chip() const;
  // num_pe / num_clusters.
  std::uint32_t pes_per_cluster() const;
  // (num_slices * num_clusters) / num_data_memory_networks.
  std::uint64_t slices_per_dmn() const;
  // num_slices_per_pe / slices_per_dmn.
  std::uint32_t dmns_per_pe() const;
  // (size_actual_sram_slice * num_slices) * (num_chips * num_clusters) / physical_pages.
  std::uint64_t sram_page_size() const;
  // fetch_network_width / sram_access_width.
  std::uint32_t fetch_width_ratio() const;
  // The largest multiple of sram_access_width not above fetch_network_width.
  std::uint64_t aligned_fetch_network_width() const;
  // accumulator_size * (mac_height / rows); 0 when rows exceeds mac_height.
  std::uint64_t accumulator_groups(std::uint64_t rows) const;
  // 8 / bits; 0 when bits exceeds 8.
  std::uint32_t elements_per_byte(std::uint64_t bits) const;
  // size_dram_bulk * num_slices.
  std::uint64_t tensor_alignment() const;
  // num_slices * num_clusters * num_chips * 256, asserted to be a multiple
  // of tensor_alignment.
  std::uint64_t chip_alignment() const;
  // num_clusters * num_chips: the clusters one execution spans, the length of
  // every per-cluster list of an operator.
  std::uint64_t num_clusters_per_execution() const {
    return static_cast<std::uint64_t>(num_clusters) * static_cast<std::uint64_t>(num_chips);
  }
  // True for the S variant, false for the second-generation chip; aborts for
  // the first-generation chip and for unknown architecture ids.
  bool is_s_variant() const;

  // Size lists in bytes, ascending. num_channels is 1 or 2.
  std::span<const std::uint64_t> commit_in_size_list(std::uint64_t num_channels) const;
  std::span<const std::uint64_t> commit_size_list(std::uint64_t num_channels) const;
  // The fetch sizes the sub-fetch unit accepts; without the flag the
  // conversion information must be given.
  std::span<const std::uint64_t> sub_fetch_size_list(bool flag,
                                                     std::optional<bool> is_i4_to_i32_conversion) const;
};

// The field declarations: declaration order is the order of the YAML writer
// and of the reader's missing-field check; fields 43 to 53 are optional.
constexpr auto Config::npu_fields() {
  using S = Config;
  using base::field;
  return std::make_tuple(
      field("num_pe", &S::num_pe), field("num_registers", &S::num_registers),
      field("size_dram", &S::size_dram), field("size_dram_bulk", &S::size_dram_bulk),
      field("size_actual_sram_slice", &S::size_actual_sram_slice),
      field("size_sram_slice_address_space", &S::size_sram_slice_address_space),
      field("size_instruction_memory", &S::size_instruction_memory), field("num_operands", &S::num_operands),
      field("scalar_alignment", &S::scalar_alignment), field("io_alignment", &S::io_alignment),
      field("num_tasks", &S::num_tasks), field("operand_queue_depth", &S::operand_queue_depth),
      field("hop_cycles", &S::hop_cycles), field("ctrl_delay", &S::ctrl_delay),
      field("shift_register_width", &S::shift_register_width), field("gat_data_width", &S::gat_data_width),
      field("gat_hop_cycles", &S::gat_hop_cycles), field("num_slices", &S::num_slices),
      field("mac_width", &S::mac_width), field("mac_height", &S::mac_height),
      field("num_table_ports", &S::num_table_ports), field("sram_access_width", &S::sram_access_width),
      field("register_file_size", &S::register_file_size), field("accumulator_size", &S::accumulator_size),
      field("ve_register_file_size", &S::ve_register_file_size),
      field("ve_max_access_width", &S::ve_max_access_width), field("warmup_base", &S::warmup_base),
      field("fetch_network_width", &S::fetch_network_width), field("sfr_io_width", &S::sfr_io_width),
      field("te_io_width", &S::te_io_width), field("completion_tag_width", &S::completion_tag_width),
      field("io_queue_depth", &S::io_queue_depth),
      field("profiling_frequency_in_mhz", &S::profiling_frequency_in_mhz),
      field("num_control_networks", &S::num_control_networks),
      field("num_data_memory_networks", &S::num_data_memory_networks),
      field("tu_wait_completion_cycles", &S::tu_wait_completion_cycles),
      field("architecture_id", &S::architecture_id),
      field("dram_io_lsu_issue_cycles", &S::dram_io_lsu_issue_cycles),
      field("dram_io_wait_state_transition_cycles", &S::dram_io_wait_state_transition_cycles),
      field("max_dram_bandwidth_per_pe", &S::max_dram_bandwidth_per_pe), field("version", &S::version),
      field("valid_length", &S::valid_length),
      field("int_acc_width", &S::int_acc_width).defaulted([] { return 0u; }),
      field("fp_acc_width", &S::fp_acc_width).defaulted([] { return 0u; }),
      field("sub_fetch_network_width", &S::sub_fetch_network_width).defaulted([] { return 0u; }),
      field("ve_register_file_cache_size", &S::ve_register_file_cache_size).defaulted([] { return 0u; }),
      field("physical_pages", &S::physical_pages).defaulted([] { return 0u; }),
      field("virtual_pages", &S::virtual_pages).defaulted([] { return 0u; }),
      field("max_dram_access_width", &S::max_dram_access_width).defaulted([] { return 32u; }),
      field("num_slices_per_pe", &S::num_slices_per_pe).defaulted([] { return 64u; }),
      field("num_clusters", &S::num_clusters).defaulted([] { return 1u; }),
      field("num_chips", &S::num_chips).defaulted([] { return 1u; }),
      field("num_atu_entries", &S::num_atu_entries).defaulted([] { return 16u; }));
}

namespace detail {
// The configuration `global_config()` returns once it is set up (or while a
// test hook is installed); null before.
extern std::atomic<const Config*> g_current_config;
[[gnu::cold]] const Config& global_config_first_use();
}  // namespace detail

// The process-wide hardware configuration. The first call chooses and checks
// it (see "npu/config/load.hpp") and aborts when that fails; every later
// call is one flag check and returns the same instance, with no copy and no
// allocation. After a failed first call every call aborts with
// "Once instance has previously been poisoned".
inline const Config& global_config() {
  if (const Config* current = detail::g_current_config.load(std::memory_order_acquire)) [[likely]]
    return *current;
  return detail::global_config_first_use();
}

// Test hook: while an instance lives, `global_config()` returns `config`
// instead of the process-wide configuration (which is neither read nor
// initialised by the hook). Hooks nest; the previous configuration returns
// when the instance ends. For tests only, used from one thread at a time.
class ScopedGlobalConfig {
 public:
  explicit ScopedGlobalConfig(const Config& config);
  ~ScopedGlobalConfig();
  ScopedGlobalConfig(const ScopedGlobalConfig&) = delete;
  ScopedGlobalConfig& operator=(const ScopedGlobalConfig&) = delete;

  const Config& config() const { return config_; }

 private:
  Config config_;
  const Config* previous_;
};

}  // namespace npu::config
