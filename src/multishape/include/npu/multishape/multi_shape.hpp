// MultiShape: the hardware-level view of a tensor shape.
//
// The axes of one tensor are grouped by the hardware level they are laid out
// on (`AxisClass`), in an insertion-ordered map whose order is significant.
// Each axis is a `MultiShapeAxis`:
//
//   Axis      a window {tag, offset, size} on one tensor axis
//   Packdram  axes packed into one axis, with padding before and after
//   UnSlide   overlapping window axes seen as one axis
//   SymAxis   a window whose offset and size are symbolic
//
// Within a class the first axis is the outermost. `PackAlias` axes stand for
// entries of the shape's `Packing`, keyed by tag in the tag order.
//
// Printed form: [ InSlice: [C_1=8, W_8=(2,4)] | Access: [] ] (32)
// (the `Shape` kind uses the same text as its debug form). JSON:
// {"shape":[["InSlice",[...]],...],"packing":{"map":[{"key":tag,"value":axis}]},
//  "tail_alignment":32,"calculation_buffer_config":"NoConfig"}.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "npu/axis/axis.hpp"
#include "npu/axis/axis_tag.hpp"
#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::multishape {

using axis::AxisTag;
using axis::AxisTagLabel;
using symbolic::SymExpr;

// ---------------------------------------------------------------------------
// Levels and options.

// The hardware level of a group of axes. Text form and JSON: the name.
NPU_ENUM(AxisClass, std::uint8_t, Chip, Cluster, Split, Partitioning, InSlice, TrfMacRows, Access)
void npu_display(std::string& out, AxisClass value);

// Whether the shape's `Tile` axes take stride 0 when projected.
NPU_ENUM(CalculationBufferConfig, std::uint8_t, NoConfig, TileAsStrideZero)
void npu_display(std::string& out, CalculationBufferConfig value);

// ---------------------------------------------------------------------------
// Axis bodies.

// `size` consecutive positions from `offset` of the tensor axis `tag` names.
struct OffsetAxis {
  AxisTag tag;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  NPU_FIELDS(OffsetAxis, tag, offset, size)
  friend bool operator==(const OffsetAxis&, const OffsetAxis&) = default;
};

// The same with symbolic offset and size.
struct SymOffsetAxis {
  AxisTag tag;
  SymExpr offset;
  SymExpr size;
  NPU_FIELDS(SymOffsetAxis, tag, offset, size)
  friend bool operator==(const SymOffsetAxis& a, const SymOffsetAxis& b);
  // Tags by the tag order, then offsets, then sizes by the symbolic partial
  // order; both symbolic comparisons are made and must be decidable, else
  // the operation aborts.
  static std::strong_ordering cmp(const SymOffsetAxis& a, const SymOffsetAxis& b);
};

namespace kinds {
using Orig = base::Unit<"Orig">;
struct PackAlias {
  std::uint64_t packed_stride = 0;
  NPU_FIELDS(PackAlias, packed_stride)
  friend bool operator==(const PackAlias&, const PackAlias&) = default;
};
using Tile = base::Unit<"Tile">;
}  // namespace kinds

// Orig (an unchanged tensor axis), PackAlias {packed_stride} (an axis that
// stands for a packing entry) or Tile. Printed: "", "*{_p}", "#".
class MultiShapeAxisKind : public base::Union<kinds::Orig, kinds::PackAlias, kinds::Tile> {
 public:
  using Union::Union;
  MultiShapeAxisKind() = default;
  static MultiShapeAxisKind orig() { return MultiShapeAxisKind(kinds::Orig{}); }
  static MultiShapeAxisKind pack_alias(std::uint64_t packed_stride) {
    return MultiShapeAxisKind(kinds::PackAlias{packed_stride});
  }
  static MultiShapeAxisKind tile() { return MultiShapeAxisKind(kinds::Tile{}); }
  bool is_orig() const { return index() == 0; }
  bool is_pack_alias() const { return index() == 1; }
  bool is_tile() const { return index() == 2; }
  // The packed stride of a `PackAlias`.
  std::optional<std::uint64_t> packed_stride() const;
  NPU_DISPLAY_HOOK(MultiShapeAxisKind)
};

