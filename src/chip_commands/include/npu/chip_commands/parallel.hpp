// The parallel copy and parallel fill records of the chip commands.
//
//   CommandParallelCopyRange   source_offset, destination_offset, size; text
//                              "(s..s+n) -> (d..d+n)" with the exact ends
//   CommandParallelCopyInner   partitioning_range, in_slice_range; its debug
//                              form is its text
//   CommandParallelCopy        one cluster's copy: the two shapes, the element
//                              type, the axis positions, the range pair from
//                              the input and those inside the output
//   CommandParallelMemSetRange offset, size
//   CommandParallelMemSetInner the two ranges and the pad value written
//   InSliceAxis                Head(n) | Tail(n); JSON {"Head":4}, debug
//                              Head(AxisIndex(4))
//   CommandParallelMemSet      one cluster's fill
//
// Stored forms come from the declarations: every key required.
#pragma once

#include <cstdint>
#include <vector>

#include "npu/axis/axis_index.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/element/pad_value.hpp"
#include "npu/shape/shape.hpp"

namespace npu::chip_commands {

using axis::AxisIndex;
using element::ElementType;
using shape::BufferShape;

struct CommandParallelCopyRange {
  std::uint64_t source_offset = 0;
  std::uint64_t destination_offset = 0;
  std::uint64_t size = 0;
  NPU_FIELDS(CommandParallelCopyRange, source_offset, destination_offset, size)
  bool operator==(const CommandParallelCopyRange&) const = default;
  NPU_DISPLAY_HOOK(CommandParallelCopyRange)

  // Both windows inside their axes: offset + size (summed without wrapping)
  // at most the source size `s`, then the destination size `t`.
  base::Result<void> check(std::uint64_t s, std::uint64_t t) const;
};

struct CommandParallelCopyInner {
  CommandParallelCopyRange partitioning_range;
  CommandParallelCopyRange in_slice_range;
  NPU_FIELDS(CommandParallelCopyInner, partitioning_range, in_slice_range)
  bool operator==(const CommandParallelCopyInner&) const = default;
  // "partitioning_range: <text>, in_slice_range: <text>", also as its debug
  // form.
  NPU_DISPLAY_HOOK(CommandParallelCopyInner)
  NPU_DEBUG_HOOK(CommandParallelCopyInner)

  // The pair copied from `source` into `destination` along the two axis
  // positions: both windows in range, the partitioning distance 0 or a power
  // of two, and, when `overlap` is set, no in-slice window read after it is
  // overwritten, with `byte_offset` the signed distance between the
  // buffers.
  base::Result<void> check(const BufferShape& source, const BufferShape& destination, AxisIndex partitioning_axis,
                           AxisIndex in_slice_axis, const ElementType& element_type, bool overlap,
                           std::int64_t byte_offset) const;
};

struct CommandParallelCopy {
  BufferShape input_shape;
  BufferShape output_shape;
  ElementType element_type;
  AxisIndex partitioning_axis;
  AxisIndex in_slice_axis;
  CommandParallelCopyInner range_from_input;
  std::vector<CommandParallelCopyInner> ranges_from_output;
  NPU_FIELDS(CommandParallelCopy, input_shape, output_shape, element_type, partitioning_axis, in_slice_axis,
             range_from_input, ranges_from_output)
  bool operator==(const CommandParallelCopy&) const = default;
  // Compiled once, in parallel.cpp.
  NPU_JSON_HOOKS(CommandParallelCopy)
  NPU_JSON_READ_INTO_HOOK(CommandParallelCopy)

  // The axis positions against the input shape, the two shapes' agreement,
  // then the pair from the input (with `overlap` and `byte_offset`) and each
  // pair inside the output (overlapping, offset 0).
  base::Result<void> verify(bool overlap, std::int64_t byte_offset) const;
};

struct CommandParallelMemSetRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  NPU_FIELDS(CommandParallelMemSetRange, offset, size)
  bool operator==(const CommandParallelMemSetRange&) const = default;
};

struct CommandParallelMemSetInner {
  CommandParallelMemSetRange partitioning_range;
  CommandParallelMemSetRange in_slice_range;
  element::PadValue value;
  NPU_FIELDS(CommandParallelMemSetInner, partitioning_range, in_slice_range, value)
  bool operator==(const CommandParallelMemSetInner&) const = default;
};

struct InSliceAxis : base::Union<base::Newtype<"Head", AxisIndex>, base::Newtype<"Tail", AxisIndex>> {
  using Union::Union;
  using Head = base::Newtype<"Head", AxisIndex>;
  using Tail = base::Newtype<"Tail", AxisIndex>;
  bool operator==(const InSliceAxis&) const = default;
  AxisIndex axis() const {
    return visit([](const auto& v) { return v.value; });
  }
};

struct CommandParallelMemSet {
  BufferShape shape;
  ElementType element_type;
  AxisIndex partitioning_axis;
  InSliceAxis in_slice_axis;
  std::vector<CommandParallelMemSetInner> ranges;
  NPU_FIELDS(CommandParallelMemSet, shape, element_type, partitioning_axis, in_slice_axis, ranges)
  bool operator==(const CommandParallelMemSet&) const = default;
  // Compiled once, in parallel.cpp.
  NPU_JSON_HOOKS(CommandParallelMemSet)
  NPU_JSON_READ_INTO_HOOK(CommandParallelMemSet)

  // The axis positions against the shape's levels, then each range inside
  // its axis (a tail range inside the aligned tail, on 8-byte boundaries);
  // ends are computed checked, an overflow failing the rule it feeds.
  base::Result<void> verify() const;
};

}  // namespace npu::chip_commands
