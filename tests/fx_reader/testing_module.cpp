// The test module of the FX reader: every reader as a function that answers
// the debug form of what it read, event capture, CustomFn instances with
// native functions, and a read that only counts (for the benchmark).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/log.hpp"
#include "npu/base/panic.hpp"
#include "npu/fx_reader/custom_fn.hpp"
#include "npu/fx_reader/reader.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/module.hpp"
#include "npu/pyboundary/ref.hpp"

namespace {

namespace py = npu::pyboundary;
namespace base = npu::base;
namespace fx = npu::fx;
namespace reader = npu::fx_reader;
using base::Result;
using py::Arguments;
using py::FunctionSpec;
using py::Param;
using py::PyRef;

constexpr Param kValue[] = {{"value"}};

// A function answering the debug form of `Read(value)`.
template <auto Read>
Result<PyRef> debug_of(const Arguments& args) {
  // Read yields a Result; NPU_TRY unwraps it, or returns the error from here before any text is
  // made, so a failed read is passed on rather than formatted.
  return py::new_str(base::debug_string(NPU_TRY(Read(args[0]))));
}

// py_name has to be a string literal, because the signature is made by pasting "(value)" to it.
// The captureless lambda around function lets one macro take overloaded names, functions with
// defaulted parameters and lambdas alike: the call function(v) is resolved inside it, and the
// lambda itself can serve as the template argument Read.
#define NPU_FX_READ_FUNCTION(spec, py_name, function)                                        \
  constexpr FunctionSpec spec{.name = py_name,                                                \
                              .doc = NPU_PY_SIGNATURE(py_name "(value)"),                     \
                              .params = kValue,                                               \
                              .body = &debug_of<[](PyObject* v) { return function(v); }>};

NPU_FX_READ_FUNCTION(kReadGraph, "read_graph", reader::extract_graph)
NPU_FX_READ_FUNCTION(kReadGraphWithoutMeta, "read_graph_without_meta",
                     [](PyObject* v) { return reader::extract_graph(v, {.keep_meta = false}); })
NPU_FX_READ_FUNCTION(kReadNode, "read_node", reader::extract_node)
NPU_FX_READ_FUNCTION(kReadTensorMetaList, "read_tensor_meta_list", reader::extract_tensor_meta_list)
NPU_FX_READ_FUNCTION(kReadTensorMeta, "read_tensor_meta", reader::extract_tensor_meta)
NPU_FX_READ_FUNCTION(kReadOp, "read_op", reader::extract_op)
NPU_FX_READ_FUNCTION(kReadTarget, "read_target", reader::extract_target)
NPU_FX_READ_FUNCTION(kReadArgument, "read_argument", reader::extract_argument)
NPU_FX_READ_FUNCTION(kReadNodeName, "read_node_name", reader::extract_node_name)
NPU_FX_READ_FUNCTION(kReadDtype, "read_dtype", reader::extract_dtype)
NPU_FX_READ_FUNCTION(kReadLayout, "read_layout", reader::extract_layout)
NPU_FX_READ_FUNCTION(kReadDevice, "read_device", reader::extract_device)
NPU_FX_READ_FUNCTION(kReadMemoryFormat, "read_memory_format", reader::extract_memory_format)
NPU_FX_READ_FUNCTION(kReadSymExpr, "read_sym_expr", reader::extract_sym_expr)
NPU_FX_READ_FUNCTION(kReadSympy, "read_sympy", reader::sym_expr_from_sympy)
Result<std::uint64_t> sym_usize(PyObject* v) { return npu::fx::to_usize(NPU_TRY(reader::extract_sym_expr(v))); }
Result<std::int64_t> sym_isize(PyObject* v) { return npu::fx::to_isize(NPU_TRY(reader::extract_sym_expr(v))); }
NPU_FX_READ_FUNCTION(kToUsize, "to_usize", sym_usize)
NPU_FX_READ_FUNCTION(kToIsize, "to_isize", sym_isize)

Result<PyRef> views_dict(const fx::TextMap<fx::TensorBytes>& views) {
  // The views are reduced to plain integers. The dict therefore does not keep the tensor storage
  // alive, and an address in it is good for comparison while the Python tensor still exists.
  PyRef out = NPU_TRY(py::check(PyDict_New()));
  for (const auto& [name, view] : views) {
    // K in the format reads an unsigned long long from the variable arguments, where no conversion
    // to the right width takes place; hence the explicit casts.
    PyRef pair = NPU_TRY(py::check(Py_BuildValue("(KK)", static_cast<unsigned long long>(view.address),
                                                 static_cast<unsigned long long>(view.length))));
    // PyDict_SetItemString adds its own reference to the value, so pair can drop its one at the
    // end of the round.
    NPU_TRY(py::check_status(PyDict_SetItemString(out.get(), name.c_str(), pair.get())));
  }
  return out;
}

// (debug form of the graph, {parameter: (address, length)}, {buffer: (address, length)}).
constexpr FunctionSpec kReadGraphModule{
    .name = "read_graph_module",
    .doc = NPU_PY_SIGNATURE("read_graph_module(value)"),
    .params = kValue,
    .body = [](const Arguments& args) -> Result<PyRef> {
      fx::GraphModule gm = NPU_TRY(reader::extract_graph_module(args[0]));
      PyRef graph = NPU_TRY(py::new_str(base::debug_string(gm.graph)));
      PyRef parameters = NPU_TRY(views_dict(gm.parameters));
      PyRef buffers = NPU_TRY(views_dict(gm.buffers));
      return py::check(PyTuple_Pack(3, graph.get(), parameters.get(), buffers.get()));
    },
};

constexpr FunctionSpec kReadTensorBytes{
    .name = "read_tensor_bytes",
    .doc = NPU_PY_SIGNATURE("read_tensor_bytes(value)"),
    .params = kValue,
    .body = [](const Arguments& args) -> Result<PyRef> {
      return views_dict(NPU_TRY(reader::extract_tensor_bytes(args[0])));
    },
};

// Starts from an empty list and appends, so the order and any duplicates of names are kept, and a
// failure part way leaves no list with unset slots behind.
Result<PyRef> names_list(const std::vector<std::string>& names) {
  PyRef list = NPU_TRY(py::check(PyList_New(0)));
  for (const std::string& name : names) {
    PyRef text = NPU_TRY(py::new_str(name));
    NPU_TRY(py::check_status(PyList_Append(list.get(), text.get())));
  }
  return list;
}

// (placeholder names, output names, {node: referenced names}).
constexpr FunctionSpec kGraphNames{
    .name = "graph_names",
    .doc = NPU_PY_SIGNATURE("graph_names(value)"),
    .params = kValue,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The names are asked of the record, not of the Python graph, so this exercises the lookup
      // methods of the graph and its nodes on top of the reader.
      fx::Graph graph = NPU_TRY(reader::extract_graph(args[0]));
      PyRef placeholders = NPU_TRY(names_list(graph.placeholder_names()));
      PyRef outputs = NPU_TRY(names_list(graph.output_names()));
      PyRef referenced = NPU_TRY(py::check(PyDict_New()));
      for (const auto& [name, node] : graph.named_nodes) {
        PyRef names = NPU_TRY(names_list(node.referenced_nodes()));
        NPU_TRY(py::check_status(PyDict_SetItemString(referenced.get(), name.c_str(), names.get())));
      }
      return py::check(PyTuple_Pack(3, placeholders.get(), outputs.get(), referenced.get()));
    },
};

