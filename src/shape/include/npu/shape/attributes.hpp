// Operator attribute records: paddings, windows, clipping ranges and the
// padding of a tensor's slices along its last axis.
//
//   HeightWidth    {height, width}; display "(H: 2, W: 1)"
//   Padding        {top, left, bottom, right} (in that order)
//   GeneralPadding {begin, end}: the padding of one axis
//   Clipping       {min, max}: an activation's range; display
//                  "(Min: 0, Max: 6)" in the display float text. A bound that
//                  is infinite or NaN is written as null, which no reader takes.
//   SliceRange     {start, end}: the slices start .. end - 1
//   PadAxisInfo    {offset, size, slices_to_pad}: `size` padded positions at
//                  `offset` of the last axis, in the slices of the range
//   PadAxisInfos   the list of them; JSON the bare array
//   PadInfo        {pad_value, pad_axis_infos}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/element/pad_value.hpp"

namespace npu::shape {

// A two-dimensional pair (a convolution's stride or dilation).
struct HeightWidth {
  std::uint64_t height = 0;
  std::uint64_t width = 0;
  NPU_FIELDS(HeightWidth, height, width)
  friend bool operator==(const HeightWidth&, const HeightWidth&) = default;
  NPU_DISPLAY_HOOK(HeightWidth)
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

struct GeneralPadding {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  NPU_FIELDS(GeneralPadding, begin, end)
  friend bool operator==(const GeneralPadding&, const GeneralPadding&) = default;
};

struct Clipping {
  double min = 0;
  double max = 0;
  NPU_FIELDS(Clipping, min, max)
  friend bool operator==(const Clipping&, const Clipping&) = default;
  NPU_DISPLAY_HOOK(Clipping)
};

struct SliceRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  NPU_FIELDS(SliceRange, start, end)
  friend bool operator==(const SliceRange&, const SliceRange&) = default;
};

struct PadAxisInfo {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  SliceRange slices_to_pad;
  NPU_FIELDS(PadAxisInfo, offset, size, slices_to_pad)
  friend bool operator==(const PadAxisInfo&, const PadAxisInfo&) = default;
};

struct PadAxisInfos {
  std::vector<PadAxisInfo> infos;
  NPU_NEWTYPE_FIELDS(PadAxisInfos, infos)
  friend bool operator==(const PadAxisInfos&, const PadAxisInfos&) = default;

  // Taken in order of their first slice (stable), every range must hold a
  // slice ("PadAxisInfos: explicitly specified LastAxisPad should be applied
  // to at least one slice"), end at most at `global_config().num_slices`
  // ("PadAxisInfos: slices_to_pad should not exceed num_slices") and start
  // at or after the end of the one before ("PadAxisInfos: slices_to_pad
  // should not overlap"); the first entry failing decides.
  base::Result<void> validate() const;
};

struct PadInfo {
  element::PadValue pad_value;
  PadAxisInfos pad_axis_infos;
  NPU_FIELDS(PadInfo, pad_value, pad_axis_infos)
  friend bool operator==(const PadInfo&, const PadInfo&) = default;
};

}  // namespace npu::shape
