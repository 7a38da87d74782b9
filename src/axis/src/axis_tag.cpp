/*
 * Implements axis tags: parsing and comparing label texts, deriving the tags that splits, merges
 * and windows need, and ordering, hashing and printing them. A tag is a variant, and nearly all
 * methods switch on its kind before they reach for the payload through the unchecked helpers.
 * Label texts are built from pieces split by slashes, with a plus sign between merged labels, and
 * the text functions near the top define what counts as the same base, a prefix or a frame and
 * window pair. The tag methods add the rules on kinds and strides. Sizes are mostly unknown at
 * this level, so the axis code checks whether strides continue each other.
 */
#include "npu/axis/axis_tag.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "npu/axis/axis.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "unwrap.hpp"

namespace npu::axis {

// ---------------------------------------------------------------------------
// Layout letters and label origins.

namespace {

// The place in this table is the numeric value of the Label, used in both directions by letter and
// parse_label. The order must therefore follow the enum.
constexpr std::array<std::string_view, 10> kLetters = {"W", "H", "C", "N", "G", "Wo", "Ho", "Co", "No", "Go"};
// Ready texts for the first ten positions, so axis_label_of_index formats only from 10 upwards.
constexpr std::array<std::string_view, 10> kDigits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

}  // namespace

std::string_view letter(Label label) { return base::at(kLetters, static_cast<std::size_t>(label)); }

void npu_display(std::string& out, Label label) { out += letter(label); }

base::Result<Label> parse_label(std::string_view text) {
  std::string_view name = text;
  // A text of three characters can only be one of the aliases, so H/o becomes Ho and C/i becomes
  // C, and anything else of that length fails at once.
  if (text.size() == 3) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kAliases = {
        {{"H/o", "Ho"}, {"H/i", "H"}, {"C/o", "Co"}, {"C/i", "C"}}};
    const auto* alias = std::find_if(kAliases.begin(), kAliases.end(), [&](const auto& a) { return a.first == text; });
    if (alias == kAliases.end()) NPU_BAIL("Invalid axis string: {}", text);
    name = alias->second;
  } else if (text == "G") {
    name = "Go";
  }
  // "G" was rewritten above, so the plain `Group` letter never matches.
  for (std::size_t i = 0; i < kLetters.size(); ++i) {
    if (kLetters[i] == name) return static_cast<Label>(i);
  }
  // The rewritten names are all in the table, so a name that gets here is still the text the
  // caller passed.
  NPU_BAIL("Invalid axis string: {}", name);
}

LabelSet::LabelSet(std::initializer_list<Label> labels) {
  // Goes through insert, so a repeated label is dropped and its first place counts.
  for (Label label : labels) insert(label);
}

// Returns whether the label was added. New labels go to the end, so the set keeps insertion order
// and existing positions stay valid.
bool LabelSet::insert(Label label) {
  if (contains(label)) return false;
  labels_.push_back(label);
  return true;
}

std::optional<std::size_t> LabelSet::position(Label label) const {
  const auto it = std::find(labels_.begin(), labels_.end(), label);
  if (it == labels_.end()) return std::nullopt;
  return static_cast<std::size_t>(it - labels_.begin());
}

// Prints in insertion order without spaces, such as [N,C,H].
void npu_display(std::string& out, const LabelSet& set) {
  out += '[';
  for (std::size_t i = 0; i < set.labels_.size(); ++i) {
    if (i != 0) out += ',';
    out += letter(set.labels_[i]);
  }
  out += ']';
}

std::string_view origin_text(LabelOrigin origin) { return base::enum_name(origin); }

void npu_display(std::string& out, LabelOrigin origin) { out += origin_text(origin); }

// ---------------------------------------------------------------------------
// Label texts.

std::string_view base_label_of(std::string_view text) { return text.substr(0, text.find('/')); }

