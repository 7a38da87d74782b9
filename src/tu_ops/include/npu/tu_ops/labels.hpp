// The alias labels the stage models put on the axes they create by packing,
// and find those axes again by.
#pragma once

#include <string_view>

namespace npu::tu_ops::labels {

// The fetch-network packet.
inline constexpr std::string_view kFnPacket = "fn_packet";
// The packet dimensions of a broadcast.
inline constexpr std::string_view kDim0 = "DIM0";
inline constexpr std::string_view kDim1 = "DIM1";
inline constexpr std::string_view kDim2 = "DIM2";
inline constexpr std::string_view kInSliceHead = "InSliceHead";
inline constexpr std::string_view kInSliceDim1Chunk = "InSliceDIM1Chunk";
inline constexpr std::string_view kInSliceDim0Chunk = "InSliceDIM0Chunk";
// The axis a custom dim1 broadcast is turning into a tile.
inline constexpr std::string_view kCustomBroadcastAxis = "custom_br_axis";
// The axis whose halves come from two SRAM inputs.
inline constexpr std::string_view kInterleave = "interleave";
// The flits cast compaction regroups the narrowed elements into.
inline constexpr std::string_view kFlit = "flit";
// The axes a vector register file indexer adds to its access.
inline constexpr std::string_view kTileAxis = "tile_axis";
inline constexpr std::string_view kBroadcastRead = "broadcast_read";

}  // namespace npu::tu_ops::labels