// A name attached to an axis: `Outer` names it as the outer end of
// something, `Inner` as the inner end. An empty label is a mark. Order:
// `Outer` first, then by label text.
class MultiShapeAlias
    : public base::Union<base::Newtype<"Outer", AxisTagLabel>, base::Newtype<"Inner", AxisTagLabel>> {
 public:
  using Outer = base::Newtype<"Outer", AxisTagLabel>;
  using Inner = base::Newtype<"Inner", AxisTagLabel>;
  using Union::Union;
  MultiShapeAlias() = default;
  static MultiShapeAlias outer(AxisTagLabel label) { return MultiShapeAlias(Outer{std::move(label)}); }
  static MultiShapeAlias inner(AxisTagLabel label) { return MultiShapeAlias(Inner{std::move(label)}); }
  bool is_outer() const { return index() == 0; }
  bool is_inner() const { return index() == 1; }
  const AxisTagLabel& label() const;
  std::string_view text() const { return label().text(); }
  // A mark: an alias with the empty label.
  bool is_mark() const { return text().empty(); }

  friend bool operator==(const MultiShapeAlias& a, const MultiShapeAlias& b) {
    return a.index() == b.index() && a.text() == b.text();
  }
  friend std::strong_ordering operator<=>(const MultiShapeAlias& a, const MultiShapeAlias& b);
};

class MultiShapeAxis;
struct Packing;

// The packed axes, outermost first, with `lpad` positions before them and
// `rpad` after them. May hold no axes (a padding-only axis).
struct PackedSubShape {
  std::uint64_t lpad = 0;
  std::vector<MultiShapeAxis> axes;
  std::uint64_t rpad = 0;
  NPU_FIELDS(PackedSubShape, lpad, axes, rpad)
  bool operator==(const PackedSubShape& other) const;

  // lpad + the product of the axes' sizes + rpad (wrapping).
  std::uint64_t padded_size() const;
  // Padding before, respectively after, the data.
  std::uint64_t left_margin() const;
  std::uint64_t right_margin() const;

  // -- Slicing and striding (slicing.cpp) ---------------------------------------------

  // Keeps the positions [start, start + length) of the padded run: the range
  // is taken out of the padding first, out of the axes only where it reaches
  // them; a range past the end becomes right padding.
  base::Result<void> slice_range(Packing* packing, std::uint64_t start, std::uint64_t length);
  // The linear range [start, start + length) of `remaining` (outermost
  // first); `kept` holds inner axes already covered whole, innermost first.
  // Gives the new list, outermost first. Axes that the range cuts together
  // are registered in the packing and replaced by one pack alias.
  static base::Result<std::vector<MultiShapeAxis>> slice(std::vector<MultiShapeAxis> remaining,
                                                         std::vector<MultiShapeAxis> kept, Packing* packing,
                                                         std::uint64_t start, std::uint64_t length);
  // Takes `axis` in as the new innermost part of this sub-shape when it can
  // (padding only, or a single axis it merges with); else gives it back.
  std::optional<MultiShapeAxis> absorb_innermost(MultiShapeAxis axis, Packing& packing);
  // Strides the sub-shape by s; gives the axes taken out of it.
  base::Result<std::vector<MultiShapeAxis>> stride_by(Packing* packing, std::uint64_t s);
};

// One step of the margin folds over a sub-shape, innermost axis first: the
// axis at index i adds its margin (scaled by the running stride) when i is
// within the leading count k; the stride then grows by the axis size.
// Gives (margin, stride).
std::pair<std::uint64_t, std::uint64_t> packed_span_step(std::size_t k, std::uint64_t margin, std::uint64_t stride,
                                                         std::size_t i, std::uint64_t axis_margin,
                                                         std::uint64_t axis_size);

// The i-th window axis advances by the i-th window stride; both lists have
// the same length (every operation that pairs them aborts otherwise).
struct UnSlideWindows {
  std::vector<MultiShapeAxis> axes;
  std::vector<std::uint64_t> window_strides;
  NPU_FIELDS(UnSlideWindows, axes, window_strides)
  bool operator==(const UnSlideWindows& other) const;
};

// The variants of `MultiShapeAxis`; the record names are the variant names.
namespace variants {
struct Axis {
  MultiShapeAxisKind kind;
  OffsetAxis axis;
  std::vector<MultiShapeAlias> aliases;
  NPU_FIELDS(Axis, kind, axis, aliases)
  bool operator==(const Axis& other) const;
};
struct Packdram {
  base::Box<PackedSubShape> sub_shape;
  std::vector<MultiShapeAlias> aliases;
  NPU_FIELDS(Packdram, sub_shape, aliases)
  bool operator==(const Packdram& other) const;
};
struct UnSlide {
  base::Box<UnSlideWindows> windows;
  std::vector<MultiShapeAlias> aliases;
  NPU_FIELDS(UnSlide, windows, aliases)
  bool operator==(const UnSlide& other) const;
};
struct SymAxis {
  MultiShapeAxisKind kind;
  SymOffsetAxis axis;
  std::vector<MultiShapeAlias> aliases;
  NPU_FIELDS(SymAxis, kind, axis, aliases)
  bool operator==(const SymAxis& other) const;
};
}  // namespace variants