// The part before the first slash: W for W/o/i, H for H/f+H/w, and the whole text if there is no
// slash. The result is a view into the label's own text and must not outlive it.
std::string_view AxisTagLabel::base_label() const { return base_label_of(text()); }

// Tests the text only, so dummy3 counts as well. This is separate from the Dummy kind of tag,
// which has no label.
bool AxisTagLabel::is_dummy() const { return text().size() >= 5 && text().starts_with("dummy"); }

void npu_write_json(base::JsonWriter& w, const AxisTagLabel& label) { base::detail::write_record_fields(w, label); }

base::ReadResult<AxisTagLabel> npu_read_json(base::SerialValue v, std::type_identity<AxisTagLabel>) {
  return base::detail::read_record_fields<AxisTagLabel>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, AxisTagLabel& out) {
  return base::detail::read_record_fields_into(v, out);
}

// W/o and W/i share the base W. A merged label can cover several bases, so any text with a plus
// sign is refused, even against itself.
bool labels_share_base(std::string_view a, std::string_view b) {
  return !a.contains('+') && !b.contains('+') && base_label_of(a) == base_label_of(b);
}

// The order of the arguments is kept, with the outer label first in merge, so swapping them gives
// a different label.
std::string merged_label_text(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out += a;
  out += '+';
  out += b;
  return out;
}

// Works on whole pieces, not characters: W/o is a prefix of W/o/i and of itself, but not of W/out.
// Merged labels are refused on either side.
bool label_is_prefix(std::string_view prefix, std::string_view text) {
  if (prefix.contains('+') || text.contains('+')) return false;
  // Piece by piece: every piece of `prefix` must equal the piece of `text`
  // at the same place.
  while (true) {
    const std::size_t pa = prefix.find('/');
    const std::size_t pb = text.find('/');
    // When no slash is left, the position is npos and substr takes the whole rest, so the last
    // piece needs no special case.
    if (prefix.substr(0, pa) != text.substr(0, pb)) return false;
    // The order of these two exits matters: if both texts end here they are equal, which counts as
    // a prefix. Only a text that ends before the prefix fails.
    if (pa == std::string_view::npos) return true;
    if (pb == std::string_view::npos) return false;
    prefix.remove_prefix(pa + 1);
    text.remove_prefix(pb + 1);
  }
}

// Accepts the pair in either order. Only the base and the last piece are compared, so H/o/f and
// H/w also form a pair.
bool labels_are_frame_window_pair(std::string_view a, std::string_view b) {
  if (base_label_of(a) != base_label_of(b)) return false;
  return (a.ends_with("/f") && b.ends_with("/w")) || (a.ends_with("/w") && b.ends_with("/f"));
}

AxisTagLabel axis_label_of_index(std::uint64_t position) {
  if (position < kDigits.size()) return AxisTagLabel(kDigits[position]);
  // The formatted string is a temporary that lives until the label has been constructed from the
  // view.
  return AxisTagLabel(std::string_view(fmt::format("{}", position)));
}

// The number in brackets tells apart labels of the same origin; the text is only as unique as the
// number passed in.
std::string anonymous_label(LabelOrigin origin, std::uint64_t number) {
  return fmt::format("anonym{}({})", origin_text(origin), number);
}

void npu_display(std::string& out, const SparseAxis& axis) {
  out += axis.symbol.inner.view();
  // A stride of 1 is left out, so a symbol s prints as s, and as s/4 with stride 4.
  if (axis.stride != 1) fmt::format_to(std::back_inserter(out), "/{}", axis.stride);
}

// ---------------------------------------------------------------------------
// Construction and inspection.

