// The verifier arm of the in-slice transpose: the partitioning untouched,
// the same in-slice and tail axes on both sides once the windows are taken,
// tail windows only from 0 on a one-axis tail, no broadcast along an input
// tail axis.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "npu/base/check.hpp"
#include "npu/base/debug.hpp"
#include "npu/ir/verify.hpp"
#include "npu/ir/verify_rules.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

// The distinct tags of a tail, in order of first appearance; its debug form
// is a set's.
struct TailTags {
  std::vector<const axis::AxisTag*> tags;
  bool contains(const axis::AxisTag& tag) const {
    return std::ranges::any_of(tags, [&](const axis::AxisTag* t) { return *t == tag; });
  }
  friend void npu_debug(base::DebugFormatter& f, const TailTags& set) {
    base::DebugSeq s(f, '{', '}');
    for (const axis::AxisTag* t : set.tags) s.entry(*t);
    s.finish();
  }
};

TailTags tail_tags(const shape::BufferShape& shape) {
  TailTags out;
  for (const axis::TaggedAxis& a : shape.tail_shape.inner) {
    if (!out.contains(a.tag)) out.tags.push_back(&a.tag);
  }
  return out;
}

// In-slice then tail axes, their sizes after the windows, units left out: a
// tail axis replaces an in-slice axis of its tag, as a later axis does.
base::Result<SlicedSizeMap> sliced_axes(const shape::BufferShape& shape, TagWindows slices, SliceSide side) {
  SlicedSizeMap map = NPU_TRY(sliced_axis_size_map(shape.in_slice_shape.inner, slices, side));
  SlicedSizeMap tail = NPU_TRY(sliced_axis_size_map(shape.tail_shape.inner, slices, side));
  while (!tail.empty()) {
    auto entry = tail.extract(tail.begin());
    const auto placed = map.insert(std::move(entry));
    if (!placed.inserted) placed.position->second = placed.node.mapped();
  }
  drop_unit_entries(map);
  return map;
}

// The windows of `slices` on tail axes: a one-axis tail, the first window
// from 0 and within the axis.
base::Result<void> tail_window(const shape::BufferShape& shape, const TailTags& tails, TagWindows slices,
                               std::string_view length_text) {
  const auto first = std::ranges::find_if(slices, [&](const auto& entry) { return tails.contains(entry.first); });
  if (first == slices.end()) return {};
  NPU_ENSURE_EQ(shape.tail_shape.inner.size(), std::size_t{1}, length_text, "1");
  const auto [offset, size] = first->second;
  NPU_ENSURE_EQ(offset, std::uint64_t{0}, "*offset", "0");
  if (size > shape.tail_shape.inner.front().size) NPU_BAIL("slice size should be smaller than axis size");
  return {};
}

}  // namespace

base::Result<void> verify_low_level_transpose_2(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                                tensor::TensorIndex output, TagWindows input_slice,
                                                TagWindows output_slice,
                                                std::span<const axis::AxisTag> broadcast_axes) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const shape::BufferShape input_shape = NPU_TRY(shape::to_buffer_shape(in->shape));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  const shape::BufferShape output_shape = NPU_TRY(shape::to_buffer_shape(out->shape));
  NPU_ENSURE_EQ_MSG(input_shape.partitioning_shape, output_shape.partitioning_shape,
                    "input_shape.partitioning_shape()", "output_shape.partitioning_shape()",
                    "partitioning shape should be same to use `LowLevelTranspose2`");
  const SlicedSizeMap input_axes = NPU_TRY(sliced_axes(input_shape, input_slice, SliceSide::Input));
  const SlicedSizeMap output_axes = NPU_TRY(sliced_axes(output_shape, output_slice, SliceSide::Output));
  NPU_ENSURE_EQ_MSG(input_axes, output_axes, "input_in_slice_tail_shape", "output_in_slice_tail_shape",
                    "in-slice axes should be same to use `LowLevelTranspose2`");
  const TailTags input_tails = tail_tags(input_shape);
  NPU_TRY(tail_window(input_shape, input_tails, input_slice, "input_shape.tail_shape().len()"));
  NPU_TRY(tail_window(output_shape, tail_tags(output_shape), output_slice, "output_shape.tail_shape().len()"));
  if (std::ranges::any_of(broadcast_axes, [&](const axis::AxisTag& tag) { return input_tails.contains(tag); })) {
    NPU_BAIL("broadcast_axes({}) should not contain input_tail_axes({})", base::debug_string(broadcast_axes),
             base::debug_string(input_tails));
  }
  return {};
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelTranspose2& v) {
  return verify_low_level_transpose_2(cx.tensors, v.input, v.output, v.input_slice, v.output_slice,
                                      v.broadcast_axes);
}

}  // namespace npu::ir
