// The broadcast pattern of a low-level custom broadcast, derived from its two
// buffer layouts and proved by modelling the transfer on the fetch network.
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/element/element_type.hpp"
#include "npu/ir/verify_rules.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/fetch_network.hpp"
#include "npu/utils/align.hpp"

namespace npu::ir {
namespace {

using multishape::AxisClass;
using shape::BufferShape;

// The network that carries `input` with the pattern `kind`: one channel,
// over the input's marked MultiShape form, always as Float32 elements.
base::Result<tu_ops::FetchNetwork> fetch_network_for(const BufferShape& input, shape::BroadcastKind kind) {
  return tu_ops::FetchNetwork::compute_fn_packet_from_shape(
      input, element::ElementType::plain(element::ElementKind::Float32), std::move(kind), 1, false);
}

}  // namespace

base::Result<shape::StridedShape> whole_slice_walk(shape::StridedShape walk, std::uint64_t slice_volume) {
  const std::uint64_t f = slice_volume;
  // Axes inside one input slice stay where they are; the rest step over
  // whole slices.
  std::erase_if(walk.axes, [f](const axis::StridedAxis& a) {
    return a.stride < 0 || static_cast<std::uint64_t>(a.stride) < f;
  });
  shape::strided_shape::sort_axes_by_stride(walk);
  if (f == 0) return walk;
  // Every kept stride is at least f, so f fits a signed stride here.
  for (axis::StridedAxis& a : walk.axes) {
    const auto [exact, quotient] = utils::exact_div(a.stride, static_cast<std::int64_t>(f));
    if (!exact) NPU_BAIL("CustomBroadcast: stride {} is not a multiple of the in-slice volume {}", a.stride, f);
    a.stride = quotient;
  }
  if (walk.offset % f != 0)
    NPU_BAIL("CustomBroadcast: offset {} is not a multiple of the in-slice volume {}", walk.offset, f);
  walk.offset /= f;
  return walk;
}

base::Result<shape::BroadcastKind> custom_broadcast_kind(BufferShape input, BufferShape output) {
  if (input.tail_shape != output.tail_shape || input.tail_shape_alignment != output.tail_shape_alignment)
    NPU_BAIL("CustomBroadcast: input/output tail shape and alignment should be the same");

  std::vector<axis::TaggedAxis> target = output.partitioning_shape.inner;

  // f: the elements of one input slice (checked first: the walks below
  // multiply the same sizes).
  std::uint64_t f = 1;
  for (const axis::TaggedAxis& a : input.in_slice_shape.inner) {
    const auto product = base::checked_mul(f, a.size);
    if (!product)
      NPU_BAIL("CustomBroadcast: the in-slice volume of {} overflows", base::display_string(input.in_slice_shape));
    f = *product;
  }

  // The input's partitioning and in-slice axes as one contiguous walk, and
  // the output's in-slice axes read over it.
  std::vector<axis::TaggedAxis> source_axes = input.partitioning_shape.inner;
  source_axes.insert(source_axes.end(), input.in_slice_shape.inner.begin(), input.in_slice_shape.inner.end());
  multishape::MultiShape source = multishape::from_tagged_axes(std::move(source_axes), false, AxisClass::InSlice);
  const multishape::MultiShape layout =
      multishape::from_tagged_axes(output.in_slice_shape.inner, false, AxisClass::InSlice);

  shape::StridedShape walk = NPU_TRY(shape::strided_shape::from_projection(std::move(source), layout));

  walk = NPU_TRY(whole_slice_walk(std::move(walk), f));

  shape::BroadcastKind kind =
      shape::BroadcastKind::custom_broadcast(std::move(target), shape::strided_shape::to_tagged_axes(walk));
  const tu_ops::FetchNetwork network = NPU_TRY(fetch_network_for(input, std::move(kind)));
  const BufferShape produced =
      NPU_TRY_CONTEXT(network.output_shape_as_buffer_shape(),
                      "CustomBroadcast: the fetch network output {} is no buffer shape",
                      base::display_string(network.output_shape));
  if (!NPU_TRY(shape::buffer_shape::is_in_slice_equivalent(produced, output)))
    NPU_BAIL("CustomBroadcast topology for matching input_shape({}), output_shape({}) does not exist",
             base::display_string(input), base::display_string(output));
  return network.broadcast_kind;
}

base::Result<void> verify_low_level_custom_broadcast(const BufferShape& input, const BufferShape& output) {
  shape::BroadcastKind kind = NPU_TRY(custom_broadcast_kind(input, output));
  NPU_TRY(fetch_network_for(input, std::move(kind)));
  return {};
}

}  // namespace npu::ir
