// The shape a local reduction leaves.
#include <algorithm>
#include <utility>
#include <vector>

#include "npu/base/display.hpp"
#include "npu/multishape/access.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"
#include "npu/vector_ops/type_checker.hpp"

namespace npu::vector_ops {

namespace {

using multishape::AxisClass;
using multishape::MultiShape;
using multishape::MultiShapeAxis;
using shape::Shape;

base::Error undefined_axis() { return NPU_ERR("undefined axis to reduce"); }

// The axis at a position counted over all levels in level order.
MultiShapeAxis& axis_over_levels(MultiShape& ms, std::uint64_t position) {
  // Each level passed takes its axis count off the position. With levels of 2 and 3 axes, position
  // 3 becomes 1 in the second level. The result refers into `ms`, so writing to it changes the
  // shape.
  for (auto it = ms.shape.begin(); it != ms.shape.end(); ++it) {
    auto& axes = it.value();
    if (position < axes.size()) return axes[position];
    position -= axes.size();
  }
  base::panic("axis position past the axes of the shape");
}

base::Result<void> reduce_positions(MultiShape& ms, const std::vector<std::uint64_t>& positions) {
  // Testing the largest position covers the whole list before any size is changed. An empty list
  // counts as position 0, so it changes nothing on a shape with axes but is an error on one
  // without.
  const std::uint64_t largest = positions.empty() ? 0 : *std::ranges::max_element(positions);
  if (largest >= multishape::num_axes(ms)) return base::Unexpected(undefined_axis());
  for (std::uint64_t p : positions) {
    MultiShapeAxis& axis = axis_over_levels(ms, p);
    // Only a plain axis, or a pack holding exactly one, has a size to set.
    multishape::OffsetAxis* inner = axis.inner_offset_axis_mut();
    if (inner == nullptr) NPU_BAIL("axis {} to reduce has no size to set", base::display_string(axis));
    // The axis stays in place with size 1, so the later positions in the list still point at the
    // same axes, and a repeated position has no further effect.
    inner->size = 1;
  }
  return {};
}

bool has_label(const MultiShapeAxis& axis, const std::vector<axis::AxisTagLabel>& labels) {
  const axis::AxisTag tag = axis.tag();
  const axis::AxisTagLabel* label = tag.label_if();
  // An axis whose tag has no label never matches.
  return label != nullptr && std::ranges::find(labels, *label) != labels.end();
}

base::Result<std::vector<std::uint64_t>> reduce_labels(MultiShape& ms, const std::vector<axis::AxisTagLabel>& labels) {
  // Each label must occur at some level, and this is settled before anything is erased. A label
  // found only outside Partitioning and InSlice passes the test but changes nothing below.
  for (const axis::AxisTagLabel& wanted : labels) {
    bool found = false;
    for (auto it = ms.shape.begin(); it != ms.shape.end() && !found; ++it)
      found = std::ranges::any_of(it.value(), [&](const MultiShapeAxis& a) {
        const axis::AxisTag tag = a.tag();
        const axis::AxisTagLabel* label = tag.label_if();
        return label != nullptr && *label == wanted;
      });
    if (!found) return base::Unexpected(undefined_axis());
  }
  // Matching Partitioning axes keep their place and size; only their indices within that class are
  // returned, in ascending order. For axes A, B, C and labels C, A the result is [0, 2]. Matching
  // InSlice axes are erased instead.
  std::vector<std::uint64_t> positions;
  const auto partitioning = ms.axes(AxisClass::Partitioning);
  for (std::size_t k = 0; k < partitioning.size(); ++k)
    if (has_label(partitioning[k], labels)) positions.push_back(k);
  multishape::ClassEntry in_slice = NPU_TRY(ms.class_entry(AxisClass::InSlice));
  std::erase_if(in_slice.axes, [&](const MultiShapeAxis& a) { return has_label(a, labels); });
  return positions;
}

// The reduced MultiShape in the operand's kind.
base::Result<Shape> back_to_kind(const Shape& operand, MultiShape ms) {
  if (operand.record_if<shape::ProjectionShape>() != nullptr)
    return Shape(shape::buffer_shape::into_component_shapes(NPU_TRY(shape::multi_shape::to_buffer_shape(std::move(ms)))));
  if (operand.record_if<shape::BufferShape>() != nullptr)
    return Shape(NPU_TRY(shape::multi_shape::to_buffer_shape(std::move(ms))));
  // Strides are not carried over: a strided operand comes back as a tagged shape, and a dynamic
  // strided one as a dynamic tagged shape.
  if (operand.record_if<shape::TaggedShape>() != nullptr || operand.record_if<shape::StridedShape>() != nullptr)
    return Shape(NPU_TRY(shape::tagged_shape::from_multi_shape(std::move(ms))));
  if (operand.record_if<shape::DynamicTaggedShape>() != nullptr ||
      operand.record_if<shape::DynamicStridedShape>() != nullptr)
    return Shape(NPU_TRY(shape::dynamic_tagged_shape::from_multi_shape(std::move(ms))));
  return Shape(std::move(ms));
}

}  // namespace

// Both forms of axes work on the MultiShape form, which is then turned back. Reduction by position
// leaves `positions` empty, since it sets the sizes itself; reduction by label fills it with the
// Partitioning axes that the caller still has to deal with. The first step that fails gives the
// error.
base::Result<ReducedShape> reduce_shape(const Shape& shape, const ReduceAxes& axes) {
  MultiShape ms = NPU_TRY(shape::to_multi_shape(shape));
  std::vector<std::uint64_t> positions;
  if (const auto* p = axes.get_if<ReduceAxes::Position>()) {
    NPU_TRY(reduce_positions(ms, p->value));
  } else if (const auto* t = axes.get_if<ReduceAxes::Tag>()) {
    positions = NPU_TRY(reduce_labels(ms, t->value));
  }
  return ReducedShape{NPU_TRY(back_to_kind(shape, std::move(ms))), std::move(positions)};
}

}  // namespace npu::vector_ops