namespace {

// This helper and the next three dereference get_if without a check. Call them only after the kind
// is known, as the switches below do; a wrong kind would dereference null.
const tags::LabelStride& as_label_stride(const AxisTag& tag) { return *tag.get_if<tags::LabelStride>(); }
const LabelSymbolicStride& as_symbolic(const AxisTag& tag) { return tag.get_if<tags::LabelSymbolicStride>()->inner; }
const SparseLabelStride& as_sparse(const AxisTag& tag) { return *tag.get_if<tags::SparseLabelStride>()->inner; }
const AxisTagLabel& as_label(const AxisTag& tag) { return tag.get_if<tags::Label>()->inner; }

bool is_strided_kind(const AxisTag& tag) { return tag.has_integer_stride(); }

AxisTag make_sparse(SparseAxis sparse_axis, AxisTagLabel label, std::uint64_t stride) {
  return AxisTag(tags::SparseLabelStride{
      base::Box<SparseLabelStride>(SparseLabelStride{std::move(sparse_axis), std::move(label), stride})});
}

}  // namespace

AxisTag AxisTag::sparse_label_stride(SparseAxis sparse_axis, AxisTagLabel label, std::uint64_t stride) {
  return make_sparse(std::move(sparse_axis), std::move(label), stride);
}

// Null for None, Broadcast and Dummy. The pointer leads into this tag and is valid only while the
// tag lives unchanged.
const AxisTagLabel* AxisTag::label_if() const {
  switch (kind()) {
    case AxisTagKind::Label: return &as_label(*this);
    case AxisTagKind::LabelStride: return &as_label_stride(*this).label;
    case AxisTagKind::LabelSymbolicStride: return &as_symbolic(*this).label;
    case AxisTagKind::SparseLabelStride: return &as_sparse(*this).label;
    default: return nullptr;
  }
}

namespace detail {
// For callers that cannot go on without a label: panics on a tag that has none. The reference
// points into the tag passed in.
const AxisTagLabel& required_label(const AxisTag& tag) {
  const AxisTagLabel* label = tag.label_if();
  if (label == nullptr) base::unwrap_none();
  return *label;
}
}  // namespace detail

// Returns a copy, so unlike label_if the result may outlive the tag.
AxisTagLabel AxisTag::label() const { return detail::required_label(*this); }

std::uint64_t AxisTag::label_stride() const {
  switch (kind()) {
    case AxisTagKind::LabelStride: return as_label_stride(*this).stride;
    case AxisTagKind::SparseLabelStride: return as_sparse(*this).stride;
    // A plain label counts as stride 1, and so does a tag with a symbolic stride or without a
    // label. Callers that must tell these apart use stride or sym_stride.
    default: return 1;
  }
}

std::uint64_t AxisTag::stride() const {
  // The strict form of label_stride, which panics where that one would fall back to 1.
  if (!has_integer_stride()) NPU_PANIC("AxisTag::stride of a tag without an integer stride: {}", base::dbg(*this));
  return label_stride();
}

std::optional<SymExpr> AxisTag::sym_stride() const {
  switch (kind()) {
    case AxisTagKind::LabelStride:
    case AxisTagKind::SparseLabelStride: return detail::const_of_size(label_stride());
    case AxisTagKind::LabelSymbolicStride: return as_symbolic(*this).stride;
    // A plain label has no stride at all here, although label_stride reports 1 for it.
    default: return std::nullopt;
  }
}

// The short texts B and D differ from the printed forms Broadcast and Dummy, and None gives an
// empty text.
std::string_view AxisTag::text() const {
  if (const AxisTagLabel* label = label_if()) return label->text();
  if (is_broadcast()) return "B";
  if (is_dummy()) return "D";
  return "";
}

// Null for any other kind. The pointer leads into the payload the tag owns, so it must not outlive
// the tag.
const SparseLabelStride* AxisTag::sparse_if() const { return is_sparse_label_stride() ? &as_sparse(*this) : nullptr; }

const SparseAxis* AxisTag::sparse_axis_if() const {
  return is_sparse_label_stride() ? &as_sparse(*this).sparse_axis : nullptr;
}

const LabelSymbolicStride* AxisTag::symbolic_if() const {
  return is_label_symbolic_stride() ? &as_symbolic(*this) : nullptr;
}

