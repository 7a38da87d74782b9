// Parameters and buffers: storage blocks borrowed from the torch tensors.
#include "npu/importer_py/parameters.hpp"

#include <fmt/format.h>

#include "npu/base/log.hpp"
#include "npu/base/once.hpp"
#include "npu/fx_reader/names.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::importer {

namespace {

namespace py = pyboundary;
using py::PyRef;

constexpr std::string_view kLogTarget = "npu_torch_common::dfg_import";

base::Result<PyRef> attr(PyObject* object, PyObject* name) { return py::check(PyObject_GetAttr(object, name)); }

base::Result<PyRef> call(PyObject* object, PyObject* name) { return py::check(PyObject_CallMethodNoArgs(object, name)); }

base::Result<std::uint64_t> u64_of(PyObject* object) {
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return base::Unexpected(py::fetch_error());
  return static_cast<std::uint64_t>(value);
}

base::Result<PyObject*> dict_of(PyObject* object) {
  if (!PyDict_Check(object)) return base::Unexpected(py::conversion_error({}, object, "PyDict"));
  return object;
}

base::Result<bool> contains(PyObject* dict, PyObject* key) {
  int found = PySequence_Contains(dict, key);
  if (found < 0) return base::Unexpected(py::fetch_error());
  return found == 1;
}

void release_owner(void* object) noexcept { py::drop_reference(static_cast<PyObject*>(object)); }

}  // namespace

base::Result<std::optional<ModuleTensorData>> import_parameters_and_buffers(ParameterCache& cache, PyObject* module,
                                                                            std::string_view name) {
  if (auto it = cache.by_name.find(name); it != cache.by_name.end()) return it->second;
  const fx_reader::ModuleTensorNames& n = *NPU_TRY(fx_reader::module_tensor_names());
  PyRef key = NPU_TRY(py::new_str(name));

  PyRef parameters = NPU_TRY(attr(module, n.parameters));
  PyObject* source = NPU_TRY(dict_of(parameters.get()));
  PyRef buffers;
  if (!NPU_TRY(contains(source, key.get()))) {
    buffers = NPU_TRY(attr(module, n.buffers));
    source = NPU_TRY(dict_of(buffers.get()));
    if (!NPU_TRY(contains(source, key.get()))) return std::nullopt;
  }
  PyRef tensor = NPU_TRY(py::check(PyObject_CallMethodOneArg(source, n.get, key.get())));
  PyRef storage = NPU_TRY(call(tensor.get(), n.untyped_storage));
  std::uint64_t address = NPU_TRY(u64_of(NPU_TRY(call(storage.get(), n.data_ptr)).get()));
  std::uint64_t storage_offset = NPU_TRY(u64_of(NPU_TRY(call(tensor.get(), n.storage_offset)).get()));

  if (auto it = cache.by_storage.find(address); it != cache.by_storage.end()) {
    ModuleTensorData data{it->second.memory, it->second.offset, it->second.size, storage_offset};
    cache.by_name.insert_or_assign(std::string(name), data);
    return data;
  }
  std::uint64_t nbytes = NPU_TRY(u64_of(NPU_TRY(call(storage.get(), n.nbytes)).get()));
  // A storage at address 0 (a meta tensor's) holds no bytes, whatever its byte count says: the block
  // over it is empty, and so is the window.
  if (address == 0) nbytes = 0;
  const void* start = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));  // NOLINT
  PyObject* owner = tensor.release();
  auto memory = tensor::MemoryBlock::borrow(start, nbytes, {owner, &release_owner});
  ModuleTensorData data{std::move(memory), 0, nbytes, storage_offset};
  NPU_LOG_TRACE(kLogTarget, "extract buffer({:#x}) of {}", address, name);
  cache.by_name.insert_or_assign(std::string(name), data);
  cache.by_storage.insert_or_assign(address, StorageBlock{data.memory, data.offset, data.size});
  return data;
}

}  // namespace npu::importer
