#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/shape.hpp"
#include "npu/utils/align.hpp"

namespace npu::shape {

void BufferShape::scale_up(std::uint64_t factor) {
  auto& tail = tail_shape.inner;
  if (tail.empty()) {
    tail.push_back(TaggedAxis{axis::AxisTag::label_stride_of("last", 1), factor});
  } else {
    tail.back().size = base::strict_mul(tail.back().size, factor);
  }
  tail_shape_alignment = base::strict_mul(tail_shape_alignment, factor);
}

base::Result<void> BufferShape::scale_down(std::uint64_t factor, bool allow_ceil) {
  if (factor == 0) NPU_BAIL("scale factor should be positive");
  if (tail_shape_alignment % factor != 0)
    NPU_BAIL("tail_shape_alignment {} should be multiple of scale factor {}", tail_shape_alignment, factor);
  auto& tail = tail_shape.inner;
  if (tail.empty()) {
    if (!allow_ceil && factor != 1) NPU_BAIL("tail shape axis should exist to scale down");
    tail_shape_alignment /= factor;
    return {};
  }
  auto& last = tail.back();
  if (!allow_ceil && last.size % factor != 0)
    NPU_BAIL("last_axis.size {} should be multiple of scale factor {}", last.size, factor);
  last.size = last.size / factor + (last.size % factor != 0 ? 1 : 0);
  tail_shape_alignment /= factor;
  return {};
}

// ---------------------------------------------------------------------------
// The buffer_shape group.

namespace buffer_shape {

namespace {

// The five lists in flat order.
std::array<const TaggedShape*, 5> lists(const BufferShape& s) {
  return {&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape};
}
std::array<TaggedShape*, 5> lists(BufferShape& s) {
  return {&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape};
}

std::uint64_t plain_volume(const TaggedShape& part) {
  std::uint64_t v = 1;
  for (const TaggedAxis& a : part.inner) v = base::strict_mul(v, a.size);
  return v;
}

// The smallest multiple of `alignment` at least `value`; 0 aborts with
// "attempt to divide by zero", a multiple beyond 64 bits with the overflow.
std::uint64_t align_up_checked(std::uint64_t value, std::uint64_t alignment) {
  return base::strict_mul(utils::div_ceil(value, alignment), alignment);
}

// The smallest power of two at least `size`; 0 and 1 give 1.
std::uint64_t power_of_two_at_least(std::uint64_t size) {
  if (size <= 1) return 1;
  if (size > (std::uint64_t{1} << 63)) base::panic("attempt to multiply with overflow");
  return std::bit_ceil(size);
}

std::int64_t signed_stride(std::uint64_t stride) { return base::strict_narrow<std::int64_t>(stride); }

// Strided axes of the tags and sizes, strides 0.
StridedAxes unstrided(const TaggedShape& part) {
  StridedAxes out;
  out.axes.reserve(part.inner.size());
  for (const TaggedAxis& a : part.inner) out.axes.push_back(StridedAxis{a.tag, a.size, 0});
  return out;
}
StridedAxes unstrided(TaggedShape&& part) {
  StridedAxes out;
  out.axes.reserve(part.inner.size());
  for (TaggedAxis& a : part.inner) out.axes.push_back(StridedAxis{std::move(a.tag), a.size, 0});
  return out;
}

// Gives each axis, innermost first, the running stride, then multiplies the
// running stride by the axis's size (`Plain`) or the power of two at least its
// size (`PowerOfTwo`). The factor of the last axis walked is never needed, so
// it is only formed when another axis takes the stride.
class StrideWalk {
 public:
  enum Factor : bool { Plain, PowerOfTwo };
  explicit StrideWalk(std::uint64_t start) : stride_(start) {}
  void walk(std::vector<StridedAxis>& axes, Factor factor) {
    for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
      if (has_pending_)
        stride_ = base::strict_mul(stride_, pending_factor_ == PowerOfTwo ? power_of_two_at_least(pending_size_)
                                                                          : pending_size_);
      it->stride = signed_stride(stride_);
      has_pending_ = true;
      pending_size_ = it->size;
      pending_factor_ = factor;
    }
  }

