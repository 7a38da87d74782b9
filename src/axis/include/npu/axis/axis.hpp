// Axis records and the operations that re-tile them.
//
//   TaggedAxis          {tag, size}                  W=4
//   DynamicTaggedAxis   {tag, size: SymExpr}         W=n
//   StridedAxis         {tag, size, stride}          W=4:-1   (stride signed, in elements)
//   DynamicStridedAxis  {tag, size, stride: SymExpr} Dummy=(size: n, stride: 1)
//
// The debug form of each record is its text form. The axis stride is the
// distance in elements between neighbouring indices; the label stride inside
// the tag is separate from it.
//
// Operations change the axis they are called on in place. Zero divisors and
// sizes that do not fit a signed 64-bit value abort; sizes that do not divide
// give no result and leave the axis unchanged. Products of sizes and strides
// that overflow 64 bits abort ("attempt to multiply with overflow") rather
// than wrap.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "npu/axis/axis_tag.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"

namespace npu::axis {

struct DynamicTaggedAxis;
struct DynamicStridedAxis;

struct TaggedAxis {
  AxisTag tag;
  std::uint64_t size = 0;
  NPU_FIELDS(TaggedAxis, tag, size)
  friend bool operator==(const TaggedAxis&, const TaggedAxis&) = default;

  // {LabelStride {label, stride}, size}; a stride of 2^63 or more aborts.
  static TaggedAxis with_label_stride(std::string_view label, std::uint64_t stride, std::uint64_t size);

  // The same tag, the size as a constant; a size above the largest signed
  // 64-bit value aborts.
  DynamicTaggedAxis to_dynamic() const;

  // When the size is a multiple of `inner_size`, this axis becomes the inner
  // part {inner tag, inner_size} and the outer part {outer tag, size /
  // inner_size} is returned; otherwise none and nothing changes. A zero
  // inner size aborts.
  std::optional<TaggedAxis> split(std::uint64_t inner_size);

  // The pieces of this axis left around `other` (both `LabelStride` with one
  // label): [outer, inner], or none when `other` does not cut it cleanly.
  std::optional<std::array<TaggedAxis, 2>> split_around(const TaggedAxis& other) const;

  // The pieces of this axis (r) that remain when `other` (o) is taken out
  // of it. Both must carry `LabelStride` tags of one label, o's stride a
  // multiple of r's and r's extent (size x stride) a multiple of o's; the
  // pieces are then {stride(o) / stride(r) at r's stride} and {extent(r) /
  // extent(o) at stride extent(o)}, in that order, each of r's label, and a
  // piece of size 1 is left out (so an axis carved by itself leaves an empty
  // list). None otherwise, and for a zero stride, a zero extent or an
  // extent beyond 64 bits.
  std::optional<std::vector<TaggedAxis>> carve(const TaggedAxis& other) const;

  NPU_RECORD_HOOKS(TaggedAxis)
};

struct DynamicTaggedAxis {
  AxisTag tag;
  SymExpr size;
  NPU_FIELDS(DynamicTaggedAxis, tag, size)
  friend bool operator==(const DynamicTaggedAxis&, const DynamicTaggedAxis&) = default;

  // A `LabelSymbolicStride` tag becomes `LabelStride`; the stride and then
  // the size must be non-negative constants, else the conversion's error.
  base::Result<TaggedAxis> to_static() const;

  NPU_RECORD_HOOKS(DynamicTaggedAxis)
};

struct StridedAxis {
  AxisTag tag;
  std::uint64_t size = 0;
  std::int64_t stride = 0;
  NPU_FIELDS(StridedAxis, tag, size, stride)
  friend bool operator==(const StridedAxis&, const StridedAxis&) = default;

  // When the size is a multiple of `inner_size` (below 2^63), this axis
  // becomes the inner part {inner tag, inner_size, stride} and the outer part
  // {outer tag, size / inner_size, stride * inner_size} is returned;
  // otherwise none and nothing changes. A size of 0 and an inner size of 0
  // abort.
  std::optional<StridedAxis> split(std::uint64_t inner_size);

  // stride *= factor, size = ceil(size / factor). A factor of 0 or of 2^63
  // or more aborts.
  StridedAxis& scale_down(std::uint64_t factor);

  // Merges the next-outer axis into this one when it continues it exactly
  // (compatible tags, outer stride = stride * size, matching label strides)
  // and the merged size stays within `size_limit`; false and nothing changed
  // otherwise. `outer` stays as it is (the caller removes it).
  bool try_merge_outer(const StridedAxis& outer, std::uint64_t size_limit);

