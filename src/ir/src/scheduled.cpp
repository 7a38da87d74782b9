/*
 * Converts address intervals and reserved areas to JSON and back: an interval becomes an array of
 * two numbers, an area an object with one member per buffer type it holds. The readers hand on the
 * error of a nested read unchanged, so a failure leaves no partial value.
 */
#include "npu/ir/scheduled.hpp"

#include <algorithm>

namespace npu::ir {

void npu_write_json(base::JsonWriter& w, const AddressInterval& interval) {
  w.begin_array();
  w.unsigned_value(interval.begin);
  w.unsigned_value(interval.end);
  w.end_array();
}

base::ReadResult<AddressInterval> npu_read_json(base::SerialValue v, std::type_identity<AddressInterval>) {
  auto read = [](base::SerialValue e) { return base::read_json<std::uint64_t>(e); };
  auto pair = base::read_pair_with<std::uint64_t, std::uint64_t>(v, read, read);
  if (!pair) return base::ReadFailure(std::move(pair).error());
  return AddressInterval{pair->first, pair->second};
}

void npu_write_json(base::JsonWriter& w, const ReservedArea& area) {
  w.begin_object();
  for (const auto& [memory, tensor] : area) {
    w.plain_key(base::enum_name(memory));
    w.unsigned_value(tensor.value);
  }
  w.end_object();
}

base::ReadResult<ReservedArea> npu_read_json(base::SerialValue v, std::type_identity<ReservedArea>) {
  if (!v.is_object()) return base::ReadFailure(base::ReadError::wrong_kind("object"));
  constexpr auto names = npu_enum_names(std::type_identity<shape::BufferType>{});
  ReservedArea out;
  for (auto member : v.members()) {
    auto name = std::find(names.begin(), names.end(), member.key);
    if (name == names.end()) return base::ReadFailure(base::ReadError::variant_unknown());
    auto tensor = base::read_json<tensor::TensorIndex>(member.value);
    if (!tensor) return base::ReadFailure(std::move(tensor).error());
    // A name's position in the list doubles as the enumerator's value: the name at position 2
    // becomes `BufferType` 2, so the list must follow the enumerators from 0 without gaps. A
    // repeated key replaces the earlier tensor.
    out.insert_or_assign(static_cast<shape::BufferType>(name - names.begin()), *tensor);
  }
  return out;
}

}  // namespace npu::ir
