// MultiShapeAxis: construction, identity, sizes and margins.
#include <tuple>

#include <fmt/format.h>

#include "npu/alu/window.hpp"
#include "npu/base/check.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

namespace {

// A label with an integer, symbolic or sparse stride passes; constructors and tag queries assert
// this before they hand a tag on.
bool has_label_stride(const AxisTag& tag) {
  return tag.is_label_stride() || tag.is_label_symbolic_stride() || tag.is_sparse_label_stride();
}

void assert_label_stride(const AxisTag& tag) { NPU_ASSERT(has_label_stride(tag), "tag.has_label_stride()"); }

[[noreturn]] void unwrap_err(const base::Error& error) {
  NPU_PANIC("called `Result::unwrap()` on an `Err` value: {}", error.message());
}

// For places that need a number at once: an expression that does not resolve to an integer panics
// with the error's text.
std::uint64_t usize_of(const SymExpr& e) {
  auto r = e.to_usize();
  if (!r) unwrap_err(r.error());
  return *r;
}

SymExpr sym_of(std::uint64_t n) {
  auto r = SymExpr::from_usize(n);
  if (!r) unwrap_err(r.error());
  return std::move(*r);
}

// The run of an axis, folded in one walk over its nesting: each nested axis is
// measured once, so a query is linear in the size of the nesting.
struct Extent {
  // Invariant of the four fields: size = left + valid + right. Axes other than packs have no
  // margins, so size and valid are equal for them.
  std::uint64_t size = 0;
  std::uint64_t valid = 0;
  std::uint64_t left = 0;
  std::uint64_t right = 0;
};

Extent extent_of(const MultiShapeAxis& axis);

}  // namespace

// One step of a walk from the innermost axis outwards. stride is the number of elements one step
// of axis i spans. With margin 1, stride 4, axis margin 2 and axis size 3, an axis with i <= k
// gives margin 9 and stride 12.
std::pair<std::uint64_t, std::uint64_t> packed_span_step(std::size_t k, std::uint64_t margin, std::uint64_t stride,
                                                         std::size_t i, std::uint64_t axis_margin,
                                                         std::uint64_t axis_size) {
  // Behind position k an axis is repeated by an outer axis with several valid steps, so its margin
  // falls between valid elements, not at the end of the run, and is left out.
  if (i <= k) margin += axis_margin * stride;
  return {margin, stride * axis_size};
}

