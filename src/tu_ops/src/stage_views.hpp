// The buffer-shape view of a stage's MultiShape, shared by the stage modules.
#pragma once

#include <string_view>

#include "npu/base/error.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/kind_ops.hpp"

namespace npu::tu_ops::detail {

// `to_buffer_shape` of a copy of `shape`; a shape without tail alignment,
// which the conversion cannot split, is a report naming `what`.
inline base::Result<shape::BufferShape> stage_buffer_shape(const multishape::MultiShape& shape,
                                                           std::string_view what) {
  if (shape.tail_alignment == 0) NPU_BAIL("the {} has no tail alignment", what);
  return shape::multi_shape::to_buffer_shape(shape);
}

}  // namespace npu::tu_ops::detail
