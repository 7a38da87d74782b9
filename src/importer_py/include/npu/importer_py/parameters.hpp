// The parameters and buffers of a GraphModule as windows on the torch
// storages, read through Python once per name and once per storage.
//
//   ModuleTensorData { memory, offset, size, storage_offset } (declared with
//       the node import): a storage block (borrowed: it points at the
//       storage's first byte, holds a reference to the tensor and never
//       writes or frees the bytes), the window on it, and the tensor's
//       "storage_offset" in elements.
//   ParameterCache { by_name, by_storage }: every name served and every storage
//       read (keyed by its "data_ptr"), for one import.
//   check_storages_unchanged: whether the storages lent still lie where they
//       did, for the end of the import.
//
// Needs the interpreter lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "npu/base/error.hpp"
#include "npu/importer/node_import.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"
#include "npu/tensor/buffer.hpp"

namespace npu::importer {

struct StorageBlock {
  std::shared_ptr<tensor::MemoryBlock> memory;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // The torch storage the block lies on and the first name served from it,
  // for `check_storages_unchanged`.
  pyboundary::PyRef storage;
  std::string name;
};

struct ParameterCache {
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, ModuleTensorData, TextHash, std::equal_to<>> by_name;
  std::unordered_map<std::uint64_t, StorageBlock> by_storage;
};

// The data of the module's parameter or buffer `name` (`_parameters` first),
// none when it is neither; a Python failure is the error report, and leaves
// the cache unchanged. A repeated name calls no Python.
base::Result<std::optional<ModuleTensorData>> import_parameters_and_buffers(ParameterCache& cache, PyObject* module,
                                                                            std::string_view name);

// Whether every storage the cache lent bytes from still lies where it lay,
// as large as it was, by torch's own account: the caller's code that runs
// during an import (a dict's `get`, a tensor subclass's methods) may have
// resized one, freeing the bytes a block points at. A moved storage is the
// report "Failed to import tensor, the storage of {name} changed during the
// import"; a Python failure is its error report.
base::Result<void> check_storages_unchanged(const ParameterCache& cache);

}  // namespace npu::importer
