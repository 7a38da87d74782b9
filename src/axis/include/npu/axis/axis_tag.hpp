// Axis tags: which logical tensor axis an axis of a shape belongs to.
//
// A tag is one of
//
//   None                      the axis has no identity
//   Label {inner}             a label text ("W", "W/o", "3", "H/f+H/w")
//   LabelStride {label, stride}           a label and its label stride
//   LabelSymbolicStride {inner}           a label and a symbolic stride
//   SparseLabelStride {inner}             a sparse axis, a label, a stride
//   Broadcast, Dummy
//
// in that order, which is the order of `AxisTag::cmp`, of the hash and of
// reading. Labels follow a few text conventions: a split axis l becomes l/o
// (outer) and l/i (inner), a sliding window over l gives the frame axis l/f
// and the window axis l/w, merging a (outer) with b (inner) gives "a+b". The
// base label is the text up to the first "/".
//
// Text form: None, W, W_4, sym_W_n, s$W_4 (s/2$W_4 with sparse stride 2),
// Broadcast, Dummy. JSON: "None", {"Label":{"inner":{"inner":"W"}}},
// {"LabelStride":{"label":{"inner":"W"},"stride":4}},
// {"LabelSymbolicStride":{"inner":{"label":...,"stride":SymExpr}}},
// {"SparseLabelStride":{"inner":{"sparse_axis":...,"label":...,"stride":4}}}.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/axis/label_text.hpp"
#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::axis {

using symbolic::SymExpr;

// ---------------------------------------------------------------------------
// Layout letters and label origins.

// The axes of a labeled layout. Debug form and JSON: the variant name.
NPU_ENUM(Label, std::uint8_t, Width, Height, Channel, Batch, Group, WidthOuter, HeightOuter, ChannelOuter,
         BatchOuter, GroupOuter)

// "W", "H", "C", "N", "G", "Wo", "Ho", "Co", "No", "Go" (static text).
std::string_view letter(Label label);
void npu_display(std::string& out, Label label);

// A layout letter from its text: the letters above, and the split-axis
// aliases "H/o", "H/i", "C/o", "C/i" (the inner half is the axis itself).
// "G" alone reads as `GroupOuter`. Anything else fails with "Invalid axis
// string: " and the text.
base::Result<Label> parse_label(std::string_view text);

// Layout letters in insertion order, each at most once. Display form
// "[N,C]".
class LabelSet {
 public:
  LabelSet() = default;
  LabelSet(std::initializer_list<Label> labels);

  // Adds `label` at the end unless present; whether it was added.
  bool insert(Label label);
  bool contains(Label label) const { return position(label).has_value(); }
  // The insertion position of `label`, or none.
  std::optional<std::size_t> position(Label label) const;
  std::size_t size() const { return labels_.size(); }
  bool empty() const { return labels_.empty(); }
  auto begin() const { return labels_.begin(); }
  auto end() const { return labels_.end(); }

  friend bool operator==(const LabelSet&, const LabelSet&) = default;
  friend void npu_display(std::string& out, const LabelSet& set);

 private:
  std::vector<Label> labels_;
};

// Where a generated label came from. Display form: the word itself.
NPU_ENUM(LabelOrigin, std::uint8_t, SPLIT, CHIP, CL, P, H, T, merge_range, from_tagged_shape, self_projection, gather,
         set_conversion, fill_padding_last_axis, fill_padding_last_axis_valid_count_axis, align_up, dma, dma_tail,
         reshape, broadcast, dummy)

std::string_view origin_text(LabelOrigin origin);
void npu_display(std::string& out, LabelOrigin origin);

// ---------------------------------------------------------------------------
// Label texts.

// A label. Debug form `AxisTagLabel { inner: "W" }`, JSON {"inner":"W"},
// display the text.
struct AxisTagLabel {
  LabelText inner;
  NPU_FIELDS(AxisTagLabel, inner)

  AxisTagLabel() = default;
  AxisTagLabel(LabelText text) : inner(std::move(text)) {}  // NOLINT: implicit
  AxisTagLabel(std::string_view text) : inner(text) {}       // NOLINT: implicit
  AxisTagLabel(const char* text) : inner(text) {}            // NOLINT: implicit
  AxisTagLabel(const std::string& text) : inner(text) {}     // NOLINT: implicit

  std::string_view text() const { return inner.view(); }
  // The text up to, not including, the first "/".
  std::string_view base_label() const;
  // At least 5 bytes beginning with "dummy".
  bool is_dummy() const;

