// Test modules of the Python boundary: functions that fail in every way the
// boundary translates, argument conversions, reference drops without the
// lock, and module initialisation that fails once.
#include <new>
#include <stdexcept>
#include <thread>

#include "npu/base/error.hpp"
#include "npu/base/panic.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/module.hpp"
#include "npu/pyboundary/pybind.hpp"

namespace {

namespace py = npu::pyboundary;
namespace base = npu::base;
using base::Result;
using py::Arguments;
using py::FunctionSpec;
using py::Param;
using py::ParamKind;
using py::PyRef;

// --- failures -------------------------------------------------------------

constexpr Param kMessage[] = {{"message"}};
// NPU_PANIC does not come back, so the body needs no return after it. Both fill_testing and
// fill_peer register this spec.
constexpr FunctionSpec kPanic{
    .name = "panic",
    .doc = NPU_PY_SIGNATURE("panic(message)"),
    .params = kMessage,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // NPU_TRY leaves the body with the error when the conversion fails, so a bad argument is
      // reported as an ordinary error and the panic is not reached.
      std::string message = NPU_TRY(py::extract_str(args[0], "message"));
      // The message goes in as an argument and not as the format, so braces inside it are printed
      // as they stand.
      NPU_PANIC("{}", message);
    },
};

// A false second field makes a parameter optional. When the caller leaves it out, its place in
// args is null, so bodies test for that before they convert it.
constexpr Param kReportParams[] = {{"message"}, {"causes", false}};
constexpr FunctionSpec kReport{
    .name = "report",
    .doc = NPU_PY_SIGNATURE("report(message, causes=())"),
    .params = kReportParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The message becomes the outermost text of the report, though it is read first.
      std::string message = NPU_TRY(py::extract_str(args[0], "message"));
      std::vector<std::string> causes;
      if (args[1] != nullptr) {
        // Items are converted one by one, and the first that fails to convert ends the call with
        // its own error in place of the report.
        for (const PyRef& item : NPU_TRY(py::sequence_items(NPU_TRY(py::extract_sequence(args[1], "causes")))))
          causes.push_back(NPU_TRY(py::extract_str(item.get(), "causes")));
      }
      // An omitted and an empty causes both end here. The return also guards causes.back() below,
      // which needs at least one element.
      if (causes.empty()) return base::Unexpected(base::Error(message));
      // Causes are listed outermost first.
      base::Error error(causes.back());
      // Each context wraps what is there already, so the chain grows from the last cause outwards.
      // With causes a, b, c the error starts as c, i goes from 2 to 1 and adds b, then to 0 and
      // adds a, and the message goes on last. With one cause the loop does not run. The comparison
      // comes before the decrement, so the unsigned i is never used as an index after it wraps.
      for (std::size_t i = causes.size() - 1; i-- > 0;) error = error.context(causes[i]);
      return base::Unexpected(error.context(message));
    },
};

// Shared by value_error and type_error, whose bodies both read the message at index 0 and the
// context at index 1. A change of order here has to be made in both.
constexpr Param kValueErrorParams[] = {{"message"}, {"context", false}};
constexpr FunctionSpec kValueError{
    .name = "value_error",
    .doc = NPU_PY_SIGNATURE("value_error(message, context=None)"),
    .params = kValueErrorParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      base::Error error = base::value_error(NPU_TRY(py::extract_str(args[0], "message")));
      // The context is converted after the check for absence, so extract_str is not handed a
      // missing argument. Without a context the error goes out with no layer around it.
      if (!py::is_absent(args[1])) error = error.context(NPU_TRY(py::extract_str(args[1], "context")));
      return base::Unexpected(error);
    },
};

// Takes the same path as kValueError but starts from base::type_error, so the two differ in the
// kind of error and not in how context is added.
constexpr FunctionSpec kTypeError{
    .name = "type_error",
    .doc = NPU_PY_SIGNATURE("type_error(message, context=None)"),
    .params = kValueErrorParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      base::Error error = base::type_error(NPU_TRY(py::extract_str(args[0], "message")));
      if (!py::is_absent(args[1])) error = error.context(NPU_TRY(py::extract_str(args[1], "context")));
      return base::Unexpected(error);
    },
};

