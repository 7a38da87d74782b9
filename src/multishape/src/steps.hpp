// Arithmetic and builders shared by the axis transforms of this component.
#pragma once

#include <cstdint>
#include <limits>

#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

// a - b, stopping at 0.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// a + b, stopping at 2^64 - 1: a range end past the last position.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The pack alias of the entry registered under `key`: `Axis` {kind `PackAlias`
// {key stride}, tag `LabelStride` {key label, stride}, offset 0, size}.
MultiShapeAxis pack_alias_for(const AxisTag& key, std::uint64_t stride, std::uint64_t size);

// Aborts with the report of a failed operation that cannot fail here.
[[noreturn]] void abort_with(const base::Error& error);

}  // namespace npu::multishape
