/*
 * Converts between Python objects and native values: the `extract_*` functions check an argument
 * and read it, the `new_*` functions build objects. A wrong type ends in `conversion_error`, while
 * an exception raised by the interpreter is taken over by `fetch_error`, or by `argument_error`
 * where the argument's name should lead the text. Object pointers and spans handed back by the
 * extractors are borrowed from the argument, so the caller must keep it alive. Code that touches
 * Python objects here needs the interpreter lock.
 */
#include "npu/pyboundary/convert.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "npu/base/once.hpp"
#include "npu/base/pages.hpp"
#include "npu/base/panic.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::pyboundary {
namespace {

std::string with_argument(std::string_view argument, std::string_view message) {
  if (argument.empty()) return std::string(message);
  return fmt::format("argument '{}': {}", argument, message);
}

// Re-raises a TypeError of the interpreter as a TypeError with the
// argument's name in front; anything else (an OverflowError, say) unchanged.
base::Error argument_error(std::string_view argument) {
  // Fetching empties the exception indicator, so the `PyObject_Str` below does not run with an
  // exception pending.
  base::Error error = fetch_error();
  const auto* exception = error.payload<PythonException>();
  // The type is compared by identity: a subclass of TypeError passes through unchanged instead of
  // losing its class.
  if (exception == nullptr || argument.empty() || exception->type() != PyExc_TypeError) return error;
  PyRef text = PyRef::steal(PyObject_Str(exception->value()));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) return fetch_error();
  return python_error(PyExc_TypeError, with_argument(argument, std::string_view(utf8, static_cast<std::size_t>(size))));
}

// The type object's name of numpy's boolean scalar: "numpy.bool" from
// numpy 2 on, "numpy.bool_" before. Compared by name, so numpy is never
// imported; a class defined in Python carries no dotted name here.
bool is_numpy_bool(PyObject* object) {
  std::string_view name = Py_TYPE(object)->tp_name;
  return name == "numpy.bool" || name == "numpy.bool_";
}

// collections.abc.Sequence, imported on first use and kept.
base::Result<PyObject*> sequence_abc() {
  // The cell keeps its own reference, so the raw pointer returned below is borrowed from it.
  static base::OnceCell<PyRef> cell;
  const PyRef* type = NPU_TRY(cell.get_or_try_init([]() -> base::Result<PyRef> {
    PyRef module = NPU_TRY(check(PyImport_ImportModule("collections.abc")));
    return check(PyObject_GetAttrString(module.get(), "Sequence"));
  }));
  return type->get();
}

// The value of an int or __index__ object, as a new int.
base::Result<PyRef> index_of(PyObject* object, std::string_view argument) {
  // A float or a str fails here with TypeError; True passes as 1, since bool is a subclass of int.
  PyObject* index = PyNumber_Index(object);
  if (index == nullptr) return base::Unexpected(argument_error(argument));
  return PyRef::steal(index);
}

}  // namespace

std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    // The name only serves a message, so the failure is dropped and the type's C-level name stands
    // in.
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// For an argument 'axis' holding 1.5 and the target 'PyString' the text reads: argument 'axis':
// 'float' object cannot be converted to 'PyString'.
base::Error conversion_error(std::string_view argument, PyObject* object, std::string_view target,
                             std::source_location location) {
  return type_error(
      with_argument(argument, fmt::format("'{}' object cannot be converted to '{}'", type_name(object), target)),
      location);
}

base::Result<std::string> extract_str(PyObject* object, std::string_view argument) {
  if (!PyUnicode_Check(object)) return base::Unexpected(conversion_error(argument, object, "PyString"));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  // A str with lone surrogates has no UTF-8 form and fails here with UnicodeEncodeError.
  if (utf8 == nullptr) return base::Unexpected(fetch_error());
  return std::string(utf8, static_cast<std::size_t>(size));
}

// The span views the object's own storage without a copy and is valid only while that object
// lives.
base::Result<std::span<const std::uint8_t>> extract_bytes(PyObject* object, std::string_view argument) {
  if (!PyBytes_Check(object)) return base::Unexpected(conversion_error(argument, object, "PyBytes"));
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
  return std::span<const std::uint8_t>(data, static_cast<std::size_t>(PyBytes_GET_SIZE(object)));
}

base::Result<PyObject*> extract_dict(PyObject* object, std::string_view argument) {
  if (!PyDict_Check(object)) return base::Unexpected(conversion_error(argument, object, "PyDict"));
  return object;
}

base::Result<bool> extract_bool(PyObject* object, std::string_view argument) {
  if (PyBool_Check(object)) [[likely]]
    return object == Py_True;
  // An int such as 1 is refused, although it has a truth value.
  if (!is_numpy_bool(object)) return base::Unexpected(conversion_error(argument, object, "PyBool"));
  int truth = PyObject_IsTrue(object);
  if (truth < 0) return base::Unexpected(argument_error(argument));
  return truth == 1;
}

base::Result<PyObject*> extract_capsule(PyObject* object, std::string_view argument) {
  if (!PyCapsule_CheckExact(object)) return base::Unexpected(conversion_error(argument, object, "PyCapsule"));
  return object;
}

