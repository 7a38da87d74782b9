// Serialized forms.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu/base/serial.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

void npu_write_json(base::JsonWriter& w, const MultiShapeAxis& axis) {
  base::detail::write_union(w, axis);
}

namespace {

using base::ReadError;
using base::ReadFailure;

ReadError field_error(std::string_view name, ReadError cause) {
  return ReadError::field_failure(std::string(name), std::move(cause));
}

// The printed form names every `Axis`, `SymAxis` and packing key by its label.
ReadError label_missing() { return ReadError::wrong_kind("labelled axis tag"); }

// Where the size of an axis that another axis measures cannot be computed: a
// symbolic (or negative) size of a `SymAxis`. Every `Packdram` and `UnSlide`
// that reads has sizable parts, so that is the only case left.
std::optional<ReadError> unsizable(const MultiShapeAxis& axis) {
  const auto* s = axis.get_if<MultiShapeAxis::SymAxis>();
  if (s == nullptr || s->axis.size.to_usize()) return std::nullopt;
  return field_error("axis", field_error("size", ReadError::wrong_kind("non-negative constant")));
}

// The checks that make a read axis one that prints: each names the field the
// printed form cannot do with. The nested axes were checked as they were read.
std::optional<ReadError> unprintable(const MultiShapeAxis& axis) {
  if (const auto* a = axis.get_if<MultiShapeAxis::Axis>()) {
    if (!a->axis.tag.carries_label()) return field_error("axis", field_error("tag", label_missing()));
    return std::nullopt;
  }
  if (const auto* s = axis.get_if<MultiShapeAxis::SymAxis>()) {
    if (!s->axis.tag.carries_label()) return field_error("axis", field_error("tag", label_missing()));
    return std::nullopt;
  }
  if (const auto* p = axis.get_if<MultiShapeAxis::Packdram>()) {
    // The printed extent multiplies the sizes of the packed axes.
    for (const auto& a : p->sub_shape->axes) {
      if (auto e = unsizable(a)) return field_error("sub_shape", field_error("axes", std::move(*e)));
    }
    return std::nullopt;
  }
  const UnSlideWindows& windows = *axis.get_if<MultiShapeAxis::UnSlide>()->windows;
  // Each window axis pairs with one stride, and its extent needs its size,
  // which is at least 1.
  if (windows.window_strides.size() != windows.axes.size())
    return field_error("windows",
                       field_error("window_strides", ReadError::wrong_kind(base::fixed_length_text(windows.axes.size()))));
  for (const auto& a : windows.axes) {
    if (auto e = unsizable(a)) return field_error("windows", field_error("axes", std::move(*e)));
    if (a.size() != 0) continue;
    ReadError zero = ReadError::value_out_of_range();
    if (a.is_axis() || a.is_sym_axis()) zero = field_error("axis", field_error("size", std::move(zero)));
    return field_error("windows", field_error("axes", std::move(zero)));
  }
  return std::nullopt;
}

}  // namespace

namespace {

constexpr std::size_t kPackdram = MultiShapeAxis::position_of<MultiShapeAxis::Packdram>;

// Reads an axis into `out` in its place (the variant's record straight into
// the union's storage), then checks that it prints. Stored IR and peers may
// name the packed variant "Pack"; it reads as `Packdram` when neither "Axis"
// nor "Packdram" is a key (so before the later variants), and the writer
// keeps "Packdram".
base::ReadResult<void> read_axis_into(base::SerialValue v, MultiShapeAxis& out) {
  static constexpr const auto& readers = base::detail::kUnionAlternativeIntoReaders<MultiShapeAxis>;
  const auto& positions = base::detail::variant_positions<MultiShapeAxis>();
  base::ReadResult<void> read;
  if (v.is_object() && v.size() == 1) [[likely]] {
    // The form the writer writes: the variant's name alone.
    const auto member = *v.members().begin();
    if (const auto position = positions.find(member.key)) [[likely]] {
      read = readers[*position](member.value, out);
    } else if (member.key == "Pack") {
      read = readers[kPackdram](member.value, out);
    } else {
      return ReadFailure(ReadError::variant_unknown());
    }
  } else if (v.is_string() && v.as_string() == "Pack") {
    return ReadFailure(ReadError::variant_without_content());
  } else {
    auto pack = v.is_object() && !v.find("Axis") && !v.find("Packdram") ? v.find("Pack") : std::nullopt;
    if (pack) {
      read = readers[kPackdram](*pack, out);
    } else {
      read = base::detail::read_union_into_with<MultiShapeAxis>(
          v, out, [](std::size_t position, base::SerialValue content, MultiShapeAxis& into) {
            return readers[position](content, into);
          });
    }
  }
  if (!read) return read;
  if (auto e = unprintable(out)) return ReadFailure(std::move(*e));
  return {};
}

// A list of axes, each read in its place in the list.
base::ReadResult<void> read_axes_into(base::SerialValue v, std::vector<MultiShapeAxis>& out) {
  if (!v.is_array()) return ReadFailure(ReadError::wrong_kind("array"));
  out.clear();
  out.reserve(v.size());
  for (base::SerialValue e : v.elements()) {
    if (auto read = read_axis_into(e, out.emplace_back()); !read) return read;
  }
  return {};
}

}  // namespace

