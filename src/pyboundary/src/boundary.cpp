/*
 * Turns the C++ exception being handled into a pending Python exception, so it must be called from
 * inside a catch block. Panics and stray C++ exceptions end in `raise_panic`; a Python exception
 * carried by pybind11 is put back as it was.
 */
#include "npu/pyboundary/boundary.hpp"

#include <exception>
#include <new>
#include <source_location>

#include <fmt/format.h>
#include <pybind11/pybind11.h>

#include "npu/base/panic.hpp"

namespace npu::pyboundary::detail {

void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const base::Panic& panic) {
    raise_panic(panic);
  } catch (pybind11::error_already_set& error) {
    error.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    // Only `Panic` may leave an operation; anything else is one of its bugs.
    try {
      raise_panic(base::Panic(fmt::format("unexpected C++ exception: {}", error.what()),
                              std::source_location::current()));
    } catch (...) {
      // Building the message can itself throw, and nothing may leave this noexcept function.
      PyErr_NoMemory();
    }
  } catch (...) {
    try {
      raise_panic(base::Panic("unexpected C++ exception", std::source_location::current()));
    } catch (...) {
      PyErr_NoMemory();
    }
  }
}

}  // namespace npu::pyboundary::detail
