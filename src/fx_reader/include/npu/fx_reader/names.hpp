// The interned names the FX reader reads a module's tensors by, for the
// parameter import (interned once per process; needs the interpreter lock).
#pragma once

#include "npu/base/error.hpp"
#include "npu/pyboundary/python.hpp"

namespace npu::fx_reader {

struct ModuleTensorNames {
  PyObject* parameters;       // "_parameters"
  PyObject* buffers;          // "_buffers"
  PyObject* get;              // "get"
  PyObject* untyped_storage;  // "untyped_storage"
  PyObject* data_ptr;         // "data_ptr"
  PyObject* storage_offset;   // "storage_offset"
  PyObject* nbytes;           // "nbytes"
};

base::Result<const ModuleTensorNames*> module_tensor_names();

}  // namespace npu::fx_reader
