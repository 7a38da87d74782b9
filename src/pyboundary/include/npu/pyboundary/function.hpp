// Built-in functions defined from a static description.
//
//   constexpr Param kParams[] = {{"model"}, {"target_npu", false},
//                                {"verbose", false, ParamKind::KeywordOnly}};
//   constexpr FunctionSpec kCompile{
//       .name = "compile",
//       .doc = NPU_PY_SIGNATURE("compile(model, target_npu=\"sarovind\", *, verbose=False)"),
//       .params = kParams,
//       .body = &compile_entry};
//   NPU_TRY(add_function<kCompile>(module));
//
// The documentation is the signature text alone in the interpreter's
// text-signature form, so `inspect.signature` reads it and there is no other
// help text. Arguments are matched to the parameters the way Python matches
// them, with Python's own TypeError texts for missing, surplus, repeated and
// unknown arguments; the body converts them (convert.hpp) and runs inside the
// boundary.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

// The documentation of a function whose signature text is `text`.
#define NPU_PY_SIGNATURE(text) text "\n--\n\n"

namespace npu::pyboundary {

enum class ParamKind : std::uint8_t { PositionalOrKeyword, KeywordOnly };

struct Param {
  std::string_view name;
  bool required = true;
  ParamKind kind = ParamKind::PositionalOrKeyword;
};

inline constexpr std::size_t kMaxParams = 32;

struct FunctionSpec;

// The arguments of one call, matched to the parameters: borrowed objects,
// null for a parameter that was not given.
class Arguments {
 public:
  PyObject* operator[](std::size_t index) const noexcept { return index < values_.size() ? values_[index] : nullptr; }
  // The keyword arguments that matched no parameter (a dict), or null.
  PyObject* extra_keywords() const noexcept { return extra_keywords_.get(); }
  // The object a method is called on (the module for a module function),
  // borrowed; null for a static method.
  PyObject* self() const noexcept { return self_; }

 private:
  friend base::Result<Arguments> match_arguments(const FunctionSpec&, PyObject* const*, Py_ssize_t, PyObject*);
  friend PyObject* call_function(const FunctionSpec&, PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;
  std::array<PyObject*, kMaxParams> values_{};
  PyRef extra_keywords_;
  PyObject* self_ = nullptr;
};

struct FunctionSpec {
  const char* name = nullptr;
  const char* doc = nullptr;  // NPU_PY_SIGNATURE(...)
  // Positional-or-keyword parameters first, then keyword-only ones.
  std::span<const Param> params = {};
  bool extra_keywords = false;  // takes **kwargs
  base::Result<PyRef> (*body)(const Arguments&) = nullptr;
};

// Matches a vectorcall's arguments to the parameters of `spec`.
base::Result<Arguments> match_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);

// Matches the arguments and runs the body inside the boundary; `self` is
// the object a method is called on.
PyObject* call_function(const FunctionSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept;

// A built-in function object for `def` whose __self__ is `module` and whose
// __module__ is the module's name.
base::Result<PyRef> new_function(PyMethodDef& def, PyObject* module);

namespace detail {
template <const FunctionSpec& Spec>
PyObject* vectorcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return call_function(Spec, self, args, nargs, kwnames);
}
}  // namespace detail

// The method table entry of `Spec`, one per process.
template <const FunctionSpec& Spec>
PyMethodDef& method_def() {
  static_assert(Spec.params.size() <= kMaxParams);
  static PyMethodDef def{
      Spec.name,
      // The interpreter calls it with the signature that METH_FASTCALL | METH_KEYWORDS names.
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::vectorcall_entry<Spec>)),
      METH_FASTCALL | METH_KEYWORDS, Spec.doc};
  return def;
}

}  // namespace npu::pyboundary
