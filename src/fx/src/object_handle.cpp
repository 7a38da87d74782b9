/*
 * Writes a handle as its object's hexadecimal address, such as Py(0x1f0).
 */
#include "npu/fx/object_handle.hpp"

#include <fmt/format.h>

namespace npu::fx {

void npu_debug(base::DebugFormatter& f, const ObjectHandle& handle) {
  f.write(fmt::format("Py({:#x})", handle.address()));
}

}  // namespace npu::fx