namespace {

// Example with lpad 1, rpad 0 and two axes: one of size 4 with margins 1 and 1, then a plain one
// of size 8. The plain axis raises stride to 8, the outer one makes right 8, left 1 + 8 = 9 and
// stride 32. So size is 33 and valid is 33 - 9 - 8 = 16.
Extent extent_of_sub_shape(const PackedSubShape& sub) {
  const auto& axes = sub.axes;
  std::vector<Extent> parts;
  parts.reserve(axes.size());
  for (const auto& a : axes) parts.push_back(extent_of(a));
  // Leading count: the axes from the front whose valid size is at most 1.
  std::size_t leading = 0;
  while (leading < parts.size() && parts[leading].valid <= 1) ++leading;
  std::uint64_t stride = 1;
  std::uint64_t left = sub.lpad;
  std::uint64_t right = sub.rpad;
  // Runs from the back because an axis's stride is the product of the sizes behind it. The first
  // axis with more than one valid element sits at index leading and still contributes its margins.
  for (std::size_t k = parts.size(); k-- > 0;) {
    // The right margin must be taken first: the next line advances stride, and both sides of one
    // axis need the same value.
    right = packed_span_step(leading, right, stride, k, parts[k].right, parts[k].size).first;
    std::tie(left, stride) = packed_span_step(leading, left, stride, k, parts[k].left, parts[k].size);
  }
  Extent e;
  // stride now holds the product of all sizes. An empty list leaves it at 1, so such a pack
  // measures lpad + 1 + rpad with one valid element.
  e.size = sub.lpad + stride + sub.rpad;
  e.left = left;
  e.right = right;
  // Valid is what lies between the two outer margins, so padding repeated inside the run counts as
  // part of it.
  e.valid = e.size - left - right;
  return e;
}

std::uint64_t unslide_extent(const UnSlideWindows& windows) {
  // The two lists are parallel: stride i belongs to window axis i.
  NPU_ASSERT_EQ(windows.axes.size(), windows.window_strides.size());
  std::uint64_t total = 1;
  for (std::size_t i = 0; i < windows.axes.size(); ++i) {
    // The windows share a starting position, so each adds its dilated size less one. Dilated sizes
    // 5 and 3 give 1 + 4 + 2 = 7.
    total += alu::dilated_window_size(extent_of(windows.axes[i]).size, windows.window_strides[i]) - 1;
  }
  return total;
}

Extent extent_of(const MultiShapeAxis& axis) {
  Extent e;
  if (const auto* a = axis.get_if<MultiShapeAxis::Axis>()) {
    e.size = e.valid = a->axis.size;
  } else if (const auto* p = axis.get_if<MultiShapeAxis::Packdram>()) {
    e = extent_of_sub_shape(*p->sub_shape);
  } else if (const auto* u = axis.get_if<MultiShapeAxis::UnSlide>()) {
    e.size = e.valid = unslide_extent(*u->windows);
  } else {
    // What is left must be a SymAxis, so the pointer is used without a test; a further alternative
    // would need its own branch above. The size has to resolve to an integer here, or the query
    // panics.
    e.size = e.valid = usize_of(axis.get_if<MultiShapeAxis::SymAxis>()->axis.size);
  }
  return e;
}

// The single axis of a `Packdram` holding exactly one, else null.
const MultiShapeAxis* only_axis(const MultiShapeAxis& axis) {
  // The pack's own lpad and rpad play no part, so a padded wrapper round one axis is seen through
  // as well.
  const auto* p = axis.get_if<MultiShapeAxis::Packdram>();
  if (p == nullptr || p->sub_shape->axes.size() != 1) return nullptr;
  return &p->sub_shape->axes.front();
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction.

MultiShapeAxis MultiShapeAxis::axis(MultiShapeAxisKind kind, AxisTag tag, std::uint64_t offset, std::uint64_t size) {
  // Only an integer stride can be compared with zero here. The checks read the tag before it is
  // moved into the axis below.
  if (tag.has_integer_stride()) NPU_ASSERT_NE(tag.stride(), std::uint64_t{0});
  assert_label_stride(tag);
  return MultiShapeAxis(Axis{std::move(kind), OffsetAxis{std::move(tag), offset, size}, {}});
}

MultiShapeAxis MultiShapeAxis::from_strided_axis(const axis::StridedAxis& strided, bool marks) {
  AxisTag tag = AxisTag::label_stride_of(strided.tag.label(), strided.tag.label_stride());
  // Stride 0 marks a repeated axis and selects the tile kind. Any other stride value selects orig
  // and is not kept; the tag's own label stride is used instead.
  MultiShapeAxisKind kind = strided.stride != 0 ? MultiShapeAxisKind::orig() : MultiShapeAxisKind::tile();
  return axis(std::move(kind), std::move(tag), 0, strided.size).with_marks(marks);
}

MultiShapeAxis MultiShapeAxis::sym_axis(AxisTagLabel label, SymExpr stride, SymExpr size) {
  AxisTag tag;
  // A constant stride is stored in the integer form, so it yields the same kind of tag as an axis
  // built from a number. The value is read out before the label and stride are moved.
  if (stride.is_const()) {
    std::uint64_t n = usize_of(stride);
    NPU_ASSERT_NE(n, std::uint64_t{0});
    tag = AxisTag::label_stride_of(std::move(label), n);
  } else {
    tag = AxisTag::label_symbolic_stride(std::move(label), std::move(stride));
  }
  return MultiShapeAxis(SymAxis{MultiShapeAxisKind::orig(), SymOffsetAxis{std::move(tag), SymExpr::constant(0), std::move(size)}, {}});
}

// The kind keeps the stride of the packed unit and the tag gets the stride in whole units. For a
// tag of stride 2 and factor 4, the kind holds 2 and the axis tag holds 8.
MultiShapeAxis MultiShapeAxis::pack_alias(AxisTag tag, std::uint64_t factor, std::uint64_t offset, std::uint64_t size) {
  std::uint64_t s = tag.label_stride();
  AxisTagLabel label = tag.label();
  return MultiShapeAxis(Axis{MultiShapeAxisKind::pack_alias(s),
                             OffsetAxis{AxisTag::label_stride_of(std::move(label), factor * s), offset, size},
                             {}});
}

MultiShapeAxis MultiShapeAxis::packdram(std::vector<MultiShapeAxis> axes) {
  return packdram(PackedSubShape{0, std::move(axes), 0});
}

MultiShapeAxis MultiShapeAxis::packdram(PackedSubShape sub_shape) {
  return MultiShapeAxis(Packdram{base::Box<PackedSubShape>(std::move(sub_shape)), {}});
}

MultiShapeAxis MultiShapeAxis::unslide(UnSlideWindows windows) {
  return MultiShapeAxis(UnSlide{base::Box<UnSlideWindows>(std::move(windows)), {}});
}

// ---------------------------------------------------------------------------
// Variants.

const PackedSubShape* MultiShapeAxis::sub_shape_if() const {
  // The pointer leads into the box owned by this axis, so it is valid only until the axis is
  // changed to something else or destroyed. The three accessors after it follow the same rule.
  const auto* p = get_if<Packdram>();
  return p ? &*p->sub_shape : nullptr;
}
PackedSubShape* MultiShapeAxis::sub_shape_if() {
  auto* p = get_if<Packdram>();
  return p ? &*p->sub_shape : nullptr;
}
const UnSlideWindows* MultiShapeAxis::windows_if() const {
  const auto* u = get_if<UnSlide>();
  return u ? &*u->windows : nullptr;
}
UnSlideWindows* MultiShapeAxis::windows_if() {
  auto* u = get_if<UnSlide>();
  return u ? &*u->windows : nullptr;
}

// Works because every alternative has a field named aliases; a new alternative needs one too.
const std::vector<MultiShapeAlias>& MultiShapeAxis::aliases() const {
  return std::visit([](const auto& alt) -> const std::vector<MultiShapeAlias>& { return alt.aliases; }, as_variant());
}
std::vector<MultiShapeAlias>& MultiShapeAxis::aliases() {
  return std::visit([](auto& alt) -> std::vector<MultiShapeAlias>& { return alt.aliases; }, as_variant());
}

// ---------------------------------------------------------------------------
// Identity.

OffsetAxis MultiShapeAxis::label_stride_tag() const {
  // Packs holding a single axis are transparent, so the answer describes the innermost axis and
  // leaves wrapper padding out. A pack with lpad 2 round a plain axis of size 5 reports 5 here,
  // while size() reports 7.
  const MultiShapeAxis* axis = this;
  while (const MultiShapeAxis* inner = only_axis(*axis)) axis = inner;
  if (const auto* a = axis->get_if<Axis>()) return a->axis;
  if (const auto* p = axis->get_if<Packdram>()) {
    // A pack of several axes has no tag of its own: it gets the composed list tag, offset 0 and
    // its padded size.
    OffsetAxis out{packed_list_tag(p->sub_shape->axes), 0, axis->size()};
    assert_label_stride(out.tag);
    return out;
  }
  if (const auto* u = axis->get_if<UnSlide>()) {
    const auto& windows = u->windows->axes;
    // The first tag seeds the merge and meets itself again in the loop, so at least one window is
    // required. Windows whose tags do not merge end in the unwrap.
    AxisTag tag = base::at(windows, 0).tag();
    for (const auto& w : windows) tag = base::unwrap(AxisTag::merge(tag, w.tag()));
    assert_label_stride(tag);
    return OffsetAxis{std::move(tag), 0, axis->size()};
  }
  const auto& s = axis->get_if<SymAxis>()->axis;
  return OffsetAxis{s.tag, usize_of(s.offset), usize_of(s.size)};
}

AxisTag MultiShapeAxis::tag() const {
  // Answers from the stored tag directly, because label_stride_tag would also resolve the offset
  // and size, which may still be symbolic.
  if (const auto* s = get_if<SymAxis>()) return s->axis.tag;
  return label_stride_tag().tag;
}

AxisTagLabel MultiShapeAxis::label() const { return tag().label(); }

std::uint64_t MultiShapeAxis::offset() const { return label_stride_tag().offset; }

std::uint64_t MultiShapeAxis::tag_stride() const { return label_stride_tag().tag.label_stride(); }

// The pointers refer to parts of this axis. Packs of several axes, unslide windows and symbolic
// axes give nothing.
std::optional<std::pair<const MultiShapeAxisKind*, const OffsetAxis*>> MultiShapeAxis::single_inner_axis() const {
  const MultiShapeAxis* axis = this;
  while (const MultiShapeAxis* inner = only_axis(*axis)) axis = inner;
  if (const auto* a = axis->get_if<Axis>()) return std::pair(&a->kind, &a->axis);
  return std::nullopt;
}

std::optional<std::pair<MultiShapeAxisKind*, OffsetAxis*>> MultiShapeAxis::single_inner_axis_mut() {
  auto found = std::as_const(*this).single_inner_axis();
  if (!found) return std::nullopt;
  // The walk only reads; the axis it found is owned by this axis.
  return std::pair(const_cast<MultiShapeAxisKind*>(found->first), const_cast<OffsetAxis*>(found->second));
}

std::optional<MultiShapeAxisKind> MultiShapeAxis::kind() const {
  auto found = single_inner_axis();
  if (!found) return std::nullopt;
  return *found->first;
}

OffsetAxis* MultiShapeAxis::inner_offset_axis_mut() {
  auto found = single_inner_axis_mut();
  return found ? found->second : nullptr;
}

// Rebuilds the packing key that a pack alias refers to. An alias with tag stride 8 and packed
// stride 2 gives its label with stride 2; axes without a packed stride give nothing.
std::optional<AxisTag> MultiShapeAxis::pack_alias_tag() const {
  auto found = single_inner_axis();
  if (!found) return std::nullopt;
  auto packed_stride = found->first->packed_stride();
  if (!packed_stride) return std::nullopt;
  return AxisTag::label_stride_of(found->second->tag.label(), *packed_stride);
}

// A wrapper round one axis takes that axis's key, whatever its padding, offset or size. Two
// different axes can thus share a key, which is why register_axis compares the axes as well.
AxisTag MultiShapeAxis::packing_key() const {
  if (const MultiShapeAxis* inner = only_axis(*this)) return inner->packing_key();
  if (const auto* p = get_if<Packdram>()) return packed_list_tag(p->sub_shape->axes);
  if (const auto* u = get_if<UnSlide>()) {
    const auto& windows = u->windows->axes;
    AxisTag tag = base::at(windows, 0).packing_key();
    for (const auto& w : windows) tag = base::unwrap(AxisTag::merge(tag, w.packing_key()));
    return tag;
  }
  if (const auto* s = get_if<SymAxis>()) return s->axis.tag;
  return label_stride_tag().tag;
}

// True if no leaf is found at any depth. An empty list qualifies, so a pack of empty packs does
// too; one plain, symbolic or unslide axis makes it false.
bool all_pack(const std::vector<MultiShapeAxis>& axes) {
  for (const auto& a : axes) {
    const auto* sub = a.sub_shape_if();
    if (sub == nullptr || !all_pack(sub->axes)) return false;
  }
  return true;
}

AxisTag packed_list_tag(const std::vector<MultiShapeAxis>& axes) {
  // A list without leaves has no keys to compose, so all such lists share one fixed tag.
  if (all_pack(axes)) return AxisTag::label_stride_of(AxisTagLabel("dummy"), 1);
  std::string label = "[";
  bool first = true;
  for (const auto& a : axes) {
    // Padding-only entries add nothing to the label and no comma. first is cleared only after this
    // test, so leading padding cannot leave a comma at the front.
    if (a.is_padding_only()) continue;
    if (!first) label += ",";
    first = false;
    label += base::display_string(a.packing_key());
  }
  label += "]";
  return AxisTag::label_stride_of(AxisTagLabel(std::string_view(label)), 1);
}

// ---------------------------------------------------------------------------
// Sizes and margins.

std::uint64_t PackedSubShape::padded_size() const {
  // Needs no margins, so it multiplies sizes directly and agrees with the size from
  // extent_of_sub_shape, 1 for an empty list included.
  std::uint64_t product = 1;
  for (const auto& a : axes) product *= a.size();
  return lpad + product + rpad;
}

std::uint64_t PackedSubShape::left_margin() const { return extent_of_sub_shape(*this).left; }
std::uint64_t PackedSubShape::right_margin() const { return extent_of_sub_shape(*this).right; }

std::uint64_t MultiShapeAxis::size() const { return extent_of(*this).size; }
std::uint64_t MultiShapeAxis::valid_size() const { return extent_of(*this).valid; }
std::uint64_t MultiShapeAxis::left_margin() const { return extent_of(*this).left; }
std::uint64_t MultiShapeAxis::right_margin() const { return extent_of(*this).right; }

// Removes only the pack's own lpad and rpad; padding of the axes inside still counts. A pack of
// size 33 with lpad 1 gives 32 here, even if its valid size is 16.
std::uint64_t MultiShapeAxis::unpadded_size() const {
  if (const auto* p = get_if<Packdram>()) {
    std::uint64_t product = 1;
    for (const auto& a : p->sub_shape->axes) product *= a.size();
    return product;
  }
  return extent_of(*this).valid;
}

SymExpr MultiShapeAxis::sym_valid_size() const {
  if (const auto* s = get_if<SymAxis>()) return s->axis.size;
  return sym_of(valid_size());
}

SymExpr MultiShapeAxis::sym_size() const {
  std::uint64_t left = 0;
  std::uint64_t right = 0;
  // Margins exist only in packs. Asking extent_of for a symbolic axis would force its size to an
  // integer, so it is skipped for the rest.
  if (is_packdram()) {
    Extent e = extent_of(*this);
    left = e.left;
    right = e.right;
  }
  // Adds right, then left, to the valid size and simplifies after each step. For a symbolic axis
  // both are 0, leaving its own size expression.
  SymExpr out = SymExpr::new_binop(symbolic::BinOpKind::Add, sym_valid_size(), sym_of(right));
  out.simplify();
  out = SymExpr::new_binop(symbolic::BinOpKind::Add, std::move(out), sym_of(left));
  out.simplify();
  return out;
}

// Gives write access to the stored size of the one plain axis under any number of single-axis
// packs. Where no single stored number exists, as in a pack of none or several axes, it panics.
std::uint64_t& MultiShapeAxis::valid_size_mut() {
  MultiShapeAxis* axis = this;
  while (true) {
    if (auto* a = axis->get_if<Axis>()) return a->axis.size;
    if (auto* p = axis->get_if<Packdram>()) {
      if (p->sub_shape->axes.size() != 1) base::panic("cannot get ref valid_size");
      axis = &p->sub_shape->axes.front();
      continue;
    }
    base::panic("cannot get mutable valid_size");
  }
}

const std::uint64_t& MultiShapeAxis::valid_size_ref() const {
  auto found = single_inner_axis();
  if (!found) base::panic("cannot get ref valid_size");
  return found->second->size;
}

// Tests the folded margins, not just lpad and rpad, so padding of a nested pack counts when it
// reaches an edge of the run.
bool MultiShapeAxis::has_padding() const {
  if (!is_packdram()) return false;
  Extent e = extent_of(*this);
  return e.left > 0 || e.right > 0;
}

bool MultiShapeAxis::is_padding_only() const {
  const auto* sub = sub_shape_if();
  return sub != nullptr && all_pack(sub->axes);
}

bool MultiShapeAxis::is_trivial() const {
  if (is_sym_axis()) {
    // Compared as an expression, so an unresolved size answers false instead of panicking.
    if (!sym_size().is_const_value(1)) return false;
  } else if (size() != 1) {
    return false;
  }
  // Marks are aliases as well, so a marked axis is not trivial. resolve_pack_aliases clears the
  // marks before it asks.
  if (!aliases().empty()) return false;
  // A single element at a non-zero offset still selects a particular position, so it cannot count
  // as trivial.
  return label_stride_tag().offset == 0;
}

}  // namespace npu::multishape
