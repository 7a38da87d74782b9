// Text and JSON forms of the shape records.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/text_table.hpp"
#include "npu/base/checked.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/attributes.hpp"
#include "npu/shape/broadcast_kind.hpp"
#include "npu/shape/cast_type.hpp"
#include "npu/shape/norvops.hpp"
#include "npu/shape/projection.hpp"
#include "npu/shape/shape.hpp"
#include "internal.hpp"

namespace npu::shape {

namespace {

// Appends `open`, each item written by `item` joined by `sep`, and `close`.
template <class Range, class Item>
void append_joined(std::string& out, std::string_view open, const Range& items, std::string_view sep,
                   std::string_view close, Item&& item) {
  out += open;
  // An empty range skips the loop and yields just `open` and `close`, so an empty shape still
  // prints its brackets, as "[]".
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += sep;
    first = false;
    item(out, x);
  }
  out += close;
}

// Items with a display form are written straight into the output, while the debug variant builds a
// temporary string first and then appends it.
constexpr auto display_item = [](std::string& out, const auto& x) { base::display_fmt(out, x); };
constexpr auto debug_item = [](std::string& out, const auto& x) { out += base::debug_string(x); };

void append_unsigned(std::string& out, std::uint64_t n) { fmt::format_to(std::back_inserter(out), "{}", n); }

// The text form that serves as both debug and display form.
template <class T>
void debug_as_display(base::DebugFormatter& f, const T& value) {
  // Types that use this helper must not build their display form from their own debug form, or the
  // two would call each other without end.
  f.write(base::display_string(value));
}

// The five parts of a hardware-level shape, joined by " | ", then the
// alignment in parentheses.
template <class Shape>
void append_parts(std::string& out, const Shape& s) {
  // Pointers avoid copying the parts. The array's element type is deduced, so all five members
  // must share one type, and their order here is the order in the text.
  const std::array parts{&s.chip_shape, &s.cluster_shape, &s.partitioning_shape, &s.in_slice_shape, &s.tail_shape};
  append_joined(out, "", parts, " | ", "", [](std::string& o, const auto* part) { base::display_fmt(o, *part); });
  out += '(';
  append_unsigned(out, s.tail_shape_alignment);
  out += ')';
}

}  // namespace

// ---------------------------------------------------------------------------
// AxisSizeMap

AxisSizeMap::AxisSizeMap(std::initializer_list<Entry> entries) {
  // Going through insert() collapses repeated labels: {(x, 2), (y, 3), (x, 4)} becomes x = 4, y =
  // 3, with x still first.
  for (const auto& [label, size] : entries) insert(label, size);
}

// Linear search keeps each label at most once. An existing label gets the new size but keeps its
// position, which matters because the display and JSON writers follow entry order.
void AxisSizeMap::insert(Label label, std::uint64_t size) {
  for (auto& entry : entries_) {
    if (entry.first == label) {
      entry.second = size;
      return;
    }
  }
  entries_.emplace_back(label, size);
}

std::optional<std::uint64_t> AxisSizeMap::find(Label label) const {
  for (const auto& [l, size] : entries_) {
    if (l == label) return size;
  }
  return std::nullopt;
}

// Returns whether the label was present. The remaining entries keep their relative order.
bool AxisSizeMap::remove(Label label) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == label; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Fails when the label is missing, naming the axis by its letter. size_in() does the same lookup
// but reports the enum name and prints the whole map.
base::Result<std::uint64_t> AxisSizeMap::size_of(Label label) const {
  if (auto size = find(label)) return *size;
  NPU_BAIL("axis {} does not exist.", axis::letter(label));
}

base::Result<std::uint64_t> AxisSizeMap::size_in(Label label) const {
  if (auto size = find(label)) return *size;
  NPU_BAIL("{} does not exist in {}.", base::enum_name(label), base::display_string(*this));
}

