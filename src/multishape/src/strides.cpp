// MultiShape: stride searches, tag runs and tail alignment of one class.
#include "npu/multishape/strides.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/utils/align.hpp"
#include "steps.hpp"

namespace npu::multishape {

// ---------------------------------------------------------------------------
// Stride searches (position arithmetic wraps).

std::optional<StridePoint> split_point_at_stride(const MultiShape& shape, AxisClass cls, std::uint64_t stride,
                                                 bool strict) {
  // Walks outward from the innermost axis while the product `e` stays under the stride. For sizes
  // [4, 3, 2] and stride 6, a strict search stops at the 3 with factor 3, while the other accepts
  // 6 itself and stops at the 4 with factor 1.
  const auto axes = shape.axes(cls);
  std::uint64_t e = 1;
  std::size_t k = axes.size();
  for (; k > 0; --k) {
    const std::uint64_t next = base::wrapping_mul(e, axes[k - 1].size());
    if (strict ? !(next < stride) : !(next <= stride)) break;
    e = next;
  }
  // The whole class was passed without exceeding the stride, so no axis holds the point.
  if (k == 0) return std::nullopt;
  const MultiShapeAxis& x = axes[k - 1];
  if (base::strict_rem(stride, e) != 0) return std::nullopt;
  const std::uint64_t f = stride / e;
  // `e` exceeds the stride only when the stride is 0. The factor is then 0 too, and the second
  // test avoids a remainder by zero.
  const bool fits = e <= stride ? x.size() % f == 0 : x.size() == 0;
  if (!fits) return std::nullopt;
  // Points into the shape's own list, so the result is good only until that list changes.
  return StridePoint{&x, k - 1, f};
}

base::Result<std::uint64_t> axis_stride(const MultiShape& shape, AxisClass cls, const MultiShapeAxis& axis) {
  const auto axes = shape.axes(cls);
  std::uint64_t c = 1;
  for (std::size_t k = axes.size(); k-- > 0;) {
    // Compared by value from the innermost axis outward, so of two equal axes the inner one gives
    // the stride. In [4, 3, 2] the axis of size 3 has stride 2.
    if (axes[k] == axis) return c;
    c = base::wrapping_mul(c, axes[k].size());
  }
  NPU_BAIL("cannot find axis {}", base::display_string(axis));
}

std::optional<PositionedAxis> outer_position_at_stride(const MultiShape& shape, AxisClass cls, std::uint64_t stride) {
  const auto axes = shape.axes(cls);
  std::uint64_t f = 1;
  for (std::size_t k = axes.size(); k-- > 0;) {
    const std::uint64_t next = base::wrapping_mul(f, axes[k].size());
    // Stops at the innermost axis whose running product is a multiple of the stride. For [4, 3, 2]
    // and stride 4 the products are 2, 6 and 24, so position 0 is returned.
    if (base::strict_rem(next, stride) == 0) return PositionedAxis{k, &axes[k]};
    f = next;
  }
  return std::nullopt;
}

PositionedAxis position_at_stride(const MultiShape& shape, AxisClass cls, std::uint64_t stride) {
  const auto axes = shape.axes(cls);
  if (axes.empty()) return PositionedAxis{};
  // `d` is the volume from axis k inward, that axis included. For [4, 3, 2] and stride 6 it goes
  // 24, 6, which selects position 1; stride 1 matches nowhere and gives position 3 with a null
  // axis.
  std::uint64_t d = class_volume(shape, cls);
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const std::uint64_t size = axes[k].size();
    // An axis of size 1 leaves `d` unchanged, so it is passed over in favour of the real axis
    // after it: [4, 1, 6] with stride 6 gives position 2.
    if (size != 1 && base::strict_rem(stride, d) == 0) return PositionedAxis{k, &axes[k]};
    d = base::strict_div(d, size);
  }
  return PositionedAxis{axes.size(), nullptr};
}

// ---------------------------------------------------------------------------
// Tag runs.

