// The Python class CustomFn: each instance holds one `fx::CustomFn` record.
//
// The class (named "CustomFn", created once per process) has no constructor:
// only native code makes instances, with `new_custom_fn`. An instance's
// read-only attribute `__name__` is the record's name; calling it calls the
// record's function with the positional arguments as a tuple and the keyword
// arguments as a dict (or none) and returns its result or raises its error.
#pragma once

#include <functional>
#include <string>

#include "npu/base/error.hpp"
#include "npu/fx/gm.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::fx_reader {

// The class object.
base::Result<PyObject*> custom_fn_type();
// Adds the class to `module` as "CustomFn".
base::Result<void> add_custom_fn_class(PyObject* module);
// A new instance holding `fn`.
base::Result<pyboundary::PyRef> new_custom_fn(fx::CustomFn fn);

// A record whose function runs `body` with the call's arguments (a tuple, and
// a dict or null; both borrowed) and the interpreter lock held.
using CustomFnBody = std::function<base::Result<pyboundary::PyRef>(PyObject* args, PyObject* kwargs)>;
fx::CustomFn make_custom_fn(std::string name, CustomFnBody body);

}  // namespace npu::fx_reader