base::ReadResult<MultiShapeAxis> npu_read_json(base::SerialValue v, std::type_identity<MultiShapeAxis>) {
  base::ReadResult<MultiShapeAxis> axis(std::in_place);  // every path returns it
  if (auto read = read_axis_into(v, *axis); !read) axis = ReadFailure(std::move(read).error());
  return axis;
}

void npu_write_json(base::JsonWriter& w, const Packing& packing) {
  w.begin_object();
  w.key("map");
  base::write_key_value_list(
      w, packing.map, [](base::JsonWriter& out, const AxisTag& k) { base::write_json(out, k); },
      [](base::JsonWriter& out, const MultiShapeAxis& v) { base::write_json(out, v); });
  w.end_object();
}

base::ReadResult<Packing> npu_read_json(base::SerialValue v, std::type_identity<Packing>) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  base::FieldReader fields(v);
  auto map = fields.required<PackingMap>("map", [](base::SerialValue m) {
    return base::read_key_value_list<PackingMap>(
        m,
        [](base::SerialValue k) -> base::ReadResult<AxisTag> {
          auto key = base::read_json<AxisTag>(k);
          if (key && !key->carries_label()) return ReadFailure(field_error("key", label_missing()));
          return key;
        },
        [](base::SerialValue e) { return base::read_json<MultiShapeAxis>(e); });
  });
  if (!fields.ok()) return base::ReadFailure(fields.error());
  return Packing{std::move(*map)};
}

void npu_write_json(base::JsonWriter& w, const MultiShape& shape) {
  w.begin_object();
  w.key("shape");
  base::write_pair_list(
      w, shape.shape, [](base::JsonWriter& out, AxisClass c) { base::write_json(out, c); },
      [](base::JsonWriter& out, const std::vector<MultiShapeAxis>& axes) { base::write_json(out, axes); });
  w.key("packing");
  base::write_json(w, shape.packing);
  w.key("tail_alignment");
  w.unsigned_value(shape.tail_alignment);
  w.key("calculation_buffer_config");
  base::write_json(w, shape.calculation_buffer_config);
  w.end_object();
}

namespace {

// The pairs in order: a repeated class keeps its first position and takes
// its last list. Each list is read in its place in the map.
base::ReadResult<void> read_class_map_into(base::SerialValue s, ClassMap& out) {
  if (!s.is_array()) return ReadFailure(ReadError::wrong_kind("array"));
  out.clear();
  for (base::SerialValue e : s.elements()) {
    if (!e.is_array() || e.size() < 2) return ReadFailure(ReadError::wrong_kind("an array of length 2"));
    auto it = e.elements().begin();
    auto cls = base::read_json<AxisClass>(*it);
    if (!cls) return ReadFailure(std::move(cls).error());
    ++it;
    if (auto read = read_axes_into(*it, out[*cls]); !read) return read;
  }
  return {};
}

}  // namespace

base::ReadResult<void> npu_read_json_into(base::SerialValue v, MultiShape& out) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  // Every field is read, in this order, and the failures gathered.
  static constexpr std::array<std::string_view, 4> kKeys = {"shape", "packing", "tail_alignment",
                                                            "calculation_buffer_config"};
  std::array<std::optional<base::SerialValue>, kKeys.size()> nodes;
  v.find_each(kKeys, nodes.data());
  std::optional<base::FieldReader> fields;  // made at the first failure
  const auto note = [&](std::size_t i, base::ReadResult<void> read) {
    if (read) return;
    if (!fields) fields.emplace(v);
    fields->fail(kKeys[i], std::move(read).error());
  };
  const auto node = [&](std::size_t i) -> std::optional<base::SerialValue> {
    if (!nodes[i]) note(i, base::ReadFailure(ReadError::field_absent()));
    return nodes[i];
  };
  if (auto n = node(0)) note(0, read_class_map_into(*n, out.shape));
  if (auto n = node(1)) note(1, base::read_json_into(*n, out.packing));
  if (auto n = node(2)) note(2, base::read_json_into(*n, out.tail_alignment));
  if (auto n = node(3)) note(3, base::read_json_into(*n, out.calculation_buffer_config));
  if (fields) return base::ReadFailure(fields->error());
  return {};
}

base::ReadResult<MultiShape> npu_read_json(base::SerialValue v, std::type_identity<MultiShape>) {
  base::ReadResult<MultiShape> out(std::in_place);  // every path returns it
  if (auto read = npu_read_json_into(v, *out); !read) out = base::ReadFailure(std::move(read).error());
  return out;
}

}  // namespace npu::multishape
