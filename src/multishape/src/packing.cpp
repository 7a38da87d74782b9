// MultiShape: packing a stride range of one class, and stream packing.
#include "npu/multishape/packing.hpp"

#include <iterator>
#include <optional>
#include <utility>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/multishape/access.hpp"
#include "steps.hpp"

namespace npu::multishape {

namespace {

using namespace pack_labels;

// A size-1 marker axis carrying one alias.
MultiShapeAxis marker(MultiShapeAlias alias) {
  // Size 1 leaves the class volume and the strides of the other axes unchanged, so a marker can be
  // put in anywhere.
  MultiShapeAxis axis = MultiShapeAxis::padding_axis(1);
  axis.aliases().push_back(std::move(alias));
  return axis;
}

// The top-level axis at `position` of a class the caller found it in.
AliasHit hit_at(MultiShape& shape, AxisClass cls, std::uint64_t position) {
  // An absent class aborts here, so this is only for a class that an earlier step has already
  // edited or searched.
  auto entry = shape.class_entry(cls);
  if (!entry) abort_with(entry.error());
  return AliasHit{base::at(entry->axes, position), position, shape.packing};
}

base::Result<void> split_at(MultiShape& shape, AxisClass cls, std::uint64_t position, std::uint64_t inner_size,
                            std::span<const std::string> drop, std::optional<std::string_view> outer_label,
                            std::optional<std::string_view> inner_label) {
  std::optional<AxisTagLabel> outer;
  std::optional<AxisTagLabel> inner;
  if (outer_label) outer = AxisTagLabel(*outer_label);
  if (inner_label) inner = AxisTagLabel(*inner_label);
  return split_axis_at(shape, cls, DeepIndexView(&position, 1), inner_size, drop, std::move(outer), std::move(inner));
}

// Base marker; gives whether one was placed.
base::Result<bool> place_base_marker(MultiShape& shape, AxisClass cls, std::uint64_t base_stride) {
  const std::uint64_t volume = class_volume(shape, cls);
  const std::optional<StridePoint> point = split_point_at_stride(shape, cls, base_stride, false);
  // A base equal to the whole volume lies outside the outermost axis, so the marker goes to the
  // front. The explicit std::uint64_t matters: a plain 0 would pick the std::int32_t overload.
  if (base_stride == volume) {
    NPU_TRY(insert_axis_at(shape, cls, std::uint64_t{0}, marker(MultiShapeAlias::inner(kBaseInner))));
    return true;
  }
  if (!point) return false;
  // Factor 1 means that the boundary is the axis's inner edge, so nothing needs cutting and the
  // marker goes right behind it.
  if (point->factor == 1) {
    NPU_TRY(insert_axis_at(shape, cls, point->position + 1, marker(MultiShapeAlias::outer(kBaseInner))));
    return true;
  }
  // The boundary lies inside the axis. Size 8 with factor 4 is cut into outer 2 and inner 4, and
  // the inner part, the first one below the range, carries the label.
  NPU_TRY(split_at(shape, cls, point->position, point->factor, {}, std::nullopt, kBaseInner));
  return true;
}

// Limit marker; gives whether one was placed.
base::Result<bool> place_limit_marker(MultiShape& shape, AxisClass cls, std::uint64_t limit_stride) {
  const std::optional<StridePoint> point = split_point_at_stride(shape, cls, limit_stride, true);
  if (!point) return false;
  // A factor equal to the axis size puts the boundary at the outer edge, so a marker in front of
  // the axis is enough.
  if (point->factor == point->axis->size()) {
    NPU_TRY(insert_axis_at(shape, cls, point->position, marker(MultiShapeAlias::inner(kLimitOuter))));
    return true;
  }
  // Otherwise the outer part takes the label and stays out of the range, while the inner part
  // falls into it.
  NPU_TRY(split_at(shape, cls, point->position, point->factor, {}, kLimitOuter, std::nullopt));
  return true;
}

// Gathers [start, end] into one `Packdram` carrying the range label both ways,
// in place of the axes.
void gather_range(std::vector<MultiShapeAxis>& axes, std::uint64_t start, std::uint64_t end) {
  const auto lo = axes.begin() + static_cast<std::ptrdiff_t>(start);
  // `end` is inclusive and iterators are half-open, hence the + 1. The range must be non-empty and
  // inside the list.
  const auto hi = axes.begin() + static_cast<std::ptrdiff_t>(end) + 1;
  MultiShapeAxis packed =
      MultiShapeAxis::packdram(std::vector<MultiShapeAxis>(std::make_move_iterator(lo), std::make_move_iterator(hi)));
  packed.aliases().push_back(MultiShapeAlias::outer(kPackRange));
  packed.aliases().push_back(MultiShapeAlias::inner(kPackRange));
  // The erase removes the moved-from slots and invalidates `lo` and `hi`, so its result is used.
  // The packed axis ends up at `start`.
  const auto at = axes.erase(lo, hi);
  axes.insert(at, std::move(packed));
}

// The packed axis `t` receives the caller's label.
void label_packed(MultiShapeAxis& t, std::string_view label, bool alias_whole) {
  if (alias_whole) {
    t.add_outer_and_inner_alias(AxisTagLabel(label));
    return;
  }
  MultiShapeAxis* target = &t;
  // If the inner axes fill the packed axis exactly, the outer alias goes on the first of them.
  // Inner axes 2 and 4 in a size of 8 put it on the 2; with a size of 10 the packed axis itself
  // gets it.
  if (PackedSubShape* sub = t.sub_shape_if(); sub != nullptr && !sub->axes.empty() &&
                                              checked_volume(sub->axes) == t.size()) {
    target = &sub->axes.front();
  }
  target->aliases().push_back(MultiShapeAlias::outer(label));
  target->dedup_aliases();
}

}  // namespace

// Marks both stride boundaries with temporary labels, gathers the axes between them into one
// Packdram, trims it where a boundary had no marker, moves the caller's label onto it and clears
// the temporary ones. Positions shift at nearly every step, so axes are found again by label.
base::Result<AliasHit> pack(MultiShape& shape, AxisClass cls, std::uint64_t base_stride, std::uint64_t limit_stride,
                            std::string_view label, bool alias_whole) {
  // Stride check (a base stride of 0 aborts here).
  NPU_ENSURE_EQ(base::strict_rem(limit_stride, base_stride), std::uint64_t{0}, "limit_stride % base_stride", "0");
  // The size of the range in units of the base stride: limit 32 over base 8 gives 4.
  const std::uint64_t q = limit_stride / base_stride;

  const bool base_placed = NPU_TRY(place_base_marker(shape, cls, base_stride));
  const bool limit_placed = NPU_TRY(place_limit_marker(shape, cls, limit_stride));

  // Where the boundaries lie when no marker could show them.
  const PositionedAxis inner_end = position_at_stride(shape, cls, base_stride);
  const std::optional<PositionedAxis> outer_end = outer_position_at_stride(shape, cls, limit_stride);
  const bool align_up_required = !outer_end.has_value();
  NPU_ENSURE_EQ_MSG(align_up_required, false, "align_up_required", "false", "not_supported yet");
  // Kept as a guard: an empty class has either failed the limit search above
  // or received the base marker (base stride 1, its volume).
  if (shape.axes(cls).empty()) NPU_BAIL("Trying to pack in empty class");

  // The range, both ends inclusive.
  const std::uint64_t n = shape.axes(cls).size();
  std::uint64_t end;
  // The range ends just before the base marker. With axes [2, L, 4, B, 8], B is at 3 and `end` is
  // 2. Position 0 is clamped because the subtraction would wrap.
  if (const PositionedAxis b = position_of_alias(shape, cls, kBaseInner); b.axis != nullptr) {
    end = b.position == 0 ? 0 : b.position - 1;
  } else if (inner_end.axis != nullptr) {
    end = inner_end.position == 0 ? 0 : inner_end.position - 1;
  } else {
    end = n - 1;
  }
  const PositionedAxis l = position_of_alias(shape, cls, kLimitOuter);
  // The range starts just behind the limit marker: L at 1 gives 2. Without a marker, outer_end is
  // read, which the check above guarantees to hold a value.
  const std::uint64_t start = l.axis != nullptr ? l.position + 1 : outer_end->position;

  // When base and limit coincide, nothing lies between the markers: L at 1 and B at 2 give start 2
  // and end 1.
  if (start <= end) {
    ClassEntry entry = NPU_TRY(shape.class_entry(cls));
    gather_range(entry.axes, start, end);
    const std::uint64_t s = NPU_TRY(axis_stride(shape, cls, entry.axes[start]));
    // Each cut drops the range label from the axis and gives it back only to the part that stays
    // in the range.
    const std::vector<std::string> drop = {std::string(kPackRange)};
    if (!base_placed) {
      // Cut off the part below the base stride.
      NPU_ASSERT(base::strict_rem(base_stride, s) == 0, "base_stride % stride == 0");
      // A packed axis of stride 2 with base 8 is cut at inner size 4, and the outer part keeps the
      // range label.
      NPU_TRY(split_at(shape, cls, start, base_stride / s, drop, kPackRange, std::nullopt));
    }
    if (!limit_placed) {
      // Cut off the part above the limit stride.
      const PositionedAxis r = NPU_TRY(find_axis_by_alias(shape, cls, kPackRange));
      // The part now starts at the base stride, so its inner `q` units reach exactly up to the
      // limit stride.
      NPU_TRY(split_at(shape, cls, r.position, q, drop, std::nullopt, kPackRange));
    }
    NPU_TRY(remove_alias(shape, cls, kLimitOuter));
    NPU_TRY(remove_alias(shape, cls, kBaseInner));
    // The two removals may have merged neighbours, so the axis is looked up afresh, nested axes
    // included.
    AliasHit t = NPU_TRY(find_axis_by_alias_deep(shape, cls, kPackRange));
    label_packed(t.axis, label, alias_whole);
    // The range label may go only now: it was the handle by which the axis was found for
    // labelling.
    NPU_TRY(remove_alias(shape, cls, kPackRange));
    NPU_TRY(remove_alias(shape, cls, kDummy));
  } else {
    // The boundaries leave no axis between them.
    NPU_TRY(insert_axis_at(shape, cls, start,
                           MultiShapeAxis::padding_axis(1).with_outer_and_inner_alias(AxisTagLabel(label))));
    NPU_TRY(remove_alias(shape, cls, kLimitOuter));
    NPU_TRY(remove_alias(shape, cls, kBaseInner));
  }
  NPU_TRY(shape.merge_around(cls, start));
  // The last merge can shift positions, so the result is found by the caller's label and not by
  // `start`.
  const PositionedAxis found = NPU_TRY(find_axis_by_alias(shape, cls, label));
  return hit_at(shape, cls, found.position);
}

std::vector<StreamPackPart> stream_pack_steps(std::span<const TagRun> runs) {
  std::vector<StreamPackPart> parts;
  for (const TagRun& run : runs) {
    if (run.run.empty()) base::unwrap_none();
    // Within a run only the last axis is cut: three axes with factor 4 give inner sizes 1, 1 and
    // 4. An empty run aborts.
    for (std::size_t k = 0; k + 1 < run.run.size(); ++k) parts.push_back(StreamPackPart{run.run[k].axis, 1});
    parts.push_back(StreamPackPart{run.run.back().axis, run.factor});
  }
  return parts;
}

base::Result<AliasHit> stream_pack(MultiShape& shape, AxisClass cls, std::span<const AxisTag> leaf_tags,
                                   std::string label, std::uint64_t size, bool check_size) {
  // The runs and parts point into `shape`, so all strides and extents are worked out before pack
  // starts editing.
  const std::vector<TagRun> runs = NPU_TRY(find_tags_axes(shape, cls, leaf_tags));
  const std::vector<StreamPackPart> parts = stream_pack_steps(runs);
  std::vector<std::uint64_t> strides;
  strides.reserve(parts.size());
  for (const StreamPackPart& part : parts) strides.push_back(NPU_TRY(axis_stride(shape, cls, *part.axis)));

  // The parts must follow one another, each outer one uncut.
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    const StreamPackPart& x = parts[k];
    const StreamPackPart& y = parts[k + 1];
    if (*x.axis == *y.axis) continue;
    NPU_ENSURE_EQ(x.inner_size, std::uint64_t{1}, "*inner_size", "1");
    // Adjacent parts must touch: if the inner one has size 8 and stride 1, the outer one needs
    // stride 8.
    const std::uint64_t next = base::strict_mul(y.axis->size(), strides[k + 1]);
    if (strides[k] != next) NPU_BAIL("*x_stride ({}) != y.size() * *y_stride ({})", strides[k], next);
  }

