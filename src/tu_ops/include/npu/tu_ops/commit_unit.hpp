// The commit unit, the last tensor-unit stage: it writes the results back
// into SRAM in accesses of the commit size, optionally converting 32-bit
// floats to bfloat16 (plain or with ReLU), driven by a commit sequencer whose
// loops walk the output's placement (`sliced_shape`) in the order of
// `output_shape`. In the sub context it may pack a tail of `valid_count`
// elements; in the main context it may not.
//
//   CommitUnit             JSON an object of its eleven keys, `valid_count`
//                          (0), `slice_bitmap` (all 256 bits set) and
//                          `custom_bases` (absent or null) defaulted
//   CommitConversion       NoCommitConversion | CommitF32ToBf16 |
//                          CommitF32ToBf16Relu
//   CommitSequencerConfig  the sequencer, the sizes, the bitmap, the loop
//                          axes and the byte offset of one commit
//
// Records come from stored IR: a zero data width, output tail unit or
// `sram_access_width`, a commit axis outside the projected axes, a 4-bit
// innermost axis of no whole bytes, a negative or overflowing byte extent and
// the internal consistency condition of the commit size are reports of
// `verify` (through the configuration), never a trap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/element/element_type.hpp"
#include "npu/isa/dma.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/norvops.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/vocabulary.hpp"

namespace npu::tu_ops {

NPU_ENUM(CommitConversion, std::uint8_t, NoCommitConversion, CommitF32ToBf16, CommitF32ToBf16Relu)

struct CommitSequencerConfig {
  shape::norvops::AccessParams<std::uint32_t> sequencer;
  std::uint64_t commit_in_size = 0;
  std::uint64_t commit_size = 0;
  isa::SliceBitmap slice_bitmap;
  // Outermost first, strides in bytes.
  std::vector<axis::StridedAxis> loop_axes;
  std::uint64_t offset = 0;
  friend bool operator==(const CommitSequencerConfig&, const CommitSequencerConfig&) = default;
};

// Every one of the 256 slices.
isa::SliceBitmap all_slices();

struct CommitUnit {
  multishape::MultiShape input_shape;
  element::ElementType input_element_type;
  CommitConversion conversion = CommitConversion::NoCommitConversion;
  std::uint64_t valid_count = 0;
  multishape::MultiShape sliced_shape;
  std::uint64_t commit_in_size = 0;
  multishape::MultiShape output_shape;
  std::uint64_t output_tail_shape_alignment = 0;
  ExecutionContext execution_context;
  isa::SliceBitmap slice_bitmap = all_slices();
  std::optional<std::vector<std::int64_t>> custom_bases;

  NPU_RECORD_NAME(CommitUnit)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = CommitUnit;
    return std::make_tuple(
        base::field("input_shape", &S::input_shape), base::field("input_element_type", &S::input_element_type),
        base::field("conversion", &S::conversion),
        base::field("valid_count", &S::valid_count).defaulted([] { return std::uint64_t{0}; }),
        base::field("sliced_shape", &S::sliced_shape), base::field("commit_in_size", &S::commit_in_size),
        base::field("output_shape", &S::output_shape),
        base::field("output_tail_shape_alignment", &S::output_tail_shape_alignment),
        base::field("execution_context", &S::execution_context),
        base::field("slice_bitmap", &S::slice_bitmap).defaulted(all_slices),
        base::field("custom_bases", &S::custom_bases).defaulted([] {
          return std::optional<std::vector<std::int64_t>>{};
        }));
  }
  bool operator==(const CommitUnit&) const = default;
  // The three shapes, the input and (derived) output element types, the
  // conversion, valid_count, the output tail alignment, the context and
  // custom_bases.
  NPU_DEBUG_HOOK(CommitUnit)
  // Five lines: the input shape, commit_in_size in bytes and input elements,
  // valid_count, the sliced shape, the output shape.
  NPU_DISPLAY_HOOK(CommitUnit)

  // `to_buffer_shape` of a copy of the shape, or its report.
  base::Result<shape::BufferShape> input_shape_as_buffer_shape() const;
  base::Result<shape::BufferShape> output_shape_as_buffer_shape() const;
  // `Bfloat16` with a conversion, else the input element type.
  element::ElementType output_element_type() const;

  // The checks in order, the first failure the result: the in-slice volume
  // against the data width, the output tail alignment, the commit sequencer
  // configuration at base 0 ("try get sfr config", its error the cause),
  // commit_in_size against its list and the commit size, then the packing
  // rules of the context.
  base::Result<void> verify() const;

  // The commit sequencer configuration at `base_address` (below 2^30): the
  // output projected onto the sliced shape in bytes, the commit axis and its
  // byte extent, the commit size, the extent split into loops of at most
  // 65535 commits, the loops tidied and lowered to the sequencer.
  base::Result<CommitSequencerConfig> commit_sequencer_config(std::uint64_t base_address) const;
};

}  // namespace npu::tu_ops