base::Result<PyObject*> extract_sequence(PyObject* object, std::string_view argument) {
  // These common types skip the instance check below, which can run Python code and raise. A str
  // counts as a sequence here; a dict or a set is refused by the check.
  if (PyList_Check(object) || PyTuple_Check(object) || PyUnicode_Check(object)) [[likely]]
    return object;
  int is_sequence = PyObject_IsInstance(object, NPU_TRY(sequence_abc()));
  if (is_sequence < 0) return base::Unexpected(fetch_error());
  if (is_sequence == 0) return base::Unexpected(conversion_error(argument, object, "Sequence"));
  return object;
}

// The result owns a reference to each item, so the items outlive later changes to the sequence.
// The size is read once, before the loop: items appended while it runs are left out.
base::Result<std::vector<PyRef>> sequence_items(PyObject* object) {
  Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return base::Unexpected(fetch_error());
  std::vector<PyRef> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(object, i);
    if (item == nullptr) return base::Unexpected(fetch_error());
    items.push_back(PyRef::steal(item));
  }
  return items;
}

base::Result<PyObject*> extract_instance(PyObject* object, std::string_view argument, PyTypeObject* type,
                                         std::string_view target) {
  if (!PyObject_TypeCheck(object, type)) return base::Unexpected(conversion_error(argument, object, target));
  return object;
}

base::Result<std::uint64_t> extract_u64(PyObject* object, std::string_view argument) {
  PyRef index = NPU_TRY(index_of(object, argument));
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is both the error value and the valid result 2^64 - 1, so only a pending
  // exception tells them apart. A negative int raises OverflowError, which `argument_error` leaves
  // unchanged.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    return base::Unexpected(argument_error(argument));
  return static_cast<std::uint64_t>(value);
}

base::Result<std::uint32_t> extract_u32(PyObject* object, std::string_view argument) {
  std::uint64_t value = NPU_TRY(extract_u64(object, argument));
  // 4294967295 still fits and 4294967296 is refused here; negative values have already failed in
  // `extract_u64`.
  if (value > UINT32_MAX) return base::Unexpected(overflow_error("int too big to convert"));
  return static_cast<std::uint32_t>(value);
}

base::Result<std::int64_t> extract_i64(PyObject* object, std::string_view argument) {
  PyRef index = NPU_TRY(index_of(object, argument));
  long long value = PyLong_AsLongLong(index.get());
  // -1 is a legal value as well as the error marker, hence the second test.
  if (value == -1 && PyErr_Occurred()) return base::Unexpected(argument_error(argument));
  return static_cast<std::int64_t>(value);
}

std::string repr_text(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Repr(object));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size))
      return std::string(utf8, static_cast<std::size_t>(size));
    // Lone surrogates: written as replacement characters.
    PyErr_Clear();
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "replace"));
    if (bytes)
      return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  }
  // Reached with an exception pending, from `repr` or from the encoding. This call reports it and
  // clears it, so the placeholder text is returned with no exception left behind.
  PyErr_WriteUnraisable(object);
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  return fmt::format("<unprintable {} object>", std::string_view(utf8, static_cast<std::size_t>(size)));
}

DictItems::DictItems(PyObject* dict) noexcept
    : dict_(dict), size_(PyDict_GET_SIZE(dict)), remaining_(PyDict_GET_SIZE(dict)) {}

// Two counters catch changes made between calls. `size_` catches a dict that grew or shrank;
// `remaining_` catches keys replaced at an equal size. With 2 entries, two calls bring
// `remaining_` to 0 and the third normally finds nothing and returns false, leaving it at 0. If a
// third entry does turn up, it drops to -1 and the following call panics.
bool DictItems::next(PyRef& key, PyRef& value) {
  if (PyDict_GET_SIZE(dict_) != size_) base::panic("dictionary changed size during iteration");
  if (remaining_ == -1) base::panic("dictionary keys changed during iteration");
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  if (PyDict_Next(dict_, &position_, &k, &v) == 0) return false;
  --remaining_;
  key = PyRef::borrow(k);
  value = PyRef::borrow(v);
  return true;
}

base::Result<PyRef> new_str(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Returns a bytes object whose contents are not yet set, with `storage` pointing into it. The
// caller must fill the whole span before Python code sees the object, and must not use the span
// after the object is gone. On failure `storage` is left untouched.
base::Result<PyRef> new_bytes_for_writing(std::uint64_t size, std::span<std::uint8_t>& storage) {
  // Checked before the cast below, which would turn a larger size into a negative one.
  if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
    return base::Unexpected(python_error(PyExc_OverflowError, "byte string is too large"));
  PyRef bytes = NPU_TRY(check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
  // Storage of this size comes fresh from the system: with huge pages it
  // faults in 2 MiB at a time rather than 4 KiB, several times faster.
  constexpr std::uint64_t kHugeStorage = std::uint64_t{8} << 20;
  if (size >= kHugeStorage) base::advise_huge_pages(data, static_cast<std::size_t>(size));
  storage = std::span<std::uint8_t>(data, static_cast<std::size_t>(size));
  return bytes;
}

base::Result<PyRef> new_bytes(std::span<const std::uint8_t> data) {
  std::span<std::uint8_t> storage;
  PyRef bytes = NPU_TRY(new_bytes_for_writing(data.size(), storage));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(storage.data(), data.data(), data.size());
  return bytes;
}

PyRef new_bool(bool value) noexcept { return PyRef::borrow(value ? Py_True : Py_False); }

base::Result<PyRef> new_int(std::uint64_t value) {
  return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

base::Result<PyRef> new_int(std::int64_t value) { return check(PyLong_FromLongLong(static_cast<long long>(value))); }

}  // namespace npu::pyboundary