  if (parts.empty()) base::unwrap_none();
  const std::uint64_t base_stride = base::strict_mul(parts.back().inner_size, strides.back());
  const std::uint64_t span = base::strict_mul(size, base_stride);
  const std::uint64_t extent = base::strict_mul(parts.front().axis->size(), strides.front());
  // The span must divide the reach of the outermost part. With base 8 and size 3 the span is 24:
  // an extent of 48 fits and the limit is 24. An extent of 40 does not fit; it is an error if
  // check_size is set, otherwise the limit becomes 40.
  const bool fits = base::strict_rem(extent, span) == 0;
  if (!fits && check_size) NPU_BAIL("invalid custom size {}", size);
  const std::uint64_t limit_stride = fits ? span : extent;

  if (size == 1 && parts.size() == 1) {
    // The axis itself carries the label; searched in every class.
    const MultiShapeAxis& wanted = *parts.front().axis;
    for (auto it = shape.shape.begin(); it != shape.shape.end(); ++it) {
      auto& axes = it.value();
      for (std::size_t k = 0; k < axes.size(); ++k) {
        if (!(axes[k] == wanted)) continue;
        axes[k].add_outer_and_inner_alias(AxisTagLabel(label));
        return AliasHit{axes[k], k, shape.packing};
      }
    }
    NPU_BAIL("cannot find {}", base::display_string(wanted));
  }
  return pack(shape, cls, base_stride, limit_stride, label, true);
}