  friend bool operator==(const AxisTagLabel&, const AxisTagLabel&) = default;
  friend std::strong_ordering operator<=>(const AxisTagLabel&, const AxisTagLabel&) = default;
  friend void npu_display(std::string& out, const AxisTagLabel& label) { out += label.text(); }
  NPU_JSON_HOOKS(AxisTagLabel)
  NPU_JSON_READ_INTO_HOOK(AxisTagLabel)
};

// The text up to the first "/".
std::string_view base_label_of(std::string_view text);
// Neither text contains "+" and the base labels are equal.
bool labels_share_base(std::string_view a, std::string_view b);
// a, "+", b.
std::string merged_label_text(std::string_view a, std::string_view b);
// Neither text contains "+" and the "/"-separated pieces of `prefix` are a
// leading run of the pieces of `text` (W of W/o, not W/o of W).
bool label_is_prefix(std::string_view prefix, std::string_view text);
// Equal base labels; one ends with "/f" and the other with "/w".
bool labels_are_frame_window_pair(std::string_view a, std::string_view b);

// The label of the axis at a position of a shape built from plain sizes:
// its decimal digits.
AxisTagLabel axis_label_of_index(std::uint64_t position);
// "anonym", the origin's word, "(", the number, ")": anonymCHIP(0).
std::string anonymous_label(LabelOrigin origin, std::uint64_t number);

// ---------------------------------------------------------------------------
// Sparse axes.

struct SparseAxisSymbol {
  LabelText inner;
  NPU_FIELDS(SparseAxisSymbol, inner)
  friend bool operator==(const SparseAxisSymbol&, const SparseAxisSymbol&) = default;
  friend std::strong_ordering operator<=>(const SparseAxisSymbol&, const SparseAxisSymbol&) = default;
};

struct SparseAxis {
  SparseAxisSymbol symbol;
  std::uint64_t valid_length = 0;
  std::uint64_t stride = 0;
  NPU_FIELDS(SparseAxis, symbol, valid_length, stride)
  friend bool operator==(const SparseAxis&, const SparseAxis&) = default;
  friend std::strong_ordering operator<=>(const SparseAxis&, const SparseAxis&) = default;
  // The symbol, then "/" and the stride when the stride is not 1.
  NPU_DISPLAY_HOOK(SparseAxis)
};

// ---------------------------------------------------------------------------
// The tag records and the union's alternatives.

struct LabelSymbolicStride {
  AxisTagLabel label;
  SymExpr stride;
  NPU_FIELDS(LabelSymbolicStride, label, stride)
  friend bool operator==(const LabelSymbolicStride&, const LabelSymbolicStride&) = default;
};

struct SparseLabelStride {
  SparseAxis sparse_axis;
  AxisTagLabel label;
  std::uint64_t stride = 0;
  NPU_FIELDS(SparseLabelStride, sparse_axis, label, stride)
  friend bool operator==(const SparseLabelStride&, const SparseLabelStride&) = default;
};

namespace tags {
using None = base::Unit<"None">;
struct Label {
  NPU_RECORD_NAME(Label)
  template <class = void>
  static constexpr auto npu_fields() { return std::make_tuple(base::field("inner", &Label::inner)); }
  AxisTagLabel inner;
  friend bool operator==(const Label&, const Label&) = default;
};
struct LabelStride {
  AxisTagLabel label;
  std::uint64_t stride = 0;
  NPU_FIELDS(LabelStride, label, stride)
  friend bool operator==(const LabelStride&, const LabelStride&) = default;
};
struct LabelSymbolicStride {
  NPU_RECORD_NAME(LabelSymbolicStride)
  template <class = void>
  static constexpr auto npu_fields() { return std::make_tuple(base::field("inner", &LabelSymbolicStride::inner)); }
  axis::LabelSymbolicStride inner;
  friend bool operator==(const LabelSymbolicStride&, const LabelSymbolicStride&) = default;
};
// The record lives out of line, so that the tag stays small.
struct SparseLabelStride {
  NPU_RECORD_NAME(SparseLabelStride)
  template <class = void>
  static constexpr auto npu_fields() { return std::make_tuple(base::field("inner", &SparseLabelStride::inner)); }
  base::Box<axis::SparseLabelStride> inner;
  friend bool operator==(const SparseLabelStride&, const SparseLabelStride&) = default;
};
using Broadcast = base::Unit<"Broadcast">;
using Dummy = base::Unit<"Dummy">;
}  // namespace tags

// The variant index of a tag.
NPU_ENUM(AxisTagKind, std::uint8_t, None, Label, LabelStride, LabelSymbolicStride, SparseLabelStride, Broadcast,
         Dummy)

class AxisTag;
struct TaggedAxis;