constexpr Param kOsErrorParams[] = {{"code"}, {"what", false}, {"context", false}};
constexpr FunctionSpec kOsError{
    .name = "os_error",
    .doc = NPU_PY_SIGNATURE("os_error(code, what=\"\", context=None)"),
    .params = kOsErrorParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      const std::int64_t code = NPU_TRY(py::extract_i64(args[0], "code"));
      // A what that was left out is null here and becomes an empty string, the default that the
      // signature shows.
      std::string what = args[1] ? NPU_TRY(py::extract_str(args[1], "what")) : std::string();
      base::Error error = base::os_error(static_cast<int>(code), what);
      // Context is laid over the finished OS error, so the code and what are already part of the
      // error that it wraps.
      if (!py::is_absent(args[2])) error = error.context(NPU_TRY(py::extract_str(args[2], "context")));
      return base::Unexpected(error);
    },
};

constexpr Param kRuntimeErrorParams[] = {{"code"}, {"context", false}};
constexpr FunctionSpec kRuntimeError{
    .name = "runtime_error",
    .doc = NPU_PY_SIGNATURE("runtime_error(code, context=None)"),
    .params = kRuntimeErrorParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // An OS error report under context, marked to show its message alone.
      const std::int64_t code = NPU_TRY(py::extract_i64(args[0], "code"));
      base::Error error = base::os_error(static_cast<int>(code)).context("underneath");
      // The order counts: "underneath" is already in the error when it is marked, while the
      // caller's context is added afterwards and so lies outside the marked part.
      error = py::runtime_error_message(error);
      if (!py::is_absent(args[1])) error = error.context(NPU_TRY(py::extract_str(args[1], "context")));
      return base::Unexpected(error);
    },
};

constexpr Param kCallParams[] = {{"function"}, {"context", false}};
constexpr FunctionSpec kCall{
    .name = "call",
    .doc = NPU_PY_SIGNATURE("call(function, context=None)"),
    .params = kCallParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // A failed call answers null and leaves a Python exception set. The check turns that into a
      // Result, so an exception raised by the function passes through this body as a value and can
      // take context.
      Result<PyRef> result = py::check(PyObject_CallNoArgs(args[0]));
      // The context is looked at on failure alone, so one of the wrong type goes unnoticed when
      // the call succeeds. If the call fails and the context cannot be converted, the conversion
      // error takes the place of the function's error.
      if (!result && !py::is_absent(args[1]))
        return base::Unexpected(result.error().context(NPU_TRY(py::extract_str(args[1], "context"))));
      // A success, or a failure without context, is handed on as it came.
      return result;
    },
};

constexpr Param kPybindCallParams[] = {{"function"}, {"as_report", false}};
constexpr FunctionSpec kPybindCall{
    .name = "call_with_pybind11",
    .doc = NPU_PY_SIGNATURE("call_with_pybind11(function, as_report=False)"),
    .params = kPybindCallParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      const bool as_report = args[1] ? NPU_TRY(py::extract_bool(args[1], "as_report")) : false;
      pybind11::handle function(args[0]);
      // When the function raises, pybind11 throws error_already_set, which leaves this body as a
      // C++ exception and not as a Result. On success, release gives up the reference and steal
      // takes it over, so the count stays the same.
      if (!as_report) return PyRef::steal(function().release().ptr());
      // Here the call runs inside pybind11_result, which answers a Result, so a failure leaves
      // through NPU_TRY as an error value. The callable is passed as a lambda because the call
      // itself has to happen inside that function.
      pybind11::object result = NPU_TRY(py::pybind11_result([&] { return function(); }));
      return PyRef::steal(result.release().ptr());
    },
};

constexpr Param kKind[] = {{"kind"}};
constexpr FunctionSpec kCppException{
    .name = "cpp_exception",
    .doc = NPU_PY_SIGNATURE("cpp_exception(kind)"),
    .params = kKind,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The kind picks what is thrown, and no path returns a value.
      std::string kind = NPU_TRY(py::extract_str(args[0], "kind"));
      if (kind == "bad_alloc") throw std::bad_alloc();
      if (kind == "runtime_error") throw std::runtime_error("boom");
      // Any other kind, a misspelt one included, throws an int. It does not derive from
      // std::exception, so a handler for that class does not catch it.
      throw 42;
    },
};

constexpr FunctionSpec kPanicType{
    .name = "panic_type",
    .doc = NPU_PY_SIGNATURE("panic_type()"),
    .body = [](const Arguments&) -> Result<PyRef> {
      PyObject* type = py::panic_exception_type();
      // A null type means that a Python exception is pending, and fetch_error carries it into the
      // Result.
      if (type == nullptr) return base::Unexpected(py::fetch_error());
      // The type is not this function's to give away, so the result takes a reference of its own.
      return PyRef::borrow(type);
    },
};

