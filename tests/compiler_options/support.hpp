// Helpers of the option tests: a scoped NUM_MEM_SECTIONS and one chip.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "npu/config/config.hpp"

namespace npu::compiler_options::testing {

// Sets NUM_MEM_SECTIONS (or unsets it) for the scope; unsets it after.
class ScopedSections {
 public:
  explicit ScopedSections(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("NUM_MEM_SECTIONS", value->c_str(), 1);
    } else {
      ::unsetenv("NUM_MEM_SECTIONS");
    }
  }
  ~ScopedSections() { ::unsetenv("NUM_MEM_SECTIONS"); }
  ScopedSections(const ScopedSections&) = delete;
  ScopedSections& operator=(const ScopedSections&) = delete;
};

// The global configuration with `clusters` clusters on `chips` chips.
inline config::Config chip_with(std::uint32_t clusters, std::uint32_t chips) {
  config::Config c = config::global_config();
  c.num_clusters = clusters;
  c.num_chips = chips;
  return c;
}

}  // namespace npu::compiler_options::testing
