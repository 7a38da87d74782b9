// The position of an axis in a shape, counted from the outermost axis.
#pragma once

#include <compare>
#include <cstdint>

#include "npu/base/fields.hpp"

namespace npu::axis {

// Written and read as a bare unsigned integer 0-255; debug form `AxisIndex(n)`.
struct AxisIndex {
  std::uint8_t value = 0;

  NPU_NEWTYPE_FIELDS(AxisIndex, value)
  friend constexpr bool operator==(AxisIndex, AxisIndex) = default;
  friend constexpr auto operator<=>(AxisIndex, AxisIndex) = default;
};

}  // namespace npu::axis
