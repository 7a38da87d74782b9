// The class CompiledGraph of native_compiler.
#pragma once

#include "npu/base/error.hpp"
#include "npu/pyboundary/python.hpp"

namespace npu::bindings {

// The type object, created on first use and never freed (borrowed).
base::Result<PyObject*> compiled_graph_type();

}  // namespace npu::bindings
