// MultiShape: lookups and edits by alias label, edits by position, and the
// construction from (class, axes) pairs.
//
// A label matches an alias by its text alone (`Outer` or `Inner` alike). An
// axis carries a label itself through its own aliases, deeply also through
// the axes packed in it (never the windows of an `UnSlide`). Lookups read an
// absent class as an empty list; a label no axis carries is
// "cannot find <label>".
//
// The edits change the shape in place and stop at the first error report,
// leaving what they changed; the lookups they start from fail before any
// change. An empty deep index or a position past the list in
// `insert_axis_at`, and a splice range outside its list, abort.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/multishape/access.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

// -- Lookups by label ----------------------------------------------------------

// The first top-level axis that carries the label itself; `axis` is null (and
// the position meaningless) when none does.
PositionedAxis position_of_alias(const MultiShape& shape, AxisClass cls, std::string_view label);
base::Result<PositionedAxis> find_axis_by_alias(const MultiShape& shape, AxisClass cls, std::string_view label);

// The first top-level axis that carries the label deeply: that top-level
// axis, also when the label sits deeper, open for editing.
struct AliasHit {
  MultiShapeAxis& axis;
  std::uint64_t position;
  Packing& packing;
};
std::optional<AliasHit> position_of_alias_deep(MultiShape& shape, AxisClass cls, std::string_view label);
base::Result<AliasHit> find_axis_by_alias_deep(MultiShape& shape, AxisClass cls, std::string_view label);

// The deep index of the first axis that carries the label itself, searching
// the lists of `sub_shapes_with_indices` in their order: every axis of the
// class's own list before any nested one. Allocates only the index.
std::optional<DeepIndex> alias_deep_index(const MultiShape& shape, AxisClass cls, std::string_view label);
base::Result<DeepIndex> find_alias_deep_index(const MultiShape& shape, AxisClass cls, std::string_view label);

// The first axis, entry by entry and each entry's list in order, that carries
// the label itself: the entry's index extended by the axis's position, and the
// axis. Over `sub_shapes_with_indices` this is the axis `alias_deep_index`
// names.
struct DeepAxisHit {
  DeepIndex index;
  const MultiShapeAxis* axis = nullptr;
};
std::optional<DeepAxisHit> find_axis_by_alias_label(std::span<const IndexedAxisList> entries,
                                                    std::string_view label);

// -- Edits by label --------------------------------------------------------------

// Takes the label off every top-level axis that carries it deeply (and off the
// axes packed in it), then merges around each such position, in increasing
// order, at the positions noted before any merge. An absent class is the
// class error.
base::Result<void> remove_alias(MultiShape& shape, AxisClass cls, std::string_view label);
// Removes the axis `find_alias_deep_index` names from its list (no merge);
// gives the index and the axis.
base::Result<std::pair<DeepIndex, MultiShapeAxis>> take_axis_by_alias(MultiShape& shape, AxisClass cls,
                                                                      std::string_view label);
base::Result<void> pad_axis_by_alias(MultiShape& shape, AxisClass cls, std::string_view label, std::uint64_t left,
                                     std::uint64_t right);
base::Result<void> slice_axis_by_alias(MultiShape& shape, AxisClass cls, std::string_view label,
                                       std::uint64_t start, std::uint64_t length);

// -- Edits by position -------------------------------------------------------------

// Inserts before the axis at the index's last position of the list its other
// positions lead to (appends at the list's end). A 32-bit position is widened
// with its sign.
base::Result<void> insert_axis_at(MultiShape& shape, AxisClass cls, DeepIndexView index, MultiShapeAxis axis);
base::Result<void> insert_axis_at(MultiShape& shape, AxisClass cls, std::int32_t position, MultiShapeAxis axis);
base::Result<void> insert_axis_at(MultiShape& shape, AxisClass cls, std::uint64_t position, MultiShapeAxis axis);
// `MultiShapeAxis::split` of the addressed axis; the outer part goes in just
// before it (no merge).
base::Result<void> split_axis_at(MultiShape& shape, AxisClass cls, DeepIndexView index, std::uint64_t inner_size,
                                 std::span<const std::string> drop, std::optional<AxisTagLabel> outer_label,
                                 std::optional<AxisTagLabel> inner_label);
// Slices the addressed axis, then merges around the index's first position.
base::Result<void> slice_axis_at(MultiShape& shape, AxisClass cls, DeepIndexView index, std::uint64_t start,
                                 std::uint64_t length);
