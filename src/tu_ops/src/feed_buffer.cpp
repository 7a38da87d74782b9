// The feed buffer's row width, output shape and fetch count.
#include "npu/tu_ops/feed_buffer.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/norvops.hpp"
#include "npu/tu_ops/widths.hpp"
#include "debug_result.hpp"
#include "mac_rows.hpp"

namespace npu::tu_ops {

using axis::AxisSelector;
using axis::AxisTag;
using axis::StridedAxis;
using element::ElementType;

base::Result<std::uint64_t> feed_buffer_width(const ElementType& type) {
  if (auto width = widths::mac_row_width(type.kind(), config::global_config().shift_register_width)) return *width;
  NPU_BAIL("internal error: entered unreachable code: feed_buffer_width is not defined for {}",
           base::debug_string(type.kind()));
}

base::Result<std::uint64_t> FeedBufferOperation::apply(std::uint64_t size, const ElementType& type) const {
  if (const auto* pad = get_if<ZeroPadLeft>()) {
    const std::uint64_t width = NPU_TRY(feed_buffer_width(type));
    // A sum beyond 64 bits is beyond the width too.
    const auto padded = base::checked_add(size, pad->amount);
    return padded ? std::min(*padded, width) : width;
  }
  const std::uint64_t offset = get<Slice>().offset;
  if (offset > size) NPU_BAIL("cannot slice {} elements off a row of {}", offset, size);
  return size - offset;
}

namespace {

// The frame count P: the product of the frame sizes, 1 for none. A zero
// frame size is refused before anything is multiplied, so that (P - 1)
// never wraps.
base::Result<std::uint64_t> frame_count(const Sliding& sliding) {
  std::uint64_t frames = 1;
  for (const std::uint64_t f : sliding.frame_sizes) {
    if (f == 0)
      NPU_BAIL("a sliding frame size of 0 leaves no frame (frame_sizes {})", base::debug_string(sliding.frame_sizes));
    const auto product = base::checked_mul(frames, f);
    if (!product) NPU_BAIL("the frame sizes {} multiply beyond 64 bits", base::debug_string(sliding.frame_sizes));
    frames = *product;
  }
  return frames;
}

// The positions the window covers: (P - 1) x step + window_size.
base::Result<std::uint64_t> window_span(const Sliding& sliding, std::uint64_t frames) {
  const auto stepped = base::checked_mul(frames - 1, sliding.step);
  const auto span = stepped ? base::checked_add(*stepped, sliding.window_size) : std::nullopt;
  if (!span)
    NPU_BAIL("the sliding window of {} over {} frames of step {} spans beyond 64 bits", sliding.window_size, frames,
             sliding.step);
  return *span;
}

struct Row {
  std::uint64_t width = 0;
  std::uint64_t frames = 0;
};

base::Result<Row> fed_row(const FeedBuffer& buffer) {
  if (buffer.input_shape.tail_shape.inner.empty()) NPU_BAIL("the feed buffer's input has no tail axis");
  if (buffer.operations.empty()) NPU_BAIL("the feed buffer has no row operation");
  const std::uint64_t tail = shape::buffer_shape::aligned_tail_volume(buffer.input_shape);
  std::uint64_t width = 0;
  for (const FeedBufferOperation& operation : buffer.operations)
    width = std::max(width, NPU_TRY(operation.apply(tail, buffer.element_type)));
  const std::uint64_t frames = NPU_TRY(frame_count(buffer.sliding));
  return Row{std::max(width, NPU_TRY(window_span(buffer.sliding, frames))), frames};
}

constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The stride of `axis` times `factor`, when it fits.
bool scaled_stride_fits(const StridedAxis& axis, std::uint64_t factor) {
  return factor <= kMaxSigned && base::checked_mul(axis.stride, static_cast<std::int64_t>(factor)).has_value();
}

}  // namespace

base::Result<std::uint64_t> FeedBuffer::feed_width() const { return NPU_TRY(fed_row(*this)).width; }

namespace {

// The steps of the output shape after the row is set to the feed width,
// over the in-slice and tail axes of either form: with strides (the
// projection) or without (the buffer shape, which drops them anyway and so
// skips building them). Both forms give the same tags and sizes.
template <class Axis>
base::Result<void> reshape_row(const FeedBuffer& buffer, const Row& row, std::vector<Axis>& in_slice,
                               std::vector<Axis>& tail) {
  constexpr bool kStrided = std::is_same_v<Axis, StridedAxis>;
  const Sliding& sliding = buffer.sliding;
  const std::uint64_t window = sliding.window_size;
  const std::uint64_t step = sliding.step;  // 1 .. 2^63 - 1
  // Room for the window axis, the moved axis, its factors and the tilings.
  tail.reserve(tail.size() + 1);
  in_slice.reserve(in_slice.size() + 1 + sliding.frame_sizes.size() + buffer.tilings.size());

  // The row becomes the frame axis and the window axis inside it; the frame
  // axis moves by `step` and keeps the P frames. Since the width is at
  // least the span, the stepped frame axis has at least P positions.
  if constexpr (kStrided) {
    shape::norvops::slide_axis(tail, AxisSelector::last(), window);
  } else {
    Axis& last = tail.back();
    Axis window_axis{last.tag.window_tag().value_or(last.tag), window};
    last.tag = last.tag.frame_tag().value_or(last.tag);
    last.size = last.size - window + 1;  // the width is at least the window, and below 2^64 - 1 for a window of 0
    tail.push_back(std::move(window_axis));
  }
  Axis& frame = tail[tail.size() - 2];
  if constexpr (kStrided) {
    frame.scale_down(step);  // the frame axis is the innermost but one, of stride 1
  } else {
    frame.size = frame.size / step + (frame.size % step != 0 ? 1 : 0);
  }
  if (row.frames > frame.size) NPU_BAIL("cannot slice {} by 0..{}", frame, row.frames);
  if constexpr (kStrided) {
    frame.slice(0, row.frames);
  } else {
    frame.size = row.frames;
  }

  // The outermost tail axis becomes the innermost in-slice axis, split by
  // the frame sizes from the last one outward.
  in_slice.push_back(std::move(tail.front()));
  tail.erase(tail.begin());
  const std::vector<std::uint64_t>& sizes = sliding.frame_sizes;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::uint64_t f = sizes[sizes.size() - 1 - i];
    if (i >= in_slice.size())
      NPU_BAIL("the frame sizes {} need {} in-slice axes, and there are {}", base::debug_string(sizes), i + 1,
               in_slice.size());
    const std::size_t position = in_slice.size() - 1 - i;
    Axis& a = in_slice[position];
    if (a.size == f) break;
    if (a.size == 0) NPU_BAIL("cannot split the frame axis {}={} of size 0 by {}", a.tag, a.size, f);
    // A size f does not divide stays as it is (so does one of f >= 2^63,
    // which divides no smaller non-zero size).
    if (a.size % f != 0 || f > kMaxSigned) continue;
    if constexpr (kStrided) {
      if (!scaled_stride_fits(a, f)) NPU_BAIL("splitting {} by {} gives a stride beyond 64 bits", a, f);
      shape::norvops::split_axis_by_selector(in_slice, AxisSelector::from_back(i), f);
    } else {
      std::optional<Axis> outer = a.split(f);
      in_slice.insert(in_slice.begin() + static_cast<std::ptrdiff_t>(position), std::move(*outer));
    }
  }
  for (const std::uint64_t t : buffer.tilings) {
    if constexpr (kStrided) {
      in_slice.push_back(StridedAxis{AxisTag::none(), t, 0});
    } else {
      in_slice.push_back(axis::TaggedAxis{AxisTag::none(), t});
    }
  }
  return {};
}

// The checks both forms make before the row is reshaped.
base::Result<Row> checked_row(const FeedBuffer& buffer) {
  const Row row = NPU_TRY(fed_row(buffer));
  if (buffer.sliding.step == 0) NPU_BAIL("a sliding step of 0 never moves the window");
  if (buffer.sliding.step > kMaxSigned)
    NPU_BAIL("a sliding step of {} is beyond the 64-bit strides", buffer.sliding.step);
  if (buffer.sliding.window_size == 0 && row.width == std::numeric_limits<std::uint64_t>::max())
    NPU_BAIL("a window of 0 over {} elements has more positions than 64 bits count", row.width);
  return row;
}

}  // namespace

