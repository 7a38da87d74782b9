// MultiShape: class access.
#include <fmt/format.h>

#include "npu/base/display.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

// ---------------------------------------------------------------------------
// Class access.

base::Result<ClassEntry> MultiShape::class_entry(AxisClass cls) {
  auto it = shape.find(cls);
  if (it == shape.end()) {
    NPU_BAIL("axis_class {} is not member of shape {}", base::display_string(cls), base::display_string(*this));
  }
  return ClassEntry{it.value(), packing};
}

std::span<const MultiShapeAxis> MultiShape::axes(AxisClass cls) const {
  auto it = shape.find(cls);
  if (it == shape.end()) return {};
  return it->second;
}

}  // namespace npu::multishape
