// The hardware quantities this component reads, each taken from
// `global_config()` at the moment of the call.
#pragma once

#include <cstdint>

#include "npu/config/config.hpp"

namespace npu::isa::hw {

// Gives the component one place to read hardware quantities from the active configuration. Every
// accessor goes through this function and keeps no copy, so a changed global configuration shows
// up at the next call, and values that must agree with each other have to be read under the same
// configuration.
inline const config::Config& cfg() { return config::global_config(); }

inline std::uint64_t slice_address_space() { return cfg().size_sram_slice_address_space; }
inline std::uint64_t slices_per_dmn() { return cfg().slices_per_dmn(); }
inline std::uint64_t dmns_per_pe() { return cfg().dmns_per_pe(); }
inline std::uint64_t pes_per_cluster() { return cfg().pes_per_cluster(); }
inline std::uint64_t clusters_per_chip() { return cfg().num_clusters; }
inline std::uint64_t dram_size_per_chip() { return cfg().dram_size_per_chip(); }
inline std::uint64_t num_slices() { return cfg().num_slices; }
inline std::uint64_t num_chips() { return cfg().num_chips; }
inline std::uint64_t sram_access_width() { return cfg().sram_access_width; }
inline std::uint64_t aligned_fetch_network_width() { return cfg().aligned_fetch_network_width(); }
inline std::uint64_t size_dram_bulk() { return cfg().size_dram_bulk; }

}  // namespace npu::isa::hw