// Reads the module and answers its node count; nothing is converted back.
constexpr FunctionSpec kCountNodes{
    .name = "count_nodes",
    .doc = NPU_PY_SIGNATURE("count_nodes(value)"),
    .params = kValue,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // Parameters and buffers are read along with the graph, so a timing of this call includes
      // them, in contrast to count_import_nodes, which reads the graph attribute alone.
      fx::GraphModule gm = NPU_TRY(reader::extract_graph_module(args[0]));
      return py::new_int(static_cast<std::uint64_t>(gm.graph.named_nodes.size()));
    },
};

// Reads the module's graph as the import reads it (no node's meta entries
// kept) and answers its node count.
constexpr FunctionSpec kCountImportNodes{
    .name = "count_import_nodes",
    .doc = NPU_PY_SIGNATURE("count_import_nodes(value)"),
    .params = kValue,
    .body = [](const Arguments& args) -> Result<PyRef> {
      PyRef graph = NPU_TRY(py::check(PyObject_GetAttrString(args[0], "graph")));
      fx::Graph read = NPU_TRY(reader::extract_graph(graph.get(), {.keep_meta = false}));
      return py::new_int(static_cast<std::uint64_t>(read.named_nodes.size()));
    },
};

// Reads the module into a capsule that owns the records until it is dropped
// (so that reading and releasing can be timed apart).
constexpr FunctionSpec kHoldGraphModule{
    .name = "hold_graph_module",
    .doc = NPU_PY_SIGNATURE("hold_graph_module(value)"),
    .params = kValue,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // The unique_ptr owns the record until a capsule exists, so a failure in PyCapsule_New frees
      // it on the early return.
      auto gm = std::make_unique<fx::GraphModule>(NPU_TRY(reader::extract_graph_module(args[0])));
      // The destructor must ask for the pointer under the same name the capsule was made with;
      // with another name PyCapsule_GetPointer gives null and the record would leak. The lambda
      // captures nothing, as it has to convert to a C function pointer.
      PyRef capsule = NPU_TRY(py::check(PyCapsule_New(gm.get(), "npu.fx.GraphModule", [](PyObject* object) {
        delete static_cast<fx::GraphModule*>(PyCapsule_GetPointer(object, "npu.fx.GraphModule"));
      })));
      // From here the capsule's destructor is the owner. Releasing earlier would leak the record
      // on failure; not releasing would free it twice.
      gm.release();
      return capsule;
    },
};

