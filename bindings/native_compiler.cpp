// The module native_compiler: its members, in the order they are added.
#include "npu/base/error.hpp"
#include "npu/pyboundary/build_identity.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/module.hpp"

namespace {

namespace py = npu::pyboundary;
using npu::base::Result;

constexpr py::FunctionSpec kFullVersion{
    .name = "full_version",
    .doc = NPU_PY_SIGNATURE("full_version()"),
    .body = [](const py::Arguments&) -> Result<py::PyRef> { return py::new_str(py::full_version_text()); },
};

Result<void> add_text(PyObject* module, const char* name, std::string_view text) {
  return py::add_member(module, name, NPU_TRY(py::new_str(text)));
}

Result<void> fill(PyObject* module) {
  const py::BuildIdentity& id = py::build_identity();
  NPU_TRY(add_text(module, "__version__", id.version));
  NPU_TRY(add_text(module, "__git_short_hash__", id.git_short_hash));
  NPU_TRY(add_text(module, "__build_timestamp__", id.build_timestamp));
  NPU_TRY(add_text(module, "__full_version__", py::full_version_text()));
  NPU_TRY(add_text(module, "__ir_version__", id.ir_version));
  NPU_TRY(add_text(module, "__ir_git_short_hash__", id.ir_git_short_hash));
  NPU_TRY(add_text(module, "__ir_build_timestamp__", id.ir_build_timestamp));
  NPU_TRY(py::add_function<kFullVersion>(module));
  return {};
}

py::ModuleSlot slot("native_compiler",
                    "Provides high-level Python APIs to access Norvane's NPUs and its ecosystem.", &fill);

}  // namespace

NPU_PY_EXPORT PyObject* npu_native_compiler_init() { return slot.init(); }
