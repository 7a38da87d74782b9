/*
 * Carries failures between native errors and the interpreter's exception indicator, in both
 * directions. `fetch_error` empties the indicator into an error with a `PythonException` payload,
 * and `raise_error` restores that payload or picks a Python class from the marks in the error's
 * chain. New Python errors also pass through the indicator, so they hold real exception objects
 * from the start. Panics take a separate path: they are printed to stderr, then raised as a class
 * of their own.
 */
#include "npu/pyboundary/exception.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "npu/base/once.hpp"

namespace npu::pyboundary {
namespace {

[[noreturn]] void abort_uncaught() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

// "<type name>: <str(value)>", or the type name alone when the text is empty.
std::string describe(PyObject* type, PyObject* value) {
  // Gives "ValueError: bad" for ValueError("bad") and "ValueError" for ValueError(). Taking the
  // text may run Python code, so the caller must have emptied the indicator first.
  std::string out = "<unknown exception>";
  if (type != nullptr && PyType_Check(type)) {
    PyRef name = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
    Py_ssize_t size = 0;
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (utf8 != nullptr) out.assign(utf8, static_cast<std::size_t>(size));
  }
  if (value != nullptr) {
    PyRef text = PyRef::steal(PyObject_Str(value));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 == nullptr) {
      out += ": <exception str() failed>";
    } else if (size > 0) {
      out += ": ";
      out.append(utf8, static_cast<std::size_t>(size));
    }
  }
  // The exception indicator was taken before; whatever describing it raised
  // is dropped.
  PyErr_Clear();
  return out;
}

void set_exception(PyObject* type, std::string_view message) noexcept {
  PyRef text = lossy_text(message);
  // When the text can't be made, the exception from that failure stays pending, so the caller
  // still finds one set.
  if (text) PyErr_SetObject(type, text.get());
}

void raise_os_error(int code, std::string_view message) noexcept {
  PyRef text = lossy_text(message);
  if (!text) return;
  // OSError(errno, strerror) answers the subclass that matches the errno.
  PyRef exception = PyRef::steal(PyObject_CallFunction(PyExc_OSError, "iO", code, text.get()));
  if (!exception) return;
  // Raised under the instance's own type: with code ENOENT the call above returns a
  // FileNotFoundError, not a plain OSError.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
}

}  // namespace

// The state is shared and immutable, so copies of this payload refer to the same exception
// objects.
PythonException::PythonException(PyRef type, PyRef value, PyRef traceback)
    : state_(std::make_shared<const State>(State{std::move(type), std::move(value), std::move(traceback)})) {}

// Works on clones, so the same error can be raised more than once; a null traceback stays null.
void PythonException::restore() const noexcept {
  // PyErr_Restore takes over one reference of each.
  PyErr_Restore(state_->type.clone().release(), state_->value.clone().release(),
                state_->traceback.clone().release());
}

base::Error fetch_error(std::source_location location) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // A C call that failed without setting an exception still has to yield an error, so a
  // SystemError takes its place.
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  // Until normalised, the value may be null or a bare message instead of an exception instance.
  // The traceback is then attached to the instance, which does not get it from the fetch.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  std::string message = describe(type, value);
  return base::Error::with_payload(
      std::move(message), PythonException(PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)),
      location);
}

base::Error python_error(PyObject* type, std::string_view message, std::source_location location) {
  set_exception(type, message);
  return fetch_error(location);
}

base::Error python_error_with_cause(PyObject* type, std::string_view message, const base::Error& cause,
                                    std::source_location location) {
  // Raising the cause and fetching it back turns any kind of error, native ones included, into an
  // exception object that can serve as `__cause__`.
  raise_error(cause);
  PyObject* cause_type = nullptr;
  PyObject* cause_value = nullptr;
  PyObject* cause_traceback = nullptr;
  PyErr_Fetch(&cause_type, &cause_value, &cause_traceback);
  PyErr_NormalizeException(&cause_type, &cause_value, &cause_traceback);
  if (cause_traceback != nullptr && cause_value != nullptr) PyException_SetTraceback(cause_value, cause_traceback);
  // Only the value is needed from here on; it already carries its traceback.
  Py_XDECREF(cause_type);
  Py_XDECREF(cause_traceback);
  set_exception(type, message);
  PyObject* new_type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&new_type, &value, &traceback);
  PyErr_NormalizeException(&new_type, &value, &traceback);
  if (value != nullptr && cause_value != nullptr) {
    PyException_SetCause(value, cause_value);  // takes over the reference
  } else {
    Py_XDECREF(cause_value);
  }
  if (new_type == nullptr) return fetch_error(location);
  std::string text = describe(new_type, value);
  return cause.context_with_payload(
      std::move(text), PythonException(PyRef::steal(new_type), PyRef::steal(value), PyRef::steal(traceback)),
      location);
}

