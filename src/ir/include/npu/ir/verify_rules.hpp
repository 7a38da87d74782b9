// Rules the verifiers of the lowered kinds share: the broadcast pattern of a
// low-level custom broadcast, the label maps and stride chains that prove a
// lowering covers its tensor, and the maps that compare what a slice or a
// transpose keeps.
//
// Maps keyed by a label or a tag keep the last value inserted under a key and
// are ordered by key, so every map (and every message that prints one) comes
// out the same whatever the order of the axes that filled it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/axis/axis_index.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/function_ref.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/broadcast_kind.hpp"
#include "npu/shape/shape.hpp"

namespace npu::multishape {
class MultiShapeAxis;
}  // namespace npu::multishape

namespace npu::ir {

// ---------------------------------------------------------------------------
// Low-level custom broadcast: the input buffer layout becomes the output's on
// the fetch network.

// The custom broadcast that carries `input` to `output`: the output's
// partitioning axes as the target, the output's in-slice axes read over the
// input's partitioning and in-slice axes (axes inside one input slice left
// out, strides counted in whole input slices) as the in-slice broadcast axes,
// then checked by building the fetch network (element type Float32) and
// comparing its output with `output` (`buffer_shape::is_in_slice_equivalent`).
// Failures, the first one ending the rule:
//   tails (axes or alignment) differ
//       "CustomBroadcast: input/output tail shape and alignment should be the same"
//   an in-slice volume beyond 64 bits
//       "CustomBroadcast: the in-slice volume of <in-slice axes> overflows"
//   a kept stride or the offset no multiple of the input's in-slice volume
//       "CustomBroadcast: stride <s> is not a multiple of the in-slice volume <f>"
//       "CustomBroadcast: offset <o> is not a multiple of the in-slice volume <f>"
//   a fetch-network output that is no buffer shape: its report under
//       "CustomBroadcast: the fetch network output <shape> is no buffer shape"
//   the network's output laid out otherwise than `output`
//       "CustomBroadcast topology for matching input_shape(<input>), output_shape(<output>) does not exist"
// and the reports of the projection, of the fetch network and of the
// comparison, unchanged.
base::Result<shape::BroadcastKind> custom_broadcast_kind(shape::BufferShape input, shape::BufferShape output);
// The part of the derivation that counts in input slices: the axes of `walk`
// whose stride is at least `slice_volume` (the elements of one input slice),
// largest stride first (`sort_axes_by_stride`), then, unless `slice_volume` is
// 0, every stride and the offset divided by it, each division exact (else the
// stride and offset reports above).
base::Result<shape::StridedShape> whole_slice_walk(shape::StridedShape walk, std::uint64_t slice_volume);
// The pattern of `custom_broadcast_kind`, then the fetch network built with it.
base::Result<void> verify_low_level_custom_broadcast(const shape::BufferShape& input,
                                                     const shape::BufferShape& output);

// ---------------------------------------------------------------------------
// Lowering: the labels of the unlowered shape against the lowered axes.

// Label text -> size; consumed by removal (`erase` takes a string view).
using LabelSizeMap = std::map<std::string, std::uint64_t, std::less<>>;

// Every axis's label -> its size. An axis without a label aborts: callers
// have checked that every axis carries one.
LabelSizeMap label_size_map(std::span<const axis::StridedAxis> axes);
// The same over the axes of size 2 or more; smaller axes are skipped unseen.
LabelSizeMap nonunit_label_size_map(std::span<const axis::StridedAxis> axes);
// Label -> tag stride x size, kept where the product exceeds 1 (saturating at
// 2^64 - 1). Every axis must carry a label, whatever its size.
LabelSizeMap label_extent_map(std::span<const axis::TaggedAxis> axes);

// Axes grouped under their base tag (`AxisTag::base_tag`).
using BaseTagGroups = std::map<axis::AxisTag, std::vector<axis::TaggedAxis>>;
// Label of each group's key -> the largest tag stride x size of the group
// (saturating); keys without a label (None, Broadcast, Dummy) give nothing.
LabelSizeMap group_extent_map(const BaseTagGroups& groups);

// A lowered axis with the stride it stands at (`MultiShapeAxis::tag_stride`);
// the axis is borrowed.
struct LoweredItem {
  const multishape::MultiShapeAxis* axis = nullptr;
  std::uint64_t stride = 0;
};

// Over a label's lowered axes sorted by stride: each stride must be the
// running product, from `start`, of the valid sizes before it, else
// "current_stride (<expected>) != stride (<stride>)". The final product
// (saturating at 2^64 - 1), `start` for no items.
base::Result<std::uint64_t> check_stride_chain(std::span<const LoweredItem> group, std::uint64_t start);
// Over tagged axes sorted by tag stride: each axis of size 2 or more must have
// the running product of the sizes before it as its tag stride, else
// "current_stride (<expected>) != axis.tag.stride() (<tag stride>)", written
// after the text `message` makes and ": " when one is given (made only on a
// mismatch). The final product (saturating).
base::Result<std::uint64_t> check_tag_stride_chain(std::span<const axis::TaggedAxis> group, std::uint64_t start,
                                                   std::optional<base::FunctionRef<std::string()>> message = {});

// ---------------------------------------------------------------------------
// Slices: quantization parameters kept, axis sizes after a slice list.

// Quantization axis -> a borrowed run of parameters. Equal when the keys agree
// and each key's runs agree entry by entry (exact floating-point equality, so
// a NaN never matches); the debug form is the map's.
struct ParameterMap {
  std::map<axis::AxisIndex, std::span<const element::QuantizationParameter>> runs;
  friend bool operator==(const ParameterMap& a, const ParameterMap& b);
  friend void npu_debug(base::DebugFormatter& f, const ParameterMap& map) { base::debug_fmt(f, map.runs); }
};

// For each input quantization axis a in order, the `output`-sized run of the
// input's parameters that starts at a's slice offset within a's block (the
// blocks laid one after the other, each as long as `input` along a). The
// slice's steps play no part. An axis past the offsets, past either shape,
// or a run past the parameters aborts.
ParameterMap quantization_window_map(std::span<const axis::AxisIndex> axes, std::span<const std::uint64_t> offsets,
                                     std::span<const element::QuantizationParameter> parameters,
                                     const shape::Shape& output, const shape::Shape& input);
// For each output quantization axis in order, its own block of the output's
// parameters (as long as `output` along it). A run past the parameters aborts.
ParameterMap quantization_block_map(std::span<const axis::AxisIndex> axes,
                                    std::span<const element::QuantizationParameter> parameters,
                                    const shape::Shape& output);

// One entry of a transpose's slice list: a tag and its window (offset, size).
using TagRange = std::pair<axis::AxisTag, std::pair<std::uint64_t, std::uint64_t>>;
// Which side of the transpose a slice list belongs to.
enum class SliceSide { Input, Output };
using SlicedSizeMap = std::map<axis::AxisTag, std::uint64_t>;

// Each axis's tag -> its size, or the size of the first slice entry with its
// tag; such an entry must lie inside the axis, else "invalid input slice"
// (respectively "invalid output slice"). Entries for absent tags are ignored.
base::Result<SlicedSizeMap> sliced_axis_size_map(std::span<const axis::TaggedAxis> axes,
                                                 std::span<const TagRange> slices, SliceSide side);
// Removes the entries of size 0 or 1.
void drop_unit_entries(SlicedSizeMap& map);

}  // namespace npu::ir
