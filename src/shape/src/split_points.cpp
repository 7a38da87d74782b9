/*
 * Cuts the tagged axes of several shapes so that axes sharing a label break at the same strides.
 * The axes of all shapes are gathered by label, split_points turns each group into a chain of
 * boundaries, and the chains become one plan that is handed to every shape. The plan is complete
 * before the first shape is changed, so a label whose boundaries do not fit fails with all shapes
 * intact.
 */
#include "npu/shape/split_points.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/shape/kind_ops.hpp"

namespace npu::shape {

// The BufferShape side of a common cut.

std::vector<TaggedAxis> BufferShape::all_axes() const {
  std::vector<TaggedAxis> out;
  for (const TaggedShape* part : {&chip_shape, &cluster_shape, &partitioning_shape, &in_slice_shape, &tail_shape})
    out.insert(out.end(), part->inner.begin(), part->inner.end());
  return out;
}

void BufferShape::split_parts(std::span<const TaggedAxis> plan) {
  // Pointers, so that each part is split in place, and every part gets the whole plan.
  for (TaggedShape* part : {&chip_shape, &cluster_shape, &partitioning_shape, &in_slice_shape, &tail_shape})
    tagged_shape::split_around_axes(*part, plan);
}

// ---------------------------------------------------------------------------
// Split points.

base::Result<std::vector<std::uint64_t>> split_points(std::span<const TaggedAxis> axes) {
  std::vector<std::uint64_t> points;
  points.reserve(axes.size() * 2);
  for (const auto& a : axes) {
    // An axis covers the range from its stride to stride times size, and both ends become
    // boundaries. Stride 1 size 8 and stride 4 size 6 together give 1, 4, 8, 24.
    const std::uint64_t stride = a.tag.label_stride();
    points.push_back(stride);
    points.push_back(base::strict_mul(stride, a.size));
  }
  std::sort(points.begin(), points.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  points.erase(std::unique(points.begin(), points.end()), points.end());
  bool divides = true;
  // Neighbours must divide: stride 1 size 6 with stride 4 size 2 gives 1, 4, 6, 8 and fails at 6 %
  // 4. Fewer than two points pass.
  for (std::size_t i = 1; i < points.size(); ++i) divides = divides && base::strict_rem(points[i], points[i - 1]) == 0;
  NPU_ENSURE(divides, "points.iter().tuple_windows().all(|(a, b)| b % a == 0)");
  return points;
}

base::Result<void> split_shapes_at_common_points(std::span<SplittableShape* const> shapes,
                                                 std::span<const std::string_view> excluded) {
  // Labels in order of first appearance, so that the first failing label is
  // always the same one.
  std::vector<std::pair<std::string, std::vector<TaggedAxis>>> by_label;
  for (SplittableShape* shape : shapes) {
    for (auto& a : shape->all_axes()) {
      const auto* label = a.tag.label_if();
      if (label == nullptr) continue;
      const std::string_view text = label->text();
      if (std::find(excluded.begin(), excluded.end(), text) != excluded.end()) continue;
      auto it = std::find_if(by_label.begin(), by_label.end(), [&](const auto& entry) { return entry.first == text; });
      // The label text is copied into the new entry before the axis it was read from is moved away
      // below.
      if (it == by_label.end()) it = by_label.insert(by_label.end(), {std::string(text), {}});
      it->second.push_back(std::move(a));
    }
  }
  std::vector<TaggedAxis> plan;
  for (const auto& [label, axes] : by_label) {
    const auto points = NPU_TRY(split_points(axes));
    // Each pair of neighbours is one piece, its size exact thanks to the check in split_points: 1,
    // 4, 8, 24 becomes sizes 4, 2, 3 at strides 1, 4, 8. A lone axis of size 1 has a single point
    // and adds nothing.
    for (std::size_t i = 1; i < points.size(); ++i)
      plan.push_back(TaggedAxis{AxisTag::label_stride_of(AxisTagLabel(label), points[i - 1]), points[i] / points[i - 1]});
  }
  for (SplittableShape* shape : shapes) NPU_TRY(shape->split_parts(plan));
  return {};
}

}  // namespace npu::shape
