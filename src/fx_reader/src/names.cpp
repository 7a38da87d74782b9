/*
 * Builds once a table of borrowed name strings; detail::names() keeps the strings in its own
 * static cell, so the raw pointers stay valid after the initialiser returns.
 */
#include "npu/fx_reader/names.hpp"

#include "npu/base/once.hpp"
#include "reader.hpp"

namespace npu::fx_reader {

base::Result<const ModuleTensorNames*> module_tensor_names() {
  static base::OnceCell<ModuleTensorNames> cell;
  return cell.get_or_try_init([]() -> base::Result<ModuleTensorNames> {
    const detail::Names& n = *NPU_TRY(detail::names());
    return ModuleTensorNames{n.parameters.get(), n.buffers.get(),        n.get.get(),   n.untyped_storage.get(),
                             n.data_ptr.get(),   n.storage_offset.get(), n.nbytes.get()};
  });
}

}  // namespace npu::fx_reader
