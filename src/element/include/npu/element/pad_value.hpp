// The value written into padding positions of a tensor.
//
//   Zero          the stored value that means the real value 0 (a quantized
//                 type's zero point)
//   Min           the lowest value of the element type
//   Custom(bits)  an explicit storage pattern; a negative value is given as
//                 its sign-extended 64-bit two's complement
//
// JSON "Zero", "Min", {"Custom":255}; display and debug forms "Zero", "Min",
// "Custom(0xff)". The element type turns it into a storage pattern
// (`ElementType::pad_value_bits_u8` and the wider forms).
#pragma once

#include <cstdint>
#include <string>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/fields.hpp"

namespace npu::element {

struct PadValue : base::Union<base::Unit<"Zero">, base::Unit<"Min">, base::Newtype<"Custom", std::uint64_t>> {
  using Zero = base::Unit<"Zero">;
  using Min = base::Unit<"Min">;
  using Custom = base::Newtype<"Custom", std::uint64_t>;
  using Union::Union;

  static PadValue zero() { return PadValue(Zero{}); }
  static PadValue min() { return PadValue(Min{}); }
  static PadValue custom(std::uint64_t bits) { return PadValue(Custom{bits}); }

  bool is_zero() const { return is<Zero>(); }
  bool is_min() const { return is<Min>(); }
  // The pattern of `Custom`, none for the other cases.
  const std::uint64_t* custom_bits() const {
    const Custom* c = get_if<Custom>();
    return c != nullptr ? &c->value : nullptr;
  }

  bool operator==(const PadValue&) const = default;

  NPU_DEBUG_HOOK(PadValue)
  NPU_DISPLAY_HOOK(PadValue)
};

}  // namespace npu::element
