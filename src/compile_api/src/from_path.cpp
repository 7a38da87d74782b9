/*
 * Compiles a model file into a CompiledGraph for Python, and tells whether serialized IR bytes are
 * of a named kind. For a compile, the Python arguments are first converted into a FromPathCall;
 * then the model is read, source and target formats are checked, and the compiler arguments are
 * filled in. run_compile does the work, and its result is wrapped together with the dump tag.
 * Dumping adds a scratch directory, which must outlive the compile.
 */
#include "npu/compile_api/from_path.hpp"

#include "arguments.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "npu/base/fields.hpp"
#include "npu/bridge/compile_args.hpp"
#include "npu/compile_api/compiled_graph.hpp"
#include "npu/compile_api/options.hpp"
#include "npu/compiler/compile.hpp"
#include "npu/compiler/files.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::compile_api {
namespace {

namespace py = pyboundary;
using base::Result;
using bridge::IrKind;
using bridge::ModelFormat;
using py::PyRef;

// The positions of kCompileFromPathParams.
enum FromPathParam : std::size_t {
  kModelPath,
  kFromPathTargetNpu,
  kFromPathTargetIr,
  kFromPathConfig,
  kFromPathVerbose,
  kFromPathEnableCache,
  kFromPathOnlyCpuTasks,
  kFromPathLowerOnlyEinsumByDpe,
  kFromPathDumpTag,
  kFromPathDumpPath,
  kFromPathDumpLir,
  kFromPathParamCount,
};
// Catches a parameter added on one side only. It cannot see a changed order, so the enum and the
// table must be kept in step by hand.
static_assert(std::size(kCompileFromPathParams) == kFromPathParamCount);

// The arguments of one call, converted; objects are borrowed from the call.
struct FromPathCall {
  std::string model_path;
  std::string target_npu = "sarovind";
  // Kept beside the text because lower_case needs the original object as well.
  PyObject* target_ir_object = nullptr;  // null: the default
  std::string target_ir = "edf";
  PyObject* config = nullptr;  // a dict, or null
  bool verbose = false;
  bool enable_cache = false;
  bool only_cpu_tasks = false;
  std::optional<std::uint64_t> lower_only_einsum_by_dpe;
  std::optional<std::string> dump_tag;
  std::optional<std::string> dump_path;
  bool dump_lir = true;
};

Result<FromPathCall> convert_from_path_arguments(const py::Arguments& args) {
  const ArgumentReader read(args, kCompileFromPathParams);
  FromPathCall call;
  NPU_TRY(read.text(kModelPath, call.model_path));
  NPU_TRY(read.text(kFromPathTargetNpu, call.target_npu));
  // When the argument is absent both fields keep their defaults, and the later lower-casing is
  // skipped, as "edf" is lower case already.
  if (args[kFromPathTargetIr] != nullptr) {
    call.target_ir_object = args[kFromPathTargetIr];
    NPU_TRY(read.text(kFromPathTargetIr, call.target_ir));
  }
  NPU_TRY(read.optional_dict(kFromPathConfig, call.config));
  NPU_TRY(read.switch_value(kFromPathVerbose, call.verbose));
  NPU_TRY(read.switch_value(kFromPathEnableCache, call.enable_cache));
  NPU_TRY(read.switch_value(kFromPathOnlyCpuTasks, call.only_cpu_tasks));
  NPU_TRY(read.optional_u64(kFromPathLowerOnlyEinsumByDpe, call.lower_only_einsum_by_dpe));
  NPU_TRY(read.optional_text(kFromPathDumpTag, call.dump_tag));
  NPU_TRY(read.optional_text(kFromPathDumpPath, call.dump_path));
  NPU_TRY(read.switch_value(kFromPathDumpLir, call.dump_lir));
  return call;
}

// "Some(Lir)", "None".
std::string optional_format_text(std::optional<ModelFormat> format) {
  return format ? fmt::format("Some({})", base::enum_name(*format)) : std::string("None");
}

// The compile and the dump collection, with the scratch directory (when
// dumping) removed at the end whatever happens.
Result<compiler::OutputIr> run_compile(const FromPathCall& call, bridge::CompileArgs& args,
                                       const bridge::ModelRecord& model, compiler::ScratchDir* scratch) {
  // Going through LIR needs a DFG source, an EDF target, both dump settings and dump_lir. With the
  // tag "m" the intermediate LIR is named "m.lir". In every other case the model is compiled in
  // one step.
  const bool two_steps = model.format == ModelFormat::Dfg && call.target_ir == "edf" && call.dump_path &&
                         call.dump_tag && call.dump_lir;
  compiler::OutputIr output =
      two_steps ? NPU_TRY(compiler::compile_through_lir(args, model,
                                                        compiler::join_path(*call.dump_path, *call.dump_tag + ".lir"),
                                                        &py::check_signals))
                : NPU_TRY(compiler::compile_model(args, model, &py::check_signals));
  if (const auto* edf = output.get_if<compiler::OutputIr::Edf>()) compiler::log_edf_stats(edf->value);
  // Reached only after a successful compile: an error above returns first, and then no dumps are
  // collected.
  if (call.dump_path) NPU_TRY(compiler::collect_bridge_dumps(call.dump_tag, scratch, call.dump_path));
  return output;
}

Result<PyRef> compile_from_path_call(FromPathCall call) {
  NPU_TRY(check_path_text(call.model_path));
  bridge::ModelRecord model = NPU_TRY(bridge::read_model_file(call.model_path, &py::check_signals));
  // An empty format differs from both values and is refused here too, which is why `*model.format`
  // can be read further down.
  if (model.format != ModelFormat::Dfg && model.format != ModelFormat::Lir)
    return base::Unexpected(base::value_error(fmt::format("Only DFG and LIR are supported as the source format {}",
                                                          optional_format_text(model.format))));
  if (call.target_ir_object != nullptr) call.target_ir = NPU_TRY(lower_case(call.target_ir_object, call.target_ir));
  NPU_TRY(check_target_ir(call.target_ir));
  // "fx" and "dfg+edf" name no model format: nothing to compile to.
  if (call.target_ir == "fx" || call.target_ir == "dfg+edf")
    return base::Unexpected(base::value_error(fmt::format("invalid target_ir: {}", call.target_ir)));
  // This lookup has no error result, so names without a model format must be turned away before
  // it.
  const ModelFormat target = bridge::model_format_from_name(call.target_ir);
  // Compares enumerator values, so the order in which ModelFormat declares them decides which
  // conversions are accepted. Equal formats pass.
  if (*model.format > target)
    return base::Unexpected(base::value_error(
        fmt::format("cannot compile {} -> {}", optional_format_text(model.format), base::enum_name(target))));
  // Only a path without a tag is refused, so every later block guarded by dump_path may read the
  // tag. A tag alone triggers no dump but still ends up in the result.
  if (call.dump_path && !call.dump_tag)
    return base::Unexpected(
        py::runtime_error_message(base::Error("both dump_prefix and dump_path must be set together.")));
  if (call.dump_path) {
    NPU_TRY(check_path_text(*call.dump_tag));
    NPU_TRY(create_dump_dir(*call.dump_path));
  }

  const IrKind kind = NPU_TRY(bridge::ir_kind_from_name(call.target_ir));
  bridge::CompileArgs args = bridge::CompileArgs::create();
  args.set_target_npu(call.target_npu);
  args.set_target_ir(kind);
  args.verbose = call.verbose;
  args.options.set_enable_cache(call.enable_cache);
  if (call.config != nullptr) {
    base::YamlValue options = NPU_TRY(convert_config(call.config));
    // The dump has to come before the next line, which moves the options away.
    if (call.dump_path) NPU_TRY(write_config_dump(*call.dump_path, *call.dump_tag, options));
    args.set_config(std::move(options));
  }
  // Declared at this level so that the directory exists until the function returns; `args` holds
  // its path and run_compile gets a pointer to it.
  std::optional<compiler::ScratchDir> scratch;
  if (call.dump_path) {
    auto made = compiler::ScratchDir::create();
    if (!made)
      return base::Unexpected(py::runtime_error_message(
          base::Error(fmt::format("fail to create a directory: {}", made.error().message()))));
    scratch.emplace(std::move(*made));
    args.set_temp_dir(scratch->path());
    args.set_graph_dump_path(
        compiler::join_path(*call.dump_path, fmt::format("{}.{}.dot", *call.dump_tag, bridge::ir_kind_name(kind))));
    // Dumping turns verbose on whatever the caller chose, so this must stay after the assignment
    // from `call.verbose`.
    args.verbose = true;
    args.set_log_path(compiler::join_path(*call.dump_path, fmt::format("{}.log", *call.dump_tag)));
    args.set_dump_pe_program(true);
  }
  args.set_skip_aten_kernelization(call.only_cpu_tasks);
  if (call.lower_only_einsum_by_dpe) args.set_lower_only_einsum_by_dpe(*call.lower_only_einsum_by_dpe);

  // The result is not unwrapped with NPU_TRY, because a compile error must first pass through
  // python_facing.
  auto output = run_compile(call, args, model, scratch ? &*scratch : nullptr);
  if (!output) return base::Unexpected(python_facing(output.error()));
  // The tag is moved out of `call` here, so nothing after this may read it.
  return create_compiled_graph(
      compiler::CompiledIr{compiler::into_norvane_ir(std::move(*output)), std::move(call.dump_tag)});
}

}  // namespace

