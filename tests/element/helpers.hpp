// Shorthands for the element type tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"

namespace npu::element::testing {

inline std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Panic& p) {
    return p.message();
  }
  return "<no abort>";
}

inline ElementType plain(ElementKind kind) { return ElementType::plain(kind); }

// A quantized type with the given (min, max) parameters and axes.
inline ElementType quant(ElementKind kind, std::vector<QuantizationParameter> parameters,
                         std::vector<std::uint8_t> axes = {}) {
  std::vector<axis::AxisIndex> indices;
  for (std::uint8_t a : axes) indices.push_back(axis::AxisIndex{a});
  return ElementType::quantized(kind, std::move(parameters), std::move(indices));
}

// The message of a failed read, or "<read>" when the text reads.
template <class T>
std::string read_error(std::string_view json) {
  auto r = base::from_json<T>(json);
  return r ? std::string("<read>") : r.error().message();
}

inline std::vector<ElementKind> all_kinds() {
  std::vector<ElementKind> kinds;
  for (std::size_t i = 0; i < kElementKindCount; ++i) kinds.push_back(static_cast<ElementKind>(i));
  return kinds;
}

}  // namespace npu::element::testing
