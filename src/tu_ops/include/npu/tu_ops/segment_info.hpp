// How an einsum on the tensor unit is cut into register-file segments: the
// payload a low-level contraction carries and prints.
//
//   EinsumSegmentInfo    {separate_vector_ops, segments}
//   RegisterFileSegment  the axis windows both register files hold, those
//                        only the tensor one holds, those only the vector one
//                        holds, and replace_trf
//   AxisSegment          a window {offset, size} of one axis and the padding
//                        after it
//
// Stored forms: records field by field, every key required. Texts:
// "AxisSegment(<axis>[2..5], rpad=0)" (the window's end, computed exactly),
// "RegisterFileSegment(common=[...], trf_only=[...], vrf_only=[...],
// replace_trf=true)"; the segment info has its record debug form.
#pragma once

#include <cstdint>
#include <vector>

#include "npu/base/display.hpp"
#include "npu/base/fields.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::tu_ops {

struct AxisSegment {
  multishape::MultiShapeAxis axis;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t rpad = 0;
  NPU_FIELDS(AxisSegment, axis, offset, size, rpad)
  bool operator==(const AxisSegment&) const = default;
  NPU_DISPLAY_HOOK(AxisSegment)
};

struct RegisterFileSegment {
  std::vector<AxisSegment> common_segment_info;
  std::vector<AxisSegment> trf_only_info;
  std::vector<AxisSegment> vrf_only_info;
  bool replace_trf = false;
  NPU_FIELDS(RegisterFileSegment, common_segment_info, trf_only_info, vrf_only_info, replace_trf)
  bool operator==(const RegisterFileSegment&) const = default;
  NPU_DISPLAY_HOOK(RegisterFileSegment)
};

struct EinsumSegmentInfo {
  bool separate_vector_ops = false;
  std::vector<RegisterFileSegment> segments;
  NPU_FIELDS(EinsumSegmentInfo, separate_vector_ops, segments)
  bool operator==(const EinsumSegmentInfo&) const = default;
};

}  // namespace npu::tu_ops