bool AxisTag::has_label_text(std::string_view text) const {
  const AxisTagLabel* label = label_if();
  return label != nullptr && label->text() == text;
}

bool AxisTag::is_window_tag() const {
  const AxisTagLabel* label = label_if();
  // Only the end of the text counts: H/w is a window and H/w/o is not. A merged H/f+H/w ends the
  // same way and counts too.
  return label != nullptr && label->text().ends_with("/w");
}

bool AxisTag::is_sliding_tag() const {
  const AxisTagLabel* label = label_if();
  return label != nullptr && (label->text().ends_with("/f") || label->text().ends_with("/w"));
}

bool AxisTag::is_scalar_tag() const {
  const AxisTagLabel* label = label_if();
  return label != nullptr && label->text().starts_with("__scalar__");
}

// ---------------------------------------------------------------------------
// Derivations.

std::optional<AxisTag> AxisTag::with_stride(std::uint64_t stride) const {
  switch (kind()) {
    // A plain label is cut to its base when it gains a stride, so W/o with stride 4 becomes W_4.
    // The strided kinds keep their full label and change only the number.
    case AxisTagKind::Label: return label_stride_of(AxisTagLabel(as_label(*this).base_label()), stride);
    case AxisTagKind::LabelStride: return label_stride_of(as_label_stride(*this).label, stride);
    case AxisTagKind::LabelSymbolicStride:
      // The kind stays symbolic, with the new stride as a constant expression.
      return label_symbolic_stride(as_symbolic(*this).label, detail::const_of_size(stride));
    case AxisTagKind::SparseLabelStride: {
      const SparseLabelStride& s = as_sparse(*this);
      return make_sparse(s.sparse_axis, s.label, stride);
    }
    default: return std::nullopt;
  }
}

std::optional<AxisTag> AxisTag::with_label(std::string_view text) const {
  switch (kind()) {
    // The other branches keep kind and stride and swap only the text; a plain label has no stride
    // to carry over.
    case AxisTagKind::Label: return from_label_text(text);
    case AxisTagKind::LabelStride: return label_stride_of(AxisTagLabel(text), as_label_stride(*this).stride);
    case AxisTagKind::LabelSymbolicStride: return label_symbolic_stride(AxisTagLabel(text), as_symbolic(*this).stride);
    case AxisTagKind::SparseLabelStride: {
      const SparseLabelStride& s = as_sparse(*this);
      return make_sparse(s.sparse_axis, AxisTagLabel(text), s.stride);
    }
    default: return std::nullopt;
  }
}

namespace {

// Shared by frame_tag and window_tag: W_2 with the suffix /f becomes W/f_2. Tags without a label
// have nothing to extend and give an empty optional.
std::optional<AxisTag> with_suffix(const AxisTag& tag, std::string_view suffix) {
  const AxisTagLabel* label = tag.label_if();
  if (label == nullptr) return std::nullopt;
  std::string text;
  text.reserve(label->text().size() + suffix.size());
  text += label->text();
  text += suffix;
  return tag.with_label(text);
}

}  // namespace

std::optional<AxisTag> AxisTag::frame_tag() const { return with_suffix(*this, "/f"); }

std::optional<AxisTag> AxisTag::window_tag() const { return with_suffix(*this, "/w"); }

// Drops both the pieces and the stride but keeps the kind, so W/f_4 becomes W_1. Tags without a
// label are returned as they are.
AxisTag AxisTag::base_tag() const {
  switch (kind()) {
    case AxisTagKind::Label: return from_label_text(as_label(*this).base_label());
    case AxisTagKind::LabelStride: return label_stride_of(AxisTagLabel(as_label_stride(*this).label.base_label()), 1);
    case AxisTagKind::LabelSymbolicStride:
      return label_symbolic_stride(AxisTagLabel(as_symbolic(*this).label.base_label()), SymExpr::constant(1));
    case AxisTagKind::SparseLabelStride: {
      const SparseLabelStride& s = as_sparse(*this);
      return make_sparse(s.sparse_axis, AxisTagLabel(s.label.base_label()), 1);
    }
    default: return *this;
  }
}

