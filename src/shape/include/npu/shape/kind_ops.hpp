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
#include <initializer_list>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "npu/axis/axis_index.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/attributes.hpp"
#include "npu/shape/shape.hpp"

namespace npu::element {
class ElementType;
}  // namespace npu::element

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
// The stream's walk over the RAM's layout: the projection of every class of
// both (reading, boundary 1; projection.hpp), its axes and its base as the
// offset. Projection errors pass through; a negative base aborts ("called
// `Result::unwrap()` on an `Err` value: TryFromIntError(())").
base::Result<StridedShape> from_projection(multishape::MultiShape ram, const multishape::MultiShape& stream);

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

// Exactly the labels of N, G, C, H, W (respectively N, H, W, G, C and
// N, H, G, C, W) in that order.
bool is_ngchw(const LabeledShape& shape);
bool is_nhwgc(const LabeledShape& shape);
bool is_nhgcw(const LabeledShape& shape);
// The sizes under `Width`, `Height` and `Batch` (`AxisSizeMap::size_of`).
base::Result<std::uint64_t> width(const LabeledShape& shape);
base::Result<std::uint64_t> height(const LabeledShape& shape);
base::Result<std::uint64_t> batch(const LabeledShape& shape);

// Folds the group axis into the channel axis: channel = group x channel
// (a missing channel fails with the `size_of` report, a product that
// overflows with "attempt to multiply with overflow"), then the group axis
// removed and the layouts N,G,C,H,W / N,H,W,G,C / N,H,G,C,W reordered to
// N,C,H,W / N,H,W,C / N,H,C,W. Another layout with a group axis fails with
// "<debug form> is not supported into_implicit_groups_shape"; one without
// is returned as it is.
base::Result<LabeledShape> into_implicit_groups_shape(const LabeledShape& shape);

// The output of a two-dimensional convolution: height and width by
// `alu::sliding_window_output_length` over the padded input (top and bottom,
// left and right; a padded length that overflows fails), the group axis
// removed, the channel set to `out_channels`. A missing height, width or
// channel fails with the `size_of` report.
base::Result<LabeledShape> conv2d_output_shape(const LabeledShape& input, std::uint64_t kernel_height,
                                               std::uint64_t kernel_width, std::uint64_t out_channels,
                                               const HeightWidth& stride, const Padding& padding,
                                               const HeightWidth& dilation);
}  // namespace labeled_shape

