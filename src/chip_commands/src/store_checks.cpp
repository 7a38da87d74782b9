// The checks of the fill and of the two register-file loads.
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/config/config.hpp"
#include "npu/config/divisor.hpp"
#include "npu/isa/params.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/load_register_file.hpp"
#include "npu/tu_ops/stage_errors.hpp"

namespace npu::chip_commands {

namespace {

using U128 = unsigned __int128;

// offset + size within `limit`, summed in 128 bits: an end past 64 bits lies
// past every axis.
base::Result<void> check_fill_range(const CommandParallelMemSetRange& range, U128 limit) {
  // The end is exclusive, so a range may finish exactly at the limit: with limit 8, offset 6 and
  // size 2 pass while size 3 fails. An empty range passes at offset 8 too.
  if (U128{range.offset} + range.size > limit) {
    NPU_BAIL("offset({}) + range length({})) <= size({})", range.offset, range.size, limit);
  }
  return {};
}

std::uint64_t fill_axis_size(const BufferShape& shape, std::uint64_t index) {
  // The callers have placed the index inside the shape's levels.
  const axis::TaggedAxis* axis = shape::buffer_shape::axis_at(shape, AxisIndex{static_cast<std::uint8_t>(index)});
  if (axis == nullptr) base::unreachable("an axis index inside the levels");
  return axis->size;
}

}  // namespace

// -- The fill ---------------------------------------------------------------------

base::Result<void> CommandParallelMemSet::verify() const {
  // Axis indices run through the levels in sequence: chip, cluster, partitioning, in-slice, tail.
  // With level sizes 1, 1, 3 and 2, partitioning axes are 2 to 4, in-slice axes 5 and 6, and the
  // tail starts at 7.
  const std::uint64_t c = shape.chip_shape.inner.size();
  const std::uint64_t k = shape.cluster_shape.inner.size();
  const std::uint64_t p = shape.partitioning_shape.inner.size();
  const std::uint64_t i = shape.in_slice_shape.inner.size();
  const std::uint64_t partitioning_start = c + k;
  const std::uint64_t in_slice_start = partitioning_start + p;
  const std::uint64_t tail_start = in_slice_start + i;
  const std::uint64_t pa = partitioning_axis.value;
  // This must precede fill_axis_size, which treats a missing axis as unreachable. An empty
  // partitioning level makes both bounds equal, so every index is refused.
  if (pa < partitioning_start || pa >= in_slice_start) {
    NPU_BAIL("partitioning_axis ({}) must be a partitioning axis", base::debug_string(partitioning_axis));
  }
  const std::uint64_t partitioning_size = fill_axis_size(shape, pa);
  if (const auto* head = in_slice_axis.get_if<InSliceAxis::Head>()) {
    const std::uint64_t h = head->value.value;
    if (h < in_slice_start || h >= tail_start) {
      NPU_BAIL("in_slice_head_axis ({}) must be an in_slice_head axis", base::debug_string(head->value));
    }
    const std::uint64_t in_slice_size = fill_axis_size(shape, h);
    for (const CommandParallelMemSetInner& range : ranges) {
      NPU_TRY(check_fill_range(range.partitioning_range, partitioning_size));
      NPU_TRY(check_fill_range(range.in_slice_range, in_slice_size));
    }
    return {};
  }
  const AxisIndex t = in_slice_axis.get<InSliceAxis::Tail>().value;
  // Exactly one tail axis makes tail_start its only valid index and guarantees that front() below
  // has an element.
  if (shape.tail_shape.inner.size() != 1) NPU_BAIL("when using ParallelMemSet on tail axis, tail should be unique");
  if (t.value != tail_start) NPU_BAIL("in_slice_tail_axis ({}) must be an in_slice_tail axis", base::debug_string(t));
  const std::uint64_t tail_size = shape.tail_shape.inner.front().size;
  const std::uint64_t bits = element_type.codegen_bit_width();
  for (const CommandParallelMemSetInner& range : ranges) {
    NPU_TRY(check_fill_range(range.partitioning_range, partitioning_size));
    // Guards the division in the rounding below. It is reached only when there is a range, and
    // after that range's partitioning check.
    if (shape.tail_shape_alignment == 0) NPU_BAIL("ParallelMemSet on tail shape: tail_shape_alignment should not be 0");
    // The tail size raised to the alignment, exact in 128 bits.
    const U128 alignment = shape.tail_shape_alignment;
    // A tail of 10 with alignment 8 gives 17 / 8 * 8 = 16, so a fill may cover the padding: offset
    // 8 with size 8 passes although it ends past 10.
    NPU_TRY(check_fill_range(range.in_slice_range, (U128{tail_size} + alignment - 1) / alignment * alignment));
    // Only the low bits decide a multiple of 64: wrapping is harmless here.
    const std::uint32_t offset = static_cast<std::uint32_t>(range.in_slice_range.offset);
    const std::uint32_t size = static_cast<std::uint32_t>(range.in_slice_range.size);
    // Offset and size are in elements, hence the scaling by bit width. With 8-bit elements, offset
    // 8 gives 64 bits and passes, while offset 4 gives 32 and fails. Dropping multiples of 2^32
    // leaves the remainder by 64 unchanged.
    if ((bits * offset) % 64 != 0 || (bits * size) % 64 != 0) {
      NPU_BAIL("ParallelMemSet on tail shape: offset/size should be aligned to 8bytes");
    }
  }
  return {};
}

// -- The tensor register file load -------------------------------------------------

base::Result<void> CommandStoTrf::verify() const {
  const tu_ops::LoadTensorRegisterFile& load = load_tensor_register_file;
  if (!load.execution_context.is<ExecutionContext::Sub>()) NPU_BAIL("StoTrf (short instruction) should run on sub context");
  if (NPU_TRY(load.flits_per_packet()) >= 256) NPU_BAIL("Invalid flits per packet size");
  if (NPU_TRY(load.dim0_chunk_size()) >= 256) NPU_BAIL("Invalid dim0 chunk size");
  const config::Config& config = config::global_config();
  // An S variant skips both the plain-fetch and the ratio checks and goes straight to the load's
  // own verify.
  if (!config.is_s_variant()) {
    if (!load.has_plain_fetch()) NPU_BAIL("StoTrf cannot set fetch sequencer");
    const std::uint64_t ratio = NPU_TRY(config::require_divisor("fetch_width_ratio", config.fetch_width_ratio()));
    // With a ratio of 4, 12 words per packet pass and 10 are refused.
    if (NPU_TRY(load.words_per_packet()) % ratio != 0) NPU_BAIL("StoTrf mac_row's volume in sram must be flit size");
  }
  return load.verify();
}

// -- The vector register file load ---------------------------------------------------

std::uint64_t CommandStoVrf::flit_size() const { return execution_context.fetch_network_width(); }

base::Result<void> CommandStoVrf::verify() const {
  NPU_TRY(fetch_network.verify());
  const config::Config& config = config::global_config();
  const U128 rf_size = U128{32} * write_row_count;
  // The address counts in units of the ISA-aligned width. If that is 32, address 2 with 4 rows
  // needs 2 * 32 + 4 * 32 = 192, which just fits a configured size of 48, as 4 * 48 = 192.
  const U128 required = U128{vrf_address.inner} * isa::isa_aligned_fetch_network_width() + rf_size;
  if (required > U128{4} * config.ve_register_file_size) {
    // The typed error carries a 64-bit amount, so a larger requirement is reported as plain text
    // instead of being truncated by the cast.
    if (required <= UINT64_MAX) {
      return base::Unexpected(tu_ops::InsufficientRegisterFile{static_cast<std::uint64_t>(required)}.to_error());
    }
    NPU_BAIL("insufficient register file: required {}", required);
  }
  const std::uint64_t width = NPU_TRY(config::require_divisor("fetch_network_width", config.fetch_network_width));
  if (rf_size % width != 0) NPU_BAIL("rf_size {} % fetch_network_width {} == 0", rf_size, width);
  // The flit size here comes from the execution context, whereas the divisibility check above uses
  // the configured width. The tail alignment must equal this element count exactly; a multiple of
  // it is refused.
  const std::uint64_t per_flit = NPU_TRY(tu_ops::elements_in_bytes(vrf_element_type, flit_size()));
  NPU_ENSURE_EQ_MSG(fn_output_shape.tail_alignment, per_flit, "input_tail_alignment",
                    "self.vrf_element_type.codegen_length_from_bytes(self.flit_size())", "invalid tail shape alignment");
  return {};
}

}  // namespace npu::chip_commands
