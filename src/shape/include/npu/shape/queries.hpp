// Queries and conversions of shapes: one dispatch over the fifteen kinds.
//
// Axis order (every query that numbers or lists axes): a LabeledShape's map
// entries; the size or axis lists of the plain kinds; the five levels chip,
// cluster, partitioning, in-slice, tail of the hardware-level kinds; a
// MultiShape's entries level by level; SplitShape's split axes, then its
// buffer's; DramShape's inter-chip, then intra-chip axes; SplitDramShape's
// split axes, then its DRAM axes. A WrappedScalarShape has none.
//
//   ndim, index, index_mut, set_sizes          axis count and sizes
//   sizes, dims, strides, stride                size and stride lists
//   to_symbolic_sizes, sizes_as_symbolic,       the same as SymExpr
//   symbolic_size
//   volume, sizes_product, element_count        element counts (no size list
//   symbolic_volume, symbolic_element_count     is built for the numeric ones)
//   try_volume, try_to_strided_layout           fallible: the abort text as
//                                               the failure
//   size_in_bytes, packed_size_in_bytes         byte sizes by element type
//   iter_axes, axis_size_by_tag, chip_axes, slice_major_axis_index, aligned_slice_volume,
//   is_contiguous
//   labels, axis_index_of_label,                axis lookups (lookups.cpp)
//   axis_index_of_tag, symbolic_size_of_tag
//   to_static_shape, to_strided_layout, to_strided_shape,
//   to_strided_shape_across_chips, to_strided_axes, to_buffer_shape,
//   to_tagged_shape, to_dynamic_tagged_shape, to_multi_shape, to_dram_shape,
//   split_tactic, is_lowered_shape              conversions
//   as_labeled, as_strided, ... (and _mut)      kind-checking accessors
//
// A kind a query does not serve aborts with the query's text ("WrappedScalarShape
// does not support index", "not implemented: Unimplemented for Shape kind,
// SplitDramShape", ...) or, for the fallible ones, returns an error report
// naming the shape.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "npu/axis/axis_index.hpp"
#include "npu/base/check.hpp"
#include "npu/base/error.hpp"
#include "npu/base/ndarray.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/shape.hpp"

namespace npu::element {
class ElementType;
}  // namespace npu::element