base::Result<shape::ProjectionShape> FeedBuffer::output_projection_shape() const {
  const Row row = NPU_TRY(checked_row(*this));
  const std::uint64_t alignment = NPU_TRY(mac_width(element_type));
  shape::BufferShape fed = input_shape;
  fed.tail_shape.inner.back().size = row.width;
  shape::ProjectionShape out = shape::buffer_shape::into_component_shapes(std::move(fed));
  NPU_TRY(reshape_row(*this, row, out.in_slice_shape.axes, out.tail_shape.axes));
  out.tail_shape_alignment = alignment;
  return out;
}

base::Result<shape::BufferShape> FeedBuffer::output_shape() const {
  const Row row = NPU_TRY(checked_row(*this));
  const std::uint64_t alignment = NPU_TRY(mac_width(element_type));
  shape::BufferShape out{input_shape.chip_shape, input_shape.cluster_shape, input_shape.partitioning_shape, {}, {},
                         alignment};
  std::vector<axis::TaggedAxis>& in_slice = out.in_slice_shape.inner;
  std::vector<axis::TaggedAxis>& tail = out.tail_shape.inner;
  const auto& input_in_slice = input_shape.in_slice_shape.inner;
  const auto& input_tail = input_shape.tail_shape.inner;
  in_slice.reserve(input_in_slice.size() + 1 + sliding.frame_sizes.size() + tilings.size());
  in_slice.assign(input_in_slice.begin(), input_in_slice.end());
  tail.reserve(input_tail.size() + 1);
  tail.assign(input_tail.begin(), input_tail.end());
  tail.back().size = row.width;
  NPU_TRY(reshape_row(*this, row, in_slice, tail));
  return out;
}

