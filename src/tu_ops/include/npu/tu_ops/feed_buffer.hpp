// The feed buffer: the stage between the fetch network and the dot-product
// engine. It takes the fetched input, whose tail is one row, reshapes the row
// to the fed width, cuts a sliding window out of it, moves the outermost tail
// axis to the in-slice level factorized into frames, and appends stride-0
// tiling axes.
//
//   FeedBufferOperation  {"ZeroPadLeft": {"amount"}} | {"Slice": {"offset"}}
//   Sliding              window_size, frame_sizes, step
//   FeedBuffer           input_shape, element_type, operations, sliding,
//                        tilings, num_channels (absent: 1), input_transpose
//                        (absent: false), initial_shift_dim (required, may
//                        be null)
//
// Records come from stored IR, so every precondition of the rules (a type
// without a width, no operation, an empty tail, an offset beyond the row, a
// zero step or frame size, too few in-slice axes to factorize, a row of no
// whole SRAM words, a fetch count of 256 or more, a sum or product beyond 64
// bits) is a report.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"

namespace npu::tu_ops {

// The feed buffer's row capacity for a type, over `shift_register_width`, in
// the element classes of `mac_width`; another type is a report
// ("internal error: entered unreachable code: feed_buffer_width is not
// defined for Float16").
base::Result<std::uint64_t> feed_buffer_width(const element::ElementType& type);

namespace feed {
struct ZeroPadLeft {
  std::uint64_t amount = 0;
  NPU_FIELDS(ZeroPadLeft, amount)
  bool operator==(const ZeroPadLeft&) const = default;
};
struct Slice {
  std::uint64_t offset = 0;
  NPU_FIELDS(Slice, offset)
  bool operator==(const Slice&) const = default;
};
}  // namespace feed

class FeedBufferOperation : public base::Union<feed::ZeroPadLeft, feed::Slice> {
 public:
  using Union::Union;
  using ZeroPadLeft = feed::ZeroPadLeft;
  using Slice = feed::Slice;

  // The row width after the operation: `amount` zeros on the left, capped at
  // `feed_buffer_width` (consulted only here), or the row without its first
  // `offset` elements.
  base::Result<std::uint64_t> apply(std::uint64_t size, const element::ElementType& type) const;
};

struct Sliding {
  std::uint64_t window_size = 0;
  // Factorizes the window positions; their product is the frame count.
  std::vector<std::uint64_t> frame_sizes;
  std::uint64_t step = 0;
  NPU_FIELDS(Sliding, window_size, frame_sizes, step)
  bool operator==(const Sliding&) const = default;
};

struct FeedBuffer {
  shape::BufferShape input_shape;
  element::ElementType element_type;
  std::vector<FeedBufferOperation> operations;
  Sliding sliding;
  std::vector<std::uint64_t> tilings;
  std::uint64_t num_channels = 1;
  bool input_transpose = false;
  std::optional<std::uint64_t> initial_shift_dim;
  NPU_RECORD_NAME(FeedBuffer)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = FeedBuffer;
    using base::field;
    return std::make_tuple(field("input_shape", &S::input_shape), field("element_type", &S::element_type),
                           field("operations", &S::operations), field("sliding", &S::sliding),
                           field("tilings", &S::tilings),
                           field("num_channels", &S::num_channels).defaulted([] { return std::uint64_t{1}; }),
                           field("input_transpose", &S::input_transpose).defaulted([] { return false; }),
                           field("initial_shift_dim", &S::initial_shift_dim));
  }
  bool operator==(const FeedBuffer&) const = default;
  // Compiled once, in feed_buffer.cpp.
  NPU_JSON_HOOKS(FeedBuffer)
  NPU_JSON_READ_INTO_HOOK(FeedBuffer)
  // The fields with the computed output shape (a failing one as
  // Err("<message>")) before `initial_shift_dim`.
  NPU_DEBUG_HOOK(FeedBuffer)

  // The width of one fed row: the widest operation over the aligned tail
  // volume, or the window's span over the frames when that is wider.
  base::Result<std::uint64_t> feed_width() const;
  // The output with strides: the row set to the feed width, its window slid
  // out, stepped and cut to the frames, the outermost tail axis moved inward
  // and factorized by the frame sizes, the tilings appended, the tail
  // aligned to `mac_width`.
  base::Result<shape::ProjectionShape> output_projection_shape() const;
  base::Result<shape::BufferShape> output_shape() const;
  // Fetch transfers per channel for one row of the input.
  base::Result<std::uint8_t> tail_fetch_count() const;
};

}  // namespace npu::tu_ops
