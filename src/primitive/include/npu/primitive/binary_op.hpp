// The operation kind of the primitive `Reduce`. JSON, debug and text forms
// are the names; reading also takes an object whose first present key (in
// this order) names the kind.
#pragma once

#include <cstdint>

#include "npu/base/fields.hpp"

namespace npu::primitive {

NPU_ENUM(PrimitiveBinaryOp, std::uint8_t, Add, Sub, Mul, Div, Max, Min)

}  // namespace npu::primitive
