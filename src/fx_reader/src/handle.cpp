/*
 * Moves Python references between PyRef and fx::ObjectHandle: to_handle passes on the reference it
 * is given, new_handle and to_ref take a new one, and release gives a handle's reference back.
 */
#include "npu/fx_reader/handle.hpp"

namespace npu::fx_reader {
namespace {

void release(fx::PyObjectPtr object) noexcept { pyboundary::drop_reference(object); }

}  // namespace

fx::ObjectHandle to_handle(pyboundary::PyRef ref) noexcept { return fx::ObjectHandle(ref.release(), &release); }

fx::ObjectHandle new_handle(PyObject* object) noexcept { return to_handle(pyboundary::PyRef::borrow(object)); }

pyboundary::PyRef to_ref(const fx::ObjectHandle& handle) noexcept { return pyboundary::PyRef::borrow(handle.get()); }

}  // namespace npu::fx_reader