namespace tagged_shape {
// The tags and sizes with contiguous strides, offset 0; not checked.
StridedShape to_strided_shape(const TaggedShape& shape);

// The tagged form of the plain static kinds: a LabeledShape's letters, an
// UnlabeledShape's positions ("0_1", "1_1", ...), a TaggedShape, a
// DynamicTaggedShape made static, a StridedShape's tags and sizes. Other
// kinds fail with "cannot convert into OriginalShape from <debug form>".
base::Result<TaggedShape> try_from_shape(const Shape& shape);
// Contiguous row-major strides.
std::vector<std::uint64_t> strides(const TaggedShape& shape);
// Without the axes of size exactly 1 (size 0 stays).
TaggedShape remove_unit_axes(const TaggedShape& shape);
// Merges each axis into its inner neighbour when the two are one range:
// equal `Label` texts; `LabelStride` tags of one label whose outer stride is
// the inner size times the inner stride; any other pair when the tags are
// equal. The inner axis keeps its tag.
void merge_axes(TaggedShape& shape);
// `merge_axes`, then without the axes of size 1.
void normalize(TaggedShape& shape);
// Cuts the first axis tagged `tag` into an outer part and an inner part of
// `inner_size`, or fails with "split (axis_index: <tag debug>, inner_size:
// <n>) is not valid on shape(<shape debug>)"; on failure nothing changes.
base::Result<void> split(TaggedShape& shape, const AxisTag& tag, std::uint64_t inner_size);
// Makes an axis start at the row-major stride `stride`: the outermost axis
// with f <= stride < f x size is split, by position, with inner size
// stride / f. No such axis, or a stride that is no multiple of f, fails with
// "split target not found"; an axis size that the inner size does not
// divide fails as `split` does.
base::Result<void> split_at_stride(TaggedShape& shape, std::uint64_t stride);
// For each given axis in order: the first shape axis it cuts
// (`TaggedAxis::split_around`) is replaced by the pieces and the given axis
// (left out when of size 1), largest label stride first (stable).
void split_around_axes(TaggedShape& shape, std::span<const TaggedAxis> axes);
// One tag per factor of two of each size, outermost first: a `LabelStride`
// {l, s} of size 2^k gives strides s x 2^(k-1) down to s, any other tag
// repeats. A size that is not a power of two above 1 fails with "all the
// axes should have power-of-two size".
base::Result<std::vector<AxisTag>> to_bit_axis_tags(const TaggedShape& shape);
// No axes for one chip (cluster per chip); otherwise one axis of the count,
// tagged `Broadcast` or, without `broadcast`, `Dummy`.
TaggedShape chip_level(bool broadcast);
TaggedShape cluster_level(bool broadcast);
// The tagged view of a single-level MultiShape (`multi_shape_axis::
// to_tagged_axis` of each axis); another level count fails with
// "value.shape.keys().len() (<n>) != 1 (1)".
base::Result<TaggedShape> from_multi_shape(multishape::MultiShape shape);
// Removes the first axis tagged `tag`, or fails with "invalid index" and
// leaves the shape unchanged.
base::Result<void> remove_axis(TaggedShape& shape, const AxisTag& tag);
// The first axis tagged `tag` gets size ceil(size / divisor), computed
// without overflow; a zero divisor aborts with "attempt to divide by zero",
// a missing axis with "no axis tagged <tag>".
void div_ceil_axis(TaggedShape& shape, const AxisTag& tag, std::uint64_t divisor);
}  // namespace tagged_shape

