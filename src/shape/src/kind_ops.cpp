/*
 * Works out volumes, strides and layouts for the shape kinds and converts between them, ending
 * with the two-way conversion between buffer shapes and MultiShapes. Volume and layout arithmetic
 * sits in the `detail` functions, which record a failure in a `Why`. The public aborting forms run
 * the same functions and hand the result to `or_abort`, so both report the same text. Axis lists
 * run from outermost to innermost, and row-major strides are built on that order. In
 * `to_buffer_shape` the steps depend on each other: canonicalize, drop paddings, read the outer
 * classes, cut the tail off the in-slice axes, then check the partitioning.
 * `buffer_shape_to_multi_shape` goes the other way and reads the global configuration to decide
 * which classes appear.
 */
#include "npu/shape/kind_ops.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/alu/window.hpp"
#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/bundle.hpp"
#include "internal.hpp"

namespace npu::shape {

namespace {

using multishape::MultiShapeAxis;

// Contiguous strides paired with the tags and sizes, unchecked.
StridedShape contiguous(std::span<const TaggedAxis> axes) {
  // Sizes 2, 3, 4 give strides 12, 4, 1. The outermost size never enters a product, so it cannot
  // cause an overflow; an overflow among the inner sizes aborts here.
  auto strides = detail::row_major_strides(axes, [](const TaggedAxis& a) { return a.size; });
  StridedShape out;
  out.axes.reserve(axes.size());
  for (std::size_t k = 0; k < axes.size(); ++k)
    out.axes.push_back(StridedAxis{axes[k].tag, axes[k].size, static_cast<std::int64_t>(strides[k])});
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Strided shapes.

namespace strided_shape {

// The check is about the signed cast in `contiguous`: a stride of 2^63 or more turns negative
// there and aborts here.
StridedShape from_tagged_axes(std::span<const TaggedAxis> axes) {
  StridedShape out = contiguous(axes);
  detail::unwrap(check_strides(out));
  return out;
}

// The offset starts at 0. A negative stride aborts, while a stride of 0 passes.
StridedShape from_axes(std::vector<StridedAxis> axes) {
  StridedShape out{std::move(axes), 0};
  detail::unwrap(check_strides(out));
  return out;
}

base::Result<void> check_strides(const StridedShape& shape) {
  for (const auto& a : shape.axes)
    if (a.stride < 0) NPU_BAIL("Negative strides are not supported.");
  return {};
}

// A unit axis adds (1 - 1) x stride = 0 to the extent, so dropping it leaves the volume alone and
// the other strides need no change. The test is `> 1`, so an axis of size 0 is dropped as well and
// the result no longer shows that the shape was empty.
StridedShape remove_unit_axes(const StridedShape& shape) {
  StridedShape out;
  out.offset = shape.offset;
  for (const auto& a : shape.axes)
    if (a.size > 1) out.axes.push_back(a);
  return out;
}

// Largest stride first, axes of equal stride in their order. Sorted by
// (stride, position) rather than with std::stable_sort, whose temporary
// buffer libstdc++ 12 takes through a deprecated function.
void sort_axes_by_stride(StridedShape& shape) {
  std::vector<std::pair<StridedAxis, std::size_t>> ranked;
  ranked.reserve(shape.axes.size());
  for (std::size_t i = 0; i < shape.axes.size(); ++i) ranked.emplace_back(shape.axes[i], i);
  // Positions are distinct, so no two entries compare equal and the order is fully determined:
  // strides 4, 8, 4 at positions 0, 1, 2 come out as positions 1, 0, 2.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first.stride != b.first.stride ? a.first.stride > b.first.stride : a.second < b.second;
  });
  for (std::size_t i = 0; i < ranked.size(); ++i) shape.axes[i] = ranked[i].first;
}

std::vector<TaggedAxis> to_tagged_axes(const StridedShape& shape) {
  std::vector<TaggedAxis> out;
  out.reserve(shape.axes.size());
  for (const auto& a : shape.axes) out.push_back(TaggedAxis{a.tag, a.size});
  return out;
}

// This is the reach of the shape, gaps and offset included, rather than its element count: sizes
// 2, 3 with strides 4, 1 and offset 5 give 5 + 1 + 4 + 2 = 12. A size of 0 gives 0 whatever the
// offset.
std::uint64_t volume(const StridedShape& shape) { return detail::strided_extent(shape.axes, shape.offset); }

}  // namespace strided_shape

namespace dynamic_strided_shape {

std::uint64_t volume(const DynamicStridedShape& shape) {
  // `or_abort` takes `why` by reference and reads it in its body, after both arguments are
  // evaluated. A report written while computing the first argument is therefore seen whatever
  // order the arguments are evaluated in.
  detail::Why why;
  return detail::or_abort(detail::dynamic_strided_volume(shape, why), why);
}

// Each stride must equal the size times the stride of the next inner axis, and the innermost must
// equal 1; together that is the row-major layout. Sizes 2, 3 pass with strides 3, 1. The outermost
// size is never looked at, and a shape without axes and with offset 0 counts as contiguous.
bool is_contiguous(const DynamicStridedShape& shape) {
  if (shape.offset != 0) return false;
  const SymExpr one = SymExpr::constant(1);
  for (std::size_t k = 0; k < shape.axes.size(); ++k) {
    const SymExpr& stride = shape.axes[k].stride;
    // Needed apart from the product test: with sizes 2, 0 and strides 0, 1 the outer stride
    // matches 0 x 1 but is still refused.
    if (auto c = stride.as_const(); c && *c <= 0) return false;
    const bool last = k + 1 == shape.axes.size();
    const SymExpr& inner_size = last ? one : shape.axes[k + 1].size;
    const SymExpr& inner_stride = last ? one : shape.axes[k + 1].stride;
    SymExpr product = SymExpr::new_binop(symbolic::BinOpKind::Mul, inner_size, inner_stride);
    // The product is simplified before the comparison; the stride is compared as it stands.
    product.simplify();
    if (!(stride == product)) return false;
  }
  return true;
}

}  // namespace dynamic_strided_shape

// ---------------------------------------------------------------------------
// Labeled and tagged shapes.

namespace labeled_shape {
StridedShape to_strided_shape(const LabeledShape& shape) {
  return contiguous(axis::tagged_axes_from_layout(shape.axis_size_map.entries()));
}
}  // namespace labeled_shape

namespace {

// The MultiShape must hold exactly one class, and that check is what makes reading `begin()` valid
// below. Which class it was is not kept. `convert` decides whether sizes come out as numbers or as
// symbolic expressions.
template <class Out, class Convert>
base::Result<Out> from_single_level(multishape::MultiShape shape, Convert&& convert) {
  NPU_ENSURE_EQ(shape.shape.size(), std::size_t{1}, "value.shape.keys().len()", "1");
  Out out;
  const auto& axes = shape.shape.begin()->second;
  out.inner.reserve(axes.size());
  for (const auto& a : axes) out.inner.push_back(convert(a));
  return out;
}

// Removes the first axis with the tag; a later duplicate stays. A missing tag fails and leaves the
// list untouched.
template <class Axes>
base::Result<void> remove_tagged(Axes& axes, const AxisTag& tag) {
  const auto found = std::find_if(axes.begin(), axes.end(), [&](const auto& a) { return a.tag == tag; });
  if (found == axes.end()) NPU_BAIL("invalid index");
  axes.erase(found);
  return {};
}

// Returns a reference into the caller's list, so it must not be held across a change to that list.
// The first match wins, and a missing tag aborts, unlike `remove_tagged`, which returns a failure.
template <class Axes>
auto& tagged_axis_or_abort(Axes& axes, const AxisTag& tag) {
  const auto found = std::find_if(axes.begin(), axes.end(), [&](const auto& a) { return a.tag == tag; });
  if (found == axes.end()) base::panic(fmt::format("no axis tagged {}", base::display_string(tag)));
  return *found;
}

}  // namespace

namespace tagged_shape {
StridedShape to_strided_shape(const TaggedShape& shape) { return contiguous(shape.inner); }

base::Result<TaggedShape> from_multi_shape(multishape::MultiShape shape) {
  return from_single_level<TaggedShape>(std::move(shape), multi_shape_axis::to_tagged_axis);
}

base::Result<void> remove_axis(TaggedShape& shape, const AxisTag& tag) { return remove_tagged(shape.inner, tag); }

void div_ceil_axis(TaggedShape& shape, const AxisTag& tag, std::uint64_t divisor) {
  auto& axis = tagged_axis_or_abort(shape.inner, tag);
  // size / divisor, plus one for a remainder: (size + divisor - 1) would
  // overflow near 2^64.
  const std::uint64_t quotient = base::strict_div(axis.size, divisor);
  // 10 by 4 gives 2 with remainder 2, so 3; 8 by 4 gives 2. The plus one cannot overflow: a
  // remainder needs a divisor of at least 2, which keeps the quotient below 2^63.
  axis.size = quotient + (axis.size % divisor != 0 ? 1 : 0);
}
}  // namespace tagged_shape

namespace dynamic_tagged_shape {
base::Result<DynamicTaggedShape> from_multi_shape(multishape::MultiShape shape) {
  return from_single_level<DynamicTaggedShape>(std::move(shape), multi_shape_axis::to_dynamic_tagged_axis);
}

base::Result<void> remove_axis(DynamicTaggedShape& shape, const AxisTag& tag) {
  return remove_tagged(shape.inner, tag);
}

void div_ceil_axis(DynamicTaggedShape& shape, const AxisTag& tag, const SymExpr& divisor) {
  auto& axis = tagged_axis_or_abort(shape.inner, tag);
  axis.size = SymExpr::div_ceil(axis.size, divisor);
}
}  // namespace dynamic_tagged_shape

// ---------------------------------------------------------------------------
// Unlabeled shapes.

namespace unlabeled_shape {

// An empty size list gives 1, the volume of a scalar. Products are formed from left to right, so a
// 0 late in the list does not spare the partial products before it.
std::uint64_t volume(const UnlabeledShape& shape) {
  std::uint64_t v = 1;
  for (auto s : shape.sizes) v = base::strict_mul(v, s);
  return v;
}

std::uint64_t size_at(const UnlabeledShape& shape, axis::AxisIndex index) { return base::at(shape.sizes, index.value); }

// Dimension 0 is kept, dimension 1 becomes `out_channels`, and each dimension from 2 on is
// recomputed. Entry k - 2 of `kernel`, `stride`, `padding` and `dilation` belongs to dimension k,
// so each list needs an entry per dimension after the second; surplus entries are not read. A
// length of 224 with padding (1, 1) enters the window calculation as 226.
UnlabeledShape conv_output_shape(const UnlabeledShape& input, std::span<const std::uint64_t> kernel,
                                 std::uint64_t out_channels, std::span<const std::uint64_t> stride,
                                 std::span<const std::pair<std::uint64_t, std::uint64_t>> padding,
                                 std::span<const std::uint64_t> dilation) {
  UnlabeledShape out = input;
  base::at(out.sizes, 1) = out_channels;
  for (std::size_t k = 2; k < out.sizes.size(); ++k) {
    const std::size_t i = k - 2;
    const auto& [begin, end] = base::at(padding, i);
    const std::uint64_t k_size = base::at(kernel, i);
    const std::uint64_t s = base::at(stride, i);
    const std::uint64_t d = base::at(dilation, i);
    const std::uint64_t padded = base::strict_add(base::strict_add(input.sizes[k], begin), end);
    out.sizes[k] = alu::sliding_window_output_length(padded, k_size, s, d);
  }
  return out;
}

}  // namespace unlabeled_shape

namespace dynamic_unlabeled_shape {

// The first size that does not convert ends the conversion with its failure.
base::Result<UnlabeledShape> to_static(const DynamicUnlabeledShape& shape) {
  UnlabeledShape out;
  out.sizes.reserve(shape.sizes.size());
  for (const auto& s : shape.sizes) out.sizes.push_back(NPU_TRY(s.to_usize()));
  return out;
}

SymExpr sym_volume(const DynamicUnlabeledShape& shape) {
  return SymExpr::fold_binop(symbolic::BinOpKind::Mul, shape.sizes);
}

// The product is formed as an expression first and converted afterwards, so it is the product, not
// each factor, that has to convert to a number.
std::uint64_t volume(const DynamicUnlabeledShape& shape) { return detail::unwrap(sym_volume(shape).into_usize()); }

}  // namespace dynamic_unlabeled_shape

// ---------------------------------------------------------------------------
// Tagged views of MultiShape axes.

namespace multi_shape_axis {

AxisTag tagged_view_tag(const MultiShapeAxis& axis) { return multishape::tagged_axis_tag(axis); }

TaggedAxis to_tagged_axis(const MultiShapeAxis& axis) { return TaggedAxis{tagged_view_tag(axis), axis.size()}; }

// Differs from `to_tagged_axis` in taking `valid_size()` instead of `size()`. `to_buffer_shape`
// uses this form for a tail whose padding neither the alignment nor a dummy axis can express.
TaggedAxis to_valid_tagged_axis(const MultiShapeAxis& axis) {
  return TaggedAxis{tagged_view_tag(axis), axis.valid_size()};
}

DynamicTaggedAxis to_dynamic_tagged_axis(const MultiShapeAxis& axis) {
  return DynamicTaggedAxis{tagged_view_tag(axis), axis.sym_size()};
}

}  // namespace multi_shape_axis

// ---------------------------------------------------------------------------
// DRAM shapes.

namespace dram_shape {

namespace {
// The inter-chip axes with contiguous strides times the extent.
std::vector<StridedAxis> inter_chip_across(const TaggedShape& inter, std::uint64_t extent) {
  // Chip sizes 2, 4 have strides 4, 1; with an extent of 100 they become 400, 100, so neighbouring
  // chips lie one whole extent apart.
  auto strides = detail::row_major_strides(inter.inner, [](const TaggedAxis& a) { return a.size; });
  std::vector<StridedAxis> out;
  out.reserve(inter.inner.size());
  for (std::size_t k = 0; k < inter.inner.size(); ++k) {
    const auto& a = inter.inner[k];
    // Strides are signed in a `StridedAxis`, so the product must also fit a signed 64-bit value.
    // `split_dram_volume` tests the same limit without building the list.
    out.push_back(StridedAxis{a.tag, a.size, base::strict_narrow<std::int64_t>(base::strict_mul(strides[k], extent))});
  }
  return out;
}
}  // namespace

DramShape from_strided_shape(StridedShape intra_chip) {
  return DramShape{detail::one_dummy_chip_axis(), std::move(intra_chip)};
}

std::uint64_t intra_chip_extent(const DramShape& shape) {
  detail::Why why;
  return detail::or_abort(detail::intra_chip_extent(shape, why), why);
}

// Chip axes go outside the intra-chip axes. The offset is part of the extent, so it widens the
// chip strides too: one chip axis of size 2 over an intra-chip axis of size 3, stride 1 and offset
// 1 has extent 4, which gives strides 4, 1.
StridedShape to_strided_shape_across_chips(const DramShape& shape) {
  StridedShape out;
  out.axes = inter_chip_across(shape.inter_chip_axes, intra_chip_extent(shape));
  out.axes.insert(out.axes.end(), shape.intra_chip_axes.axes.begin(), shape.intra_chip_axes.axes.end());
  out.offset = shape.intra_chip_axes.offset;
  return out;
}

std::uint64_t volume(const DramShape& shape) {
  detail::Why why;
  return detail::or_abort(detail::dram_volume(shape, why), why);
}

StridedLayout to_strided_layout(const DramShape& shape) {
  detail::Why why;
  return detail::or_abort(detail::dram_layout(shape, why), why);
}

Axes axes(const DramShape& shape) { return Axes{shape.inter_chip_axes.inner, shape.intra_chip_axes.axes}; }

// Inter-chip sizes come first, then intra-chip ones. `dram_layout` lists its strides in the same
// order and the two are matched by position, so change both together.
std::vector<std::uint64_t> sizes(const DramShape& shape) {
  std::vector<std::uint64_t> out;
  out.reserve(shape.inter_chip_axes.inner.size() + shape.intra_chip_axes.axes.size());
  for (const auto& a : shape.inter_chip_axes.inner) out.push_back(a.size);
  for (const auto& a : shape.intra_chip_axes.axes) out.push_back(a.size);
  return out;
}

}  // namespace dram_shape

namespace split_dram_shape {

// From the outside in: split axes, chip axes, intra-chip axes. The list has no place for the inner
// offset, which shows only in the chip strides, through the extent.
std::vector<StridedAxis> axes_across_chips(const SplitDramShape& shape) {
  std::vector<StridedAxis> out = shape.split.axes;
  auto inter = dram_shape::to_strided_shape_across_chips(shape.inner);
  out.insert(out.end(), std::make_move_iterator(inter.axes.begin()), std::make_move_iterator(inter.axes.end()));
  return out;
}

std::uint64_t volume(const SplitDramShape& shape) {
  detail::Why why;
  return detail::or_abort(detail::split_dram_volume(shape, why), why);
}

}  // namespace split_dram_shape

// ---------------------------------------------------------------------------
// The fallible kind-level parts of the volume and layout queries.

namespace detail {

std::uint64_t dynamic_strided_volume(const DynamicStridedShape& shape, Why& why) {
  // The static values of every axis first: a symbolic axis anywhere fails,
  // also behind an axis of size 0.
  bool empty = false;
  for (const auto& a : shape.axes) {
    auto size = a.size.to_usize();
    auto stride = a.stride.to_i64();
    if (!size || !stride) return fail(why, NPU_ERR("DynamicStridedShape::volume() is called with non-static axes"));
    if (*size == 0) empty = true;
  }
  // Returning here also keeps `size - 1` below from wrapping around at size 0.
  if (empty) return 0;
  std::uint64_t v = add_checked(shape.offset, 1, why);
  for (const auto& a : shape.axes) {
    // Catches an overflow of the sum from before the loop or from the previous axis. After the
    // last axis there is no further test, since the caller looks at `why`.
    if (why) return 0;
    // Relies on the loop above having accepted each axis as static; without it these dereferences
    // could hit an empty optional.
    const std::uint64_t size = static_cast<std::uint64_t>(*a.size.as_const());
    const std::uint64_t stride = non_negative_stride(*a.stride.as_const(), why);
    if (why) return 0;
    const std::uint64_t span = mul_checked(size - 1, stride, why);
    if (why) return 0;
    v = add_checked(v, span, why);
  }
  return v;
}

std::uint64_t intra_chip_extent(const DramShape& shape, Why& why) {
  return strided_extent(shape.intra_chip_axes.axes, shape.intra_chip_axes.offset, why);
}

// Extent times the chip sizes: extent 100 on 2 x 4 chips gives 800. The extent is computed first,
// so its failure is reported even when a chip size is 0.
std::uint64_t dram_volume(const DramShape& shape, Why& why) {
  std::uint64_t v = intra_chip_extent(shape, why);
  for (const auto& a : shape.inter_chip_axes.inner) {
    if (why) return 0;
    v = mul_checked(v, a.size, why);
  }
  return v;
}

// A failure at any step returns an empty layout, never a partly filled one. Chip sizes 2, 4 over
// one intra-chip axis of size 3 and stride 1 have extent 3 and give strides 12, 3, 1. These
// strides stay unsigned, so the signed limit of `to_strided_shape_across_chips` does not apply.
StridedLayout dram_layout(const DramShape& shape, Why& why) {
  const auto& inter = shape.inter_chip_axes.inner;
  const auto& intra = shape.intra_chip_axes.axes;
  StridedLayout out;
  out.sizes = dram_shape::sizes(shape);
  out.strides = row_major_strides(inter, [](const TaggedAxis& a) { return a.size; }, why);
  if (why) return {};
  const std::uint64_t extent = intra_chip_extent(shape, why);
  if (why) return {};
  for (auto& s : out.strides) {
    s = mul_checked(s, extent, why);
    if (why) return {};
  }
  out.strides.reserve(inter.size() + intra.size());
  // The extent does not vouch for these strides: with a size of 0 it returns early without looking
  // at them, so each is tested here.
  for (const auto& a : intra) {
    out.strides.push_back(non_negative_stride(a.stride, why));
    if (why) return {};
  }
  out.offset = shape.intra_chip_axes.offset;
  return out;
}

std::uint64_t split_dram_volume(const SplitDramShape& shape, Why& why) {
  // The same numbers as axes_across_chips, without building the list.
  const auto& inter = shape.inner.inter_chip_axes.inner;
  const auto& intra = shape.inner.intra_chip_axes.axes;
  auto any_zero = [](const auto& axes) {
    return std::any_of(axes.begin(), axes.end(), [](const auto& a) { return a.size == 0; });
  };
  // Comes before the other steps: a size of 0 anywhere gives 0 even if a stride is negative, and
  // `add_span` can then subtract 1 from a size without wrapping.
  if (any_zero(shape.split.axes) || any_zero(inter) || any_zero(intra)) return 0;
  const std::uint64_t extent = intra_chip_extent(shape.inner, why);
  if (why) return 0;
  // Starts at 1 without the offset, which enters through the extent and so through the chip
  // strides. A split axis of size 2 and stride 100, one chip axis of size 2, and an intra-chip
  // axis of size 3 and stride 1 have extent 3 and give 1 + 100 + 3 + 2 = 106.
  std::uint64_t v = 1;
  // Adds (size - 1) x stride to v; false on failure.
  auto add_span = [&](std::uint64_t size, std::uint64_t stride) {
    const std::uint64_t span = mul_checked(size - 1, stride, why);
    if (!why) v = add_checked(v, span, why);
    return !why;
  };
  auto add_strided_span = [&](const StridedAxis& a) {
    const std::uint64_t stride = non_negative_stride(a.stride, why);
    return !why && add_span(a.size, stride);
  };
  for (const auto& a : shape.split.axes)
    if (!add_strided_span(a)) return 0;
  // Walks the chip axes from the innermost outward, with `run` as the stride of the current one:
  // sizes 2, 4 with extent 3 use 3 for the size 4, then 12 for the size 2.
  std::uint64_t run = extent;
  for (std::size_t k = inter.size(); k-- > 0;) {
    // The stride this axis takes in the list form must fit a signed value.
    if (!std::in_range<std::int64_t>(run))
      return fail(why, NPU_ERR("called `Result::unwrap()` on an `Err` value: TryFromIntError(())"));
    if (!add_span(inter[k].size, run)) return 0;
    // The outermost size is part of no stride. Multiplying it in could report an overflow that the
    // list form does not have.
    if (k == 0) break;
    run = mul_checked(run, inter[k].size, why);
    if (why) return 0;
  }
  for (const auto& a : intra)
    if (!add_strided_span(a)) return 0;
  return v;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Axis-list steps.

std::vector<std::uint64_t> nonnegative_strides(std::initializer_list<std::span<const StridedAxis>> lists) {
  // The count serves only to reserve. The strides of the lists are joined in the order given, and
  // the first negative one aborts.
  std::size_t n = 0;
  for (const auto& list : lists) n += list.size();
  std::vector<std::uint64_t> out;
  out.reserve(n);
  for (const auto& list : lists)
    for (const StridedAxis& a : list) out.push_back(detail::non_negative_stride(a.stride));
  return out;
}

namespace {
// A template because the two shape types share these member names but no base type is relied on.
// The order of the parts fixes where each stride lands in the result.
template <class Parts>
std::vector<std::uint64_t> five_part_strides(const Parts& s) {
  return nonnegative_strides({s.chip_shape.axes, s.cluster_shape.axes, s.partitioning_shape.axes,
                              s.in_slice_shape.axes, s.tail_shape.axes});
}
}  // namespace

std::vector<std::uint64_t> component_strides(const ProjectionShape& shape) { return five_part_strides(shape); }
std::vector<std::uint64_t> component_strides(const BufferStridedShape& shape) { return five_part_strides(shape); }

// The sizes are converted to numbers before the first axis is made, so a size that fails leaves no
// half-built list.
base::Result<std::vector<TaggedAxis>> positional_tagged_axes(std::span<const SymExpr> sizes, std::uint64_t first) {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(sizes.size());
  for (const SymExpr& size : sizes) numbers.push_back(NPU_TRY(size.to_usize()));
  std::vector<TaggedAxis> out;
  out.reserve(numbers.size());
  axis::tagged_axes_from_sizes(out, first, numbers);
  return out;
}

// The result is neither sorted nor freed of duplicates. With tags A, B, C, the tag B, first 0 and
// last 3 it is 0, 1, 3; the tag A would give 0, 0, 3. A tag that is not found adds nothing.
std::vector<std::uint64_t> tag_boundary_positions(std::span<const StridedAxis> axes, const std::optional<AxisTag>& tag,
                                                  std::optional<std::uint64_t> first, std::optional<std::uint64_t> last) {
  std::vector<std::uint64_t> out;
  if (first) out.push_back(*first);
  if (tag) {
    const auto found = std::find_if(axes.begin(), axes.end(), [&](const StridedAxis& a) { return a.tag == *tag; });
    if (found != axes.end()) out.push_back(static_cast<std::uint64_t>(found - axes.begin()));
  }
  if (last) out.push_back(*last);
  return out;
}

std::vector<AxisTag> axis_tags(std::span<const TaggedAxis> axes) {
  std::vector<AxisTag> out;
  out.reserve(axes.size());
  for (const TaggedAxis& a : axes) out.push_back(a.tag);
  return out;
}

// Keeps an axis of size 0, unlike `remove_unit_axes`, because the test is `!= 1`.
std::vector<TaggedAxis> non_unit_axes(const TaggedAxis& outer, const TaggedAxis& inner) {
  std::vector<TaggedAxis> out;
  for (const TaggedAxis* a : {&outer, &inner})
    if (a->size != 1) out.push_back(*a);
  return out;
}

// The result points into `map`, so it must not outlive the map or a change to its entries. Its
// order is that of the map, not of `classes`, and a class listed twice still appears once.
std::vector<std::pair<multishape::AxisClass, const std::vector<MultiShapeAxis>*>> class_entries_in(
    const multishape::ClassMap& map, std::span<const multishape::AxisClass> classes) {
  std::vector<std::pair<multishape::AxisClass, const std::vector<MultiShapeAxis>*>> out;
  for (const auto& [c, axes] : map)
    if (std::find(classes.begin(), classes.end(), c) != classes.end()) out.emplace_back(c, &axes);
  return out;
}

// Both halves keep the order of the input. Divisor 4 sends strides 8 and 4 to the first list and 6
// to the second; a stride of 0 counts as divisible.
std::pair<std::vector<StridedAxis>, std::vector<StridedAxis>> partition_by_stride_divisibility(
    std::span<const StridedAxis> axes, std::int64_t divisor) {
  std::pair<std::vector<StridedAxis>, std::vector<StridedAxis>> out;
  for (const StridedAxis& a : axes) (base::strict_rem(a.stride, divisor) == 0 ? out.first : out.second).push_back(a);
  return out;
}

// A bundle axis carries one stride per side; this picks the stride at index `side` and keeps tag
// and size.
std::vector<StridedAxis> bundle_side_axes(std::span<const BundleAxis> axes, std::size_t side) {
  std::vector<StridedAxis> out;
  out.reserve(axes.size());
  for (const BundleAxis& a : axes) out.push_back(StridedAxis{a.tag, a.size, base::at(a.strides, side)});
  return out;
}

// ---------------------------------------------------------------------------
// Between buffer shapes and MultiShapes.

namespace {

using multishape::AxisClass;
using multishape::MultiShapeAxis;

std::uint64_t padded_volume(std::span<const MultiShapeAxis> axes) {
  std::uint64_t v = 1;
  for (const MultiShapeAxis& a : axes) v = base::strict_mul(v, a.size());
  return v;
}

// With alignment 8, 10 becomes 16 and 16 stays. The alignment must not be 0;
// `buffer_shape_to_multi_shape` tests for that before calling.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  const std::uint64_t rem = base::strict_rem(value, alignment);
  return rem == 0 ? value : base::strict_add(value, alignment - rem);
}

TaggedShape leaf_tagged_part(std::span<const MultiShapeAxis> axes) {
  TaggedShape out;
  out.inner.reserve(axes.size());
  for (const MultiShapeAxis& a : axes) out.inner.push_back(multishape::tagged_axis(a));
  return out;
}

// A pack with trailing padding that is more than padding.
bool has_trailing_padding(const MultiShapeAxis& a) {
  const auto* sub = a.sub_shape_if();
  return sub != nullptr && sub->right_margin() != 0;
}

// The tail taken from the innermost axes of S, innermost first.
std::vector<MultiShapeAxis> take_tail(std::vector<MultiShapeAxis>& s, std::uint64_t alignment) {
  std::vector<MultiShapeAxis> t;
  while (!s.empty()) {
    // Stops once the tail's padded volume is a multiple of the alignment. With alignment 8 and
    // plain sizes 3, 4, 2, the tail takes 2, then 4, and leaves 3 in `s`. Alignment 1 takes
    // nothing, as the empty tail already has volume 1. If `s` runs out first, the tail is whatever
    // was collected.
    if (base::strict_rem(padded_volume(t), alignment) == 0) break;
    MultiShapeAxis x = std::move(s.back());
    s.pop_back();
    if (x.is_padding_only() && !t.empty()) {
      if (t.back().is_padding_only()) {
        auto* sub = t.back().sub_shape_if();
        // Two adjacent paddings become one whose size is the product of both: sizes 2 and 3 add 2
        // x (3 - 1) = 4 to the right padding, for 6 in all.
        sub->rpad = base::strict_add(sub->rpad, base::strict_mul(t.back().size(), x.size() - 1));
      } else {
        t.push_back(std::move(x));
      }
    } else if (x.left_margin() != 0 || has_trailing_padding(x)) {
      // Kept whole, because pulling its inner axes out would lose the margins.
      t.push_back(std::move(x));
    } else {
      // An axis without margins can be replaced by its inner axes. They are added in reverse
      // because `t` runs innermost first until the end, and they are not unpacked again, so a pack
      // nested inside stays a pack.
      x.clear_named_aliases();
      x.set_marks_deep(false);
      if (auto* sub = x.sub_shape_if()) {
        for (auto it = sub->axes.rbegin(); it != sub->axes.rend(); ++it) t.push_back(std::move(*it));
      } else {
        t.push_back(std::move(x));
      }
    }
  }
  // An outermost padding is folded into a pack around the next axis: an inner size of 6 under a
  // padding of 4 becomes one pack of length 24. Sizes are read before the axes are popped or moved
  // away.
  if (t.size() >= 2 && t.back().is_padding_only()) {
    const std::uint64_t outer = t.back().size();
    t.pop_back();
    MultiShapeAxis inner = std::move(t.back());
    const std::uint64_t length = base::strict_mul(inner.size(), outer);
    t.back() = MultiShapeAxis::packdram_slice_one(std::move(inner), nullptr, 1, 0, length);
  }
  // From here on the first element is the outermost, which the callers count on when they treat
  // index 0 apart.
  std::reverse(t.begin(), t.end());
  return t;
}

}  // namespace

namespace multi_shape {

base::Result<BufferShape> to_buffer_shape(multishape::MultiShape shape) {
  NPU_TRY(shape.canonicalize());
  // The split-off paddings are discarded. This has to happen before the classes are read into
  // `out` below.
  for (AxisClass cls : {AxisClass::Chip, AxisClass::Cluster, AxisClass::Partitioning, AxisClass::InSlice,
                        AxisClass::TrfMacRows})
    (void)shape.split_off_paddings(cls);
  BufferShape out;
  out.chip_shape = leaf_tagged_part(shape.axes(AxisClass::Chip));
  out.cluster_shape = leaf_tagged_part(shape.axes(AxisClass::Cluster));
  out.partitioning_shape = leaf_tagged_part(shape.axes(AxisClass::Partitioning));
  // The in-slice part is filled in three steps whose order is the axis order: these axes
  // outermost, then what `take_tail` leaves of the in-slice class, then the dummy axis if there is
  // one.
  out.in_slice_shape = leaf_tagged_part(shape.axes(AxisClass::TrfMacRows));
  out.tail_shape_alignment = shape.tail_alignment;
  const std::uint64_t alignment = shape.tail_alignment;
  const auto in_slice = shape.axes(AxisClass::InSlice);
  std::vector<MultiShapeAxis> s(in_slice.begin(), in_slice.end());
  std::vector<MultiShapeAxis> t = take_tail(s, alignment);

  // One pack whose padding is less than an alignment step, such as size 16 with 13 valid at
  // alignment 8. Its inner axes suffice then, since the stored alignment accounts for the rest.
  const bool single = t.size() == 1 && t.front().is_packdram() && t.front().size() - t.front().valid_size() < alignment;
  bool irregular = false;
  // Padding before the data, or behind it in an axis other than the outermost, cannot be described
  // by rounding the tail up to the alignment.
  for (std::size_t k = 0; k < t.size(); ++k)
    irregular = irregular || t[k].left_margin() != 0 || (k != 0 && has_trailing_padding(t[k]) && !t[k].is_padding_only());
  std::optional<std::uint64_t> dummy;
  if (single && !irregular) {
    for (const MultiShapeAxis& a : t.front().sub_shape_if()->axes)
      out.tail_shape.inner.push_back(multi_shape_axis::to_tagged_axis(a));
  } else {
    const std::uint64_t padded = padded_volume(t);
    std::vector<TaggedAxis> leaves = multishape::leaf_tagged_axes(t);
    std::uint64_t plain = 1;
    for (const TaggedAxis& a : leaves) plain = base::strict_mul(plain, a.size);
    const std::uint64_t aligned = align_up(plain, alignment);
    // Three cases, shown for alignment 8 and leaves of volume 6, so `aligned` is 8. A padded
    // volume of 24 is three aligned tails: the leaves stay and a dummy axis of 3 goes outside
    // them. A padded volume of 8 is covered by the alignment alone. A padded volume of 20 fits
    // neither, so the unsplit axes are taken with their valid sizes.
    if (base::strict_rem(padded, aligned) == 0 && padded / aligned >= 2) {
      out.tail_shape.inner = std::move(leaves);
      dummy = padded / aligned;
    } else if (padded <= aligned) {
      out.tail_shape.inner = std::move(leaves);
    } else {
      for (const MultiShapeAxis& a : t) out.tail_shape.inner.push_back(multi_shape_axis::to_valid_tagged_axis(a));
    }
  }
  for (const MultiShapeAxis& a : s) out.in_slice_shape.inner.push_back(multi_shape_axis::to_tagged_axis(a));
  if (dummy) out.in_slice_shape.inner.push_back(TaggedAxis{AxisTag::dummy(), *dummy});
  if (auto checked = buffer_shape::check_partitioning(out); !checked)
    return base::Unexpected(checked.error().context(base::display_string(out)));
  // Runs after the partitioning check, so the check and its message see the tail before it is
  // collapsed.
  if (irregular) buffer_shape::collapse_tail(out, buffer_shape::TailForm::Plain);
  return out;
}

multishape::MultiShape from_buffer_shape(BufferShape shape) { return buffer_shape_to_multi_shape(std::move(shape), true); }

}  // namespace multi_shape

multishape::MultiShape buffer_shape_to_multi_shape(BufferShape shape, bool plain) {
  const config::Config& config = config::global_config();
  // Moves the axes out of `part`, so a part can be converted once and its sizes must be read
  // beforehand. With `to_power_of_two`, each axis is wrapped in a pack of the next power of two: 5
  // becomes 8, while 0 and 1 become 1.
  const auto converted = [](TaggedShape& part, axis::LabelOrigin origin, bool to_power_of_two) {
    std::vector<MultiShapeAxis> out;
    out.reserve(part.inner.size());
    for (std::size_t k = 0; k < part.inner.size(); ++k) {
      MultiShapeAxis a = multishape::from_tag_conversion(origin, k, std::move(part.inner[k]));
      if (to_power_of_two) {
        const std::uint64_t size = a.size();
        // No power of two above 2^63 fits 64 bits, and `std::bit_ceil` is undefined for such a
        // size, so this aborts first.
        if (size > (std::uint64_t{1} << 63)) base::panic("attempt to multiply with overflow");
        const std::uint64_t length = size <= 1 ? 1 : std::bit_ceil(size);
        a = MultiShapeAxis::packdram_slice_one(std::move(a), nullptr, 1, 0, length);
      }
      out.push_back(std::move(a));
    }
    return out;
  };
  std::vector<multishape::ClassAxes> classes;
  // With fewer than two chips the class is left out and the axes of `chip_shape` do not reach the
  // result; clusters are treated the same way below.
  if (config.num_chips >= 2) classes.emplace_back(AxisClass::Chip, converted(shape.chip_shape, axis::LabelOrigin::CHIP, true));
  if (config.num_clusters >= 2)
    classes.emplace_back(AxisClass::Cluster, converted(shape.cluster_shape, axis::LabelOrigin::CL, true));
  classes.emplace_back(AxisClass::Partitioning, converted(shape.partitioning_shape, axis::LabelOrigin::P, true));
  std::vector<MultiShapeAxis> in_slice = converted(shape.in_slice_shape, axis::LabelOrigin::H, false);
  // The tail's volume is taken before `converted` moves its axes away.
  std::uint64_t v = 1;
  for (const TaggedAxis& a : shape.tail_shape.inner) v = base::strict_mul(v, a.size);
  // An alignment of 0 means no padding and must not reach `align_up`. A tail of 12 at alignment 8
  // is packed to 16; an empty tail has volume 1 and is packed to 8.
  const std::uint64_t w = shape.tail_shape_alignment == 0 ? v : align_up(v, shape.tail_shape_alignment);
  // The packed tail is added as the innermost in-slice axis even when it has no axes, and
  // `take_tail` looks for it at that end on the way back.
  in_slice.push_back(
      MultiShapeAxis::packdram_slice(converted(shape.tail_shape, axis::LabelOrigin::T, false), nullptr, 1, 0, w));
  classes.emplace_back(AxisClass::InSlice, std::move(in_slice));
  multishape::MultiShape out =
      plain ? multishape::from_classes(std::move(classes)) : multishape::from_classes_marked(std::move(classes));
  // Set by hand because the class lists do not carry it; `to_buffer_shape` reads it to find the
  // tail again.
  out.tail_alignment = shape.tail_shape_alignment;
  return out;
}

}  // namespace npu::shape
