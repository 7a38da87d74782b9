// The chip commands' stored and debug forms and equality, compiled once.
#include "npu/chip_commands/command.hpp"

namespace npu::chip_commands {

// Defines the writer and both readers for one record type. The type_identity parameter exists only
// to select the overload, since functions cannot be overloaded on their return type.
#define NPU_CHIP_RECORD_JSON_(T)                                                                  \
  void npu_write_json(base::JsonWriter& w, const T& value) { base::detail::write_record_fields(w, value); } \
  base::ReadResult<T> npu_read_json(base::SerialValue v, std::type_identity<T>) {                \
    return base::detail::read_record_fields<T>(v);                                                \
  }                                                                                               \
  base::ReadResult<void> npu_read_json_into(base::SerialValue v, T& out) {                        \
    return base::detail::read_record_fields_into(v, out);                                         \
  }
NPU_CHIP_RECORD_JSON_(CommandTuExec)
NPU_CHIP_RECORD_JSON_(CommandStoTrf)
NPU_CHIP_RECORD_JSON_(CommandStoVrf)
NPU_CHIP_RECORD_JSON_(CommandStoTab)
#undef NPU_CHIP_RECORD_JSON_

void npu_write_json(base::JsonWriter& w, const Sarovind& value) { base::detail::write_union(w, value); }
base::ReadResult<Sarovind> npu_read_json(base::SerialValue v, std::type_identity<Sarovind>) {
  // Starts with a default value in the result itself, so the union is read in place and not moved
  // afterwards.
  base::ReadResult<Sarovind> out(std::in_place);  // every path returns it
  // Assigning the failure replaces the value, so a partly read union never reaches the caller.
  if (auto read = npu_read_json_into(v, *out); !read) out = base::ReadFailure(std::move(read).error());
  return out;
}

// The variant's record straight into the union's storage.
base::ReadResult<void> npu_read_json_into(base::SerialValue v, Sarovind& out) {
  return base::detail::read_union_in_place(v, out);
}

// Commands of different kinds compare unequal even when their fields match.
bool operator==(const Sarovind& a, const Sarovind& b) { return a.as_variant() == b.as_variant(); }

void npu_debug(base::DebugFormatter& f, const Sarovind& value) {
  // Writes the held alternative's debug form alone; no name for the union is added around it.
  value.visit([&](const auto& alt) { base::debug_fmt(f, alt); });
}

}  // namespace npu::chip_commands
