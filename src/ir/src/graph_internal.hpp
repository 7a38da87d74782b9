// Helpers shared by the graph sources.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "npu/base/panic.hpp"
#include "npu/ir/operator_group.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir::detail {

// The abort of a lookup whose key must be present.
[[noreturn]] inline void missing_key() { base::panic("no entry found for key"); }

// The end of a key range holding `t`: one past it, or the largest index
// itself (no table reserves that far).
inline std::uint64_t key_end_after(tensor::TensorIndex t) { return t.value == UINT64_MAX ? t.value : t.value + 1; }

// Asks for every cache line holding one of the `n` bytes from `at`.
inline void prefetch_bytes(const void* at, std::size_t n) {
  if (n == 0) return;
  const auto first = reinterpret_cast<std::uintptr_t>(at) & ~std::uintptr_t{63};
  const auto last = reinterpret_cast<std::uintptr_t>(at) + (n - 1);
  for (std::uintptr_t line = first; line <= last; line += 64) __builtin_prefetch(reinterpret_cast<const char*>(line));
}
// Asks for the tensor at `t` to be fetched into the cache (nothing when the
// map has none), so that a pass reading the tensors of many operators, or of
// many small graphs, has the next ones on their way while it works.
inline void prefetch_tensor(const tensor::TensorMap& tensors, tensor::TensorIndex t) {
  const tensor::TensorLike* tensor = tensors.find(t);
  if (tensor != nullptr) prefetch_bytes(tensor, sizeof(tensor::TensorLike));
}


}  // namespace npu::ir::detail
