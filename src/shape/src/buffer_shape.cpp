#include "npu/base/checked.hpp"
#include "npu/shape/shape.hpp"

namespace npu::shape {

void BufferShape::scale_up(std::uint64_t factor) {
  auto& tail = tail_shape.inner;
  if (tail.empty()) {
    tail.push_back(TaggedAxis{axis::AxisTag::label_stride_of("last", 1), factor});
  } else {
    tail.back().size = base::strict_mul(tail.back().size, factor);
  }
  tail_shape_alignment = base::strict_mul(tail_shape_alignment, factor);
}

base::Result<void> BufferShape::scale_down(std::uint64_t factor, bool allow_ceil) {
  if (factor == 0) NPU_BAIL("scale factor should be positive");
  if (tail_shape_alignment % factor != 0)
    NPU_BAIL("tail_shape_alignment {} should be multiple of scale factor {}", tail_shape_alignment, factor);
  auto& tail = tail_shape.inner;
  if (tail.empty()) {
    if (!allow_ceil && factor != 1) NPU_BAIL("tail shape axis should exist to scale down");
    tail_shape_alignment /= factor;
    return {};
  }
  auto& last = tail.back();
  if (!allow_ceil && last.size % factor != 0)
    NPU_BAIL("last_axis.size {} should be multiple of scale factor {}", last.size, factor);
  last.size = last.size / factor + (last.size % factor != 0 ? 1 : 0);
  tail_shape_alignment /= factor;
  return {};
}

}  // namespace npu::shape