// Reorders the entries to follow `order`. The count check, together with the failing lookup in
// size_of(), ensures that no axis is dropped as long as `order` does not repeat a label.
base::Result<AxisSizeMap> AxisSizeMap::transpose(const axis::LabelSet& order) const {
  if (order.size() != size()) {
    NPU_BAIL("{} cannot be transposed {}", base::display_string(*this), base::display_string(order));
  }
  AxisSizeMap out;
  out.entries_.reserve(order.size());
  // Appends directly instead of calling insert(), so unique labels in the result depend on
  // `order`. A missing label returns the error from size_of() and discards the partial result.
  for (Label label : order) out.entries_.emplace_back(label, NPU_TRY(size_of(label)));
  return out;
}

void npu_display(std::string& out, const AxisSizeMap& map) {
  // Sizes come first and letters second, both in entry order, so a 2 by 3 map with letters P and Q
  // prints as "[2x3] PxQ".
  append_joined(out, "[", map.entries(), "x", "] ", [](std::string& o, const auto& e) { append_unsigned(o, e.second); });
  append_joined(out, "", map.entries(), "x", "", [](std::string& o, const auto& e) { o += axis::letter(e.first); });
}

void npu_debug(base::DebugFormatter& f, const AxisSizeMap& value) {
  base::DebugStruct s(f, "AxisSizeMap");
  s.field_with("inner", [&](base::DebugFormatter& g) {
    base::DebugMap m(g);
    for (const auto& [label, size] : value) m.entry(label, size);
    m.finish();
  });
  s.finish();
}

// Nests the sizes under an "inner" object keyed by enum name. The reader below expects exactly
// this layout, so the two must change together.
void npu_write_json(base::JsonWriter& w, const AxisSizeMap& value) {
  w.begin_object();
  w.key("inner");
  w.begin_object();
  for (const auto& [label, size] : value) {
    w.key(base::enum_name(label));
    w.unsigned_value(size);
  }
  w.end_object();
  w.end_object();
}

namespace {

base::ReadResult<AxisSizeMap> read_axis_size_entries(base::SerialValue v) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("map"));
  // Keys are matched against the enum's names, and the matching index is cast to the label. This
  // relies on names[i] belonging to the enumerator whose value is i.
  constexpr auto names = npu_enum_names(std::type_identity<Label>{});
  AxisSizeMap map;
  for (const auto& member : v.members()) {
    std::optional<Label> label;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == member.key) label = static_cast<Label>(i);
    }
    // One unknown key fails the whole read; it is not skipped.
    if (!label) return base::ReadFailure(base::ReadError::wrong_kind("key"));
    auto size = base::read_u64(member.value);
    if (!size) return base::ReadFailure(std::move(size).error());
    // If the same key comes up twice, insert() lets the later value win.
    map.insert(*label, *size);
  }
  return map;
}

}  // namespace

base::ReadResult<AxisSizeMap> npu_read_json(base::SerialValue v, std::type_identity<AxisSizeMap>) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  base::FieldReader fields(v);
  auto map = fields.required<AxisSizeMap>("inner", read_axis_size_entries);
  // The optional result is dereferenced only after this check, so a missing or malformed "inner"
  // returns the reader's error first.
  if (!fields.ok()) return base::ReadFailure(fields.error());
  return std::move(*map);
}

// ---------------------------------------------------------------------------
// Text forms.

void npu_debug(base::DebugFormatter& f, const LabeledShape& value) {
  base::DebugStruct(f, "LabeledShape").field("axis_size_map", value.axis_size_map).finish();
}
void npu_display(std::string& out, const LabeledShape& value) { npu_display(out, value.axis_size_map); }

void npu_display(std::string& out, const UnlabeledShape& value) {
  append_joined(out, "[", value.sizes, ", ", "]", display_item);
}
void npu_debug(base::DebugFormatter& f, const UnlabeledShape& value) { debug_as_display(f, value); }

