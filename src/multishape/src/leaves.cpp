/*
 * Flattens packed axes into their leaves in list order, and reads an axis back as a plain tag and
 * size. The leaf functions share one recursive walk and return pointers into the caller's axes,
 * which must stay alive and unmoved while the result is in use. The tag functions take one axis at
 * a time and do not descend.
 */
#include <algorithm>
#include <span>
#include <vector>

#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

namespace {

void append_leaves(std::span<const MultiShapeAxis> axes, std::vector<const MultiShapeAxis*>& out) {
  for (const auto& axis : axes) {
    // Only a Packdram is opened; another kind of axis that has a sub-shape counts as a leaf
    // itself.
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
    // A class already seen earlier in the list is skipped, so naming it twice does not repeat its
    // leaves.
    if (std::find(classes.begin(), classes.begin() + static_cast<std::ptrdiff_t>(i), cls) !=
        classes.begin() + static_cast<std::ptrdiff_t>(i))
      continue;
    if (auto it = shape.shape.find(cls); it != shape.shape.end()) append_leaves(it->second, out);
  }
  return out;
}

axis::AxisTag tagged_axis_tag(const MultiShapeAxis& axis) {
  if (const auto* a = axis.get_if<MultiShapeAxis::Axis>()) {
    if (a->kind.is_tile() && a->axis.tag.has_label_text("#")) return axis::AxisTag::broadcast();
  }
  if (axis.is_padding_only()) return axis::AxisTag::dummy();
  if (const auto* s = axis.get_if<MultiShapeAxis::SymAxis>()) return s->axis.tag;
  return axis.label_stride_tag().tag;
}

axis::TaggedAxis tagged_axis(const MultiShapeAxis& axis) {
  // Padding around real data is left out of the size, but an axis that is all padding reports its
  // full size.
  return axis::TaggedAxis{tagged_axis_tag(axis), axis.is_padding_only() ? axis.size() : axis.valid_size()};
}

}  // namespace npu::multishape