namespace dynamic_tagged_shape {
// The same with `multi_shape_axis::to_dynamic_tagged_axis`.
base::Result<DynamicTaggedShape> from_multi_shape(multishape::MultiShape shape);
// The symbolic tagged form of the unlabeled and tagged kinds (positions as
// tags, as above); other kinds fail with "cannot convert into OriginalShape
// from <debug form>".
base::Result<DynamicTaggedShape> try_from_shape(const Shape& shape);
// As the static routines; the size becomes `SymExpr::div_ceil(size, divisor)`.
base::Result<void> remove_axis(DynamicTaggedShape& shape, const AxisTag& tag);
void div_ceil_axis(DynamicTaggedShape& shape, const AxisTag& tag, const SymExpr& divisor);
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
// Tagged views of MultiShape axes, with the tag of `multishape::tagged_axis`:
// a `Tile` axis labelled "#" is `Broadcast`; a padding-only pack `Dummy`; a
// `SymAxis` keeps its own tag; any other axis takes the tag of its
// `label_stride_tag`.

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
// The axis at an axis index of the flat sequence (`axis`); null past the
// last axis.
const TaggedAxis* axis_at(const BufferShape& shape, axis::AxisIndex index);
// The axis at `BufferShape::position_of_tag`: the first axis tagged `tag`;
// null when no axis carries it.
const TaggedAxis* axis_with_tag(const BufferShape& shape, const AxisTag& tag);

// The flat position of the first in-slice or tail axis of size above 1 (one
// past the tail when there is none).
std::size_t slice_major_axis_index(const BufferShape& shape);
// Drops the axes of size 1 from each list.
void remove_unit_axes(BufferShape& shape);

// The tail volume raised to a multiple of `tail_shape_alignment` (not raised
// when the alignment is 0).
std::uint64_t aligned_tail_volume(const BufferShape& shape);

// The product of the sizes, each raised to the power of two at least it (0
// and 1 count as 1); 1 for none. A size above 2^63, or a product beyond 64
// bits, aborts ("attempt to multiply with overflow").
std::uint64_t power_of_two_aligned_volume(std::span<const TaggedAxis> axes);
// The in-slice volume times the aligned tail volume.
std::uint64_t slice_volume(const BufferShape& shape);
// The power-of-two aligned volumes of the chip, cluster and partitioning
// parts, times the in-slice volume, times the aligned tail volume. Products
// beyond 64 bits abort ("attempt to multiply with overflow").
std::uint64_t aligned_volume(const BufferShape& shape);
// The sizes of the chip, cluster and partitioning axes, in that order.
std::vector<std::uint64_t> leading_parts_sizes(const BufferShape& shape);
// Every axis in flat order as one strided list, base 0 (a logical view): the
// chip, cluster and partitioning axes row-major over their plain sizes times
// the slice volume, the in-slice axes row-major times the aligned tail volume,
// the tail row-major from 1.
StridedAxes to_axes(const BufferShape& shape);
// Every axis's size in flat order, the last one raised to a multiple of
// `tail_shape_alignment` (an alignment of 0 aborts when there is an axis:
// "attempt to divide by zero"); `dims` without the raising.
std::vector<std::uint64_t> sizes(const BufferShape& shape);
std::vector<std::uint64_t> dims(const BufferShape& shape);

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

// The hardware invariants, in order: the power-of-two aligned volume of the
// chip part against `num_chips`, of the cluster part against `num_clusters`,
// of the partitioning part against `num_slices` (`global_config()`); the
// first that fails is the comparison report.
base::Result<void> check_partitioning(const BufferShape& shape);
// `check_partitioning` whose failure is wrapped with the shape's display
// form, the check's report as the cause.
base::Result<void> check_partitioning_of(const BufferShape& shape);
// A buffer shape over the configured chips and clusters: one `Dummy` chip
// axis of `num_chips` when there are at least two (else none), the same for
// the clusters, then the given parts; `check_partitioning_of` decides.
base::Result<BufferShape> with_configured_parts(TaggedShape partitioning_shape, TaggedShape in_slice_shape,
                                                TaggedShape tail_shape, std::uint64_t tail_shape_alignment);
// Bytes of `aligned_volume` elements: half a byte each for `RawInt4` and
// `Int4` (the last half byte counted whole), else the element's byte size
// (which refuses `RawInt5` and `RawInt9`).
std::uint64_t size_in_bytes(const BufferShape& shape, const element::ElementType& type);
// Merges continuous axes inside each part, then, when the tail volume is a
// multiple of the alignment (0 aborts: "attempt to calculate the remainder
// with a divisor of zero"), folds every innermost in-slice axis that
// continues the outermost tail axis into it.
void merge_axes(BufferShape& shape);
BufferShape merged(const BufferShape& shape);
// The size of the selected axis of one slice (in-slice then tail axes) and
// its stride inside the slice; a selector that selects nothing fails with
// "invalid axis", `End` aborts (index out of bounds). An alignment of 0
// aborts.
base::Result<std::pair<std::uint64_t, std::uint64_t>> slice_axis_size_and_stride(const BufferShape& shape,
                                                                                 const axis::AxisSelector& selector);
// Whether the two shapes hold the same in-slice axes once both are cut at
// their common split points (the tail of `b` taken over when the aligned
// tail volumes agree), axes of size 1 left out, in tag then size order.
base::Result<bool> is_in_slice_equivalent(const BufferShape& a, const BufferShape& b);
// Every axis filed under its label text, each list largest tag stride first
// (stable; a tag without an integer stride counts 1). A tag without label
// aborts.
std::map<std::string, std::vector<TaggedAxis>> axes_by_label(const BufferShape& shape);

// Gives the shape the tail alignment `alignment`, moving to the tail every
// in-slice axis whose dense stride is not a multiple of it (and back), until
// nothing changes. A current or new alignment of 0 aborts.
void realign_tail(BufferShape& shape, std::uint64_t alignment);

}  // namespace buffer_shape

// ---------------------------------------------------------------------------
// Projection and buffer-strided shapes: the five parts of a buffer shape,
// each axis with its own stride and each part with a base.