constexpr Param kTypeParams[] = {{"value"}, {"name"}};
constexpr FunctionSpec kIsTorchType{
    .name = "is_torch_type",
    .doc = NPU_PY_SIGNATURE("is_torch_type(value, name)"),
    .params = kTypeParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      std::string name = NPU_TRY(py::extract_str(args[1], "name"));
      return py::new_bool(NPU_TRY(reader::is_torch_type(args[0], name)));
    },
};

// The level a capturing sink takes events up to: "ERROR" ... "TRACE".
Result<base::log::Level> level_of(PyObject* value) {
  // An omitted optional argument arrives as a null pointer; it selects the widest level, as the
  // default in the signature says.
  if (value == nullptr) return base::log::Level::Trace;
  std::string name = NPU_TRY(py::extract_str(value, "level"));
  using base::log::Level;
  // The comparison is exact and uses the names level_name gives, so the level text of a captured
  // event can be passed back in as a level.
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
    if (base::log::level_name(level) == name) return level;
  return base::Unexpected(base::value_error("unknown level " + name));
}

// Calls `function()` with a capturing sink of the events up to `level`
// installed: (result, [(level, target, message)]). Below DEBUG the import
// makes none of its DEBUG texts.
constexpr Param kCaptureParams[] = {{"function"}, {"level", false}};
constexpr FunctionSpec kCaptureEvents{
    .name = "capture_events",
    .doc = NPU_PY_SIGNATURE("capture_events(function, level=\"TRACE\")"),
    .params = kCaptureParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      // Checked before the call, so an unknown level means function is never run.
      base::log::Level max_level = NPU_TRY(level_of(args[1]));
      std::vector<base::log::CapturingSink::Captured> events;
      // Kept as a raw pointer because a null result has to survive until the sink is gone;
      // py::check turns it into an error afterwards.
      PyObject* result = nullptr;
      {
        // The scope limits capturing to the call itself. The events are copied out before the sink
        // ends, and the answer is built after it, so nothing logged while building the answer gets
        // into the list.
        base::log::CapturingSink sink(max_level);
        result = PyObject_CallNoArgs(args[0]);
        events = sink.events();
      }
      // If function raised, capture_events fails here and the captured events are dropped with it.
      PyRef value = NPU_TRY(py::check(result));
      PyRef list = NPU_TRY(py::check(PyList_New(0)));
      for (const auto& event : events) {
        PyRef level = NPU_TRY(py::new_str(base::log::level_name(event.level)));
        PyRef target = NPU_TRY(py::new_str(event.target));
        PyRef message = NPU_TRY(py::new_str(event.message));
        PyRef entry = NPU_TRY(py::check(PyTuple_Pack(3, level.get(), target.get(), message.get())));
        NPU_TRY(py::check_status(PyList_Append(list.get(), entry.get())));
      }
      return py::check(PyTuple_Pack(2, value.get(), list.get()));
    },
};

// A CustomFn instance named `name` whose function answers (args, kwargs)
// ("echo"), raises ValueError("boom") ("raise") or aborts ("panic").
constexpr Param kCustomParams[] = {{"name"}, {"behaviour"}};
constexpr FunctionSpec kCustomFn{
    .name = "custom_fn",
    .doc = NPU_PY_SIGNATURE("custom_fn(name, behaviour)"),
    .params = kCustomParams,
    .body = [](const Arguments& args) -> Result<PyRef> {
      std::string name = NPU_TRY(py::extract_str(args[0], "name"));
      std::string behaviour = NPU_TRY(py::extract_str(args[1], "behaviour"));
      // behaviour is captured by value because the body lives on in the returned object after this
      // call has ended.
      reader::CustomFnBody body = [behaviour](PyObject* call_args, PyObject* call_kwargs) -> Result<PyRef> {
        // Two texts select a failure; any other, not just "echo", falls through to the tuple.
        if (behaviour == "raise") return base::Unexpected(py::python_error(PyExc_ValueError, "boom"));
        if (behaviour == "panic") NPU_PANIC("custom function aborted");
        // A call without keywords may pass null for them, and PyTuple_Pack needs real objects, so
        // None stands in.
        return py::check(PyTuple_Pack(2, call_args, call_kwargs == nullptr ? Py_None : call_kwargs));
      };
      return reader::new_custom_fn(reader::make_custom_fn(std::move(name), std::move(body)));
    },
};