// Returns the outer tag first. A plain W becomes W/o and W/i, and the inner size is not used. W_2
// split by 4 becomes W_8 and W_2, as one step of the outer axis passes over four inner steps.
std::pair<AxisTag, AxisTag> AxisTag::split_tags(std::uint64_t inner_size) const {
  switch (kind()) {
    case AxisTagKind::Label: {
      const std::string_view l = as_label(*this).text();
      std::string outer(l);
      outer += "/o";
      std::string inner(l);
      inner += "/i";
      return {from_label_text(outer), from_label_text(inner)};
    }
    case AxisTagKind::LabelStride: {
      const tags::LabelStride& t = as_label_stride(*this);
      // The inner half keeps the original tag, because its steps are as large as before.
      return {label_stride_of(t.label, base::strict_mul(t.stride, inner_size)), *this};
    }
    case AxisTagKind::SparseLabelStride: {
      const SparseLabelStride& s = as_sparse(*this);
      return {make_sparse(s.sparse_axis, s.label, base::strict_mul(s.stride, inner_size)), *this};
    }
    default: return {*this, *this};
  }
}

// Builds the tag of an axis made of two neighbours, without knowing their sizes;
// StridedAxis::try_merge_outer checks that the strides continue each other. The order of the
// arguments shows in joined labels.
std::optional<AxisTag> AxisTag::merge(const AxisTag& outer, const AxisTag& inner) {
  // None is neutral and gives way to the other tag, which makes two None tags merge to None.
  if (inner.is_none()) return outer;
  if (outer.is_none()) return inner;
  // Past this point both tags have the same kind, so one switch is enough for the two.
  if (outer.kind() != inner.kind()) return std::nullopt;
  switch (outer.kind()) {
    case AxisTagKind::Label:
      return from_label_text(merged_label_text(as_label(outer).text(), as_label(inner).text()));
    case AxisTagKind::LabelStride: {
      const tags::LabelStride& a = as_label_stride(outer);
      const tags::LabelStride& b = as_label_stride(inner);
      // The merged axis advances in the finer steps, so the smaller stride is kept: W_8 and W_2
      // become W_2.
      if (a.label == b.label) return label_stride_of(a.label, std::min(a.stride, b.stride));
      // A frame and its window have different labels but equal strides, so H/f_1 and H/w_1 join
      // into the label H/f+H/w with stride 1. can_merge_with refuses such a pair, so
      // try_merge_outer does not get here.
      if (a.stride == b.stride && labels_are_frame_window_pair(a.label.text(), b.label.text()))
        return label_stride_of(AxisTagLabel(std::string_view(merged_label_text(a.label.text(), b.label.text()))), a.stride);
      return std::nullopt;
    }
    case AxisTagKind::SparseLabelStride: {
      const SparseLabelStride& a = as_sparse(outer);
      const SparseLabelStride& b = as_sparse(inner);
      // The sparse axis must match as well as the label, since the merged tag can hold only one.
      if (a.label == b.label && a.sparse_axis == b.sparse_axis)
        return make_sparse(a.sparse_axis, a.label, std::min(a.stride, b.stride));
      return std::nullopt;
    }
    case AxisTagKind::Broadcast: return broadcast();
    case AxisTagKind::Dummy: return dummy();
    default: return std::nullopt;  // LabelSymbolicStride
  }
}

// ---------------------------------------------------------------------------
// Comparisons.

