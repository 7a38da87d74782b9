// The fetch network: its stored, debug and display forms, its sizes, its
// checks and buffer-shape views, and its construction from a fetched shape
// (the packet builder, the broadcast lowering and the flit padding).
#include "npu/tu_ops/fetch_network.hpp"

#include "debug_result.hpp"

#include <bit>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/log.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/access.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/multishape/packing.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/projection.hpp"
#include "npu/tu_ops/events.hpp"
#include "npu/tu_ops/labels.hpp"
#include "npu/tu_ops/stage_errors.hpp"

namespace npu::tu_ops {
namespace {

using element::ElementKind;
using element::ElementType;
using multishape::AxisClass;
using multishape::MultiShape;
using multishape::MultiShapeAxis;
using shape::BroadcastKind;
namespace bk = shape::broadcast_kinds;

// words_per_packet() accepts 1 up to and including this bound; 0 or more words give the
// unsupported-broadcast error.
constexpr std::uint64_t kMaxWordsPerPacket = 65535;

// ---------------------------------------------------------------------------
// Packet dimensions.

enum class Dim : std::uint8_t { Dim2, Dim1, Dim0, InSliceHead, InSliceDim1Chunk, InSliceDim0Chunk, Tiled };

// A packet dimension; `Tiled` groups plain ones that the lowering turns into
// replicated axes.
struct FnPacketDim {
  // For `Tiled` the real dimensions are in `tiled`; for the other values `tiled` is empty and
  // `tile_label` unset, as plain() builds them.
  Dim dim = Dim::Dim0;
  std::vector<Dim> tiled;
  // When set, the whole group collapses into one tile axis under this label; when unset, each
  // grouped dimension keeps a tile axis of its own.
  std::optional<axis::AxisTagLabel> tile_label;
};

// The name is the alias under which packed_dims labels an axis and by which the lowering finds it
// again, so both sides must go through the same labels. "Tiled" is different: packed_dims attaches
// no such alias, and a tiled group is resolved through its members instead.
std::string_view dim_name(Dim dim) {
  switch (dim) {
    case Dim::Dim2: return labels::kDim2;
    case Dim::Dim1: return labels::kDim1;
    case Dim::Dim0: return labels::kDim0;
    case Dim::InSliceHead: return labels::kInSliceHead;
    case Dim::InSliceDim1Chunk: return labels::kInSliceDim1Chunk;
    case Dim::InSliceDim0Chunk: return labels::kInSliceDim0Chunk;
    case Dim::Tiled: return "Tiled";
  }
  return "Tiled";
}

FnPacketDim plain(Dim dim) { return FnPacketDim{dim, {}, std::nullopt}; }
FnPacketDim tiled(std::vector<Dim> dims, const std::optional<axis::AxisTagLabel>& label) {
  return FnPacketDim{Dim::Tiled, std::move(dims), label};
}

// The first partitioning axis, else the first in-slice axis, whose own
// aliases hold the dimension's name.
base::Result<MultiShapeAxis> packed_axis_of(const MultiShape& shape, Dim dim) {
  // The search order decides which class wins if both hold the name. The result is a copy, so
  // editing it leaves `shape` as it was.
  for (const AxisClass cls : {AxisClass::Partitioning, AxisClass::InSlice}) {
    const multishape::PositionedAxis found = multishape::position_of_alias(shape, cls, dim_name(dim));
    if (found.axis != nullptr) return *found.axis;
  }
  NPU_BAIL("Cannot find packed_axes: {}", dim_name(dim));
}

base::Result<std::uint64_t> packed_axis_size(const MultiShape& shape, Dim dim) {
  return NPU_TRY(packed_axis_of(shape, dim)).size();
}

// 0 and 1 give 1, 5 gives 8 and 8 stays 8. Above 2^63 std::bit_ceil has no representable result,
// so callers must stay at or below that.
std::uint64_t next_power_of_two(std::uint64_t n) { return n < 2 ? 1 : std::bit_ceil(n); }

// A `Tile` axis labelled by the display text of `label`'s tag, stride 1.
MultiShapeAxis tile_axis(const axis::AxisTag& tag, std::uint64_t size) {
  return MultiShapeAxis::axis(multishape::MultiShapeAxisKind::tile(),
                              axis::AxisTag::label_stride_of(base::display_string(tag), 1), 0, size);
}
MultiShapeAxis tile_axis_labelled(const axis::AxisTagLabel& label, std::uint64_t size) {
  return MultiShapeAxis::axis(multishape::MultiShapeAxisKind::tile(), axis::AxisTag::label_stride_of(label, 1), 0,
                              size);
}

// Gives one tile axis per dimension, in the order of `dims`. Each keeps the size of the axis it
// stands for but none of its data, only the display text of its tag.
base::Result<std::vector<MultiShapeAxis>> tile_axes_of_dims(const MultiShape& shape, const std::vector<Dim>& dims) {
  std::vector<MultiShapeAxis> out;
  out.reserve(dims.size());
  for (const Dim dim : dims) {
    const MultiShapeAxis a = NPU_TRY(packed_axis_of(shape, dim));
    out.push_back(tile_axis(a.label_stride_tag().tag, a.size()));
  }
  return out;
}

// A plain dimension yields the packed axis itself. A tiled one yields replicated axes: without a
// label a group of one tile axis per member, with a label a single tile axis of the product size,
// so DIM0 of 4 and DIM1 of 8 become one tile axis of 32.
base::Result<MultiShapeAxis> in_slice_axis_of_dim(const MultiShape& shape, const FnPacketDim& dim) {
  if (dim.dim != Dim::Tiled) return packed_axis_of(shape, dim.dim);
  if (!dim.tile_label) return MultiShapeAxis::packdram(NPU_TRY(tile_axes_of_dims(shape, dim.tiled)));
  std::uint64_t size = 1;
  for (const Dim each : dim.tiled) {
    const auto product = base::checked_mul(size, NPU_TRY(packed_axis_size(shape, each)));
    if (!product) NPU_BAIL("the tiled packet dimensions overflow 64 bits");
    size = *product;
  }
  return tile_axis_labelled(*dim.tile_label, size);
}

// Builds the axis as for the in-slice class, then wraps it in a slice of index 0 whose length is
// rounded up to a power of two, so an axis of 6 takes 8 positions. The shape is mutable because
// the wrapper works on its packing; it must therefore be the shape that will own the axis.
base::Result<MultiShapeAxis> partitioning_axis_of_dim(MultiShape& shape, const FnPacketDim& dim) {
  MultiShapeAxis a = NPU_TRY(in_slice_axis_of_dim(shape, dim));
  // The size has to be read before the next line moves the axis away.
  const std::uint64_t length = next_power_of_two(a.size());
  return MultiShapeAxis::packdram_slice_one(std::move(a), &shape.packing, 1, 0, length);
}

std::string invalid_kind(const BroadcastKind& kind) { return "Invalid BroadcastKind: " + base::debug_string(kind); }

// ---------------------------------------------------------------------------
// The packet builder.

struct KindVolumes {
  // Sizes of the DIM0 and DIM1 ranges cut out of the partitioning class, DIM0 being the inner one.
  std::uint64_t d0 = 0;
  std::uint64_t d1 = 0;
  // Unset means the kind has no in-slice chunk and packs none. That differs from a chunk of 0,
  // which makes the in-slice product 0 and is refused in packed_dims.
  std::optional<std::uint64_t> chunk;
};

// The volumes of the kinds the builder packs; none for the kinds it leaves
// alone.
std::optional<KindVolumes> kind_volumes(const BroadcastKind& kind) {
  // Direct and the two custom kinds end up with no volumes. Their lowering starts from the input
  // shape rather than the packed one, so they need no DIM aliases.
  return kind.visit([](const auto& k) -> std::optional<KindVolumes> {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, bk::Transpose> || std::is_same_v<K, bk::Dim1Leftward> ||
                  std::is_same_v<K, bk::Dim1Rightward>) {
      return KindVolumes{k.dim0_volume, k.dim1_volume, std::nullopt};
    } else if constexpr (std::is_same_v<K, bk::Dim0Broadcast> || std::is_same_v<K, bk::Dim1Broadcast> ||
                         std::is_same_v<K, bk::TransposedDim1Broadcast> || std::is_same_v<K, bk::InterTranspose>) {
      return KindVolumes{k.dim0_volume, k.dim1_volume, k.dim0_chunk_volume};
    } else {
      return std::nullopt;
    }
  });
}

// `base` and `limit` are strides within the class, so the labelled axis has size limit / base:
// packing 4 to 32 gives an axis of 8. The value pack returns is dropped, and only its failure is
// passed on.
base::Result<void> pack_labelled(MultiShape& shape, AxisClass cls, std::uint64_t base, std::uint64_t limit,
                        std::string_view label) {
  NPU_TRY(multishape::pack(shape, cls, base, limit, label, true));
  return {};
}

// Cuts both classes into named ranges, innermost first. With d0 = 4, d1 = 8 and a partitioning
// volume of 64, DIM0 covers strides 1 to 4, DIM1 4 to 32 and DIM2 32 to 64. With a packet of 16, a
// chunk of 2 and an in-slice volume of 1024, an inter transpose puts the dim0 chunk at 16 to 32,
// the dim1 chunk at 32 to 256 and the head at 256 to 1024.
base::Result<MultiShape> packed_dims(MultiShape shape, const BroadcastKind& kind) {
  const std::optional<KindVolumes> volumes = kind_volumes(kind);
  if (!volumes) return shape;
  const auto [d0, d1, chunk] = *volumes;
  // A product of 0 would reach the divisions below; one that overflows is
  // larger than any partitioning class.
  const auto d01 = base::checked_mul(d0, d1);
  if (!d01 || *d01 == 0) return base::Unexpected(base::Error(invalid_kind(kind)));
  // Packing keeps the class volumes, so both are read before it: a kind
  // asking more than the shape holds is refused by name rather than by the
  // packing that cannot reach its stride.
  const std::uint64_t l = multishape::class_volume(shape, AxisClass::Partitioning);
  if (*d01 > l) return base::Unexpected(base::Error(invalid_kind(kind)));
  // The packet must already carry its alias, which compute_fn_packet sets before calling here; its
  // size is the stride where the first chunk starts.
  const std::uint64_t g =
      NPU_TRY(multishape::find_axis_by_alias(shape, AxisClass::InSlice, labels::kFnPacket)).axis->size();
  const std::optional<std::uint64_t> gc = chunk ? base::checked_mul(g, *chunk) : std::optional<std::uint64_t>(g);
  const bool inter = kind.is<bk::InterTranspose>();
  // `h` is the stride at which the in-slice head begins: past the packet, the dim0 chunk if there
  // is one, and for an inter transpose a further d1 positions. An overflow in `gc` leaves `h`
  // empty as well.
  const std::optional<std::uint64_t> h = gc && inter ? base::checked_mul(*gc, d1) : gc;
  const std::uint64_t m = multishape::in_slice_volume(shape);
  // Besides refusing oversized kinds, this makes the later steps valid: `h` having a value implies
  // that `gc` has one, and a non-zero `h` can divide `m`.
  if (!h || *h == 0 || *h > m) return base::Unexpected(base::Error(invalid_kind(kind)));

  NPU_TRY(pack_labelled(shape, AxisClass::Partitioning, 1, d0, labels::kDim0));
  NPU_TRY(pack_labelled(shape, AxisClass::Partitioning, d0, *d01, labels::kDim1));
  if (chunk) {
    NPU_TRY(pack_labelled(shape, AxisClass::InSlice, g, *gc, labels::kInSliceDim0Chunk));
    if (inter) NPU_TRY(pack_labelled(shape, AxisClass::InSlice, *gc, *h, labels::kInSliceDim1Chunk));
  }
  // The limit is the largest multiple of d0 x d1 within the class, so a volume of 100 with a
  // product of 32 stops at 96 and the remainder stays outside DIM2.
  NPU_TRY(pack_labelled(shape, AxisClass::Partitioning, *d01, l - l % *d01, labels::kDim2));
  if (m / *h >= 2) {
    NPU_TRY(pack_labelled(shape, AxisClass::InSlice, *h, *h * (m / *h), labels::kInSliceHead));  // at most m
  } else {
    // Fewer than two whole heads fit, so there is no range to pack. The lowerings still look the
    // head up by name and would fail without it, so a padding axis of size 1 takes the alias at
    // the outermost position.
    NPU_TRY(multishape::insert_axis_at(shape, AxisClass::InSlice, std::uint64_t{0},
                                       MultiShapeAxis::padding_axis(1).with_only_outer_alias(labels::kInSliceHead)));
  }
  return shape;
}

base::Result<MultiShape> build_packed_input_shape(MultiShape shape, const BroadcastKind& kind) {
  MultiShape packed = NPU_TRY(packed_dims(std::move(shape), kind));
  NPU_LOG_DEBUG(events::fetch_network, "input_shape with fn_alias: {}", base::display_string(packed));
  return packed;
}

// ---------------------------------------------------------------------------
// The broadcast lowering.

base::Result<MultiShape> rearrange_packed_axes(const MultiShape& packed, const std::vector<FnPacketDim>& partitioning,
                                               const std::vector<FnPacketDim>& in_slice) {
  // The two lists run from the outermost axis to the innermost. `result` starts as a full copy
  // because the partitioning axes are looked up in it and built on its packing, so its old axes
  // must stay in place until both new lists are complete.
  MultiShape result = packed;
  std::vector<MultiShapeAxis> p;
  p.reserve(partitioning.size());
  for (const FnPacketDim& dim : partitioning) p.push_back(NPU_TRY(partitioning_axis_of_dim(result, dim)));
  MultiShapeAxis packet =
      *NPU_TRY(multishape::find_axis_by_alias(packed, AxisClass::InSlice, labels::kFnPacket)).axis;
  std::vector<MultiShapeAxis> i;
  i.reserve(in_slice.size() + 1);
  for (const FnPacketDim& dim : in_slice) i.push_back(NPU_TRY(in_slice_axis_of_dim(packed, dim)));
  // The packet goes last, making it the innermost in-slice axis whatever the kind rearranges
  // around it.
  i.push_back(std::move(packet));

  NPU_TRY(result.class_entry(AxisClass::Partitioning)).axes = std::move(p);
  NPU_TRY(result.class_entry(AxisClass::InSlice)).axes = std::move(i);
  // The copied axes still carry their dimension names, which are stripped class by class. The
  // packet keeps its alias, since compute_output_shape finds it by that name.
  for (const FnPacketDim& dim : partitioning)
    NPU_TRY(multishape::remove_alias(result, AxisClass::Partitioning, dim_name(dim.dim)));
  for (const FnPacketDim& dim : in_slice)
    NPU_TRY(multishape::remove_alias(result, AxisClass::InSlice, dim_name(dim.dim)));
  return result;
}

// The one-step shifts of DIM1: leftward keeps [1, o) padded to a power of
// two, rightward [0, o - 1) behind one element of padding.
base::Result<MultiShape> shift_dim1(const MultiShape& packed, bool leftward) {
  const std::uint64_t o = NPU_TRY(packed_axis_size(packed, Dim::Dim1));
  // Zero is tested first because `o - 1` below would wrap.
  if (o == 0) NPU_BAIL("the DIM1 axis of a shifted broadcast has size 0");
  // Sizes 1 and 2 are refused, so at least two elements remain after the shift: a DIM1 of 3 is the
  // smallest accepted and keeps 2.
  if (o - 1 <= 1) NPU_BAIL("assertion failed: output_dim1_size > 1");
  MultiShape shape = packed;
  // The hit refers into the local copy, so the edits below change `shape` itself and leave
  // `packed` alone.
  const multishape::AliasHit hit =
      NPU_TRY(multishape::find_axis_by_alias_deep(shape, AxisClass::Partitioning, labels::kDim1));
  // With a DIM1 of 8, leftward keeps 7 elements from index 1 and pads the end back to 8, while
  // rightward keeps the first 7 and puts one padding element in front, again 8. With 6 the two
  // differ: leftward rounds 5 up to 8, rightward gives 6.
  if (leftward) {
    NPU_TRY(hit.axis.slice(&hit.packing, 1, o - 1));
    hit.axis.align_up(next_power_of_two(o - 1));
  } else {
    NPU_TRY(hit.axis.slice(&hit.packing, 0, o - 1));
    hit.axis.add_lpad(1);
  }
  return shape;
}

// The kind already spells out the result: its target axes replace the partitioning class outright,
// and its in-slice axes are added directly outside the packet. Whether these axes really come from
// the input is checked later, by verify_custom_broadcast.
base::Result<MultiShape> lower_custom_broadcast(const MultiShape& input, const bk::CustomBroadcast& kind) {
  MultiShape s = input;
  const auto target = kind.target_partitioning_shape.axes(AxisClass::Partitioning);
  NPU_TRY(s.class_entry(AxisClass::Partitioning)).axes.assign(target.begin(), target.end());
  const std::uint64_t p =
      NPU_TRY(multishape::find_axis_by_alias(s, AxisClass::InSlice, labels::kFnPacket)).position;
  // The replaced range from p to p is empty, so the splice is a pure insertion and the packet
  // moves inward past the new axes.
  const auto inserted = kind.in_slice_broadcast_axes.axes(AxisClass::InSlice);
  NPU_TRY(multishape::splice_axes_at(s, AxisClass::InSlice, {}, p, p,
                                     std::vector<MultiShapeAxis>(inserted.begin(), inserted.end())));
  return s;
}

// Handles the broadcast axes one at a time: the partitioning range of each becomes a tile axis of
// the same size, and its first `slice_size` elements move into the slice. An axis of class stride
// 4 and size 8 occupies strides 4 to 32.
base::Result<MultiShape> lower_custom_dim1_broadcast(const MultiShape& input, const bk::CustomDim1Broadcast& kind) {
  if (kind.dim0_chunk_volume > 1) NPU_BAIL("not yet implemented");
  MultiShape s = input;
  for (const shape::CustomBroadcastAxisInfo& info : kind.broadcast_axes) {
    const auto limit = base::checked_mul(info.class_stride, info.size);
    if (info.class_stride == 0 || !limit)
      NPU_BAIL("custom broadcast axis of class stride {} and size {} has no partitioning range", info.class_stride,
               info.size);
    NPU_TRY(pack_labelled(s, AxisClass::Partitioning, info.class_stride, *limit, labels::kCustomBroadcastAxis));
    const multishape::AliasHit hit =
        NPU_TRY(multishape::find_axis_by_alias_deep(s, AxisClass::Partitioning, labels::kCustomBroadcastAxis));
    // The copy must be taken before the original is overwritten, as both the tile's label and the
    // in-slice part come from it.
    MultiShapeAxis copy = hit.axis;
    hit.axis = tile_axis(copy.label_stride_tag().tag, copy.size());
    // A slice size of 1 would add an axis of one element, so nothing is inserted.
    if (info.slice_size != 1) {
      NPU_TRY(copy.slice(&s.packing, 0, info.slice_size));
      // Looked up afresh for each axis because an earlier insertion has shifted the packet. Each
      // new axis lands between the previous one and the packet, so the in-slice order follows
      // `broadcast_axes`.
      const std::uint64_t position =
          NPU_TRY(multishape::find_axis_by_alias(s, AxisClass::InSlice, labels::kFnPacket)).position;
      NPU_TRY(multishape::insert_axis_at(s, AxisClass::InSlice, position, std::move(copy)));
    }
    // The same label serves each round, so it is cleared from the partitioning class before the
    // next axis is packed.
    NPU_TRY(multishape::remove_alias(s, AxisClass::Partitioning, labels::kCustomBroadcastAxis));
  }
  return s;
}

// Reads the input shape, the packed shape and the kind from `fn`, so these must be set beforehand.
// For the rearranging kinds, the first list gives the new partitioning order and the second the
// in-slice order outside the packet; a dimension that is tiled in the first appears as real data
// in the second.
base::Result<MultiShape> lower_broadcast(const FetchNetwork& fn) {
  const MultiShape& packed = fn.packed_input_shape.shape;
  using D = Dim;
  return fn.broadcast_kind.visit([&](const auto& k) -> base::Result<MultiShape> {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, BroadcastKind::Direct>) {
      // The input shape already has its packet labelled, which is what the padding step needs.
      return fn.input_shape;
    } else if constexpr (std::is_same_v<K, bk::Transpose>) {
      // Packing leaves DIM0 innermost; here DIM1 takes that place. With d0 = 4 and d1 = 8, DIM1
      // moves from stride 4 to 1 and DIM0 from 1 to 8.
      return rearrange_packed_axes(packed, {plain(D::Dim2), plain(D::Dim0), plain(D::Dim1)},
                                   {plain(D::InSliceHead)});
    } else if constexpr (std::is_same_v<K, bk::Dim0Broadcast>) {
      // Both dimensions are replicated, so with d0 = 4 and d1 = 8 a group of 32 slices shares the
      // same data, and each slice holds 32 times as much, with the chunk between DIM1 and DIM0.
      return rearrange_packed_axes(
          packed, {plain(D::Dim2), tiled({D::Dim0, D::Dim1}, k.tile_label)},
          {plain(D::InSliceHead), plain(D::Dim1), plain(D::InSliceDim0Chunk), plain(D::Dim0)});
    } else if constexpr (std::is_same_v<K, bk::Dim1Broadcast>) {
      // Only DIM1 is replicated; DIM0 still distinguishes slices, so it stays in the partitioning
      // class and out of the in-slice list.
      return rearrange_packed_axes(packed, {plain(D::Dim2), tiled({D::Dim1}, k.tile_label), plain(D::Dim0)},
                                   {plain(D::InSliceHead), plain(D::Dim1), plain(D::InSliceDim0Chunk)});
    } else if constexpr (std::is_same_v<K, bk::InterTranspose>) {
      // Nothing is replicated: DIM1 trades places with the in-slice dim1 chunk, which packed_dims
      // cut to the same size d1.
      return rearrange_packed_axes(packed, {plain(D::Dim2), plain(D::InSliceDim1Chunk), plain(D::Dim0)},
                                   {plain(D::InSliceHead), plain(D::InSliceDim0Chunk), plain(D::Dim1)});
    } else if constexpr (std::is_same_v<K, bk::TransposedDim1Broadcast>) {
      // Here DIM0 is replicated and gathered inside the slice, while DIM1 moves to the innermost
      // partitioning position.
      return rearrange_packed_axes(packed, {plain(D::Dim2), tiled({D::Dim0}, k.tile_label), plain(D::Dim1)},
                                   {plain(D::InSliceHead), plain(D::InSliceDim0Chunk), plain(D::Dim0)});
    } else if constexpr (std::is_same_v<K, bk::Dim1Leftward>) {
      return shift_dim1(packed, true);
    } else if constexpr (std::is_same_v<K, bk::Dim1Rightward>) {
      return shift_dim1(packed, false);
    } else if constexpr (std::is_same_v<K, bk::CustomDim1Broadcast>) {
      // The input shape is used because this kind gets no DIM axes from the packed one; its ranges
      // are packed during the lowering.
      return lower_custom_dim1_broadcast(fn.input_shape, k);
    } else {
      return lower_custom_broadcast(fn.input_shape, k);
    }
  });
}

