// The fetch network, the tensor-unit stage between the fetch sequencer and
// the feed buffer: it groups the innermost in-slice elements of the fetched
// shape into packets (the in-slice axis aliased "fn_packet"), moves the data
// between slices as its `BroadcastKind` says, and pads every packet to whole
// flits.
//
//   FetchNetwork            the record; JSON an object of its ten keys, all
//                           required
//   FetchNetworkInputShape  {shape}: the input shape packed into the packet
//                           dimensions of the broadcast kind ("DIM0", "DIM1",
//                           "DIM2", "InSliceHead", "InSliceDIM0Chunk",
//                           "InSliceDIM1Chunk", each an alias of one packed
//                           axis)
//
// Sizes: flit_length elements per flit over all channels, words_per_packet
// SRAM access words per packet (1..65535), flits_per_packet. Every query
// reads the record and `global_config()`; nothing is cached. Records read
// from stored IR are taken as stored, so every query that can meet a record
// no construction would give (a zero divisor, a missing packet dimension, a
// shape that is no buffer shape) reports it.
#pragma once

#include <cstdint>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/broadcast_kind.hpp"
#include "npu/shape/shape.hpp"

namespace npu::tu_ops {

struct FetchNetworkInputShape {
  multishape::MultiShape shape;
  NPU_FIELDS(FetchNetworkInputShape, shape)
  bool operator==(const FetchNetworkInputShape&) const = default;
};

struct FetchNetwork {
  multishape::MultiShape input_shape;
  FetchNetworkInputShape packed_input_shape;
  element::ElementType element_type;
  std::uint64_t num_channels = 0;
  shape::BroadcastKind broadcast_kind;
  std::uint64_t packet_volume = 0;
  std::uint64_t flit_aligned_packet_volume = 0;
  multishape::MultiShape broadcasted_shape;
  multishape::MultiShape output_shape;
  bool auto_merge = false;
  NPU_FIELDS(FetchNetwork, input_shape, packed_input_shape, element_type, num_channels, broadcast_kind, packet_volume,
             flit_aligned_packet_volume, broadcasted_shape, output_shape, auto_merge)
  bool operator==(const FetchNetwork&) const = default;
  // Compiled once, in fetch_network.cpp.
  NPU_JSON_HOOKS(FetchNetwork)
  NPU_JSON_READ_INTO_HOOK(FetchNetwork)
  // The four shapes, flit_length, element_type, words_per_packet and
  // broadcast_kind; a size that fails shows as Err("<message>").
  NPU_DEBUG_HOOK(FetchNetwork)
  // Four lines: the broadcast kind (its debug form) and element type, the
  // input, broadcasted and output shapes, the channels and flit length.
  NPU_DISPLAY_HOOK(FetchNetwork)

  // -- Construction -----------------------------------------------------------

  // Packs the input's in-slice axes up to `packet_volume` as the packet,
  // packs the packet dimensions of the broadcast kind, lowers the broadcast,
  // pads the packet to whole flits and verifies the record. The first
  // failure is the result:
  //   a partitioning volume below dim0 x dim1 (or dim0 x dim1 of 0), an
  //   in-slice volume below the chunk volume (or a chunk volume of 0)
  //                         "Invalid BroadcastKind: <debug form>"
  //   a shift with a DIM1 of 2 or less
  //                         "assertion failed: output_dim1_size > 1"
  //   a custom dim1 broadcast with dim0_chunk_volume above 1
  //                         "not yet implemented"
  //   the edits' reports and those of `verify`.
  static base::Result<FetchNetwork> compute_fn_packet(multishape::MultiShape input_shape,
                                                      element::ElementType element_type,
                                                      shape::BroadcastKind broadcast_kind,
                                                      std::uint64_t packet_volume, std::uint64_t num_channels);
  // The same over `buffer_shape_to_multi_shape(shape, plain)`, the packet
  // being its aligned tail volume.
  static base::Result<FetchNetwork> compute_fn_packet_from_shape(shape::BufferShape shape,
                                                                 element::ElementType element_type,
                                                                 shape::BroadcastKind broadcast_kind,
                                                                 std::uint64_t num_channels, bool plain);

  // -- Sizes ----------------------------------------------------------------

  // Elements of the fetch-network width per channel, times the channels.
  base::Result<std::uint64_t> flit_length() const;
  // Packet bytes per SRAM access word: a packet that is no whole number of
  // words is "aligned_tail_shape_volume should be multiples of
  // sram_access_width", a count of 0 or above 65535 the
  // `UnsupportedBroadcastKind` report.
  base::Result<std::uint64_t> words_per_packet() const;
  // Words per packet over the words one flit carries on all channels,
  // rounded up.
  base::Result<std::uint64_t> flits_per_packet() const;
  // The packets of dim0 one chunk holds: s2 x flits_per_packet for
  // `InterTranspose` (s2 the "InSliceDIM0Chunk" size), the kind's chunk
  // volume for the one-dimension broadcasts that broadcast at all, else 1.
  base::Result<std::uint64_t> dim0_chunk_size() const;

  // -- Checks and views -------------------------------------------------------

  // Words per packet, then the kind's own rule (custom broadcasts, custom
  // dim1 axes consecutive and of power-of-two sizes, a leftward shift's DIM1
  // above 2).
  base::Result<void> verify() const;
  // A custom broadcast's target must be of power-of-two axes and hold the
  // slices; its in-slice axes must read the input's partitioning class in
  // order; every target axis read from the input must step over whole
  // non-packet in-slice volumes.
  static base::Result<void> verify_custom_broadcast(const multishape::MultiShape& input_shape,
                                                    const multishape::MultiShape& target_partitioning_shape,
                                                    const multishape::MultiShape& in_slice_broadcast_axes);
  // The input with its tail aligned to the packet.
  base::Result<shape::BufferShape> input_shape_as_buffer_shape() const;
  // The output with its tail padded to the flit-aligned packet, reporting the
  // output's own tail alignment.
  base::Result<shape::BufferShape> output_shape_as_buffer_shape() const;
  // The elementary pattern of the broadcast over the input shape.
  shape::BroadcastPattern broadcast_description() const;
};

}  // namespace npu::tu_ops
