// MultiShapeAxis: reshaping, merging, unpacking, pack aliases and the
// normal form of axis lists.
#include <algorithm>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "steps.hpp"

namespace npu::multishape {

// Ends the program with the error's text, for callers such as packdram_slice that return a plain
// value and so cannot pass a Result on.
void abort_with(const base::Error& error) {
  NPU_PANIC("called `Result::unwrap()` on an `Err` value: {}", error.message());
}

namespace {

// Passing outer = false asks for an alias on the inner side, since each alias counts as either
// outer or inner here.
bool has_side(const MultiShapeAxis& axis, bool outer) {
  return std::ranges::any_of(axis.aliases(), [&](const MultiShapeAlias& a) { return a.is_outer() == outer; });
}

bool has_mark(const MultiShapeAxis& axis, bool outer) {
  return std::ranges::any_of(axis.aliases(),
                             [&](const MultiShapeAlias& a) { return a.is_outer() == outer && a.is_mark(); });
}

void append_aliases(MultiShapeAxis& to, const std::vector<MultiShapeAlias>& from) {
  to.aliases().insert(to.aliases().end(), from.begin(), from.end());
  to.dedup_aliases();
}

// A symbolic axis counts as a unit when its size is the constant 1; a size still holding an
// unknown does not.
bool is_unit(const MultiShapeAxis& axis) {
  if (axis.is_sym_axis()) return axis.sym_size().is_const_value(1);
  return axis.size() == 1;
}

// a is a multiple of z, where only 0 is a multiple of 0.
bool multiple_of(std::uint64_t a, std::uint64_t z) { return z == 0 ? a == 0 : a % z == 0; }

// The pack alias at the end of a chain of one-axis `Packdram`s: its tag and
// packed stride.
std::optional<std::pair<const OffsetAxis*, std::uint64_t>> chained_pack_alias(const MultiShapeAxis& axis) {
  auto found = axis.single_inner_axis();
  if (!found) return std::nullopt;
  auto packed = found->first->packed_stride();
  if (!packed) return std::nullopt;
  return std::pair(found->second, *packed);
}

// Both the label and the stride must agree: the stride packed into the kind is compared with the
// label stride of the tag asked about.
bool is_pack_alias_of(const MultiShapeAxisKind& kind, const AxisTag& own, const AxisTag& tag) {
  auto packed = kind.packed_stride();
  if (!packed) return false;
  return own.label() == tag.label() && *packed == tag.label_stride();
}

// Adds one axis to the end of a canonical list.
void merge_append_one(std::vector<MultiShapeAxis>& axes, MultiShapeAxis axis, Packing& packing) {
  if (axes.empty()) base::panic("merge_append_axes: the list to append to is empty");
  if (!axis.is_trivial()) {
    // try_merge hands the axis back when it could not join the last one, and then it becomes a new
    // entry. A trivial axis is dropped, yet the last entry is still normalized below.
    if (auto rest = axes.back().try_merge(std::move(axis), packing)) axes.push_back(std::move(*rest));
  }
  axes.back().normalize(packing);
}

// Rewrites a windowed axis as a Packdram of smaller windows followed by one axis that the windows
// share as their innermost step. It does so when one window's innermost part tiles the strides of
// the others; otherwise the windows stay as they are.
void normalize_unslide(MultiShapeAxis& axis, Packing& packing) {
  UnSlideWindows& windows = *axis.windows_if();
  for (auto& w : windows.axes) w.normalize(packing);
  if (windows.axes.empty()) {
    axis = MultiShapeAxis::packdram(std::vector<MultiShapeAxis>{});
    return;
  }
  // The extracted axis is placed inside this one, so an alias on the inner side would no longer
  // sit at the innermost edge.
  if (has_side(axis, false)) return;
  auto& ws = windows.axes;
  auto& strides = windows.window_strides;
  NPU_ASSERT_EQ(ws.size(), strides.size());
  // The candidate for extraction is the last axis of a non-empty Packdram, or else the window axis
  // itself.
  auto represented = [&](std::size_t j) -> const MultiShapeAxis& {
    const auto* sub = ws[j].sub_shape_if();
    return sub != nullptr && !sub->axes.empty() ? sub->axes.back() : ws[j];
  };
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < ws.size() && !found; ++i) {
    const MultiShapeAxis& ri = represented(i);
    // With sizes 4 and 3 and strides 1 and 4, the first window gives step 4. Its own stride 1 is
    // no multiple of 4 but passes because it equals itself, and stride 4 passes as a multiple, so
    // the first window is chosen.
    const std::uint64_t step = base::wrapping_mul(ri.size(), strides[i]);
    bool all = true;
    for (std::size_t j = 0; j < ws.size() && all; ++j) {
      all = multiple_of(strides[j], step) || represented(j) == ri;
    }
    if (all) found = i;
  }
  if (!found) return;
  const std::size_t i = *found;
  MultiShapeAxis inner;
  bool shortened = false;
  // Taking the last axis out of a Packdram keeps that window and its stride. Taking a whole window
  // also removes its stride, so that the two lists stay the same length.
  if (auto* sub = ws[i].sub_shape_if(); sub != nullptr && !sub->axes.empty()) {
    inner = std::move(sub->axes.back());
    sub->axes.pop_back();
    shortened = true;
  } else {
    inner = std::move(ws[i]);
    ws.erase(ws.begin() + static_cast<std::ptrdiff_t>(i));
    strides.erase(strides.begin() + static_cast<std::ptrdiff_t>(i));
  }
  NPU_ASSERT_EQ(ws.size(), strides.size());
  const std::uint64_t z = inner.size();
  if (z == 0) base::panic("attempt to divide by zero");
  for (std::size_t j = 0; j < strides.size(); ++j) {
    // A shortened window keeps its stride: what is left of it used to move by z times the stride,
    // which in units of z is the stride itself. The other strides are divided, so 4 becomes 1 when
    // z is 4.
    if (shortened && j == i) continue;
    strides[j] /= z;
  }
  // The remaining windows may give up another axis, so this recurses; each extraction leaves one
  // axis fewer to take.
  axis.normalize(packing);
  const std::uint64_t len = base::wrapping_mul(axis.size(), z);
  std::vector<MultiShapeAxis> parts;
  parts.push_back(std::move(axis));
  parts.push_back(std::move(inner));
  axis = MultiShapeAxis::packdram_slice(std::move(parts), &packing, 1, 0, len);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reshaping.

void MultiShapeAxis::collapse() {
  auto* p = get_if<Packdram>();
  if (p == nullptr || p->sub_shape->axes.size() != 1) return;
  if (!p->aliases.empty() && !p->sub_shape->axes.front().aliases().empty()) return;
  // p points into this object, so the padding, aliases and inner axis are taken out before the
  // object is overwritten.
  const std::uint64_t lpad = p->sub_shape->lpad;
  const std::uint64_t rpad = p->sub_shape->rpad;
  std::vector<MultiShapeAlias> own = std::move(p->aliases);
  MultiShapeAxis inner = std::move(p->sub_shape->axes.front());
  inner.collapse();
  inner.pad(lpad, rpad);
  append_aliases(inner, own);
  *this = std::move(inner);
}

// The padding lives in a PackedSubShape, so any other kind is first wrapped in a Packdram of one;
// collapse then tries to remove the wrapper again.
void MultiShapeAxis::add_lpad(std::uint64_t n) {
  if (!is_packdram()) *this = packdram(std::vector<MultiShapeAxis>{std::move(*this)});
  auto* sub = sub_shape_if();
  sub->lpad = base::wrapping_add(sub->lpad, n);
  collapse();
}

// start and len count in steps of stride. With stride 2, start 1 and len 3, the slice is taken at
// offset 2 with length 6 and then strided by 2. A failure in either step panics. The packing
// pointer may be null, as padding_axis passes it.
MultiShapeAxis MultiShapeAxis::packdram_slice(std::vector<MultiShapeAxis> axes, Packing* packing,
                                              std::uint64_t stride, std::uint64_t start, std::uint64_t len) {
  MultiShapeAxis out = packdram(std::move(axes));
  if (auto r = out.slice(packing, base::wrapping_mul(stride, start), base::wrapping_mul(stride, len)); !r) {
    abort_with(r.error());
  }
  if (auto r = out.stride_by(packing, stride, false); !r) abort_with(r.error());
  out.collapse();
  return out;
}

MultiShapeAxis MultiShapeAxis::packdram_slice_one(MultiShapeAxis axis, Packing* packing, std::uint64_t stride,
                                                  std::uint64_t start, std::uint64_t len) {
  std::vector<MultiShapeAxis> axes;
  axes.push_back(std::move(axis));
  return packdram_slice(std::move(axes), packing, stride, start, len);
}

// Starts from an empty Packdram cut to length 1, then wraps it and slices that to length n; no
// packing entry is involved.
MultiShapeAxis MultiShapeAxis::padding_axis(std::uint64_t n) {
  return packdram_slice_one(packdram_slice({}, nullptr, 1, 0, 1), nullptr, 1, 0, n);
}

// Tries to join inner onto the inner side of this axis. Nullopt means it was absorbed; otherwise
// inner comes back and the caller must keep it.
std::optional<MultiShapeAxis> MultiShapeAxis::try_merge(MultiShapeAxis inner, Packing& packing) {
  // A unit axis adds no extent, so just its aliases survive. An alias on the side facing the other
  // axis blocks this, since it would end up on the wrong edge.
  if (is_unit(inner) && inner.offset() == 0 && !has_side(inner, true)) {
    append_aliases(*this, inner.aliases());
    return std::nullopt;
  }
  if (is_unit(*this) && offset() == 0 && !has_side(*this, false)) {
    append_aliases(inner, aliases());
    *this = std::move(inner);
    return std::nullopt;
  }
  // An alias at the joint marks a boundary that a merged axis could not express.
  if (has_side(*this, false) || has_side(inner, true)) return inner;
  auto* outer_axis = get_if<Axis>();
  const auto* inner_axis = inner.get_if<Axis>();
  if (outer_axis != nullptr && inner_axis != nullptr) {
    const std::uint64_t inner_size = inner.size();
    // A product that overflows leaves span empty, which counts as not joining.
    auto span = base::checked_mul(inner_size, inner.tag_stride());
    // The two must be adjacent digits of one label. An outer axis of stride 8, offset 1 and size 4
    // joins an inner one of stride 1, offset 0 and size 8, giving stride 1, offset 8 and size 32.
    bool joins = inner_axis->axis.offset == 0 && outer_axis->kind == inner_axis->kind &&
                 outer_axis->axis.tag.label() == inner_axis->axis.tag.label() && span &&
                 outer_axis->axis.tag.label_stride() == *span;
    if (!joins) return inner;
    outer_axis->axis.tag = base::unwrap(outer_axis->axis.tag.with_stride(inner_axis->axis.tag.label_stride()));
    outer_axis->axis.offset = base::strict_mul(outer_axis->axis.offset, inner_size);
    outer_axis->axis.size = base::strict_mul(outer_axis->axis.size, inner_size);
    append_aliases(*this, inner_axis->aliases);
    return std::nullopt;
  }
  if (auto* p = get_if<Packdram>(); p != nullptr && p->aliases.empty()) {
    return p->sub_shape->absorb_innermost(std::move(inner), packing);
  }
  return inner;
}

// Adds an axis at the innermost position of this list, rescaling the padding because each old
// position now spans axis.size() elements. Returns the axis when it cannot be taken in.
std::optional<MultiShapeAxis> PackedSubShape::absorb_innermost(MultiShapeAxis axis, Packing& packing) {
  if (all_pack(axes)) {
    // The margins are read before the list is cleared. With margins 0 and 3 and an axis of size 8,
    // the new padding is 0 and 24.
    const std::uint64_t l = left_margin();
    const std::uint64_t r = right_margin();
    const std::uint64_t a = axis.size();
    axes.clear();
    axes.push_back(std::move(axis));
    lpad = base::strict_mul(l, a);
    rpad = base::strict_mul(r, a);
    return std::nullopt;
  }
  if (!axis.aliases().empty() || axes.size() != 1 || !axis.is_axis()) return axis;
  // The size is read before the axis is moved into try_merge, and the padding is scaled only once
  // the merge has succeeded.
  const std::uint64_t a = axis.size();
  auto rest = axes.front().try_merge(std::move(axis), packing);
  if (!rest) {
    lpad = base::strict_mul(lpad, a);
    rpad = base::strict_mul(rpad, a);
  }
  return rest;
}

// Flattens a Packdram into the list of its parts, outermost first. An axis that cannot be opened
// comes back as a single entry, followed by whatever was peeled off it.
std::vector<MultiShapeAxis> MultiShapeAxis::unpack(MultiShapeAxis axis) {
  std::vector<MultiShapeAxis> out;
  // The innermost axes peeled off the padded `Packdram`, innermost first.
  std::vector<MultiShapeAxis> peeled;
  auto finish = [&](std::optional<MultiShapeAxis> head) {
    if (head) out.push_back(std::move(*head));
    for (auto it = peeled.rbegin(); it != peeled.rend(); ++it) out.push_back(std::move(*it));
    return std::move(out);
  };
  while (true) {
    auto* p = axis.get_if<Packdram>();
    if (p == nullptr) return finish(std::move(axis));
    // An alias that is not a mark belongs to the axis as a whole and cannot be shared out among
    // its parts.
    if (std::ranges::any_of(p->aliases, [](const MultiShapeAlias& a) { return !a.is_mark(); })) {
      return finish(std::move(axis));
    }
    PackedSubShape& sub = *p->sub_shape;
    // Padding surrounds the whole product, so an inner axis can leave only if both paddings are
    // whole multiples of its size. With rpad 8 and an innermost size of 4, that axis is peeled and
    // rpad becomes 2; the loop then tries the next one.
    if (axis.valid_size() != axis.size()) {
      if (!p->aliases.empty() || sub.axes.empty()) return finish(std::move(axis));
      const std::uint64_t z = sub.axes.back().size();
      if (!multiple_of(sub.lpad, z) || !multiple_of(sub.rpad, z)) return finish(std::move(axis));
      // Size 0 gets here only when both paddings are 0, so there is nothing to divide.
      if (z != 0) {
        sub.lpad /= z;
        sub.rpad /= z;
      }
      peeled.push_back(std::move(sub.axes.back()));
      sub.axes.pop_back();
      continue;
    }
    const bool outer_mark = has_mark(axis, true);
    const bool inner_mark = has_mark(axis, false);
    std::vector<MultiShapeAxis> inner = std::move(sub.axes);
    // An outer mark goes to each part, whereas an inner mark goes to the last part alone.
    if (outer_mark) {
      for (auto& a : inner) a.set_outer_mark(true);
    }
    if (inner_mark && !inner.empty()) inner.back() = std::move(inner.back()).with_inner_mark(true);
    for (auto& a : inner) out.push_back(std::move(a));
    return finish(std::nullopt);
  }
}

// Splits an axis whose trailing padding is a whole number of blocks into an outer count and one
// block. With left margin 0, valid size 4 and right margin 8, m is 4 and q is 3, so it splits at
// 4.
base::Result<std::vector<MultiShapeAxis>> MultiShapeAxis::split_off_padding(MultiShapeAxis axis, Packing* packing) {
  const std::uint64_t m = base::wrapping_add(axis.left_margin(), axis.valid_size());
  const std::uint64_t q = base::strict_div(axis.size(), m);
  std::vector<MultiShapeAxis> out;
  const auto* sub = axis.sub_shape_if();
  if (sub == nullptr || axis.is_padding_only() || q < 2 || sub->right_margin() % m != 0) {
    out.push_back(std::move(axis));
    return out;
  }
  // split returns the outer part and leaves the inner one in axis, hence the order of the two
  // pushes.
  MultiShapeAxis outer = NPU_TRY(axis.split(m, packing, {}, std::nullopt, std::nullopt));
  out.push_back(std::move(outer));
  out.push_back(std::move(axis));
  return out;
}

// ---------------------------------------------------------------------------
// Axis lists.

void unpack_axes(std::vector<MultiShapeAxis>& axes, Packing& packing) {
  for (auto& a : axes) a.normalize(packing);
  std::vector<MultiShapeAxis> out;
  out.reserve(axes.size());
  for (auto& a : axes) {
    for (auto& u : MultiShapeAxis::unpack(std::move(a))) {
      // The first part is stored directly because merge_append_one panics on an empty list. It may
      // therefore be trivial, which the check after the loop removes.
      if (out.empty()) {
        out.push_back(std::move(u));
      } else {
        merge_append_one(out, std::move(u), packing);
      }
    }
  }
  if (!out.empty() && out.front().is_trivial()) out.erase(out.begin());
  axes = std::move(out);
}

std::vector<MultiShapeAxis> normalize_axes(std::vector<MultiShapeAxis> axes, Packing& packing) {
  unpack_axes(axes, packing);
  return axes;
}

// axes must already be canonical, and must not be empty if sequence has entries, since each append
// works on the last entry alone.
std::vector<MultiShapeAxis> merge_append_axes(std::vector<MultiShapeAxis> axes, std::vector<MultiShapeAxis> sequence,
                                              Packing& packing) {
  for (auto& a : sequence) merge_append_one(axes, std::move(a), packing);
  return axes;
}

// ---------------------------------------------------------------------------
// Pack aliases and normalisation.

bool MultiShapeAxis::is_resolvable_pack_alias(const Packing& packing) const {
  auto alias = chained_pack_alias(*this);
  if (!alias) return false;
  const auto [axis, packed_stride] = *alias;
  AxisTag key = AxisTag::label_stride_of(axis->tag.label(), packed_stride);
  if (packed_stride != tag_stride()) return false;
  auto it = packing.map.find(key);
  if (it == packing.map.end()) return false;
  const MultiShapeAxis& value = it->second;
  return base::wrapping_add(offset(), size()) >= base::wrapping_add(value.left_margin(), value.valid_size());
}

bool MultiShapeAxis::contains_pack_alias_of(const AxisTag& tag) const {
  if (const auto* a = get_if<Axis>()) return is_pack_alias_of(a->kind, a->axis.tag, tag);
  if (const auto* s = get_if<SymAxis>()) return is_pack_alias_of(s->kind, s->axis.tag, tag);
  const auto& inner = is_packdram() ? sub_shape_if()->axes : windows_if()->axes;
  return std::ranges::any_of(inner, [&](const MultiShapeAxis& a) { return a.contains_pack_alias_of(tag); });
}

// Returns the tags found at the leaves together with a valid size. A Packdram joins the tags of
// its parts but reports its own valid size, dropping theirs.
std::pair<std::vector<AxisTag>, std::uint64_t> MultiShapeAxis::leaf_tags(const Packing& packing) const {
  if (const auto* sub = sub_shape_if()) {
    std::vector<AxisTag> tags;
    for (const auto& a : sub->axes) {
      auto inner = a.leaf_tags(packing).first;
      tags.insert(tags.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    }
    return {std::move(tags), valid_size()};
  }
  if (const auto* a = get_if<Axis>()) {
    if (auto packed = a->kind.packed_stride()) {
      AxisTag key = AxisTag::label_stride_of(a->axis.tag.label(), *packed);
      // A pack alias is followed through the nearest packing entry, so both tags and size come
      // from that entry. Without one, the alias's own tag is used.
      if (auto nearest = packing.nearest_entry(key)) return packing.map.at(*nearest).leaf_tags(packing);
    }
  }
  return {{tag()}, valid_size()};
}

// Rewrites this axis in place and may change packing, because resolving an alias uses up its
// entry.
void MultiShapeAxis::normalize(Packing& packing) {
  if (auto* a = get_if<Axis>(); a != nullptr && a->kind.is_pack_alias() && is_resolvable_pack_alias(packing)) {
    // The entry leaves the map here, so a later alias with the same key finds nothing to resolve
    // to. is_resolvable_pack_alias has already found the key.
    auto node = packing.map.extract(*pack_alias_tag());
    MultiShapeAxis resolved =
        packdram_slice_one(std::move(node.mapped()), &packing, 1, a->axis.offset, a->axis.size);
    // If the result is again a pack alias it is left as it stands; anything else may hold parts
    // that still need normalizing.
    if (!(resolved.is_axis() && resolved.get_if<Axis>()->kind.is_pack_alias())) resolved.normalize(packing);
    // a points into this object, so its aliases are copied before the assignment replaces it.
    append_aliases(resolved, a->aliases);
    *this = std::move(resolved);
  } else if (auto* sub = sub_shape_if()) {
    unpack_axes(sub->axes, packing);
  } else if (is_unslide()) {
    normalize_unslide(*this, packing);
  }
  // Comes last because the steps above can leave a Packdram with a single axis.
  collapse();
}

}  // namespace npu::multishape
