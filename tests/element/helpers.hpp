// Shorthands for the element type tests.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"

namespace npu::element::testing {

// Builds the inputs that the element type tests share: unquantized types from a kind alone,
// quantized types from (min, max) pairs with plain axis numbers wrapped into index objects, and a
// list of the kinds for tests that loop over the whole enum.
inline constexpr double kInf = std::numeric_limits<double>::infinity();

using npu::testing::panic_message;
using npu::testing::read_error;

inline ElementType plain(ElementKind kind) { return ElementType::plain(kind); }

// A quantized type with the given (min, max) parameters and axes.
inline ElementType quant(ElementKind kind, std::vector<QuantizationParameter> parameters,
                         std::vector<std::uint8_t> axes = {}) {
  std::vector<axis::AxisIndex> indices;
  for (std::uint8_t a : axes) indices.push_back(axis::AxisIndex{a});
  return ElementType::quantized(kind, std::move(parameters), std::move(indices));
}

inline std::vector<ElementKind> all_kinds() {
  std::vector<ElementKind> kinds;
  // The cast needs the enumerators to be numbered from 0 without gaps.
  for (std::size_t i = 0; i < kElementKindCount; ++i) kinds.push_back(static_cast<ElementKind>(i));
  return kinds;
}

}  // namespace npu::element::testing
