// The module native_compiler: its members, in the order they are added.
#include "npu/base/error.hpp"
#include "npu/bridge/client.hpp"
#include "npu/compile_api/compile.hpp"
#include "npu/compile_api/compiled_graph.hpp"
#include "npu/compile_api/from_path.hpp"
#include "npu/compile_api/presets.hpp"
#include "npu/compiler/build_identity.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"
#include "npu/pyboundary/function.hpp"
#include "npu/pyboundary/module.hpp"

namespace {

namespace py = npu::pyboundary;
using npu::base::Result;

// The bridge's version reply; a bridge error raises RuntimeError with its
// display text alone. The wait runs the interpreter's signal handlers.
Result<npu::bridge::proto::GetVersionResponse> compiler_version_reply() {
  auto reply = npu::bridge::query_compiler_version(&py::check_signals);
  if (!reply) return npu::base::Unexpected(py::runtime_error_message(reply.error()));
  return reply;
}

// Answers from text built into this library, without asking the bridge, so it works when no bridge
// can be reached. The spec is constexpr because fill passes it to add_function as a template
// argument, which must be a constant expression; the same holds for every spec below.
constexpr py::FunctionSpec kFullVersion{
    .name = "full_version",
    .doc = NPU_PY_SIGNATURE("full_version()"),
    .body = [](const py::Arguments&) -> Result<py::PyRef> { return py::new_str(npu::compiler::full_version_text()); },
};

// Unlike full_version, this asks the bridge on each call and keeps nothing between calls, so it
// can wait, and it can fail.
constexpr py::FunctionSpec kCompilerVersion{
    .name = "compiler_version",
    .doc = NPU_PY_SIGNATURE("compiler_version()"),
    .body = [](const py::Arguments&) -> Result<py::PyRef> {
      // On a failed query NPU_TRY leaves the lambda with the RuntimeError report, so version() is
      // read only from a reply that arrived.
      return py::new_str(NPU_TRY(compiler_version_reply()).version());
    },
};

// Sends the same query as compiler_version and reads another field of the reply; a caller wanting
// both values makes two queries.
constexpr py::FunctionSpec kCompilerGitShortHash{
    .name = "compiler_git_short_hash",
    .doc = NPU_PY_SIGNATURE("compiler_git_short_hash()"),
    .body = [](const py::Arguments&) -> Result<py::PyRef> {
      // The revision is passed on exactly as the bridge reports it; nothing here shortens it to a
      // short hash.
      return py::new_str(NPU_TRY(compiler_version_reply()).git_revision());
    },
};

// The signature is documentation text, while argument binding is described by kCompileParams, so a
// parameter or default changed in one must be changed in the other. extra_keywords goes with the
// trailing **kwargs: keywords that match no parameter are let through to the body.
constexpr py::FunctionSpec kCompile{
    .name = "compile",
    .doc = NPU_PY_SIGNATURE(
        "compile(model, input_args, target_npu=\"sarovind\", *, input_kwargs=None, target_ir=\"edf\", "
        "config=None, verbose=False, enable_cache=False, ignore_compile_error=False, skip_trace=False, "
        "skip_preprocess=False, print_fx_graph=False, only_cpu_tasks=False, "
        "experimental_lower_only_einsum_by_dpe=None, dump_tag=None, dump_path=None, dump_lir=True, "
        "cache_dir=None, cache_id=None, extra_args_for_hash=None, **kwargs)"),
    .params = npu::compile_api::kCompileParams,
    .extra_keywords = true,
    .body = &npu::compile_api::compile,
};

// Takes a path where compile takes a model and its inputs, and names fewer options. By this
// signature cache_dir, for example, is no parameter here, so it falls under **kwargs, although
// enable_cache is still named.
constexpr py::FunctionSpec kCompileFromPath{
    .name = "compile_from_path",
    .doc = NPU_PY_SIGNATURE(
        "compile_from_path(model_path, target_npu=\"sarovind\", *, target_ir=\"edf\", config=None, "
        "verbose=False, enable_cache=False, only_cpu_tasks=False, experimental_lower_only_einsum_by_dpe=None, "
        "dump_tag=None, dump_path=None, dump_lir=True, **kwargs)"),
    .params = npu::compile_api::kCompileFromPathParams,
    .extra_keywords = true,
    .body = &npu::compile_api::compile_from_path,
};

// extra_keywords keeps its default, in line with a signature that has no **kwargs.
constexpr py::FunctionSpec kCheckNorvaneIr{
    .name = "check_norvane_ir",
    .doc = NPU_PY_SIGNATURE("check_norvane_ir(model, ir_kind)"),
    .params = npu::compile_api::kCheckNorvaneIrParams,
    .body = &npu::compile_api::check_norvane_ir,
};

// All six parameters are required: the signature gives none of them a default.
constexpr py::FunctionSpec kCreateLlmConfig{
    .name = "create_llm_compiler_config",
    .doc = NPU_PY_SIGNATURE(
        "create_llm_compiler_config(pretrained_id, num_pe, batch_size, attention_size, input_ids_size, block)"),
    .params = npu::compile_api::kLlmCompilerConfigParams,
    .body = &npu::compile_api::create_llm_compiler_config,
};

// No params are set, as the signature is empty; the body still has the common form that receives
// the call's arguments.
constexpr py::FunctionSpec kCreateVisionConfig{
    .name = "create_vision_compiler_config",
    .doc = NPU_PY_SIGNATURE("create_vision_compiler_config()"),
    .body = &npu::compile_api::create_vision_compiler_config,
};

constexpr py::FunctionSpec kCreateDefaultConfig{
    .name = "create_default_compiler_config",
    .doc = NPU_PY_SIGNATURE("create_default_compiler_config()"),
    .body = &npu::compile_api::create_default_compiler_config,
};

// Builds a Python string and adds it under `name`. A failure to create the string returns before
// the module is touched.
Result<void> add_text(PyObject* module, const char* name, std::string_view text) {
  return py::add_member(module, name, NPU_TRY(py::new_str(text)));
}

// Adds the members one by one and stops at the first failure, returning its error with the earlier
// members already added. A new function needs both a spec above and a line here, or Python never
// sees it.
Result<void> fill(PyObject* module) {
  const npu::compiler::BuildIdentity& id = npu::compiler::build_identity();
  NPU_TRY(add_text(module, "__version__", id.version));
  NPU_TRY(add_text(module, "__git_short_hash__", id.git_short_hash));
  NPU_TRY(add_text(module, "__build_timestamp__", id.build_timestamp));
  // The same call backs full_version(), so the attribute and the function give the same text.
  NPU_TRY(add_text(module, "__full_version__", npu::compiler::full_version_text()));
  NPU_TRY(add_text(module, "__ir_version__", id.ir_version));
  NPU_TRY(add_text(module, "__ir_git_short_hash__", id.ir_git_short_hash));
  NPU_TRY(add_text(module, "__ir_build_timestamp__", id.ir_build_timestamp));
  NPU_TRY(py::add_function<kFullVersion>(module));
  NPU_TRY(py::add_function<kCompilerVersion>(module));
  NPU_TRY(py::add_function<kCompilerGitShortHash>(module));
  NPU_TRY(py::add_function<kCompile>(module));
  NPU_TRY(py::add_function<kCompileFromPath>(module));
  NPU_TRY(py::add_function<kCheckNorvaneIr>(module));
  NPU_TRY(py::add_function<kCreateLlmConfig>(module));
  NPU_TRY(py::add_function<kCreateVisionConfig>(module));
  NPU_TRY(py::add_function<kCreateDefaultConfig>(module));
  PyObject* compiled_graph = NPU_TRY(npu::compile_api::compiled_graph_type());
  // The type comes as a plain pointer whose reference is not handed over, so it is wrapped with
  // borrow; treating it as owned would give up a reference this function never took.
  NPU_TRY(py::add_member(module, "CompiledGraph", py::PyRef::borrow(compiled_graph)));
  return {};
}

// Ties the module's name and doc string to fill, which is handed over as a pointer and is not
// called here.
py::ModuleSlot slot("native_compiler",
                    "Provides high-level Python APIs to access Norvane's NPUs and its ecosystem.", &fill);

}  // namespace

// PyInit_native_compiler in bindings/init declares this function by name with C linkage and
// returns its result, so a rename must be made on both sides.
NPU_PY_EXPORT PyObject* npu_native_compiler_init() { return slot.init(); }
