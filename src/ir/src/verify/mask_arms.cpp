// The verifier arms of the in-place rewrites of a lowered tensor: masks of
// element ranges per cluster, the pad along the one tail axis, and the pads
// of in-slice axes per cluster.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

using u128 = unsigned __int128;

// The buffer shapes of a tensor pair, each looked up and converted in turn.
struct BufferPair {
  shape::BufferShape input;
  shape::BufferShape output;
};

// The input is looked up and converted before the output is touched, so when both are bad the
// input's failure is the one reported.
base::Result<BufferPair> buffer_pair(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                     tensor::TensorIndex output) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  shape::BufferShape a = NPU_TRY(shape::to_buffer_shape(in->shape));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  shape::BufferShape b = NPU_TRY(shape::to_buffer_shape(out->shape));
  return BufferPair{std::move(a), std::move(b)};
}

// The count of a per-cluster list against the clusters of one execution.
base::Result<void> per_cluster_count(std::size_t count, std::string_view list_text) {
  // The match is exact, with no default for clusters left out of the list. `list_text` is the
  // expression text that opens the failure message, so each caller passes the name of its own
  // list.
  const std::uint64_t clusters = config::global_config().num_clusters_per_execution();
  if (count == clusters) return {};
  NPU_BAIL("{} ({}) != global_config().num_clusters_per_execution() ({})", list_text, count, clusters);
}