// One axis of a class.
class MultiShapeAxis : public base::Union<variants::Axis, variants::Packdram, variants::UnSlide, variants::SymAxis> {
 public:
  using Axis = variants::Axis;
  using Packdram = variants::Packdram;
  using UnSlide = variants::UnSlide;
  using SymAxis = variants::SymAxis;
  using Union::Union;
  MultiShapeAxis() = default;

  // -- Construction (each with an empty alias list) -------------------------

  // `Axis` {kind, {tag, offset, size}}. A zero integer stride aborts; a tag
  // without label stride aborts with "assertion failed: tag.has_label_stride()".
  static MultiShapeAxis axis(MultiShapeAxisKind kind, AxisTag tag, std::uint64_t offset, std::uint64_t size);
  // `SymAxis` of kind `Orig`, offset Const(0): a constant stride gives a
  // `LabelStride` tag (negative or zero aborts), any other a
  // `LabelSymbolicStride` tag.
  static MultiShapeAxis sym_axis(AxisTagLabel label, SymExpr stride, SymExpr size);
  // `Axis` of kind `PackAlias` {s}, tag `LabelStride` {label, factor * s},
  // where s is the tag's label stride.
  static MultiShapeAxis pack_alias(AxisTag tag, std::uint64_t factor, std::uint64_t offset, std::uint64_t size);
  // The `Axis` of a strided axis: tag `LabelStride` {its label, its label
  // stride}, kind `Orig` (`Tile` for a stride of 0), offset 0, its size, and
  // with `marks` the outer and inner marks. A tag without label aborts
  // ("called `Option::unwrap()` on a `None` value").
  static MultiShapeAxis from_strided_axis(const axis::StridedAxis& strided, bool marks);
  // `Packdram` {lpad 0, axes, rpad 0}.
  static MultiShapeAxis packdram(std::vector<MultiShapeAxis> axes);
  // `Packdram` with the given sub-shape.
  static MultiShapeAxis packdram(PackedSubShape sub_shape);
  // `UnSlide` with the given windows.
  static MultiShapeAxis unslide(UnSlideWindows windows);

  // -- Variants -------------------------------------------------------------

  bool is_axis() const { return index() == 0; }
  bool is_packdram() const { return index() == 1; }
  bool is_unslide() const { return index() == 2; }
  bool is_sym_axis() const { return index() == 3; }
  // The sub-shape of a `Packdram`, the windows of an `UnSlide`, else null.
  const PackedSubShape* sub_shape_if() const;
  PackedSubShape* sub_shape_if();
  const UnSlideWindows* windows_if() const;
  UnSlideWindows* windows_if();

  const std::vector<MultiShapeAlias>& aliases() const;
  std::vector<MultiShapeAlias>& aliases();

  // -- Identity -------------------------------------------------------------

  // The static axis this axis stands for.
  OffsetAxis label_stride_tag() const;
  AxisTag tag() const;
  AxisTagLabel label() const;
  std::uint64_t offset() const;
  // The label stride of the tag of `label_stride_tag` (1 for the kinds
  // without an integer stride).
  std::uint64_t tag_stride() const;
  // The axis reached through `Packdram`s holding exactly one axis, when it
  // is an `Axis`.
  std::optional<std::pair<const MultiShapeAxisKind*, const OffsetAxis*>> single_inner_axis() const;
  std::optional<std::pair<MultiShapeAxisKind*, OffsetAxis*>> single_inner_axis_mut();
  std::optional<MultiShapeAxisKind> kind() const;
  OffsetAxis* inner_offset_axis_mut();
  // The packing key a pack alias refers to: `LabelStride` {label, packed
  // stride}.
  std::optional<AxisTag> pack_alias_tag() const;
  // The tag under which the axis is registered in a packing.
  AxisTag packing_key() const;

  // -- Sizes and margins ----------------------------------------------------

