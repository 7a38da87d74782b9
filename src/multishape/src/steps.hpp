// Arithmetic and builders shared by the axis transforms of this component.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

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

// The product of the sizes (padding included) of a list; an overflow aborts
// ("attempt to multiply with overflow"). 1 for no axes.
std::uint64_t checked_volume(std::span<const MultiShapeAxis> axes);

// The axes nested in a `Packdram` (its sub-shape) or an `UnSlide` (its
// windows), else null.
inline const std::vector<MultiShapeAxis>* nested_list(const MultiShapeAxis& axis) {
  if (const auto* sub = axis.sub_shape_if()) return &sub->axes;
  if (const auto* windows = axis.windows_if()) return &windows->axes;
  return nullptr;
}
inline std::vector<MultiShapeAxis>* nested_list(MultiShapeAxis& axis) {
  return const_cast<std::vector<MultiShapeAxis>*>(nested_list(std::as_const(axis)));
}

// Aborts with the report of a failed operation that cannot fail here.
[[noreturn]] void abort_with(const base::Error& error);

}  // namespace npu::multishape
