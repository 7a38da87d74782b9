// Where a quantized operand's zero point comes from: none, a constant, or
// the value another tensor of the graph holds.
//
//   JSON "None", {"Constant": -1}, {"Tensor": 3}; the constant is a signed
//   32-bit value. Debug `None`, `Constant(-1)`, `Tensor(TensorIndex(3))`.
#pragma once

#include <cstdint>

#include "npu/base/fields.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::tensor {

struct ZeroPointSource
    : base::Union<base::Unit<"None">, base::Newtype<"Constant", std::int32_t>, base::Newtype<"Tensor", TensorIndex>> {
  using None = base::Unit<"None">;
  using Constant = base::Newtype<"Constant", std::int32_t>;
  using Tensor = base::Newtype<"Tensor", TensorIndex>;
  using Union::Union;
  bool operator==(const ZeroPointSource&) const = default;
};

}  // namespace npu::tensor