namespace npu::shape {

// ---------------------------------------------------------------------------
// Axes and sizes.

// Never aborts.
std::size_t ndim(const Shape& shape);
// The size of the axis at a position (full width: positions above 255 are
// addressable); past the end aborts.
const std::uint64_t& index(const Shape& shape, std::size_t position);
inline const std::uint64_t& index(const Shape& shape, axis::AxisIndex position) {
  return index(shape, std::size_t{position.value});
}
std::uint64_t& index_mut(Shape& shape, std::size_t position);
inline std::uint64_t& index_mut(Shape& shape, axis::AxisIndex position) {
  return index_mut(shape, std::size_t{position.value});
}
// Writes every size through `index_mut`; a length other than `ndim` fails
// with "invalid new sizes: self.ndim() (<n>) != sizes.len() (<m>)" and leaves
// the shape unchanged.
base::Result<void> set_sizes(Shape& shape, std::span<const std::uint64_t> sizes);

std::vector<std::uint64_t> sizes(const Shape& shape);
std::vector<std::uint64_t> dims(const Shape& shape);
// The symbolic sizes of the dynamic kinds, the `dims` (respectively `sizes`)
// of the others as constants (the symbolic dims and sizes of a shape).
std::vector<SymExpr> to_symbolic_sizes(const Shape& shape);
std::vector<SymExpr> sizes_as_symbolic(const Shape& shape);
SymExpr symbolic_size(const Shape& shape, std::size_t position);

// A StridedShape's strides (negative aborts); row-major strides of `sizes`
// for the others.
std::vector<std::uint64_t> strides(const Shape& shape);
std::optional<std::uint64_t> stride(const Shape& shape, std::size_t position);

// ---------------------------------------------------------------------------
// Element counts and bytes.

// The element positions the storage spans.
std::uint64_t volume(const Shape& shape);
// The same, or the report whose message is the text `volume` aborts with (a
// size that is not a constant, a symbolic size product too large to
// simplify, a negative stride, overflow, a kind whose volume is not built
// yet).
base::Result<std::uint64_t> try_volume(const Shape& shape);
// The plain product of the sizes.
std::uint64_t sizes_product(const Shape& shape);
// A StridedShape's size product, `volume` for the others.
std::uint64_t element_count(const Shape& shape);
SymExpr symbolic_volume(const Shape& shape);
SymExpr symbolic_element_count(const Shape& shape);
// The in-slice volume of the hardware-level kinds, none for the others.
std::optional<std::uint64_t> aligned_slice_volume(const Shape& shape);
// Bytes of `volume` elements: two 4-bit elements per byte.
std::uint64_t size_in_bytes(const Shape& shape, const element::ElementType& type);
// The same as code generation packs: `RawInt5` like the 4-bit types,
// `RawInt9` one byte each.
std::uint64_t packed_size_in_bytes(const Shape& shape, const element::ElementType& type);

// ---------------------------------------------------------------------------
// Tags and layout tests.

// The axes' tags in axis order.
std::vector<const AxisTag*> iter_axes(const Shape& shape);
// The size of the first axis, in `iter_axes` order, whose tag equals `tag`;
// none when no axis has it. The kinds `iter_axes` does not serve fail as it
// does.
std::optional<SymExpr> axis_size_by_tag(const Shape& shape, const AxisTag& tag);
// The axes spread over chips. A plain shape spreads over one `Dummy` axis of
// `num_chips`; a MultiShape over its `Chip` class seen as tagged axes, or, as
// the conversion from a buffer shape drops that class below two chips, over
// the one `Dummy` axis when it has none; a split DRAM shape over its inner
// shape's inter-chip axes. The other kinds without chip axes abort.
TaggedShape chip_axes(const Shape& shape);
base::Result<std::uint64_t> slice_major_axis_index(const Shape& shape);
bool is_contiguous(const Shape& shape);
// A DynamicUnlabeledShape, DynamicTaggedShape or DynamicStridedShape.
bool is_dynamic_shape(const Shape& shape);

// ---------------------------------------------------------------------------
// Axis lookups by layout letter and tag. Positions are in axis order, as
// the 8-bit `AxisIndex`: a position above 255 fails with "out of range
// integral type conversion attempted". A miss is a report; the dynamic
// kinds without tags abort.

// A LabeledShape's letters; a StridedShape's tags read as letters (a tag
// that is no letter aborts); a DramShape aborts ("not yet implemented");
// other kinds fail with "AxisSizeMap cannot be retreived".
base::Result<axis::LabelSet> labels(const Shape& shape);
// A miss fails with "<Variant> does not exist in <shape>.".
base::Result<axis::AxisIndex> axis_index_of_label(const Shape& shape, Label label);
// A LabeledShape reads the tag as a letter; an UnlabeledShape reads the
// tag's label as a position ("+1", "2"); the other kinds give the first axis
// whose tag is equal (a MultiShape searches its leaf axes, each of which must
// be a plain axis), or fail with "<tag> does not exist in <shape>".
base::Result<axis::AxisIndex> axis_index_of_tag(const Shape& shape, const AxisTag& tag);
// `symbolic_size` at the tag's position.
base::Result<SymExpr> symbolic_size_of_tag(const Shape& shape, const AxisTag& tag);

// ---------------------------------------------------------------------------
// Conversions. None changes the shape.

// Fails with "already static shape" for a static kind, or with the
// conversion's error for a size that is not a constant.
base::Result<Shape> to_static_shape(const Shape& shape);
// A MultiShape's layout is its projection onto itself
// (`multi_shape::to_strided_layout`, leaf flag clear), whose failure aborts
// as an unwrapped report.
StridedLayout to_strided_layout(const Shape& shape);
// The same, or the report whose message is the text `to_strided_layout`
// aborts with: a negative stride, a size that is not a constant, a
// DynamicStridedShape, strides beyond 64 bits, a failed projection.
base::Result<StridedLayout> try_to_strided_layout(const Shape& shape);
// The strided view of the plain and DRAM kinds; any other kind fails with
// "cannot convert into OriginalShape from <debug form>".
base::Result<StridedShape> to_strided_shape(const Shape& shape);
StridedShape to_strided_shape_across_chips(const Shape& shape);
StridedAxes to_strided_axes(const Shape& shape);
base::Result<BufferShape> to_buffer_shape(const Shape& shape);
base::Result<TaggedShape> to_tagged_shape(const Shape& shape);
base::Result<DynamicTaggedShape> to_dynamic_tagged_shape(const Shape& shape);
base::Result<multishape::MultiShape> to_multi_shape(const Shape& shape);
base::Result<DramShape> to_dram_shape(const Shape& shape);
base::Result<TaggedShape> split_tactic(const Shape& shape);
bool is_lowered_shape(const Shape& shape);
inline Shape from_tagged_shape(TaggedShape shape) { return Shape(std::move(shape)); }

// The record of the named kind, or "tensor shape(<display>) should be ...".
base::Result<const LabeledShape*> as_labeled(const Shape& shape);
base::Result<const UnlabeledShape*> as_unlabeled(const Shape& shape);
base::Result<const DynamicUnlabeledShape*> as_dynamic_unlabeled(const Shape& shape);
base::Result<const ProjectionShape*> as_projection(const Shape& shape);
base::Result<const StridedShape*> as_strided(const Shape& shape);
base::Result<const DynamicStridedShape*> as_dynamic_strided(const Shape& shape);
base::Result<const BufferShape*> as_buffer_shape(const Shape& shape);
base::Result<const SplitShape*> as_split(const Shape& shape);
base::Result<const DramShape*> as_dram(const Shape& shape);
base::Result<LabeledShape*> as_labeled_mut(Shape& shape);
base::Result<UnlabeledShape*> as_unlabeled_mut(Shape& shape);
base::Result<DynamicUnlabeledShape*> as_dynamic_unlabeled_mut(Shape& shape);
base::Result<ProjectionShape*> as_projection_mut(Shape& shape);
base::Result<StridedShape*> as_strided_mut(Shape& shape);
base::Result<DynamicStridedShape*> as_dynamic_strided_mut(Shape& shape);
base::Result<BufferShape*> as_buffer_shape_mut(Shape& shape);
base::Result<SplitShape*> as_split_mut(Shape& shape);
base::Result<DramShape*> as_dram_mut(Shape& shape);

// ---------------------------------------------------------------------------
// Views over existing memory.

// A view with the layout's sizes; empty strides mean row-major. `data` is
// the address of the first element (the offset is not applied).
template <class T>
base::NdView<T> array_view_from_layout(StridedLayout layout, const unsigned char* data) {
  if (layout.strides.empty()) layout.strides = base::detail::row_major_strides(layout.sizes);
  NPU_ASSERT_EQ(layout.strides.size(), layout.sizes.size());
  return base::NdView<T>(data, std::move(layout.sizes), std::move(layout.strides));
}
template <class T>
base::NdViewMut<T> array_view_mut_from_layout(StridedLayout layout, unsigned char* data) {
  if (layout.strides.empty()) layout.strides = base::detail::row_major_strides(layout.sizes);
  NPU_ASSERT_EQ(layout.strides.size(), layout.sizes.size());
  return base::NdViewMut<T>(data, std::move(layout.sizes), std::move(layout.strides));
}

}  // namespace npu::shape
