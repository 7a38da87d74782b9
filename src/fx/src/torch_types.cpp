/*
 * Converts node kinds to and from their FX texts through one shared table, and reads a device's
 * index.
 */
#include "npu/fx/torch_types.hpp"

#include <array>
#include <utility>
#include <variant>

namespace npu::fx {
namespace {

constexpr std::array<std::pair<std::string_view, Op>, 6> kOpTexts{{
    {"placeholder", Op::Placeholder},
    {"call_function", Op::CallFunction},
    {"call_method", Op::CallMethod},
    {"call_module", Op::CallModule},
    {"get_attr", Op::GetAttr},
    {"output", Op::Output},
}};

}  // namespace

std::string_view op_text(Op op) {
  for (const auto& [text, value] : kOpTexts)
    if (value == op) return text;
  // Reached only by a value outside the enumeration.
  return "<invalid>";
}

std::optional<Op> op_from_text(std::string_view text) {
  for (const auto& [name, value] : kOpTexts)
    if (name == text) return value;
  return std::nullopt;
}

// Hides the union's own `index()`: this is the device number, not the alternative's position.
std::optional<std::uint64_t> Device::index() const {
  return std::visit([](const auto& device) { return device.value; }, as_variant());
}

}  // namespace npu::fx