// Pads the packet of the broadcasted shape to whole flits, then merges it
// with its neighbours.
base::Result<void> compute_output_shape(FetchNetwork& fn) {
  // With a packet of 100 elements and a flit of 32, the packet axis grows to 128, which becomes
  // `flit_aligned_packet_volume`, and the output's tail alignment is 32. `broadcasted_shape` keeps
  // the unpadded packet because the work is done on a copy.
  const std::uint64_t flit = NPU_TRY(fn.flit_length());
  if (flit == 0) NPU_BAIL("a flit of 0 channels carries no elements");
  MultiShape s = fn.broadcasted_shape;
  const multishape::AliasHit hit =
      NPU_TRY(multishape::find_axis_by_alias_deep(s, AxisClass::InSlice, labels::kFnPacket));
  hit.axis.align_up(flit);
  // Read while the packet is still an axis of its own, before its alias is removed.
  fn.flit_aligned_packet_volume = hit.axis.size();
  NPU_TRY(multishape::remove_alias(s, AxisClass::InSlice, labels::kFnPacket));
  s.tail_alignment = flit;
  fn.output_shape = std::move(s);
  return {};
}

// A buffer shape of `shape` with its tail aligned to `alignment`.
base::Result<shape::BufferShape> as_buffer_shape(MultiShape shape, std::uint64_t alignment, std::string_view what) {
  // `what` only names the volume in the error. The shape is taken by value, so the caller's tail
  // alignment is not changed.
  if (alignment == 0) NPU_BAIL("the {} of a fetch network is 0", what);
  shape.tail_alignment = alignment;
  return shape::multi_shape::to_buffer_shape(std::move(shape));
}

