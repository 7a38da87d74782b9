// A general DMA command: a list of bundles, each pairing a source and a
// destination access pattern over the same loop axes, between two memories.
//
//   DmaCommand          {"bundles", "input_type", "output_type"}
//   DmaBundle           {"bases": [source, destination], "axes": [...]}
//   DmaBundleAxis       {"tag", "size", "strides": [source, destination]}
//   DmaDescriptorIndex  {"axis", "batch_tag" (null for none),
//                       "source_descriptor_index",
//                       "destination_descriptor_index", "sparse_axis_offset",
//                       "batch_axis_offset"}; text
//                       "axis=a batch=b desc_idx(src,dst)=1,2 offset(batch,sparse)=4,3"
//   DmaRequest          one request of a DMA gather or scatter, stored as an
//                       array of four: [PeLocation, DmaDescriptor,
//                       StridedAxes, DmaDescriptorIndex or null]; a longer
//                       array is read from its first four, anything else is
//                       "an array of length 4"; debug "(PeLocation {..}, ..)"
//
// The pairs are arrays of exactly two integers, the source first. Commands
// come from stored IR, thousands of bundles each: `verify` builds no more
// than the two descriptor sides of a bundle at a time, and every address sum
// is checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/axis/axis_tag.hpp"
#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/isa/dma.hpp"
#include "npu/shape/shape.hpp"
#include "npu/shape/tensor_source.hpp"

namespace npu::tensor {
struct TensorLike;
}

namespace npu::tu_ops {

// A source value and a destination value.
struct DmaSides {
  std::int64_t source = 0;
  std::int64_t destination = 0;
  friend bool operator==(const DmaSides&, const DmaSides&) = default;
  std::int64_t operator[](std::size_t side) const { return side == 0 ? source : destination; }
  // Debug form "(source, destination)".
  NPU_DEBUG_HOOK(DmaSides)
  NPU_JSON_HOOKS(DmaSides)
};

struct DmaBundleAxis {
  axis::AxisTag tag;
  std::uint64_t size = 0;
  DmaSides strides;
  NPU_FIELDS(DmaBundleAxis, tag, size, strides)
  bool operator==(const DmaBundleAxis&) const = default;
};

struct DmaBundle {
  DmaSides bases;
  // Outermost first.
  std::vector<DmaBundleAxis> axes;
  NPU_FIELDS(DmaBundle, bases, axes)
  bool operator==(const DmaBundle&) const = default;

  // Side 0 (the source) or 1 (the destination): the axes with that side's
  // strides over its base. A negative base is no offset: "out of range
  // integral type conversion attempted".
  base::Result<shape::StridedShape> side(std::size_t side) const;
};

struct DmaCommand {
  std::vector<DmaBundle> bundles;
  shape::BufferType input_type = shape::BufferType::Dram;
  shape::BufferType output_type = shape::BufferType::Dram;
  NPU_FIELDS(DmaCommand, bundles, input_type, output_type)
  bool operator==(const DmaCommand&) const = default;
  // Compiled once, in dma.cpp.
  NPU_JSON_HOOKS(DmaCommand)
  NPU_JSON_READ_INTO_HOOK(DmaCommand)
  NPU_DEBUG_HOOK(DmaCommand)

  // Every bundle's accesses inside the tensors: no scratch pad, a shared
  // input of the output's size in SRAM, then per bundle its two descriptor
  // sides, the transfer check and, for an SRAM side, its end against the
  // tensor's range in one slice. The first failure is the result.
  base::Result<void> verify(const tensor::TensorLike& input, const tensor::TensorLike* shared_input,
                            const tensor::TensorLike& output) const;

  // "Type: <input> to <output>", then per bundle the two base addresses by
  // memory, the two sides and a line of 40 dashes. A side that cannot be
  // formed writes its report's message in its place.
  void dump_descriptors(std::string& out) const;
};

struct DmaDescriptorIndex {
  axis::AxisTagLabel axis;
  std::optional<axis::AxisTagLabel> batch_tag;
  std::uint64_t source_descriptor_index = 0;
  std::uint64_t destination_descriptor_index = 0;
  std::uint64_t sparse_axis_offset = 0;
  std::uint64_t batch_axis_offset = 0;
  NPU_FIELDS(DmaDescriptorIndex, axis, batch_tag, source_descriptor_index, destination_descriptor_index,
             sparse_axis_offset, batch_axis_offset)
  bool operator==(const DmaDescriptorIndex&) const = default;
  // The text form; an absent batch tag shows as None.
  NPU_DISPLAY_HOOK(DmaDescriptorIndex)
};

struct DmaRequest {
  isa::PeLocation location;
  isa::DmaDescriptor descriptor;
  shape::StridedAxes axes;
  std::optional<DmaDescriptorIndex> index;
  bool operator==(const DmaRequest&) const = default;
  NPU_JSON_HOOKS(DmaRequest)
  NPU_DEBUG_HOOK(DmaRequest)
};

}  // namespace npu::tu_ops