  // The whole run, padding included.
  std::uint64_t size() const;
  // The data part of the run.
  std::uint64_t valid_size() const;
  // Padding before, respectively after, the data (0 unless a `Packdram`).
  std::uint64_t left_margin() const;
  std::uint64_t right_margin() const;
  // The run without the axis's own lpad and rpad.
  std::uint64_t unpadded_size() const;
  SymExpr sym_valid_size() const;
  SymExpr sym_size() const;
  // The size field of the single inner axis; aborts without one.
  std::uint64_t& valid_size_mut();
  const std::uint64_t& valid_size_ref() const;
  bool has_padding() const;
  bool is_padding_only() const;
  // Size 1, no aliases, offset 0.
  bool is_trivial() const;

  // -- Aliases and marks ----------------------------------------------------

  MultiShapeAxis with_only_outer_alias(AxisTagLabel label) &&;
  MultiShapeAxis with_inner_alias(AxisTagLabel label) &&;
  MultiShapeAxis with_outer_and_inner_alias(AxisTagLabel label) &&;
  void add_outer_and_inner_alias(AxisTagLabel label);
  MultiShapeAxis with_outer_aliases_of(const MultiShapeAxis& other) &&;
  MultiShapeAxis with_inner_aliases_of(const MultiShapeAxis& other) &&;
  // Removes every named alias with this text, here and, through `Packdram`
  // sub-shapes, deeper; marks stay.
  void remove_alias(std::string text);
  void clear_named_aliases();
  void set_outer_mark(bool flag);
  MultiShapeAxis with_inner_mark(bool flag) &&;
  MultiShapeAxis with_marks(bool flag) &&;
  void set_marks_deep(bool flag);
  bool has_inner_mark() const;
  bool has_alias(std::string_view text, bool deep) const;
  // Distinct aliases in ascending alias order.
  void dedup_aliases();

  // -- Slicing, padding and alignment (slicing.cpp) -------------------------
  //
  // Arithmetic on positions wraps; a range end that would pass 2^64 is cut
  // at the end of the axis. After an error report the axis (and the packing)
  // may be changed part-way: callers drop them.

  // Keeps [start, start + length); at least one position must remain.
  base::Result<void> slice(Packing* packing, std::uint64_t start, std::uint64_t length);
  // Adds padding before and after; a non-`Packdram` is wrapped first unless
  // both are 0.
  void pad(std::uint64_t left, std::uint64_t right);
  // Pads to the next multiple of `alignment` (0 aborts).
  void align_up(std::uint64_t alignment);

  // -- Reshaping (reshape.cpp) ----------------------------------------------

  // Folds a `Packdram` holding one axis into that axis (pads and aliases
  // carried over), unless both carry aliases.
  void collapse();
  void add_lpad(std::uint64_t n);
  // A `Packdram` of the axes, sliced to [stride * start, stride * (start +
  // len)), strided by `stride` and collapsed. Errors abort.
  static MultiShapeAxis packdram_slice(std::vector<MultiShapeAxis> axes, Packing* packing, std::uint64_t stride,
                                       std::uint64_t start, std::uint64_t len);
  static MultiShapeAxis packdram_slice_one(MultiShapeAxis axis, Packing* packing, std::uint64_t stride,
                                           std::uint64_t start, std::uint64_t len);
  // `Packdram` {0, [], n - 1}; n = 0 aborts.
  static MultiShapeAxis padding_axis(std::uint64_t n);
  // Merges `inner` into this (outer) axis; gives back what could not be
  // merged.
  std::optional<MultiShapeAxis> try_merge(MultiShapeAxis inner, Packing& packing);
  // The axes a `Packdram` stands for once its packing is pointless.
  static std::vector<MultiShapeAxis> unpack(MultiShapeAxis axis);
  // [outer padding, the axis] when the axis's right margin is whole repeats
  // of its data span; else [the axis].
  static base::Result<std::vector<MultiShapeAxis>> split_off_padding(MultiShapeAxis axis, Packing* packing);

  // -- Pack aliases and normalisation (reshape.cpp) -------------------------

  // A pack alias of factor 1 whose packing entry exists and whose range
  // reaches the end of that entry's data.
  bool is_resolvable_pack_alias(const Packing& packing) const;
  // Whether the axis or one nested in it is a pack alias of `tag`.
  bool contains_pack_alias_of(const AxisTag& tag) const;
  // The tags of the axes this axis stands for, through the packing, and its
  // valid size.
  std::pair<std::vector<AxisTag>, std::uint64_t> leaf_tags(const Packing& packing) const;
  // Resolves pack aliases (removing their entries), normalises nested lists,
  // factors dense windows out of an `UnSlide`, then collapses.
  void normalize(Packing& packing);