// --- argument conversion ----------------------------------------------------

constexpr Param kText[] = {{"text"}};
// The text goes to a C++ string and back, so the answer shows what survives both conversions and
// is built from the copy.
constexpr FunctionSpec kAsStr{
    .name = "as_str",
    .doc = NPU_PY_SIGNATURE("as_str(text)"),
    .params = kText,
    .body = [](const Arguments& args) -> Result<PyRef> {
      return py::new_str(NPU_TRY(py::extract_str(args[0], "text")));
    },
};

constexpr Param kData[] = {{"data"}};
constexpr FunctionSpec kAsBytes{
    .name = "as_bytes",
    .doc = NPU_PY_SIGNATURE("as_bytes(data)"),
    .params = kData,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The answer is a new bytes object made from the extracted data, not the argument handed
      // back.
      return py::new_bytes(NPU_TRY(py::extract_bytes(args[0], "data")));
    },
};

constexpr Param kMapping[] = {{"mapping"}};
constexpr FunctionSpec kAsDict{
    .name = "as_dict",
    .doc = NPU_PY_SIGNATURE("as_dict(mapping)"),
    .params = kMapping,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The dict itself is answered, not a copy. The extracted pointer is borrowed from the
      // caller, hence borrow and not steal, which would give away a reference that the caller
      // still owns.
      return PyRef::borrow(NPU_TRY(py::extract_dict(args[0], "mapping")));
    },
};

constexpr Param kFlag[] = {{"flag"}};
constexpr FunctionSpec kAsBool{
    .name = "as_bool",
    .doc = NPU_PY_SIGNATURE("as_bool(flag)"),
    .params = kFlag,
    .body = [](const Arguments& args) -> Result<PyRef> {
      return py::new_bool(NPU_TRY(py::extract_bool(args[0], "flag")));
    },
};

constexpr Param kCapsule[] = {{"capsule"}};
constexpr FunctionSpec kAsCapsule{
    .name = "as_capsule",
    .doc = NPU_PY_SIGNATURE("as_capsule(capsule)"),
    .params = kCapsule,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The capsule object goes back as it is; the pointer inside is not read here.
      return PyRef::borrow(NPU_TRY(py::extract_capsule(args[0], "capsule")));
    },
};

constexpr Param kItems[] = {{"items"}};
constexpr FunctionSpec kAsSequence{
    .name = "as_sequence",
    .doc = NPU_PY_SIGNATURE("as_sequence(items)"),
    .params = kItems,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The sequence is answered whole and its items are not converted here, unlike in report,
      // which walks them with sequence_items.
      return PyRef::borrow(NPU_TRY(py::extract_sequence(args[0], "items")));
    },
};

constexpr Param kCount[] = {{"count"}};
constexpr FunctionSpec kAsU64{
    .name = "as_u64",
    .doc = NPU_PY_SIGNATURE("as_u64(count)"),
    .params = kCount,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The value stays unsigned on the way back, so 18446744073709551615 does not come out as -1.
      return py::new_int(NPU_TRY(py::extract_u64(args[0], "count")));
    },
};

constexpr Param kSmall[] = {{"small"}};
constexpr FunctionSpec kAsU32{
    .name = "as_u32",
    .doc = NPU_PY_SIGNATURE("as_u32(small)"),
    .params = kSmall,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // Braces accept the step from 32 to 64 bits because it can lose no value; a narrowing one
      // would not compile.
      return py::new_int(std::uint64_t{NPU_TRY(py::extract_u32(args[0], "small"))});
    },
};

constexpr Param kValue[] = {{"value"}};
constexpr FunctionSpec kAsI64{
    .name = "as_i64",
    .doc = NPU_PY_SIGNATURE("as_i64(value)"),
    .params = kValue,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The signed counterpart of as_u64: negative numbers are within its range.
      return py::new_int(NPU_TRY(py::extract_i64(args[0], "value")));
    },
};

// Answers the arguments it was given, by parameter name.
constexpr Param kProbeParams[] = {{"a"},
                                  {"b"},
                                  {"c", false},
                                  {"d", true, ParamKind::KeywordOnly},
                                  {"e", false, ParamKind::KeywordOnly}};
