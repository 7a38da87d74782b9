// Serialized forms.
#include "npu/base/serial.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

void npu_write_json(base::JsonWriter& w, const MultiShapeAxis& axis) {
  base::detail::write_union(w, axis);
}

base::ReadResult<MultiShapeAxis> npu_read_json(base::SerialValue v, std::type_identity<MultiShapeAxis>) {
  return base::detail::read_union<MultiShapeAxis>(v);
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
        m, [](base::SerialValue k) { return base::read_json<AxisTag>(k); },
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