// The 128-bit number in decimal.
std::string decimal(u128 v) {
  // Zero needs its own case: the loop below emits no digit for it and would return an empty text.
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    // Digits come out lowest first, so 120 is collected as "021" and has to be reversed
    // afterwards.
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// Accepts a mask when both tensors have the same projection shape, there is one range per cluster,
// and each range ends within the extent of the masked axis. That extent is rebuilt from two parts
// of the projection, the first in-slice axis and the one partitioning axis of the same label.
base::Result<void> verify_low_level_mask(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                         tensor::TensorIndex output,
                                         std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges_per_cluster) {
  NPU_TRY(ensure_same_type(tensors, input, output));
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  if (!(in->shape == out->shape)) {
    NPU_BAIL("input shape({}) should be the same as output shape({})", base::display_string(in->shape),
             base::display_string(out->shape));
  }
  NPU_TRY(per_cluster_count(ranges_per_cluster.size(), "ranges_per_cluster.len()"));
  // No conversion is tried here: unlike the two verifiers below, which work on buffer shapes, a
  // shape that is not already a projection is refused.
  const auto* projection = in->shape.record_if<shape::ProjectionShape>();
  if (projection == nullptr) NPU_BAIL("unsupported tensor shape({})", base::display_string(in->shape));
  const auto& in_slice = projection->in_slice_shape.axes;
  // This test has to come before `front()` below, which needs at least one axis.
  if (in_slice.empty()) NPU_BAIL("invalid input in-slice shape({})", base::display_string(projection->in_slice_shape));
  const axis::StridedAxis& mask_axis = in_slice.front();
  const axis::StridedAxis* counterpart = nullptr;
  std::size_t counterparts = 0;
  // The loop counts matches instead of stopping at the first, because a second partitioning axis
  // of the same label would make the extent ambiguous. `counterpart` ends as the last match, but
  // it is read only once the count has proved to be exactly one, so it is not null there.
  for (const axis::StridedAxis& a : projection->partitioning_shape.axes) {
    if (!a.tag.same_label(mask_axis.tag)) continue;
    counterpart = &a;
    ++counterparts;
  }
  if (counterparts != 1) {
    NPU_BAIL("invalid input partitioning shape({})", base::display_string(projection->partitioning_shape));
  }
  // An extent past 64 bits holds every range that 64 bits can state.
  const std::uint64_t extent = base::saturating_mul(counterpart->size, mask_axis.size);
  for (const auto& [start, length] : ranges_per_cluster) {
    // Each pair is a start and a length. With a partitioning size of 4 and an in-slice size of 8
    // the extent is 32: (24, 8) ends at 32 and passes, (25, 8) ends at 33 and fails. A sum that
    // overflows 64 bits counts as out of range rather than wrapping to a small end.
    const auto end = base::checked_add(start, length);
    if (!end || *end > extent) NPU_BAIL("invalid ranges({})", base::debug_string(ranges_per_cluster));
  }
  return {};
}

base::Result<void> verify_low_level_last_mask(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                              tensor::TensorIndex output, const shape::PadInfo& pad_info) {
  NPU_TRY(ensure_same_type(tensors, input, output));
  // Equality is judged on the converted buffer forms, and the tail checks below read the input's
  // form only, which the equality makes valid for the output too.
  const BufferPair shapes = NPU_TRY(buffer_pair(tensors, input, output));
  if (!(shapes.input == shapes.output)) {
    NPU_BAIL("input shape({}) should be the same as output shape({})", base::display_string(shapes.input),
             base::display_string(shapes.output));
  }
  NPU_TRY(pad_info.pad_axis_infos.validate());
  const auto& tail = shapes.input.tail_shape.inner;
  // Exactly one tail axis also makes `tail.front()` below valid, and the zero test on the
  // alignment has to precede the division that rounds up.
  if (tail.size() != 1) NPU_BAIL("LowLevelLastMask: exactly one tail axis should exist");
  const std::uint64_t alignment = shapes.input.tail_shape_alignment;
  if (alignment == 0) NPU_BAIL("LowLevelLastMask: tail_shape_alignment should not be 0");
  // Both sides in 128 bits: the aligned size and the sums may pass 2^64.
  const u128 size = tail.front().size;
  // Rounds the tail size up to the next multiple of the alignment, since padding may reach into
  // the aligned space. A size of 10 at alignment 8 gives (10 + 7) / 8 * 8 = 16, so offset 10 with
  // size 6 passes and size 7 fails.
  const u128 last_axis = (size + alignment - 1) / alignment * alignment;
  for (const shape::PadAxisInfo& info : pad_info.pad_axis_infos.infos) {
    // Widening the offset first makes the whole addition 128 bits wide; adding first and widening
    // later could wrap.
    const u128 end = u128{info.offset} + info.size;
    if (end > last_axis) {
      NPU_BAIL("LowLevelLastMask: offset + size ({}) should not exceed last_axis size ({})", decimal(end),
               decimal(last_axis));
    }
  }
  return {};
}

base::Result<void> verify_low_level_intra_pad(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                              tensor::TensorIndex output, TagWindows output_pad_per_cluster) {
  const BufferPair shapes = NPU_TRY(buffer_pair(tensors, input, output));
  if (!(shapes.input == shapes.output)) {
    NPU_BAIL("LowLevelIntraPad input_shape({}) == output_shape({})", base::display_string(shapes.input),
             base::display_string(shapes.output));
  }
  NPU_TRY(per_cluster_count(output_pad_per_cluster.size(), "output_pad_per_cluster.len()"));
  const auto& in_slice = shapes.output.in_slice_shape.inner;
  // All tags are tested before any window, so a list with both a foreign tag and an oversized
  // window is reported for the tag.
  for (const auto& entry : output_pad_per_cluster) {
    if (std::ranges::find(in_slice, entry.first, &axis::TaggedAxis::tag) == in_slice.end()) {
      NPU_BAIL("output_pad({}) should be in in-slice axes(output shape: {})", base::debug_string(output_pad_per_cluster),
               base::display_string(shapes.output));
    }
  }
  for (const auto& [tag, window] : output_pad_per_cluster) {
    const axis::TaggedAxis* a = shape::buffer_shape::axis_with_tag(shapes.output, tag);
    // The two window numbers are added and the end may equal the axis size: on an axis of 16, (12,
    // 4) passes and (12, 5) fails. The null and overflow tests stand first in the condition
    // because the last comparison dereferences both results.
    const auto end = base::checked_add(window.first, window.second);
    if (a == nullptr || !end || a->size < *end) {
      NPU_BAIL("output_pad({}) should be valid with input({}) and output({})",
               base::debug_string(output_pad_per_cluster), base::display_string(shapes.input),
               base::display_string(shapes.output));
    }
  }
  return {};
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelMask& v) {
  return verify_low_level_mask(cx.tensors, v.input, v.output, v.ranges_per_cluster);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelLastMask& v) {
  return verify_low_level_last_mask(cx.tensors, v.input, v.output, v.pad_info);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelIntraPad& v) {
  return verify_low_level_intra_pad(cx.tensors, v.input, v.output, v.output_pad_per_cluster);
}

}  // namespace npu::ir
