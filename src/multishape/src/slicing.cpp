// MultiShapeAxis: slicing, padding, alignment, striding and splitting.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/utils/align.hpp"
#include "steps.hpp"

namespace npu::multishape {

namespace {

std::uint64_t product_of_sizes(const std::vector<MultiShapeAxis>& axes) {
  std::uint64_t product = 1;
  for (const auto& a : axes) product = base::wrapping_mul(product, a.size());
  return product;
}

std::vector<MultiShapeAxis> reversed(std::vector<MultiShapeAxis> axes) {
  std::ranges::reverse(axes);
  return axes;
}

// A constant to add to a symbolic size or offset: minus `n` when `negate`.
SymExpr offset_term(std::uint64_t n, bool negate) {
  // `n` must fit a signed 64-bit value, so anything above 2^63 - 1 aborts. As the narrowed value
  // is never negative, negating it below cannot overflow.
  auto value = base::narrow<std::int64_t>(n);
  if (!value) NPU_PANIC("called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  return SymExpr::constant(negate ? -*value : *value);
}

SymExpr add_simplified(SymExpr a, SymExpr b) {
  // Simplified after every addition, so a chain of cuts keeps working on a reduced expression
  // instead of an ever deeper tree.
  SymExpr out = SymExpr::new_binop(symbolic::BinOpKind::Add, std::move(a), std::move(b));
  out.simplify();
  return out;
}

// The tag stride multiplied by `factor`; a tag without an integer stride
// aborts, and so does a product past 2^64.
void scale_tag_stride(AxisTag& tag, std::uint64_t factor) {
  std::uint64_t stride = base::strict_mul(tag.stride(), factor);
  tag = base::unwrap(tag.with_stride(stride));
}

bool has_outer_mark(const MultiShapeAxis& axis) {
  return std::ranges::any_of(axis.aliases(), [](const MultiShapeAlias& a) { return a.is_outer() && a.is_mark(); });
}

// `padding_axis(n)` carrying the named aliases of `from` on one side, and that
// side's mark when `from` has it.
MultiShapeAxis padding_with_side_of(std::uint64_t n, const MultiShapeAxis& from, bool outer) {
  MultiShapeAxis out = MultiShapeAxis::padding_axis(n);
  for (const auto& a : from.aliases()) {
    if (a.is_outer() == outer) out.aliases().push_back(a);
  }
  out.dedup_aliases();
  return out;
}

void drop_side(MultiShapeAxis& axis, bool outer) {
  std::erase_if(axis.aliases(), [&](const MultiShapeAlias& a) { return a.is_outer() == outer; });
}

}  // namespace

// The kind keeps the key's own stride while the tag takes `stride`. That lets several aliases at
// different strides refer to one entry, as the outer and inner parts made by `stride_by` do.
MultiShapeAxis pack_alias_for(const AxisTag& key, std::uint64_t stride, std::uint64_t size) {
  return MultiShapeAxis(MultiShapeAxis::Axis{MultiShapeAxisKind::pack_alias(key.label_stride()),
                                             OffsetAxis{AxisTag::label_stride_of(key.label(), stride), 0, size},
                                             {}});
}

// ---------------------------------------------------------------------------
// Slicing.

namespace detail {

base::Result<void> slice_refused(std::uint64_t s, std::uint64_t start, std::uint64_t right) {
  NPU_BAIL("valid_size({}) > offset_diff({}) + right_offset_diff({})", s, start, right);
}

// Handles every variant but a plain `Axis`, which the caller must deal with first: the last step
// reads the symbolic axis without a null test. `length` matters only to a `Packdram`; a symbolic
// axis is cut by `start` and `right` alone.
base::Result<void> slice_nested(MultiShapeAxis& axis, Packing* packing, std::uint64_t start, std::uint64_t length,
                                std::uint64_t right) {
  if (auto* sub = axis.sub_shape_if()) return sub->slice_range(packing, start, length);
  if (axis.is_unslide()) NPU_BAIL("do not slice unslide");
  auto& sym = axis.get_if<MultiShapeAxis::SymAxis>()->axis;
  // With start 2 and right 3, an axis of offset o and size n ends up with offset o + 2 and size n
  // - 2 - 3.
  sym.offset = add_simplified(std::move(sym.offset), offset_term(start, false));
  sym.size = add_simplified(add_simplified(std::move(sym.size), offset_term(start, true)), offset_term(right, true));
  return {};
}

}  // namespace detail

// Takes the cut from the padding first and passes on to the axes only what the padding cannot
// absorb. With lpad 2, axes of product 8 and rpad 3 (13 in all), start 3 and length 6 leave 4
// positions cut on the right. Both pads drop to 0, and the axes are sliced from 1 for 6 positions.
base::Result<void> PackedSubShape::slice_range(Packing* packing, std::uint64_t start, std::uint64_t length) {
  const std::uint64_t total = padded_size();
  // Saturates so that a very large length reads as an end far past the last position, not as a
  // small wrapped one.
  const std::uint64_t end = saturating_add(start, length);
  const std::uint64_t beyond = saturating_sub(end, total);
  const std::uint64_t cut = saturating_sub(total, end);
  const std::uint64_t inner_start = saturating_sub(start, lpad);
  const std::uint64_t inner_cut = saturating_sub(cut, rpad);
  lpad = saturating_sub(lpad, start);
  // At most one of `beyond` and `cut` is nonzero, since the end lies on one side of the total. A
  // range past the end therefore grows the right padding: 13 positions sliced from 0 for 16 add 3
  // to `rpad`.
  rpad = saturating_sub(base::wrapping_add(beyond, rpad), cut);
  const std::uint64_t product = product_of_sizes(axes);
  // The subtraction wraps, so the range has to leave part of the axes' product standing.
  const std::uint64_t inner_length = product - (inner_cut + inner_start);
  // The pads are already changed and the axes moved out here, so after an error this sub-shape
  // must not be used again.
  axes = NPU_TRY(slice(std::move(axes), {}, packing, inner_start, inner_length));
  return {};
}

// Peels off innermost axes that the range covers in whole blocks, until one axis is left to cut.
// `kept` collects them innermost first. For sizes [4, 3, 2], start 6 and length 12, the 2 and then
// the 3 are peeled, which turns the range into start 1, length 2 on the axis of size 4. The result
// has sizes [2, 3, 2].
base::Result<std::vector<MultiShapeAxis>> PackedSubShape::slice(std::vector<MultiShapeAxis> remaining,
                                                                std::vector<MultiShapeAxis> kept, Packing* packing,
                                                                std::uint64_t start, std::uint64_t length) {
  while (true) {
    const std::uint64_t product = product_of_sizes(remaining);
    // The range covers all that is left, so the peeled axes go back in their old order; walking
    // `kept` backwards yields the outermost first.
    if (start == 0 && length == product) {
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) remaining.push_back(std::move(*it));
      return remaining;
    }
    // An empty list has product 1, so only a range other than start 0, length 1 gets here, and
    // there is no axis left to apply it to.
    NPU_ENSURE_EQ(!remaining.empty(), true, "noop_slice", "true");
    const std::uint64_t a = remaining.back().size();
    if (base::strict_rem(start, a) == 0 && length % a == 0) {
      kept.push_back(std::move(remaining.back()));
      remaining.pop_back();
      start /= a;
      length /= a;
      continue;
    }
    // A single axis can be cut in place, so this step registers no entry itself; `packing` is only
    // handed on.
    if (remaining.size() == 1) {
      NPU_TRY(remaining.back().slice(packing, start, length));
      kept.push_back(std::move(remaining.back()));
      return reversed(std::move(kept));
    }
    if (start <= 1 && length >= product) {
      for (auto it = kept.rbegin(); it != kept.rend(); ++it) remaining.push_back(std::move(*it));
      return remaining;
    }
    // The range crosses a boundary between several axes, which no single one of them can express.
    // They are joined into one registered entry, and its alias is cut instead. For sizes [4, 3],
    // start 2 and length 5, the alias has size 12 before the cut.
    NPU_ENSURE_EQ(packing != nullptr, true, "packing.is_some()", "true");
    MultiShapeAxis packed = MultiShapeAxis::packdram(std::move(remaining));
    // Measured before the axis is moved into the packing.
    const std::uint64_t packed_size = packed.size();
    AxisTag key = NPU_TRY(packing->register_axis(std::move(packed)));
    MultiShapeAxis alias = pack_alias_for(key, key.label_stride(), packed_size);
    NPU_TRY(alias.slice(packing, start, length));
    kept.push_back(std::move(alias));
    return reversed(std::move(kept));
  }
}

// ---------------------------------------------------------------------------
// Padding and alignment.

void MultiShapeAxis::pad(std::uint64_t left, std::uint64_t right) {
  // Returning early keeps an axis without padding from being wrapped in a needless `Packdram`.
  if (left == 0 && right == 0) return;
  // Only a sub-shape has pads, so any other variant first becomes the sole axis of a new
  // `Packdram`. The lookup after this then yields a non-null pointer.
  if (!is_packdram()) *this = packdram(std::vector<MultiShapeAxis>{std::move(*this)});
  auto* sub = sub_shape_if();
  sub->lpad = base::wrapping_add(sub->lpad, left);
  sub->rpad = base::wrapping_add(sub->rpad, right);
}

// The padding goes on the right only, so existing positions do not move. A size of 6 aligned to 4
// becomes 8; a `Packdram` gets there by adding 2 to its `rpad`.
void MultiShapeAxis::align_up(std::uint64_t alignment) {
  const std::uint64_t s = size();
  const std::uint64_t t = utils::align_up(s, alignment);
  if (auto* sub = sub_shape_if()) {
    sub->rpad = base::wrapping_add(sub->rpad, t - s);
    return;
  }
  if (t > s) *this = packdram_slice_one(std::move(*this), nullptr, 1, 0, t);
}

// ---------------------------------------------------------------------------
// Striding.

base::Result<std::vector<MultiShapeAxis>> MultiShapeAxis::stride_by(Packing* packing, std::uint64_t s,
                                                                    bool drop_inner) {
  // Splits off the innermost `s` positions: the returned axes, outermost first, are the inner
  // part, and this axis becomes the outer part. Dividing by 1 takes nothing and is allowed even
  // for the variants refused below.
  if (s == 1) return std::vector<MultiShapeAxis>{};
  // The two variants that cannot be strided are told apart before their
  // sizes are measured.
  if (is_unslide()) NPU_BAIL("cannot stride UnSlide");
  if (is_sym_axis()) base::unimplemented("stride SymAxis doesnt implemented yet");
  const std::uint64_t left = left_margin();
  const std::uint64_t off = label_stride_tag().offset;
  const std::uint64_t valid = valid_size();
  // The largest factor of `s` that also divides the left margin, the offset and the valid size, so
  // dividing by it leaves no remainder in any of them.
  const std::uint64_t g = utils::gcd(valid, utils::gcd(off, utils::gcd(left, s)));

  // Built innermost first, reversed at the end.
  std::vector<MultiShapeAxis> inside;
  std::uint64_t rest = s;
  if (auto* a = get_if<Axis>()) {
    if (g == 0) base::panic("attempt to divide by zero");
    // An axis of offset 0 and valid size 6 strided by 4 has g = 2. It keeps size 3 at twice its
    // stride, an inner axis of size 2 takes the old stride, and a factor of 2 is still to be
    // taken.
    a->axis.offset /= g;
    a->axis.size = utils::div_ceil(a->axis.size, g);
    const std::uint64_t before = a->axis.tag.stride();
    scale_tag_stride(a->axis.tag, g);
    inside.push_back(MultiShapeAxis(
        Axis{a->kind, OffsetAxis{AxisTag::label_stride_of(a->axis.tag.label(), before), 0, g}, {}}));
    rest = s / g;
    // g covered all of `s`, so no entry has to be registered.
    if (rest <= 1) return reversed(std::move(inside));
  } else if (auto* sub = sub_shape_if(); sub != nullptr && g == s) {
    if (s == 0) base::panic("attempt to divide by zero");
    sub->rpad /= s;
    // g == s speaks for the whole left margin; `lpad` is only a part of it and is checked on its
    // own before the division.
    NPU_ASSERT(sub->lpad % s == 0, "lpad % stride == 0");
    sub->lpad /= s;
    auto taken = NPU_TRY(sub->stride_by(packing, s));
    // Every inner axis was taken. The empty sub-shape gives way to a padding axis of the same
    // size, measured before the assignment.
    if (sub->axes.empty()) *this = padding_axis(size());
    return taken;
  }

  // Rounded up, so that a last, partly filled block still gets an outer position.
  const std::uint64_t n = utils::div_ceil(size(), rest);
  // When the caller gives up the inner part, the one inner axis is strided in place. The remaining
  // factor is then missing from the returned list, and no packing is needed.
  if (auto inner = single_inner_axis_mut(); drop_inner && inner) {
    OffsetAxis& axis = *inner->second;
    axis.offset /= rest;
    scale_tag_stride(axis.tag, rest);
    NPU_TRY(slice(nullptr, 0, n));
    return reversed(std::move(inside));
  }
  NPU_ENSURE_EQ(packing != nullptr, true, "packing.is_some()", "true");
  // The whole axis becomes one entry, seen through two aliases. For a `Packdram` of size 6 strided
  // by 4, the outer alias has size 2 at stride 4p and the inner one size 4 at stride p.
  AxisTag key = NPU_TRY(packing->register_axis(*this));
  const std::uint64_t p = key.label_stride();
  *this = pack_alias_for(key, base::strict_mul(p, rest), n);
  inside.push_back(pack_alias_for(key, p, rest));
  return reversed(std::move(inside));
}

base::Result<std::vector<MultiShapeAxis>> PackedSubShape::stride_by(Packing* packing, std::uint64_t s) {
  if (s == 1) return std::vector<MultiShapeAxis>{};
  if (!axes.empty()) {
    const std::uint64_t a = axes.back().size();
    // An innermost axis whose size divides `s` is taken whole, and the recursion strides the
    // others by what is left. For [6, 4] and s = 8 the 4 is taken, the 6 is strided by 2, and the
    // result is [2, 4] with [3] staying here. Asking for at least 2 also keeps 0 from being a
    // divisor.
    if (a >= 2 && s % a == 0) {
      MultiShapeAxis taken = std::move(axes.back());
      axes.pop_back();
      auto out = NPU_TRY(stride_by(packing, s / a));
      out.push_back(std::move(taken));
      return out;
    }
  }
  // The innermost axes, innermost first, until their run is a multiple of s.
  std::vector<MultiShapeAxis> cut;
  std::uint64_t product = 1;
  while (!axes.empty() && base::strict_rem(product, s) != 0) {
    product = base::wrapping_mul(product, axes.back().size());
    cut.push_back(std::move(axes.back()));
    axes.pop_back();
  }
  if (cut.empty()) return std::vector<MultiShapeAxis>{};
  MultiShapeAxis outer;
  // A lone axis is strided directly and keeps its own tag; several must first become one entry,
  // put back in outer-to-inner order. For [4, 3] and s = 2 both are joined into an alias of size
  // 12.
  if (cut.size() == 1) {
    outer = std::move(cut.front());
  } else {
    NPU_ENSURE_EQ(packing != nullptr, true, "packing.is_some()", "true");
    AxisTag key = NPU_TRY(packing->register_axis(MultiShapeAxis::packdram(reversed(std::move(cut)))));
    outer = pack_alias_for(key, key.label_stride(), product);
  }
  auto out = NPU_TRY(outer.stride_by(packing, s, false));
  // The strided outer part takes the place of the axes that were cut off.
  axes.push_back(std::move(outer));
  return out;
}

// ---------------------------------------------------------------------------
// Splitting.

base::Result<MultiShapeAxis> MultiShapeAxis::split(std::uint64_t inner_size, Packing* packing,
                                                   std::span<const std::string> drop,
                                                   std::optional<AxisTagLabel> outer_label,
                                                   std::optional<AxisTagLabel> inner_label) {
  // On success this axis is the inner part of size `m` and the returned one the outer part of size
  // s / m. Outer aliases follow the outer part, inner aliases the inner part.
  if (is_unslide()) NPU_BAIL("cannot split unslide");
  const std::uint64_t s = size();
  const std::uint64_t m = inner_size;
  if (base::strict_rem(s, m) != 0) NPU_BAIL("self.size({}) % inner_size({}) == 0", s, m);
  // Done before any branch copies aliases, so that neither half can inherit a dropped label.
  for (const auto& label : drop) remove_alias(label);

  MultiShapeAxis outer;
  if (m == 1) {
    outer = *this;
    drop_side(outer, false);
    *this = padding_with_side_of(1, *this, false);
  } else if (m == s) {
    // The outer aliases have to be copied before the next line removes them here.
    outer = padding_with_side_of(1, *this, true);
    drop_side(*this, true);
  } else if (m < s && base::wrapping_add(left_margin(), valid_size()) <= m) {
    // The margin and all valid positions lie in the first `m`, so the outer part is padding only.
    // With size 8, m = 4, no left margin and 3 valid positions, the outer axis has size 2 and the
    // inner one is the slice of the first 4.
    outer = padding_with_side_of(s / m, *this, true);
    NPU_TRY(slice(packing, 0, m));
    clear_named_aliases();
    set_outer_mark(false);
    collapse();
  } else {
    // Without a packing nothing can be registered or resolved: a scratch one
    // stands in for the normalisations.
    Packing scratch;
    Packing& pk = packing != nullptr ? *packing : scratch;
    // Only the copy is strided. This axis stays intact as the source of aliases and marks until
    // both halves have received theirs.
    outer = *this;
    auto inside = NPU_TRY(outer.stride_by(packing, m, false));
    drop_side(outer, false);
    outer = std::move(outer).with_outer_aliases_of(*this);
    outer.set_outer_mark(has_outer_mark(*this));
    outer.normalize(pk);
    if (!inside.empty()) {
      // `stride_by` returns the outermost axis first, so the last one is the innermost and takes
      // the inner side.
      inside.back() = std::move(inside.back()).with_inner_aliases_of(*this).with_inner_mark(has_inner_mark());
    }
    *this = packdram(std::move(inside));
    normalize(pk);
  }
  // The new labels go on the two sides that face the cut, after all normalising: the outer side of
  // the inner part and the inner side of the outer part.
  if (inner_label) *this = std::move(*this).with_only_outer_alias(std::move(*inner_label));
  if (outer_label) outer = std::move(outer).with_inner_alias(std::move(*outer_label));
  return outer;
}

// Only the kind is rewritten, from the entry nearest to the tag. An axis without such an entry
// keeps its kind, and nested lists are walked recursively.
void MultiShapeAxis::mark_pack_aliases(const Packing& packing) {
  if (auto* a = get_if<Axis>()) {
    if (auto key = packing.nearest_entry(a->axis.tag)) a->kind = MultiShapeAxisKind::pack_alias(key->label_stride());
  } else if (auto* sym = get_if<SymAxis>()) {
    if (auto key = packing.nearest_entry(sym->axis.tag)) sym->kind = MultiShapeAxisKind::pack_alias(key->label_stride());
  } else if (auto* sub = sub_shape_if()) {
    for (auto& inner : sub->axes) inner.mark_pack_aliases(packing);
  } else {
    for (auto& inner : windows_if()->axes) inner.mark_pack_aliases(packing);
  }
}

}  // namespace npu::multishape
