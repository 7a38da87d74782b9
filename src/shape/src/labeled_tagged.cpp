// Operations of labeled and tagged shapes: group folding, the convolution
// output, tagged conversions, merging, splitting, power-of-two expansion and
// the chip and cluster levels.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/alu/window.hpp"
#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/kind_ops.hpp"
#include "internal.hpp"

namespace npu::shape {

// ---------------------------------------------------------------------------
// Labeled shapes.

namespace labeled_shape {

namespace {

using L = Label;
// The layouts with a group axis and the layouts the group folds into.
constexpr std::array kNgchw = {L::Batch, L::Group, L::Channel, L::Height, L::Width};
constexpr std::array kNhwgc = {L::Batch, L::Height, L::Width, L::Group, L::Channel};
constexpr std::array kNhgcw = {L::Batch, L::Height, L::Group, L::Channel, L::Width};
constexpr std::array kNchw = {L::Batch, L::Channel, L::Height, L::Width};
constexpr std::array kNhwc = {L::Batch, L::Height, L::Width, L::Channel};
constexpr std::array kNhcw = {L::Batch, L::Height, L::Channel, L::Width};

// The match is exact in both count and order, so a shape with the right labels in another order,
// or with one axis more, fails.
template <std::size_t N>
bool has_layout(const LabeledShape& shape, const std::array<Label, N>& layout) {
  const auto& entries = shape.axis_size_map.entries();
  if (entries.size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (entries[i].first != layout[i]) return false;
  }
  return true;
}

// Labels are inserted in layout order. The three folded layouts hold the same four labels, so that
// order is all that tells one transpose target from another.
template <std::size_t N>
axis::LabelSet label_set(const std::array<Label, N>& layout) {
  axis::LabelSet out;
  for (Label label : layout) out.insert(label);
  return out;
}

// The length of a window sweep over a padded axis.
base::Result<std::uint64_t> window_output(std::uint64_t size, std::uint64_t pad_before, std::uint64_t pad_after,
                                          std::uint64_t kernel, std::uint64_t stride, std::uint64_t dilation) {
  auto padded = base::checked_add(size, pad_before);
  // Skipped when the first addition has overflowed, so the one test below covers both sums. A size
  // of 224 with 3 on each side gives 230.
  if (padded) padded = base::checked_add(*padded, pad_after);
  if (!padded) NPU_BAIL("attempt to add with overflow");
  return alu::sliding_window_output_length(*padded, kernel, stride, dilation);
}

}  // namespace

bool is_ngchw(const LabeledShape& shape) { return has_layout(shape, kNgchw); }
bool is_nhwgc(const LabeledShape& shape) { return has_layout(shape, kNhwgc); }
bool is_nhgcw(const LabeledShape& shape) { return has_layout(shape, kNhgcw); }

base::Result<std::uint64_t> width(const LabeledShape& shape) { return shape.axis_size_map.size_of(Label::Width); }
base::Result<std::uint64_t> height(const LabeledShape& shape) { return shape.axis_size_map.size_of(Label::Height); }
base::Result<std::uint64_t> batch(const LabeledShape& shape) { return shape.axis_size_map.size_of(Label::Batch); }

// Multiplies the group count into the channel size and drops the group axis. An N, H, G, C, W
// input with G = 4 and C = 16 becomes N, H, C, W with C = 64. Without a group axis the factor is 1
// and the shape comes back with its sizes unchanged.
base::Result<LabeledShape> into_implicit_groups_shape(const LabeledShape& shape) {
  AxisSizeMap folded = shape.axis_size_map;
  const auto group = shape.axis_size_map.find(Label::Group);
  const std::uint64_t channel = NPU_TRY(folded.size_of(Label::Channel));
  const auto channels = base::checked_mul(group.value_or(1), channel);
  if (!channels) NPU_BAIL("attempt to multiply with overflow");
  folded.insert(Label::Channel, *channels);
  folded.remove(Label::Group);
  // The input's layout decides, not the folded copy's.
  if (is_nhgcw(shape)) return LabeledShape{NPU_TRY(folded.transpose(label_set(kNhcw)))};
  if (is_nhwgc(shape)) return LabeledShape{NPU_TRY(folded.transpose(label_set(kNhwc)))};
  if (is_ngchw(shape)) return LabeledShape{NPU_TRY(folded.transpose(label_set(kNchw)))};
  // A group axis is folded only in the three known orders. In any other order there is no layout
  // to fold into, so the result is an error.
  if (group) NPU_BAIL("{} is not supported into_implicit_groups_shape", base::debug_string(shape));
  return LabeledShape{std::move(folded)};
}

// Edits a copy through labels, not positions, so the same code serves each layout. The output
// keeps the batch size, takes its height and width from the window sweep and its channel size from
// `out_channels`.
base::Result<LabeledShape> conv2d_output_shape(const LabeledShape& input, std::uint64_t kernel_height,
                                               std::uint64_t kernel_width, std::uint64_t out_channels,
                                               const HeightWidth& stride, const Padding& padding,
                                               const HeightWidth& dilation) {
  AxisSizeMap out = input.axis_size_map;
  const std::uint64_t h = NPU_TRY(out.size_of(Label::Height));
  out.insert(Label::Height,
             NPU_TRY(window_output(h, padding.top, padding.bottom, kernel_height, stride.height, dilation.height)));
  const std::uint64_t w = NPU_TRY(out.size_of(Label::Width));
  out.insert(Label::Width,
             NPU_TRY(window_output(w, padding.left, padding.right, kernel_width, stride.width, dilation.width)));
  out.remove(Label::Group);
  (void)NPU_TRY(out.size_of(Label::Channel));
  // The lookup just above is only a presence check: an input without a channel axis fails there
  // instead of gaining one from this insert. `out_channels` is the whole channel size, not a size
  // per group.
  out.insert(Label::Channel, out_channels);
  return LabeledShape{std::move(out)};
}

}  // namespace labeled_shape

// ---------------------------------------------------------------------------
// Tagged shapes.

namespace tagged_shape {

namespace {

base::Error invalid_split(const AxisTag& tag, std::uint64_t inner_size, const TaggedShape& shape) {
  return NPU_ERR("split (axis_index: {}, inner_size: {}) is not valid on shape({})", base::debug_string(tag),
                 inner_size, base::debug_string(shape));
}

// Splits the axis at `position`; on failure the report names `tag`.
base::Result<void> split_at(TaggedShape& shape, std::size_t position, const AxisTag& tag, std::uint64_t inner_size) {
  // A zero inner size aborts inside the axis split.
  if (auto outer = base::at(shape.inner, position).split(inner_size)) {
    // The split shrinks the axis in place to its inner part and hands back the outer part, which
    // goes in front of it. Size 12 with inner size 4 leaves 3 at `position` and 4 right after it.
    shape.inner.insert(shape.inner.begin() + static_cast<std::ptrdiff_t>(position), std::move(*outer));
    return {};
  }
  return base::Unexpected(invalid_split(tag, inner_size, shape));
}

// Whether `outer` continues `inner` outward as one range.
bool continues_range(const TaggedAxis& outer, const TaggedAxis& inner) {
  const AxisTag& a = outer.tag;
  const AxisTag& b = inner.tag;
  if (a.is_label() && b.is_label()) return a.label_if()->text() == b.label_if()->text();
  if (a.is_label_stride() && b.is_label_stride()) {
    if (a.label_if()->text() != b.label_if()->text()) return false;
    // A product that overflows can match no stride, so it counts as not continuing.
    const auto next = base::checked_mul(inner.size, b.stride());
    return next && *next == a.stride();
  }
  return a == b;
}

// A count of 1 gives a shape without axes, not an axis of size 1.
TaggedShape level_axis(std::uint32_t count, bool broadcast) {
  TaggedShape out;
  if (count != 1) out.inner.push_back(TaggedAxis{broadcast ? AxisTag::broadcast() : AxisTag::dummy(), count});
  return out;
}

}  // namespace

base::Result<TaggedShape> try_from_shape(const Shape& shape) {
  if (auto r = detail::plain_tagged_form(shape, true)) return std::move(*r);
  return base::Unexpected(detail::no_original_form(shape));
}

// `split_at_stride` uses an index into this list as an index into `shape.inner`, so there must be
// one stride per axis, in axis order.
std::vector<std::uint64_t> strides(const TaggedShape& shape) {
  const StridedShape strided = strided_shape::from_tagged_axes(shape.inner);
  std::vector<std::uint64_t> out;
  out.reserve(strided.axes.size());
  for (const auto& a : strided.axes) out.push_back(static_cast<std::uint64_t>(a.stride));
  return out;
}

// Unlike `normalize`, this merges nothing and leaves its argument unchanged.
TaggedShape remove_unit_axes(const TaggedShape& shape) {
  TaggedShape out;
  for (const auto& a : shape.inner) {
    if (a.size != 1) out.inner.push_back(a);
  }
  return out;
}

void merge_axes(TaggedShape& shape) {
  // In place, innermost first: the axes kept gather at the back, `kept`
  // the one the next outer axis may merge into.
  std::vector<TaggedAxis>& axes = shape.inner;
  if (axes.size() < 2) return;
  std::size_t kept = axes.size() - 1;
  for (std::size_t i = axes.size() - 1; i-- > 0;) {
    if (continues_range(axes[i], axes[kept])) {
      // The kept axis retains the inner tag and so the smaller stride, which keeps the next test
      // right. Sizes 2 and 4 of one label with strides 8 and 2 become size 8 with stride 2, which
      // an axis of stride 16 would continue.
      axes[kept].size = base::strict_mul(axes[kept].size, axes[i].size);
    } else if (--kept != i) {
      // The condition has already moved `kept` one slot outward. The move is skipped when the axis
      // stands there already, as it would be a move onto itself.
      axes[kept] = std::move(axes[i]);
    }
  }
  // The slots before `kept` hold only axes that were merged or moved away.
  axes.erase(axes.begin(), axes.begin() + static_cast<std::ptrdiff_t>(kept));
}

// Merging runs before the unit axes are dropped, so a unit axis can still keep its neighbours
// apart: plain labels A:2, B:1, A:4 end as A:2, A:4 and not as A:8.
void normalize(TaggedShape& shape) {
  merge_axes(shape);
  std::erase_if(shape.inner, [](const TaggedAxis& a) { return a.size == 1; });
}

// Takes the first axis carrying the tag. A missing tag and a size that does not split give the
// same error text.
base::Result<void> split(TaggedShape& shape, const AxisTag& tag, std::uint64_t inner_size) {
  const auto it = std::find_if(shape.inner.begin(), shape.inner.end(), [&](const TaggedAxis& a) { return a.tag == tag; });
  if (it == shape.inner.end()) return base::Unexpected(invalid_split(tag, inner_size, shape));
  return split_at(shape, static_cast<std::size_t>(it - shape.inner.begin()), tag, inner_size);
}

// Finds the first axis whose strides, from its own up to its own times its size, take in the
// target. For an axis of stride 4 and size 8 that is 4 up to but not including 32, and a target of
// 8 splits it with inner size 2.
base::Result<void> split_at_stride(TaggedShape& shape, std::uint64_t stride) {
  const auto axis_strides = strides(shape);
  for (std::size_t k = 0; k < axis_strides.size(); ++k) {
    const std::uint64_t f = axis_strides[k];
    // Stride 0 must be passed over, since it would be the divisor below.
    if (f == 0 || stride < f) continue;
    const auto end = base::checked_mul(f, shape.inner[k].size);
    // When the end overflows it lies above any 64-bit target, so the axis is accepted.
    if (end && stride >= *end) continue;
    if (stride % f != 0) NPU_BAIL("split target not found");
    // The axis found is split, not the first one carrying its tag.
    const AxisTag tag = shape.inner[k].tag;
    return split_at(shape, k, tag, stride / f);
  }
  NPU_BAIL("split target not found");
}

// Each given axis is cut out of the first axis that can be split around it, and later ones see the
// pieces left by earlier ones. A given axis that fits nowhere changes nothing.
void split_around_axes(TaggedShape& shape, std::span<const TaggedAxis> axes) {
  for (const auto& given : axes) {
    for (std::size_t i = 0; i < shape.inner.size(); ++i) {
      auto pieces = shape.inner[i].split_around(given);
      if (!pieces) continue;
      std::vector<TaggedAxis> parts{std::move((*pieces)[0]), std::move((*pieces)[1])};
      if (given.size != 1) parts.push_back(given);
      // Larger label strides go first, so the pieces stand from outermost to innermost. Equal
      // strides keep the order in which they were collected.
      std::stable_sort(parts.begin(), parts.end(), [](const TaggedAxis& a, const TaggedAxis& b) {
        return a.tag.label_stride() > b.tag.label_stride();
      });
      const auto at = shape.inner.begin() + static_cast<std::ptrdiff_t>(i);
      shape.inner.insert(shape.inner.erase(at), std::make_move_iterator(parts.begin()),
                         std::make_move_iterator(parts.end()));
      // The list has just changed under `i`, and one given axis is placed at most once.
      break;
    }
  }
}

// Gives one tag for each factor of two, outermost first. A label stride of 2 with size 8 yields
// strides 8, 4 and 2. Sizes 0 and 1 are refused along with the other non-powers, while a shape
// without axes gives an empty list.
base::Result<std::vector<AxisTag>> to_bit_axis_tags(const TaggedShape& shape) {
  const bool all_powers = std::all_of(shape.inner.begin(), shape.inner.end(),
                                      [](const TaggedAxis& a) { return a.size > 1 && std::has_single_bit(a.size); });
  if (!all_powers) NPU_BAIL("all the axes should have power-of-two size");
  std::vector<AxisTag> out;
  for (const auto& a : shape.inner) {
    const int k = std::countr_zero(a.size);
    for (int j = k - 1; j >= 0; --j) {
      if (a.tag.is_label_stride()) {
        const std::uint64_t scale = std::uint64_t{1} << j;
        out.push_back(AxisTag::label_stride_of(*a.tag.label_if(), base::strict_mul(a.tag.stride(), scale)));
      } else {
        // Tags without a label stride have nothing to scale, so the same tag is repeated once per
        // bit.
        out.push_back(a.tag);
      }
    }
  }
  return out;
}

TaggedShape chip_level(bool broadcast) { return level_axis(config::global_config().num_chips, broadcast); }
TaggedShape cluster_level(bool broadcast) { return level_axis(config::global_config().num_clusters, broadcast); }

}  // namespace tagged_shape

namespace dynamic_tagged_shape {

base::Result<DynamicTaggedShape> try_from_shape(const Shape& shape) {
  if (auto r = detail::plain_dynamic_tagged_form(shape)) return std::move(*r);
  return base::Unexpected(detail::no_original_form(shape));
}

}  // namespace dynamic_tagged_shape

}  // namespace npu::shape
