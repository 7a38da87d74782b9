// Operations of single shape kinds, grouped by kind (`strided_shape::from_axes`
// is the strided kind's constructor, `dram_shape::volume` the DRAM kind's
// volume). The `Shape` queries and conversions (`queries.hpp`) call them.
//
// Sizes, volumes and offsets are unsigned 64-bit; strides of strided axes are
// signed. Products and sums that overflow abort ("attempt to multiply with
// overflow"); a stride that must be non-negative and is not aborts with
// "Only supports stride >= 0, but got <stride>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <utility>
#include <vector>

#include "npu/axis/axis_index.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/shape.hpp"

namespace npu::shape {

// Where each element lies in a flat element buffer: element (i0, i1, ...) at
// offset + the sum of ik x strides[k].
struct StridedLayout {
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint64_t> strides;
  std::uint64_t offset = 0;
  NPU_FIELDS(StridedLayout, sizes, strides, offset)
  friend bool operator==(const StridedLayout&, const StridedLayout&) = default;
};

// ---------------------------------------------------------------------------
// Strided shapes. The constructors keep strides non-negative; a shape read,
// copied or projected is not re-checked.

namespace strided_shape {

// Tags and sizes kept, contiguous row-major strides, offset 0. A stride of
// 2^63 or more aborts with "called `Result::unwrap()` on an `Err` value:
// Negative strides are not supported.".
StridedShape from_tagged_axes(std::span<const TaggedAxis> axes);
// The axes in the order given, offset 0; a negative stride aborts as above.
StridedShape from_axes(std::vector<StridedAxis> axes);
// "Negative strides are not supported." when a stride is below 0.
base::Result<void> check_strides(const StridedShape& shape);
// Without the axes of size 0 or 1; order and offset kept.
StridedShape remove_unit_axes(const StridedShape& shape);
// Largest stride first, stable.
void sort_axes_by_stride(StridedShape& shape);
std::vector<TaggedAxis> to_tagged_axes(const StridedShape& shape);
// The element positions spanned: 0 when a size is 0, else offset + 1 + the
// sum of (size - 1) x stride. A negative stride aborts.
std::uint64_t volume(const StridedShape& shape);

}  // namespace strided_shape

namespace dynamic_strided_shape {

// The strided volume of the axes made static; a size or stride that is not
// a constant aborts with "DynamicStridedShape::volume() is called with
// non-static axes".
std::uint64_t volume(const DynamicStridedShape& shape);
// Offset 0 and, with a final axis {1, stride 1} appended, every stride a
// positive-or-symbolic expression equal to the simplified product of the
// next axis's size and stride.
bool is_contiguous(const DynamicStridedShape& shape);

}  // namespace dynamic_strided_shape

// ---------------------------------------------------------------------------
// Labeled and tagged shapes.

namespace labeled_shape {
// `Label` tags with the layout letters, contiguous strides, offset 0; the
// strides are not checked.
StridedShape to_strided_shape(const LabeledShape& shape);
}  // namespace labeled_shape

namespace tagged_shape {
// The tags and sizes with contiguous strides, offset 0; not checked.
StridedShape to_strided_shape(const TaggedShape& shape);
// The tagged view of a single-level MultiShape (`multi_shape_axis::
// to_tagged_axis` of each axis); another level count fails with
// "value.shape.keys().len() (<n>) != 1 (1)".
base::Result<TaggedShape> from_multi_shape(multishape::MultiShape shape);
}  // namespace tagged_shape

namespace dynamic_tagged_shape {
// The same with `multi_shape_axis::to_dynamic_tagged_axis`.
base::Result<DynamicTaggedShape> from_multi_shape(multishape::MultiShape shape);
}  // namespace dynamic_tagged_shape

// ---------------------------------------------------------------------------
// Unlabeled shapes.

namespace unlabeled_shape {

// The product of the sizes; 1 for none.
std::uint64_t volume(const UnlabeledShape& shape);
// The size at a position; past the end aborts.
std::uint64_t size_at(const UnlabeledShape& shape, axis::AxisIndex index);
// The output of an N-dimensional convolution over batch, channel and the
// spatial axes: batch kept, channel = `out_channels`, each spatial axis by
// `alu::sliding_window_output_length` of (size + both pads, kernel, stride,
// dilation). Fewer than two axes, or a list shorter than the spatial rank,
// aborts (index out of bounds).
UnlabeledShape conv_output_shape(const UnlabeledShape& input, std::span<const std::uint64_t> kernel,
                                 std::uint64_t out_channels, std::span<const std::uint64_t> stride,
                                 std::span<const std::pair<std::uint64_t, std::uint64_t>> padding,
                                 std::span<const std::uint64_t> dilation);

}  // namespace unlabeled_shape

namespace dynamic_unlabeled_shape {

// Each size as a number; the first that is not fails the conversion.
base::Result<UnlabeledShape> to_static(const DynamicUnlabeledShape& shape);
// The simplified product of the sizes (Const(1) for none).
SymExpr sym_volume(const DynamicUnlabeledShape& shape);
// The symbolic volume as a number; a product that is not a non-negative
// constant aborts ("called `Result::unwrap()` on an `Err` value: ...").
std::uint64_t volume(const DynamicUnlabeledShape& shape);

}  // namespace dynamic_unlabeled_shape

// ---------------------------------------------------------------------------
// Tagged views of MultiShape axes. The tag: a `Tile` axis labelled "#" is
// `Broadcast`; a padding-only pack `Dummy`; a `SymAxis` keeps its own tag;
// any other axis takes the tag of its `label_stride_tag`.

namespace multi_shape_axis {

AxisTag tagged_view_tag(const multishape::MultiShapeAxis& axis);
// Size with padding.
TaggedAxis to_tagged_axis(const multishape::MultiShapeAxis& axis);
// The valid (data) size.
TaggedAxis to_valid_tagged_axis(const multishape::MultiShapeAxis& axis);
// The symbolic size with padding.
DynamicTaggedAxis to_dynamic_tagged_axis(const multishape::MultiShapeAxis& axis);

}  // namespace multi_shape_axis

// ---------------------------------------------------------------------------
// DRAM shapes. The intra-chip extent X is the strided volume of the
// intra-chip axes; inter-chip axes get contiguous strides scaled by X.

namespace dram_shape {

// The inter-chip axes, then the intra-chip axes.
struct Axes {
  std::span<const TaggedAxis> inter_chip;
  std::span<const StridedAxis> intra_chip;
};

// One `Dummy` inter-chip axis of `global_config().num_chips` over a copy of
// the strided shape.
DramShape from_strided_shape(StridedShape intra_chip);
std::uint64_t intra_chip_extent(const DramShape& shape);
// The inter-chip axes with strides scaled by X, then the intra-chip axes;
// the intra-chip offset.
StridedShape to_strided_shape_across_chips(const DramShape& shape);
// X times the product of the inter-chip sizes.
std::uint64_t volume(const DramShape& shape);
// Inter-chip then intra-chip sizes, the strides of the across-chips form
// (a negative intra-chip stride aborts), the intra-chip offset.
StridedLayout to_strided_layout(const DramShape& shape);
Axes axes(const DramShape& shape);
// Inter-chip sizes, then intra-chip sizes.
std::vector<std::uint64_t> sizes(const DramShape& shape);

}  // namespace dram_shape

// ---------------------------------------------------------------------------
// Buffer shapes. The flat order of the axes is chip, cluster, partitioning,
// in-slice, tail, each list outermost first. Within a slice the in-slice axes
// step over whole tails, the tail padded to a multiple of
// `tail_shape_alignment`.

namespace buffer_shape {

// The total number of axes of the five lists.
std::size_t num_axes(const BufferShape& shape);
// The axis at a flat position; null past the last axis.
const TaggedAxis* axis(const BufferShape& shape, std::size_t position);
TaggedAxis* axis_mut(BufferShape& shape, std::size_t position);
// The same; a position past the last axis aborts at the caller's location
// ("called `Option::unwrap()` on a `None` value").
const TaggedAxis& axis_or_abort(const BufferShape& shape, std::size_t position,
                                std::source_location location = std::source_location::current());

// The flat position of the first in-slice or tail axis of size above 1 (one
// past the tail when there is none).
std::size_t slice_major_axis_index(const BufferShape& shape);
// Drops the axes of size 1 from each list.
void remove_unit_axes(BufferShape& shape);

// The tail volume raised to a multiple of `tail_shape_alignment` (not raised
// when the alignment is 0).
std::uint64_t aligned_tail_volume(const BufferShape& shape);

// The in-slice axes then the tail axes: the tail row-major from stride 1, the
// in-slice axes row-major from the aligned tail volume; offset 0. An
// alignment of 0 aborts ("attempt to divide by zero").
StridedShape in_slice_strided_shape(const BufferShape& shape);

// The five lists with their canonical strides (bases 0, alignment kept): the
// tail row-major from 1, the in-slice axes row-major from the aligned tail
// volume, then the partitioning, cluster and chip axes, each innermost first
// taking the running stride and multiplying it by its size raised to a power
// of two (0 and 1 count as 1).
ProjectionShape component_shapes(const BufferShape& shape);
ProjectionShape into_component_shapes(BufferShape&& shape);
// The sizes and canonical strides of every axis in flat order, offset 0.
StridedLayout to_strided_layout(const BufferShape& shape);

enum class TailForm : std::uint8_t {
  // One axis of the aligned tail volume (a lone tail axis keeps its tag).
  Aligned,
  // One untagged axis of the plain tail volume; a lone tail axis stays.
  Plain,
};
// Replaces the tail by one axis.
void collapse_tail(BufferShape& shape, TailForm form);

// Gives the shape the tail alignment `alignment`, moving to the tail every
// in-slice axis whose dense stride is not a multiple of it (and back), until
// nothing changes. A current or new alignment of 0 aborts.
void realign_tail(BufferShape& shape, std::uint64_t alignment);

}  // namespace buffer_shape

namespace split_dram_shape {

// The split axes as stored, the inner inter-chip axes with contiguous
// strides scaled by the inner extent, the inner intra-chip axes as stored;
// no offset is carried.
std::vector<StridedAxis> axes_across_chips(const SplitDramShape& shape);
// 0 when an axis across chips has size 0, else 1 + the sum of (size - 1) x
// stride over them: neither offset enters.
std::uint64_t volume(const SplitDramShape& shape);

}  // namespace split_dram_shape

}  // namespace npu::shape