  // -- Striding and splitting (slicing.cpp) ---------------------------------

  // The axis keeps the outer positions of a stride s; gives the axes now
  // inside it, outermost first. With `drop_inner` the positions between the
  // steps may be dropped instead of packed.
  base::Result<std::vector<MultiShapeAxis>> stride_by(Packing* packing, std::uint64_t s, bool drop_inner);
  // Splits by `inner_size`: this axis becomes the inner part and the outer
  // part is returned. The aliases labelled in `drop` are removed first; the
  // part labels name the cut from each side.
  base::Result<MultiShapeAxis> split(std::uint64_t inner_size, Packing* packing, std::span<const std::string> drop,
                                     std::optional<AxisTagLabel> outer_label,
                                     std::optional<AxisTagLabel> inner_label);
  // Turns every axis whose tag the packing covers into a pack alias.
  void mark_pack_aliases(const Packing& packing);

  // -- Comparison and forms -------------------------------------------------

  NPU_RECORD_HOOKS(MultiShapeAxis)
};

namespace detail {
// The out-of-line parts of `MultiShapeAxis::slice`: the refusal text and the
// variants other than `Axis`.
base::Result<void> slice_refused(std::uint64_t s, std::uint64_t start, std::uint64_t right);
base::Result<void> slice_nested(MultiShapeAxis& axis, Packing* packing, std::uint64_t start, std::uint64_t length,
                                std::uint64_t right);
}  // namespace detail

// The slice of a plain `Axis` is a few instructions and is called in loops, so
// it stays inline. The kept positions are start .. min(start + length, size)
// - 1, the sum saturating; right is what is cut after them, and an empty
// range (start + right >= size) is refused.
inline base::Result<void> MultiShapeAxis::slice(Packing* packing, std::uint64_t start, std::uint64_t length) {
  std::uint64_t end;
  if (__builtin_add_overflow(start, length, &end)) end = ~std::uint64_t{0};
  if (auto* plain = get_if<Axis>()) [[likely]] {
    OffsetAxis& a = plain->axis;
    // The range inside the axis and the range past its end are apart, so
    // that the common one does not wait for the old size.
    if (end <= a.size) [[likely]] {
      if (start >= end) [[unlikely]] {
        return detail::slice_refused(a.size, start, a.size - end);
      }
      a.offset += start;
      a.size = end - start;
      return {};
    }
    if (start >= a.size) [[unlikely]] {
      return detail::slice_refused(a.size, start, 0);
    }
    a.offset += start;
    a.size -= start;
    return {};
  }
  const std::uint64_t s = size();
  const std::uint64_t kept_end = end < s ? end : s;
  if (start >= kept_end) return detail::slice_refused(s, start, s - kept_end);
  return detail::slice_nested(*this, packing, start, length, s - kept_end);
}

// True when every axis is a `Packdram` whose axes are all pack (an empty
// list is).
bool all_pack(const std::vector<MultiShapeAxis>& axes);
// `LabelStride` {"dummy", 1} for an all-pack list; otherwise the label "[",
// the packing keys of the axes that are not padding-only joined by ",", "]",
// with stride 1.
AxisTag packed_list_tag(const std::vector<MultiShapeAxis>& axes);

// Normalises every axis, unpacks them and joins neighbours into canonical
// form (reshape.cpp); linear in the list length.
void unpack_axes(std::vector<MultiShapeAxis>& axes, Packing& packing);
std::vector<MultiShapeAxis> normalize_axes(std::vector<MultiShapeAxis> axes, Packing& packing);
// Appends `sequence` to `axes`, merging into the last axis where possible and
// dropping trivial axes; the last axis is normalised after every step. An
// empty `axes` aborts at the first axis of the sequence.
std::vector<MultiShapeAxis> merge_append_axes(std::vector<MultiShapeAxis> axes, std::vector<MultiShapeAxis> sequence,
                                              Packing& packing);

// ---------------------------------------------------------------------------
// Packing and the shape.

using PackingMap = std::map<AxisTag, MultiShapeAxis, std::less<>>;

// The packed contents `PackAlias` axes refer to, ordered by tag.
// JSON {"map":[{"key":tag,"value":axis},...]}.
struct Packing {
  PackingMap map;
  NPU_FIELDS(Packing, map)
  friend bool operator==(const Packing&, const Packing&) = default;
  NPU_JSON_HOOKS(Packing)

  // -- Upkeep (classes.cpp) ---------------------------------------------------

