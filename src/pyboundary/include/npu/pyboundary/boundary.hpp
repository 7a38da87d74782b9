// The one way into native code from Python.
//
// Every function, method and slot reached from the interpreter runs its body
// through `guarded`: a failed `Result` becomes its Python exception, an abort
// (`base::Panic`) becomes `PanicException`, and no C++ exception ever escapes
// into the interpreter. Entering also releases the references that were
// dropped without the interpreter lock.
#pragma once

#include <utility>

#include "npu/base/error.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::pyboundary {

namespace detail {
// Sets the Python exception for the C++ exception being handled; call only
// inside a catch block.
void raise_current_exception() noexcept;
}  // namespace detail

// Runs `body` (returning Result<PyRef>) for the interpreter: a new reference,
// or null with the Python exception set.
template <class F>
PyObject* guarded(F&& body) noexcept {
  detail::LockScope scope;
  try {
    base::Result<PyRef> result = std::forward<F>(body)();
    if (result) return result->release();
    raise_error(result.error());
  } catch (...) {
    detail::raise_current_exception();
  }
  return nullptr;
}

// As `guarded` for slots that answer a status: `body` returns Result<void>;
// 0 on success, -1 with the Python exception set.
template <class F>
int guarded_status(F&& body) noexcept {
  detail::LockScope scope;
  try {
    base::Result<void> result = std::forward<F>(body)();
    if (result) return 0;
    raise_error(result.error());
  } catch (...) {
    detail::raise_current_exception();
  }
  return -1;
}

}  // namespace npu::pyboundary