// The debug form uses plain brackets and the items' debug text. Only the display form carries the
// "Dynamic" prefix.
void npu_debug(base::DebugFormatter& f, const DynamicUnlabeledShape& value) {
  std::string out;
  append_joined(out, "[", value.sizes, ", ", "]", debug_item);
  f.write(out);
}
void npu_display(std::string& out, const DynamicUnlabeledShape& value) {
  append_joined(out, "Dynamic[", value.sizes, ", ", "]", display_item);
}

void npu_display(std::string& out, const TaggedShape& value) {
  append_joined(out, "[", value.inner, ", ", "]", display_item);
}
void npu_debug(base::DebugFormatter& f, const TaggedShape& value) { debug_as_display(f, value); }

// Drops the "Dynamic" prefix as well, but the items here are written in display form.
void npu_debug(base::DebugFormatter& f, const DynamicTaggedShape& value) {
  std::string out;
  append_joined(out, "[", value.inner, ", ", "]", display_item);
  f.write(out);
}
void npu_display(std::string& out, const DynamicTaggedShape& value) {
  append_joined(out, "Dynamic[", value.inner, ", ", "]", display_item);
}

// With offset 4 and two axes the text is "offset: 4, [first, second]".
void npu_display(std::string& out, const StridedShape& value) {
  out += "offset: ";
  append_unsigned(out, value.offset);
  append_joined(out, ", [", value.axes, ", ", "]", display_item);
}
void npu_debug(base::DebugFormatter& f, const StridedShape& value) { debug_as_display(f, value); }

void npu_debug(base::DebugFormatter& f, const DynamicStridedShape& value) {
  base::DebugStruct(f, "DynamicStridedShape").field("axes", value.axes).field("offset", value.offset).finish();
}
void npu_display(std::string& out, const DynamicStridedShape& value) {
  out += "offset: ";
  append_unsigned(out, value.offset);
  append_joined(out, ", Dynamic[", value.axes, ", ", "]", display_item);
}

// The base is written before the axes, as "base:[first, second]".
void npu_display(std::string& out, const StridedAxes& value) {
  fmt::format_to(std::back_inserter(out), "{}:", value.base);
  append_joined(out, "[", value.axes, ", ", "]", display_item);
}
void npu_debug(base::DebugFormatter& f, const StridedAxes& value) {
  base::DebugStruct(f, "StridedAxes").field("axes", value.axes).field("base", value.base).finish();
}

void npu_display(std::string& out, const BufferShape& value) { append_parts(out, value); }
void npu_debug(base::DebugFormatter& f, const BufferShape& value) { debug_as_display(f, value); }

void npu_display(std::string& out, const ProjectionShape& value) { append_parts(out, value); }
void npu_debug(base::DebugFormatter& f, const ProjectionShape& value) { debug_as_display(f, value); }

// Prints three of the five levels, one per line. The debug form further down covers all five in a
// table.
void npu_display(std::string& out, const BufferStridedShape& value) {
  out += "BufferStridedShape\n";
  base::display_fmt(out, value.partitioning_shape);
  out += '\n';
  base::display_fmt(out, value.in_slice_shape);
  out += '\n';
  base::display_fmt(out, value.tail_shape);
  out += "\ntail_shape_alignment: ";
  append_unsigned(out, value.tail_shape_alignment);
}

std::string strided_axes_table(const StridedAxes& part) { return norvops::strided_table_rows(part.axes); }

void npu_debug(base::DebugFormatter& f, const BufferStridedShape& value) {
  base::TextTable table;
  // Each part becomes a row with a single cell, going from chip level down to tail, the same order
  // append_parts() uses.
  for (const auto* part : {&value.chip_shape, &value.cluster_shape, &value.partitioning_shape,
                           &value.in_slice_shape, &value.tail_shape}) {
    table.add_row({strided_axes_table(*part)});
  }
  f.write("BufferStridedShape\n");
  f.write(table.render(base::TableStyle::blank()));
}