  // Registers the axis under its packing key and gives the key; a different
  // axis already under that key is an error.
  base::Result<AxisTag> register_axis(MultiShapeAxis axis);
  // Re-keys the entry under `key` (which must exist) when it is a `Packdram`
  // of one axis: gives the new key, or nothing for any other entry.
  base::Result<std::optional<AxisTag>> reregister(const AxisTag& key);
  // The key with `tag`'s label and the largest stride not above its stride.
  std::optional<AxisTag> nearest_entry(const AxisTag& tag) const;
};

// The axes of each level, in insertion order.
using ClassMap = tsl::ordered_map<AxisClass, std::vector<MultiShapeAxis>>;

// The axis list of one class with the shape's packing.
struct ClassEntry {
  std::vector<MultiShapeAxis>& axes;
  Packing& packing;
};

// A range of positions in a class: [first, end).
struct PositionRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  static PositionRange inclusive(std::uint64_t first, std::uint64_t last);
  static PositionRange half_open(std::uint64_t first, std::uint64_t end) { return {first, end}; }
};

struct MultiShape {
  ClassMap shape;
  Packing packing;
  std::uint64_t tail_alignment = 0;
  CalculationBufferConfig calculation_buffer_config = CalculationBufferConfig::NoConfig;

  // The same classes in the same order with equal axis lists, and equal
  // packings; `tail_alignment` and `calculation_buffer_config` take no part.
  friend bool operator==(const MultiShape& a, const MultiShape& b);
  // The one-line printed form; the debug form is the same text.
  NPU_RECORD_HOOKS(MultiShape)
  // Read in place, so that a record holding shapes moves none of them.
  NPU_JSON_READ_INTO_HOOK(MultiShape)

  // -- Class access (classes.cpp) ---------------------------------------------

  // The class's axes and the packing; an absent class is the error
  // "axis_class <class> is not member of shape <printed shape>".
  base::Result<ClassEntry> class_entry(AxisClass cls);
  // The class's axes; empty when the class is absent.
  std::span<const MultiShapeAxis> axes(AxisClass cls) const;

  // -- Packing upkeep and normal form (classes.cpp) ---------------------------
  //
  // Every operation naming a class fails with the class error, before any
  // change, when the class is absent.

  bool references_pack_key(const AxisTag& key) const;
  // Replaces the axes of the range (clamped to the list) by their normal form
  // and drops the packing entries no axis refers to.
  base::Result<void> merge_range(AxisClass cls, PositionRange range);
  // Merges the positions i - 1 to i + 1.
  base::Result<void> merge_around(AxisClass cls, std::uint64_t i);
  base::Result<void> normalize_class(AxisClass cls);
  // Drops every named alias (marks stay) and normalises every class.
  base::Result<void> canonicalize();
  base::Result<void> split_off_paddings(AxisClass cls);
  // Re-keys the entries the class's pack aliases refer to, renames the
  // aliases to match, then normalises the class.
  base::Result<void> resolve_pack_aliases(AxisClass cls);
  base::Result<void> resolve_all_pack_aliases();

 private:
  void prune_packing();
};

// ---------------------------------------------------------------------------
// Leaf axes: a MultiShape read as a flat list of axes.
//
// The leaves of a list, in list order: a `Packdram` stands for the leaves of
// its sub-shape (its padding gives none, so a padding-only pack gives none);
// `Axis`, `SymAxis` and `UnSlide` are their own leaves (windows are not
// expanded). The results borrow from the list or shape given.

std::vector<const MultiShapeAxis*> leaf_axes_of_list(std::span<const MultiShapeAxis> axes);
// None gives no leaves.
std::vector<const MultiShapeAxis*> leaf_axes_of(const MultiShapeAxis* axis);
// The leaves of the classes named, in the order of `classes` (a class named
// twice is taken once; a class the shape lacks gives nothing).
std::vector<const MultiShapeAxis*> leaf_axes(const MultiShape& shape, std::span<const AxisClass> classes);

// One axis seen as a plain tagged axis. The tag: a `Tile` axis labelled "#"
// is `Broadcast`, a padding-only pack `Dummy`, a `SymAxis` keeps its own tag,
// any other axis takes the tag of its `label_stride_tag`. The size: the
// padded size of a padding-only pack, the valid size of any other axis (a
// symbolic one must be a constant).
axis::AxisTag tagged_axis_tag(const MultiShapeAxis& axis);
axis::TaggedAxis tagged_axis(const MultiShapeAxis& axis);

}  // namespace npu::multishape