// Puts `axis` at the top-level position; with `keep_aliases` it first takes
// the old axis's named `Inner`, then named `Outer` aliases. No merge.
base::Result<void> replace_axis_at(MultiShape& shape, AxisClass cls, std::uint64_t position, MultiShapeAxis axis,
                                   bool keep_aliases);
// Stores a copy of the axis at the position in its place (the errors of
// `axis_at`, then of `axis_at_mut`).
base::Result<void> rewrite_axis_at(MultiShape& shape, AxisClass cls, std::uint64_t position);
// Removes every axis of the class equal to one of `axes`. No merge.
base::Result<void> remove_axes(MultiShape& shape, AxisClass cls, std::span<const MultiShapeAxis> axes);
// Replaces [start, end) of the list the index leads to by `axes`, then merges:
// the new axes and the one after them for the class's own list, else the
// top-level axis that holds the list.
base::Result<void> splice_axes_at(MultiShape& shape, AxisClass cls, DeepIndexView index, std::uint64_t start,
                                  std::uint64_t end, std::vector<MultiShapeAxis> axes);

// -- Substitutions -------------------------------------------------------------------

// Replacements of whole axes: (from, to) pairs; the first pair whose `from`
// equals an axis applies.
using AxisSubstitution = std::vector<std::pair<MultiShapeAxis, MultiShapeAxis>>;
// Replaces each axis of the list that a pair names by a copy of its `to`.
void substitute_axes(std::vector<MultiShapeAxis>& axes, const AxisSubstitution& substitution);
// One `Orig` axis `REDUCIBLE<n>_1=(0,size)` per axis, n counted on from
// `counter` (left past the last), size the axis's size with its padding.
std::vector<MultiShapeAxis> reducible_axes(std::span<const MultiShapeAxis> axes, std::uint64_t& counter);

// -- Construction -----------------------------------------------------------------

using ClassAxes = std::pair<AxisClass, std::vector<MultiShapeAxis>>;

// A shape of the pairs in order (a repeated class keeps its first position and
// its last list), an empty packing, `tail_alignment` 8 and `NoConfig`, each
// class normalised. A failing normalisation aborts.
MultiShape from_classes(std::vector<ClassAxes> classes);
// The same with both marks set on every axis, nested ones too, first, so
// normalisation keeps the axes apart.
MultiShape from_classes_marked(std::vector<ClassAxes> classes);
// Turns the axes the packing covers into pack aliases, then copies in every
// entry of `packing` (an adopted key replaces the shape's own).
void adopt_packing(MultiShape& shape, const Packing& packing);

// -- Conversions from tagged and strided axes --------------------------------------
//
// An untagged axis gets the label anonymous_label(origin, position).

// `None` and `Label` tags become `LabelStride` {label, 1}, `LabelStride` and
// `SparseLabelStride` stay (kind `Orig`, offset 0); `Broadcast` is a `Tile`
// axis labelled "#"; `Dummy` a padding-only pack of the size. A
// `LabelSymbolicStride` aborts ("not yet implemented").
MultiShapeAxis from_tag_conversion(axis::LabelOrigin origin, std::uint64_t position, axis::TaggedAxis tagged);
// A `SymAxis` of the label and symbolic stride (Const(1) for `None` and
// `Label`); `Dummy`, `SparseLabelStride` and `Broadcast` abort ("not
// implemented: <what> is not supported in axis of symbolic").
MultiShapeAxis from_dynamic_tag_conversion(axis::LabelOrigin origin, std::uint64_t position,
                                           axis::DynamicTaggedAxis tagged);
// One class of the converted axes (origin `from_tagged_shape`), built by
// `from_classes` when `plain` is set, else by `from_classes_marked`;
// `tail_alignment` 1.
MultiShape from_tagged_axes(std::vector<axis::TaggedAxis> axes, bool plain, AxisClass cls);
MultiShape from_dynamic_tagged_axes(std::vector<axis::DynamicTaggedAxis> axes, bool plain, AxisClass cls);
// One `InSlice` class of `MultiShapeAxis::from_strided_axis` of each axis,
// `tail_alignment` 8, `TileAsStrideZero`; offsets and memory strides are not
// kept.
MultiShape strided_shape_to_multi_shape(std::span<const axis::StridedAxis> axes, bool marks);
// `tagged_axis` of each leaf of each axis (an axis without leaves counts as
// its own), in order.
std::vector<axis::TaggedAxis> leaf_tagged_axes(std::span<const MultiShapeAxis> axes);

}  // namespace npu::multishape
