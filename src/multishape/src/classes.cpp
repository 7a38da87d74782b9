// MultiShape: class access, packing upkeep and the normal form of classes.
#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "steps.hpp"

// g++ 12 takes the error of a std::expected<AxisTag, Error> that NPU_TRY
// unpacks for possibly uninitialized once the packing's registrations are
// inlined here (a false -Wmaybe-uninitialized: the error is destroyed only
// where the result holds one).
// The files built with this one in a unity source keep the warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace npu::multishape {

namespace {

// Calls `fn` on every axis of the list and every axis nested in one.
template <class Fn>
void for_each_deep(const std::vector<MultiShapeAxis>& axes, Fn& fn) {
  // A parent comes before the axes inside it, and both packs and unslide windows are entered. fn
  // is passed by reference, so what it gathers carries over through the recursion.
  for (const auto& a : axes) {
    fn(a);
    if (const auto* sub = a.sub_shape_if()) {
      for_each_deep(sub->axes, fn);
    } else if (const auto* w = a.windows_if()) {
      for_each_deep(w->axes, fn);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Packing upkeep.

base::Result<AxisTag> Packing::register_axis(MultiShapeAxis axis) {
  // The key is taken while the axis is intact, before it is moved into the map.
  AxisTag key = axis.packing_key();
  auto it = map.find(key);
  if (it != map.end()) {
    // One key stands for one axis. Registering an equal axis again changes nothing, while a
    // different one under the same key fails and leaves the map as it was.
    if (!(it->second == axis)) {
      NPU_BAIL("prev ({}) != &sub_shape ({})", base::display_string(it->second), base::display_string(axis));
    }
    return key;
  }
  map.emplace(key, std::move(axis));
  return key;
}

base::Result<std::optional<AxisTag>> Packing::reregister(const AxisTag& key) {
  auto it = map.find(key);
  if (it == map.end()) base::unwrap_none();
  const auto* sub = it->second.sub_shape_if();
  // An empty answer tells the caller that the key still stands; only a pack of exactly one axis is
  // re-keyed.
  if (sub == nullptr || sub->axes.size() != 1) return std::optional<AxisTag>{};
  // The entry leaves the map before it is normalised, because normalising gets this same packing
  // to work on and the key may come out different.
  MultiShapeAxis value = std::move(map.extract(it).mapped());
  value.normalize(*this);
  return std::optional<AxisTag>(NPU_TRY(register_axis(std::move(value))));
}

std::optional<AxisTag> Packing::nearest_entry(const AxisTag& tag) const {
  const AxisTag* found = axis::find_covering_tag_in(map, tag, [](const auto& entry) -> const AxisTag& { return entry.first; });
  if (found == nullptr) return std::nullopt;
  return *found;
}

// ---------------------------------------------------------------------------
// Class access.

base::Result<ClassEntry> MultiShape::class_entry(AxisClass cls) {
  auto it = shape.find(cls);
  if (it == shape.end()) {
    NPU_BAIL("axis_class {} is not member of shape {}", base::display_string(cls), base::display_string(*this));
  }
  // The entry refers to the stored list and packing, so a change made through it changes the
  // shape. merge_range relies on that when it assigns the new axes.
  return ClassEntry{it.value(), packing};
}

std::span<const MultiShapeAxis> MultiShape::axes(AxisClass cls) const {
  auto it = shape.find(cls);
  // Reading a missing class is no error here: it looks like an empty one, whereas class_entry
  // fails.
  if (it == shape.end()) return {};
  return it->second;
}

// ---------------------------------------------------------------------------
// Normal form.

PositionRange PositionRange::inclusive(std::uint64_t first, std::uint64_t last) {
  // Turns the closed range into a half-open one. Saturating keeps a last position at the maximum
  // from wrapping to 0, which would put the end before the start.
  return {first, saturating_add(last, 1)};
}

bool MultiShape::references_pack_key(const AxisTag& key) const {
  bool found = false;
  auto visit = [&](const MultiShapeAxis& a) {
    // Packs and windows are skipped because the walk hands over their inner axes separately. After
    // the first hit the walk goes on, but without further tests.
    if (!found && !a.is_packdram() && !a.is_unslide()) found = a.contains_pack_alias_of(key);
  };
  for (const auto& [cls, axes] : shape) for_each_deep(axes, visit);
  return found;
}

void MultiShape::prune_packing() {
  if (packing.map.empty()) return;
  // The (label, packed stride) pairs of every pack alias of the shape: one walk
  // instead of one per key.
  std::set<std::pair<std::string_view, std::uint64_t>> referenced;
  auto visit = [&](const MultiShapeAxis& a) {
    const AxisTag* tag = nullptr;
    std::optional<std::uint64_t> packed;
    if (const auto* ax = a.get_if<MultiShapeAxis::Axis>()) {
      tag = &ax->axis.tag;
      packed = ax->kind.packed_stride();
    } else if (const auto* sym = a.get_if<MultiShapeAxis::SymAxis>()) {
      tag = &sym->axis.tag;
      packed = sym->kind.packed_stride();
    }
    // The set views label text held by the shape. That holds because the loop below erases from
    // the packing only and leaves the shape alone.
    if (packed) referenced.emplace(axis::detail::required_label(*tag).text(), *packed);
  };
  for (const auto& [cls, axes] : shape) for_each_deep(axes, visit);
  for (auto it = packing.map.begin(); it != packing.map.end();) {
    // A key stays if some alias has its label and its stride as packed stride: an alias of label x
    // with packed stride 2 keeps the key x with stride 2. With no aliases at all, the packing is
    // emptied.
    bool keep = !referenced.empty() &&
                referenced.contains({axis::detail::required_label(it->first).text(), it->first.label_stride()});
    // erase returns the following entry, so the iterator stays valid on either path.
    it = keep ? std::next(it) : packing.map.erase(it);
  }
}

base::Result<void> MultiShape::merge_range(AxisClass cls, PositionRange range) {
  ClassEntry entry = NPU_TRY(class_entry(cls));
  auto& axes = entry.axes;
  const std::uint64_t n = axes.size();
  // Positions past the end are cut back to the size. With 3 axes, 5 to 5 becomes an empty range at
  // 3, whereas 2 to 1 ends before it starts and panics.
  const std::uint64_t first = std::min(range.first, n);
  if (range.end < first) NPU_PANIC("merge_range: the range ends at {} before it starts at {}", range.end, first);
  const std::uint64_t end = std::min(range.end, n);
  if (first == 0 && end == n) {
    // The whole class (class normalisation): normalised in its own vector,
    // without moving the axes out and back.
    axes = normalize_axes(std::move(axes), packing);
    prune_packing();
    return {};
  }
  const auto lo = axes.begin() + static_cast<std::ptrdiff_t>(first);
  const auto hi = axes.begin() + static_cast<std::ptrdiff_t>(end);
  // The moved-out axes leave hollow elements behind, so the list must not be read until the
  // assignment below replaces it.
  std::vector<MultiShapeAxis> taken(std::make_move_iterator(lo), std::make_move_iterator(hi));
  std::vector<MultiShapeAxis> merged = normalize_axes(std::move(taken), packing);
  std::vector<MultiShapeAxis> out;
  // The untouched axes plus the merged ones: 5 axes with positions 1 and 2 merged into one need 5
  // - 2 + 1 = 4 places.
  out.reserve(n - (end - first) + merged.size());
  out.insert(out.end(), std::make_move_iterator(axes.begin()), std::make_move_iterator(lo));
  out.insert(out.end(), std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
  out.insert(out.end(), std::make_move_iterator(hi), std::make_move_iterator(axes.end()));
  axes = std::move(out);
  // Pruning comes after the assignment because it looks for aliases in the shape; run earlier, it
  // would miss those in the merged axes and drop their entries.
  prune_packing();
  return {};
}

// Covers the axis and its two neighbours: i = 2 gives positions 1 to 3. At 0 there is no left
// neighbour and i - 1 would wrap; a missing right one is cut off in merge_range.
base::Result<void> MultiShape::merge_around(AxisClass cls, std::uint64_t i) {
  return merge_range(cls, PositionRange::inclusive(i == 0 ? 0 : i - 1, saturating_add(i, 1)));
}

base::Result<void> MultiShape::normalize_class(AxisClass cls) {
  ClassEntry entry = NPU_TRY(class_entry(cls));
  // The range spans the full list, so merge_range takes its whole-class path, for an empty class
  // too.
  return merge_range(cls, PositionRange::half_open(0, entry.axes.size()));
}

// Named aliases go from all classes before the first one is normalised, so normalising does not
// see them; marks stay.
base::Result<void> MultiShape::canonicalize() {
  for (auto it = shape.begin(); it != shape.end(); ++it) {
    for (auto& a : it.value()) a.clear_named_aliases();
  }
  // Normalising replaces the lists but adds or removes no class, so the loop over the shape stays
  // valid.
  for (const auto& [cls, axes] : shape) NPU_TRY(normalize_class(cls));
  return {};
}

base::Result<void> MultiShape::split_off_paddings(AxisClass cls) {
  ClassEntry entry = NPU_TRY(class_entry(cls));
  // Taken out first because one axis may split into several parts; they are pushed back in order,
  // so the sequence of the class is kept.
  std::vector<MultiShapeAxis> taken = std::move(entry.axes);
  entry.axes.clear();
  for (auto& a : taken) {
    auto parts = MultiShapeAxis::split_off_padding(std::move(a), &packing);
    if (!parts) return base::Unexpected(std::move(parts).error());
    for (auto& p : *parts) entry.axes.push_back(std::move(p));
  }
  return {};
}

namespace {

// Gives a pack alias the label and strides of its re-keyed entry.
void rename_pack_alias(MultiShapeAxis::Axis& alias, const AxisTag& new_key) {
  // Works on the tag in place; offset and size are not touched. The alias must have a packed
  // stride, which as_pack_alias checks for the callers.
  AxisTag& tag = alias.axis.tag;
  if (!tag.has_integer_stride()) base::unwrap_none();
  const std::uint64_t packed = *alias.kind.packed_stride();
  if (packed == 0) base::panic("attempt to divide by zero");
  const std::uint64_t new_packed = new_key.label_stride();
  // Keeps the number of packed units and swaps the unit. Stride 8 with packed stride 2 is 4 units,
  // so a new packed stride of 3 gives 12.
  const std::uint64_t stride = base::strict_mul(new_packed, tag.stride() / packed);
  tag = base::unwrap(base::unwrap(tag.with_label(new_key.label().text())).with_stride(stride));
  alias.kind = MultiShapeAxisKind::pack_alias(new_packed);
}

MultiShapeAxis::Axis* as_pack_alias(MultiShapeAxis& axis) {
  auto* a = axis.get_if<MultiShapeAxis::Axis>();
  return a != nullptr && a->kind.is_pack_alias() ? a : nullptr;
}

// Forms the key the same way as pack_alias_tag, so it can be looked up in the packing.
AxisTag key_of(const MultiShapeAxis::Axis& alias) {
  return AxisTag::label_stride_of(alias.axis.tag.label(), *alias.kind.packed_stride());
}

}  // namespace

base::Result<void> MultiShape::resolve_pack_aliases(AxisClass cls) {
  ClassEntry entry = NPU_TRY(class_entry(cls));
  std::map<AxisTag, AxisTag, std::less<>> renamed;
  for (auto& a : entry.axes) {
    // Marks must go first, because is_trivial takes any alias, marks included, as a reason to say
    // no.
    a.set_marks_deep(false);
    if (a.is_trivial()) continue;
    auto* alias = as_pack_alias(a);
    if (alias == nullptr) continue;
    AxisTag key = key_of(*alias);
    auto it = packing.map.find(key);
    // Also reached by a second alias of an entry that was just re-keyed: its old key is gone, and
    // the loop below mends it.
    if (it == packing.map.end()) continue;
    it->second.set_marks_deep(false);
    auto new_key = NPU_TRY(packing.reregister(key));
    if (!new_key) continue;
    rename_pack_alias(*alias, *new_key);
    // Remembers old key to new key for other aliases of the same entry. The key is moved only
    // here, after its last use.
    renamed.insert_or_assign(std::move(key), std::move(*new_key));
  }
  if (!renamed.empty()) {
    // Second pass for aliases that still carry an old key. They were passed over above, as the
    // entry they name had already moved to its new key.
    for (auto& a : entry.axes) {
      auto* alias = as_pack_alias(a);
      if (alias == nullptr) continue;
      auto it = renamed.find(key_of(*alias));
      if (it != renamed.end()) rename_pack_alias(*alias, it->second);
    }
  }
  // Comes last, so that merging and pruning see the renamed aliases and keep the entries they now
  // refer to.
  return normalize_class(cls);
}

base::Result<void> MultiShape::resolve_all_pack_aliases() {
  // Classes are handled in the shape's order, and the first failure ends the run.
  for (const auto& [cls, axes] : shape) NPU_TRY(resolve_pack_aliases(cls));
  return {};
}

}  // namespace npu::multishape

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
