// Helpers shared by the graph sources.
#pragma once

#include "npu/base/panic.hpp"

namespace npu::ir::detail {

// The abort of a lookup whose key must be present.
[[noreturn]] inline void missing_key() { base::panic("no entry found for key"); }

}  // namespace npu::ir::detail
