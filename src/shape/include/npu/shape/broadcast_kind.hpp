// How a tensor unit's fetch network hands the data read for the slices on
// to the slices, seen as two dimensions dim0 and dim1 of `dim0_volume` and
// `dim1_volume` elements.
//
//   BroadcastKind, in this order: Direct | Transpose {dim0_volume,
//     dim1_volume} | Dim0Broadcast, Dim1Broadcast {dim0_volume, dim1_volume,
//     dim0_chunk_volume, tile_label} | InterTranspose {dim0_volume,
//     dim1_volume, dim0_chunk_volume} | TransposedDim1Broadcast (as
//     Dim0Broadcast) | Dim1Leftward, Dim1Rightward {dim0_volume, dim1_volume}
//     | CustomDim1Broadcast {broadcast_axes, dim0_chunk_volume} |
//     CustomBroadcast {target_partitioning_shape, in_slice_broadcast_axes}
//   JSON "Direct" (or {"Direct": anything}), else {"<Variant>": {fields}};
//   `tile_label` null or {"inner": text}, its key required.
//   CustomBroadcastAxisInfo {class_stride, size, slice_size}
//   BroadcastPattern {kind, dim0_volume, dim1_volume}: the elementary pattern
//     a kind resolves to; BroadcastPatternKind is a one-byte code (no kind
//     has 7).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/axis/axis_tag.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/fields.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::shape {

struct CustomBroadcastAxisInfo {
  std::uint64_t class_stride = 0;
  std::uint64_t size = 0;
  std::uint64_t slice_size = 0;
  NPU_FIELDS(CustomBroadcastAxisInfo, class_stride, size, slice_size)
  friend bool operator==(const CustomBroadcastAxisInfo&, const CustomBroadcastAxisInfo&) = default;
};

namespace broadcast_kinds {

// The kinds of two volumes alone share their fields.
#define NPU_SHAPE_TWO_VOLUMES_(Name)                                            \
  struct Name {                                                                 \
    std::uint64_t dim0_volume = 0;                                              \
    std::uint64_t dim1_volume = 0;                                              \
    NPU_FIELDS(Name, dim0_volume, dim1_volume)                                  \
    friend bool operator==(const Name&, const Name&) = default;                 \
  };
NPU_SHAPE_TWO_VOLUMES_(Transpose)
NPU_SHAPE_TWO_VOLUMES_(Dim1Leftward)
NPU_SHAPE_TWO_VOLUMES_(Dim1Rightward)
#undef NPU_SHAPE_TWO_VOLUMES_

// The three broadcasts along one dimension share their fields.
#define NPU_SHAPE_CHUNKED_BROADCAST_(Name)                                      \
  struct Name {                                                                 \
    std::uint64_t dim0_volume = 0;                                              \
    std::uint64_t dim1_volume = 0;                                              \
    std::uint64_t dim0_chunk_volume = 0;                                        \
    std::optional<axis::AxisTagLabel> tile_label;                               \
    NPU_FIELDS(Name, dim0_volume, dim1_volume, dim0_chunk_volume, tile_label)   \
    friend bool operator==(const Name&, const Name&) = default;                 \
  };
NPU_SHAPE_CHUNKED_BROADCAST_(Dim0Broadcast)
NPU_SHAPE_CHUNKED_BROADCAST_(Dim1Broadcast)
NPU_SHAPE_CHUNKED_BROADCAST_(TransposedDim1Broadcast)
#undef NPU_SHAPE_CHUNKED_BROADCAST_

struct InterTranspose {
  std::uint64_t dim0_volume = 0;
  std::uint64_t dim1_volume = 0;
  std::uint64_t dim0_chunk_volume = 0;
  NPU_FIELDS(InterTranspose, dim0_volume, dim1_volume, dim0_chunk_volume)
  friend bool operator==(const InterTranspose&, const InterTranspose&) = default;
};

struct CustomDim1Broadcast {
  std::vector<CustomBroadcastAxisInfo> broadcast_axes;
  std::uint64_t dim0_chunk_volume = 0;
  NPU_FIELDS(CustomDim1Broadcast, broadcast_axes, dim0_chunk_volume)
  friend bool operator==(const CustomDim1Broadcast&, const CustomDim1Broadcast&) = default;
};

struct CustomBroadcast {
  multishape::MultiShape target_partitioning_shape;
  multishape::MultiShape in_slice_broadcast_axes;
  NPU_FIELDS(CustomBroadcast, target_partitioning_shape, in_slice_broadcast_axes)
  friend bool operator==(const CustomBroadcast&, const CustomBroadcast&) = default;
};

}  // namespace broadcast_kinds