// The defaults in the signature are documentation text and are not filled in. The call
// signature_probe(1, 2, d=4) answers {"a": 1, "b": 2, "d": 4}, and an additional z=5 puts {"z": 5}
// under "kwargs".
constexpr FunctionSpec kSignatureProbe{
    .name = "signature_probe",
    .doc = NPU_PY_SIGNATURE("signature_probe(a, b, c=\"x\", *, d, e=None, **kwargs)"),
    .params = kProbeParams,
    .extra_keywords = true,
    .body = [](const Arguments& args) -> Result<PyRef> {
      PyRef given = NPU_TRY(py::check(PyDict_New()));
      // The index serves both arrays, since args holds its values in the order of kProbeParams.
      for (std::size_t i = 0; i < std::size(kProbeParams); ++i) {
        // A parameter that was left out gets no key, so a test can tell it from one that was
        // given.
        if (args[i] == nullptr) continue;
        PyRef key = NPU_TRY(py::new_str(kProbeParams[i].name));
        // PyDict_SetItem takes references of its own to key and value, so key may be dropped at
        // the end of the round and the borrowed argument needs no extra reference.
        NPU_TRY(py::check_status(PyDict_SetItem(given.get(), key.get(), args[i])));
      }
      if (args.extra_keywords() != nullptr)
        NPU_TRY(py::check_status(PyDict_SetItemString(given.get(), "kwargs", args.extra_keywords())));
      return given;
    },
};

// The raw documentation of a built-in function (the interpreter shows only
// the part after the signature as __doc__).
constexpr Param kFunction[] = {{"function"}};
constexpr FunctionSpec kRawDoc{
    .name = "raw_doc",
    .doc = NPU_PY_SIGNATURE("raw_doc(function)"),
    .params = kFunction,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The type check has to come before the cast below, which is valid for a PyCFunctionObject
      // alone.
      PyObject* function = NPU_TRY(py::extract_instance(args[0], "function", &PyCFunction_Type, "builtin_function_or_method"));
      const char* doc = reinterpret_cast<PyCFunctionObject*>(function)->m_ml->ml_doc;
      // A method table entry may have no documentation; that is answered as None, since there is
      // no text to build a str from.
      if (doc == nullptr) return PyRef::none();
      return py::new_str(doc);
    },
};

constexpr Param kAddMemberParams[] = {{"module"}, {"name"}, {"value"}};
constexpr FunctionSpec kAddMember{
    .name = "add_member",
    .doc = NPU_PY_SIGNATURE("add_member(module, name, value)"),
    .params = kAddMemberParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      PyObject* module = NPU_TRY(py::extract_instance(args[0], "module", &PyModule_Type, "PyModule"));
      std::string name = NPU_TRY(py::extract_str(args[1], "name"));
      // The argument belongs to the caller, so borrow makes the separate reference that add_member
      // receives.
      NPU_TRY(py::add_member(module, name, PyRef::borrow(args[2])));
      return PyRef::none();
    },
};

// --- references dropped without the lock ------------------------------------

constexpr Param kObject[] = {{"obj"}, {"take_lock", false}};
constexpr FunctionSpec kDropInThread{
    .name = "drop_in_thread",
    .doc = NPU_PY_SIGNATURE("drop_in_thread(obj, take_lock=False)"),
    .params = kObject,
    .body = [](const Arguments& args) -> Result<PyRef> {
      const bool take_lock = args[1] ? NPU_TRY(py::extract_bool(args[1], "take_lock")) : false;
      // This extra reference is the one to be dropped. It moves into the thread's closure, so the
      // release happens on that thread and not here.
      PyRef reference = PyRef::borrow(args[0]);
      std::thread dropper([reference = std::move(reference), take_lock]() mutable {
        if (take_lock) {
          // The guard holds the interpreter lock while the reference is dropped and gives it back
          // at the end of the block.
          py::GilGuard lock;
          reference.reset();
        } else {
          // This thread does not hold the lock, so it may not touch the object's count; the drop
          // is left to PyRef, and pending_releases shows what is still waiting.
          reference.reset();
        }
      });
      // The lock is let go while waiting. With take_lock the thread needs it to finish, and a join
      // that held it would wait forever. It is held again before the count is read and the int is
      // made, and by then the thread's drop has happened.
      Py_BEGIN_ALLOW_THREADS dropper.join();
      Py_END_ALLOW_THREADS
      return py::new_int(std::uint64_t{py::pending_releases()});
    },
};