 private:
  std::uint64_t stride_;
  bool has_pending_ = false;
  std::uint64_t pending_size_ = 0;
  Factor pending_factor_ = Plain;
};

// Tail row-major from 1 (the tail's own strides), the other parts by the
// canonical walk.
ProjectionShape canonical(ProjectionShape out, std::uint64_t aligned_tail) {
  StrideWalk(1).walk(out.tail_shape.axes, StrideWalk::Plain);
  StrideWalk outer(aligned_tail);
  outer.walk(out.in_slice_shape.axes, StrideWalk::Plain);
  for (StridedAxes* part : {&out.partitioning_shape, &out.cluster_shape, &out.chip_shape})
    outer.walk(part->axes, StrideWalk::PowerOfTwo);
  return out;
}

// Appends the axes with row-major strides over their sizes, each stride
// times `scale`: the innermost `scale`, each outer one the product of the
// sizes inside it times `scale`. The product past the outermost axis is not
// formed.
void append_row_major(std::vector<StridedAxis>& out, std::span<const TaggedAxis* const> axes, std::uint64_t scale) {
  const std::size_t first = out.size();
  out.resize(first + axes.size());
  std::uint64_t stride = scale;
  for (std::size_t k = axes.size(); k-- > 0;) {
    out[first + k] = StridedAxis{axes[k]->tag, axes[k]->size, signed_stride(stride)};
    if (k != 0) stride = base::strict_mul(stride, axes[k]->size);
  }
}

std::vector<const TaggedAxis*> refs(std::initializer_list<const TaggedShape*> parts) {
  std::vector<const TaggedAxis*> out;
  for (const TaggedShape* part : parts)
    for (const TaggedAxis& a : part->inner) out.push_back(&a);
  return out;
}

std::vector<TaggedAxis> tagged_axes(const std::vector<StridedAxis>& axes) {
  std::vector<TaggedAxis> out;
  out.reserve(axes.size());
  for (const StridedAxis& a : axes) out.push_back(TaggedAxis{a.tag, a.size});
  return out;
}

}  // namespace

std::size_t num_axes(const BufferShape& shape) {
  std::size_t n = 0;
  for (const TaggedShape* part : lists(shape)) n += part->inner.size();
  return n;
}

const TaggedAxis* axis(const BufferShape& shape, std::size_t position) {
  for (const TaggedShape* part : lists(shape)) {
    if (position < part->inner.size()) return &part->inner[position];
    position -= part->inner.size();
  }
  return nullptr;
}

TaggedAxis* axis_mut(BufferShape& shape, std::size_t position) {
  return const_cast<TaggedAxis*>(axis(std::as_const(shape), position));
}

const TaggedAxis& axis_or_abort(const BufferShape& shape, std::size_t position, std::source_location location) {
  const TaggedAxis* a = axis(shape, position);
  if (a == nullptr) base::unwrap_none(location);
  return *a;
}

std::size_t slice_major_axis_index(const BufferShape& shape) {
  std::size_t d = shape.chip_shape.inner.size() + shape.cluster_shape.inner.size() +
                  shape.partitioning_shape.inner.size();
  for (const TaggedShape* part : {&shape.in_slice_shape, &shape.tail_shape}) {
    for (const TaggedAxis& a : part->inner) {
      if (a.size > 1) return d;
      ++d;
    }
  }
  return d;
}

void remove_unit_axes(BufferShape& shape) {
  for (TaggedShape* part : lists(shape)) std::erase_if(part->inner, [](const TaggedAxis& a) { return a.size == 1; });
}

std::uint64_t aligned_tail_volume(const BufferShape& shape) {
  const std::uint64_t v = plain_volume(shape.tail_shape);
  return shape.tail_shape_alignment == 0 ? v : align_up_checked(v, shape.tail_shape_alignment);
}

std::uint64_t power_of_two_aligned_volume(std::span<const TaggedAxis> axes) {
  std::uint64_t v = 1;
  for (const TaggedAxis& a : axes) v = base::strict_mul(v, power_of_two_at_least(a.size));
  return v;
}

std::uint64_t slice_volume(const BufferShape& shape) {
  return base::strict_mul(plain_volume(shape.in_slice_shape), aligned_tail_volume(shape));
}

std::uint64_t aligned_volume(const BufferShape& shape) {
  std::uint64_t v = 1;
  for (const TaggedShape* part : {&shape.chip_shape, &shape.cluster_shape, &shape.partitioning_shape})
    v = base::strict_mul(v, power_of_two_aligned_volume(part->inner));
  return base::strict_mul(v, slice_volume(shape));
}

std::vector<std::uint64_t> leading_parts_sizes(const BufferShape& shape) {
  std::vector<std::uint64_t> out;
  for (const TaggedShape* part : {&shape.chip_shape, &shape.cluster_shape, &shape.partitioning_shape})
    for (const TaggedAxis& a : part->inner) out.push_back(a.size);
  return out;
}

StridedAxes to_axes(const BufferShape& shape) {
  StridedAxes out;
  out.axes.reserve(num_axes(shape));
  append_row_major(out.axes, refs({&shape.chip_shape, &shape.cluster_shape, &shape.partitioning_shape}),
                   slice_volume(shape));
  append_row_major(out.axes, refs({&shape.in_slice_shape}), aligned_tail_volume(shape));
  append_row_major(out.axes, refs({&shape.tail_shape}), 1);
  return out;
}

std::vector<std::uint64_t> dims(const BufferShape& shape) {
  std::vector<std::uint64_t> out;
  out.reserve(num_axes(shape));
  for (const TaggedShape* part : lists(shape))
    for (const TaggedAxis& a : part->inner) out.push_back(a.size);
  return out;
}

std::vector<std::uint64_t> sizes(const BufferShape& shape) {
  std::vector<std::uint64_t> out = dims(shape);
  if (!out.empty()) out.back() = align_up_checked(out.back(), shape.tail_shape_alignment);
  return out;
}

StridedShape in_slice_strided_shape(const BufferShape& shape) {
  const std::uint64_t start = align_up_checked(plain_volume(shape.tail_shape), shape.tail_shape_alignment);
  StridedAxes in_slice = unstrided(shape.in_slice_shape);
  StridedAxes tail = unstrided(shape.tail_shape);
  StrideWalk(1).walk(tail.axes, StrideWalk::Plain);
  StrideWalk(start).walk(in_slice.axes, StrideWalk::Plain);
  StridedShape out{std::move(in_slice.axes), 0};
  out.axes.insert(out.axes.end(), std::make_move_iterator(tail.axes.begin()), std::make_move_iterator(tail.axes.end()));
  return out;
}

ProjectionShape component_shapes(const BufferShape& shape) {
  return canonical(ProjectionShape{unstrided(shape.chip_shape), unstrided(shape.cluster_shape),
                                   unstrided(shape.partitioning_shape), unstrided(shape.in_slice_shape),
                                   unstrided(shape.tail_shape), shape.tail_shape_alignment},
                   aligned_tail_volume(shape));
}

ProjectionShape into_component_shapes(BufferShape&& shape) {
  const std::uint64_t aligned_tail = aligned_tail_volume(shape);
  return canonical(ProjectionShape{unstrided(std::move(shape.chip_shape)), unstrided(std::move(shape.cluster_shape)),
                                   unstrided(std::move(shape.partitioning_shape)),
                                   unstrided(std::move(shape.in_slice_shape)), unstrided(std::move(shape.tail_shape)),
                                   shape.tail_shape_alignment},
                   aligned_tail);
}

StridedLayout to_strided_layout(const BufferShape& shape) {
  const ProjectionShape parts = component_shapes(shape);
  StridedLayout out;
  const std::size_t n = num_axes(shape);
  out.sizes.reserve(n);
  out.strides.reserve(n);
  for (const StridedAxes* part : {&parts.chip_shape, &parts.cluster_shape, &parts.partitioning_shape,
                                  &parts.in_slice_shape, &parts.tail_shape}) {
    for (const StridedAxis& a : part->axes) {
      out.sizes.push_back(a.size);
      out.strides.push_back(static_cast<std::uint64_t>(a.stride));  // canonical strides are never negative
    }
  }
  return out;
}

void collapse_tail(BufferShape& shape, TailForm form) {
  std::vector<TaggedAxis>& tail = shape.tail_shape.inner;
  if (form == TailForm::Plain) {
    if (tail.size() == 1) return;
    const std::uint64_t v = plain_volume(shape.tail_shape);
    tail.assign(1, TaggedAxis{AxisTag::none(), v});
    return;
  }
  const std::uint64_t v = aligned_tail_volume(shape);
  if (tail.size() == 1) {
    tail.front().size = v;
    return;
  }
  tail.assign(1, TaggedAxis{AxisTag::none(), v});
}

void realign_tail(BufferShape& shape, std::uint64_t alignment) {
  while (true) {
    const TaggedShape in_slice = shape.in_slice_shape;
    const TaggedShape tail = shape.tail_shape;
    const std::uint64_t current = shape.tail_shape_alignment;
    NPU_ASSERT(current != 0, "self.tail_shape_alignment != 0");
    if (base::strict_rem(plain_volume(tail), current) == 0) {
      const StridedShape dense = in_slice_strided_shape(shape);
      std::vector<StridedAxis> outer, inner;
      for (const StridedAxis& a : dense.axes) {
        // Dense strides are never negative.
        const bool whole = base::strict_rem(static_cast<std::uint64_t>(a.stride), alignment) == 0;
        (whole ? outer : inner).push_back(a);
      }
      shape.in_slice_shape.inner = tagged_axes(outer);
      shape.tail_shape.inner = tagged_axes(inner);
    }
    shape.tail_shape_alignment = alignment;
    if (shape.in_slice_shape == in_slice && shape.tail_shape == tail && alignment == current) return;
  }
}

}  // namespace buffer_shape