// The caller uses the result as a divisor of signed strides, so it must be non-zero and fit a
// signed 64-bit value; an unsigned divisor would turn a negative stride into a huge positive one.
base::Result<std::int64_t> whole_multiple_divisor(std::uint64_t m) {
  if (m == 0 || m > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    NPU_BAIL("the non-packet in-slice volume {} of a custom broadcast's input is no stride", m);
  return static_cast<std::int64_t>(m);
}

}  // namespace

// ---------------------------------------------------------------------------
// Forms.

void npu_write_json(base::JsonWriter& w, const FetchNetwork& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<FetchNetwork> npu_read_json(base::SerialValue v, std::type_identity<FetchNetwork>) {
  return base::detail::read_record_fields<FetchNetwork>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, FetchNetwork& out) {
  return base::detail::read_record_fields_into(v, out);
}

using detail::debug_result;

void npu_debug(base::DebugFormatter& f, const FetchNetwork& n) {
  base::DebugStruct d(f, "FetchNetwork");
  d.field("input_shape", n.input_shape)
      .field("packed_input_shape", n.packed_input_shape)
      .field("broadcasted_shape", n.broadcasted_shape)
      .field("output_shape", n.output_shape);
  // The flit length and the words per packet are computed rather than stored and may fail, so each
  // goes through debug_result as a result instead of stopping the output.
  debug_result(d, "flit_length", n.flit_length());
  d.field("element_type", n.element_type);
  debug_result(d, "words_per_packet", n.words_per_packet());
  d.field("broadcast_kind", n.broadcast_kind);
  d.finish();
}

void npu_display(std::string& out, const FetchNetwork& n) {
  // A failure is not returned: its message is printed in place of the number, so an inconsistent
  // network can still be displayed.
  const auto flit = n.flit_length();
  out += fmt::format("  broadcast_kind: {}, {}\n", base::debug_string(n.broadcast_kind),
                     base::display_string(n.element_type));
  out += fmt::format("          input: {}\n", base::display_string(n.input_shape));
  out += fmt::format("  broadcast: {}\n", base::display_string(n.broadcasted_shape));
  out += fmt::format("        output: {}, (channels: {} = flit_length: {})\n", base::display_string(n.output_shape),
                     n.num_channels, flit ? std::to_string(*flit) : flit.error().message());
}

// ---------------------------------------------------------------------------
// Sizes.

base::Result<std::uint64_t> FetchNetwork::flit_length() const {
  // Counts in bits so that elements narrower than a byte work: a 32-byte network width carries 32
  // elements of 8 bits or 64 of 4 bits per channel, and two channels double that. The width is
  // widened to 64 bits before the multiplication.
  const std::uint64_t bits = std::uint64_t{config::global_config().fetch_network_width} * 8;
  const std::uint64_t element_bits = element_type.codegen_bit_width();
  // A width that would split an element is refused: 256 bits hold ten 24-bit elements with 16 bits
  // left over.
  if (element_bits == 0 || bits % element_bits != 0)
    NPU_BAIL("the fetch network width holds no whole number of {} elements", base::display_string(element_type));
  const auto length = base::checked_mul(bits / element_bits, num_channels);
  if (!length) NPU_BAIL("the flit length of {} channels overflows 64 bits", num_channels);
  return *length;
}

base::Result<std::uint64_t> FetchNetwork::words_per_packet() const {
  // Eight bytes is the widest element, so this bound keeps the byte count in
  // range.
  if (packet_volume > std::numeric_limits<std::uint64_t>::max() / 8)
    NPU_BAIL("a packet of {} elements is too large", packet_volume);
  const std::uint64_t bytes = element_type.codegen_size_in_bytes_with_length(packet_volume);
  const std::uint64_t width = config::global_config().sram_access_width;
  if (width == 0) NPU_BAIL("sram_access_width is 0");
  // Only whole SRAM words are accepted: 256 one-byte elements over 32-byte words make 8 words,
  // while 250 are refused rather than rounded up.
  if (bytes % width != 0) NPU_BAIL("aligned_tail_shape_volume should be multiples of sram_access_width");
  const std::uint64_t words = bytes / width;
  if (words == 0 || words > kMaxWordsPerPacket)
    return base::Unexpected(UnsupportedBroadcastKind{words}.to_error());
  return words;
}

// Divides the packet's words by the words one flit carries over all channels, rounding up: 10
// words at 4 per flit take 3 flits.
base::Result<std::uint64_t> FetchNetwork::flits_per_packet() const {
  const std::uint64_t words = NPU_TRY(words_per_packet());
  const auto per_flit = base::checked_mul<std::uint64_t>(num_channels, config::global_config().fetch_width_ratio());
  // A zero product, from no channels or a zero ratio, would be divided by below.
  if (!per_flit || *per_flit == 0)
    NPU_BAIL("a flit of {} channels carries no whole SRAM access words", num_channels);
  // The remainder is tested separately because adding `*per_flit - 1` before dividing could wrap
  // for a large divisor.
  return words / *per_flit + (words % *per_flit != 0 ? 1 : 0);
}

base::Result<std::uint64_t> FetchNetwork::dim0_chunk_size() const {
  const MultiShape& packed = packed_input_shape.shape;
  return broadcast_kind.visit([&](const auto& k) -> base::Result<std::uint64_t> {
    using K = std::decay_t<decltype(k)>;
    if constexpr (std::is_same_v<K, bk::InterTranspose>) {
      // s1 x s2 x flits / s1, taken as s2 x flits so that no product wraps.
      const std::uint64_t s1 = NPU_TRY(packed_axis_size(packed, Dim::Dim1));
      const std::uint64_t s2 = NPU_TRY(packed_axis_size(packed, Dim::InSliceDim0Chunk));
      if (s1 == 0) NPU_BAIL("the DIM1 axis of an inter transpose has size 0");
      // The DIM1 size cancels out of the formula, so a dim0 chunk axis of 2 and 3 flits per packet
      // give 6 whatever `s1` is.
      const auto size = base::checked_mul(s2, NPU_TRY(flits_per_packet()));
      if (!size) NPU_BAIL("the dim0 chunk size of an inter transpose overflows 64 bits");
      return *size;
    } else if constexpr (std::is_same_v<K, bk::Dim0Broadcast> || std::is_same_v<K, bk::Dim1Broadcast>) {
      // With fewer than two positions in DIM1 the stored chunk volume is ignored and the size is
      // 1.
      return k.dim1_volume < 2 ? 1 : k.dim0_chunk_volume;
    } else if constexpr (std::is_same_v<K, bk::TransposedDim1Broadcast>) {
      // This kind replicates DIM0, so it is the DIM0 volume that decides here.
      return k.dim0_volume < 2 ? 1 : k.dim0_chunk_volume;
    } else if constexpr (std::is_same_v<K, bk::CustomDim1Broadcast>) {
      return k.broadcast_axes.empty() ? 1 : k.dim0_chunk_volume;
    } else {
      // Direct, the plain transpose, the two shifts and the fully custom broadcast have no chunk
      // and use 1.
      return std::uint64_t{1};
    }
  });
}

// ---------------------------------------------------------------------------
// Checks and views.

base::Result<void> FetchNetwork::verify() const {
  // Called for its failures alone: the count is dropped, but a packet of broken words or of an
  // unsupported length is refused for each kind.
  NPU_TRY(words_per_packet());
  if (const auto* custom = broadcast_kind.get_if<bk::CustomBroadcast>())
    return verify_custom_broadcast(input_shape, custom->target_partitioning_shape, custom->in_slice_broadcast_axes);
  if (const auto* custom = broadcast_kind.get_if<bk::CustomDim1Broadcast>()) {
    const auto& axes = custom->broadcast_axes;
    if (axes.empty()) NPU_BAIL("CustomDim1Broadcast should have at least one axis");
    // The axes must run from outermost to innermost without a gap: a class stride of 32 may be
    // followed by stride 4 and size 8, since 4 x 8 = 32. The list is known to be non-empty here,
    // and a single axis passes.
    for (std::size_t i = 0; i + 1 < axes.size(); ++i) {
      const auto next = base::checked_mul(axes[i + 1].class_stride, axes[i + 1].size);
      if (!next || axes[i].class_stride != *next) NPU_BAIL("CustomDim1Broadcast should have consecutive axes");
    }
    for (const auto& a : axes) {
      // This also refuses a size of 0, which has no bit set.
      if (!std::has_single_bit(a.size))
        NPU_BAIL("Condition failed: `broadcast_axes.iter().all(|axis| axis.size.is_power_of_two())`");
    }
    return {};
  }
  // shift_dim1 already refuses such sizes during the lowering, so this test matters for a network
  // whose fields were filled in some other way.
  if (broadcast_kind.is<bk::Dim1Leftward>()) {
    if (NPU_TRY(packed_axis_size(packed_input_shape.shape, Dim::Dim1)) <= 2)
      NPU_BAIL("This is not HW restriction. BufferShape cannot express non-2's power axis with size 1");
  }
  return {};
}

// Makes three checks in turn: the target covers exactly the configured number of slices with
// power-of-two axes, the inserted in-slice axes come from the input's partitioning in its own
// order, and the target takes nothing from the input's in-slice axes.
base::Result<void> FetchNetwork::verify_custom_broadcast(const MultiShape& input_shape,
                                                         const MultiShape& target_partitioning_shape,
                                                         const MultiShape& in_slice_broadcast_axes) {
  std::uint64_t target_volume = 1;
  // An overflow is remembered instead of returned at once, so that a later axis that is no power
  // of two is still reported as such.
  bool overflow = false;
  for (const auto& [cls, axes] : target_partitioning_shape.shape) {
    for (const MultiShapeAxis& a : axes) {
      if (!std::has_single_bit(a.size()))
        NPU_BAIL(
            "Condition failed: `target_partitioning_shape.iter_axes().all(|axis|\naxis.size().is_power_of_two())`");
      const auto product = base::checked_mul(target_volume, a.size());
      overflow = overflow || !product;
      if (product) target_volume = *product;
    }
  }
  if (overflow || target_volume != config::global_config().num_slices)
    NPU_BAIL(
        "Condition failed: `target_partitioning_shape.iter_axes().map(|axis|\naxis.size()).product::<usize>() == "
        "global_config().num_slices()`");

  const shape::StridedAxes projected =
      NPU_TRY(shape::multi_shape::project_classes(input_shape, in_slice_broadcast_axes, {{AxisClass::Partitioning, 1}},
                                                  {AxisClass::InSlice}, false, 1, false));
  // Stride 0 marks an axis with no place in the input's partitioning. The strides must not grow
  // from one axis to the next: 16, 4 passes, 4, 16 is refused, and equal strides pass.
  for (std::size_t i = 0; i < projected.axes.size(); ++i) {
    if (projected.axes[i].stride == 0)
      NPU_BAIL("in_slice_broadcast_axes should all come from input_partitioning_shape");
    if (i > 0 && projected.axes[i].stride > projected.axes[i - 1].stride)
      NPU_BAIL("in_slice_broadcast_axes should be in the same order of input partitioning axis");
  }

  // Joins the partitioning axes and the non-packet in-slice axes into one class with the in-slice
  // ones innermost, so they fill the lowest `m` positions. A partitioning axis then has a stride
  // that is a multiple of `m`.
  const auto partitioning = input_shape.axes(AxisClass::Partitioning);
  std::vector<MultiShapeAxis> flat(partitioning.begin(), partitioning.end());
  std::uint64_t m = 1;
  for (const MultiShapeAxis& a : input_shape.axes(AxisClass::InSlice)) {
    // The packet is left out of both the list and the product, so that `m` counts packets in a
    // slice rather than elements.
    if (a.has_alias(labels::kFnPacket, true)) continue;
    const auto product = base::checked_mul(m, a.size());
    if (!product) NPU_BAIL("the non-packet in-slice volume of a custom broadcast's input overflows 64 bits");
    m = *product;
    flat.push_back(a);
  }
  const std::int64_t step = NPU_TRY(whole_multiple_divisor(m));
  MultiShape x = multishape::from_classes({{AxisClass::Partitioning, std::move(flat)}});
  const shape::StridedAxes target =
      NPU_TRY(shape::multi_shape::read_projection(std::move(x), target_partitioning_shape, AxisClass::Partitioning, 1));
  // With in-slice axes of 3 and 4, `m` is 12: a target stride of 24 comes from the partitioning
  // and passes, a stride of 4 comes from inside the slice and is refused, and a stride of 0 is a
  // broadcast and allowed.
  for (const axis::StridedAxis& a : target.axes) {
    if (a.stride != 0 && a.stride % step != 0)
      NPU_BAIL(
          "target partitioning shape should be either broadcast or come from input partitioning shape (do not allow "
          "InterTranspose)");
  }
  return {};
}

// The tail is one unpadded packet, so a packet volume of 0 fails here.
base::Result<shape::BufferShape> FetchNetwork::input_shape_as_buffer_shape() const {
  return as_buffer_shape(input_shape, packet_volume, "packet volume");
}

base::Result<shape::BufferShape> FetchNetwork::output_shape_as_buffer_shape() const {
  shape::BufferShape out =
      NPU_TRY(as_buffer_shape(output_shape, flit_aligned_packet_volume, "flit-aligned packet volume"));
  // The conversion needs the whole padded packet as its alignment to set the tail apart, but the
  // result reports the flit as its alignment. For a packet padded to 128 with flits of 32, the
  // tail is taken at 128 and the alignment is then set to 32.
  out.tail_shape_alignment = output_shape.tail_alignment;
  return out;
}

shape::BroadcastPattern FetchNetwork::broadcast_description() const { return broadcast_kind.resolve(input_shape); }

// ---------------------------------------------------------------------------
// Construction.

base::Result<FetchNetwork> FetchNetwork::compute_fn_packet(MultiShape input_shape, ElementType element_type,
                                                           BroadcastKind broadcast_kind, std::uint64_t packet_volume,
                                                           std::uint64_t num_channels) {
  NPU_LOG_DEBUG(events::fetch_network, "FetchNetwork input_shape={}", base::display_string(input_shape));
  NPU_LOG_DEBUG(events::fetch_network, "FetchNetwork broadcast_kind={}", base::debug_string(broadcast_kind));
  // An empty packet would be packed from stride 1 to 0; it is refused as the
  // word count it would give.
  if (packet_volume == 0) return base::Unexpected(UnsupportedBroadcastKind{0}.to_error());
  // Labels the packet in `input_shape` itself, before it is copied for packing and stored. Both
  // shapes must carry the alias, since some lowerings start from one and some from the other.
  NPU_TRY(pack_labelled(input_shape, AxisClass::InSlice, 1, packet_volume, labels::kFnPacket));
  MultiShape packed = NPU_TRY(build_packed_input_shape(input_shape, broadcast_kind));

  FetchNetwork fn;
  fn.element_type = std::move(element_type);
  fn.input_shape = std::move(input_shape);
  fn.packed_input_shape.shape = std::move(packed);
  fn.broadcast_kind = std::move(broadcast_kind);
  fn.num_channels = num_channels;
  fn.packet_volume = packet_volume;
  fn.auto_merge = false;
  // The order matters from here: the lowering reads the shapes and the kind set above, the padding
  // reads `broadcasted_shape`, the element type and the channel count, and verify() looks at the
  // finished network. A failure at any step returns the error and no network.
  fn.broadcasted_shape = NPU_TRY(lower_broadcast(fn));
  NPU_TRY(compute_output_shape(fn));
  NPU_TRY(fn.verify());
  return fn;
}

base::Result<FetchNetwork> FetchNetwork::compute_fn_packet_from_shape(shape::BufferShape shape,
                                                                      ElementType element_type,
                                                                      BroadcastKind broadcast_kind,
                                                                      std::uint64_t num_channels, bool plain) {
  // The packet is the buffer's aligned tail. Its volume is taken in a statement of its own because
  // the call below moves `shape` away, and the order in which arguments are evaluated is not
  // fixed.
  const std::uint64_t packet_volume = shape::buffer_shape::aligned_tail_volume(shape);
  return compute_fn_packet(shape::buffer_shape_to_multi_shape(std::move(shape), plain), std::move(element_type),
                           std::move(broadcast_kind), packet_volume, num_channels);
}

}  // namespace npu::tu_ops
