// The Shape union: text forms and JSON form.
#include "npu/shape/shape.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"

namespace npu::shape {

void npu_debug(base::DebugFormatter& f, const Shape& shape) {
  std::visit([&](const auto& alt) { base::debug_fmt(f, alt); }, shape.as_variant());
}

void npu_display(std::string& out, const Shape& shape) {
  std::visit(
      [&](const auto& alt) {
        using A = std::remove_cvref_t<decltype(alt)>;
        if constexpr (base::UnitAlternative<A>) {
          out += A::npu_variant;
        } else {
          base::display_fmt(out, alt.inner);
        }
      },
      shape.as_variant());
}

void npu_write_json(base::JsonWriter& w, const Shape& shape) {
  base::detail::write_union(w, shape);
}

base::ReadResult<Shape> npu_read_json(base::SerialValue v, std::type_identity<Shape>) {
  return base::detail::read_union<Shape>(v);
}

}  // namespace npu::shape
