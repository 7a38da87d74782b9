// The class CompiledGraph: its methods in order, no constructor, no
// subclasses, no documentation. Instances arrive with the compiled IR; until
// then the methods' bodies are not available, and `deserialize` checks its
// arguments first.
#include "compiled_graph.hpp"

#include <array>

#include <fmt/format.h>

#include "npu/base/once.hpp"
#include "npu/base/panic.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/native_class.hpp"

namespace npu::bindings {
namespace {

namespace py = pyboundary;
using base::Result;

// The value an instance will hold; no instance is made yet.
struct CompiledIrPending {};
using Class = py::NativeClass<CompiledIrPending>;

[[noreturn]] Result<py::PyRef> not_available(const char* name) {
  base::unimplemented(fmt::format("{} is not available yet", name));
}

constexpr py::FunctionSpec kIsEdf{
    .name = "is_edf",
    .doc = NPU_PY_SIGNATURE("is_edf($self)"),
    .body = [](const py::Arguments&) -> Result<py::PyRef> { return not_available("is_edf"); },
};
constexpr py::FunctionSpec kTaskNum{
    .name = "task_num",
    .doc = NPU_PY_SIGNATURE("task_num($self)"),
    .body = [](const py::Arguments&) -> Result<py::PyRef> { return not_available("task_num"); },
};
constexpr py::FunctionSpec kNpuTaskNum{
    .name = "npu_task_num",
    .doc = NPU_PY_SIGNATURE("npu_task_num($self)"),
    .body = [](const py::Arguments&) -> Result<py::PyRef> { return not_available("npu_task_num"); },
};
constexpr py::FunctionSpec kCpuTaskNum{
    .name = "cpu_task_num",
    .doc = NPU_PY_SIGNATURE("cpu_task_num($self)"),
    .body = [](const py::Arguments&) -> Result<py::PyRef> { return not_available("cpu_task_num"); },
};
constexpr py::FunctionSpec kSerialize{
    .name = "serialize",
    .doc = NPU_PY_SIGNATURE("serialize($self)"),
    .body = [](const py::Arguments&) -> Result<py::PyRef> { return not_available("serialize"); },
};
constexpr py::Param kDeserializeParams[] = {{"bytes"}, {"tag"}};
constexpr py::FunctionSpec kDeserialize{
    .name = "deserialize",
    .doc = NPU_PY_SIGNATURE("deserialize(bytes, tag)"),
    .params = kDeserializeParams,
    .body = [](const py::Arguments& args) -> Result<py::PyRef> {
      NPU_TRY(py::extract_bytes(args[0], "bytes"));
      NPU_TRY(py::extract_str(args[1], "tag"));
      return not_available("deserialize");
    },
};
constexpr py::FunctionSpec kEncapsulate{
    .name = "encapsulate",
    .doc = NPU_PY_SIGNATURE("encapsulate($self)"),
    .body = [](const py::Arguments&) -> Result<py::PyRef> { return not_available("encapsulate"); },
};

// The method table, in order; `deserialize` is static.
PyMethodDef* methods() {
  static std::array<PyMethodDef, 8> table = [] {
    std::array<PyMethodDef, 8> t{{
        py::method_def<kIsEdf>(),
        py::method_def<kTaskNum>(),
        py::method_def<kNpuTaskNum>(),
        py::method_def<kCpuTaskNum>(),
        py::method_def<kSerialize>(),
        py::method_def<kDeserialize>(),
        py::method_def<kEncapsulate>(),
        {nullptr, nullptr, 0, nullptr},
    }};
    t[5].ml_flags |= METH_STATIC;
    return t;
  }();
  return table.data();
}

}  // namespace

Result<PyObject*> compiled_graph_type() {
  static base::OnceCell<py::PyRef> cell;
  const py::PyRef* type = NPU_TRY(cell.get_or_try_init([]() -> Result<py::PyRef> {
    const std::array<PyType_Slot, 1> slots{{{Py_tp_methods, static_cast<void*>(methods())}}};
    // The class is not qualified by a module name. Created under a module
    // name (an unqualified one draws a DeprecationWarning, an import error
    // under -W error), which then goes again.
    py::PyRef created = NPU_TRY(Class::create_type("builtins.CompiledGraph", slots));
    auto* tp = reinterpret_cast<PyTypeObject*>(created.get());
    NPU_TRY(py::check_status(PyDict_DelItemString(tp->tp_dict, "__module__")));
    tp->tp_name = "CompiledGraph";
    PyType_Modified(tp);
    return created;
  }));
  return type->get();
}

}  // namespace npu::bindings