  // Unfolds a sliding window of `window` positions: this axis becomes the
  // frame axis {frame tag, size - window + 1, stride} and the window axis
  // {window tag, window, stride}, placed directly inside it, is returned. A
  // window larger than size + 1 aborts.
  StridedAxis unfold_window(std::uint64_t window, AxisTag frame_tag, AxisTag window_tag);

  // The parts of this axis (A) around `inner` (B, lying inside A, same
  // label): (outer, inner), so that A is the outer part, then B, then the
  // inner part; none when B does not cut A cleanly. A zero stride aborts.
  std::optional<std::pair<StridedAxis, StridedAxis>> split_around(const StridedAxis& inner) const;

  // A tagged axis whose tag absorbs the stride into its label stride; none
  // for a negative stride or a symbolic stride that is not a constant.
  std::optional<TaggedAxis> to_tagged_axis() const;
  // The same tag, size and stride as constants; a size above the largest
  // signed 64-bit value aborts.
  DynamicStridedAxis to_dynamic() const;

  // Narrows the axis to the positions begin .. end - 1, which must lie in
  // the axis; anything else aborts with "cannot slice <axis> by <begin>..<end>".
  StridedAxis& slice(std::uint64_t begin, std::uint64_t end);

  NPU_RECORD_HOOKS(StridedAxis)
};

struct DynamicStridedAxis {
  AxisTag tag;
  SymExpr size;
  SymExpr stride;
  NPU_FIELDS(DynamicStridedAxis, tag, size, stride)
  friend bool operator==(const DynamicStridedAxis&, const DynamicStridedAxis&) = default;

  // The tag as it is; the size must be a non-negative constant and the
  // stride a constant, else the conversion's error.
  base::Result<StridedAxis> to_static() const;