// The word mixer of tag hash maps: one step per 64-bit word w,
// h = (rotate_left(h, 5) xor w) * 0x517cc1b727220a95, from h = 0.
class TagHasher {
 public:
  static constexpr std::uint64_t kMultiplier = 0x517cc1b727220a95ULL;
  void write_word(std::uint64_t w) { h_ = (std::rotl(h_, 5) ^ w) * kMultiplier; }
  // The bytes as little-endian 8-byte words, then one 4-byte word when at
  // least 4 bytes remain, then each remaining byte, then the byte 0xff.
  void write_text(std::string_view text);
  // Variant index, then the constant, the name, or the operator index and
  // the two operands.
  void write_sym_expr(const SymExpr& e);
  void write_tag(const AxisTag& tag);
  std::uint64_t finish() const { return h_; }

 private:
  std::uint64_t h_ = 0;
};

class AxisTag : public base::Union<tags::None, tags::Label, tags::LabelStride, tags::LabelSymbolicStride,
                                   tags::SparseLabelStride, tags::Broadcast, tags::Dummy> {
 public:
  using Union::Union;
  AxisTag() = default;
  AxisTag(const AxisTag&) = default;
  AxisTag& operator=(const AxisTag&) = default;
  // A moved-from tag is `None`.
  AxisTag(AxisTag&& other) noexcept : Union(static_cast<Union&&>(other)) { other.as_variant() = tags::None{}; }
  AxisTag& operator=(AxisTag&& other) noexcept {
    if (this != &other) {
      as_variant() = std::move(other.as_variant());
      other.as_variant() = tags::None{};
    }
    return *this;
  }

  // -- Construction ---------------------------------------------------------

  static AxisTag none() { return AxisTag(tags::None{}); }
  static AxisTag broadcast() { return AxisTag(tags::Broadcast{}); }
  static AxisTag dummy() { return AxisTag(tags::Dummy{}); }
  static AxisTag from_label(AxisTagLabel label) { return AxisTag(tags::Label{std::move(label)}); }
  // `Label` holding a copy of the text.
  static AxisTag from_label_text(std::string_view text) { return from_label(AxisTagLabel(text)); }
  // `Label` with the layout letter.
  static AxisTag from_layout(Label label) { return from_label_text(letter(label)); }
  static AxisTag label_stride_of(AxisTagLabel label, std::uint64_t stride) {
    return AxisTag(tags::LabelStride{std::move(label), stride});
  }
  static AxisTag label_symbolic_stride(AxisTagLabel label, SymExpr stride) {
    return AxisTag(tags::LabelSymbolicStride{axis::LabelSymbolicStride{std::move(label), std::move(stride)}});
  }
  static AxisTag sparse_label_stride(SparseAxis sparse_axis, AxisTagLabel label, std::uint64_t stride);

  // -- Inspection -----------------------------------------------------------

  AxisTagKind kind() const { return static_cast<AxisTagKind>(index()); }
  bool is_none() const { return kind() == AxisTagKind::None; }
  bool is_label() const { return kind() == AxisTagKind::Label; }
  bool is_label_stride() const { return kind() == AxisTagKind::LabelStride; }
  bool is_label_symbolic_stride() const { return kind() == AxisTagKind::LabelSymbolicStride; }
  bool is_sparse_label_stride() const { return kind() == AxisTagKind::SparseLabelStride; }
  bool is_broadcast() const { return kind() == AxisTagKind::Broadcast; }
  bool is_dummy() const { return kind() == AxisTagKind::Dummy; }
  // `LabelStride` or `SparseLabelStride`: the kinds with an integer stride.
  bool has_integer_stride() const { return is_label_stride() || is_sparse_label_stride(); }
  // The four kinds with a label.
  bool carries_label() const { return label_if() != nullptr; }

  // The label, or null for `None`, `Broadcast` and `Dummy`.
  const AxisTagLabel* label_if() const;
  // A copy of the label; a tag without one aborts ("called `Option::unwrap()`
  // on a `None` value").
  AxisTagLabel label() const;
  // The stride of `LabelStride` and `SparseLabelStride`, 1 for every other
  // kind.
  std::uint64_t label_stride() const;
  // The integer stride of `LabelStride` or `SparseLabelStride`; any other
  // kind aborts.
  std::uint64_t stride() const;
  // Const(stride) of the integer-stride kinds, a copy of the symbolic
  // stride, none for the rest. A stride of 2^63 or more aborts.
  std::optional<SymExpr> sym_stride() const;
  // "" for `None`, the label text, "B" for `Broadcast`, "D" for `Dummy`.
  std::string_view text() const;
  // The sparse axis of `SparseLabelStride`, else null.
  const SparseAxis* sparse_axis_if() const;
  const axis::SparseLabelStride* sparse_if() const;
  const axis::LabelSymbolicStride* symbolic_if() const;

  bool has_label_text(std::string_view text) const;
  // The label has at least 2 bytes and ends with "/w".
  bool is_window_tag() const;
  // The label ends with "/f" or "/w".
  bool is_sliding_tag() const;
  // The label has at least 10 bytes and begins with "__scalar__".
  bool is_scalar_tag() const;

  // -- Derivations ----------------------------------------------------------

  // The same label kind with another stride (`Label` becomes `LabelStride`
  // of its base label); none for `None`, `Broadcast` and `Dummy`.
  std::optional<AxisTag> with_stride(std::uint64_t stride) const;
  // The same kind and stride with another label text; none for the kinds
  // without a label.
  std::optional<AxisTag> with_label(std::string_view text) const;
  // The label followed by "/f", respectively "/w".
  std::optional<AxisTag> frame_tag() const;
  std::optional<AxisTag> window_tag() const;
  // The base label, stride 1 (Const(1) for a symbolic stride).
  AxisTag base_tag() const;
  // (outer, inner) tags of an axis cut into an outer part and an inner part
  // of size `inner_size`.
  std::pair<AxisTag, AxisTag> split_tags(std::uint64_t inner_size) const;
  // The tag of the axis formed by merging the axis tagged `outer` with the
  // next-inner axis tagged `inner`; none when the two have no merged tag.
  static std::optional<AxisTag> merge(const AxisTag& outer, const AxisTag& inner);

  // -- Comparisons ----------------------------------------------------------

  // Exact and structural.
  friend bool operator==(const AxisTag& a, const AxisTag& b);
  // The total order: variant index, then the fields in declaration order.
  static std::strong_ordering cmp(const AxisTag& a, const AxisTag& b);
  friend std::strong_ordering operator<=>(const AxisTag& a, const AxisTag& b) { return cmp(a, b); }
  std::uint64_t hash() const;

  bool can_merge_with(const AxisTag& other) const;
  bool same_label(const AxisTag& other) const;
  bool same_base_label(const AxisTag& other) const;
  // This tag's label is a leading run of the other's ("/"-pieces).
  bool is_label_prefix_of(const AxisTag& other) const;
  bool is_frame_window_pair(const AxisTag& other) const;
  // Whether an axis with this tag continues `axis` outward.
  bool continues(const TaggedAxis& axis) const;

  // -- Text and serialized forms --------------------------------------------

  NPU_RECORD_HOOKS(AxisTag)
  // Read in place, so that an axis's tag is not made apart and moved in.
  NPU_JSON_READ_INTO_HOOK(AxisTag)
};