// An error that holds a Python exception keeps it. Any other is reduced to its own message and
// marked, so `raise_error` raises RuntimeError with that message rather than the long text.
base::Error runtime_error_message(const base::Error& error, std::source_location location) {
  if (error.payload<PythonException>() != nullptr) return error;
  return base::Error::with_payload(error.message(), RuntimeErrorMark{}, location);
}

// Runs pending Python signal handlers; with the default handler, Ctrl-C comes back as an error
// holding KeyboardInterrupt.
base::Result<void> check_signals() {
  if (PyErr_CheckSignals() < 0) return base::Unexpected(fetch_error());
  return {};
}

base::Result<PyRef> check(PyObject* new_reference, std::source_location location) {
  if (new_reference == nullptr) return base::Unexpected(fetch_error(location));
  return PyRef::steal(new_reference);
}

base::Result<void> check_status(int status, std::source_location location) {
  if (status < 0) return base::Unexpected(fetch_error(location));
  return {};
}

// KeyboardInterrupt, SystemExit and the panic class derive from BaseException directly and so fail
// the first test; MemoryError passes it and needs the second.
bool is_ordinary_exception(PyObject* type) noexcept {
  return PyErr_GivenExceptionMatches(type, PyExc_Exception) && !PyErr_GivenExceptionMatches(type, PyExc_MemoryError);
}

// False means either that nothing was pending or that the pending exception is not ordinary, in
// which case it stays set.
bool clear_ordinary_exception() noexcept {
  PyObject* pending = PyErr_Occurred();
  if (pending == nullptr || !is_ordinary_exception(pending)) return false;
  PyErr_Clear();
  return true;
}

bool is_droppable(const base::Error& error) noexcept {
  // The whole chain counts: a KeyboardInterrupt wrapped in further context still makes the error
  // undroppable.
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (const auto* exception = e->payload<PythonException>(); exception != nullptr && !is_ordinary_exception(exception->type()))
      return false;
  }
  return true;
}

void raise_error(const base::Error& error) noexcept {
  if (const auto* exception = error.payload<PythonException>()) {
    exception->restore();
    return;
  }
  // The mark nearest the outermost error picks the class, but the text is the outermost message.
  // An `OsError` with code ENOENT under the context "loading model" raises FileNotFoundError with
  // "loading model".
  for (const base::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->payload<RuntimeErrorMark>() != nullptr) {
      set_exception(PyExc_RuntimeError, error.message());
      return;
    }
    if (e->payload<base::ValueErrorMark>() != nullptr) {
      set_exception(PyExc_ValueError, error.message());
      return;
    }
    if (e->payload<base::TypeErrorMark>() != nullptr) {
      set_exception(PyExc_TypeError, error.message());
      return;
    }
    if (const auto* os = e->payload<base::OsError>()) {
      raise_os_error(os->code, error.message());
      return;
    }
  }
  try {
    set_exception(PyExc_RuntimeError, error.long_text());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

void raise_panic(const base::Panic& panic) noexcept {
  try {
    const std::source_location& at = panic.location();
    std::string report = fmt::format("panicked at {}:{}:{}:\n{}\n", at.file_name(), at.line(), at.column(),
                                     panic.message());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    abort_uncaught();
  }
  PyObject* type = panic_exception_type();
  if (type == nullptr) abort_uncaught();
  PyRef text = lossy_text(panic.message());
  if (!text) abort_uncaught();
  PyErr_SetObject(type, text.get());
}

// Returns a borrowed pointer that the static cell keeps alive, or null with an exception set. The
// base is BaseException, so `except Exception` in Python code does not swallow a panic.
PyObject* panic_exception_type() noexcept {
  static base::OnceCell<PyRef> cell;
  try {
    auto type = cell.get_or_try_init([]() -> base::Result<PyRef> {
      return check(PyErr_NewExceptionWithDoc(
          "norvane_runtime.PanicException",
          "Raised when native code aborts an operation; the message says why.", PyExc_BaseException,
          nullptr));
    });
    if (!type) {
      raise_error(type.error());
      return nullptr;
    }
    return (*type)->get();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

// Invalid UTF-8 becomes U+FFFD instead of an error; an empty result means an exception is pending.
PyRef lossy_text(std::string_view text) noexcept {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace npu::pyboundary
