// Converting arguments from Python and values to Python.
//
// An argument of the wrong type fails with TypeError
// "argument '<name>': '<type name>' object cannot be converted to '<target>'";
// the interpreter's own TypeErrors get the same prefix. Other exceptions pass
// unchanged: an integer that is negative or too large fails with the
// interpreter's OverflowError ("can't convert negative int to unsigned",
// "int too big to convert"), a text with lone surrogates with its
// UnicodeEncodeError. With an empty argument name the prefix is left out.
// Failures are reports wrapping the Python exception, so the boundary raises
// them unchanged. Every function here needs the interpreter lock.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::pyboundary {

// The TypeError report for `object` given where `target` is needed.
base::Error conversion_error(std::string_view argument, PyObject* object, std::string_view target,
                             std::source_location location = std::source_location::current());

// The qualified name of the object's type, as messages quote it.
std::string type_name(PyObject* object);

// A str ("PyString"), as UTF-8.
base::Result<std::string> extract_str(PyObject* object, std::string_view argument);
// A bytes object ("PyBytes"); the view lives as long as the object.
base::Result<std::span<const std::uint8_t>> extract_bytes(PyObject* object, std::string_view argument);
// A dict or a subclass of it ("PyDict"); the object itself, borrowed.
base::Result<PyObject*> extract_dict(PyObject* object, std::string_view argument);
// True or False, or a numpy boolean scalar ("PyBool"); not an int.
base::Result<bool> extract_bool(PyObject* object, std::string_view argument);
// A capsule ("PyCapsule"); the object itself, borrowed.
base::Result<PyObject*> extract_capsule(PyObject* object, std::string_view argument);
// An instance of collections.abc.Sequence ("Sequence"): a list, a tuple, a
// str, a range, ...; the object itself, borrowed.
base::Result<PyObject*> extract_sequence(PyObject* object, std::string_view argument);
// The items of a sequence, each held by a new reference.
base::Result<std::vector<PyRef>> sequence_items(PyObject* sequence);
// An instance of `type` or of a subclass (`target` names it, e.g.
// "CompiledGraph"); the object itself, borrowed.
base::Result<PyObject*> extract_instance(PyObject* object, std::string_view argument, PyTypeObject* type,
                                         std::string_view target);

// Integers: an int or an object with __index__.
base::Result<std::uint64_t> extract_u64(PyObject* object, std::string_view argument);
base::Result<std::uint32_t> extract_u32(PyObject* object, std::string_view argument);
base::Result<std::int64_t> extract_i64(PyObject* object, std::string_view argument);

// The object's repr text. When repr fails, the failure is reported as
// unraisable (sys.unraisablehook) and the text is "<unprintable T object>"
// with the type's name.
std::string repr_text(PyObject* object);

// The items of a dict (or a subclass) in order, each key and value held by a
// new reference, so the loop body may run Python code:
//
//   DictItems items(dict);
//   PyRef key, value;
//   while (items.next(key, value)) { ... }
//
// A body that changes the dict aborts the walk: "dictionary changed size
// during iteration" when its size changed, "dictionary keys changed during
// iteration" when more items turn up than it had at the start.
class DictItems {
 public:
  explicit DictItems(PyObject* dict) noexcept;
  // The next item; false at the end.
  bool next(PyRef& key, PyRef& value);

 private:
  PyObject* dict_;
  Py_ssize_t position_ = 0;
  Py_ssize_t size_;
  Py_ssize_t remaining_;
};

// Whether an optional argument is absent (not given, or None).
inline bool is_absent(PyObject* object) noexcept { return object == nullptr || object == Py_None; }

// New Python values.
base::Result<PyRef> new_str(std::string_view text);
base::Result<PyRef> new_bytes(std::span<const std::uint8_t> data);
// A new bytes object of `size` bytes whose content the caller writes through
// `storage` before anyone else sees the object.
base::Result<PyRef> new_bytes_for_writing(std::uint64_t size, std::span<std::uint8_t>& storage);
PyRef new_bool(bool value) noexcept;
base::Result<PyRef> new_int(std::uint64_t value);
base::Result<PyRef> new_int(std::int64_t value);

}  // namespace npu::pyboundary