namespace projection_shape {

// Tags and sizes kept, strides and bases dropped, alignment kept.
BufferShape to_buffer_shape(const ProjectionShape& shape);
// The sizes and canonical strides of `to_buffer_shape` (the shape's own
// strides and bases are not used), offset 0.
StridedLayout to_strided_layout(const ProjectionShape& shape);
// `buffer_shape::aligned_volume` of `to_buffer_shape`, and the in-slice
// volume times the aligned tail volume (an alignment of 0 aborts), over the
// parts in place.
std::uint64_t aligned_volume(const ProjectionShape& shape);
std::uint64_t aligned_slice_volume(const ProjectionShape& shape);
// `buffer_shape::to_axes` of `to_buffer_shape`, over the parts in place.
StridedAxes to_axes(const ProjectionShape& shape);
// Every axis, chip to tail, with its own stride; base 0.
StridedAxes to_strided_axes(const ProjectionShape& shape);
// The outermost in-slice axis, or "in-slice shape should have at least one
// axis (shape: <display>)".
base::Result<StridedAxis> in_slice_outer_axis(const ProjectionShape& shape);
// The first partitioning axis whose tag is `tag` or has its label. A tag
// without an integer stride aborts; a stride other than 1 fails with "inner
// axis tag should have stride 1(tag: <display>)", no such axis with "shape
// should have outer axis at partitioning position (shape: <display>)".
base::Result<StridedAxis> partitioning_axis_of(const ProjectionShape& shape, const AxisTag& tag);
// `project_strides` of each part, chip to tail, onto the strided shape
// without its unit axes (a negative offset aborts); the first failure is
// the result. The parts are restrided in place.
base::Result<void> check_projection_in_place(ProjectionShape& shape, const StridedShape& source);
// The same on a copy: the shape is not changed.
base::Result<void> check_projection(const ProjectionShape& shape, const StridedShape& source);

}  // namespace projection_shape

namespace buffer_strided_shape {

// The in-slice base; a non-zero base of another part ("assertion `left ==
// right` failed" with the base and 0), or a negative in-slice base
// ("assertion failed: offset >= 0"), fails. The plain forms abort with the
// report's message.
base::Result<std::uint64_t> try_offset(const BufferStridedShape& shape);
std::uint64_t offset(const BufferStridedShape& shape);
// The sizes and own strides of every axis, chip to tail (a negative stride
// fails with "Only supports stride >= 0, but got <stride>"), and `offset`.
base::Result<StridedLayout> try_to_strided_layout(const BufferStridedShape& shape);
StridedLayout to_strided_layout(const BufferStridedShape& shape);
// The spanned extent: offset + 1 + the sum of (size - 1) x stride over every
// axis, computed exactly. A result beyond 64 bits fails with "attempt to add
// with overflow", one below 0 with "attempt to subtract with overflow".
base::Result<std::uint64_t> try_volume(const BufferStridedShape& shape);
std::uint64_t volume(const BufferStridedShape& shape);

}  // namespace buffer_strided_shape

// The axis at a flat position of the five parts, chip to tail; null past the
// last axis.
const StridedAxis* axis_at(const ProjectionShape& shape, std::size_t position);
StridedAxis* axis_at_mut(ProjectionShape& shape, std::size_t position);
const StridedAxis* axis_at(const BufferStridedShape& shape, std::size_t position);
StridedAxis* axis_at_mut(BufferStridedShape& shape, std::size_t position);

// ---------------------------------------------------------------------------
// Between buffer shapes and MultiShapes.

namespace multi_shape {

// The buffer shape of a lowered MultiShape: named aliases removed and every
// class normalised (`canonicalize`, whose failure is the result), padded
// packs of the level classes split off, the chip, cluster, partitioning and
// register-row classes as leaf tagged axes, and the innermost `InSlice` axes
// taken into the tail until its padded volume is a multiple of
// `tail_alignment` (0 aborts). A shape that fails `check_partitioning` fails
// with the built shape's display form, the check's report as its cause.
base::Result<BufferShape> to_buffer_shape(multishape::MultiShape shape);
// `buffer_shape_to_multi_shape` with `plain` set.
multishape::MultiShape from_buffer_shape(BufferShape shape);

}  // namespace multi_shape

