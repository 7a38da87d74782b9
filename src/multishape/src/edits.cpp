// MultiShape: lookups and edits by alias label, edits by position, and the
// construction from (class, axes) pairs.
#include "npu/multishape/edits.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "steps.hpp"

namespace npu::multishape {

namespace {

// Shared by the Result-returning lookups below, so that a missing alias is reported with the same
// text by each of them.
[[gnu::cold]] base::Error not_found(std::string_view label) { return NPU_ERR("cannot find {}", label); }

// The first axis carrying the label itself, every axis of a list before the
// lists nested in it. The index is made once, at the match, `depth + 1` long;
// each level on the way back fills in its own position.
std::optional<DeepIndex> search_alias(std::span<const MultiShapeAxis> axes, std::string_view label,
                                      std::size_t depth) {
  // This level is tested in full before any nested list is opened. A match at depth 2, position 3
  // makes an index of three elements with index[2] = 3; slots 0 and 1 are written by the callers
  // as the recursion unwinds.
  for (std::size_t k = 0; k < axes.size(); ++k) {
    if (axes[k].has_alias(label, false)) {
      DeepIndex index(depth + 1);
      index[depth] = k;
      return index;
    }
  }
  // A label on a later axis of this level wins over one nested in an earlier axis: for [A(x), x]
  // the result is {1}, not {0, 0}.
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const std::vector<MultiShapeAxis>* inner = nested_list(axes[k]);
    if (inner == nullptr) continue;
    // If the label sits only inside axis 2, at inner position 0, the inner call sets the second
    // element to 0 and this level sets the first to 2, giving {2, 0}.
    if (auto found = search_alias(*inner, label, depth + 1)) {
      (*found)[depth] = k;
      return found;
    }
  }
  return std::nullopt;
}

// The view points at the caller's variable and holds no copy, so it must not outlive `position`.
DeepIndexView one_position(const std::uint64_t& position) { return DeepIndexView(&position, 1); }

// The list that holds the axis an index addresses; the index was resolved
// before, so the walk cannot fail.
std::vector<MultiShapeAxis>& list_holding(MultiShape& shape, AxisClass cls, DeepIndexView index) {
  // Everything but the last element names the list, so a one-element index gives the class's own
  // top-level list. The index must not be empty, because size() - 1 would wrap around.
  auto list = sub_shape_at(shape, cls, index.first(index.size() - 1));
  if (!list) abort_with(list.error());
  return list->axes;
}

// Fills the map, optionally marks the axes, then normalizes class by class. There is no Result to
// return, so a failing normalization aborts.
MultiShape build_from_classes(std::vector<ClassAxes> classes, bool marked) {
  MultiShape shape;
  shape.tail_alignment = 8;
  // A class that appears twice keeps the axes of its last pair, since the later assignment
  // overwrites the earlier one.
  for (auto& [cls, axes] : classes) shape.shape.insert_or_assign(cls, std::move(axes));
  // Marks go on before normalization, so that normalize_class already works on marked axes.
  if (marked) {
    for (auto it = shape.shape.begin(); it != shape.shape.end(); ++it) {
      for (auto& axis : it.value()) axis.set_marks_deep(true);
    }
  }
  for (auto it = shape.shape.begin(); it != shape.shape.end(); ++it) {
    if (auto r = shape.normalize_class(it->first); !r) abort_with(r.error());
  }
  return shape;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lookups by label.

PositionedAxis position_of_alias(const MultiShape& shape, AxisClass cls, std::string_view label) {
  const auto axes = shape.axes(cls);
  for (std::size_t k = 0; k < axes.size(); ++k) {
    // The first match wins. The pointer refers into the shape's own list, so it goes stale once
    // axes are inserted into or erased from that list.
    if (axes[k].has_alias(label, false)) return PositionedAxis{k, &axes[k]};
  }
  // Absence shows as a null axis, not as a special position; callers must test `axis` before they
  // use the position.
  return PositionedAxis{};
}

base::Result<PositionedAxis> find_axis_by_alias(const MultiShape& shape, AxisClass cls, std::string_view label) {
  PositionedAxis found = position_of_alias(shape, cls, label);
  if (found.axis == nullptr) return base::Unexpected(not_found(label));
  return found;
}

std::optional<AliasHit> position_of_alias_deep(MultiShape& shape, AxisClass cls, std::string_view label) {
  // The class error of an absent class is not wanted here, so the map is
  // searched directly.
  auto it = shape.shape.find(cls);
  if (it == shape.shape.end()) return std::nullopt;
  auto& axes = it.value();
  for (std::size_t k = 0; k < axes.size(); ++k) {
    // The search also looks inside the axis, but the hit is the top-level axis that contains the
    // label. An alias nested in axis 2 gives position 2; alias_deep_index gives the full path
    // instead.
    if (axes[k].has_alias(label, true)) return AliasHit{axes[k], k, shape.packing};
  }
  return std::nullopt;
}

base::Result<AliasHit> find_axis_by_alias_deep(MultiShape& shape, AxisClass cls, std::string_view label) {
  auto found = position_of_alias_deep(shape, cls, label);
  if (!found) return base::Unexpected(not_found(label));
  // The hit refers to the axis and the packing inside the shape, so changes made through it change
  // the shape. Inserting or erasing axes in the class can invalidate it.
  return *found;
}

// Depth starts at 0, so the index is as long as the match is deep: one element for a top-level
// axis, two for an axis one list below.
std::optional<DeepIndex> alias_deep_index(const MultiShape& shape, AxisClass cls, std::string_view label) {
  return search_alias(shape.axes(cls), label, 0);
}

base::Result<DeepIndex> find_alias_deep_index(const MultiShape& shape, AxisClass cls, std::string_view label) {
  auto found = alias_deep_index(shape, cls, label);
  if (!found) return base::Unexpected(not_found(label));
  return std::move(*found);
}

std::optional<DeepAxisHit> find_axis_by_alias_label(std::span<const IndexedAxisList> entries,
                                                    std::string_view label) {
  // Entries are tried in the order given and nested lists are not opened, so an inner list is
  // searched only if it has an entry of its own.
  for (const IndexedAxisList& entry : entries) {
    for (std::size_t k = 0; k < entry.axes.size(); ++k) {
      if (!entry.axes[k].has_alias(label, false)) continue;
      // The result is the path of the list followed by the position in it: an entry at {2} with a
      // match at 1 gives {2, 1}.
      DeepIndex index = entry.index;
      index.push_back(k);
      return DeepAxisHit{std::move(index), &entry.axes[k]};
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Edits by label.

base::Result<void> remove_alias(MultiShape& shape, AxisClass cls, std::string_view label) {
  ClassEntry entry = NPU_TRY(shape.class_entry(cls));
  std::vector<std::uint64_t> positions;
  // This pass only strips the label and notes where it was. Merging waits until the walk is over,
  // because a merge changes the list that the loop is indexing.
  for (std::size_t k = 0; k < entry.axes.size(); ++k) {
    if (!entry.axes[k].has_alias(label, true)) continue;
    entry.axes[k].remove_alias(std::string(label));
    positions.push_back(k);
  }
  // Each merge may shorten the list; the later positions are still those
  // noted above, as the callers expect.
  for (const std::uint64_t p : positions) NPU_TRY(shape.merge_around(cls, p));
  // A label that no axis carries is not an error: nothing is merged and the call succeeds. pack
  // relies on this when it clears temporary labels that it may not have placed.
  return {};
}

base::Result<std::pair<DeepIndex, MultiShapeAxis>> take_axis_by_alias(MultiShape& shape, AxisClass cls,
                                                                      std::string_view label) {
  // The label is resolved before anything is changed, so a missing label leaves the shape as it
  // was.
  DeepIndex index = NPU_TRY(find_alias_deep_index(shape, cls, label));
  ClassEntry list = NPU_TRY(sub_shape_at(shape, cls, DeepIndexView(index).first(index.size() - 1)));
  const auto at = list.axes.begin() + static_cast<std::ptrdiff_t>(index.back());
  // The axis is moved out before the erase destroys its slot. No merge follows, so the neighbours
  // stay separate, and the returned index tells the caller where the axis had been.
  MultiShapeAxis taken = std::move(*at);
  list.axes.erase(at);
  return std::pair(std::move(index), std::move(taken));
}

base::Result<void> pad_axis_by_alias(MultiShape& shape, AxisClass cls, std::string_view label, std::uint64_t left,
                                     std::uint64_t right) {
  // The deep index lets the padding reach a nested axis. Unlike slice_axis_by_alias, this edit
  // does not merge the neighbours afterwards.
  const DeepIndex index = NPU_TRY(find_alias_deep_index(shape, cls, label));
  AxisEntry entry = NPU_TRY(axis_at_mut(shape, cls, index));
  entry.axis.pad(left, right);
  return {};
}

base::Result<void> slice_axis_by_alias(MultiShape& shape, AxisClass cls, std::string_view label,
                                       std::uint64_t start, std::uint64_t length) {
  const DeepIndex index = NPU_TRY(find_alias_deep_index(shape, cls, label));
  return slice_axis_at(shape, cls, index, start, length);
}

// ---------------------------------------------------------------------------
// Edits by position.

base::Result<void> insert_axis_at(MultiShape& shape, AxisClass cls, DeepIndexView index, MultiShapeAxis axis) {
  // The last element is the insertion position and the ones before it name the list, so an empty
  // index has no meaning and aborts.
  if (index.empty()) base::unwrap_none();
  ClassEntry list = NPU_TRY(sub_shape_at(shape, cls, index.first(index.size() - 1)));
  const std::uint64_t at = index.back();
  // A position equal to the length is allowed and appends: a list of 3 axes accepts 0 to 3. A
  // larger one panics and is not returned as an error.
  if (at > list.axes.size()) {
    base::panic(fmt::format("insertion index (is {}) should be <= len (is {})", at, list.axes.size()));
  }
  // Nothing is merged here, so a marker axis inserted by pack stays an entry of its own until pack
  // removes its label.
  list.axes.insert(list.axes.begin() + static_cast<std::ptrdiff_t>(at), std::move(axis));
  return {};
}

base::Result<void> insert_axis_at(MultiShape& shape, AxisClass cls, std::int32_t position, MultiShapeAxis axis) {
  return insert_axis_at(shape, cls, deep_index_of(position), std::move(axis));
}

base::Result<void> insert_axis_at(MultiShape& shape, AxisClass cls, std::uint64_t position, MultiShapeAxis axis) {
  // The view borrows the parameter `position`, which lives until the inner call returns.
  return insert_axis_at(shape, cls, one_position(position), std::move(axis));
}

base::Result<void> split_axis_at(MultiShape& shape, AxisClass cls, DeepIndexView index, std::uint64_t inner_size,
                                 std::span<const std::string> drop, std::optional<AxisTagLabel> outer_label,
                                 std::optional<AxisTagLabel> inner_label) {
  AxisEntry entry = NPU_TRY(axis_at_mut(shape, cls, index));
  // split leaves the inner part in the existing slot and hands back the outer part. Size 12 with
  // inner_size 4 leaves 4 in place and returns 3.
  MultiShapeAxis outer =
      NPU_TRY(entry.axis.split(inner_size, &entry.packing, drop, std::move(outer_label), std::move(inner_label)));
  // The outer part goes in at the old position and pushes the inner part one place back: an axis
  // at k becomes outer at k and inner at k + 1. The insertion may reallocate the list, so `entry`
  // must not be used after it.
  auto& list = list_holding(shape, cls, index);
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(index.back()), std::move(outer));
  return {};
}

base::Result<void> slice_axis_at(MultiShape& shape, AxisClass cls, DeepIndexView index, std::uint64_t start,
                                 std::uint64_t length) {
  AxisEntry entry = NPU_TRY(axis_at_mut(shape, cls, index));
  NPU_TRY(entry.axis.slice(&entry.packing, start, length));
  // Merging works on top-level positions, so for a nested axis it is the enclosing top-level axis,
  // index.front(), whose surroundings are merged.
  return shape.merge_around(cls, index.front());
}

base::Result<void> replace_axis_at(MultiShape& shape, AxisClass cls, std::uint64_t position, MultiShapeAxis axis,
                                   bool keep_aliases) {
  AxisEntry entry = NPU_TRY(axis_at_mut(shape, cls, one_position(position)));
  // The old axis's aliases have to be copied onto the replacement before the next assignment
  // overwrites them.
  if (keep_aliases) axis = std::move(axis).with_inner_aliases_of(entry.axis).with_outer_aliases_of(entry.axis);
  entry.axis = std::move(axis);
  return {};
}

base::Result<void> rewrite_axis_at(MultiShape& shape, AxisClass cls, std::uint64_t position) {
  // The value is read through the const access first, so the write-back restores exactly that
  // value whatever the mutable access does to the entry.
  MultiShapeAxis copy = *NPU_TRY(axis_at(shape, cls, one_position(position)));
  AxisEntry entry = NPU_TRY(axis_at_mut(shape, cls, one_position(position)));
  entry.axis = std::move(copy);
  return {};
}

base::Result<void> remove_axes(MultiShape& shape, AxisClass cls, std::span<const MultiShapeAxis> axes) {
  ClassEntry entry = NPU_TRY(shape.class_entry(cls));
  // Axes are matched by value, so each top-level duplicate of a listed axis goes too, while nested
  // axes are not looked at. `axes` must not view this same list, because erase_if shifts the
  // elements while they are being compared.
  std::erase_if(entry.axes, [&](const MultiShapeAxis& a) { return std::ranges::find(axes, a) != axes.end(); });
  return {};
}

base::Result<void> splice_axes_at(MultiShape& shape, AxisClass cls, DeepIndexView index, std::uint64_t start,
                                  std::uint64_t end, std::vector<MultiShapeAxis> axes) {
  // Here the index names the list itself, not an axis in it as in insert_axis_at. An empty index
  // is the class's top-level list.
  ClassEntry list = NPU_TRY(sub_shape_at(shape, cls, index));
  if (start > end) base::panic(fmt::format("slice index starts at {} but ends at {}", start, end));
  if (end > list.axes.size()) {
    base::panic(fmt::format("range end index {} out of range for slice of length {}", end, list.axes.size()));
  }
  const std::uint64_t n = axes.size();
  // The erase gives the place where the replacements belong. With start == end nothing is erased
  // and the call is a pure insertion.
  const auto at = list.axes.erase(list.axes.begin() + static_cast<std::ptrdiff_t>(start),
                                  list.axes.begin() + static_cast<std::ptrdiff_t>(end));
  list.axes.insert(at, std::make_move_iterator(axes.begin()), std::make_move_iterator(axes.end()));
  // The range takes in the new axes and the one behind them: three axes spliced in at 2 fill 2 to
  // 4, and positions 2 to 5 are merged. The saturating sum keeps a huge start from wrapping.
  if (index.empty()) return shape.merge_range(cls, PositionRange::inclusive(start, saturating_add(start, n)));
  // For a nested list only the top-level axis that contains it is merged.
  return shape.merge_range(cls, PositionRange::inclusive(index.front(), index.front()));
}

// ---------------------------------------------------------------------------
// Construction.

MultiShape from_classes(std::vector<ClassAxes> classes) { return build_from_classes(std::move(classes), false); }

MultiShape from_classes_marked(std::vector<ClassAxes> classes) {
  return build_from_classes(std::move(classes), true);
}

void adopt_packing(MultiShape& shape, const Packing& packing) {
  for (auto it = shape.shape.begin(); it != shape.shape.end(); ++it) {
    // Only the axes already in the shape are marked; the adopted packing entries are copied in
    // below as they are.
    for (auto& axis : it.value()) axis.mark_pack_aliases(packing);
  }
  // On a key that both packings have, the adopted entry replaces the old one; other entries of the
  // shape stay.
  for (const auto& [key, value] : packing.map) shape.packing.map.insert_or_assign(key, value);
}

// ---------------------------------------------------------------------------
// Conversions from tagged and strided axes.

MultiShapeAxis from_tag_conversion(axis::LabelOrigin origin, std::uint64_t position, axis::TaggedAxis tagged) {
  // `tag` refers into `tagged`, so it must not be read again once a case has moved tagged.tag
  // away.
  const AxisTag& tag = tagged.tag;
  switch (tag.kind()) {
    // An untagged axis gets a label made from its origin and position, with stride 1. This is the
    // only case that uses `position`.
    case axis::AxisTagKind::None:
      return MultiShapeAxis::axis(MultiShapeAxisKind::orig(),
                                  AxisTag::label_stride_of(axis::anonymous_label(origin, position), 1), 0, tagged.size);
    case axis::AxisTagKind::Label:
      return MultiShapeAxis::axis(MultiShapeAxisKind::orig(), AxisTag::label_stride_of(tag.label(), 1), 0, tagged.size);
    case axis::AxisTagKind::LabelStride:
    case axis::AxisTagKind::SparseLabelStride:
      return MultiShapeAxis::axis(MultiShapeAxisKind::orig(), std::move(tagged.tag), 0, tagged.size);
    // A broadcast is stored as a tile axis labelled "#"; tagged_axis_tag recognizes just this pair
    // and turns it back into a broadcast tag.
    case axis::AxisTagKind::Broadcast:
      return MultiShapeAxis::axis(MultiShapeAxisKind::tile(), AxisTag::label_stride_of("#", 1), 0, tagged.size);
    // A dummy axis becomes pure padding of the same size, which tagged_axis_tag reads back as
    // dummy.
    case axis::AxisTagKind::Dummy:
      return MultiShapeAxis::padding_axis(tagged.size);
    case axis::AxisTagKind::LabelSymbolicStride:
      break;
  }
  base::todo();
}

MultiShapeAxis from_dynamic_tag_conversion(axis::LabelOrigin origin, std::uint64_t position,
                                           axis::DynamicTaggedAxis tagged) {
  const AxisTag& tag = tagged.tag;
  switch (tag.kind()) {
    case axis::AxisTagKind::None:
      return MultiShapeAxis::sym_axis(axis::anonymous_label(origin, position), SymExpr::constant(1),
                                      std::move(tagged.size));
    case axis::AxisTagKind::Label:
      return MultiShapeAxis::sym_axis(tag.label(), SymExpr::constant(1), std::move(tagged.size));
    // Numeric and symbolic strides share one path: sym_stride must give an expression for both,
    // and the unwrap aborts if it does not.
    case axis::AxisTagKind::LabelStride:
    case axis::AxisTagKind::LabelSymbolicStride:
      return MultiShapeAxis::sym_axis(tag.label(), base::unwrap(tag.sym_stride()), std::move(tagged.size));
    case axis::AxisTagKind::Dummy:
      base::panic("not implemented: dummy axis is not supported in axis of symbolic");
    case axis::AxisTagKind::SparseLabelStride:
      base::panic("not implemented: sparse_label_stride is not supported in axis of symbolic");
    case axis::AxisTagKind::Broadcast:
      break;
  }
  base::panic("not implemented: broadcast is not supported in axis of symbolic");
}

namespace {

template <class Axis, class Convert>
MultiShape from_axes_of_one_class(std::vector<Axis> axes, bool plain, AxisClass cls, Convert&& convert) {
  std::vector<MultiShapeAxis> converted;
  converted.reserve(axes.size());
  // The position in the list is passed on so that an anonymous label can be built from it.
  for (std::size_t k = 0; k < axes.size(); ++k)
    converted.push_back(convert(axis::LabelOrigin::from_tagged_shape, k, std::move(axes[k])));
  std::vector<ClassAxes> classes;
  classes.emplace_back(cls, std::move(converted));
  // The flag is inverted on the way: plain == false picks the marked construction.
  MultiShape out = plain ? from_classes(std::move(classes)) : from_classes_marked(std::move(classes));
  // Replaces the tail alignment of 8 that build_from_classes sets.
  out.tail_alignment = 1;
  return out;
}

}  // namespace

MultiShape from_tagged_axes(std::vector<axis::TaggedAxis> axes, bool plain, AxisClass cls) {
  return from_axes_of_one_class(std::move(axes), plain, cls, from_tag_conversion);
}

MultiShape from_dynamic_tagged_axes(std::vector<axis::DynamicTaggedAxis> axes, bool plain, AxisClass cls) {
  return from_axes_of_one_class(std::move(axes), plain, cls, from_dynamic_tag_conversion);
}

MultiShape strided_shape_to_multi_shape(std::span<const axis::StridedAxis> axes, bool marks) {
  std::vector<MultiShapeAxis> converted;
  converted.reserve(axes.size());
  // Marks are decided axis by axis here, which is why the unmarked construction is used below.
  for (const axis::StridedAxis& a : axes) converted.push_back(MultiShapeAxis::from_strided_axis(a, marks));
  std::vector<ClassAxes> classes;
  classes.emplace_back(AxisClass::InSlice, std::move(converted));
  MultiShape out = from_classes(std::move(classes));
  out.tail_alignment = 8;
  out.calculation_buffer_config = CalculationBufferConfig::TileAsStrideZero;
  return out;
}

std::vector<axis::TaggedAxis> leaf_tagged_axes(std::span<const MultiShapeAxis> axes) {
  std::vector<axis::TaggedAxis> out;
  for (const MultiShapeAxis& a : axes) {
    const std::vector<const MultiShapeAxis*> leaves = leaf_axes_of(&a);
    // A Packdram without inner axes has no leaves. It is then reported as itself, so that each
    // input axis yields at least one tagged axis.
    if (leaves.empty()) {
      out.push_back(tagged_axis(a));
      continue;
    }
    for (const MultiShapeAxis* leaf : leaves) out.push_back(tagged_axis(*leaf));
  }
  return out;
}

void substitute_axes(std::vector<MultiShapeAxis>& axes, const AxisSubstitution& substitution) {
  for (MultiShapeAxis& axis : axes) {
    for (const auto& [from, to] : substitution) {
      if (axis == from) {
        axis = to;
        // Only the first matching pair applies and its result is not looked up again: with A to B
        // and B to C, an A becomes B, not C.
        break;
      }
    }
  }
}

std::vector<MultiShapeAxis> reducible_axes(std::span<const MultiShapeAxis> axes, std::uint64_t& counter) {
  std::vector<MultiShapeAxis> out;
  out.reserve(axes.size());
  for (const MultiShapeAxis& axis : axes) {
    const std::string label = "REDUCIBLE<" + std::to_string(counter) + ">";
    // The counter belongs to the caller, so labels stay distinct across calls that share it.
    // Starting at 5, two axes get REDUCIBLE<5> and REDUCIBLE<6> and leave the counter at 7;
    // overflow aborts.
    counter = base::unwrap(base::checked_add(counter, std::uint64_t{1}));
    // Only the size is carried over; the tag and aliases of the source axis are dropped.
    out.push_back(MultiShapeAxis::axis(MultiShapeAxisKind::orig(),
                                       AxisTag::label_stride_of(AxisTagLabel(std::string_view(label)), 1), 0,
                                       axis.size()));
  }
  return out;
}

}  // namespace npu::multishape