namespace {

bool is_all_pack_packdram(const MultiShapeAxis& axis) {
  const auto* sub = axis.sub_shape_if();
  return axis.is_packdram() && all_pack(sub->axes);
}

// The factor P / N at which `axis` carries the tag at stride P, when it does.
std::optional<std::uint64_t> match_factor(const MultiShapeAxis& axis, std::string_view label, std::uint64_t p,
                                          bool exact, std::uint64_t modulus) {
  // `tag` is the tag of `label_stride_tag`, without reading a symbolic
  // axis's offset and size: a symbolic axis of another label is passed over.
  const AxisTag own = axis.tag();
  if (!own.has_label_text(label)) return std::nullopt;
  const std::uint64_t n = own.label_stride();
  const std::uint64_t v = axis.valid_size();
  const std::uint64_t s = axis.size();
  const std::uint64_t span = base::wrapping_mul(n, v);
  // The stride must fall inside the span of the axis. With n = 2 and 6 valid positions, strides 2
  // to 11 pass here but 12 does not. The equality case lets an axis with one valid position match
  // at its own stride.
  if (!(p >= n && (p < span || (p == span && v == 1)))) return std::nullopt;
  if (base::strict_rem(p, n) != 0) return std::nullopt;
  // The padded size, not the valid one, must split evenly: size 6 at stride 2 allows stride 4, but
  // not 8.
  if (base::strict_rem(base::wrapping_mul(s, n), p) != 0) return std::nullopt;
  if (is_all_pack_packdram(axis)) return std::nullopt;
  const std::uint64_t f = p / n;
  // For an exact search the outer part s / f and the modulus must divide one another, whichever is
  // larger. With s = 12 and f = 2 the part is 6, so moduli 3 and 12 pass and 4 fails. A modulus of
  // 0 turns the test off, and s >= f keeps the part from being a zero divisor.
  if (exact && modulus != 0 && (s / f) % modulus != 0 && !(s >= f && modulus % (s / f) == 0)) return std::nullopt;
  return f;
}

// The run from position `e` outward, in ascending positions.
std::vector<PositionedAxis> run_outward(std::span<const MultiShapeAxis> axes, std::size_t e) {
  // Starts from the matched axis and moves towards position 0, so the run is always contiguous and
  // holds at least that axis.
  std::vector<PositionedAxis> run{PositionedAxis{e, &axes[e]}};
  AxisTag last = axes[e].tag();
  for (std::size_t k = e; k-- > 0;) {
    const MultiShapeAxis& q = axes[k];
    const MultiShapeAxis& j = *run.back().axis;
    AxisTag own = q.tag();
    // A `Packdram` made up of packs joins the run whatever its tag says.
    bool add = is_all_pack_packdram(q);
    if (own.label_if() != nullptr && last.label_if() != nullptr && own.label_if()->text() == last.label_if()->text()) {
      // The next axis continues the run when its stride begins where the previous one ends: size 4
      // at stride 2 is followed by stride 8.
      const bool outside = base::wrapping_mul(j.size(), last.label_stride()) == own.label_stride();
      // Right padding in the previous `Packdram` breaks that continuity, unless the new axis
      // already qualified as all packs.
      if (outside) add = !(j.is_packdram() && j.sub_shape_if()->right_margin() != 0) || add;
    }
    if (!add) break;
    run.push_back(PositionedAxis{k, &q});
    last = std::move(own);
  }
  std::reverse(run.begin(), run.end());
  return run;
}

}  // namespace

std::optional<TagRun> find_tag_axes(const MultiShape& shape, AxisClass cls, const AxisTag& tag, bool exact,
                                    std::uint64_t modulus, bool top_level_only) {
  const AxisTagLabel label = tag.label();
  const std::uint64_t p = tag.label_stride();
  std::vector<IndexedAxisList> lists;
  if (top_level_only) {
    lists.push_back(IndexedAxisList{DeepIndex{}, shape.axes(cls)});
  } else {
    lists = sub_shapes_with_indices(shape, cls);
  }
  for (auto& list : lists) {
    // The first list with a match wins, even if a later one would offer a smaller factor.
    std::optional<std::pair<std::size_t, std::uint64_t>> best;
    for (std::size_t k = 0; k < list.axes.size(); ++k) {
      auto f = match_factor(list.axes[k], label.text(), p, exact, modulus);
      // The smallest factor is the closest fit to the wanted stride. The strict comparison keeps
      // the outermost axis on a tie, as positions are tried in ascending order.
      if (f && (!best || *f < best->second)) best = std::pair(k, *f);
    }
    if (!best) continue;
    return TagRun{std::move(list.index), run_outward(list.axes, best->first), best->second};
  }
  return std::nullopt;
}

