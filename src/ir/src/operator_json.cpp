// The stored forms of an operator and of an operator group; the kinds' own
// forms are generated (operator_kinds_json.cpp).
#include <string>
#include <utility>

#include "npu/base/serial.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/operator_group.hpp"

namespace npu::ir {

void npu_write_json(base::JsonWriter& w, const Operator& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<Operator> npu_read_json(base::SerialValue v, std::type_identity<Operator>) {
  return base::detail::read_record_fields<Operator>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, Operator& out) {
  return base::detail::read_record_fields_into(v, out);
}

void npu_write_json(base::JsonWriter& w, const SlidingSizes& value) { base::write_json(w, value.values); }

base::ReadResult<SlidingSizes> npu_read_json(base::SerialValue v, std::type_identity<SlidingSizes>) {
  auto values = base::read_json<std::array<std::uint64_t, 4>>(v);
  if (!values) return base::ReadFailure(std::move(values).error());
  return SlidingSizes{*values};
}

void npu_write_json(base::JsonWriter& w, const OperatorGroup& group) {
  w.begin_object();
  w.key("operators");
  base::write_decimal_key_map(w, group.operators_, [](base::JsonWriter& out, const Operator& op) {
    npu_write_json(out, op);
  });
  w.key("next_operator_index");
  w.unsigned_value(group.next_.value);
  w.end_object();
}

base::ReadResult<OperatorGroup> npu_read_json(base::SerialValue v, std::type_identity<OperatorGroup>) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  // Built in the result, each operator read in its place in the map.
  base::ReadResult<OperatorGroup> result(std::in_place);
  OperatorGroup& group = *result;
  base::FieldReader fields(v);
  fields.required_into("operators", group.operators_, [&](base::SerialValue node, OperatorMap& operators) {
    // Each operator value-initialised in its place in the map, then read there.
    auto largest = base::read_decimal_key_map_into(
        node, operators, [](base::SerialValue e, Operator& op) { return npu_read_json_into(e, op); });
    if (!largest) return base::ReadResult<void>(base::ReadFailure(std::move(largest).error()));
    group.largest_key_ = *largest;
    return base::ReadResult<void>();
  });
  auto next = fields.required<OperatorIndex>("next_operator_index");
  if (!fields.ok()) {
    result = base::ReadFailure(fields.error());
    return result;
  }
  group.next_ = *next;
  group.note_kinds();
  return result;
}

}  // namespace npu::ir
