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

// The C type torch's storages are built on, found among the storage's types
// by its C name, or null. A static type: no Python class stands in for it, so
// what its own methods answer is what torch knows of the storage.
PyTypeObject* torch_storage_base(PyObject* storage) {
  PyObject* mro = Py_TYPE(storage)->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && std::string_view(type->tp_name) == "torch._C.StorageBase")
      return type;
  }
  return nullptr;
}

// What the storage base's own method `name` answers for the storage.
base::Result<std::uint64_t> own_answer(PyTypeObject* base, PyObject* name, PyObject* storage) {
  PyRef method = NPU_TRY(attr(reinterpret_cast<PyObject*>(base), name));
  return u64_of(NPU_TRY(py::check(PyObject_CallOneArg(method.get(), storage))).get());
}

// Whether the address and byte count the storage's methods gave are those of
// a torch storage: the object is one, and torch's own methods give the same.
// An object that only looks like a storage (a duck-typed tensor, methods that
// lie) holds no bytes the import may read.
base::Result<bool> is_torch_storage(PyObject* storage, std::uint64_t address, std::uint64_t nbytes,
                                    const fx_reader::ModuleTensorNames& n) {
  PyTypeObject* base = torch_storage_base(storage);
  if (base == nullptr) return false;
  return NPU_TRY(own_answer(base, n.data_ptr, storage)) == address &&
         NPU_TRY(own_answer(base, n.nbytes, storage)) == nbytes;
}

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
  // over it is empty, and so is the window. So does an object that is no torch storage, or whose
  // methods say other than torch does.
  if (address == 0 || !NPU_TRY(is_torch_storage(storage.get(), address, nbytes, n))) nbytes = 0;
  const void* start = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));  // NOLINT
  // The block holds the tensor and the storage object it gave: the storage keeps its bytes alive even
  // when the tensor does not own it (a subclass handing out another tensor's storage).
  PyRef owner = NPU_TRY(py::check(PyTuple_Pack(2, tensor.get(), storage.get())));
  auto memory = tensor::MemoryBlock::borrow(start, nbytes, {owner.release(), &release_owner});
  ModuleTensorData data{std::move(memory), 0, nbytes, storage_offset};
  NPU_LOG_TRACE(kLogTarget, "extract buffer({:#x}) of {}", address, name);
  cache.by_name.insert_or_assign(std::string(name), data);
  StorageBlock block{data.memory, data.offset, data.size, std::move(storage), std::string(name)};
  cache.by_storage.insert_or_assign(address, std::move(block));
  return data;
}

base::Result<void> check_storages_unchanged(const ParameterCache& cache) {
  const fx_reader::ModuleTensorNames& n = *NPU_TRY(fx_reader::module_tensor_names());
  for (const auto& [address, block] : cache.by_storage) {
    // A block of no bytes (a meta tensor's, one that is no torch storage's) lends none.
    if (block.size == 0) continue;
    if (!NPU_TRY(is_torch_storage(block.storage.get(), address, block.size, n)))
      NPU_BAIL("Failed to import tensor, the storage of {} changed during the import", block.name);
  }
  return {};
}

}  // namespace npu::importer
