/*
 * Converts axes between plain, strided and symbolic forms, and splits, merges, carves and slices
 * them with integer arithmetic that is checked for overflow. An axis pairs a tag with a size; a
 * strided axis also has a signed stride, which to_tagged_axis can fold into the label stride of
 * the tag. Splits keep the inner part in the object and return the outer one, and try_merge_outer
 * goes the other way. Expected misfits come back as an empty optional, false or an error result,
 * while broken preconditions panic. The free functions at the end apply the same conversions,
 * comparisons and ordering to whole lists.
 */
#include "npu/axis/axis.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/utils/align.hpp"
#include "unwrap.hpp"

namespace npu::axis {

namespace {

// The largest value that still fits a signed 64-bit integer, 2^63 - 1.
constexpr std::uint64_t kSignedLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Must hold before an unsigned size or stride is cast to int64_t, since a larger value would turn
// negative.
bool fits_signed(std::uint64_t value) { return value <= kSignedLimit; }

}  // namespace

// ---------------------------------------------------------------------------
// TaggedAxis

TaggedAxis TaggedAxis::with_label_stride(std::string_view label, std::uint64_t stride, std::uint64_t size) {
  (void)detail::signed_of_size(stride);
  // The converted value from the line before is dropped; the tag stores the stride unsigned, as it
  // was given.
  return TaggedAxis{AxisTag::label_stride_of(AxisTagLabel(label), stride), size};
}

// Only the size becomes an expression. The tag is copied as it is, so an integer label stride does
// not turn into a symbolic one.
DynamicTaggedAxis TaggedAxis::to_dynamic() const { return DynamicTaggedAxis{tag, detail::const_of_size(size)}; }

// Keeps the inner part in this axis and returns the outer part. W_2=12 split by 4 leaves W_2=4
// here and returns W_8=3. When the size does not divide, the axis stays untouched.
std::optional<TaggedAxis> TaggedAxis::split(std::uint64_t inner_size) {
  if (!utils::is_aligned(size, inner_size)) return std::nullopt;
  auto [outer_tag, inner_tag] = tag.split_tags(inner_size);
  // The outer size needs the old size, so it is taken before the members are overwritten with the
  // inner part.
  TaggedAxis outer{std::move(outer_tag), size / inner_size};
  tag = std::move(inner_tag);
  size = inner_size;
  return outer;
}

// Cuts the range of the other axis out of this one and returns what lies outside and inside it,
// outer part first. W_1=24 around W_4=2 gives W_8=3 and W_1=4, and 3 * 2 * 4 is again 24. The work
// is done by the strided version, with the label strides standing in as strides.
std::optional<std::array<TaggedAxis, 2>> TaggedAxis::split_around(const TaggedAxis& other) const {
  if (!tag.is_label_stride() || !other.tag.is_label_stride()) return std::nullopt;
  const std::uint64_t lx = tag.label_stride();
  const std::uint64_t ly = other.tag.label_stride();
  if (!fits_signed(lx) || !fits_signed(ly)) return std::nullopt;
  // Both helper tags get label stride 1 because to_tagged_axis later multiplies the tag's stride
  // by the axis stride; keeping the real label stride here would count it twice.
  const StridedAxis a{AxisTag::label_stride_of(tag.label(), 1), size, static_cast<std::int64_t>(lx)};
  const StridedAxis b{AxisTag::label_stride_of(other.tag.label(), 1), other.size, static_cast<std::int64_t>(ly)};
  auto parts = a.split_around(b);
  if (!parts) return std::nullopt;
  auto outer = parts->first.to_tagged_axis();
  if (!outer) return std::nullopt;
  auto inner = parts->second.to_tagged_axis();
  if (!inner) return std::nullopt;
  return std::array<TaggedAxis, 2>{std::move(*outer), std::move(*inner)};
}

// Like split_around, but returns the inner piece first and drops pieces of size 1. W_1=24 without
// W_4=2 leaves W_1=4 and W_8=3. Carving an axis out of itself gives an empty list, which is a
// success and differs from the empty optional for axes that do not fit.
std::optional<std::vector<TaggedAxis>> TaggedAxis::carve(const TaggedAxis& other) const {
  if (!tag.is_label_stride() || !other.tag.is_label_stride() || !tag.same_label(other.tag)) return std::nullopt;
  const std::uint64_t stride_r = tag.stride();
  const std::uint64_t stride_o = other.tag.stride();
  const auto extent_r = base::checked_mul(size, stride_r);
  const auto extent_o = base::checked_mul(other.size, stride_o);
  // Rules out zero divisors for the two remainders that follow, and extents that do not fit 64
  // bits. A zero size or a zero stride of the other axis shows up as a zero extent.
  if (stride_r == 0 || !extent_r || !extent_o || *extent_r == 0 || *extent_o == 0) return std::nullopt;
  // The other axis must start on a step of this one, and its extent must fit a whole number of
  // times into this extent. In the example 4 % 1 and 24 % 8 are both 0.
  if (stride_o % stride_r != 0 || *extent_r % *extent_o != 0) return std::nullopt;
  std::vector<TaggedAxis> pieces;
  // The first pair covers the steps below the other axis, up to its stride; the second covers the
  // repeats above it, starting at its extent.
  const std::pair<std::uint64_t, std::uint64_t> sized[] = {{stride_o / stride_r, stride_r},
                                                           {*extent_r / *extent_o, *extent_o}};
  for (const auto& [piece_size, piece_stride] : sized) {
    if (piece_size != 1) pieces.push_back(TaggedAxis{AxisTag::label_stride_of(tag.label(), piece_stride), piece_size});
  }
  return pieces;
}

// Prints tag and size, such as W_4=3.
void npu_display(std::string& out, const TaggedAxis& axis) {
  fmt::format_to(std::back_inserter(out), "{}={}", axis.tag, axis.size);
}

void npu_debug(base::DebugFormatter& f, const TaggedAxis& axis) { f.write(base::display_string(axis)); }

void npu_write_json(base::JsonWriter& w, const TaggedAxis& axis) { base::detail::write_record_fields(w, axis); }

base::ReadResult<TaggedAxis> npu_read_json(base::SerialValue v, std::type_identity<TaggedAxis>) {
  return base::detail::read_record_fields<TaggedAxis>(v);
}

// ---------------------------------------------------------------------------
// DynamicTaggedAxis

base::Result<TaggedAxis> DynamicTaggedAxis::to_static() const {
  // Starts from a default axis that is filled field by field; a stride or size that does not
  // resolve ends the conversion with its error.
  TaggedAxis out;
  // Only a symbolic tag changes kind, to one with an integer stride. Other tags already hold plain
  // values and are copied.
  if (const LabelSymbolicStride* s = tag.symbolic_if()) {
    std::uint64_t stride = NPU_TRY(s->stride.to_usize());
    out.tag = AxisTag::label_stride_of(s->label, stride);
  } else {
    out.tag = tag;
  }
  out.size = NPU_TRY(size.to_usize());
  return out;
}

void npu_display(std::string& out, const DynamicTaggedAxis& axis) {
  fmt::format_to(std::back_inserter(out), "{}={}", axis.tag, axis.size);
}

void npu_debug(base::DebugFormatter& f, const DynamicTaggedAxis& axis) { f.write(base::display_string(axis)); }

void npu_write_json(base::JsonWriter& w, const DynamicTaggedAxis& axis) {
  base::detail::write_record_fields(w, axis);
}

base::ReadResult<DynamicTaggedAxis> npu_read_json(base::SerialValue v, std::type_identity<DynamicTaggedAxis>) {
  return base::detail::read_record_fields<DynamicTaggedAxis>(v);
}

// ---------------------------------------------------------------------------
// StridedAxis

std::optional<StridedAxis> StridedAxis::split(std::uint64_t inner_size) {
  // A zero size is a caller error here, whereas TaggedAxis::split has no such check.
  NPU_ASSERT_NE(size, std::uint64_t{0});
  // The inner size must also fit a signed value, as the next line casts it to multiply the signed
  // stride.
  if (!utils::is_aligned(size, inner_size) || !fits_signed(inner_size)) return std::nullopt;
  // Computed before any member changes. With size 12, stride 2 and inner size 4 the outer part
  // gets size 3 and stride 8, while this axis keeps stride 2 and shrinks to size 4.
  const std::int64_t outer_stride = base::strict_mul(stride, static_cast<std::int64_t>(inner_size));
  auto [outer_tag, inner_tag] = tag.split_tags(inner_size);
  StridedAxis outer{std::move(outer_tag), size / inner_size, outer_stride};
  tag = std::move(inner_tag);
  size = inner_size;
  return outer;
}

// Keeps one position out of every factor, beginning with the first. Size 10 with stride 2 scaled
// by 4 becomes size 3 with stride 8, for positions 0, 4 and 8; this is why the size rounds up. The
// tag stays as it is.
StridedAxis& StridedAxis::scale_down(std::uint64_t factor) {
  const std::int64_t new_stride = base::strict_mul(stride, detail::signed_of_size(factor));
  const std::uint64_t new_size = utils::div_ceil(size, factor);
  // Both results are worked out before either is stored, so the two fields change together.
  stride = new_stride;
  size = new_size;
  return *this;
}

// Absorbs the outer axis into this one, undoing a split: size 4, stride 2 and an outer axis of
// size 3, stride 8 become size 12, stride 2. Returning false leaves this axis unchanged.
bool StridedAxis::try_merge_outer(const StridedAxis& outer, std::uint64_t size_limit) {
  const AxisTag& ti = tag;
  const AxisTag& to = outer.tag;
  if (!ti.can_merge_with(to)) return false;
  // The outer axis continues this one exactly; the products are exact.
  if (static_cast<__int128>(outer.stride) != static_cast<__int128>(stride) * static_cast<__int128>(size)) return false;
  // With integer label strides the labels must continue too, not just the strides: an inner W_2 of
  // size 4 only accepts an outer W_8. can_merge_with ignores label strides, so they are compared
  // here.
  if (to.has_integer_stride()) {
    if (!ti.has_integer_stride()) return false;
    const auto expected = base::checked_mul(ti.label_stride(), size);
    if (!expected || *expected != to.label_stride()) return false;
  } else if (ti.has_integer_stride()) {
    return false;
  }
  // A product that overflows is treated like one above the limit, so the merge is refused without
  // a panic.
  const auto merged_size = base::checked_mul(size, outer.size);
  if (!merged_size || *merged_size > size_limit) return false;
  std::optional<AxisTag> merged = AxisTag::merge(to, ti);
  if (!merged) base::unwrap_none();
  // ti refers to this very tag, so it must not be read after this assignment. The stride needs no
  // update, because the merged axis still steps at the inner stride.
  tag = std::move(*merged);
  size = *merged_size;
  return true;
}

StridedAxis StridedAxis::unfold_window(std::uint64_t window, AxisTag frame_tag, AxisTag window_tag) {
  // The frame has size - window + 1 positions.
  NPU_ASSERT(window <= size || window - 1 == size, "window <= self.size + 1");
  // Size 10 with window 3 gives 8 frames, and window 11 gives none. Window 0 has its own case
  // because window - 1 would wrap around; it yields size + 1 frames.
  const std::uint64_t frame_size = window == 0 ? base::strict_add(size, std::uint64_t{1}) : size - (window - 1);
  // Frame and window share one stride, since moving on by one frame and moving on by one place
  // inside the window are the same step. The old stride therefore stays valid for the frame axis
  // as well.
  StridedAxis window_axis{std::move(window_tag), window, stride};
  tag = std::move(frame_tag);
  size = frame_size;
  return window_axis;
}

// Treats this axis as three nested ranges, outer, the given axis and inner, and returns the first
// and the last. Size 24, stride 1 around size 2, stride 4 gives outer size 3, stride 8 and inner
// size 4, stride 1.
std::optional<std::pair<StridedAxis, StridedAxis>> StridedAxis::split_around(const StridedAxis& inner) const {
  const StridedAxis& a = *this;
  const StridedAxis& b = inner;
  if (!a.tag.same_label(b.tag) || !fits_signed(a.size) || !fits_signed(b.size)) return std::nullopt;
  const std::int64_t sa = static_cast<std::int64_t>(a.size);
  const std::int64_t sb = static_cast<std::int64_t>(b.size);
  const std::int64_t da = a.stride;
  const std::int64_t db = b.stride;
  if (!utils::is_aligned(db, da)) return std::nullopt;
  const std::int64_t q = db / da;  // da != 0 and (db, da) != (min, -1): checked above
  // A negative quotient means that the strides run in opposite directions, and it could not be
  // used as a size.
  if (q < 0) return std::nullopt;
  // One full pass over the given axis covers eb, and one over this axis covers ea: 8 and 24 in the
  // example. Their quotient 3 is the outer size, and eb is the outer stride.
  const std::int64_t eb = base::strict_mul(db, sb);
  const std::int64_t ea = base::strict_mul(sa, da);
  if (!utils::is_aligned(ea, eb)) return std::nullopt;
  const std::int64_t r = ea / eb;
  if (r < 0) return std::nullopt;
  // Both parts take the tag of this axis, and a part of size 1 is kept, so callers get a pair
  // whenever the ranges fit.
  return std::pair<StridedAxis, StridedAxis>{StridedAxis{a.tag, static_cast<std::uint64_t>(r), eb},
                                             StridedAxis{a.tag, static_cast<std::uint64_t>(q), da}};
}

// Moves the stride into the tag: tag W_2 with size 3 and stride 4 becomes W_8=3. A negative stride
// has no such form.
std::optional<TaggedAxis> StridedAxis::to_tagged_axis() const {
  if (stride < 0) return std::nullopt;
  const std::uint64_t k = static_cast<std::uint64_t>(stride);
  // A label stride beyond 64 bits has no tag.
  auto times_k = [k](std::uint64_t s) { return base::checked_mul(s, k); };
  switch (tag.kind()) {
    // A plain label counts as label stride 1, so the axis stride becomes the label stride
    // directly.
    case AxisTagKind::Label: return TaggedAxis{AxisTag::label_stride_of(tag.label(), k), size};
    case AxisTagKind::LabelStride: {
      auto s = times_k(tag.label_stride());
      if (!s) return std::nullopt;
      return TaggedAxis{AxisTag::label_stride_of(tag.label(), *s), size};
    }
    case AxisTagKind::LabelSymbolicStride: {
      const LabelSymbolicStride& t = *tag.symbolic_if();
      auto base_stride = t.stride.to_usize();
      // A symbolic stride without a concrete value gives an empty optional here, and its error is
      // dropped.
      if (!base_stride) return std::nullopt;
      auto s = times_k(*base_stride);
      if (!s) return std::nullopt;
      return TaggedAxis{AxisTag::label_stride_of(t.label, *s), size};
    }
    case AxisTagKind::SparseLabelStride: {
      const SparseLabelStride& t = *tag.sparse_if();
      auto s = times_k(t.stride);
      if (!s) return std::nullopt;
      return TaggedAxis{AxisTag::sparse_label_stride(t.sparse_axis, t.label, *s), size};
    }
    // None, Broadcast and Dummy have no label stride to multiply, so the axis stride is lost in
    // this conversion.
    default: return TaggedAxis{tag, size};
  }
}

DynamicStridedAxis StridedAxis::to_dynamic() const {
  return DynamicStridedAxis{tag, detail::const_of_size(size), SymExpr::constant(stride)};
}

StridedAxis& StridedAxis::slice(std::uint64_t begin, std::uint64_t end) {
  // The range is half-open. The test end >= 1 keeps end - 1 from wrapping around, and it also
  // refuses 0..0, while an empty range further in, such as 2..2, is accepted for a size above 2.
  if (!(begin < size && end >= 1 && end - 1 < size && begin <= end))
    NPU_PANIC("cannot slice {} by {}..{}", *this, begin, end);
  // Slicing 2..7 leaves size 5. The begin is not recorded in the axis, so a caller that needs the
  // offset must account for begin times stride itself.
  size = end - begin;
  return *this;
}

void npu_display(std::string& out, const StridedAxis& axis) {
  fmt::format_to(std::back_inserter(out), "{}={}:{}", axis.tag, axis.size, axis.stride);
}

void npu_debug(base::DebugFormatter& f, const StridedAxis& axis) { f.write(base::display_string(axis)); }

// An untagged axis, the common case of every stored shape, is written as
// one piece of text: the record form, {"tag":"None","size":..,"stride":..}.
void npu_write_json(base::JsonWriter& w, const StridedAxis& axis) {
  // Only the None tag has a fixed text; other tags go through the general record writer.
  if (!axis.tag.is<tags::None>()) return base::detail::write_record_fields(w, axis);
  static constexpr std::string_view kHead = R"({"tag":"None","size":)";
  static constexpr std::string_view kStride = R"(,"stride":)";
  // 20 characters hold both the largest unsigned 64-bit value, with 20 digits, and the smallest
  // signed one, with 19 digits and a minus sign. The last byte is for the closing brace. This is
  // why the results of to_chars need no error check.
  char text[kHead.size() + 20 + kStride.size() + 20 + 1];
  char* p = std::copy(kHead.begin(), kHead.end(), text);
  p = std::to_chars(p, p + 20, axis.size).ptr;
  p = std::copy(kStride.begin(), kStride.end(), p);
  p = std::to_chars(p, p + 20, axis.stride).ptr;
  *p++ = '}';
  w.raw_value(std::string_view(text, static_cast<std::size_t>(p - text)));
}

// That form is taken at once; any other goes to the record reader, which
// reads it or reports it.
base::ReadResult<StridedAxis> npu_read_json(base::SerialValue v, std::type_identity<StridedAxis>) {
  // The shortcut needs exactly the keys tag, size and stride in this order. The same record with
  // its members in another order is left to the record reader.
  if (v.is_object() && v.size() == 3) {
    auto member = v.members().begin();
    const auto tag = *member;
    const auto size = *++member;
    const auto stride = *++member;
    using base::detail::same_bytes;
    if (same_bytes(tag.key, "tag") && same_bytes(size.key, "size") && same_bytes(stride.key, "stride") &&
        tag.value.is_string() && same_bytes(tag.value.as_string(), "None") &&
        size.value.kind() == base::SerialKind::Unsigned) {
      // A stride can arrive as either integer kind. An unsigned one is taken only up to the signed
      // maximum, as the cast would otherwise change its value; larger ones fall through to the
      // record reader.
      if (stride.value.kind() == base::SerialKind::Signed)
        return StridedAxis{AxisTag::none(), size.value.as_unsigned(), stride.value.as_signed()};
      if (stride.value.kind() == base::SerialKind::Unsigned &&
          stride.value.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return StridedAxis{AxisTag::none(), size.value.as_unsigned(), static_cast<std::int64_t>(stride.value.as_unsigned())};
    }
  }
  return base::detail::read_record_fields<StridedAxis>(v);
}

// ---------------------------------------------------------------------------
// DynamicStridedAxis

base::Result<StridedAxis> DynamicStridedAxis::to_static() const {
  StridedAxis out;
  // The tag is copied unchanged, so a symbolic label stride stays symbolic, unlike in
  // DynamicTaggedAxis::to_static.
  out.tag = tag;
  out.size = NPU_TRY(size.to_usize());
  // The stride is read as a signed value, so it may be negative where the size may not.
  out.stride = NPU_TRY(stride.to_i64());
  return out;
}

void npu_display(std::string& out, const DynamicStridedAxis& axis) {
  fmt::format_to(std::back_inserter(out), "{}=(size: {}, stride: {})", axis.tag, axis.size, axis.stride);
}

void npu_debug(base::DebugFormatter& f, const DynamicStridedAxis& axis) { f.write(base::display_string(axis)); }

void npu_write_json(base::JsonWriter& w, const DynamicStridedAxis& axis) {
  base::detail::write_record_fields(w, axis);
}

base::ReadResult<DynamicStridedAxis> npu_read_json(base::SerialValue v, std::type_identity<DynamicStridedAxis>) {
  return base::detail::read_record_fields<DynamicStridedAxis>(v);
}

// ---------------------------------------------------------------------------
// AxisSelector

AxisSelection AxisSelector::resolve_without_tags(std::uint64_t n) const {
  // For a list of 4 axes, Index 3 and Last both give 3, FromBack 1 gives 2 and End gives 4. A
  // position outside the list gives a default selection.
  if (const auto* i = get_if<Index>()) {
    if (i->value < n) return AxisSelection{true, i->value};
    return AxisSelection{};
  }
  if (is<Last>()) {
    // An empty list has no last axis, and n - 1 would wrap around.
    if (n > 0) return AxisSelection{true, n - 1};
    return AxisSelection{};
  }
  if (const auto* i = get_if<FromBack>()) {
    // The check before makes n - 1 - value at least 0; FromBack 0 is the same as Last.
    if (i->value < n) return AxisSelection{true, n - 1 - i->value};
    return AxisSelection{};
  }
  // End is one past the last axis, so it resolves even for an empty list, and the result must not
  // be used to read an element.
  return AxisSelection{true, n};  // End
}

// ---------------------------------------------------------------------------
// Lists of axes.

bool tagged_axes_eq(std::span<const TaggedAxis> a, std::span<const TaggedAxis> b) {
  // Order matters, and lists of different lengths are unequal.
  return std::ranges::equal(a, b);
}

bool strided_axes_eq(std::span<const StridedAxis> a, std::span<const StridedAxis> b) {
  return std::ranges::equal(a, b);
}

bool dynamic_tagged_axes_eq(std::span<const DynamicTaggedAxis> a, std::span<const DynamicTaggedAxis> b) {
  return std::ranges::equal(a, b);
}

bool tagged_axis_refs_eq(std::span<const TaggedAxis* const> a, std::span<const TaggedAxis* const> b) {
  // Compares the axes behind the pointers, not the addresses, so no pointer may be null.
  return std::ranges::equal(a, b, [](const TaggedAxis* x, const TaggedAxis* y) { return *x == *y; });
}

// Multiplies the sizes only; tags play no part in the result.
SymExpr dynamic_tagged_axes_volume(std::span<const DynamicTaggedAxis> axes) {
  return SymExpr::fold_binop_by(symbolic::BinOpKind::Mul, axes, [](const DynamicTaggedAxis& a) { return a.size; });
}

// Appends to the list and leaves what is already there. The labels are the decimal positions
// counted from first: sizes 8 and 3 with first 2 add 2_1=8 and 3_1=3.
void tagged_axes_from_sizes(std::vector<TaggedAxis>& out, std::uint64_t first, std::span<const std::uint64_t> sizes) {
  out.reserve(out.size() + sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(
        TaggedAxis{AxisTag::label_stride_of(axis_label_of_index(base::strict_add<std::uint64_t>(first, i)), 1),
                   sizes[i]});
  }
}

void dynamic_tagged_axes_from_sizes(std::vector<DynamicTaggedAxis>& out, std::uint64_t first,
                                    std::span<const SymExpr> sizes) {
  out.reserve(out.size() + sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Uses the same labels as the static version above, so lists built from the same start have
    // matching tags.
    out.push_back(DynamicTaggedAxis{
        AxisTag::label_stride_of(axis_label_of_index(base::strict_add<std::uint64_t>(first, i)), 1), sizes[i]});
  }
}

std::vector<TaggedAxis> tagged_axes_from_layout(std::span<const std::pair<Label, std::uint64_t>> labels) {
  std::vector<TaggedAxis> out;
  out.reserve(labels.size());
  for (const auto& [label, size] : labels) out.push_back(TaggedAxis{AxisTag::from_layout(label), size});
  return out;
}

std::vector<DynamicTaggedAxis> to_dynamic_axes(std::span<const TaggedAxis> axes) {
  std::vector<DynamicTaggedAxis> out;
  out.reserve(axes.size());
  for (const TaggedAxis& axis : axes) out.push_back(axis.to_dynamic());
  return out;
}

std::vector<DynamicStridedAxis> to_dynamic_axes(std::span<const StridedAxis> axes) {
  std::vector<DynamicStridedAxis> out;
  out.reserve(axes.size());
  for (const StridedAxis& axis : axes) out.push_back(axis.to_dynamic());
  return out;
}

// The first axis that fails ends the loop with its error, and the axes converted so far are
// discarded.
base::Result<std::vector<TaggedAxis>> to_static_axes(std::span<const DynamicTaggedAxis> axes) {
  std::vector<TaggedAxis> out;
  out.reserve(axes.size());
  for (const DynamicTaggedAxis& axis : axes) out.push_back(NPU_TRY(axis.to_static()));
  return out;
}

base::Result<std::vector<StridedAxis>> to_static_axes(std::span<const DynamicStridedAxis> axes) {
  std::vector<StridedAxis> out;
  out.reserve(axes.size());
  for (const DynamicStridedAxis& axis : axes) out.push_back(NPU_TRY(axis.to_static()));
  return out;
}

void insert_position_of_tag(std::optional<AxisTag> tag, std::span<const StridedAxis> axes,
                            std::unordered_set<std::uint64_t>& positions) {
  // No tag means nothing to insert. A tag that is given must occur in the axes, otherwise the
  // function panics at its end; if it occurs more than once, only the first position is inserted.
  if (!tag) return;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (axes[i].tag == *tag) {
      positions.insert(i);
      return;
    }
  }
  base::unwrap_none();
}

std::map<AxisTagLabel, std::vector<TaggedAxis>> group_tagged_axes_by_label(std::vector<TaggedAxis> axes) {
  std::map<AxisTagLabel, std::vector<TaggedAxis>> out;
  for (TaggedAxis& axis : axes) {
    // The label is copied into the map as a key before the axis is moved away on the next line. A
    // tag without a label panics. Within a group the axes keep their input order.
    std::vector<TaggedAxis>& group = out[detail::required_label(axis.tag)];
    group.push_back(std::move(axis));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Running products and stride order.

namespace detail {
void no_running_product() { base::panic("called `Option::unwrap()` on a `None` value"); }
}  // namespace detail

std::vector<std::uint64_t> append_running_products(std::span<const std::uint64_t> sizes, std::size_t skip,
                                                   std::vector<std::uint64_t> products) {
  // Turns the failure of the try version into a panic, for callers that treat an overflow as a
  // bug.
  if (!try_append_running_products(sizes, skip, products)) base::panic("attempt to multiply with overflow");
  return products;
}

// Puts the largest label stride first. Axes with equal strides keep their order, which the stable
// sort guarantees.
void sort_tagged_axes_by_stride(std::vector<TaggedAxis>& axes) {
  std::vector<std::uint64_t> strides;
  strides.reserve(axes.size());
  // All strides are read before any axis moves, because stride() panics on a tag without an
  // integer stride.
  for (const auto& a : axes) strides.push_back(a.tag.stride());
  std::vector<std::size_t> order(axes.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return strides[x] > strides[y]; });
  std::vector<TaggedAxis> sorted;
  sorted.reserve(axes.size());
  // Each index occurs once in the order, so no axis is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(axes[i]));
  axes = std::move(sorted);
}

}  // namespace npu::axis