namespace split_shape {

BufferShape to_buffer_shape(const SplitShape& shape, bool with_split) {
  BufferShape out = shape.inner;
  if (with_split) {
    auto& in_slice = out.in_slice_shape.inner;
    in_slice.insert(in_slice.begin(), shape.split.inner.begin(), shape.split.inner.end());
  }
  return out;
}

std::vector<StridedAxis> strided_axes(const SplitShape& shape) {
  std::vector<StridedAxis> out;
  out.reserve(shape.split.inner.size() + buffer_shape::num_axes(shape.inner));
  buffer_shape::append_row_major(out, buffer_shape::refs({&shape.split}), buffer_shape::aligned_volume(shape.inner));
  StridedAxes inner = buffer_shape::to_axes(shape.inner);
  out.insert(out.end(), std::make_move_iterator(inner.axes.begin()), std::make_move_iterator(inner.axes.end()));
  return out;
}

StridedLayout to_strided_layout(const SplitShape& shape) {
  StridedLayout out;
  const std::vector<StridedAxis> axes = strided_axes(shape);
  out.sizes.reserve(axes.size());
  for (const StridedAxis& a : axes) out.sizes.push_back(a.size);
  out.strides = nonnegative_strides({axes});
  return out;
}

}  // namespace split_shape

}  // namespace npu::shape
