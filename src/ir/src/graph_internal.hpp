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

// The end of a key range holding `t`: one past it, or the largest index
// itself (no table reserves that far).
inline std::uint64_t key_end_after(tensor::TensorIndex t) { return t.value == UINT64_MAX ? t.value : t.value + 1; }


}  // namespace npu::ir::detail
