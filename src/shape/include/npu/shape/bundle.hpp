// One bundle of a DMA command: a walk over two sides at once, each with its
// own base and strides.
//
//   Bundle      {bases: [b0, b1], axes: [BundleAxis, ...]} (axes outermost first)
//   BundleAxis  {tag, size, strides: [s0, s1]}
//
// Entry 0 of `bases` and of `strides` belongs to side 0, entry 1 to side 1.
// A pair is read from an array of at least two elements ("an array of length
// 2"), further elements ignored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/axis/axis_tag.hpp"
#include "npu/base/fields.hpp"

namespace npu::shape {

struct BundleAxis {
  axis::AxisTag tag;
  std::uint64_t size = 0;
  std::array<std::int64_t, 2> strides{};
  NPU_FIELDS(BundleAxis, tag, size, strides)
  friend bool operator==(const BundleAxis&, const BundleAxis&) = default;
};

struct Bundle {
  std::array<std::int64_t, 2> bases{};
  std::vector<BundleAxis> axes;
  NPU_FIELDS(Bundle, bases, axes)
  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// The strided view of one side: each axis with its tag, its size and its
// stride on side `side`. A side above 1 aborts ("index out of bounds: the
// len is 2 but the index is <side>").
std::vector<axis::StridedAxis> bundle_side_axes(std::span<const BundleAxis> axes, std::size_t side);

}  // namespace npu::shape
