// MultiShape: stride searches and tag runs in one class, and tail alignment.
//
// The stride of an axis inside its class is the product of the sizes (padding
// included) of the axes after it. The searches only read; an absent class
// gives nothing (never the class error). Results point into the shape.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/multishape/access.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

// -- Stride searches -------------------------------------------------------------

// The axis in which the stride `stride` falls, walking from the innermost
// axis, with the factor at which it cuts that axis. With `strict` a stride
// equal to the product of the k innermost sizes lands on the k-th axis from
// the end (factor: its size); without, on the next axis outward (factor 1).
struct StridePoint {
  const MultiShapeAxis* axis = nullptr;
  std::uint64_t position = 0;
  std::uint64_t factor = 0;
};
std::optional<StridePoint> split_point_at_stride(const MultiShape& shape, AxisClass cls, std::uint64_t stride,
                                                 bool strict);
// The stride of the innermost axis equal to `axis`; none is "cannot find axis
// <printed axis>".
base::Result<std::uint64_t> axis_stride(const MultiShape& shape, AxisClass cls, const MultiShapeAxis& axis);
// The first axis from the innermost at which the running product of sizes
// becomes a multiple of `stride` (0 aborts).
std::optional<PositionedAxis> outer_position_at_stride(const MultiShape& shape, AxisClass cls, std::uint64_t stride);
// The first axis from the outermost whose size is not 1 and whose inner
// volume, itself included, divides `stride`; the position counts the axes
// passed (the list's length, with no axis, when none is found).
PositionedAxis position_at_stride(const MultiShape& shape, AxisClass cls, std::uint64_t stride);

// -- Tag runs ----------------------------------------------------------------------

// The run of axes of one list that carries the tensor axis `tag` at the tag's
// stride: the index of the list, the run in ascending positions and the
// factor at which the innermost axis of the run is cut. `exact` with a
// modulus restricts the innermost axis to sizes that fit the modulus.
struct TagRun {
  DeepIndex index;
  std::vector<PositionedAxis> run;
  std::uint64_t factor = 0;
};
std::optional<TagRun> find_tag_axes(const MultiShape& shape, AxisClass cls, const AxisTag& tag, bool exact,
                                    std::uint64_t modulus, bool top_level_only);
// `find_tag_axes` of each tag in order (not exact, top level only); the first
// tag without a run fails with "cannot find tag <printed tag>".
base::Result<std::vector<TagRun>> find_tags_axes(const MultiShape& shape, AxisClass cls, std::span<const AxisTag> tags);

// -- Tail alignment ------------------------------------------------------------------

namespace tail_selection {
using WholeClass = base::Unit<"WholeClass">;
// The `count` axes before the last `trailing` ones.
struct BeforeLast {
  std::uint64_t trailing = 0;
  std::uint64_t count = 0;
  NPU_FIELDS(BeforeLast, trailing, count)
};
// The `count` axes from position `start`.
struct FromPosition {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  NPU_FIELDS(FromPosition, start, count)
};
// The innermost axes, as many as the alignment needs.
using PowerOfTwo = base::Unit<"PowerOfTwo">;
}  // namespace tail_selection

// Which axes of a class `align_packed_tail` pads.
class TailSelection : public base::Union<tail_selection::WholeClass, tail_selection::BeforeLast,
                                         tail_selection::FromPosition, tail_selection::PowerOfTwo> {
 public:
  using Union::Union;
  TailSelection() = default;
};

// Pads the chosen axes so that they span a multiple of `alignment`.
//   WholeClass     the whole class becomes one packed run of the aligned length.
//   BeforeLast, FromPosition
//                  the range becomes one axis padded to the aligned length,
//                  then the positions around it are merged. A range that does
//                  not fit the class, or alignment 0, aborts.
//   PowerOfTwo     from the innermost axis outward, each axis is padded to a
//                  multiple of the smaller of its power-of-two ceiling and the
//                  alignment left, which is divided by it; no merge follows.
//                  Any other alignment is "alignment.is_power_of_two() (false)
//                  != true (true)".
// An absent class is the class error, before any change.
base::Result<void> align_packed_tail(MultiShape& shape, AxisClass cls, const TailSelection& selection,
                                     std::uint64_t alignment);
// The volume of the smallest innermost part of `InSlice` that is a multiple of
// the shape's `tail_alignment`; none is "tail_alignment aligned part not
// found". A `tail_alignment` of 0 aborts.
base::Result<std::uint64_t> tail_aligned_part(const MultiShape& shape);

}  // namespace npu::multishape
