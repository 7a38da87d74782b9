// The report of a hardware value that a check divides by and that is 0.
//
//   const std::uint64_t bulk = NPU_TRY(config::require_divisor("size_dram_bulk", cfg.size_dram_bulk));
#pragma once

#include <cstdint>
#include <string_view>

#include "npu/base/error.hpp"

namespace npu::config {

// The value, or "invalid hardware configuration: <field> is 0" when it is 0
// (a valid configuration has no zero divisor; a file read one may).
base::Result<std::uint64_t> require_divisor(std::string_view field, std::uint64_t value);

}  // namespace npu::config
