// The module torch_gm_rs and its submodule test.
#include "npu/base/error.hpp"
#include "npu/fx_reader/custom_fn.hpp"
#include "npu/fx_reader/reader.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/module.hpp"

namespace {

namespace py = npu::pyboundary;
using npu::base::Result;

// A single parameter without a default; its position is what makes args[0] below the graph module.
constexpr py::Param kGm[] = {{"gm"}};
constexpr py::FunctionSpec kPrintTorchGm{
    .name = "print_torch_gm",
    .doc = NPU_PY_SIGNATURE("print_torch_gm(gm: torch.fx.GraphModule)"),
    .params = kGm,
    .body = [](const py::Arguments& args) -> Result<py::PyRef> {
      // A failed print returns its error here, so None is returned only after success.
      NPU_TRY(npu::fx_reader::print_graph_module(args[0]));
      return py::PyRef::none();
    },
};

// Fills the submodule before attaching it, so a failure on the way leaves the parent without a
// `test` attribute.
Result<void> fill(PyObject* module) {
  // The submodule is reached through the attribute only: no import knows it.
  py::PyRef test = NPU_TRY(py::new_module("test"));
  NPU_TRY(npu::fx_reader::add_custom_fn_class(test.get()));
  NPU_TRY(py::add_function<kPrintTorchGm>(test.get()));
  return py::add_member(module, "test", std::move(test));
}

// The null pointer stands where native_compiler passes its doc string.
py::ModuleSlot slot("torch_gm_rs", nullptr, &fill);

}  // namespace

// Must keep the name that PyInit_torch_gm_rs declares and calls.
NPU_PY_EXPORT PyObject* npu_torch_gm_rs_init() { return slot.init(); }
