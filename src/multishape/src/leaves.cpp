#include <algorithm>
#include <span>
#include <vector>

#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

namespace {

void append_leaves(std::span<const MultiShapeAxis> axes, std::vector<const MultiShapeAxis*>& out) {
  for (const auto& axis : axes) {
    if (const auto* sub = axis.sub_shape_if(); sub != nullptr && axis.is_packdram()) {
      append_leaves(sub->axes, out);
    } else {
      out.push_back(&axis);
    }
  }
}

}  // namespace

std::vector<const MultiShapeAxis*> leaf_axes_of_list(std::span<const MultiShapeAxis> axes) {
  std::vector<const MultiShapeAxis*> out;
  append_leaves(axes, out);
  return out;
}

std::vector<const MultiShapeAxis*> leaf_axes_of(const MultiShapeAxis* axis) {
  if (axis == nullptr) return {};
  return leaf_axes_of_list(std::span<const MultiShapeAxis>(axis, 1));
}

std::vector<const MultiShapeAxis*> leaf_axes(const MultiShape& shape, std::span<const AxisClass> classes) {
  std::vector<const MultiShapeAxis*> out;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const AxisClass cls = classes[i];
    if (std::find(classes.begin(), classes.begin() + static_cast<std::ptrdiff_t>(i), cls) !=
        classes.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    if (auto it = shape.shape.find(cls); it != shape.shape.end()) append_leaves(it->second, out);
  }
  return out;
}

}  // namespace npu::multishape
