/*
 * Reports use of a poisoned Once by panicking with the location passed in.
 */
#include "npu/base/once.hpp"

namespace npu::base {

void once_poisoned(std::source_location location) { panic("Once instance has previously been poisoned", location); }

}  // namespace npu::base