bool operator==(const AxisTag& a, const AxisTag& b) {
  // Also makes the helpers in the switch valid for b, as only the kind of a is looked at there. W
  // and W_1 are different tags by this rule.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case AxisTagKind::Label: return as_label(a) == as_label(b);
    case AxisTagKind::LabelStride: return as_label_stride(a) == as_label_stride(b);
    case AxisTagKind::LabelSymbolicStride: return as_symbolic(a) == as_symbolic(b);
    case AxisTagKind::SparseLabelStride: return as_sparse(a) == as_sparse(b);
    // None, Broadcast and Dummy have no payload, so equal kinds are equal tags.
    default: return true;
  }
}

std::strong_ordering AxisTag::cmp(const AxisTag& a, const AxisTag& b) {
  // Different kinds are ordered by their place in the variant, so reordering its alternatives
  // changes every sorted list of mixed tags.
  if (a.kind() != b.kind()) return a.index() <=> b.index();
  switch (a.kind()) {
    case AxisTagKind::Label: return as_label(a) <=> as_label(b);
    case AxisTagKind::LabelStride: {
      const tags::LabelStride& x = as_label_stride(a);
      const tags::LabelStride& y = as_label_stride(b);
      // The label decides first and the stride only breaks ties, so tags of one label end up side
      // by side with rising strides.
      if (auto c = x.label <=> y.label; c != 0) return c;
      return x.stride <=> y.stride;
    }
    case AxisTagKind::LabelSymbolicStride: {
      const LabelSymbolicStride& x = as_symbolic(a);
      const LabelSymbolicStride& y = as_symbolic(b);
      if (auto c = x.label <=> y.label; c != 0) return c;
      return SymExpr::cmp(x.stride, y.stride);
    }
    case AxisTagKind::SparseLabelStride: {
      const SparseLabelStride& x = as_sparse(a);
      const SparseLabelStride& y = as_sparse(b);
      // The sparse axis comes before the label here, so sparse tags are grouped by axis first.
      if (auto c = x.sparse_axis <=> y.sparse_axis; c != 0) return c;
      if (auto c = x.label <=> y.label; c != 0) return c;
      return x.stride <=> y.stride;
    }
    default: return std::strong_ordering::equal;
  }
}

// A first test before merging that looks at labels only. Strides may differ, as in W_8 and W_2,
// and try_merge_outer then checks that they fit the size.
bool AxisTag::can_merge_with(const AxisTag& other) const {
  // Lets tags merge with an equal tag whatever their kind. A joined label such as H/f+H/w passes
  // only here, because labels_share_base refuses plus signs.
  if (*this == other) return true;
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case AxisTagKind::LabelStride: return as_label_stride(*this).label == as_label_stride(other).label;
    case AxisTagKind::SparseLabelStride: return as_sparse(*this).label == as_sparse(other).label;
    // Plain labels need only the same base, so W/o and W/i can merge.
    case AxisTagKind::Label: return labels_share_base(as_label(*this).text(), as_label(other).text());
    default: return false;
  }
}

// Ignores strides: W_2 and W_8 have the same label. A plain W and a W_1 do not match, as a plain
// label is compared only with another plain one.
bool AxisTag::same_label(const AxisTag& other) const {
  if (*this == other) return true;
  if (is_strided_kind(*this) && is_strided_kind(other)) return *label_if() == *other.label_if();
  if (is_label() && other.is_label()) return as_label(*this) == as_label(other);
  return false;
}

// Looser than same_label, as the pieces are ignored too: W/f_2 and W_1 have the same base.
bool AxisTag::same_base_label(const AxisTag& other) const {
  if (*this == other) return true;
  if ((is_strided_kind(*this) && is_strided_kind(other)) || (is_label() && other.is_label()))
    return label_if()->base_label() == other.label_if()->base_label();
  return false;
}

bool AxisTag::is_label_prefix_of(const AxisTag& other) const {
  // The kinds must agree, with one exception: a plain label may also be a prefix of a label with a
  // stride, but not the other way round.
  const bool kinds_fit = (is_sparse_label_stride() && other.is_sparse_label_stride()) ||
                         (is_label_stride() && other.is_label_stride()) ||
                         (is_label() && (other.is_label() || other.is_label_stride()));
  // The kind test comes first because label_if returns null for tags without a label.
  return kinds_fit && label_is_prefix(label_if()->text(), other.label_if()->text());
}