// The debug form of a Target holding a CustomFn record named `value`.
constexpr FunctionSpec kCustomTarget{
    .name = "custom_fn_target",
    .doc = NPU_PY_SIGNATURE("custom_fn_target(value)"),
    .params = kValue,
    .body = [](const Arguments& args) -> Result<PyRef> {
      std::string name = NPU_TRY(py::extract_str(args[0], "value"));
      fx::Target target = fx::target::Custom{reader::make_custom_fn(std::move(name), {})};
      return py::new_str(base::debug_string(target));
    },
};

// An object whose every attribute read fails without setting an exception.
PyObject* silent_getattro(PyObject*, PyObject*) noexcept { return nullptr; }

// Gives tests an object that breaks the C API convention of null together with a set exception, so
// a reader's handling of that case can be checked. No params are given, so it takes no arguments.
constexpr FunctionSpec kSilentObject{
    .name = "silent_object",
    .doc = NPU_PY_SIGNATURE("silent_object()"),
    .body = [](const Arguments&) -> Result<PyRef> {
      PyType_Slot slots[] = {{Py_tp_getattro, reinterpret_cast<void*>(&silent_getattro)}, {0, nullptr}};
      PyType_Spec spec{"_npu_fx_testing.Silent", static_cast<int>(sizeof(PyObject)), 0, Py_TPFLAGS_DEFAULT, slots};
      PyRef type = NPU_TRY(py::check(PyType_FromSpec(&spec)));
      // Calling the type goes through its metatype, not through silent_getattro, so creation
      // works. The instance holds a reference to its heap type, which lets type go out of scope.
      return py::check(PyObject_CallNoArgs(type.get()));
    },
};

// The first failure stops the rest and is returned to the caller. A spec defined above becomes
// callable from Python through its line here, so a new one needs both.
Result<void> fill(PyObject* m) {
  NPU_TRY(py::add_function<kSilentObject>(m));
  NPU_TRY(py::add_function<kReadGraphModule>(m));
  NPU_TRY(py::add_function<kReadGraph>(m));
  NPU_TRY(py::add_function<kReadGraphWithoutMeta>(m));
  NPU_TRY(py::add_function<kCountImportNodes>(m));
  NPU_TRY(py::add_function<kReadNode>(m));
  NPU_TRY(py::add_function<kReadTensorMetaList>(m));
  NPU_TRY(py::add_function<kReadTensorMeta>(m));
  NPU_TRY(py::add_function<kReadTensorBytes>(m));
  NPU_TRY(py::add_function<kReadOp>(m));
  NPU_TRY(py::add_function<kReadTarget>(m));
  NPU_TRY(py::add_function<kReadArgument>(m));
  NPU_TRY(py::add_function<kReadNodeName>(m));
  NPU_TRY(py::add_function<kReadDtype>(m));
  NPU_TRY(py::add_function<kReadLayout>(m));
  NPU_TRY(py::add_function<kReadDevice>(m));
  NPU_TRY(py::add_function<kReadMemoryFormat>(m));
  NPU_TRY(py::add_function<kReadSymExpr>(m));
  NPU_TRY(py::add_function<kReadSympy>(m));
  NPU_TRY(py::add_function<kToUsize>(m));
  NPU_TRY(py::add_function<kToIsize>(m));
  NPU_TRY(py::add_function<kIsTorchType>(m));
  NPU_TRY(py::add_function<kGraphNames>(m));
  NPU_TRY(py::add_function<kCountNodes>(m));
  NPU_TRY(py::add_function<kHoldGraphModule>(m));
  NPU_TRY(py::add_function<kCaptureEvents>(m));
  NPU_TRY(py::add_function<kCustomFn>(m));
  NPU_TRY(py::add_function<kCustomTarget>(m));
  return {};
}

// The name has to agree with the suffix of PyInit__npu_fx_testing, the symbol the interpreter
// looks up on import.
py::ModuleSlot slot("_npu_fx_testing", "Functions that exercise the FX reader.", &fill);

}  // namespace

// Stands outside the unnamed namespace, which would give it internal linkage, because the
// interpreter's entry function calls it from another source file.
NPU_PY_EXPORT PyObject* npu_fx_testing_init() { return slot.init(); }
