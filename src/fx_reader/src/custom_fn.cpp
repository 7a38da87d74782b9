/*
 * Wraps an fx::CustomFn in a Python class, so that Python can call it and read its `__name__`.
 * custom_fn_type makes the type once, and both the module registration and new_custom_fn get it
 * from there. A Python call enters at call(), which borrows the native value and runs its
 * function; make_custom_fn builds such a function from a body, turning the body's Python result
 * into a handle.
 */
#include "npu/fx_reader/custom_fn.hpp"

#include <array>
#include <memory>
#include <utility>

#include "npu/base/once.hpp"
#include "npu/base/panic.hpp"
#include "npu/fx_reader/handle.hpp"
#include "npu/pyboundary/boundary.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/module.hpp"
#include "npu/pyboundary/native_class.hpp"

namespace npu::fx_reader {
namespace {

namespace py = pyboundary;
using Class = py::NativeClass<fx::CustomFn>;

PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return py::guarded([&]() -> base::Result<py::PyRef> {
    if (!PyTuple_Check(args)) return base::Unexpected(py::conversion_error("args", args, "PyTuple"));
    // Python passes null for kwargs when a call has no keywords, so null is accepted here and
    // reaches the function unchanged.
    if (kwargs != nullptr && !PyDict_Check(kwargs))
      return base::Unexpected(py::conversion_error("kwargs", kwargs, "PyDict"));
    Class::Borrow borrow(self);
    const fx::CustomFn& fn = borrow.get();
    if (!fn.function) NPU_PANIC("CustomFn {} has no function", fn.name);
    fx::ObjectHandle result = NPU_TRY((*fn.function)(args, kwargs));
    // A failure has already left through NPU_TRY; an empty handle reported as success would be a
    // null result with no exception set, which Python does not allow.
    if (!result) NPU_PANIC("CustomFn {} returned no object", fn.name);
    return py::PyRef::steal(result.take());
  });
}

PyObject* get_name(PyObject* self, void*) noexcept {
  return py::guarded([&]() -> base::Result<py::PyRef> {
    Class::Borrow borrow(self);
    return py::new_str(borrow.get().name);
  });
}

// The type keeps pointing into this table, so it needs static storage. The null setter makes
// `__name__` read-only, and the all-null entry ends the table.
PyGetSetDef kGetSet[] = {
    {"__name__", &get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

base::Result<PyObject*> custom_fn_type() {
  static base::OnceCell<py::PyRef> cell;
  const py::PyRef* type = NPU_TRY(cell.get_or_try_init([] {
    const std::array<PyType_Slot, 2> slots{{
        {Py_tp_call, reinterpret_cast<void*>(&call)},
        {Py_tp_getset, static_cast<void*>(kGetSet)},
    }};
    // Its module is the submodule "test" of torch_gm_rs, which holds it.
    return Class::create_type("test.CustomFn", slots);
  }));
  // Borrowed: the static cell keeps the owning reference.
  return type->get();
}

base::Result<void> add_custom_fn_class(PyObject* module) {
  PyObject* type = NPU_TRY(custom_fn_type());
  return py::add_member(module, "CustomFn", py::PyRef::borrow(type));
}

base::Result<py::PyRef> new_custom_fn(fx::CustomFn fn) {
  PyObject* type = NPU_TRY(custom_fn_type());
  return Class::new_instance(type, std::move(fn));
}

fx::CustomFn make_custom_fn(std::string name, CustomFnBody body) {
  auto function = std::make_shared<const fx::CustomFn::Function>(
      [body = std::move(body)](fx::PyObjectPtr args, fx::PyObjectPtr kwargs) -> base::Result<fx::ObjectHandle> {
        return to_handle(NPU_TRY(body(args, kwargs)));
      });
  return fx::CustomFn{std::move(name), std::move(function)};
}

}  // namespace npu::fx_reader