enum class BroadcastPatternKind : std::uint8_t {
  Direct = 0,
  Dim0Broadcast = 1,
  Dim1Broadcast = 2,
  Dim1Leftward = 3,
  Dim1Rightward = 4,
  Transpose = 5,
  InterTranspose = 6,
  Custom = 8,
  TransposedDim1Broadcast = 9,
};
// The kind's name.
void npu_debug(base::DebugFormatter& f, BroadcastPatternKind kind);

struct BroadcastPattern {
  BroadcastPatternKind kind = BroadcastPatternKind::Direct;
  std::uint64_t dim0_volume = 0;
  std::uint64_t dim1_volume = 0;
  NPU_FIELDS(BroadcastPattern, kind, dim0_volume, dim1_volume)
  friend bool operator==(const BroadcastPattern&, const BroadcastPattern&) = default;
};

// The custom broadcast, holding two shapes, is kept out of line.
struct BroadcastKind
    : base::Union<base::Unit<"Direct">, broadcast_kinds::Transpose, broadcast_kinds::Dim0Broadcast,
                  broadcast_kinds::Dim1Broadcast, broadcast_kinds::InterTranspose,
                  broadcast_kinds::TransposedDim1Broadcast, broadcast_kinds::Dim1Leftward,
                  broadcast_kinds::Dim1Rightward, broadcast_kinds::CustomDim1Broadcast,
                  base::Box<broadcast_kinds::CustomBroadcast>> {
  using Direct = base::Unit<"Direct">;
  using Union::Union;
  bool operator==(const BroadcastKind&) const = default;

  // The partitioning axes as the one class `Partitioning` of the target
  // shape, the in-slice axes as the one class `InSlice` of the broadcast
  // axes (each through `multishape::from_tagged_axes`, marked).
  static BroadcastKind custom_broadcast(std::vector<axis::TaggedAxis> partitioning_axes,
                                        std::vector<axis::TaggedAxis> in_slice_axes);
  // The elementary pattern of this kind over the fetch network's input
  // shape. Direct is (Direct, num_slices, 1); the kinds of two volumes keep
  // them under their own pattern kind; CustomDim1Broadcast is (Custom, last
  // class stride, first class stride x first size / last class stride), an
  // empty axis list aborting ("called `Option::unwrap()` on a `None` value")
  // and a last class stride of 0 too ("attempt to divide by zero").
  // CustomBroadcast reads a copy of the input shape through the target's
  // partitioning class (`multi_shape::read_projection`, boundary 1; a
  // failure aborts as an unwrapped report) and takes the pattern of the
  // projected axes with the padded volume of the in-slice broadcast axes
  // (`custom_broadcast_pattern`).
  BroadcastPattern resolve(const multishape::MultiShape& input_shape) const;
  // Whether `resolve` gives the pattern kind Custom.
  bool resolves_to_custom(const multishape::MultiShape& input_shape) const;
};

// The pattern of a custom broadcast from the projection of its input shape
// onto the target's partitioning class (`projected`, outermost first) and
// the padded volume of its in-slice broadcast axes. Custom when the product
// of the zero-stride sizes differs from `in_slice_volume` or no cast axis
// (unit 1) lies at slice level; otherwise the slice-level cast types decide:
//   C -> Direct (1, 1)
//   B, C B -> Dim0Broadcast (L, R / L);  B C, C B C -> Dim1Broadcast (L, R / L)
//   S S, C S S -> Transpose (R / L, L);  B S, C B S -> TransposedDim1Broadcast
//   (R / L, L), these two only when the second-to-last size equals the last
//   step; anything else -> Custom (R, 1)
// where L is the last size and R the size times the stride of the first
// cast axis that is not Contiguous (1 when none). R not a multiple of L
// aborts ("called `Option::unwrap()` on a `None` value"), as does the cut of
// `cast_axes`.
BroadcastPattern custom_broadcast_pattern(std::span<const axis::StridedAxis> projected,
                                          std::uint64_t in_slice_volume);

}  // namespace npu::shape
