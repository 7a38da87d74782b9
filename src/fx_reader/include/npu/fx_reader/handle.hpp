// Handles of the FX records made from counted references, and back.
#pragma once

#include "npu/fx/object_handle.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::fx_reader {

// A handle taking over the reference; dropped without the interpreter lock,
// it is released the next time the lock is taken.
fx::ObjectHandle to_handle(pyboundary::PyRef ref) noexcept;
// A handle with a new reference to `object` (needs the lock).
fx::ObjectHandle new_handle(PyObject* object) noexcept;
// A new reference to the handle's object (needs the lock).
pyboundary::PyRef to_ref(const fx::ObjectHandle& handle) noexcept;

}  // namespace npu::fx_reader
