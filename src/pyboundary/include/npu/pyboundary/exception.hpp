// Python exceptions and error reports, both ways.
//
// A Python exception fetched from the interpreter travels inside an error
// report as a `PythonException` payload. Going back to Python, a report
// raises:
//   - the wrapped exception unchanged, when the report itself only wraps one;
//   - RuntimeError with the report's message alone, when its chain holds a
//     `RuntimeErrorMark` (errors whose display text is all the user reads,
//     such as the bridge's);
//   - ValueError with the report's message, when its chain holds a
//     `base::ValueErrorMark` (option and format errors);
//   - TypeError with the report's message, when its chain holds a
//     `base::TypeErrorMark` (a wrong kind of value found by Python-free code);
//   - the matching OSError subclass, when its chain holds a `base::OsError`
//     (built as OSError(errno, message), so Python picks FileNotFoundError
//     and the others);
//   - RuntimeError with the report's long text otherwise.
// Whichever of the last four marks comes first along the chain decides.
// An aborted operation (`base::Panic`) raises `PanicException`.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/base/panic.hpp"
#include "npu/pyboundary/python.hpp"
#include "npu/pyboundary/ref.hpp"

namespace npu::pyboundary {

// The payload of a report that wraps a Python exception: the normalized
// exception with its type and traceback, held by counted references. Copies
// share the references, so a report may be copied and dropped anywhere.
class PythonException {
 public:
  PythonException(PyRef type, PyRef value, PyRef traceback);

  PyObject* type() const noexcept { return state_->type.get(); }
  PyObject* value() const noexcept { return state_->value.get(); }
  PyObject* traceback() const noexcept { return state_->traceback.get(); }
  // Sets it again as the current Python exception (needs the lock).
  void restore() const noexcept;

 private:
  struct State {
    PyRef type, value, traceback;
  };
  std::shared_ptr<const State> state_;
};

// Marks a report that raises RuntimeError with its message alone: no
// causes, no location, no OSError subclass.
struct RuntimeErrorMark {};

// `error` to be raised as RuntimeError with its message alone; a report that
// wraps a Python exception (an interrupt, say) stays as it is.
base::Error runtime_error_message(const base::Error& error,
                                  std::source_location location = std::source_location::current());

// Runs the interpreter's signal handlers (PyErr_CheckSignals): the exception
// a handler raises (KeyboardInterrupt, say) as a report. For waits that hold
// the interpreter lock.
base::Result<void> check_signals();

// Takes the current Python exception into a report whose message is
// "<type name>: <str(exception)>". With none set, the report wraps a
// SystemError "attempted to fetch exception but none was set".
base::Error fetch_error(std::source_location location = std::source_location::current());

// A report wrapping a new exception of `type` with `message`.
base::Error python_error(PyObject* type, std::string_view message,
                         std::source_location location = std::source_location::current());
inline base::Error type_error(std::string_view message,
                              std::source_location location = std::source_location::current()) {
  return python_error(PyExc_TypeError, message, location);
}
inline base::Error overflow_error(std::string_view message,
                                  std::source_location location = std::source_location::current()) {
  return python_error(PyExc_OverflowError, message, location);
}

// A report wrapping a new exception of `type` with `message` whose
// `__cause__` is the exception that `cause` raises; the report's own chain
// continues with `cause`.
base::Error python_error_with_cause(PyObject* type, std::string_view message, const base::Error& cause,
                                    std::source_location location = std::source_location::current());

// A new reference from the C interface, or the pending exception as a report.
base::Result<PyRef> check(PyObject* new_reference,
                          std::source_location location = std::source_location::current());
// A status from the C interface (-1 on failure), or the pending exception.
base::Result<void> check_status(int status, std::source_location location = std::source_location::current());

// Lenient reads, which drop the failure of an attempt that does not decide,
// drop only ordinary exceptions: those derived from `Exception`, except
// `MemoryError`. `KeyboardInterrupt`, `SystemExit`, `GeneratorExit`,
// `MemoryError` and the other `BaseException`s always reach the caller.
bool is_ordinary_exception(PyObject* type) noexcept;
// Clears the pending exception when it is an ordinary one; otherwise (or when
// none is set) leaves it set and answers false.
bool clear_ordinary_exception() noexcept;
// Whether a report may be dropped by a lenient read: every Python exception
// along its chain is an ordinary one (a report without any may be).
bool is_droppable(const base::Error& error) noexcept;

// Sets the Python exception that `error` maps to (see above).
void raise_error(const base::Error& error) noexcept;

// Writes "panicked at <file>:<line>:<column>:\n<message>" to the process's
// standard error and sets `PanicException` with the message.
void raise_panic(const base::Panic& panic) noexcept;

// The one `PanicException` class of the process (a BaseException subclass),
// created on first use; both modules raise it. Null with an exception set when
// it cannot be created.
PyObject* panic_exception_type() noexcept;

// The Python text of `text`; bytes that are not UTF-8 become U+FFFD.
PyRef lossy_text(std::string_view text) noexcept;

}  // namespace npu::pyboundary
