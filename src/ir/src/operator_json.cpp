// The stored forms of an operator and of an operator group; the kinds' own
// forms are generated (operator_kinds_json.cpp).
#include <utility>

#include "npu/base/serial.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/operator_group.hpp"

namespace npu::ir {

void npu_write_json(base::JsonWriter& w, const Operator& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<Operator> npu_read_json(base::SerialValue v, std::type_identity<Operator>) {
  return base::detail::read_record_fields<Operator>(v);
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
  base::FieldReader fields(v);
  auto operators = fields.required<OperatorMap>("operators", [](base::SerialValue node) {
    return base::read_decimal_key_map<OperatorMap>(
        node, [](base::SerialValue e) { return npu_read_json(e, std::type_identity<Operator>{}); });
  });
  auto next = fields.required<OperatorIndex>("next_operator_index");
  if (!fields.ok()) return base::ReadFailure(fields.error());
  OperatorGroup group;
  group.operators_ = std::move(*operators);
  group.next_ = *next;
  for (const auto& entry : group.operators_) {
    if (!group.largest_key_ || entry.first.value > *group.largest_key_) group.largest_key_ = entry.first.value;
  }
  return group;
}

}  // namespace npu::ir
