// Operator attribute records the shape rules read.
#pragma once

#include <cstdint>

#include "npu/base/fields.hpp"

namespace npu::shape {

// A two-dimensional pair (a convolution's stride or dilation).
struct HeightWidth {
  std::uint64_t height = 0;
  std::uint64_t width = 0;
  NPU_FIELDS(HeightWidth, height, width)
  friend bool operator==(const HeightWidth&, const HeightWidth&) = default;
};

// The padding around a two-dimensional input.
struct Padding {
  std::uint64_t top = 0;
  std::uint64_t left = 0;
  std::uint64_t bottom = 0;
  std::uint64_t right = 0;
  NPU_FIELDS(Padding, top, left, bottom, right)
  friend bool operator==(const Padding&, const Padding&) = default;
};

}  // namespace npu::shape
