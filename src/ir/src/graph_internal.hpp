// Helpers shared by the graph sources.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "npu/base/panic.hpp"
#include "npu/ir/operator_group.hpp"

namespace npu::ir::detail {

// The abort of a lookup whose key must be present.
[[noreturn]] inline void missing_key() { base::panic("no entry found for key"); }


}  // namespace npu::ir::detail
