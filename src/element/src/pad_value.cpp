/*
 * Writes a pad value as Zero, Min or its custom pattern in hexadecimal, such as Custom(0x7f); the
 * debug form reuses the display form.
 */
#include "npu/element/pad_value.hpp"

#include <fmt/format.h>

namespace npu::element {

void npu_display(std::string& out, const PadValue& value) {
  if (value.is_zero()) {
    out += "Zero";
  } else if (value.is_min()) {
    out += "Min";
  } else {
    out += fmt::format("Custom({:#x})", *value.custom_bits());
  }
}

void npu_debug(base::DebugFormatter& f, const PadValue& value) {
  std::string text;
  npu_display(text, value);
  f.write(text);
}

}  // namespace npu::element
