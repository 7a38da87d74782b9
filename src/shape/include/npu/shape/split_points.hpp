// Split points: bringing several shapes to one common cut of their axes, so
// that for every label each shape's axes of that label start and end at the
// same label strides.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/base/error.hpp"
#include "npu/shape/shape.hpp"

namespace npu::shape {

// A shape that takes part in a common cut.
class SplittableShape {
 public:
  virtual ~SplittableShape() = default;
  // The shape's axes as one list.
  virtual std::vector<TaggedAxis> all_axes() const = 0;
  // Cuts the shape's axes by the plan: `LabelStride` axes, each label's run
  // by increasing stride.
  virtual base::Result<void> split_parts(std::span<const TaggedAxis> plan) = 0;
};

// A BufferShape taking part, through its own `all_axes` and `split_parts`.
class SplittableBufferShape final : public SplittableShape {
 public:
  explicit SplittableBufferShape(BufferShape& shape) : shape_(shape) {}
  std::vector<TaggedAxis> all_axes() const override { return shape_.all_axes(); }
  base::Result<void> split_parts(std::span<const TaggedAxis> plan) override {
    shape_.split_parts(plan);
    return {};
  }

 private:
  BufferShape& shape_;
};

// The points of one label's axes: each axis's label stride (1 for a tag
// without an integer stride) and stride x size, ascending, without repeats.
// Each point must divide the next, else "Condition failed:
// `points.iter().tuple_windows().all(|(a, b)| b % a == 0)`". A point of 0
// aborts ("attempt to calculate the remainder with a divisor of zero").
base::Result<std::vector<std::uint64_t>> split_points(std::span<const TaggedAxis> axes);

// Collects the labelled axes of every shape (labels in `excluded` left
// alone), grouped by label in order of first appearance; forms each label's
// plan from its points ({LabelStride {label, a}, b / a} for neighbouring
// points a, b) and cuts every shape, in order, by the joined plan. A label
// whose points fail changes no shape; a shape's failure is returned, the
// shapes before it keeping their cut.
base::Result<void> split_shapes_at_common_points(std::span<SplittableShape* const> shapes,
                                                 std::span<const std::string_view> excluded = {});

}  // namespace npu::shape
