// pybind11's object API inside fallible operations.
//
// Code that uses pybind11 objects (attribute access, calls, casts) may let
// `pybind11::error_already_set` propagate to the boundary, which raises the
// Python exception unchanged; where the failure must become a report instead,
// run the code through `pybind11_result`.
#pragma once

#include <source_location>
#include <type_traits>
#include <utility>

#include "npu/pyboundary/python.hpp"  // before pybind11, which includes Python.h itself

#include <pybind11/pybind11.h>

#include "npu/base/error.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::pyboundary {

// Runs `f`; a pybind11 error becomes a report wrapping its Python exception.
template <class F>
auto pybind11_result(F&& f, std::source_location location = std::source_location::current())
    -> base::Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  } catch (pybind11::error_already_set& error) {
    error.restore();
    return base::Unexpected(fetch_error(location));
  }
}

}  // namespace npu::pyboundary