bool AxisTag::is_frame_window_pair(const AxisTag& other) const {
  if (kind() != other.kind()) return false;
  // Leaves only kinds that have a label, so label_if can be dereferenced below. Symbolic strides
  // are left out.
  if (!is_label() && !is_label_stride() && !is_sparse_label_stride()) return false;
  return labels_are_frame_window_pair(label_if()->text(), other.label_if()->text());
}

bool AxisTag::continues(const TaggedAxis& axis) const {
  const AxisTag& other = axis.tag;
  // Plain labels carry no stride to check, so an equal label is enough whatever the size.
  if (is_label() && other.is_label() && as_label(*this) == as_label(other)) return true;
  if (is_label_stride() && other.is_label_stride() && as_label_stride(*this).label == as_label_stride(other).label) {
    // Exact: a product beyond 64 bits equals no stride.
    const auto product = base::checked_mul(as_label_stride(other).stride, axis.size);
    // The stride of this tag must be where the other axis ends: after W_2=4 comes W_8, as 2 * 4 is
    // 8.
    if (product && *product == as_label_stride(*this).stride) return true;
  }
  return *this == other;
}

// ---------------------------------------------------------------------------
// Hashing.

void TagHasher::write_text(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  // Feeds the text in words of 8 bytes, then at most one of 4, then single bytes; 13 bytes become
  // 8, 4 and 1. memcpy is used because the text may start at any address.
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    write_word(w);
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    write_word(w);
    p += 4;
    n -= 4;
  }
  for (; n > 0; ++p, --n) write_word(static_cast<unsigned char>(*p));
  // Closes the text, so that neighbouring fields cannot run together: ab followed by c feeds other
  // words than a followed by bc.
  write_word(0xff);
}

// Node before operands, first before second; the second operands wait on a
// stack, so a long chain takes no call stack.
void TagHasher::write_sym_expr(const SymExpr& e) {
  std::vector<const SymExpr*> pending;
  pending.push_back(&e);
  while (!pending.empty()) {
    const SymExpr& x = *pending.back();
    pending.pop_back();
    // The index of the node kind goes in first, which keeps a constant apart from a variable or an
    // operation.
    write_word(x.index());
    if (auto value = x.as_const()) {
      write_word(static_cast<std::uint64_t>(*value));
    } else if (const std::string* name = x.as_var()) {
      write_text(*name);
    } else if (const symbolic::BinOp* node = x.as_binop()) {
      write_word(static_cast<std::uint64_t>(node->op()));
      // The stack hands back the last entry first, so the second operand is pushed before the
      // first. For a * b the words are the operation, then a, then b.
      pending.push_back(&node->second());
      pending.push_back(&node->first());
    }
  }
}

// Equal tags must feed equal words, so the fields written here have to stay in step with
// operator==: a field that the comparison ignores must not be hashed.
void TagHasher::write_tag(const AxisTag& tag) {
  write_word(tag.index());
  switch (tag.kind()) {
    case AxisTagKind::Label: write_text(as_label(tag).text()); break;
    case AxisTagKind::LabelStride: {
      const tags::LabelStride& t = as_label_stride(tag);
      write_text(t.label.text());
      write_word(t.stride);
      break;
    }
    case AxisTagKind::LabelSymbolicStride: {
      const LabelSymbolicStride& t = as_symbolic(tag);
      write_text(t.label.text());
      write_sym_expr(t.stride);
      break;
    }
    case AxisTagKind::SparseLabelStride: {
      const SparseLabelStride& t = as_sparse(tag);
      // Three of these five words or texts describe the sparse axis; its valid length counts in
      // the hash although the printed form does not show it.
      write_text(t.sparse_axis.symbol.inner.view());
      write_word(t.sparse_axis.valid_length);
      write_word(t.sparse_axis.stride);
      write_text(t.label.text());
      write_word(t.stride);
      break;
    }
    default: break;
  }
}