// Hash-map support with the tag hasher.
struct AxisTagHash {
  std::size_t operator()(const AxisTag& tag) const { return static_cast<std::size_t>(tag.hash()); }
};

// Among the candidates whose label equals the reference's label and whose
// label stride is not above the reference's, the one with the largest label
// stride (the later on a tie); null when none qualifies. A candidate or a
// reference without a label aborts.
const AxisTag* find_covering_tag(std::span<const AxisTag> candidates, const AxisTag& reference);
// The same over any range of tags (the keys of a packing map).
template <class Range, class Project = std::identity>
const AxisTag* find_covering_tag_in(const Range& candidates, const AxisTag& reference, Project project = {});

// "*", the label, "{_", the label stride, "} -> ", the value text; a tag
// without a label aborts.
std::string packing_entry_text(const AxisTag& tag, std::string_view value_text);

// ---------------------------------------------------------------------------

namespace detail {
// The label of a tag that must have one; aborts like `AxisTag::label`.
const AxisTagLabel& required_label(const AxisTag& tag);
// Whether `candidate` covers `reference` better than `best` does.
bool covers_better(const AxisTag* best, const AxisTag& candidate, const AxisTag& reference);
}  // namespace detail

template <class Range, class Project>
const AxisTag* find_covering_tag_in(const Range& candidates, const AxisTag& reference, Project project) {
  (void)detail::required_label(reference);
  const AxisTag* best = nullptr;
  for (const auto& item : candidates) {
    const AxisTag& candidate = std::invoke(project, item);
    if (detail::covers_better(best, candidate, reference)) best = &candidate;
  }
  return best;
}

}  // namespace npu::axis

template <>
struct std::hash<npu::axis::AxisTag> {
  std::size_t operator()(const npu::axis::AxisTag& tag) const { return static_cast<std::size_t>(tag.hash()); }
};