// Reads the same count as drop_in_thread without dropping anything, so a test can look at it
// before and after other calls.
constexpr FunctionSpec kPendingReleases{
    .name = "pending_releases",
    .doc = NPU_PY_SIGNATURE("pending_releases()"),
    .body = [](const Arguments&) -> Result<PyRef> { return py::new_int(std::uint64_t{py::pending_releases()}); },
};

// --- the modules --------------------------------------------------------------

Result<void> add_sealed_class(PyObject* module) {
  // Calling the class from Python goes to no_constructor, and the zero entry ends the slot list.
  static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(&py::no_constructor)}, {0, nullptr}};
  // The part of the name before the dot becomes the class's __module__, so it has to follow the
  // module's name. Instances have no fields beyond the object header, and without
  // Py_TPFLAGS_BASETYPE the class cannot be subclassed.
  static PyType_Spec spec{"_npu_testing.Sealed", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
  PyRef type = NPU_TRY(py::check(PyType_FromModuleAndSpec(module, &spec, nullptr)));
  return py::add_member(module, "Sealed", std::move(type));
}

// The specs are template arguments, which is why they are constexpr. The first registration that
// fails ends the filling with its error. A new spec has to be added to this list to be callable
// from Python.
Result<void> fill_testing(PyObject* module) {
  NPU_TRY(py::add_function<kPanic>(module));
  NPU_TRY(py::add_function<kReport>(module));
  NPU_TRY(py::add_function<kValueError>(module));
  NPU_TRY(py::add_function<kTypeError>(module));
  NPU_TRY(py::add_function<kOsError>(module));
  NPU_TRY(py::add_function<kRuntimeError>(module));
  NPU_TRY(py::add_function<kCall>(module));
  NPU_TRY(py::add_function<kPybindCall>(module));
  NPU_TRY(py::add_function<kCppException>(module));
  NPU_TRY(py::add_function<kPanicType>(module));
  NPU_TRY(py::add_function<kAsStr>(module));
  NPU_TRY(py::add_function<kAsBytes>(module));
  NPU_TRY(py::add_function<kAsDict>(module));
  NPU_TRY(py::add_function<kAsBool>(module));
  NPU_TRY(py::add_function<kAsCapsule>(module));
  NPU_TRY(py::add_function<kAsSequence>(module));
  NPU_TRY(py::add_function<kAsU64>(module));
  NPU_TRY(py::add_function<kAsU32>(module));
  NPU_TRY(py::add_function<kAsI64>(module));
  NPU_TRY(py::add_function<kSignatureProbe>(module));
  NPU_TRY(py::add_function<kRawDoc>(module));
  NPU_TRY(py::add_function<kAddMember>(module));
  NPU_TRY(py::add_function<kDropInThread>(module));
  NPU_TRY(py::add_function<kPendingReleases>(module));
  return add_sealed_class(module);
}

// A second module of the same library, to show that both raise one class.
Result<void> fill_peer(PyObject* module) { return py::add_function<kPanic>(module); }

// The first initialisation fails after adding a member; the next one works.
Result<void> fill_flaky(PyObject* module) {
  // The counter is static so that it outlives the module object of a failed attempt; the second
  // call then sees 2 and succeeds.
  static int attempts = 0;
  ++attempts;
  // The member is added before the failure on purpose of the order: the first attempt stops with a
  // module that is already partly filled.
  NPU_TRY(py::add_member(module, "attempts", NPU_TRY(py::new_int(std::int64_t{attempts}))));
  if (attempts == 1) NPU_BAIL("the first initialisation fails");
  return {};
}

// The slots live as long as the library, so repeated init calls of one module meet the same slot.
// The fill function is what gives each module its contents.
py::ModuleSlot testing_slot("_npu_testing", "Functions that exercise the Python boundary.", &fill_testing);
py::ModuleSlot peer_slot("_npu_testing_peer", nullptr, &fill_peer);
py::ModuleSlot flaky_slot("_npu_testing_flaky", nullptr, &fill_flaky);

}  // namespace

// These names have to match the extern "C" declarations through which the PyInit functions reach
// them.
NPU_PY_EXPORT PyObject* npu_testing_init() { return testing_slot.init(); }
NPU_PY_EXPORT PyObject* npu_testing_peer_init() { return peer_slot.init(); }
NPU_PY_EXPORT PyObject* npu_testing_flaky_init() { return flaky_slot.init(); }
