// MultiShape: class access through deep indices, and the read-only queries.
//
// A deep index addresses an axis inside one class: the first position selects
// an axis of the class's list, each further one descends into the axes of a
// `Packdram`'s sub-shape or an `UnSlide`'s windows. The walkers take the
// index as a view, so a caller's array serves as well as a `DeepIndex`.
//
// The lookups allocate nothing on success. Their failures are error reports:
//   an empty index             "deep_index.is_empty() (true) != false (false)"
//   a position past the list   "index out of bounds: the len is 2 but the index is 3"
//   descending through an axis that nests nothing
//                              "deep_index.is_empty() (false) != true (true)" (axis lookups)
//                              "axis.is_pack() || axis.is_unslide() (false) != true (true)" (list lookups)
//   an absent class            the class error of `MultiShape::class_entry`
//                              (`axis_at_mut`, `sub_shape_at`; `axis_at` reads it as an empty list)
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/axis/axis_index.hpp"
#include "npu/base/error.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::element {
class ElementType;
}

namespace npu::multishape {

using DeepIndex = std::vector<std::uint64_t>;
using DeepIndexView = std::span<const std::uint64_t>;

// An axis of a list with its position there.
struct PositionedAxis {
  std::uint64_t position = 0;
  const MultiShapeAxis* axis = nullptr;
};

// An axis open for editing together with the shape's packing.
struct AxisEntry {
  MultiShapeAxis& axis;
  Packing& packing;
};

// -- Walkers over one axis list (the index is consumed from its front) ------

base::Result<const MultiShapeAxis*> find_deep_axis(std::span<const MultiShapeAxis> axes, DeepIndexView index);
base::Result<MultiShapeAxis*> find_deep_axis_mut(std::vector<MultiShapeAxis>& axes, DeepIndexView index);
// The list the index leads to; an empty index gives `axes` itself.
base::Result<std::vector<MultiShapeAxis>*> find_deep_sub_shape(std::vector<MultiShapeAxis>& axes, DeepIndexView index);

// -- Class lookups -------------------------------------------------------------

std::vector<AxisClass> classes(const MultiShape& shape);
// The class's list as a [begin, end) pair of pointers: equal when absent.
std::pair<const MultiShapeAxis*, const MultiShapeAxis*> axes_range(const MultiShape& shape, AxisClass cls);
// An absent class counts as an empty list.
base::Result<const MultiShapeAxis*> axis_at(const MultiShape& shape, AxisClass cls, DeepIndexView index);
base::Result<AxisEntry> axis_at_mut(MultiShape& shape, AxisClass cls, DeepIndexView index);
// The axis list the index leads to (the class's own for an empty index).
base::Result<ClassEntry> sub_shape_at(MultiShape& shape, AxisClass cls, DeepIndexView index);

// Every axis list of the class in pre-order: the class's own list with the
// empty index, then each nested list (of a `Packdram` or `UnSlide`, in list
// order) followed at once by the lists nested in it. Absent class: one empty
// list.
struct IndexedAxisList {
  DeepIndex index;
  std::span<const MultiShapeAxis> axes;
};
std::vector<IndexedAxisList> sub_shapes_with_indices(const MultiShape& shape, AxisClass cls);

// -- Deep-index builders ------------------------------------------------------

DeepIndex push_and_return(DeepIndex index, std::uint64_t position);
// The index without its last position, and that position; an empty index
// aborts.
std::pair<DeepIndex, std::uint64_t> split_last_position(DeepIndex index);
// A one-position index; a negative position widens with its sign (so it is
// past the end of any list).
DeepIndex deep_index_of(std::int32_t position);
DeepIndex deep_index_of_position(std::uint64_t position);

// -- Axis builders -------------------------------------------------------------

// `Axis` of kind `Orig`, offset 0: tag `LabelStride` {the tag's label, its
// label stride}. A tag without label aborts.
MultiShapeAxis axis_from_tag_and_size(const AxisTag& tag, std::uint64_t size);
MultiShapeAxis axis_from_tagged_axis(axis::TaggedAxis&& tagged);
// The static axis when offset and size are non-negative constants.
std::optional<OffsetAxis> to_offset_axis(const SymOffsetAxis& axis);

// -- Queries -------------------------------------------------------------------

// Top-level axes summed over all classes.
std::size_t num_axes(const MultiShape& shape);
// Products of sizes, padding included (1 for an absent or empty class). An
// overflowing product aborts ("attempt to multiply with overflow").
std::uint64_t class_volume(const MultiShape& shape, AxisClass cls);
std::uint64_t in_slice_volume(const MultiShape& shape);
// The product of the valid sizes of the class's top-level `Tile` axes.
std::uint64_t tile_volume(const MultiShape& shape, AxisClass cls);
// The bytes of a tensor of this shape: the product of every class volume
// through `ElementType::codegen_size_in_bytes_with_length`.
std::uint64_t shape_size_in_bytes(const MultiShape& shape, const element::ElementType& type);
// The i-th leaf axis (`leaf_axes_of_list` over every class in map order); a
// position past the leaves aborts.
const MultiShapeAxis& leaf_axis_at(const MultiShape& shape, axis::AxisIndex i);
// Both a `Partitioning` and an `InSlice` class.
bool is_lowered_shape(const MultiShape& shape);

}  // namespace npu::multishape
