// The width a type's MAC-row class gives, from the single-row width of a
// stage (the MAC rows' own width, the feed buffer's shift register).
#pragma once

#include <cstdint>
#include <optional>

#include "npu/element/element_type.hpp"
#include "npu/tu_ops/widths.hpp"

namespace npu::tu_ops::widths {

// Twice the width for the double-row types, half of it for the half-row
// ones, none for a type the MAC rows do not take.
inline std::optional<std::uint64_t> mac_row_width(element::ElementKind kind, std::uint64_t single) {
  switch (classes_of(kind).mac_row) {
    case MacRow::Single:
      return single;
    case MacRow::Double:
      return 2 * single;
    case MacRow::Half:
      return single >> 1;
    case MacRow::Undefined:
      break;
  }
  return std::nullopt;
}

}  // namespace npu::tu_ops::widths
