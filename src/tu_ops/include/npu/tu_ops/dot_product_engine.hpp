// The dot-product engine: the MAC array that multiplies the fed input with
// the filter read from the tensor register file and accumulates over the
// contracted axes.
//
//   AccMajorMode          RowMajor | ColMajor: the order of the accumulators
//                         in the output (also a low-level contraction's field)
//   FxpShiftRoundingMode  AwayFromZero | ToNearestEven | KeepSticky
//
// Both are written as the bare variant name and read from it or from an
// object holding a variant name as a key.
#pragma once

#include <cstdint>

#include "npu/base/fields.hpp"

namespace npu::tu_ops {

NPU_ENUM(AccMajorMode, std::uint8_t, RowMajor, ColMajor)
NPU_ENUM(FxpShiftRoundingMode, std::uint8_t, AwayFromZero, ToNearestEven, KeepSticky)

}  // namespace npu::tu_ops
