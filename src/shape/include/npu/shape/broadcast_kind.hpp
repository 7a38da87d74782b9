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
#include <vector>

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
};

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

}  // namespace npu::shape