base::Result<std::vector<TagRun>> find_tags_axes(const MultiShape& shape, AxisClass cls,
                                                 std::span<const AxisTag> tags) {
  std::vector<TagRun> out;
  out.reserve(tags.size());
  for (const auto& tag : tags) {
    // Runs come back in the order of the tags and only from the top level; one tag without a match
    // fails the whole call.
    auto run = find_tag_axes(shape, cls, tag, false, 0, true);
    if (!run) NPU_BAIL("cannot find tag {}", base::display_string(tag));
    out.push_back(std::move(*run));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Tail alignment.

namespace {

// Replaces the `count` axes from `start` by one axis padded to a multiple of
// `alignment`. The callers have checked that the range lies within the list.
void align_range(std::vector<MultiShapeAxis>& axes, Packing& packing, std::uint64_t start, std::uint64_t count,
                 std::uint64_t alignment) {
  const auto lo = axes.begin() + static_cast<std::ptrdiff_t>(start);
  const auto hi = lo + static_cast<std::ptrdiff_t>(count);
  // Measured before the axes are moved out. For sizes [3, 2] and alignment 4 the volume 6 becomes
  // 8.
  const std::uint64_t v = checked_volume(std::span<const MultiShapeAxis>(axes).subspan(start, count));
  const std::uint64_t aligned = utils::align_up(v, alignment);
  MultiShapeAxis packed =
      MultiShapeAxis::packdram(std::vector<MultiShapeAxis>(std::make_move_iterator(lo), std::make_move_iterator(hi)));
  if (auto r = packed.slice(&packing, 0, aligned); !r) abort_with(r.error());
  packed.collapse();
  // The erased elements are already moved from. Erasing invalidates `lo` and `hi`, so the
  // insertion uses the returned position.
  const auto at = axes.erase(lo, hi);
  axes.insert(at, std::move(packed));
}

// The smallest power of two not below the size (1 for 0 and 1), or the
// largest 64-bit value when there is none.
std::uint64_t power_of_two_ceiling(std::uint64_t size) {
  if (size <= 1) return 1;
  // `std::bit_ceil` is undefined when the result does not fit, which is the case above 2^63.
  if (size > (std::uint64_t{1} << 63)) return std::numeric_limits<std::uint64_t>::max();
  return std::bit_ceil(size);
}

}  // namespace

base::Result<void> align_packed_tail(MultiShape& shape, AxisClass cls, const TailSelection& selection,
                                     std::uint64_t alignment) {
  ClassEntry entry = NPU_TRY(shape.class_entry(cls));
  auto& axes = entry.axes;
  const std::uint64_t n = axes.size();
  if (selection.get_if<tail_selection::WholeClass>() != nullptr) {
    // Computed while the class still holds its axes, as they are moved out next.
    const std::uint64_t aligned = utils::align_up(checked_volume(axes), alignment);
    std::vector<MultiShapeAxis> taken = std::move(axes);
    axes.clear();
    std::vector<MultiShapeAxis> rebuilt;
    rebuilt.push_back(MultiShapeAxis::packdram_slice(std::move(taken), &entry.packing, 1, 0, aligned));
    unpack_axes(rebuilt, entry.packing);
    axes = std::move(rebuilt);
    return {};
  }
  if (const auto* before = selection.get_if<tail_selection::BeforeLast>()) {
    // A range longer than the class aborts here rather than wrapping.
    const std::uint64_t start = base::strict_sub(base::strict_sub(n, before->trailing), before->count);
    // With 5 axes, 1 trailing and a count of 2, axes 2 and 3 are replaced by one, which then sits
    // at `start`. The merge is therefore centred on that position.
    align_range(axes, entry.packing, start, before->count, alignment);
    return shape.merge_around(cls, start);
  }
  if (const auto* from = selection.get_if<tail_selection::FromPosition>()) {
    (void)base::strict_sub(base::strict_sub(n, from->start), from->count);
    align_range(axes, entry.packing, from->start, from->count, alignment);
    return shape.merge_around(cls, from->start);
  }
  // PowerOfTwo.
  NPU_ENSURE_EQ(std::has_single_bit(alignment), true, "alignment.is_power_of_two()", "true");
  std::uint64_t left = alignment;
  std::size_t k = axes.size();
  while (k > 0) {
    MultiShapeAxis& x = axes[--k];
    // Each axis, innermost first, takes as much of the alignment as its rounded size allows. For
    // [5, 3] and 16, the 3 grows to 4 and leaves 4, then the 5 grows to 8 and nothing is left.
    // Both arguments are powers of two, so the division of `left` is exact.
    const std::uint64_t m = std::min(power_of_two_ceiling(x.size()), left);
    x.align_up(m);
    left /= m;
    if (left < 2) break;
  }
  if (left >= 2 && !axes.empty()) axes.front().align_up(left);
  return {};
}

base::Result<std::uint64_t> tail_aligned_part(const MultiShape& shape) {
  const auto axes = shape.axes(AxisClass::InSlice);
  std::uint64_t d = 1;
  for (std::size_t k = axes.size(); k-- > 0;) {
    // Gives the smallest inner product that is a multiple of the tail alignment: for [4, 3, 2] and
    // 4 the products are 2, 6 and 24, so 24. The innermost axis is counted even when the alignment
    // is 1.
    d = base::wrapping_mul(d, axes[k].size());
    if (base::strict_rem(d, shape.tail_alignment) == 0) return d;
  }
  NPU_BAIL("tail_alignment aligned part not found");
}

}  // namespace npu::multishape
