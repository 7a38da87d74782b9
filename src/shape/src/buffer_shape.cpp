/*
 * Computes volumes, strides and flat layouts for shapes split into five axis lists: chip, cluster,
 * partitioning, in-slice and tail, outermost first. Chip, cluster and partitioning sizes count as
 * their next power of two in aligned volumes and canonical strides, in-slice sizes count as they
 * are, and the tail volume is raised to `tail_shape_alignment`. Shared templates reach the lists
 * through `part_axes`, so tagged and strided records follow the same arithmetic. Strides are built
 * from the tail outward, while positions and output lists run from chip to tail. The later groups
 * convert projection, strided and split shapes with the same helpers, and some functions rewrite a
 * shape in place.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/config/config.hpp"
#include "npu/element/element_type.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/norvops.hpp"
#include "npu/shape/split_points.hpp"
#include "npu/shape/shape.hpp"
#include "npu/utils/align.hpp"

namespace npu::shape {

// Multiplies the innermost tail axis and the alignment by the same factor, so the aligned tail
// volume grows by exactly that factor. A tail of 10 aligned to 8 holds 16; scaled by 4 it is 40
// aligned to 32 and holds 64.
void BufferShape::scale_up(std::uint64_t factor) {
  auto& tail = tail_shape.inner;
  if (tail.empty()) {
    // An empty tail stands for one element, so scaling it needs a new axis of size `factor` to
    // carry the result.
    tail.push_back(TaggedAxis{axis::AxisTag::label_stride_of("last", 1), factor});
  } else {
    tail.back().size = base::strict_mul(tail.back().size, factor);
  }
  tail_shape_alignment = base::strict_mul(tail_shape_alignment, factor);
}

// Divides the innermost tail axis and the alignment by `factor`. All checks come before the first
// write, so a returned error leaves the shape unchanged. With `allow_ceil` an axis of 10 divided
// by 4 becomes 3; without it the same call fails.
base::Result<void> BufferShape::scale_down(std::uint64_t factor, bool allow_ceil) {
  if (factor == 0) NPU_BAIL("scale factor should be positive");
  if (tail_shape_alignment % factor != 0)
    NPU_BAIL("tail_shape_alignment {} should be multiple of scale factor {}", tail_shape_alignment, factor);
  auto& tail = tail_shape.inner;
  if (tail.empty()) {
    // The single element of an empty tail cannot be divided exactly. With `allow_ceil` it rounds
    // up to one element again, so no axis is added and just the alignment shrinks.
    if (!allow_ceil && factor != 1) NPU_BAIL("tail shape axis should exist to scale down");
    tail_shape_alignment /= factor;
    return {};
  }
  auto& last = tail.back();
  if (!allow_ceil && last.size % factor != 0)
    NPU_BAIL("last_axis.size {} should be multiple of scale factor {}", last.size, factor);
  // Rounds up from quotient and remainder, because adding `factor - 1` to the size first could
  // overflow.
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
  // The pointers refer into `s`, so they are good just as long as the shape lives. The order chip
  // to tail defines the flat positions used by `axis`, `dims` and `num_axes`; changing it would
  // renumber them all.
  return {&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape};
}
std::array<TaggedShape*, 5> lists(BufferShape& s) {
  return {&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape};
}

// The axis list of a part of either record family.
const std::vector<TaggedAxis>& part_axes(const TaggedShape& part) { return part.inner; }
const std::vector<StridedAxis>& part_axes(const StridedAxes& part) { return part.axes; }

// The product of the sizes with no rounding or alignment. An empty list gives 1, and a size of 0
// makes the result 0.
template <class Part>
std::uint64_t plain_volume(const Part& part) {
  std::uint64_t v = 1;
  for (const auto& a : part_axes(part)) v = base::strict_mul(v, a.size);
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
  // `std::bit_ceil` is undefined when the result does not fit the type, so sizes above 2^63 must
  // be stopped before the call.
  if (size > (std::uint64_t{1} << 63)) base::panic("attempt to multiply with overflow");
  return std::bit_ceil(size);
}

// Rounds each axis on its own, not the product: sizes 3 and 5 give 4 * 8 = 32, although 15 alone
// would round to 16.
template <class Axes>
std::uint64_t power_of_two_volume(const Axes& axes) {
  std::uint64_t v = 1;
  for (const auto& a : axes) v = base::strict_mul(v, power_of_two_at_least(a.size));
  return v;
}

// The tail volume raised to a multiple of the alignment; with `skip_zero`
// an alignment of 0 leaves it, else 0 aborts.
template <class R>
std::uint64_t aligned_tail_volume_of(const R& shape, bool skip_zero) {
  const std::uint64_t v = plain_volume(shape.tail_shape);
  return skip_zero && shape.tail_shape_alignment == 0 ? v : align_up_checked(v, shape.tail_shape_alignment);
}

// The aligned volume over the parts of a buffer or projection shape. A hot
// query: one overflow flag, tested once.
template <class R>
std::uint64_t aligned_volume_of(const R& shape) {
  // The builtins store the wrapped value and carry on, so `v` means nothing once the flag is set.
  // The flag stays set even if a later size of 0 brings the product back to 0. For partitioning
  // [3], in-slice [5] and a tail of 10 aligned to 8 the result is 4 * 5 * 16 = 320.
  std::uint64_t v = 1;
  bool overflow = false;
  for (const auto* part : {&shape.chip_shape, &shape.cluster_shape, &shape.partitioning_shape})
    for (const auto& a : part_axes(*part)) overflow |= __builtin_mul_overflow(v, power_of_two_at_least(a.size), &v);
  for (const auto& a : part_axes(shape.in_slice_shape)) overflow |= __builtin_mul_overflow(v, a.size, &v);
  std::uint64_t tail = 1;
  for (const auto& a : part_axes(shape.tail_shape)) overflow |= __builtin_mul_overflow(tail, a.size, &tail);
  // An alignment of 0 means no alignment here, which also keeps the remainder below from dividing
  // by zero.
  if (const std::uint64_t alignment = shape.tail_shape_alignment; alignment != 0) {
    // Alignments are mostly powers of two: a mask instead of a division.
    const std::uint64_t rem = std::has_single_bit(alignment) ? tail & (alignment - 1) : tail % alignment;
    // The padding is added just for a non-zero remainder; otherwise a tail that already fits would
    // grow by a whole alignment.
    if (rem != 0)
      overflow |= __builtin_add_overflow(tail, alignment - rem, &tail);
  }
  overflow |= __builtin_mul_overflow(v, tail, &v);
  if (overflow) [[unlikely]]
    base::panic("attempt to multiply with overflow");
  return v;
}

std::int64_t signed_stride(std::uint64_t stride) { return base::strict_narrow<std::int64_t>(stride); }

// Strided axes of the tags and sizes, strides 0.
StridedAxes unstrided(const TaggedShape& part) {
  StridedAxes out;
  out.axes.reserve(part.inner.size());
  for (const TaggedAxis& a : part.inner) out.axes.push_back(StridedAxis{a.tag, a.size, 0});
  return out;
}
// Moves the tags out of `part` and copies the sizes, so the caller must not read the tags of
// `part` afterwards.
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
  // May be called several times on one object: the pending factor carries over, so the next list
  // goes on outside the previous one, and the last size walked is still multiplied by the rule of
  // its own list. From 16 with `Plain`, sizes [4, 3] get strides 48 and 16, and the 4 is applied
  // just when another axis follows.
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
  // The stride given to the last axis walked, or the start value before the first one; the size of
  // that last axis is not yet multiplied in.
  std::uint64_t stride_;
  bool has_pending_ = false;
  std::uint64_t pending_size_ = 0;
  Factor pending_factor_ = Plain;
};

// Tail row-major from 1 (the tail's own strides), the other parts by the
// canonical walk.
ProjectionShape canonical(ProjectionShape out, std::uint64_t aligned_tail) {
  // The tail gets a walk of its own because the next stride must start at the aligned tail volume,
  // not at the plain one. With partitioning [2, 3], in-slice [5] and a tail of 10 aligned to 8,
  // the tail stride is 1, the in-slice stride 16, and the partitioning strides are 320 and 80,
  // since 3 counts as 4.
  StrideWalk(1).walk(out.tail_shape.axes, StrideWalk::Plain);
  StrideWalk outer(aligned_tail);
  outer.walk(out.in_slice_shape.axes, StrideWalk::Plain);
  // The walk runs innermost first, so the parts are listed from partitioning out to chip, the
  // reverse of the flat order.
  for (StridedAxes* part : {&out.partitioning_shape, &out.cluster_shape, &out.chip_shape})
    outer.walk(part->axes, StrideWalk::PowerOfTwo);
  return out;
}

// Appends the axes with row-major strides over their sizes, each stride
// times `scale`: the innermost `scale`, each outer one the product of the
// sizes inside it times `scale`. The product past the outermost axis is not
// formed.
template <class Axis>
void append_row_major(std::vector<StridedAxis>& out, const std::vector<const Axis*>& axes, std::uint64_t scale) {
  // Entries already in `out` stay as they are; the new slots are filled from the back while the
  // axes keep their outer-to-inner order.
  const std::size_t first = out.size();
  out.resize(first + axes.size());
  std::uint64_t stride = scale;
  for (std::size_t k = axes.size(); k-- > 0;) {
    out[first + k] = StridedAxis{axes[k]->tag, axes[k]->size, signed_stride(stride)};
    // Skipped for the outermost axis, so a product that no axis uses cannot cause an overflow
    // abort.
    if (k != 0) stride = base::strict_mul(stride, axes[k]->size);
  }
}

// Collects pointers into the parts, which must outlive the result. The element type is taken from
// the first part, so the list must not be empty and all parts must be of one kind.
template <class Part>
auto refs(std::initializer_list<const Part*> parts) {
  std::vector<const typename std::remove_cvref_t<decltype(part_axes(**parts.begin()))>::value_type*> out;
  for (const Part* part : parts)
    for (const auto& a : part_axes(*part)) out.push_back(&a);
  return out;
}

// The logical axes of a buffer or projection shape (tags and sizes only).
template <class R>
StridedAxes to_axes_of(const R& shape) {
  // Unlike `canonical`, this multiplies the leading sizes as they are. With partitioning [2, 3],
  // in-slice [5] and a tail of 10 aligned to 8, the partitioning strides are 240 and 80 here,
  // against 320 and 80 there.
  StridedAxes out;
  const std::uint64_t aligned_tail = aligned_tail_volume_of(shape, true);
  const auto leading = refs({&shape.chip_shape, &shape.cluster_shape, &shape.partitioning_shape});
  append_row_major(out.axes, leading,
                   base::strict_mul(plain_volume(shape.in_slice_shape), aligned_tail));
  append_row_major(out.axes, refs({&shape.in_slice_shape}), aligned_tail);
  append_row_major(out.axes, refs({&shape.tail_shape}), 1);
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

// Takes a flat position and subtracts the length of each list it passes. With one chip axis, no
// cluster axis and two partitioning axes, position 2 becomes 1 within partitioning. A position
// past the last axis gives null.
const TaggedAxis* axis(const BufferShape& shape, std::size_t position) {
  for (const TaggedShape* part : lists(shape)) {
    if (position < part->inner.size()) return &part->inner[position];
    position -= part->inner.size();
  }
  return nullptr;
}

TaggedAxis* axis_mut(BufferShape& shape, std::size_t position) {
  // The cast is sound because `shape` itself is not const; it lets one walk serve both forms.
  return const_cast<TaggedAxis*>(axis(std::as_const(shape), position));
}

const TaggedAxis* axis_at(const BufferShape& shape, axis::AxisIndex index) { return axis(shape, index.value); }

const TaggedAxis* axis_with_tag(const BufferShape& shape, const AxisTag& tag) {
  const axis::AxisSelection position = shape.position_of_tag(tag);
  return position.valid ? axis(shape, position.position) : nullptr;
}

const TaggedAxis& axis_or_abort(const BufferShape& shape, std::size_t position, std::source_location location) {
  const TaggedAxis* a = axis(shape, position);
  if (a == nullptr) base::unwrap_none(location);
  return *a;
}

// The flat position of the outermost in-slice or tail axis larger than 1. With two leading axes
// and in-slice [1, 4] the result is 3. If there is no such axis the result equals `num_axes`, for
// which `axis` returns null, so callers must allow for that.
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

// Volumes do not change, but flat positions after a removed axis shift and a list may become
// empty. Axes of size 0 are kept, since they make the volume 0.
void remove_unit_axes(BufferShape& shape) {
  for (TaggedShape* part : lists(shape)) std::erase_if(part->inner, [](const TaggedAxis& a) { return a.size == 1; });
}

// An alignment of 0 is taken as no alignment here, whereas `in_slice_strided_shape` aborts on it.
std::uint64_t aligned_tail_volume(const BufferShape& shape) { return aligned_tail_volume_of(shape, true); }

std::uint64_t power_of_two_aligned_volume(std::span<const TaggedAxis> axes) { return power_of_two_volume(axes); }

std::uint64_t slice_volume(const BufferShape& shape) {
  return base::strict_mul(plain_volume(shape.in_slice_shape), aligned_tail_volume(shape));
}

std::uint64_t aligned_volume(const BufferShape& shape) { return aligned_volume_of(shape); }

std::vector<std::uint64_t> leading_parts_sizes(const BufferShape& shape) {
  std::vector<std::uint64_t> out;
  for (const TaggedShape* part : {&shape.chip_shape, &shape.cluster_shape, &shape.partitioning_shape})
    for (const TaggedAxis& a : part->inner) out.push_back(a.size);
  return out;
}

StridedAxes to_axes(const BufferShape& shape) { return to_axes_of(shape); }

std::vector<std::uint64_t> dims(const BufferShape& shape) {
  std::vector<std::uint64_t> out;
  out.reserve(num_axes(shape));
  for (const TaggedShape* part : lists(shape))
    for (const TaggedAxis& a : part->inner) out.push_back(a.size);
  return out;
}

// Rounds the last size itself, not the tail volume: tail [3, 5] aligned to 4 gives sizes 3 and 8,
// while the aligned tail volume is 16. With an empty tail, the last axis of an earlier part is the
// one rounded.
std::vector<std::uint64_t> sizes(const BufferShape& shape) {
  std::vector<std::uint64_t> out = dims(shape);
  if (!out.empty()) out.back() = align_up_checked(out.back(), shape.tail_shape_alignment);
  return out;
}

// Lists the in-slice axes, then the tail axes, with dense strides. The in-slice strides start at
// the aligned tail volume: in-slice [4] with a tail of 10 aligned to 8 gives strides 16 and 1.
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

// The same result as `component_shapes`, but the tags are moved instead of copied, so the tags in
// `shape` must not be read afterwards.
ProjectionShape into_component_shapes(BufferShape&& shape) {
  const std::uint64_t aligned_tail = aligned_tail_volume(shape);
  return canonical(ProjectionShape{unstrided(std::move(shape.chip_shape)), unstrided(std::move(shape.cluster_shape)),
                                   unstrided(std::move(shape.partitioning_shape)),
                                   unstrided(std::move(shape.in_slice_shape)), unstrided(std::move(shape.tail_shape)),
                                   shape.tail_shape_alignment},
                   aligned_tail);
}

namespace {

// The sizes and strides of canonical parts, chip to tail, offset 0.
StridedLayout canonical_layout(const ProjectionShape& parts) {
  StridedLayout out;
  for (const StridedAxes* part : {&parts.chip_shape, &parts.cluster_shape, &parts.partitioning_shape,
                                  &parts.in_slice_shape, &parts.tail_shape}) {
    for (const StridedAxis& a : part->axes) {
      out.sizes.push_back(a.size);
      out.strides.push_back(static_cast<std::uint64_t>(a.stride));  // canonical strides are never negative
    }
  }
  return out;
}

}  // namespace

StridedLayout to_strided_layout(const BufferShape& shape) { return canonical_layout(component_shapes(shape)); }

// Reduces the tail to one axis and leaves `tail_shape_alignment` alone. Tail [3, 5] aligned to 4
// becomes 15 in the `Plain` form and 16 in the other. A single axis keeps its tag in both forms,
// and several axes or none are replaced by one axis without a tag.
void collapse_tail(BufferShape& shape, TailForm form) {
  std::vector<TaggedAxis>& tail = shape.tail_shape.inner;
  if (form == TailForm::Plain) {
    if (tail.size() == 1) return;
    // The volume has to be read before `assign` overwrites the axes it is computed from.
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

// Compares rounded volumes with the configured counts, so partitioning [3, 2] counts as 4 * 2 = 8
// and fits 8 slices. An empty list has volume 1 and fits a count of 1.
base::Result<void> check_partitioning(const BufferShape& shape) {
  const config::Config& config = config::global_config();
  NPU_ENSURE_EQ(power_of_two_aligned_volume(shape.chip_shape.inner), std::uint64_t{config.num_chips},
                "self.chip_shape.power_of_two_aligned_volume()", "config::global_config().num_chips()");
  NPU_ENSURE_EQ(power_of_two_aligned_volume(shape.cluster_shape.inner), std::uint64_t{config.num_clusters},
                "self.cluster_shape.power_of_two_aligned_volume()", "config::global_config().num_clusters()");
  NPU_ENSURE_EQ_MSG(power_of_two_aligned_volume(shape.partitioning_shape.inner), std::uint64_t{config.num_slices},
                    "self.partitioning_volume()", "config::global_config().num_slices()",
                    "invalid partitioning shape volume");
  return {};
}

base::Result<void> check_partitioning_of(const BufferShape& shape) {
  if (auto checked = check_partitioning(shape); !checked)
    return std::unexpected(checked.error().context(base::display_string(shape)));
  return {};
}

base::Result<BufferShape> with_configured_parts(TaggedShape partitioning_shape, TaggedShape in_slice_shape,
                                                TaggedShape tail_shape, std::uint64_t tail_shape_alignment) {
  const config::Config& config = config::global_config();
  const auto configured = [](std::uint32_t count) {
    TaggedShape part;
    // A count of 1 needs no axis, as an empty list already has volume 1. A count that is not a
    // power of two fails the check below: 3 rounds to 4 and does not equal 3.
    if (count > 1) part.inner.push_back(TaggedAxis{AxisTag::dummy(), count});
    return part;
  };
  BufferShape shape{configured(config.num_chips), configured(config.num_clusters), std::move(partitioning_shape),
                    std::move(in_slice_shape),    std::move(tail_shape),           tail_shape_alignment};
  NPU_TRY(check_partitioning_of(shape));
  return shape;
}

// Counts the aligned volume, so tail padding and the rounding of the leading axes are part of the
// size.
std::uint64_t size_in_bytes(const BufferShape& shape, const element::ElementType& type) {
  return type.size_in_bytes_with_length(aligned_volume(shape));
}

void merge_axes(BufferShape& shape) {
  for (TaggedShape* part : lists(shape)) tagged_shape::merge_axes(*part);
  // In-slice and tail axes lie next to each other just when the tail fills its alignment. With a
  // tail of 10 aligned to 8, six elements of padding separate them, and a joined axis would run
  // across that gap.
  if (base::strict_rem(plain_volume(shape.tail_shape), shape.tail_shape_alignment) != 0) return;
  auto& in_slice = shape.in_slice_shape.inner;
  auto& tail = shape.tail_shape.inner;
  // Takes in-slice axes from the inside while each continues the first tail axis. That axis grows
  // at every step, so the next test sees the merged size. Multiplying keeps the tail a multiple of
  // the alignment, which is why one check before the loop is enough.
  while (!in_slice.empty() && !tail.empty() && in_slice.back().tag.continues(tail.front())) {
    tail.front().size = base::strict_mul(tail.front().size, in_slice.back().size);
    in_slice.pop_back();
  }
}

BufferShape merged(const BufferShape& shape) {
  BufferShape out = shape;
  merge_axes(out);
  return out;
}

// The selector is resolved against the in-slice and tail axes alone, so positions count from the
// first in-slice axis and not from the first chip axis.
base::Result<std::pair<std::uint64_t, std::uint64_t>> slice_axis_size_and_stride(const BufferShape& shape,
                                                                                 const axis::AxisSelector& selector) {
  const StridedShape slice = in_slice_strided_shape(shape);
  const axis::AxisSelection selection = selector.resolve(std::span<const StridedAxis>(slice.axes));
  if (!selection.valid) NPU_BAIL("invalid axis");
  const StridedAxis& a = base::at(slice.axes, static_cast<std::size_t>(selection.position));
  return std::pair{a.size, static_cast<std::uint64_t>(a.stride)};  // slice strides are never negative
}

// Compares which in-slice axes the shapes have, not their order. Both shapes are copied because
// the common cut rewrites them. An axis of 12 then matches a 3 and a 4 of the same label if their
// label strides line up, as both sides are cut at 1, 4 and 12. Points that do not divide each
// other return an error rather than false.
base::Result<bool> is_in_slice_equivalent(const BufferShape& a, const BufferShape& b) {
  BufferShape left = a;
  BufferShape right = b;
  // When both tails take the same aligned space, the left shape adopts the tail of the right, so a
  // different split or tagging of the tail alone brings no extra cut points.
  if (aligned_tail_volume(left) == aligned_tail_volume(right)) left.tail_shape = right.tail_shape;
  SplittableBufferShape left_cut(left);
  SplittableBufferShape right_cut(right);
  const std::array<SplittableShape*, 2> both{&left_cut, &right_cut};
  NPU_TRY(split_shapes_at_common_points(both));
  // Unit axes are dropped and the rest sorted by tag, then by size, so that the comparison does
  // not depend on axis order.
  const auto sorted_in_slice = [](const BufferShape& s) {
    std::vector<TaggedAxis> out = tagged_shape::remove_unit_axes(s.in_slice_shape).inner;
    std::sort(out.begin(), out.end(), [](const TaggedAxis& x, const TaggedAxis& y) {
      if (const auto order = AxisTag::cmp(x.tag, y.tag); order != 0) return order < 0;
      return x.size < y.size;
    });
    return out;
  };
  return axis::tagged_axes_eq(sorted_in_slice(left), sorted_in_slice(right));
}

// Groups the axes of all five parts by label, with the largest label stride first. The stable sort
// keeps axes of equal stride in chip-to-tail order.
std::map<std::string, std::vector<TaggedAxis>> axes_by_label(const BufferShape& shape) {
  std::map<std::string, std::vector<TaggedAxis>> out;
  for (const TaggedShape* part : lists(shape))
    for (const TaggedAxis& a : part->inner) out[std::string(a.tag.label().inner.view())].push_back(a);
  for (auto& [label, axes] : out)
    std::stable_sort(axes.begin(), axes.end(), [](const TaggedAxis& x, const TaggedAxis& y) {
      return x.tag.label_stride() > y.tag.label_stride();
    });
  return out;
}

// Moves the border between in-slice and tail to fit a new alignment, repeating until a pass
// changes nothing. In-slice [4] and tail [2, 8] aligned to 16 have strides 16, 8 and 1; for
// alignment 8 the 2 moves out, giving in-slice [4, 2] and tail [8]. The next pass finds the same
// lists and returns.
void realign_tail(BufferShape& shape, std::uint64_t alignment) {
  while (true) {
    // Copies, not references: the lists are rewritten below and compared with these to detect the
    // last pass.
    const TaggedShape in_slice = shape.in_slice_shape;
    const TaggedShape tail = shape.tail_shape;
    const std::uint64_t current = shape.tail_shape_alignment;
    NPU_ASSERT(current != 0, "self.tail_shape_alignment != 0");
    // A tail that does not fill its alignment has padding after it, so its axes stay where they
    // are and just the alignment is replaced.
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
    // The alignment is compared too, so a pass that changed it is followed by another one that
    // works with the new value.
    if (shape.in_slice_shape == in_slice && shape.tail_shape == tail && alignment == current) return;
  }
}

}  // namespace buffer_shape

namespace {

// Deduces constness from `R`, so one helper gives read-only or writable part pointers, in the same
// flat order as `lists`.
template <class R>
auto strided_parts(R& r) {
  return std::array{&r.chip_shape, &r.cluster_shape, &r.partitioning_shape, &r.in_slice_shape, &r.tail_shape};
}

template <class R>
auto* strided_axis_at(R& shape, std::size_t position) {
  for (auto* part : strided_parts(shape)) {
    if (position < part->axes.size()) return &part->axes[position];
    position -= part->axes.size();
  }
  // The cast gives null the same pointer type as the other return, as the deduced return type
  // requires. The operand of `decltype` is not evaluated, so an empty chip list does no harm.
  return static_cast<decltype(&shape.chip_shape.axes[0])>(nullptr);
}

TaggedShape tagged_part(const StridedAxes& part) { return TaggedShape{buffer_shape::tagged_axes(part.axes)}; }

}  // namespace

const StridedAxis* axis_at(const ProjectionShape& shape, std::size_t position) {
  return strided_axis_at(shape, position);
}
StridedAxis* axis_at_mut(ProjectionShape& shape, std::size_t position) { return strided_axis_at(shape, position); }
const StridedAxis* axis_at(const BufferStridedShape& shape, std::size_t position) {
  return strided_axis_at(shape, position);
}
StridedAxis* axis_at_mut(BufferStridedShape& shape, std::size_t position) { return strided_axis_at(shape, position); }

namespace projection_shape {

// Keeps tags, sizes and the alignment but drops the strides, so strides that differ from the
// canonical ones cannot be recovered from the result.
BufferShape to_buffer_shape(const ProjectionShape& shape) {
  return BufferShape{tagged_part(shape.chip_shape),         tagged_part(shape.cluster_shape),
                     tagged_part(shape.partitioning_shape), tagged_part(shape.in_slice_shape),
                     tagged_part(shape.tail_shape),         shape.tail_shape_alignment};
}

StridedLayout to_strided_layout(const ProjectionShape& shape) {
  // The canonical strides of the buffer shape, walked over a copy of the
  // parts: tags and sizes are the buffer shape's.
  return buffer_shape::canonical_layout(
      buffer_shape::canonical(shape, buffer_shape::aligned_tail_volume_of(shape, true)));
}

std::uint64_t aligned_volume(const ProjectionShape& shape) { return buffer_shape::aligned_volume_of(shape); }

// Aborts on an alignment of 0, whereas `aligned_volume` leaves the tail unaligned in that case.
std::uint64_t aligned_slice_volume(const ProjectionShape& shape) {
  return base::strict_mul(buffer_shape::plain_volume(shape.in_slice_shape),
                          buffer_shape::aligned_tail_volume_of(shape, false));
}

StridedAxes to_axes(const ProjectionShape& shape) { return buffer_shape::to_axes_of(shape); }

// Joins the parts with the strides they hold, while `to_axes` computes new ones from the sizes.
// The `base` of each part is not carried over.
StridedAxes to_strided_axes(const ProjectionShape& shape) {
  StridedAxes out;
  for (const StridedAxes* part : strided_parts(shape)) out.axes.insert(out.axes.end(), part->axes.begin(), part->axes.end());
  return out;
}

base::Result<StridedAxis> in_slice_outer_axis(const ProjectionShape& shape) {
  if (shape.in_slice_shape.axes.empty())
    NPU_BAIL("in-slice shape should have at least one axis (shape: {})", base::display_string(shape));
  return shape.in_slice_shape.axes.front();
}

// Matches by label alone and returns a copy of the outermost partitioning axis with that label.
// The tag passed in must have stride 1.
base::Result<StridedAxis> partitioning_axis_of(const ProjectionShape& shape, const AxisTag& tag) {
  if (tag.stride() != 1) NPU_BAIL("inner axis tag should have stride 1(tag: {})", base::display_string(tag));
  for (const StridedAxis& a : shape.partitioning_shape.axes)
    if (a.tag.same_label(tag)) return a;
  NPU_BAIL("shape should have outer axis at partitioning position (shape: {})", base::display_string(shape));
}

// Changes `shape` part by part and stops at the first failure, so parts before the failing one
// have already been through `project_strides` and later ones have not.
base::Result<void> check_projection_in_place(ProjectionShape& shape, const StridedShape& source) {
  const StridedShape reduced = strided_shape::remove_unit_axes(source);
  // The offset read as a signed element offset must not be negative.
  NPU_ASSERT(reduced.offset <= static_cast<std::uint64_t>(INT64_MAX), "offset >= 0");
  for (StridedAxes* part : strided_parts(shape)) {
    StridedShape projection{std::move(part->axes), 0};
    auto checked = norvops::project_strides(projection, reduced);
    // The axes go back before the result is tested; returning first would leave this part with the
    // moved-from list.
    part->axes = std::move(projection.axes);
    NPU_TRY(std::move(checked));
  }
  return {};
}

// Runs the in-place check on a copy, for callers that need just the verdict and must keep their
// strides.
base::Result<void> check_projection(const ProjectionShape& shape, const StridedShape& source) {
  ProjectionShape copy = shape;
  return check_projection_in_place(copy, source);
}

}  // namespace projection_shape

namespace buffer_strided_shape {

namespace {

template <class T>
T or_panic(base::Result<T>&& r) {
  if (!r) base::panic(std::string(r.error().message()));
  return std::move(*r);
}

}  // namespace

// The in-slice part alone may carry a base, and that base is the offset of the whole shape. A
// non-zero base in another part is an error, reported for the first such part in the order listed.
base::Result<std::uint64_t> try_offset(const BufferStridedShape& shape) {
  for (const StridedAxes* part : {&shape.chip_shape, &shape.cluster_shape, &shape.partitioning_shape, &shape.tail_shape})
    if (part->base != 0) NPU_BAIL("assertion `left == right` failed\n  left: {}\n right: 0", part->base);
  if (shape.in_slice_shape.base < 0) NPU_BAIL("assertion failed: offset >= 0");
  return static_cast<std::uint64_t>(shape.in_slice_shape.base);
}

std::uint64_t offset(const BufferStridedShape& shape) { return or_panic(try_offset(shape)); }

// The layout holds unsigned strides, so a negative one is returned as an error before the cast
// could turn it into a huge value.
base::Result<StridedLayout> try_to_strided_layout(const BufferStridedShape& shape) {
  StridedLayout out;
  out.offset = NPU_TRY(try_offset(shape));
  for (const StridedAxes* part : strided_parts(shape)) {
    for (const StridedAxis& a : part->axes) {
      if (a.stride < 0) NPU_BAIL("Only supports stride >= 0, but got {}", a.stride);
      out.sizes.push_back(a.size);
      out.strides.push_back(static_cast<std::uint64_t>(a.stride));
    }
  }
  return out;
}

StridedLayout to_strided_layout(const BufferStridedShape& shape) { return or_panic(try_to_strided_layout(shape)); }

// One more than the last index reached: base + 1 plus (size - 1) * stride for each axis. With base
// 2, sizes [4, 3] and strides [8, 1] this is 2 + 1 + 24 + 2 = 29. Without axes it is base + 1. A
// size of 0 subtracts its stride, so a single empty axis of stride 1 at base 0 gives 0.
base::Result<std::uint64_t> try_volume(const BufferStridedShape& shape) {
  // Exact: every step fits 128 bits, and only a final value in 0..2^64-1 is a
  // volume.
  const bool plain_bases = shape.chip_shape.base == 0 && shape.cluster_shape.base == 0 &&
                           shape.partitioning_shape.base == 0 && shape.tail_shape.base == 0 &&
                           shape.in_slice_shape.base >= 0;
  // `plain_bases` is the exact opposite of the failure cases in `try_offset`, so that call is sure
  // to hold an error here. The two conditions must change together.
  if (!plain_bases) [[unlikely]]
    return base::Unexpected(try_offset(shape).error());
  // Most shapes stay within signed 64 bits; only they skip the wide sums.
  std::int64_t narrow = 0;
  bool wide = __builtin_add_overflow(shape.in_slice_shape.base, 1, &narrow);
  for (const StridedAxes* part : strided_parts(shape)) {
    for (const StridedAxis& a : part->axes) {
      std::int64_t span = 0;
      // The size is tested first because a larger one cannot be cast to signed. Once `wide` is
      // set, `narrow` is no longer meaningful and is thrown away.
      wide |= a.size > static_cast<std::uint64_t>(INT64_MAX) ||
              __builtin_mul_overflow(static_cast<std::int64_t>(a.size) - 1, a.stride, &span) ||
              __builtin_add_overflow(narrow, span, &narrow);
    }
  }
  if (!wide) [[likely]] {
    // The sign is tested just at the end, since negative strides may take the running sum below
    // zero before later axes bring it back.
    if (narrow < 0) NPU_BAIL("attempt to subtract with overflow");
    return static_cast<std::uint64_t>(narrow);
  }
  // Starts again from the base instead of continuing from `narrow`, which may have wrapped.
  __int128 v = static_cast<__int128>(shape.in_slice_shape.base) + 1;
  bool overflow = false;
  for (const StridedAxes* part : strided_parts(shape)) {
    for (const StridedAxis& a : part->axes) {
      // A size minus one below 2^64 times a stride of at most 2^63 in magnitude stays within
      // 2^127, so the product itself cannot overflow; the running sum is checked separately.
      const __int128 span = (static_cast<__int128>(a.size) - 1) * a.stride;
      overflow |= __builtin_add_overflow(v, span, &v);
    }
  }
  if (overflow || v > static_cast<__int128>(~std::uint64_t{0})) NPU_BAIL("attempt to add with overflow");
  if (v < 0) NPU_BAIL("attempt to subtract with overflow");
  return static_cast<std::uint64_t>(v);
}

std::uint64_t volume(const BufferStridedShape& shape) { return or_panic(try_volume(shape)); }

}  // namespace buffer_strided_shape

namespace split_shape {

// With `with_split` the split axes go in front of the in-slice axes, which makes them the
// outermost axes of the slice. Otherwise they are left out of the result.
BufferShape to_buffer_shape(const SplitShape& shape, bool with_split) {
  BufferShape out = shape.inner;
  if (with_split) {
    auto& in_slice = out.in_slice_shape.inner;
    in_slice.insert(in_slice.begin(), shape.split.inner.begin(), shape.split.inner.end());
  }
  return out;
}

// Puts the split axes outside all inner axes, the innermost of them stepping by the aligned volume
// of the inner shape. For inner partitioning [3], in-slice [5] and a tail of 10 aligned to 8, a
// split of [2] gets stride 4 * 5 * 16 = 320.
std::vector<StridedAxis> strided_axes(const SplitShape& shape) {
  std::vector<StridedAxis> out;
  out.reserve(shape.split.inner.size() + buffer_shape::num_axes(shape.inner));
  buffer_shape::append_row_major(out, buffer_shape::refs({&shape.split}),
                                 buffer_shape::aligned_volume(shape.inner));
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