base::Result<std::uint8_t> FeedBuffer::tail_fetch_count() const {
  const config::Config& config = config::global_config();
  const std::uint64_t word = config.sram_access_width;
  if (word == 0) NPU_BAIL("the configured sram_access_width is 0");
  const std::uint64_t bytes =
      element_type.codegen_size_in_bytes_with_length(shape::buffer_shape::aligned_tail_volume(input_shape));
  if (bytes % word != 0) NPU_BAIL("a row of {} bytes is no whole number of {}-byte SRAM words", bytes, word);
  const auto per_transfer = base::checked_mul(std::uint64_t{config.fetch_width_ratio()}, num_channels);
  if (!per_transfer || *per_transfer == 0)
    NPU_BAIL("{} channels at a fetch width ratio of {} fetch no whole words", num_channels, config.fetch_width_ratio());
  const std::uint64_t words = bytes / word;
  const std::uint64_t count = words / *per_transfer + (words % *per_transfer != 0 ? 1 : 0);
  if (count > std::numeric_limits<std::uint8_t>::max())
    NPU_BAIL("a row of {} bytes takes {} fetches, more than 8 bits count", bytes, count);
  return static_cast<std::uint8_t>(count);
}

void npu_write_json(base::JsonWriter& w, const FeedBuffer& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<FeedBuffer> npu_read_json(base::SerialValue v, std::type_identity<FeedBuffer>) {
  return base::detail::read_record_fields<FeedBuffer>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, FeedBuffer& out) {
  return base::detail::read_record_fields_into(v, out);
}

void npu_debug(base::DebugFormatter& f, const FeedBuffer& b) {
  base::DebugStruct d(f, "FeedBuffer");
  d.field("input_shape", b.input_shape)
      .field("element_type", b.element_type)
      .field("operations", b.operations)
      .field("sliding", b.sliding)
      .field("tilings", b.tilings)
      .field("num_channels", b.num_channels)
      .field("input_transpose", b.input_transpose);
  detail::debug_result(d, "output_shape", b.output_shape());
  d.field("initial_shift_dim", b.initial_shift_dim);
  d.finish();
}

}  // namespace npu::tu_ops
