/*
 * Makes an extension module once per slot and answers later imports with the same object. init
 * first ties the slot to one interpreter, then has module_ run create on first use, and create
 * makes the module and hands it to fill_. Of the free functions, add_member sets a value on a
 * module and lists its name in __all__, and no_constructor answers the construction of a type with
 * a TypeError.
 */
#include "npu/pyboundary/module.hpp"

#include <fmt/format.h>

#include "npu/pyboundary/boundary.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::pyboundary {

ModuleSlot::ModuleSlot(const char* name, const char* doc, Fill fill) noexcept
    : def_{PyModuleDef_HEAD_INIT, name, doc,
           // No per-module state; a size of 0 (not -1) makes the interpreter
           // call the initialisation again on a repeated import, which then
           // answers the module made the first time.
           0, nullptr, nullptr, nullptr, nullptr, nullptr},
      fill_(fill) {}

PyObject* ModuleSlot::init() noexcept {
  return guarded([this]() -> base::Result<PyRef> {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current < 0) return base::Unexpected(fetch_error());
    // Here -1 stands for no interpreter yet. A failed exchange loads the stored id into first, so
    // a second import from interpreter 0 compares 0 with 0 and passes, while interpreter 1 gets
    // the ImportError.
    std::int64_t first = -1;
    if (!interpreter_.compare_exchange_strong(first, current) && first != current)
      return base::Unexpected(python_error(
          PyExc_ImportError,
          fmt::format("sub-interpreters are not supported: {} was initialised in another interpreter", def_.m_name)));
    const PyRef* module = NPU_TRY(module_.get_or_try_init([this] { return create(); }));
    // The slot keeps its own reference; the caller gets a new one.
    return module->clone();
  });
}

base::Result<PyRef> ModuleSlot::create() {
  PyRef module = NPU_TRY(check(PyModule_Create2(&def_, PYTHON_API_VERSION)));
  NPU_TRY(fill_(module.get()));
  return module;
}

base::Result<void> add_member(PyObject* module, std::string_view name, PyRef value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only an AttributeError means that there is no list yet; other errors go back to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return base::Unexpected(fetch_error());
    PyErr_Clear();
    all = NPU_TRY(check(PyList_New(0)));
    NPU_TRY(check_status(PyObject_SetAttrString(module, "__all__", all.get())));
  }
  if (!PyList_Check(all.get())) return base::Unexpected(conversion_error({}, all.get(), "PyList"));
  PyRef key = NPU_TRY(new_str(name));
  NPU_TRY(check_status(PyList_Append(all.get(), key.get())));
  return check_status(PyObject_SetAttr(module, key.get(), value.get()));
}

base::Result<PyRef> new_module(std::string_view name) {
  PyRef text = NPU_TRY(new_str(name));
  return check(PyModule_NewObject(text.get()));
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
  return guarded([type]() -> base::Result<PyRef> {
    PyRef name = NPU_TRY(check(PyType_GetName(type)));
    Py_ssize_t size = 0;
    // The text belongs to name, which must live until the message is formatted.
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
    if (utf8 == nullptr) return base::Unexpected(fetch_error());
    return base::Unexpected(type_error(
        fmt::format("No constructor defined for {}", std::string_view(utf8, static_cast<std::size_t>(size)))));
  });
}

}  // namespace npu::pyboundary
