/*
 * Turns one Python compile call into a compiled graph, or into the prepared GraphModule when the
 * target is "fx". The arguments become a CompileCall, whose options are checked and dumped next.
 * The model then takes the first road that fits: a capsule holding an LIR, serialized bytes, or a
 * GraphModule that is traced or preprocessed, hashed and looked up in the cache before it is
 * compiled. The option check has to come before the roads, because it lowercases the target IR in
 * place and they compare it with plain lowercase text. NPU_TRY hands a failure straight back, so
 * the steps after it do not run.
 */
#include "npu/compile_api/compile.hpp"

#include "arguments.hpp"
#include "cache.hpp"
#include "graph_module.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/base/panic.hpp"
#include "npu/base/yaml.hpp"
#include "npu/compile_api/compiled_graph.hpp"
#include "npu/compile_api/from_path.hpp"
#include "npu/compile_api/options.hpp"
#include "npu/compile_api/well_known.hpp"
#include "npu/compiler/compile.hpp"
#include "npu/compiler/files.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::compile_api {
namespace {

namespace py = pyboundary;
using base::Result;
using py::PyRef;

// The positions of kCompileParams.
enum Param : std::size_t {
  // These values index both the argument list and kCompileParams, so their order has to match that
  // table entry by entry. kParamCount stays last, which makes it the number of parameters.
  kModel,
  kInputArgs,
  kTargetNpu,
  kInputKwargs,
  kTargetIr,
  kConfig,
  kVerbose,
  kEnableCache,
  kIgnoreCompileError,
  kSkipTrace,
  kSkipPreprocess,
  kPrintFxGraph,
  kOnlyCpuTasks,
  kLowerOnlyEinsumByDpe,
  kDumpTag,
  kDumpPath,
  kDumpLir,
  kCacheDir,
  kCacheId,
  kExtraArgsForHash,
  kParamCount,
};
// Stops the build when a parameter is added on one side alone. Two entries swapped keep the count
// equal and pass, so the order has to be checked by eye.
static_assert(std::size(kCompileParams) == kParamCount);

std::string_view name_of(Param p) { return kCompileParams[p].name; }

// The arguments of one call, converted. Objects are borrowed from the call
// unless held here.
struct CompileCall {
  PyObject* model = nullptr;
  PyObject* input_args = nullptr;
  std::string target_npu = "sarovind";
  // Kept beside the converted text because lower_case in check_options takes both. When it is
  // null, the default "edf" is already lowercase and that step is skipped.
  PyObject* target_ir_object = nullptr;  // null: the default
  std::string target_ir = "edf";
  // Holds a reference of its own, since the dict may be one that convert_arguments created and
  // nothing else owns.
  PyRef input_kwargs;              // a dict
  PyObject* config = nullptr;      // a dict, or null
  bool verbose = false;
  bool enable_cache = false;
  bool ignore_compile_error = false;
  bool skip_trace = false;
  bool skip_preprocess = false;
  bool print_fx_graph = false;
  bool only_cpu_tasks = false;
  std::optional<std::uint64_t> lower_only_einsum_by_dpe;
  std::optional<std::string> dump_tag;
  std::optional<std::string> dump_path;
  // The one switch that starts out true.
  bool dump_lir = true;
  std::optional<std::string> cache_dir;
  std::optional<std::string> cache_id;
  PyObject* extra_args_for_hash = nullptr;  // a dict, or null
  PyRef kwargs;                             // a dict
};

// Converts the arguments in parameter order; the first failure wins.
Result<CompileCall> convert_arguments(const py::Arguments& args) {
  const ArgumentReader read(args, kCompileParams);
  CompileCall call;
  call.model = args[kModel];
  call.input_args = NPU_TRY(py::extract_sequence(args[kInputArgs], name_of(kInputArgs)));
  NPU_TRY(read.text(kTargetNpu, call.target_npu));
  PyObject* input_kwargs = nullptr;
  NPU_TRY(read.optional_dict(kInputKwargs, input_kwargs));
  // The object is noted as well as its text, so check_options can tell a target the caller passed
  // from the default.
  if (args[kTargetIr] != nullptr) {
    call.target_ir_object = args[kTargetIr];
    NPU_TRY(read.text(kTargetIr, call.target_ir));
  }
  NPU_TRY(read.optional_dict(kConfig, call.config));
  NPU_TRY(read.switch_value(kVerbose, call.verbose));
  NPU_TRY(read.switch_value(kEnableCache, call.enable_cache));
  NPU_TRY(read.switch_value(kIgnoreCompileError, call.ignore_compile_error));
  NPU_TRY(read.switch_value(kSkipTrace, call.skip_trace));
  NPU_TRY(read.switch_value(kSkipPreprocess, call.skip_preprocess));
  NPU_TRY(read.switch_value(kPrintFxGraph, call.print_fx_graph));
  NPU_TRY(read.switch_value(kOnlyCpuTasks, call.only_cpu_tasks));
  NPU_TRY(read.optional_u64(kLowerOnlyEinsumByDpe, call.lower_only_einsum_by_dpe));
  NPU_TRY(read.optional_text(kDumpTag, call.dump_tag));
  NPU_TRY(read.optional_text(kDumpPath, call.dump_path));
  NPU_TRY(read.switch_value(kDumpLir, call.dump_lir));
  NPU_TRY(read.optional_text(kCacheDir, call.cache_dir));
  NPU_TRY(read.optional_text(kCacheId, call.cache_id));
  NPU_TRY(read.optional_dict(kExtraArgsForHash, call.extra_args_for_hash));

  // A missing dict is replaced by a new empty one. From here on neither member is null, which
  // tuple_of needs, as it takes a reference to each item.
  call.input_kwargs = input_kwargs != nullptr ? PyRef::borrow(input_kwargs) : NPU_TRY(py::check(PyDict_New()));
  call.kwargs = args.extra_keywords() != nullptr ? PyRef::borrow(args.extra_keywords())
                                                 : NPU_TRY(py::check(PyDict_New()));
  return call;
}

// The target IR check and the dumps of the options; the option value, when
// a config was given.
Result<std::optional<base::YamlValue>> check_options(CompileCall& call) {
  // A target given as "EDF" becomes "edf" here. The comparisons further on with "edf", "fx" and
  // "dfg+edf" are exact and rely on it.
  if (call.target_ir_object != nullptr) call.target_ir = NPU_TRY(lower_case(call.target_ir_object, call.target_ir));
  NPU_TRY(check_target_ir(call.target_ir));
  // Past this check a dump path implies a dump tag, which is what lets the code below dereference
  // dump_tag without testing it.
  if (call.dump_path && !call.dump_tag)
    return base::Unexpected(
        py::runtime_error_message(base::Error("both dump_prefix and dump_path must be set together.")));
  if (call.dump_path) {
    // The tag is checked before the directory is created, so a tag that is refused leaves no new
    // directory behind.
    NPU_TRY(check_path_text(*call.dump_tag));
    NPU_TRY(create_dump_dir(*call.dump_path));
  }
  // Stays empty when no config was given; the compile requests then carry a null config pointer.
  std::optional<base::YamlValue> options;
  if (call.config != nullptr) {
    options = NPU_TRY(convert_config(call.config));
    if (call.dump_path) NPU_TRY(write_config_dump(*call.dump_path, *call.dump_tag, *options));
  }
  return options;
}

Result<PyRef> tuple_of(std::initializer_list<PyObject*> items) {
  PyRef tuple = NPU_TRY(py::check(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals a reference. borrow takes a new one for the tuple and release gives it
  // up, so the caller's own references stay as they were. Items must not be null; callers put
  // Py_None in place of a missing object.
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple.get(), i++, PyRef::borrow(item).release());
  return tuple;
}

// The GraphModule the rest of the road works on.
Result<PyRef> prepare_model(const CompileCall& call) {
  // Of the four combinations of the two switches, this one is refused; the other three are trace,
  // preprocess alone, and the model taken as it is.
  if (!call.skip_trace && call.skip_preprocess)
    return base::Unexpected(base::value_error("skip_preprocess requires skip_trace"));
  if (!call.skip_trace) {
    PyRef trace = NPU_TRY(well_known::trace_module());
    PyRef positional = NPU_TRY(tuple_of({call.model, call.input_args, call.input_kwargs.get()}));
    return py::check(PyObject_Call(trace.get(), positional.get(), call.kwargs.get()));
  }
  if (!call.skip_preprocess) {
    PyRef preprocess = NPU_TRY(well_known::preprocess());
    PyRef positional = NPU_TRY(tuple_of({call.model, call.input_args}));
    return py::check(PyObject_Call(preprocess.get(), positional.get(), call.kwargs.get()));
  }
  PyRef graph_module = NPU_TRY(well_known::graph_module());
  // The answer has three values: negative for a raised Python exception, 0 for no, 1 for yes. The
  // exception has to be fetched before the result is read as a yes or no.
  int is_graph_module = PyObject_IsInstance(call.model, graph_module.get());
  if (is_graph_module < 0) return base::Unexpected(py::fetch_error());
  if (is_graph_module == 0)
    base::panic(fmt::format("with skip_trace and skip_preprocess the model must be a torch.fx.GraphModule, not '{}'",
                            py::type_name(call.model)));
  // The result owns its reference, while call.model is borrowed from the caller, so a new one is
  // taken.
  return PyRef::borrow(call.model);
}

// The cache key: hash_compilation's text.
Result<std::string> cache_key(const CompileCall& call, PyObject* graph_module) {
  PyRef hash = NPU_TRY(well_known::hash_compilation());
  PyRef target_npu = NPU_TRY(py::new_str(call.target_npu));
  PyRef target_ir = NPU_TRY(py::new_str(call.target_ir));
  PyRef dpe = call.lower_only_einsum_by_dpe ? NPU_TRY(py::new_int(*call.lower_only_einsum_by_dpe)) : PyRef::none();
  // The order here is the positional signature of the hash function. The config goes in as the
  // caller's dict, not as the converted options. The verbose and dump settings are not passed, so
  // calls differing in those alone give the hash the same arguments.
  PyRef positional = NPU_TRY(tuple_of({
      graph_module,
      call.input_args,
      call.input_kwargs.get(),
      target_npu.get(),
      target_ir.get(),
      call.config != nullptr ? call.config : Py_None,
      dpe.get(),
      call.extra_args_for_hash != nullptr ? call.extra_args_for_hash : Py_None,
      call.only_cpu_tasks ? Py_True : Py_False,
  }));
  PyRef key = NPU_TRY(py::check(PyObject_Call(hash.get(), positional.get(), nullptr)));
  if (!PyUnicode_Check(key.get())) return base::Unexpected(py::conversion_error({}, key.get(), "PyString"));
  return py::extract_str(key.get(), {});
}

// LIR bytes compiled to an EDF with the call's options.
Result<PyRef> compile_lir_bytes(const CompileCall& call, const std::optional<base::YamlValue>& options,
                                bridge::ModelData bytes) {
  // The request points into options, which compile() keeps alive until the whole call is over.
  compiler::BinaryCompile request{
      .target_npu = call.target_npu,
      .config = options ? &*options : nullptr,
      .verbose = call.verbose,
      .enable_cache = call.enable_cache,
      .dump_tag = call.dump_tag,
  };
  auto compiled = compiler::compile_binary_ir(std::move(bytes), request, &py::check_signals);
  if (!compiled) return base::Unexpected(python_facing(compiled.error()));
  return create_compiled_graph(std::move(*compiled));
}

base::Error lir_needs_edf() { return base::value_error("Only EDF is supported for compiler target for LIR"); }

// The capsule road: a model whose `encapsulate` gives a capsule holding an
// LIR is compiled to EDF. A model that gives no capsule, or one holding any
// other IR, goes on; the extraction's error is dropped unless it is no
// ordinary exception (an interrupt, MemoryError, an abort).
Result<std::optional<PyRef>> capsule_road(const CompileCall& call, const std::optional<base::YamlValue>& options) {
  // There are three outcomes: an error ends the call, an empty optional sends the model on to the
  // next road, and a value is the finished result.
  auto extracted = extract_compiled_ir(call.model);
  if (!extracted) {
    if (!py::is_droppable(extracted.error())) return base::Unexpected(extracted.error());
    return std::nullopt;
  }
  auto* lir = extracted->ir.get_if<serial::NorvaneIr::Lir>();
  if (lir == nullptr) return std::nullopt;
  if (call.target_ir != "edf") return base::Unexpected(lir_needs_edf());
  auto bytes = compiler::ir_model_bytes(extracted->ir);
  if (!bytes) return base::Unexpected(python_facing(bytes.error()));
  // The serialized bytes are all that is still needed, so the decoded IR is released before the
  // compile starts. lir dangles from here on.
  extracted->ir = serial::NorvaneIr();
  return compile_lir_bytes(call, options, std::move(*bytes));
}

// The bytes road: serialized IR decoded once; an EDF is wrapped as it is,
// an LIR compiled to EDF from the bytes as given.
Result<PyRef> bytes_road(const CompileCall& call, const std::optional<base::YamlValue>& options) {
  // A view into the Python bytes object, not a copy; it holds as long as the call's model does.
  const std::span<const std::uint8_t> bytes = NPU_TRY(py::extract_bytes(call.model, name_of(kModel)));
  serial::NorvaneIr ir = NPU_TRY(decode_ir_bytes(bytes));
  // Returned before target_ir is looked at, so the requested target plays no part for an EDF.
  if (ir.is<serial::NorvaneIr::Edf>()) return create_compiled_graph(compiler::CompiledIr{std::move(ir), call.dump_tag});
  if (!ir.is<serial::NorvaneIr::Lir>())
    return base::Unexpected(base::value_error("Only LIR or EDF is supported for binary input"));
  if (call.target_ir != "edf") return base::Unexpected(lir_needs_edf());
  ir = serial::NorvaneIr();
  // The compile gets its own copy of the bytes, held by a shared pointer, instead of a view into
  // Python memory.
  return compile_lir_bytes(call, options, std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
}

// The cache test switch: DUMP_DFG_FOR_CACHE_TEST is exactly "1", read anew.
bool dump_dfg_for_cache_test() {
  const char* value = std::getenv("DUMP_DFG_FOR_CACHE_TEST");
  return value != nullptr && std::string_view(value) == "1";
}

// The prepared GraphModule through the compile cache: a hit is returned
// without compiling; a miss is compiled and, with a cache directory,
// written.
Result<PyRef> compile_cached(const CompileCall& call, const std::optional<base::YamlValue>& options,
                             PyObject* graph_module, const std::string& key) {
  // For "dfg+edf" the main file is the "edf" one and both kinds are looked up. For a single target
  // such as "dfg", first(1) cuts the list to that kind and the second entry is not used.
  const bool pair = call.target_ir == "dfg+edf";
  const std::string kind = pair ? "edf" : call.target_ir;
  // Runs ahead of the lookup and the compile, so a bad cache id fails before any costly work.
  if (call.cache_dir) NPU_TRY(check_cache_names(call.cache_dir, call.cache_id, key));
  const std::array<std::string_view, 2> kinds{kind, "dfg"};
  std::vector<std::optional<serial::NorvaneIr>> cached =
      NPU_TRY(read_cache(call.cache_dir, key, std::span(kinds).first(pair ? 2 : 1), &py::check_signals));
  std::optional<serial::NorvaneIr> found = std::move(cached[0]);
  // cached has one entry per kind asked for, so its second entry exists for a pair alone.
  std::optional<serial::NorvaneIr> found_dfg = pair ? std::move(cached[1]) : std::nullopt;
  if (found || found_dfg) {
    // read_cache has already looked again for up to a second before it reports half a pair, which
    // gives a writer still placing its files time to finish. A half that remains ends in a panic,
    // not in a recompile.
    if (pair && !(found && found_dfg))
      base::panic(
          "For now, both caches must exist when the target IR is dfg+edf; having only one is regarded as invalid "
          "situation");
    // A hit skips the compile, so the DFG step is run here on its own. Its result is dropped, but
    // a failure still ends the call even though a cached result is at hand.
    if (dump_dfg_for_cache_test())
      NPU_TRY(fx_graph_to_dfg(graph_module, call.ignore_compile_error, call.dump_path, call.dump_tag));
    if (pair)
      return compiled_graph_pair({std::move(*found), call.dump_tag}, {std::move(*found_dfg), call.dump_tag});
    return create_compiled_graph({std::move(*found), call.dump_tag});
  }

  const GraphModuleCompile request{
      .target_npu = call.target_npu,
      .target_ir = call.target_ir,
      .config = options ? &*options : nullptr,
      .verbose = call.verbose,
      .enable_cache = call.enable_cache,
      .ignore_compile_error = call.ignore_compile_error,
      .only_cpu_tasks = call.only_cpu_tasks,
      .lower_only_einsum_by_dpe = call.lower_only_einsum_by_dpe,
      .dump_tag = call.dump_tag,
      .dump_dir = call.dump_path,
      .dump_lir = call.dump_lir,
  };
  CompileOutcome outcome = NPU_TRY(compile_graph_module(graph_module, request));
  if (call.cache_dir) {
    // Reached after a successful compile, so a failed one does not create the directory.
    NPU_TRY(compiler::create_dir_all(*call.cache_dir));
    const std::string base = cache_base(*call.cache_dir, call.cache_id, key);
    // With directory "/c", id "a" and key "K", an EDF goes to "/c/a-K.edf" and its DFG to
    // "/c/a-K.dfg". The entries point into outcome, so outcome may be moved from only after
    // write_cache returns. A failed write fails the call, although the compile itself succeeded.
    std::vector<CacheWrite> writes{{cache_file_path(kind, base), &outcome.first.ir}};
    if (outcome.dfg) writes.push_back({dfg_cache_file_path(base), &outcome.dfg->ir});
    NPU_TRY(write_cache(writes));
  }
  if (outcome.dfg) return compiled_graph_pair(std::move(outcome.first), std::move(*outcome.dfg));
  return create_compiled_graph(std::move(outcome.first));
}

}  // namespace

// The capsule road is tried on whatever model was given, bytes included, before the type test for
// bytes. options stays a local here because the requests built further down hold a pointer to it.
Result<PyRef> compile(const py::Arguments& args) {
  CompileCall call = NPU_TRY(convert_arguments(args));
  const std::optional<base::YamlValue> options = NPU_TRY(check_options(call));

  // Compiled IR handed back in: a capsule, or serialized IR bytes.
  if (std::optional<PyRef> compiled = NPU_TRY(capsule_road(call, options))) return std::move(*compiled);
  if (PyBytes_Check(call.model)) return bytes_road(call, options);

  PyRef graph_module = NPU_TRY(prepare_model(call));
  // The value print_readable returns is dropped, but an exception it raises ends the call.
  if (call.print_fx_graph) NPU_TRY(py::check(PyObject_CallMethod(graph_module.get(), "print_readable", nullptr)));
  // Leaves before the key is computed, so an "fx" target neither reads nor writes the cache, even
  // with a cache directory set.
  if (call.target_ir == "fx") return graph_module;

  const std::string key = NPU_TRY(cache_key(call, graph_module.get()));
  return compile_cached(call, options, graph_module.get(), key);
}

}  // namespace npu::compile_api