namespace {

std::uint64_t packed_right_margin(const MultiShapeAxis& axis) {
  const PackedSubShape* sub = axis.sub_shape_if();
  // An axis without a sub-shape counts as margin 0, so it compares equal to a packed axis without
  // right margin.
  return sub != nullptr ? sub->right_margin() : 0;
}

// The packed axes of a stream shape, in the order they are stream-packed.
std::vector<const MultiShapeAxis*> packed_stream_axes(const MultiShape& stream) {
  std::vector<const MultiShapeAxis*> out;
  // Packing entries come before the axes of the classes. The pointers refer into `stream`, which
  // must outlive the list.
  for (const auto& [key, value] : stream.packing.map) out.push_back(&value);
  for (const auto& [cls, axes] : stream.shape) {
    for (const MultiShapeAxis& axis : axes) {
      const PackedSubShape* sub = axis.sub_shape_if();
      // A sub-shape with fewer than two axes is passed over.
      if (sub != nullptr && sub->axes.size() >= 2) out.push_back(&axis);
    }
  }
  return out;
}

}  // namespace

base::Result<void> stream_pack_all(MultiShape& ram, const MultiShape& stream, std::span<const AxisClass> classes) {
  for (const MultiShapeAxis* packed : packed_stream_axes(stream)) {
    const std::string label = "stream_pack(" + base::display_string(packed->packing_key()) + ")";
    const std::uint64_t full_size = packed->size();
    const auto [tags, valid_size] = packed->leaf_tags(stream.packing);
    if (tags.empty()) continue;
    for (const AxisClass cls : classes) {
      // The strict attempt asks for the full size, padding included, and refuses a size that does
      // not fit.
      auto first = stream_pack(ram, cls, tags, label, full_size, true);
      if (first) {
        // The strict result stands only if its right margin equals that of the stream axis.
        // Otherwise its label is taken off again, so that the relaxed attempt does not add the
        // same label a second time.
        if (packed_right_margin(first->axis) == packed_right_margin(*packed)) continue;
        NPU_TRY(remove_alias(ram, cls, label));
      }
      // The relaxed attempt; its error is dropped too.
      (void)stream_pack(ram, cls, tags, label, valid_size, false);
    }
  }
  return {};
}

}  // namespace npu::multishape