// The split comes first and is set off by the same " | " that separates the parts of the inner
// shape.
void npu_display(std::string& out, const SplitShape& value) {
  base::display_fmt(out, value.split);
  out += " | ";
  append_parts(out, value.inner);
}
void npu_debug(base::DebugFormatter& f, const SplitShape& value) { debug_as_display(f, value); }

void npu_debug(base::DebugFormatter& f, const DramShape& value) {
  base::DebugStruct(f, "DramShape")
      .field("inter_chip_axes", value.inter_chip_axes)
      .field("intra_chip_axes", value.intra_chip_axes)
      .finish();
}
// Here display borrows from debug, the reverse of most records in this group, so npu_debug for
// DramShape has to stay independent of the display form.
void npu_display(std::string& out, const DramShape& value) { out += base::debug_string(value); }

void npu_display(std::string& out, const SplitDramShape& value) {
  base::display_fmt(out, value.split);
  out += " | ";
  out += base::debug_string(value.inner);
}
void npu_debug(base::DebugFormatter& f, const SplitDramShape& value) { debug_as_display(f, value); }

// ---------------------------------------------------------------------------
// Strided form of a DRAM shape.

base::Result<StridedShape> DramShape::to_strided_shape() const {
  // Every size is tested because a wrapped product can mislead: 3 and 12297829382473034411
  // multiply to 1 modulo 2^64, yet neither is 1. With no inter-chip axes both tests hold and the
  // conversion succeeds.
  const auto& axes = inter_chip_axes.inner;
  // A volume of 1 means every size is 1 (a product that wraps around to 1
  // does not count).
  bool one_chip = std::all_of(axes.begin(), axes.end(), [](const TaggedAxis& a) { return a.size == 1; });
  bool all_dummy = std::all_of(axes.begin(), axes.end(), [](const TaggedAxis& a) { return a.tag.is_dummy(); });
  // The inter-chip axes are left out of the result, so they must add nothing: either all sizes are
  // 1 or all tags are dummies. A mix, such as a real axis of size 2 beside a dummy, fails.
  NPU_ENSURE(one_chip || all_dummy,
             "self.inter_chip_axes.volume() == 1 ||\nself.inter_chip_axes.iter().all(|x| x.tag.is_dummy())");
  return intra_chip_axes;
}

// Multiplies the sizes of all inter-chip and intra-chip axes that are neither broadcast nor dummy.
// Real sizes 4 and 2 beside a broadcast axis of 8 give 8.
std::optional<std::uint64_t> DramShape::non_broadcast_volume() const {
  std::optional<std::uint64_t> volume = 1;
  const auto take = [&](const AxisTag& tag, std::uint64_t size) {
    // Once the volume is empty it stays empty, so an overflow cannot be undone by a later axis,
    // even one of size 0. With no counted axes the result is 1.
    if (volume && !tag.is_broadcast() && !tag.is_dummy()) volume = base::checked_mul(*volume, size);
  };
  for (const TaggedAxis& a : inter_chip_axes.inner) take(a.tag, a.size);
  for (const StridedAxis& a : intra_chip_axes.axes) take(a.tag, a.size);
  return volume;
}

// ---------------------------------------------------------------------------
// JSON forms: the generic record forms of the declarations.

#define NPU_SHAPE_RECORD_JSON_(Type)                                                        \
  void npu_write_json(base::JsonWriter& w, const Type& value) {                             \
    base::detail::write_record_fields(w, value);                                            \
  }                                                                                         \
  base::ReadResult<Type> npu_read_json(base::SerialValue v, std::type_identity<Type>) {     \
    return base::detail::read_record_fields<Type>(v);                                       \
  }

