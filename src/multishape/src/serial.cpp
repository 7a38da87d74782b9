// Serialized forms.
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

// Stored IR and peers may name the packed variant "Pack"; it reads as
// `Packdram` (tried after "Packdram"), and the writer keeps "Packdram".
base::ReadResult<MultiShapeAxis> npu_read_json(base::SerialValue v, std::type_identity<MultiShapeAxis>) {
  base::ReadResult<MultiShapeAxis> axis = ReadFailure(ReadError::variant_unknown());
  if (v.is_string() && v.as_string() == "Pack") return ReadFailure(ReadError::variant_without_content());
  auto pack = v.is_object() && !v.find("Axis") && !v.find("Packdram") ? v.find("Pack") : std::nullopt;
  if (pack) {
    auto record = base::detail::read_record_fields<MultiShapeAxis::Packdram>(*pack);
    if (!record) return ReadFailure(std::move(record).error());
    axis = MultiShapeAxis(std::move(*record));
  } else {
    axis = base::detail::read_union<MultiShapeAxis>(v);
  }
  if (!axis) return axis;
  if (auto e = unprintable(*axis)) return ReadFailure(std::move(*e));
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

base::ReadResult<MultiShape> npu_read_json(base::SerialValue v, std::type_identity<MultiShape>) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  base::FieldReader fields(v);
  auto shape = fields.required<ClassMap>("shape", [](base::SerialValue s) {
    return base::read_pair_list<ClassMap>(
        s, [](base::SerialValue k) { return base::read_json<AxisClass>(k); },
        [](base::SerialValue e) { return base::read_json<std::vector<MultiShapeAxis>>(e); });
  });
  auto packing = fields.required<Packing>("packing");
  auto tail_alignment = fields.required<std::uint64_t>("tail_alignment");
  auto config = fields.required<CalculationBufferConfig>("calculation_buffer_config");
  if (!fields.ok()) return base::ReadFailure(fields.error());
  MultiShape out;
  out.shape = std::move(*shape);
  out.packing = std::move(*packing);
  out.tail_alignment = *tail_alignment;
  out.calculation_buffer_config = *config;
  return out;
}

}  // namespace npu::multishape
