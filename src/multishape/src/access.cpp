// MultiShape: deep-index lookups, their builders and the read-only queries.
#include "npu/multishape/access.hpp"

#include <algorithm>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"
#include "steps.hpp"

namespace npu::multishape {

namespace {

// The failures of the walkers, made out of line: the success path only
// compares and indexes.
[[gnu::cold]] base::Error empty_index_error() {
  // Reports an index that must not be empty but was; walk_to_axis answers with it before it reads
  // any position.
  return base::Error(base::detail::comparison_failed_text("", "deep_index.is_empty()", true, "false", false, "!="));
}
[[gnu::cold]] base::Error out_of_bounds_error(std::size_t len, std::uint64_t index) {
  return base::Error(base::index_out_of_bounds_text(len, index));
}
// Reports an index that goes on past an axis with no list inside, so positions are left over.
[[gnu::cold]] base::Error nothing_nested_error() {
  return base::Error(base::detail::comparison_failed_text("", "deep_index.is_empty()", false, "true", true, "!="));
}
[[gnu::cold]] base::Error not_a_list_error() {
  return base::Error(
      base::detail::comparison_failed_text("", "axis.is_pack() || axis.is_unslide()", false, "true", true, "!="));
}

// One walk for the const and the mutable lookup.
template <class Axis>
base::Result<Axis*> walk_to_axis(std::span<Axis> axes, DeepIndexView index) {
  // An empty index names a list, not an axis, so it is refused here. The check also makes the read
  // of index[0] below valid.
  if (index.empty()) return base::Unexpected(empty_index_error());
  for (std::size_t k = 0;; ++k) {
    const std::uint64_t p = index[k];
    // Positions are unsigned 64-bit values, so this one comparison also catches a negative
    // position that deep_index_of turned into a huge number.
    if (p >= axes.size()) return base::Unexpected(out_of_bounds_error(axes.size(), p));
    Axis& axis = axes[p];
    // The last position is answered before looking inside the axis, so it may name a leaf as well
    // as a nested axis. With index {2, 0}, the first round enters axes[2] and the second returns
    // the first axis of its inner list.
    if (k + 1 == index.size()) return &axis;
    auto* inner = nested_list(axis);
    if (inner == nullptr) return base::Unexpected(nothing_nested_error());
    // The span now views the inner list, still inside the caller's storage. The pointer returned
    // in the end therefore lasts only as long as that list is not resized or replaced.
    axes = std::span<Axis>(*inner);
  }
}

// Pre-order walk: a list is recorded before the lists inside it, with index holding the path to
// it. For [a, P[b, Q[c]]], where P and Q nest, the paths come out as {}, {1} and {1, 1}.
void append_lists(std::span<const MultiShapeAxis> axes, DeepIndex& index, std::vector<IndexedAxisList>& out) {
  out.push_back(IndexedAxisList{index, axes});
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (const auto* inner = nested_list(axes[i])) {
      index.push_back(i);
      append_lists(*inner, index, out);
      // Restores the path of the current list, so the next sibling does not inherit this position.
      index.pop_back();
    }
  }
}

// Calls `fn` on every leaf of the list in order until it answers true.
template <class Fn>
bool visit_leaves(std::span<const MultiShapeAxis> axes, Fn& fn) {
  for (const auto& axis : axes) {
    // Only packs are entered. An unslide axis is handed to fn as one leaf and its windows are not
    // visited.
    if (axis.is_packdram()) {
      // A true answer is passed up through every level, so no further leaf is visited once fn is
      // satisfied.
      if (visit_leaves(axis.sub_shape_if()->axes, fn)) return true;
    } else if (fn(axis)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Walkers.

base::Result<const MultiShapeAxis*> find_deep_axis(std::span<const MultiShapeAxis> axes, DeepIndexView index) {
  return walk_to_axis(axes, index);
}

base::Result<MultiShapeAxis*> find_deep_axis_mut(std::vector<MultiShapeAxis>& axes, DeepIndexView index) {
  return walk_to_axis(std::span<MultiShapeAxis>(axes), index);
}

// Here each position must lead into a list, the last one included. An empty index therefore gives
// the outer list itself, while {2} gives the list inside axes[2] and fails if that axis is a leaf.
base::Result<std::vector<MultiShapeAxis>*> find_deep_sub_shape(std::vector<MultiShapeAxis>& axes, DeepIndexView index) {
  std::vector<MultiShapeAxis>* list = &axes;
  for (const std::uint64_t p : index) {
    if (p >= list->size()) return base::Unexpected(out_of_bounds_error(list->size(), p));
    auto* inner = nested_list((*list)[p]);
    if (inner == nullptr) return base::Unexpected(not_a_list_error());
    list = inner;
  }
  return list;
}

// ---------------------------------------------------------------------------
// Class lookups.

std::vector<AxisClass> classes(const MultiShape& shape) {
  std::vector<AxisClass> out;
  out.reserve(shape.shape.size());
  for (const auto& [cls, axes] : shape.shape) out.push_back(cls);
  return out;
}

// The pair is a half-open range into the shape's own storage. A class the shape lacks gives two
// equal pointers, thus an empty range.
std::pair<const MultiShapeAxis*, const MultiShapeAxis*> axes_range(const MultiShape& shape, AxisClass cls) {
  const auto axes = shape.axes(cls);
  return {axes.data(), axes.data() + axes.size()};
}

// A missing class reads as an empty list, so a non-empty index fails as out of bounds with length
// 0. axis_at_mut fails earlier for the same input, with the error of class_entry.
base::Result<const MultiShapeAxis*> axis_at(const MultiShape& shape, AxisClass cls, DeepIndexView index) {
  return find_deep_axis(shape.axes(cls), index);
}

base::Result<AxisEntry> axis_at_mut(MultiShape& shape, AxisClass cls, DeepIndexView index) {
  ClassEntry entry = NPU_TRY(shape.class_entry(cls));
  MultiShapeAxis* axis = NPU_TRY(find_deep_axis_mut(entry.axes, index));
  return AxisEntry{*axis, entry.packing};
}

base::Result<ClassEntry> sub_shape_at(MultiShape& shape, AxisClass cls, DeepIndexView index) {
  ClassEntry entry = NPU_TRY(shape.class_entry(cls));
  std::vector<MultiShapeAxis>* list = NPU_TRY(find_deep_sub_shape(entry.axes, index));
  return ClassEntry{*list, entry.packing};
}

// The first entry is the class's own list under the empty index. It is present even for a missing
// or empty class, then with no axes in it.
std::vector<IndexedAxisList> sub_shapes_with_indices(const MultiShape& shape, AxisClass cls) {
  std::vector<IndexedAxisList> out;
  DeepIndex index;
  append_lists(shape.axes(cls), index, out);
  return out;
}

// ---------------------------------------------------------------------------
// Deep-index builders.

DeepIndex push_and_return(DeepIndex index, std::uint64_t position) {
  index.push_back(position);
  return index;
}

// Splits {3, 1} into the parent path {3} and the position 1. An empty index has no last position
// and ends in unwrap_none.
std::pair<DeepIndex, std::uint64_t> split_last_position(DeepIndex index) {
  if (index.empty()) base::unwrap_none();
  const std::uint64_t last = index.back();
  index.pop_back();
  return {std::move(index), last};
}

// A position of -1 becomes 2^64 - 1, which is beyond the size of a real list, so the walkers
// report it as out of bounds instead of wrapping round.
DeepIndex deep_index_of(std::int32_t position) {
  // Sign extension, then the two's-complement reading as unsigned.
  return DeepIndex{static_cast<std::uint64_t>(static_cast<std::int64_t>(position))};
}

DeepIndex deep_index_of_position(std::uint64_t position) { return DeepIndex{position}; }

// ---------------------------------------------------------------------------
// Axis builders.

MultiShapeAxis axis_from_tag_and_size(const AxisTag& tag, std::uint64_t size) {
  // The tag is rebuilt from its label and label stride alone, so the new axis carries the plain
  // label-stride form at offset 0.
  return MultiShapeAxis::axis(MultiShapeAxisKind::orig(), AxisTag::label_stride_of(tag.label(), tag.label_stride()), 0,
                              size);
}

MultiShapeAxis axis_from_tagged_axis(axis::TaggedAxis&& tagged) {
  const axis::TaggedAxis taken = std::move(tagged);
  return axis_from_tag_and_size(taken.tag, taken.size);
}

// Succeeds only if both offset and size resolve to plain integers. The reason for a failure is
// dropped; callers see just an empty optional.
std::optional<OffsetAxis> to_offset_axis(const SymOffsetAxis& axis) {
  auto offset = axis.offset.to_usize();
  if (!offset) return std::nullopt;
  auto size = axis.size.to_usize();
  if (!size) return std::nullopt;
  return OffsetAxis{axis.tag, *offset, *size};
}

// ---------------------------------------------------------------------------
// Queries.

std::size_t num_axes(const MultiShape& shape) {
  // Counts top-level axes: a pack of three axes adds 1, unlike the leaf numbering in leaf_axis_at.
  std::size_t n = 0;
  for (const auto& [cls, axes] : shape.shape) n += axes.size();
  return n;
}

// Multiplies padded sizes, so padding inside packs counts. An empty list gives 1, and so does
// class_volume for a class the shape lacks.
std::uint64_t checked_volume(std::span<const MultiShapeAxis> axes) {
  std::uint64_t v = 1;
  for (const auto& a : axes) v = base::strict_mul(v, a.size());
  return v;
}

std::uint64_t class_volume(const MultiShape& shape, AxisClass cls) { return checked_volume(shape.axes(cls)); }

std::uint64_t in_slice_volume(const MultiShape& shape) { return class_volume(shape, AxisClass::InSlice); }

// Only plain top-level axes of the tile kind count; tiles nested in a pack are passed over. Tile
// 4, orig 8, tile 2 gives 8, and a class without tiles gives 1.
std::uint64_t tile_volume(const MultiShape& shape, AxisClass cls) {
  std::uint64_t v = 1;
  for (const auto& a : shape.axes(cls)) {
    const auto* plain = a.get_if<MultiShapeAxis::Axis>();
    if (plain != nullptr && plain->kind.is_tile()) v = base::strict_mul(v, a.valid_size());
  }
  return v;
}

// The element count over all classes is completed first, and the type converts that total to bytes
// once.
std::uint64_t shape_size_in_bytes(const MultiShape& shape, const element::ElementType& type) {
  std::uint64_t v = 1;
  for (const auto& [cls, axes] : shape.shape) v = base::strict_mul(v, checked_volume(axes));
  return type.codegen_size_in_bytes_with_length(v);
}

// Leaves are numbered through the classes in the shape's order without restarting. If the first
// class has 2 leaves and the second 3, then i = 3 is the second leaf of the second class.
const MultiShapeAxis& leaf_axis_at(const MultiShape& shape, axis::AxisIndex i) {
  const MultiShapeAxis* found = nullptr;
  std::size_t seen = 0;
  auto pick = [&](const MultiShapeAxis& leaf) {
    // The counter moves on for each leaf visited, so when nothing matches it equals the total
    // number of leaves, which the out-of-bounds report below uses as the length.
    if (seen++ == i.value) found = &leaf;
    return found != nullptr;
  };
  for (const auto& [cls, axes] : shape.shape) {
    if (visit_leaves(axes, pick)) return *found;
  }
  base::index_out_of_bounds(seen, i.value);
}

bool is_lowered_shape(const MultiShape& shape) {
  // Only the presence of the two classes is tested; their lists may be empty.
  return shape.shape.contains(AxisClass::Partitioning) && shape.shape.contains(AxisClass::InSlice);
}

}  // namespace npu::multishape
