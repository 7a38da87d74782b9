// Extension modules, created once per process.
//
// A module's entry point hands its `ModuleSlot` to the interpreter:
//
//   ModuleSlot slot("native_compiler", "doc", &fill);
//   NPU_PY_EXPORT PyObject* npu_native_compiler_init() { return slot.init(); }
//
// The first initialisation creates the module and fills it; a repeated one in
// the same interpreter returns the same module object; one from another
// interpreter of the process fails with ImportError. A failed fill releases
// the partly filled module and raises its exception; the next import tries
// again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/base/once.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::pyboundary {

class ModuleSlot {
 public:
  using Fill = base::Result<void> (*)(PyObject* module);
  // `doc` may be null (no documentation).
  ModuleSlot(const char* name, const char* doc, Fill fill) noexcept;
  ModuleSlot(const ModuleSlot&) = delete;
  ModuleSlot& operator=(const ModuleSlot&) = delete;

  // The module initialisation: a new reference to the module, or null with
  // the Python exception set.
  PyObject* init() noexcept;

 private:
  base::Result<PyRef> create();

  PyModuleDef def_;
  Fill fill_;
  std::atomic<std::int64_t> interpreter_{-1};
  base::OnceCell<PyRef> module_;
};

// Appends `name` to the module's `__all__` (creating the list on the first
// addition) and sets the attribute `name` to `value`. An `__all__` that is not
// a list fails with TypeError (target "PyList").
base::Result<void> add_member(PyObject* module, std::string_view name, PyRef value);

// A new module object that no import knows, such as a submodule.
base::Result<PyRef> new_module(std::string_view name);

// Adds the function of `Spec` to `module` under its own name.
template <const FunctionSpec& Spec>
base::Result<void> add_function(PyObject* module) {
  PyRef function = NPU_TRY(new_function(method_def<Spec>(), module));
  return add_member(module, Spec.name, std::move(function));
}

// A `tp_new` slot for classes without a constructor: calling the class fails
// with TypeError "No constructor defined for <class name>".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace npu::pyboundary
