// The module torch_gm_rs and its submodule test.
#include "npu/base/error.hpp"
#include "npu/pyboundary/module.hpp"

namespace {

namespace py = npu::pyboundary;
using npu::base::Result;

Result<void> fill(PyObject* module) {
  // The submodule is reached through the attribute only: no import knows it.
  py::PyRef test = NPU_TRY(py::new_module("test"));
  return py::add_member(module, "test", std::move(test));
}

py::ModuleSlot slot("torch_gm_rs", nullptr, &fill);

}  // namespace

NPU_PY_EXPORT PyObject* npu_torch_gm_rs_init() { return slot.init(); }
