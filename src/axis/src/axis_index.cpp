/*
 * Stops the build if AxisIndex ever takes more than one byte.
 */
#include "npu/axis/axis_index.hpp"

namespace npu::axis {

static_assert(sizeof(AxisIndex) == 1);

}  // namespace npu::axis