// An error that carries a FailureMark becomes a Python runtime error; any other error is returned
// unchanged and keeps its own type.
base::Error python_facing(const base::Error& error) {
  if (error.payload<compiler::FailureMark>() != nullptr) return py::runtime_error_message(error);
  return error;
}

Result<PyRef> compile_from_path(const py::Arguments& args) {
  return compile_from_path_call(NPU_TRY(convert_from_path_arguments(args)));
}

Result<serial::NorvaneIr> decode_ir_bytes(std::span<const std::uint8_t> bytes) {
  auto ir = serial::NorvaneIr::from_bytes(bytes);
  if (!ir) return base::Unexpected(base::value_error(ir.error().message()));
  return std::move(*ir);
}

// An unknown kind name is a value error, while a known kind that does not match is simply false.
// Ldfg, Cdfg and Gir are valid names, but the answer for them is false whatever the IR holds.
Result<bool> ir_is_of_kind(const serial::NorvaneIr& ir, std::string_view ir_kind) {
  auto kind = bridge::ir_kind_from_name(ir_kind);
  if (!kind) return base::Unexpected(base::value_error(kind.error().message()));
  switch (*kind) {
    case IrKind::Dfg:
      return ir.is<serial::NorvaneIr::Dfg>();
    case IrKind::Lir:
      return ir.is<serial::NorvaneIr::Lir>();
    case IrKind::Edf:
      return ir.is<serial::NorvaneIr::Edf>();
    case IrKind::Ldfg:
    case IrKind::Cdfg:
    case IrKind::Gir:
      return false;
  }
  // Reached only if the value is none of the enumerators. The switch has no default, so compilers
  // can warn when a new kind is not handled.
  return false;
}

Result<bool> check_ir_bytes(std::span<const std::uint8_t> bytes, std::string_view ir_kind) {
  // The name is checked before the bytes are decoded, so when both are bad the error is about the
  // name. ir_is_of_kind looks the name up again for the comparison itself.
  auto kind = bridge::ir_kind_from_name(ir_kind);
  if (!kind) return base::Unexpected(base::value_error(kind.error().message()));
  const serial::NorvaneIr ir = NPU_TRY(decode_ir_bytes(bytes));
  return ir_is_of_kind(ir, ir_kind);
}

Result<PyRef> check_norvane_ir(const py::Arguments& args) {
  const std::span<const std::uint8_t> bytes = NPU_TRY(py::extract_bytes(args[0], "model"));
  const std::string ir_kind = NPU_TRY(py::extract_str(args[1], "ir_kind"));
  // Bytes that cannot be decoded raise an error instead of giving False; False means a readable IR
  // of another kind.
  return py::new_bool(NPU_TRY(check_ir_bytes(bytes, ir_kind)));
}

}  // namespace npu::compile_api
