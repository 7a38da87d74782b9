/*
 * Binds the arguments of a call from Python to a declared parameter list and words each mismatch
 * as a Python TypeError. call_function is the way in: it has match_arguments fill an Arguments,
 * adds self and runs the spec's body, all inside guarded. Matching takes the positional arguments,
 * then the keywords, then looks for missing ones, and the first error ends it, so the body runs
 * only when every required parameter has a value.
 */
#include "npu/pyboundary/function.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "npu/base/panic.hpp"
#include "npu/pyboundary/boundary.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::pyboundary {
namespace {

std::string plural(std::size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (as Python lists missing arguments).
std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

base::Error missing_error(const FunctionSpec& spec, const std::vector<std::string_view>& names,
                          std::string_view kind) {
  return type_error(fmt::format("{}() missing {} {}: {}", spec.name, names.size(),
                                names.size() == 1 ? fmt::format("required {} argument", kind)
                                                  : fmt::format("required {} arguments", kind),
                                quoted_list(names)));
}

}  // namespace

base::Result<Arguments> match_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  if (spec.params.size() > kMaxParams) NPU_PANIC("{}() declares more than {} parameters", spec.name, kMaxParams);
  Arguments out;
  std::size_t positional = 0;
  std::size_t required_positional = 0;
  // Counts the leading run of PositionalOrKeyword parameters; whatever follows the run is treated
  // as keyword-only below. required_positional ends one past the last required one, so required,
  // optional, required gives 3, not 2.
  while (positional < spec.params.size() && spec.params[positional].kind == ParamKind::PositionalOrKeyword) {
    if (spec.params[positional].required) required_positional = positional + 1;
    ++positional;
  }

  const auto given = static_cast<std::size_t>(nargs < 0 ? 0 : nargs);
  if (given > positional) {
    // One required and two optional parameters called with four values read "takes from 1 to 3
    // positional arguments but 4 were given".
    std::string takes = required_positional < positional
                            ? fmt::format("from {} to {} positional arguments", required_positional, positional)
                            : plural(positional, "positional argument");
    return base::Unexpected(type_error(fmt::format("{}() takes {} but {} {} given", spec.name, takes, given,
                                                   given == 1 ? "was" : "were")));
  }
  // A slot left null means the argument was not given, which the duplicate and missing checks
  // below rely on.
  for (std::size_t i = 0; i < given; ++i) out.values_[i] = args[i];

  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // Keyword values follow the positional ones in args, in the order of kwnames: after two
    // positional arguments the first keyword's value is args[2].
    PyObject* value = args[nargs + k];
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) return base::Unexpected(fetch_error());
    const std::string_view name(utf8, static_cast<std::size_t>(size));
    std::size_t index = 0;
    while (index < spec.params.size() && spec.params[index].name != name) ++index;
    if (index < spec.params.size()) {
      // Catches f(1, a=2), where the positional 1 already filled a's slot.
      if (out.values_[index] != nullptr)
        return base::Unexpected(
            type_error(fmt::format("{}() got multiple values for argument '{}'", spec.name, name)));
      out.values_[index] = value;
    } else if (spec.extra_keywords) {
      if (!out.extra_keywords_) out.extra_keywords_ = NPU_TRY(check(PyDict_New()));
      NPU_TRY(check_status(PyDict_SetItem(out.extra_keywords_.get(), key, value)));
    } else {
      return base::Unexpected(
          type_error(fmt::format("{}() got an unexpected keyword argument '{}'", spec.name, name)));
    }
  }

  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < positional; ++i)
    if (spec.params[i].required && out.values_[i] == nullptr) missing.push_back(spec.params[i].name);
  // Returning here leaves the list empty for the keyword-only pass, and means that missing
  // positional arguments are reported first.
  if (!missing.empty()) return base::Unexpected(missing_error(spec, missing, "positional"));
  for (std::size_t i = positional; i < spec.params.size(); ++i)
    if (spec.params[i].required && out.values_[i] == nullptr) missing.push_back(spec.params[i].name);
  if (!missing.empty()) return base::Unexpected(missing_error(spec, missing, "keyword-only"));
  return out;
}

PyObject* call_function(const FunctionSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
  return guarded([&]() -> base::Result<PyRef> {
    Arguments arguments = NPU_TRY(match_arguments(spec, args, nargs, kwnames));
    arguments.self_ = self;
    return spec.body(arguments);
  });
}

// The function object keeps a pointer to def, not a copy, so def must outlive it. The module
// serves as the function's self, and its name as __module__.
base::Result<PyRef> new_function(PyMethodDef& def, PyObject* module) {
  PyRef name = NPU_TRY(check(PyModule_GetNameObject(module)));
  return check(PyCMethod_New(&def, module, name.get(), nullptr));
}

}  // namespace npu::pyboundary
