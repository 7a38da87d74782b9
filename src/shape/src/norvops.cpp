#include "npu/shape/norvops.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <source_location>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/text_table.hpp"
#include "npu/element/element_type.hpp"
#include "npu/utils/align.hpp"

namespace npu::shape::norvops {

namespace {

using Wide = __int128;

// The position a selector names inside the list; none when it names no axis,
// an abort when it names the end of the list.
std::optional<std::size_t> position_inside(std::span<const StridedAxis> axes, const AxisSelector& selector,
                                           std::source_location loc = std::source_location::current()) {
  const axis::AxisSelection s = selector.resolve(axes);
  if (!s.valid) return std::nullopt;
  if (s.position >= axes.size()) base::index_out_of_bounds(axes.size(), s.position, loc);
  return static_cast<std::size_t>(s.position);
}

std::size_t required_position(std::span<const StridedAxis> axes, const AxisSelector& selector,
                              std::source_location loc = std::source_location::current()) {
  auto p = position_inside(axes, selector, loc);
  if (!p) base::unwrap_none(loc);
  return *p;
}

// outer stride = inner stride x inner size, exactly.
bool dense_pair(std::int64_t outer_stride, std::int64_t inner_stride, std::uint64_t inner_size) {
  return Wide{outer_stride} == Wide{inner_stride} * static_cast<Wide>(inner_size);
}
bool dense_pair(const StridedAxis& outer, const StridedAxis& inner) {
  return dense_pair(outer.stride, inner.stride, inner.size);
}

std::int64_t signed_bits(std::uint64_t bits) { return base::strict_narrow<std::int64_t>(bits); }

base::Result<StridedShape> retag(StridedShape shape, std::size_t count, auto&& tag_of) {
  if (count != shape.axes.size())
    NPU_BAIL("expected {} tag(s) but got {} tag(s)", shape.axes.size(), count);
  for (std::size_t i = 0; i < count; ++i) shape.axes[i].tag = tag_of(i);
  return shape;
}

// The plain text of a strided shape inside messages: offset, ":", the axes.
std::string plain_text(const StridedShape& shape) {
  std::string out = fmt::format("{}:[", shape.offset);
  for (std::size_t i = 0; i < shape.axes.size(); ++i) {
    if (i > 0) out += ", ";
    base::display_fmt(out, shape.axes[i]);
  }
  out += ']';
  return out;
}

// Drops the axes from `size` on. Flattened, so that each tag's destructor is
// inlined: most dropped axes are untagged, and destroying one is a test.
// Callers that are flattened themselves take it in whole.
[[gnu::flatten]] inline void drop_axes_from(std::vector<StridedAxis>& axes, std::size_t size) {
  axes.erase(axes.begin() + static_cast<std::ptrdiff_t>(size), axes.end());
}

// Whether the untagged axis `inner` merges into the axis {size, stride}
// outside it, as `try_merge_outer` merges untagged axes: dense (inner stride
// x inner size, exactly, is the outer stride) and the merged size within the
// limit. Out of line: the merge loop below asks it only for sizes of 2^63 or
// more, which its own test cannot take.
[[gnu::noinline, gnu::cold]] bool merges_untagged(std::uint64_t size, std::int64_t stride, const StridedAxis& inner,
                                                  std::uint64_t limit) {
  std::int64_t step;
  std::uint64_t product;
  return !__builtin_mul_overflow(inner.stride, inner.size, &step) && step == stride &&
         !__builtin_mul_overflow(size, inner.size, &product) && product <= limit;
}

// Merges the untagged axes from `p` on into the axis {size, stride} before
// them while each merges (`merges_untagged`); axes of size 1 are dropped on
// the way. Returns the first axis not merged: tagged, not merging, or `end`.
[[gnu::always_inline]] inline const StridedAxis* merge_untagged(const StridedAxis* p, const StridedAxis* end,
                                                                std::uint64_t& size, std::int64_t& stride,
                                                                std::uint64_t limit) {
  std::uint64_t merged_size = size;
  std::int64_t merged_stride = stride;
  for (; p != end; ++p) {
    if (!p->tag.is_none()) break;
    const std::uint64_t n = p->size;
    const std::int64_t st = p->stride;
    // One multiplication each, exact for a size below 2^63 (a signed
    // product that does not overflow is exact): the stride, then the merged
    // size without overflow and within the limit.
    std::int64_t step;
    std::uint64_t product;
    if (__builtin_expect(static_cast<std::int64_t>(n) >= 0 &&
                             !__builtin_mul_overflow(st, static_cast<std::int64_t>(n), &step) &&
                             step == merged_stride && !__builtin_mul_overflow(merged_size, n, &product) &&
                             product <= limit,
                         1)) {
      merged_size = product;
      merged_stride = st;
      continue;
    }
    // An axis of size 1 leaves both unchanged whether it merges or not.
    if (n == 1) continue;
    if (static_cast<std::int64_t>(n) >= 0 || !merges_untagged(merged_size, merged_stride, *p, limit)) break;
    merged_size *= n;  // exact: `merges_untagged` checked it
    merged_stride = st;
  }
  size = merged_size;
  stride = merged_stride;
  return p;
}

// Compacts the run [start, end) in place, as `merge_axis_range` defines it,
// writing from `write` on (write <= start); returns the new write position.
// The run's output starts at `first` (first <= write): the axes written
// before `write` are its axes so far.
[[gnu::always_inline]] inline std::size_t compact_run(std::vector<StridedAxis>& axes, std::size_t first,
                                                      std::size_t write, std::size_t start, std::size_t end,
                                                      bool merge, std::uint64_t limit) {
  StridedAxis* const data = axes.data();
  std::size_t read = start;
  while (read < end) {
    StridedAxis& inner = data[read];
    if (inner.size == 1) {
      ++read;
      continue;
    }
    if (merge && write > first) {
      StridedAxis& outer = data[write - 1];
      if (inner.tag.is_none() && outer.tag.is_none()) {
        // Untagged axes (every axis once the tags are cleared) are merged
        // in registers, into the outer slot.
        read = static_cast<std::size_t>(merge_untagged(&inner, data + end, outer.size, outer.stride, limit) - data);
        // A tagged axis is offered below, through the general path; an
        // untagged one that did not merge is kept as the next outer axis.
        if (read == end || !data[read].tag.is_none()) continue;
      } else if (inner.try_merge_outer(outer, limit)) {
        outer = std::move(inner);
        ++read;
        continue;
      }
    }
    if (write != read) data[write] = std::move(data[read]);
    ++write;
    ++read;
  }
  return write;
}

// The positions of the barrier axes inside the list, ascending and distinct;
// names of no axis are left out. Each tag names the first axis carrying it:
// a few tags are looked up one by one, many in one pass over the list.
std::vector<std::size_t> barrier_positions(std::span<const StridedAxis> axes, std::span<const AxisSelector> barriers) {
  constexpr std::size_t kTagsLookedUpAlone = 8;
  std::vector<std::size_t> cuts;
  cuts.reserve(barriers.size());
  std::vector<const AxisTag*> tags;
  for (const AxisSelector& name : barriers) {
    if (const auto* t = name.get_if<AxisSelector::Tag>()) {
      tags.push_back(&t->value);
      continue;
    }
    const axis::AxisSelection s = name.resolve(axes);
    if (s.valid && s.position < axes.size()) cuts.push_back(static_cast<std::size_t>(s.position));
  }
  if (tags.size() <= kTagsLookedUpAlone) {
    for (const AxisTag* tag : tags) {
      const auto it = std::find_if(axes.begin(), axes.end(), [&](const StridedAxis& a) { return a.tag == *tag; });
      if (it != axes.end()) cuts.push_back(static_cast<std::size_t>(it - axes.begin()));
    }
  } else {
    std::unordered_set<AxisTag, axis::AxisTagHash> wanted;
    for (const AxisTag* tag : tags) wanted.insert(*tag);
    for (std::size_t i = 0; i < axes.size() && !wanted.empty(); ++i)
      if (wanted.erase(axes[i].tag) != 0) cuts.push_back(i);
  }
  if (!std::is_sorted(cuts.begin(), cuts.end())) std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

// The label text of a tag that has one, else null.
const AxisTagLabel* label_of(const AxisTag& tag) { return tag.label_if(); }

bool same_label_text(const AxisTag& a, const AxisTag& b) {
  const AxisTagLabel* la = label_of(a);
  const AxisTagLabel* lb = label_of(b);
  return la != nullptr && lb != nullptr && la->text() == lb->text();
}

// Two `LabelStride` axes of one label whose ranges of label positions start
// inside each other: o <= p < sO x o or p <= o < sP x p.
bool intersect(const StridedAxis& p_axis, const StridedAxis& o_axis) {
  if (!p_axis.tag.is_label_stride() || !o_axis.tag.is_label_stride()) return false;
  if (!same_label_text(p_axis.tag, o_axis.tag)) return false;
  using U = unsigned __int128;
  const U p = p_axis.tag.label_stride();
  const U o = o_axis.tag.label_stride();
  return (o <= p && p < U{o_axis.size} * o) || (p <= o && o < U{p_axis.size} * p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Building and retagging.

base::Result<StridedShape> with_axis_tags(StridedShape shape, std::vector<AxisTag> tags) {
  return retag(std::move(shape), tags.size(), [&](std::size_t i) { return std::move(tags[i]); });
}

base::Result<StridedShape> with_axis_tags(StridedShape shape, std::span<const TaggedAxis> tags) {
  return retag(std::move(shape), tags.size(), [&](std::size_t i) { return tags[i].tag; });
}

base::Result<StridedShape> with_axis_tags(StridedShape shape, const LabeledShape& tags) {
  const auto& entries = tags.axis_size_map.entries();
  return retag(std::move(shape), entries.size(), [&](std::size_t i) { return AxisTag::from_layout(entries[i].first); });
}

// ---------------------------------------------------------------------------
// Axis edits.

void split_axis_at(std::vector<StridedAxis>& axes, std::size_t position, std::uint64_t inner) {
  if (position >= axes.size()) return;
  std::optional<StridedAxis> outer = axes[position].split(inner);
  if (outer) axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(position), std::move(*outer));
}

std::optional<SplitParts> split_axis_by_selector(std::vector<StridedAxis>& axes, const AxisSelector& selector,
                                                 std::uint64_t inner) {
  const std::optional<std::size_t> p = position_inside(axes, selector);
  if (!p) return std::nullopt;
  const std::size_t before = axes.size();
  split_axis_at(axes, *p, inner);
  if (axes.size() == before) return std::nullopt;
  return SplitParts{axes[*p], axes[*p + 1]};
}

void slide_axis(std::vector<StridedAxis>& axes, const AxisSelector& selector, std::uint64_t window) {
  const std::size_t p = required_position(axes, selector);
  StridedAxis& a = axes[p];
  AxisTag frame = a.tag.frame_tag().value_or(a.tag);
  AxisTag win = a.tag.window_tag().value_or(a.tag);
  StridedAxis window_axis = a.unfold_window(window, std::move(frame), std::move(win));
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(p + 1), std::move(window_axis));
}

void insert_labeled_axis(std::vector<StridedAxis>& axes, const AxisSelector& selector, std::uint64_t size,
                         std::string_view label) {
  const axis::AxisSelection s = selector.resolve(axes);
  const std::size_t p = s.valid ? static_cast<std::size_t>(s.position) : axes.size();
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(p), StridedAxis{AxisTag::from_label_text(label), size, 0});
}

void scale_down_axis(std::vector<StridedAxis>& axes, const AxisSelector& selector, std::uint64_t factor) {
  axes[required_position(axes, selector)].scale_down(factor);
}

void keep_axis_tags(StridedShape& shape, std::span<const AxisSelector> kept) {
  if (kept.empty()) {
    for (StridedAxis& a : shape.axes) a.tag = AxisTag::none();
    return;
  }
  std::vector<bool> keep(shape.axes.size(), false);
  for (const AxisSelector& name : kept) keep[required_position(shape.axes, name)] = true;
  for (std::size_t i = 0; i < shape.axes.size(); ++i)
    if (!keep[i]) shape.axes[i].tag = AxisTag::none();
}

std::vector<StridedAxis>& zero_broadcast_strides(std::vector<StridedAxis>& axes) {
  for (StridedAxis& a : axes)
    if (a.tag.is_broadcast()) a.stride = 0;
  return axes;
}

void scale_strides_to_bits(std::vector<StridedAxis>& axes, std::uint64_t bits) {
  const std::int64_t b = signed_bits(bits);
  for (StridedAxis& a : axes) a.stride = base::strict_mul(a.stride, b) / 8;
}

std::uint64_t scale_strides_to_bits(std::vector<StridedAxis>& axes, const element::ElementType& element) {
  const std::uint64_t bits = element.bit_width();
  scale_strides_to_bits(axes, bits);
  return bits;
}

void to_byte_layout(StridedShape& shape, std::uint64_t bits) {
  NPU_ASSERT(bits != 0, "bits != 0");
  shape.offset = base::strict_mul(shape.offset, bits) / 8;
  scale_strides_to_bits(shape.axes, bits);
  if (bits >= 8) {
    NPU_ASSERT(bits % 8 == 0, "bits % 8 == 0");
    shape.axes.push_back(StridedAxis{AxisTag::none(), bits / 8, 1});
    return;
  }
  NPU_ASSERT(!shape.axes.empty(), "!axes.is_empty()");
  StridedAxis& innermost = shape.axes.back();
  const std::uint64_t packed_bits = base::strict_mul(innermost.size, bits);
  NPU_ASSERT(packed_bits % 8 == 0, "last_axis.size * bits % 8 == 0");
  innermost.size = packed_bits / 8;
  innermost.stride = 1;
}

void to_byte_layout(StridedShape& shape, const element::ElementType& element) {
  to_byte_layout(shape, element.bit_width());
}

// ---------------------------------------------------------------------------
// Extent and density.

std::uint64_t strided_extent(std::span<const StridedAxis> axes) {
  std::uint64_t extent = 1;
  for (const StridedAxis& a : axes) {
    if (a.size == 0) NPU_PANIC("strided_extent of an axis of size 0: {}", a);
    if (a.stride < 0) base::panic("stride shouldn't be negative: TryFromIntError(())");
    const std::uint64_t span = base::strict_mul(a.size - 1, static_cast<std::uint64_t>(a.stride));
    extent = base::strict_add(extent, span);
  }
  return extent;
}

std::vector<AxisTag> power_of_two_axis_tags(std::span<const TaggedAxis> axes) {
  std::vector<AxisTag> out;
  for (const TaggedAxis& a : axes) {
    const int k = a.size == 0 ? 64 : std::countr_zero(a.size);
    if (!a.tag.is_label_stride()) {
      out.insert(out.end(), static_cast<std::size_t>(k), a.tag);
      continue;
    }
    NPU_ASSERT(k > 0, "a label-stride axis of even size");
    const std::uint64_t stride = a.tag.stride();
    for (int i = k - 1; i >= 0; --i) {
      const std::uint64_t scaled = base::strict_mul(stride, std::uint64_t{1} << i);
      out.push_back(a.tag.with_stride(scaled).value_or(a.tag));
    }
  }
  return out;
}

bool is_dense_after_leading_units(std::span<const StridedAxis> axes) {
  std::size_t k = 0;
  while (k < axes.size() && axes[k].size == 1) ++k;
  for (; k + 1 < axes.size(); ++k)
    if (!dense_pair(axes[k], axes[k + 1])) return false;
  return true;
}

std::size_t contiguous_suffix_start(std::span<const StridedAxis> axes) {
  // Below the innermost axis stands a virtual one of size 1 and stride 1.
  std::int64_t inner_stride = 1;
  std::uint64_t inner_size = 1;
  std::size_t k = axes.size();
  while (k > 0 && dense_pair(axes[k - 1].stride, inner_stride, inner_size)) {
    inner_stride = axes[k - 1].stride;
    inner_size = axes[k - 1].size;
    --k;
  }
  return k;
}

std::size_t sparse_axes_end(std::span<const StridedAxis> axes) {
  for (std::size_t k = axes.size(); k > 0; --k)
    if (axes[k - 1].tag.is_sparse_label_stride()) return k;
  return 0;
}

ChunkSplit split_contiguous_chunk(std::span<const StridedAxis> axes, std::uint64_t alignment) {
  const std::size_t n = axes.size();
  if (n == 0) return {};
  if (axes.back().stride != 1) return ChunkSplit{{axes.begin(), axes.end()}, {}};
  std::size_t k = n - 1;
  while (k > 0) {
    const StridedAxis& outer = axes[k - 1];
    if (!dense_pair(outer, axes[k])) break;
    // |stride| as unsigned, without negating the smallest value.
    const std::uint64_t magnitude = outer.stride < 0 ? 0 - static_cast<std::uint64_t>(outer.stride)
                                                     : static_cast<std::uint64_t>(outer.stride);
    if (base::strict_rem(magnitude, alignment) == 0) break;
    --k;
  }
  const auto split = axes.begin() + static_cast<std::ptrdiff_t>(k);
  return ChunkSplit{{axes.begin(), split}, {split, axes.end()}};
}

// ---------------------------------------------------------------------------
// Merging.

void merge_axis_range(std::vector<StridedAxis>& axes, std::size_t start, std::size_t end, bool merge,
                      std::optional<std::uint64_t> max_merged_size) {
  if (start > end) NPU_PANIC("slice index starts at {} but ends at {}", start, end);
  if (end > axes.size()) NPU_PANIC("range end index {} out of range for slice of length {}", end, axes.size());
  const std::size_t write =
      compact_run(axes, start, start, start, end, merge, max_merged_size.value_or(kDefaultMaxMergedSize));
  axes.erase(axes.begin() + static_cast<std::ptrdiff_t>(write), axes.begin() + static_cast<std::ptrdiff_t>(end));
}

namespace {

// `merge_axes` with barriers; kept apart from the lean path without them.
[[gnu::noinline]] void merge_runs_between_barriers(std::vector<StridedAxis>& axes, bool merge, std::span<const AxisSelector> barriers,
                                 std::uint64_t limit) {
  const std::size_t n = axes.size();
  // The barrier positions inside the list, ascending and distinct.
  const std::vector<std::size_t> cuts = barrier_positions(axes, barriers);
  // Each run is compacted toward the front in turn and the barrier after it
  // moves along unchanged: runs never meet, so their order does not matter,
  // and the whole list is walked once.
  std::size_t write = 0;
  std::size_t start = 0;
  for (const std::size_t cut : cuts) {
    write = compact_run(axes, write, write, start, cut, merge, limit);
    if (write != cut) axes[write] = std::move(axes[cut]);
    ++write;
    start = cut + 1;
  }
  drop_axes_from(axes, compact_run(axes, write, write, start, n, merge, limit));
}

// `merge_axes` without barriers from `start` on, the axes before it merged
// into the first one.
[[gnu::noinline]] void merge_rest(std::vector<StridedAxis>& axes, bool merge, std::size_t start, std::uint64_t limit) {
  drop_axes_from(axes, compact_run(axes, 0, start == 0 ? 0 : 1, start, axes.size(), merge, limit));
}

// Where the lean loop of `merge_axes` stopped, at `stop` (1 <= stop < n): the
// axes before it merge into the first, which takes the product of their
// sizes and the stride of the last of them; the general walk does the rest.
[[gnu::noinline]] void merge_after_untagged_prefix(std::vector<StridedAxis>& axes, std::size_t stop,
                                                   std::uint64_t limit) {
  StridedAxis* const data = axes.data();
  std::uint64_t size = 1;
  // Exact: the loop found each partial product within the limit.
  for (std::size_t k = 0; k < stop; ++k) size *= data[k].size;
  data[0].size = size;
  data[0].stride = data[stop - 1].stride;
  merge_rest(axes, true, stop, limit);
}

// Drops every axis after the first; the caller has found them all untagged.
// An untagged axis owns nothing, so dropping one only moves the end of the
// list: the list is taken out of the shape meanwhile, so that the compiler
// sees no other write to it and moves the end once.
[[gnu::always_inline]] inline void drop_untagged_after_first(std::vector<StridedAxis>& axes) {
  std::vector<StridedAxis> list = std::move(axes);
  for (std::size_t k = list.size(); k > 1; --k) {
    if (!list.back().tag.is_none()) __builtin_unreachable();
    list.pop_back();
  }
  axes = std::move(list);
}

// The largest limit the lean loop of `merge_axes` takes: its products are
// signed.
constexpr std::uint64_t kLeanMergeLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

// The common case, a list of untagged axes that all merge into the first,
// is one loop reading each axis's tag, size and stride once; the merged axis
// is written once and the others dropped at once. Any other list, and the
// rest of a list from the first axis that does not merge, go through the
// general walk.
[[gnu::flatten]] void merge_axes(StridedShape& shape, bool merge, std::span<const AxisSelector> barriers,
                                 std::optional<std::uint64_t> max_merged_size) {
  const std::uint64_t limit = max_merged_size.value_or(kDefaultMaxMergedSize);
  if (!barriers.empty()) return merge_runs_between_barriers(shape.axes, merge, barriers, limit);
  std::vector<StridedAxis>& axes = shape.axes;
  // A first axis of size 1 is dropped, and one of size 0 or of 2^63 and
  // more leaves the signed products below: the general walk takes them.
  if (!merge || axes.size() < 2 || limit > kLeanMergeLimit || !axes.front().tag.is_none() ||
      static_cast<std::int64_t>(axes.front().size) < 2)
    return merge_rest(axes, merge, 0, limit);
  const StridedAxis* const first = axes.data();
  const StridedAxis* const end = first + axes.size();
  // The axis at p merges into the axes before it, merged into one, when it
  // is untagged, the product of the sizes stays within the limit and its
  // stride times its size is the stride of the axis before it (that of the
  // merged axis: an axis of size 1 passes only with that stride). The
  // products are signed, and exact where they pass: the merged size is at
  // least 1 and below 2^63 (the first size is tested, the later ones are
  // within the limit, below 2^63); a size of 2^63 or more makes the product
  // negative or overflow, one of 0 makes it 0, and both fail the range test
  // [1, limit], so a size that passes is below 2^63 as well and the stride
  // product's overflow flag is exact too.
  std::int64_t size = static_cast<std::int64_t>(first->size);
  const StridedAxis* p = first + 1;
  for (; p != end; ++p) {
    const auto n = static_cast<std::int64_t>(p->size);
    std::int64_t step;
    if (!p->tag.is_none() || __builtin_mul_overflow(size, n, &size) ||
        static_cast<std::uint64_t>(size) - 1 >= limit || __builtin_mul_overflow(p->stride, n, &step) ||
        step != p[-1].stride)
      break;
  }
  // A failed test may have overwritten `size`: the prefix's product is taken
  // again.
  if (p != end) return merge_after_untagged_prefix(axes, static_cast<std::size_t>(p - first), limit);
  StridedAxis& merged = axes.front();
  merged.size = static_cast<std::uint64_t>(size);
  merged.stride = axes.back().stride;
  drop_untagged_after_first(axes);
}

// ---------------------------------------------------------------------------
// Access parameters.

template <class Base>
base::Result<AccessParams<Base>> to_access_params(const StridedShape& input) {
  StridedShape merged;
  const StridedShape* shape = &input;
  if constexpr (std::is_same_v<Base, std::uint64_t>) {
    merged = input;
    keep_axis_tags(merged, {});
    merge_axes(merged, true, {});
    shape = &merged;
  }
  std::vector<std::uint64_t> sizes;
  std::vector<std::int64_t> strides;
  sizes.reserve(shape->axes.size());
  strides.reserve(shape->axes.size());
  for (const StridedAxis& a : shape->axes) {
    sizes.push_back(a.size);
    strides.push_back(a.stride);
  }
  isa::IterationConfig iteration = NPU_TRY(isa::IterationConfig::create(sizes));
  if (!base::narrow<Base>(shape->offset)) NPU_BAIL("out of range integral type conversion attempted");
  isa::BasicIndexerConfig<Base> indexer = NPU_TRY(isa::BasicIndexerConfig<Base>::create(strides, shape->offset));
  return AccessParams<Base>{iteration, indexer};
}

template base::Result<AccessParams<std::uint32_t>> to_access_params(const StridedShape&);
template base::Result<AccessParams<std::uint64_t>> to_access_params(const StridedShape&);

// ---------------------------------------------------------------------------
// Projections.

base::Result<void> align_to_unit_axis(std::vector<StridedAxis>& axes, const StridedAxis& unit) {
  const AxisTagLabel* unit_label = label_of(unit.tag);
  if (unit_label == nullptr) NPU_BAIL("unit_axis should be LabelStride");
  const std::uint64_t e = unit.tag.stride();
  const std::uint64_t f = unit.size;
  using U = unsigned __int128;
  std::size_t i = 0;
  for (; i < axes.size(); ++i) {
    const AxisTag& t = axes[i].tag;
    if (!t.has_integer_stride() || label_of(t)->text() != unit_label->text()) continue;
    const std::uint64_t h = t.label_stride();
    if (h <= e && U{h} * axes[i].size >= U{e} * f) break;
  }
  if (i == axes.size()) return {};
  if (!axes[i].tag.has_integer_stride()) NPU_BAIL("Projection's axis should be LabelStride");
  const std::uint64_t h = axes[i].tag.label_stride();
  NPU_ASSERT(h != 0, "projection_axis_stride != 0");
  if (e % h != 0) NPU_BAIL("cannot exactly div {} / {}", e, h);
  if (e / h > 1) split_axis_at(axes, i, e / h);
  if (f < axes[i].size) split_axis_at(axes, i, f);
  return {};
}

base::Result<void> project_strides(StridedShape& projection, const StridedShape& source) {
  std::vector<StridedAxis>& axes = projection.axes;
  for (const StridedAxis& o : source.axes) {
    if (!o.tag.is_label_stride()) continue;
    const bool present =
        std::any_of(axes.begin(), axes.end(), [&](const StridedAxis& p) { return p.tag == o.tag && p.size == o.size; });
    if (!present) NPU_TRY(align_to_unit_axis(axes, o));
  }
  for (const StridedAxis& p : axes) {
    const auto met = std::count_if(source.axes.begin(), source.axes.end(),
                                   [&](const StridedAxis& o) { return intersect(p, o); });
    if (met > 1)
      NPU_BAIL("Intersection of each axis with original shape should be unique\n            projection: {}\n"
               "            original_shape: {}",
               plain_text(projection), plain_text(source));
  }
  zero_broadcast_strides(axes);
  if (axes.empty() || source.axes.empty()) return {};
  for (StridedAxis& p : axes) {
    if (!p.tag.has_integer_stride()) continue;
    const std::uint64_t p_stride = p.tag.label_stride();
    for (const StridedAxis& o : source.axes) {
      if (!o.tag.has_integer_stride()) continue;
      const std::uint64_t o_stride = o.tag.label_stride();
      NPU_ASSERT(o_stride != 0, "original_axis_stride != 0");
      if (!intersect(p, o)) continue;
      p.stride = base::strict_mul(base::strict_narrow<std::int64_t>(p_stride / o_stride), o.stride);
      break;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Traversal, copy and fill.

StridedOffsets strided_offsets(const StridedShape& shape) {
  std::vector<std::uint64_t> sizes;
  std::vector<std::int64_t> strides;
  sizes.reserve(shape.axes.size());
  strides.reserve(shape.axes.size());
  for (const StridedAxis& a : shape.axes) {
    sizes.push_back(a.size);
    strides.push_back(a.stride);
  }
  return StridedOffsets{utils::make_indexer(0, sizes, strides), shape.offset};
}

namespace {

// Tags cleared, axes of size 1 dropped, neighbours that continue each other
// merged (up to the default bound).
void simplify_layout(StridedShape& shape) {
  keep_axis_tags(shape, {});
  merge_axes(shape, true, {});
}

bool holds_no_element(const StridedShape& shape) {
  return std::any_of(shape.axes.begin(), shape.axes.end(), [](const StridedAxis& a) { return a.size == 0; });
}

// Where the run of `run` elements at `position` + `offset` starts inside a
// buffer of `length` elements; none when it starts before the buffer or ends
// past it (`run_outside` then aborts with the slice-range text).
std::optional<std::size_t> run_inside(std::int64_t position, std::int64_t offset, std::uint64_t run,
                                      std::size_t length) {
  const std::int64_t start = base::strict_add(position, offset);
  if (start < 0) return std::nullopt;
  const auto first = static_cast<std::uint64_t>(start);
  const std::optional<std::uint64_t> end = base::checked_add(first, run);
  if (!end || *end > length) return std::nullopt;
  return static_cast<std::size_t>(first);
}

[[noreturn]] void run_outside(std::int64_t position, std::int64_t offset, std::uint64_t run, std::size_t length) {
  const std::int64_t start = base::strict_add(position, offset);
  if (start < 0) NPU_PANIC("range start index {} out of range for slice of length {}", start, length);
  const auto first = static_cast<std::uint64_t>(start);
  const std::optional<std::uint64_t> end = base::checked_add(first, run);
  NPU_PANIC("range end index {} out of range for slice of length {}",
            end ? fmt::format("{}", *end) : fmt::format("{} + {}", first, run), length);
}

// Positions pulled from an indexer per dispatch on its rank.
constexpr std::size_t kPositionBatch = 256;

}  // namespace

// Runs that continue each other in both buffers (a dense layout cut into
// merged axes) are moved as one block: the pending extent grows while each
// run starts where it ends, and is moved when one does not, before an abort
// and at the end.
struct PendingRun {
  std::size_t from = 0;
  std::size_t to = 0;
  std::size_t length = 0;
};

template <class T>
void copy_strided(StridedShape source, std::span<const T> source_buffer, StridedShape destination,
                  std::span<T> destination_buffer) {
  simplify_layout(source);
  simplify_layout(destination);
  if (holds_no_element(source) || holds_no_element(destination)) return;
  std::uint64_t run = 1;
  if (!source.axes.empty() && !destination.axes.empty() && source.axes.back().stride == 1 &&
      destination.axes.back().stride == 1) {
    // Both innermost sizes are non-zero, so their gcd divides both.
    run = utils::gcd(source.axes.back().size, destination.axes.back().size);
    const std::int64_t step = base::strict_narrow<std::int64_t>(run);
    for (StridedAxis* inner : {&source.axes.back(), &destination.axes.back()}) {
      inner->size = utils::div_ceil(inner->size, run);
      inner->stride = step;
    }
  }
  StridedOffsets from = strided_offsets(source);
  StridedOffsets to = strided_offsets(destination);
  const std::int64_t from_offset = base::strict_narrow<std::int64_t>(from.offset);
  const std::int64_t to_offset = base::strict_narrow<std::int64_t>(to.offset);
  // Runs are moved one by one when the buffers overlap (a block copied into
  // itself), so that each run reads what the runs before it left.
  const auto from_start = reinterpret_cast<std::uintptr_t>(source_buffer.data());     // NOLINT
  const auto to_start = reinterpret_cast<std::uintptr_t>(destination_buffer.data());  // NOLINT
  const bool apart = from_start + source_buffer.size_bytes() <= to_start ||
                     to_start + destination_buffer.size_bytes() <= from_start;
  PendingRun pending;
  auto flush = [&] {
    if (pending.length != 0)
      std::memmove(destination_buffer.data() + pending.to, source_buffer.data() + pending.from,
                   pending.length * sizeof(T));
    pending.length = 0;
  };
  const auto length = static_cast<std::size_t>(run);  // a run inside a buffer fits
  std::array<std::int64_t, kPositionBatch> reads{};
  std::array<std::int64_t, kPositionBatch> writes{};
  while (true) {
    const std::size_t got_reads = from.positions.next_batch(reads);
    const std::size_t got_writes = to.positions.next_batch(writes);
    const std::size_t pairs = std::min(got_reads, got_writes);
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::optional<std::size_t> d = run_inside(writes[i], to_offset, run, destination_buffer.size());
      if (!d) {
        flush();
        run_outside(writes[i], to_offset, run, destination_buffer.size());
      }
      const std::optional<std::size_t> s = run_inside(reads[i], from_offset, run, source_buffer.size());
      if (!s) {
        flush();
        run_outside(reads[i], from_offset, run, source_buffer.size());
      }
      if (apart && pending.length != 0 && *d == pending.to + pending.length && *s == pending.from + pending.length) {
        pending.length += length;
        continue;
      }
      flush();
      pending = PendingRun{*s, *d, length};
      if (!apart) flush();
    }
    if (pairs < kPositionBatch) break;
  }
  flush();
}

template <class T>
void fill_strided(StridedShape layout, T value, std::span<T> buffer) {
  simplify_layout(layout);
  if (holds_no_element(layout)) return;
  std::uint64_t run = 1;
  if (!layout.axes.empty() && layout.axes.back().stride == 1) {
    run = layout.axes.back().size;
    layout.axes.pop_back();
  }
  StridedOffsets at = strided_offsets(layout);
  const std::int64_t offset = base::strict_narrow<std::int64_t>(at.offset);
  PendingRun pending;
  auto flush = [&] {
    if (pending.length == 0) return;
    if constexpr (sizeof(T) == 1) {
      std::memset(buffer.data() + pending.to, static_cast<unsigned char>(value), pending.length);
    } else {
      std::fill_n(buffer.data() + pending.to, pending.length, value);
    }
    pending.length = 0;
  };
  const auto length = static_cast<std::size_t>(run);  // a run inside the buffer fits
  std::array<std::int64_t, kPositionBatch> positions{};
  while (true) {
    const std::size_t got = at.positions.next_batch(positions);
    for (std::size_t i = 0; i < got; ++i) {
      const std::optional<std::size_t> q = run_inside(positions[i], offset, run, buffer.size());
      if (!q) {
        flush();
        run_outside(positions[i], offset, run, buffer.size());
      }
      if (pending.length != 0 && *q == pending.to + pending.length) {
        pending.length += length;
        continue;
      }
      flush();
      pending = PendingRun{0, *q, length};
    }
    if (got < kPositionBatch) break;
  }
  flush();
}

#define NPU_NORVOPS_WIDTH_(T)                                                                  \
  template void copy_strided<T>(StridedShape, std::span<const T>, StridedShape, std::span<T>); \
  template void fill_strided<T>(StridedShape, T, std::span<T>);
NPU_NORVOPS_WIDTH_(std::uint8_t)
NPU_NORVOPS_WIDTH_(std::uint16_t)
NPU_NORVOPS_WIDTH_(std::uint32_t)
NPU_NORVOPS_WIDTH_(std::uint64_t)
#undef NPU_NORVOPS_WIDTH_

// ---------------------------------------------------------------------------
// Text.

std::string strided_table_rows(std::span<const StridedAxis> axes) {
  std::vector<std::string> tags, sizes, strides;
  for (const auto& a : axes) {
    tags.push_back(base::display_string(a.tag));
    sizes.push_back(fmt::format("{}", a.size));
    strides.push_back(fmt::format("{}", a.stride));
  }
  base::TextTable table;
  table.add_row(std::move(tags));
  table.add_row(std::move(sizes));
  table.add_row(std::move(strides));
  return table.render(base::TableStyle::box());
}

}  // namespace npu::shape::norvops
