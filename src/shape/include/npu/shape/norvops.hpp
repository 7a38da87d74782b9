// Operations on strided axis lists: the axes of a `StridedShape`, outermost
// first, each {tag, size, stride}, the stride the distance in elements
// between neighbouring positions of that axis and the offset the flat
// position of the first element. The hardware-level code (shape-kind
// conversions, projections, stage models, verifiers, buffer routines) builds
// on them.
//
// Operations on an axis list change it in place. A selector that must name an
// axis and names none aborts with "called `Option::unwrap()` on a `None`
// value"; one that names the end of the list aborts as an index out of
// bounds. Products and sums that overflow abort with the checked-arithmetic
// texts ("attempt to multiply with overflow"); nothing wraps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/base/error.hpp"
#include "npu/isa/access_pattern.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/shape.hpp"
#include "npu/utils/indexer.hpp"

namespace npu::element {
class ElementType;
}  // namespace npu::element

namespace npu::shape::norvops {

using axis::AxisSelector;

// The bound on an axis made by merging when none is given.
inline constexpr std::uint64_t kDefaultMaxMergedSize = 65535;

// ---------------------------------------------------------------------------
// Building and retagging.

// The contiguous row-major form of a tagged shape: tags and sizes kept,
// innermost stride 1, each outer stride the product of the sizes inside it,
// offset 0.
inline StridedShape shape_from_axis_sizes(const TaggedShape& shape) {
  return strided_shape::from_tagged_axes(shape.inner);
}

// Axis i takes tag i; sizes, strides and offset are kept. A tag count other
// than the axis count fails with "expected <axes> tag(s) but got <tags>
// tag(s)" and the shape is dropped. The tags come as a list taken over, as the
// tags of tagged axes, or as `Label` tags of a labeled shape's letters in map
// order.
base::Result<StridedShape> with_axis_tags(StridedShape shape, std::vector<AxisTag> tags);
base::Result<StridedShape> with_axis_tags(StridedShape shape, std::span<const TaggedAxis> tags);
base::Result<StridedShape> with_axis_tags(StridedShape shape, const LabeledShape& tags);

// ---------------------------------------------------------------------------
// Axis edits.

// Splits the axis at `position` by `inner` (`StridedAxis::split`): the outer
// part at `position`, the inner part after it. A position past the list or a
// size that does not divide changes nothing; an axis of size 0 aborts.
void split_axis_at(std::vector<StridedAxis>& axes, std::size_t position, std::uint64_t inner);

// The outer and the inner part of a split of the selected axis.
struct SplitParts {
  StridedAxis& outer;
  StridedAxis& inner;
};

// The same for the selected axis; none when the selector names no axis or
// the size does not divide. The end of the list aborts.
std::optional<SplitParts> split_axis_by_selector(std::vector<StridedAxis>& axes, const AxisSelector& selector,
                                                 std::uint64_t inner);

// The sliding-window split of the selected axis: it becomes the frame axis
// {label + "/f", size - window + 1, stride} followed by the window axis
// {label + "/w", window, stride}; a tag without a label is kept for both. A
// window above size + 1 aborts ("assertion failed: window <= self.size + 1").
void slide_axis(std::vector<StridedAxis>& axes, const AxisSelector& selector, std::uint64_t window);

// Inserts {Label label, size, stride 0} before the selected axis, or at the
// end when the selector names none.
void insert_labeled_axis(std::vector<StridedAxis>& axes, const AxisSelector& selector, std::uint64_t size,
                         std::string_view label);

// `StridedAxis::scale_down` of the selected axis (stride x factor, size
// rounded up over the factor).
void scale_down_axis(std::vector<StridedAxis>& axes, const AxisSelector& selector, std::uint64_t factor);

// Every axis not named in `kept` loses its tag (becomes `None`); every name
// must name an axis of the list.
void keep_axis_tags(StridedShape& shape, std::span<const AxisSelector> kept);

// Every `Broadcast` axis gets stride 0.
std::vector<StridedAxis>& zero_broadcast_strides(std::vector<StridedAxis>& axes);

// Every stride becomes (bits x stride) / 8, truncating toward zero. The
// element form takes the element's bit width (4 for the packed 4-bit kinds;
// a kind without a byte size aborts) and returns it.
void scale_strides_to_bits(std::vector<StridedAxis>& axes, std::uint64_t bits);
std::uint64_t scale_strides_to_bits(std::vector<StridedAxis>& axes, const element::ElementType& element);

// Restates a layout of `bits`-wide elements so that one innermost step is
// one byte: offset and strides scaled as above; from 8 bits up (a multiple of
// 8) a new innermost axis {None, bits / 8, 1} holds the bytes of an element;
// below 8 the innermost axis packs its elements (its size x bits must be a
// multiple of 8, and the list must not be empty).
void to_byte_layout(StridedShape& shape, std::uint64_t bits);
void to_byte_layout(StridedShape& shape, const element::ElementType& element);

// ---------------------------------------------------------------------------
// Extent and density.

// 1 + the sum of (size - 1) x stride; 1 for no axes. A negative stride aborts
// with "stride shouldn't be negative: TryFromIntError(())", a size of 0 with
// "strided_extent of an axis of size 0: <axis>".
std::uint64_t strided_extent(std::span<const StridedAxis> axes);

// The tags of the factors of 2 of each axis, in order: an axis whose size
// has k trailing zero bits (64 for 0) gives k tags. A `LabelStride` of
// stride s gives the strides s x 2^(k-1), ..., 2s, s; an odd size aborts
// ("assertion failed: a label-stride axis of even size") and a stride past
// 64 bits too ("attempt to multiply with overflow"). Any other tag gives k
// copies of itself.
std::vector<AxisTag> power_of_two_axis_tags(std::span<const TaggedAxis> axes);

// Whether, after the leading axes of size 1, each axis's stride is the next
// inner axis's stride times its size (the innermost stride is free).
bool is_dense_after_leading_units(std::span<const StridedAxis> axes);

// The first position of the longest dense row-major suffix (innermost stride
// 1): n when the innermost stride is not 1, 0 when the whole list is dense.
std::size_t contiguous_suffix_start(std::span<const StridedAxis> axes);

// One past the last `SparseLabelStride` axis; 0 when there is none.
std::size_t sparse_axes_end(std::span<const StridedAxis> axes);

struct ChunkSplit {
  std::vector<StridedAxis> outer;
  std::vector<StridedAxis> inner;
  friend bool operator==(const ChunkSplit&, const ChunkSplit&) = default;
};

// The shortest dense innermost run (innermost stride 1) whose extent is a
// multiple of `alignment`, and the axes outside it. An innermost stride other
// than 1 leaves every axis outside. An alignment of 0 aborts when a multiple
// of it is tested.
ChunkSplit split_contiguous_chunk(std::span<const StridedAxis> axes, std::uint64_t alignment);

// ---------------------------------------------------------------------------
// Merging.

// Rewrites positions start .. end - 1: axes of size 1 are dropped; with
// `merge`, each axis is offered to the last axis kept before it
// (`StridedAxis::try_merge_outer`, merged sizes up to `max_merged_size`,
// 65535 when none). start <= end <= n, else it aborts.
void merge_axis_range(std::vector<StridedAxis>& axes, std::size_t start, std::size_t end, bool merge,
                      std::optional<std::uint64_t> max_merged_size = std::nullopt);

// `merge_axis_range` over every run between barrier axes; the barriers stay
// as they are. A barrier name that names no axis is ignored.
void merge_axes(StridedShape& shape, bool merge, std::span<const AxisSelector> barriers,
                std::optional<std::uint64_t> max_merged_size = std::nullopt);

// ---------------------------------------------------------------------------
// Access parameters.

// The loop limits and the address steps of a layout for a sequencer (32-bit
// base) or a DMA side (64-bit base).
template <class Base>
struct AccessParams {
  isa::IterationConfig iteration;
  isa::BasicIndexerConfig<Base> indexer;
  friend bool operator==(const AccessParams&, const AccessParams&) = default;
};

// The limits from the sizes (more than 8 axes or a size above 65535 fail),
// then the base from the offset ("out of range integral type conversion
// attempted" when it does not fit `Base`), then the strides. The 64-bit form
// first clears the tags of a copy and merges its axes (no barriers, 65535).
template <class Base>
base::Result<AccessParams<Base>> to_access_params(const StridedShape& shape);
extern template base::Result<AccessParams<std::uint32_t>> to_access_params(const StridedShape&);
extern template base::Result<AccessParams<std::uint64_t>> to_access_params(const StridedShape&);

// ---------------------------------------------------------------------------
// Projections.

// Splits the projection axis that covers `unit` (same label, label stride at
// most the unit's, reaching past the unit's extent) so that the projection
// gains an axis of the unit's label stride and size. No covering axis is no
// change. Fails with "unit_axis should be LabelStride" for a unit without a
// label and "cannot exactly div <unit stride> / <axis stride>".
base::Result<void> align_to_unit_axis(std::vector<StridedAxis>& axes, const StridedAxis& unit);

// Aligns the projection to every `LabelStride` axis of the source, checks that
// each projection axis meets at most one source axis of its label, zeroes the
// broadcast strides and gives every labelled projection axis the memory
// stride it has in the source: (p / o) x source stride.
base::Result<void> project_strides(StridedShape& projection, const StridedShape& source);

// ---------------------------------------------------------------------------
// Traversal, copy and fill over flat buffers of elements of one width.

// The flat positions of a layout in row-major order, the innermost axis
// fastest, without the offset, which comes beside them (the caller adds it).
// A layout without axes yields the one position 0; one with a size of 0
// yields none.
struct StridedOffsets {
  utils::AnyIndexer positions;
  std::uint64_t offset = 0;
};
StridedOffsets strided_offsets(const StridedShape& shape);

// Copies the elements of the source layout into the destination layout,
// pairing their positions in row-major order and stopping at the shorter of
// the two. Both layouts are first cleared of tags and merged (merged axes of
// up to 65535 elements); when both innermost strides are 1, runs of the gcd
// of the two innermost sizes move with one block move each. A run that would
// reach before the start or past the end of its buffer aborts; what was
// written before stays written. A layout that holds no element moves nothing.
// T is the element word: std::uint8_t, std::uint16_t, std::uint32_t or
// std::uint64_t.
template <class T>
void copy_strided(StridedShape source, std::span<const T> source_buffer, StridedShape destination,
                  std::span<T> destination_buffer);

// Writes `value` into every element of the layout, simplified as for a copy;
// a dense innermost axis is written as one run per position of the others.
template <class T>
void fill_strided(StridedShape layout, T value, std::span<T> buffer);

#define NPU_NORVOPS_WIDTH_(T)                                                                     \
  extern template void copy_strided<T>(StridedShape, std::span<const T>, StridedShape, std::span<T>); \
  extern template void fill_strided<T>(StridedShape, T, std::span<T>);
NPU_NORVOPS_WIDTH_(std::uint8_t)
NPU_NORVOPS_WIDTH_(std::uint16_t)
NPU_NORVOPS_WIDTH_(std::uint32_t)
NPU_NORVOPS_WIDTH_(std::uint64_t)
#undef NPU_NORVOPS_WIDTH_

// ---------------------------------------------------------------------------
// Text.

// One column per axis, three rows (tags, sizes, strides), in box-drawing lines.
std::string strided_table_rows(std::span<const StridedAxis> axes);

}  // namespace npu::shape::norvops