// The MultiShape of a buffer shape: the chip and cluster parts as `Chip` and
// `Cluster` classes (only for at least two chips, respectively clusters, in
// `global_config()`), the partitioning part as `Partitioning`, each of those
// axes padded to a power of two; the in-slice axes and the tail folded into
// one pack padded to the aligned tail volume as `InSlice`. Untagged axes are
// labelled by their part (CHIP, CL, P, H, T) and position. Built plain, or
// with every axis marked when `plain` is clear; `tail_alignment` kept.
multishape::MultiShape buffer_shape_to_multi_shape(BufferShape shape, bool plain);

// Split shapes: a buffer shape with split axes in front.
namespace split_shape {

// A copy of the buffer shape; with `with_split`, the split axes go before the
// in-slice axes.
BufferShape to_buffer_shape(const SplitShape& shape, bool with_split);
// The split axes row-major, every stride times `buffer_shape::aligned_volume`
// of the inner shape, then `buffer_shape::to_axes` of it. A stride beyond the
// signed 64-bit range aborts.
std::vector<StridedAxis> strided_axes(const SplitShape& shape);
// The sizes and strides of `strided_axes`, offset 0.
StridedLayout to_strided_layout(const SplitShape& shape);

}  // namespace split_shape

namespace split_dram_shape {

// The split axes as stored, the inner inter-chip axes with contiguous
// strides scaled by the inner extent, the inner intra-chip axes as stored;
// no offset is carried.
std::vector<StridedAxis> axes_across_chips(const SplitDramShape& shape);
// 0 when an axis across chips has size 0, else 1 + the sum of (size - 1) x
// stride over them: neither offset enters.
std::uint64_t volume(const SplitDramShape& shape);

}  // namespace split_dram_shape

// ---------------------------------------------------------------------------
// Axis-list steps.

// Every stride of the lists in order, as unsigned values; a negative one
// aborts ("Only supports stride >= 0, but got <stride>").
std::vector<std::uint64_t> nonnegative_strides(std::initializer_list<std::span<const StridedAxis>> lists);
// The same over the five parts of a strided five-part shape, chip to tail.
std::vector<std::uint64_t> component_strides(const ProjectionShape& shape);
std::vector<std::uint64_t> component_strides(const BufferStridedShape& shape);
// {LabelStride {decimal text of first + i, 1}, size i} for each size, or the
// report of the first size that is not a non-negative constant.
base::Result<std::vector<TaggedAxis>> positional_tagged_axes(std::span<const SymExpr> sizes, std::uint64_t first);
// `first` when given, the position of the first axis tagged `tag` when given
// and present, `last` when given, in that order.
std::vector<std::uint64_t> tag_boundary_positions(std::span<const StridedAxis> axes, const std::optional<AxisTag>& tag,
                                                  std::optional<std::uint64_t> first, std::optional<std::uint64_t> last);
// The tag of each axis, in order.
std::vector<AxisTag> axis_tags(std::span<const TaggedAxis> axes);
// Of two axes (outer first), those whose size is not 1, in order.
std::vector<TaggedAxis> non_unit_axes(const TaggedAxis& outer, const TaggedAxis& inner);
// The classes of the map that are among `classes`, in the map's order, each
// with its axis list.
std::vector<std::pair<multishape::AxisClass, const std::vector<multishape::MultiShapeAxis>*>> class_entries_in(
    const multishape::ClassMap& map, std::span<const multishape::AxisClass> classes);
// The axes whose stride is a multiple of `divisor` (signed remainder 0), and
// the others, each in order. A divisor of 0 with an axis aborts ("attempt to
// calculate the remainder with a divisor of zero"), and so does the least
// stride with -1.
std::pair<std::vector<StridedAxis>, std::vector<StridedAxis>> partition_by_stride_divisibility(
    std::span<const StridedAxis> axes, std::int64_t divisor);

}  // namespace npu::shape