  NPU_RECORD_HOOKS(DynamicStridedAxis)
};

// ---------------------------------------------------------------------------
// Choosing one axis of a list.

struct AxisSelection {
  bool valid = false;
  // Meaningful only when valid; `End` gives the list's length.
  std::uint64_t position = 0;
  friend bool operator==(const AxisSelection&, const AxisSelection&) = default;
};

class AxisSelector : public base::Union<base::Newtype<"Index", std::uint64_t>, base::Newtype<"Tag", AxisTag>,
                                        base::Unit<"Last">, base::Newtype<"FromBack", std::uint64_t>,
                                        base::Unit<"End">> {
 public:
  using Index = base::Newtype<"Index", std::uint64_t>;
  using Tag = base::Newtype<"Tag", AxisTag>;
  using Last = base::Unit<"Last">;
  using FromBack = base::Newtype<"FromBack", std::uint64_t>;
  using End = base::Unit<"End">;
  using Union::Union;

  static AxisSelector index(std::uint64_t i) { return AxisSelector(Index{i}); }
  static AxisSelector tag(AxisTag t) { return AxisSelector(Tag{std::move(t)}); }
  static AxisSelector last() { return AxisSelector(Last{}); }
  static AxisSelector from_back(std::uint64_t i) { return AxisSelector(FromBack{i}); }
  static AxisSelector end() { return AxisSelector(End{}); }

  // `Index` i: i when i < n; `Tag` t: the first axis whose tag equals t;
  // `Last`: n - 1 when n > 0; `FromBack` i: n - 1 - i when i < n; `End`: n.
  template <class Axis>
  AxisSelection resolve(std::span<const Axis> axes) const;
  template <class Axis>
  AxisSelection resolve(const std::vector<Axis>& axes) const {
    return resolve(std::span<const Axis>(axes));
  }

 private:
  // The selection for the kinds that need no tags.
  AxisSelection resolve_without_tags(std::uint64_t n) const;
};

// ---------------------------------------------------------------------------
// Lists of axes.

// Equal lengths and, position by position, equal records.
bool tagged_axes_eq(std::span<const TaggedAxis> a, std::span<const TaggedAxis> b);
bool strided_axes_eq(std::span<const StridedAxis> a, std::span<const StridedAxis> b);
bool dynamic_tagged_axes_eq(std::span<const DynamicTaggedAxis> a, std::span<const DynamicTaggedAxis> b);
// The same over references: equal tags and equal sizes, pair by pair.
bool tagged_axis_refs_eq(std::span<const TaggedAxis* const> a, std::span<const TaggedAxis* const> b);

// The product of the sizes, built from Const 1 and simplified once.
SymExpr dynamic_tagged_axes_volume(std::span<const DynamicTaggedAxis> axes);

// Appends {LabelStride {position text of first + i, 1}, sizes[i]} for each
// size.
void tagged_axes_from_sizes(std::vector<TaggedAxis>& out, std::uint64_t first,
                            std::span<const std::uint64_t> sizes);
void dynamic_tagged_axes_from_sizes(std::vector<DynamicTaggedAxis>& out, std::uint64_t first,
                                    std::span<const SymExpr> sizes);
// {Label with the layout letter, size} for each pair, in order.
std::vector<TaggedAxis> tagged_axes_from_layout(std::span<const std::pair<Label, std::uint64_t>> labels);

// Each axis converted in turn; the first failure ends the conversion.
std::vector<DynamicTaggedAxis> to_dynamic_axes(std::span<const TaggedAxis> axes);
std::vector<DynamicStridedAxis> to_dynamic_axes(std::span<const StridedAxis> axes);
base::Result<std::vector<TaggedAxis>> to_static_axes(std::span<const DynamicTaggedAxis> axes);
base::Result<std::vector<StridedAxis>> to_static_axes(std::span<const DynamicStridedAxis> axes);

// The position of the first axis whose tag equals `tag`, counted across the
// lists in the order given.
template <class Axis>
AxisSelection position_of_tag(std::initializer_list<std::span<const Axis>> lists, const AxisTag& tag);

// Adds the position of the first axis whose tag equals `tag` to `positions`;
// no tag adds nothing. A tag no axis carries aborts ("called
// `Option::unwrap()` on a `None` value").
void insert_position_of_tag(std::optional<AxisTag> tag, std::span<const StridedAxis> axes,
                            std::unordered_set<std::uint64_t>& positions);

// The axes gathered by the label of their tag, each list in the order met.
// An axis whose tag has no label aborts.
std::map<AxisTagLabel, std::vector<TaggedAxis>> group_tagged_axes_by_label(std::vector<TaggedAxis> axes);

// ---------------------------------------------------------------------------
// Running products and stride order.

// Appends, for i from the last index of `sizes` down to `skip` (nothing when
// `skip` is at or past the end), the last product times size_of(sizes[i]).
// A product beyond 64 bits gives false and leaves the list part-way; a size
// to process with no product to extend aborts. Contiguous row-major strides
// of s0..s(n-1) are the products from [1] with skip 1, reversed.
template <class Items, class SizeOf = std::identity>
[[nodiscard]] bool try_append_running_products(const Items& sizes, std::size_t skip,
                                               std::vector<std::uint64_t>& products, SizeOf&& size_of = {});
// The same, consuming and returning the products; an overflow aborts
// ("attempt to multiply with overflow").
std::vector<std::uint64_t> append_running_products(std::span<const std::uint64_t> sizes, std::size_t skip,
                                                   std::vector<std::uint64_t> products);
// Stable, largest tag stride first; a tag without an integer stride
// (neither `LabelStride` nor `SparseLabelStride`) aborts before anything moves.
void sort_tagged_axes_by_stride(std::vector<TaggedAxis>& axes);

// ---------------------------------------------------------------------------

template <class Axis>
AxisSelection AxisSelector::resolve(std::span<const Axis> axes) const {
  if (const auto* t = get_if<Tag>()) {
    for (std::size_t i = 0; i < axes.size(); ++i) {
      if (axes[i].tag == t->value) return AxisSelection{true, i};
    }
    return AxisSelection{};
  }
  return resolve_without_tags(axes.size());
}

template <class Axis>
AxisSelection position_of_tag(std::initializer_list<std::span<const Axis>> lists, const AxisTag& tag) {
  std::uint64_t position = 0;
  for (std::span<const Axis> list : lists) {
    for (const Axis& axis : list) {
      if (axis.tag == tag) return AxisSelection{true, position};
      ++position;
    }
  }
  return AxisSelection{};
}

namespace detail {
[[noreturn]] void no_running_product();
}  // namespace detail

template <class Items, class SizeOf>
bool try_append_running_products(const Items& sizes, std::size_t skip, std::vector<std::uint64_t>& products,
                                 SizeOf&& size_of) {
  for (std::size_t i = std::size(sizes); i-- > skip;) {
    if (products.empty()) detail::no_running_product();
    std::uint64_t next;
    if (__builtin_mul_overflow(products.back(), static_cast<std::uint64_t>(std::invoke(size_of, sizes[i])), &next))
      return false;
    products.push_back(next);
  }
  return true;
}

}  // namespace npu::axis
