// The torch argument records that ATen operators carry besides tensors.
//
//   TorchDtype     the tensor library's element kind; position n is its
//                  scalar-type code n. Debug: the bare name, "BFloat16".
//   TorchDevice    Cpu, Cuda(device number), Mps, Vulkan. Debug "Cuda(1)".
//   TensorOptions  { kind, device } of a tensor an operator creates.
//                  Debug "TensorOptions { kind: Float, device: Cpu }".
//   AtenScalar     Int, Float or Bool. Its text form is also its debug form
//                  and stays on one line in the multi-line layout:
//                  "Int(-3)", "Float(1)", "Float(0.5)", "Float(NaN)",
//                  "Float(-inf)", "Bool(false)" (floats in the display text:
//                  shortest round trip, never an exponent).
//
// Stored forms: TorchDtype is its name; TorchDevice "Cpu" or {"Cuda":1};
// TensorOptions {"kind":..,"device":..}; AtenScalar as declared below.
#pragma once

#include <cstdint>
#include <string>

#include "npu/base/display.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"

namespace npu::aten {

NPU_ENUM(TorchDtype, std::uint8_t, Uint8, Int8, Int16, Int, Int64, Half, Float, Double, ComplexHalf, ComplexFloat,
         ComplexDouble, Bool, QInt8, QUInt8, QInt32, BFloat16)

struct TorchDevice
    : base::Union<base::Unit<"Cpu">, base::Newtype<"Cuda", std::uint64_t>, base::Unit<"Mps">, base::Unit<"Vulkan">> {
  using Cpu = base::Unit<"Cpu">;
  using Cuda = base::Newtype<"Cuda", std::uint64_t>;
  using Mps = base::Unit<"Mps">;
  using Vulkan = base::Unit<"Vulkan">;
  using Union::Union;
  TorchDevice() : Union(Cpu{}) {}
  static TorchDevice cuda(std::uint64_t device) { return TorchDevice(Cuda{device}); }
};

struct TensorOptions {
  TorchDtype kind = TorchDtype::Float;
  TorchDevice device;
  NPU_FIELDS(TensorOptions, kind, device)
  friend bool operator==(const TensorOptions&, const TensorOptions&) = default;
};

class AtenScalar
    : public base::Union<base::Newtype<"Int", std::int64_t>, base::Newtype<"Float", double>, base::Newtype<"Bool", bool>> {
 public:
  using Int = base::Newtype<"Int", std::int64_t>;
  using Float = base::Newtype<"Float", double>;
  using Bool = base::Newtype<"Bool", bool>;
  using Union::Union;
  AtenScalar() : Union(Int{0}) {}

  static AtenScalar integer(std::int64_t value) { return AtenScalar(Int{value}); }
  static AtenScalar floating(double value) { return AtenScalar(Float{value}); }
  static AtenScalar boolean(bool value) { return AtenScalar(Bool{value}); }

  // Equality of scalar arguments: values of one variant compare by value
  // (floats by IEEE equality: NaN equals nothing, 0.0 equals -0.0); an Int and
  // a Float compare exactly, in either order (equal only when the float is
  // integral and has the integer's value, so no integer is truncated); a Bool
  // never equals an Int or a Float. Symmetric. Structural equality
  // (operator==) keeps the variants apart instead.
  static bool eq(const AtenScalar& a, const AtenScalar& b);

  NPU_DEBUG_HOOK(AtenScalar)
  NPU_DISPLAY_HOOK(AtenScalar)
  // Stored form: {"Int":{"value":3}}, {"Bool":{"value":true}}, and a Float
  // only as {"SerializableFloat":{"value":"0x3ff0000000000000"}} (its bits, so
  // NaN and the infinities survive). Reading also takes {"Float":{"value":1}}
  // with any number; the keys are tried in the order Int, Float, Bool,
  // SerializableFloat.
  NPU_JSON_HOOKS(AtenScalar)
};

}  // namespace npu::aten
