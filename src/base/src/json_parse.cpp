#include "npu/base/serial_value.hpp"

#include "npu/base/panic.hpp"

namespace npu::base {

Result<SerialDocument> parse_json(std::string_view) { todo("JSON parser"); }

std::optional<SerialValue> SerialValue::find(std::string_view key) const {
  std::optional<SerialValue> found;
  for (auto member : members()) {
    if (member.key == key) found = member.value;
  }
  return found;
}

}  // namespace npu::base