// Each line defines a matching writer and reader for one record. AxisSizeMap is not listed because
// it has its own pair above.
NPU_SHAPE_RECORD_JSON_(LabeledShape)
NPU_SHAPE_RECORD_JSON_(UnlabeledShape)
NPU_SHAPE_RECORD_JSON_(DynamicUnlabeledShape)
NPU_SHAPE_RECORD_JSON_(TaggedShape)
NPU_SHAPE_RECORD_JSON_(DynamicTaggedShape)
NPU_SHAPE_RECORD_JSON_(StridedShape)
NPU_SHAPE_RECORD_JSON_(DynamicStridedShape)
NPU_SHAPE_RECORD_JSON_(StridedAxes)
NPU_SHAPE_RECORD_JSON_(BufferShape)
NPU_SHAPE_RECORD_JSON_(ProjectionShape)
NPU_SHAPE_RECORD_JSON_(BufferStridedShape)
NPU_SHAPE_RECORD_JSON_(SplitShape)
NPU_SHAPE_RECORD_JSON_(DramShape)
NPU_SHAPE_RECORD_JSON_(SplitDramShape)

#undef NPU_SHAPE_RECORD_JSON_

// ---------------------------------------------------------------------------
// Operator attribute records.

void npu_display(std::string& out, const HeightWidth& value) {
  out += fmt::format("(H: {}, W: {})", value.height, value.width);
}

void npu_display(std::string& out, const Clipping& value) {
  out += "(Min: ";
  base::append_display_float(out, value.min);
  out += ", Max: ";
  base::append_display_float(out, value.max);
  out += ')';
}

// Checks that the ranges are non-empty, lie within the configured slice count and do not overlap.
// An empty list passes.
base::Result<void> PadAxisInfos::validate() const {
  const std::uint64_t num_slices = config::global_config().num_slices;
  std::vector<const PadAxisInfo*> sorted;
  sorted.reserve(infos.size());
  // Sorting pointers leaves `infos` in its original order, which a const method has to preserve.
  for (const PadAxisInfo& info : infos) sorted.push_back(&info);
  std::stable_sort(sorted.begin(), sorted.end(), [](const PadAxisInfo* a, const PadAxisInfo* b) {
    return a->slices_to_pad.start < b->slices_to_pad.start;
  });
  // Ranges are half-open, so [0, 4) followed by [4, 8) passes, while [0, 4) followed by [3, 6)
  // fails because 3 is below the previous end of 4.
  std::uint64_t previous_end = 0;
  for (const PadAxisInfo* info : sorted) {
    const SliceRange& r = info->slices_to_pad;
    if (r.start >= r.end) NPU_BAIL("PadAxisInfos: explicitly specified LastAxisPad should be applied to at least one slice");
    if (r.end > num_slices) NPU_BAIL("PadAxisInfos: slices_to_pad should not exceed num_slices");
    if (r.start < previous_end) NPU_BAIL("PadAxisInfos: slices_to_pad should not overlap");
    // Because the ranges are sorted by start and each is non-empty, comparing with the end just
    // before is enough to find any overlap.
    previous_end = r.end;
  }
  return {};
}

BroadcastKind BroadcastKind::custom_broadcast(std::vector<axis::TaggedAxis> partitioning_axes,
                                              std::vector<axis::TaggedAxis> in_slice_axes) {
  // The braces fill the members by position, so the partitioning axes must stay ahead of the
  // in-slice axes.
  return BroadcastKind(broadcast_kinds::CustomBroadcast{
      multishape::from_tagged_axes(std::move(partitioning_axes), false, multishape::AxisClass::Partitioning),
      multishape::from_tagged_axes(std::move(in_slice_axes), false, multishape::AxisClass::InSlice)});
}