std::uint64_t AxisTag::hash() const {
  // A fresh hasher each time, so the value depends on this tag alone.
  TagHasher h;
  h.write_tag(*this);
  return h.finish();
}

// ---------------------------------------------------------------------------
// Tag lists.

namespace detail {
// One step of a search for the largest stride that does not exceed the reference. For W_6 among
// W_1, W_4 and W_8 the best goes from W_1 to W_4, and W_8 is refused. Both tags must have a label,
// otherwise required_label panics.
bool covers_better(const AxisTag* best, const AxisTag& candidate, const AxisTag& reference) {
  const AxisTagLabel& label = required_label(candidate);
  if (label != required_label(reference)) return false;
  // Uses label_stride and not stride, so a plain label takes part with stride 1 and does not
  // panic.
  const std::uint64_t stride = candidate.label_stride();
  if (stride > reference.label_stride()) return false;
  // With equal strides the later candidate wins, because of >=.
  return best == nullptr || stride >= best->label_stride();
}
}  // namespace detail

const AxisTag* find_covering_tag(std::span<const AxisTag> candidates, const AxisTag& reference) {
  return find_covering_tag_in(candidates, reference);
}

std::string packing_entry_text(const AxisTag& tag, std::string_view value_text) {
  const AxisTagLabel& label = detail::required_label(tag);
  // Doubled braces print as single ones: tag W_4 with the value x gives *W{_4} -> x.
  return fmt::format("*{}{{_{}}} -> {}", label.text(), tag.label_stride(), value_text);
}

// ---------------------------------------------------------------------------
// Text and serialized forms.

void npu_display(std::string& out, const AxisTag& tag) {
  auto it = std::back_inserter(out);
  switch (tag.kind()) {
    case AxisTagKind::None: out += "None"; break;
    case AxisTagKind::Label: out += as_label(tag).text(); break;
    case AxisTagKind::LabelStride: {
      const tags::LabelStride& t = as_label_stride(tag);
      fmt::format_to(it, "{}_{}", t.label.text(), t.stride);
      break;
    }
    case AxisTagKind::LabelSymbolicStride: {
      const LabelSymbolicStride& t = as_symbolic(tag);
      fmt::format_to(it, "sym_{}_{}", t.label.text(), t.stride);
      break;
    }
    case AxisTagKind::SparseLabelStride: {
      const SparseLabelStride& t = as_sparse(tag);
      // The sparse axis comes before the dollar sign with its own stride, so symbol s with stride
      // 2, label W and label stride 4 prints as s/2$W_4.
      fmt::format_to(it, "{}${}_{}", t.sparse_axis, t.label.text(), t.stride);
      break;
    }
    case AxisTagKind::Broadcast: out += "Broadcast"; break;
    case AxisTagKind::Dummy: out += "Dummy"; break;
  }
}

void npu_debug(base::DebugFormatter& f, const AxisTag& tag) {
  // Formats the payload of the active alternative, so the debug form shows the structure and not
  // the short text from npu_display.
  std::visit([&](const auto& alt) { base::debug_fmt(f, alt); }, tag.as_variant());
}

void npu_write_json(base::JsonWriter& w, const AxisTag& tag) {
  base::detail::write_union(w, tag);
}

base::ReadResult<AxisTag> npu_read_json(base::SerialValue v, std::type_identity<AxisTag>) {
  return base::detail::read_union<AxisTag>(v);
}

// Reads into a tag the caller already has, where the version above returns a new one.
base::ReadResult<void> npu_read_json_into(base::SerialValue v, AxisTag& out) {
  return base::detail::read_union_in_place(v, out);
}

}  // namespace npu::axis