// Turns the stored kind into a pattern with two volumes. Only the CustomBroadcast case reads
// `input_shape`; the other kinds carry what they need or take it from the global configuration.
BroadcastPattern BroadcastKind::resolve(const multishape::MultiShape& input_shape) const {
  namespace b = broadcast_kinds;
  using K = BroadcastPatternKind;
  const auto volumes = [](K kind, const auto& r) { return BroadcastPattern{kind, r.dim0_volume, r.dim1_volume}; };
  if (is<Direct>()) return {K::Direct, config::global_config().num_slices, 1};
  if (const auto* r = get_if<b::Transpose>()) return volumes(K::Transpose, *r);
  if (const auto* r = get_if<b::Dim0Broadcast>()) return volumes(K::Dim0Broadcast, *r);
  if (const auto* r = get_if<b::Dim1Broadcast>()) return volumes(K::Dim1Broadcast, *r);
  if (const auto* r = get_if<b::InterTranspose>()) return volumes(K::InterTranspose, *r);
  if (const auto* r = get_if<b::TransposedDim1Broadcast>()) return volumes(K::TransposedDim1Broadcast, *r);
  if (const auto* r = get_if<b::Dim1Leftward>()) return volumes(K::Dim1Leftward, *r);
  if (const auto* r = get_if<b::Dim1Rightward>()) return volumes(K::Dim1Rightward, *r);
  if (const auto* r = get_if<b::CustomDim1Broadcast>()) {
    // Must come before front() and back(), which are undefined on an empty vector.
    if (r->broadcast_axes.empty()) base::unwrap_none();
    const CustomBroadcastAxisInfo& first = r->broadcast_axes.front();
    const CustomBroadcastAxisInfo& last = r->broadcast_axes.back();
    // The first volume is the last axis's stride, and the second is the first axis's extent
    // divided by that stride. With first stride 8 and size 4, and last stride 2, the result is 2
    // and 32 / 2 = 16.
    return {K::Custom, last.class_stride,
            base::strict_div(base::strict_mul(first.class_stride, first.size), last.class_stride)};
  }
  // Dereferenced without a null check because every other kind has returned by now. A new kind
  // needs its own branch above this line.
  const b::CustomBroadcast& custom = *get_if<b::CustomBroadcast>();
  StridedAxes projected = detail::unwrap(multi_shape::read_projection(input_shape, custom.target_partitioning_shape,
                                                                      multishape::AxisClass::Partitioning, 1));
  // Multiplies the sizes across all axis classes, giving 1 when there are none. The value is later
  // compared with the volume broadcast by the projection.
  std::uint64_t in_slice_volume = 1;
  for (const auto& [cls, axes] : custom.in_slice_broadcast_axes.shape)
    for (const multishape::MultiShapeAxis& a : axes) in_slice_volume = base::strict_mul(in_slice_volume, a.size());
  return custom_broadcast_pattern(projected.axes, in_slice_volume);
}

// Runs the full resolution, failures included. A CustomBroadcast does not imply true here, since
// its projection may match one of the named patterns.
bool BroadcastKind::resolves_to_custom(const multishape::MultiShape& input_shape) const {
  return resolve(input_shape).kind == BroadcastPatternKind::Custom;
}

BroadcastPattern custom_broadcast_pattern(std::span<const axis::StridedAxis> projected,
                                          std::uint64_t in_slice_volume) {
  using K = BroadcastPatternKind;
  std::uint64_t broadcast_volume = 1;
  // A stride of 0 means the axis repeats the same data, so these sizes multiply to the broadcast
  // volume. Sizes 4 with stride 0 and 8 with stride 1 give 4.
  for (const axis::StridedAxis& a : projected)
    if (a.stride == 0) broadcast_volume = base::strict_mul(broadcast_volume, a.size);
  const std::vector<CastAxis> slice = cast_axes(projected, 1).first;
  // R: the extent of the first cast axis that is not Contiguous.
  std::uint64_t ring = 1;
  // Only the first non-contiguous axis counts, hence the break. If it has size 4 and stride 16,
  // the ring is 64; if all axes are contiguous it stays 1.
  for (const CastAxis& c : slice) {
    if (c.cast_type.is<CastType::Contiguous>()) continue;
    ring = base::strict_mul(c.size, c.stride);
    break;
  }
  // The emptiness test also protects slice.back() below. When the two broadcast volumes differ, no
  // named pattern is tried.
  if (slice.empty() || broadcast_volume != in_slice_volume) return {K::Custom, ring, 1};
  // One letter per cast axis lets the patterns be compared as short strings. 'U' appears in none
  // of them, so any axis of another type leads to Custom.
  std::string types;
  for (const CastAxis& c : slice) {
    if (c.cast_type.is<CastType::Broadcast>()) types += 'B';
    else if (c.cast_type.is<CastType::Contiguous>()) types += 'C';
    else if (c.cast_type.is<cast_types::Strided>()) types += 'S';
    else types += 'U';
  }
  const CastAxis& last = slice.back();
  // The second-to-last size equals the last (Strided) step.
  const auto transposes = [&] {
    // The size check keeps the second-to-last index valid. For example, a last axis with step 4
    // qualifies only if the axis before it has size 4.
    const auto* step = last.cast_type.get_if<cast_types::Strided>();
    return step != nullptr && slice.size() >= 2 && slice[slice.size() - 2].size == step->step;
  };
  const std::uint64_t l = last.size;
  // Kept as a lambda so that base::unwrap sees an empty value only when a matching pattern needs
  // the quotient. Testing for 0 first avoids a modulo by zero. Ring 64 and last size 4 give 16,
  // while last size 5 has no exact quotient.
  const auto ring_over_last = [&] { return base::unwrap(l == 0 || ring % l != 0 ? std::nullopt : std::optional(ring / l)); };
  // Both volumes are 1 here, whereas the stored Direct kind in resolve() reports the slice count
  // as its first volume.
  if (types == "C") return {K::Direct, 1, 1};
  // A leading contiguous axis does not change the pattern. For "CB" with a last axis of size 2 and
  // stride 8, the ring is 16 and the volumes are 2 and 8.
  if (types == "B" || types == "CB") return {K::Dim0Broadcast, l, ring_over_last()};
  // Here the ring comes from the broadcast axis and the divisor from the contiguous one after it:
  // size 4 with stride 8 gives 32, and a last size of 8 yields volumes 8 and 4.
  if (types == "BC" || types == "CBC") return {K::Dim1Broadcast, l, ring_over_last()};
  // The transposed patterns put the quotient first and the last size second. Ring 32 with last
  // size 8 gives 4 and 8. If the step does not match, control falls through to Custom.
  if ((types == "SS" || types == "CSS") && transposes()) return {K::Transpose, ring_over_last(), l};
  if ((types == "BS" || types == "CBS") && transposes()) return {K::TransposedDim1Broadcast, ring_over_last(), l};
  return {K::Custom, ring, 1};
}

// There is no default case, so a new enumerator needs its own line here. Otherwise its value would
// run on to base::unreachable().
void npu_debug(base::DebugFormatter& f, BroadcastPatternKind kind) {
  switch (kind) {
    case BroadcastPatternKind::Direct: return f.write("Direct");
    case BroadcastPatternKind::Dim0Broadcast: return f.write("Dim0Broadcast");
    case BroadcastPatternKind::Dim1Broadcast: return f.write("Dim1Broadcast");
    case BroadcastPatternKind::Dim1Leftward: return f.write("Dim1Leftward");
    case BroadcastPatternKind::Dim1Rightward: return f.write("Dim1Rightward");
    case BroadcastPatternKind::Transpose: return f.write("Transpose");
    case BroadcastPatternKind::InterTranspose: return f.write("InterTranspose");
    case BroadcastPatternKind::Custom: return f.write("Custom");
    case BroadcastPatternKind::TransposedDim1Broadcast: return f.write("TransposedDim1Broadcast");
  }
  base::unreachable();
}

}  // namespace npu::shape
