/*
 * Runs a model through the compiler bridge and hands the reply back as an `OutputIr`, or as a
 * `CompiledIr` for the binary path. A model arrives as a record, as a ready frame, or through a
 * writer that fills a frame in place; these routes all check the target kind, query the bridge's
 * version, send the request and parse the reply in `read_output`. The two-step run compiles to
 * LIR, dumps it, then sends that LIR back for an EDF, changing the caller's `args` on the way.
 * Failures travel as `Result` values, while broken preconditions go to assertions and panics.
 */
#include "npu/compiler/compile.hpp"

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/log.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/utf8.hpp"
#include "npu/bridge/client.hpp"
#include "npu/bridge/error.hpp"
#include "npu/compiler/build_identity.hpp"
#include "npu/compiler/files.hpp"

namespace npu::compiler {
namespace {

using base::Result;

// Log targets: an unreadable reply is logged under the first, the EDF task counts under the
// second.
constexpr std::string_view kApiTarget = "norvane_compiler::api";
constexpr std::string_view kPythonCompilerTarget = "norvane_compiler_python::compiler";

// The kind names of the NorvaneIr variants, in variant order.
constexpr std::string_view kIrNames[] = {"dfg", "ldfg", "cdfg", "lir", "rlir", "edf"};

// The index is used unchecked, so `kIrNames` needs one name for each variant in the same order;
// index 3, for instance, gives "lir".
std::string_view ir_name(const serial::NorvaneIr& ir) { return kIrNames[ir.index()]; }

// A request that names no target counts as "edf" and so passes the kind check.
std::string_view requested_kind(const bridge::CompileArgs& args) {
  return args.options.has_target_ir() ? std::string_view(args.options.target_ir()) : std::string_view("edf");
}

}  // namespace

// The `FailureMark` payload sets these errors apart from those carrying a `BridgeError`, so
// `with_failure_text` passes them on without a second prefix.
base::Error failure(std::string message, std::source_location location) {
  return base::Error::with_payload(std::move(message), FailureMark{}, location);
}

Result<bridge::ModelData> ir_model_bytes(const serial::NorvaneIr& ir) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  // The serializer announces its size first and then fills the span it gets back, so the vector is
  // sized once and must not be resized while the span is in use.
  auto written = ir.write_bytes([&](std::uint64_t size) -> Result<std::span<std::uint8_t>> {
    bytes->resize(base::strict_narrow<std::size_t>(size));
    return std::span<std::uint8_t>(*bytes);
  });
  if (!written) return base::Unexpected(failure(fmt::format("fail to serialize: {}", written.error().message())));
  return bytes;
}

// Takes the IR by value so that the payload can be moved out. An "rlir" reply matches none of the
// three kinds and yields the error "rlir must be handled before here".
Result<OutputIr> compiled_ir_from_output(serial::NorvaneIr ir) {
  if (auto* edf = ir.get_if<serial::NorvaneIr::Edf>()) return OutputIr::Edf{std::move(edf->value)};
  if (auto* lir = ir.get_if<serial::NorvaneIr::Lir>()) return OutputIr::Lir{std::move(lir->value)};
  if (auto* dfg = ir.get_if<serial::NorvaneIr::Dfg>()) return OutputIr::Dfg{std::move(dfg->value)};
  // The bridge's reply, read: another level is its fault, not ours.
  return base::Unexpected(failure(fmt::format("{} must be handled before here", ir_name(ir))));
}

// The reverse of `compiled_ir_from_output`. Dfg is what remains after the two tests, so a new
// `OutputIr` alternative needs its own test above the last line.
serial::NorvaneIr into_norvane_ir(OutputIr output) {
  if (auto* edf = output.get_if<OutputIr::Edf>()) return serial::NorvaneIr::Edf{std::move(edf->value)};
  if (auto* lir = output.get_if<OutputIr::Lir>()) return serial::NorvaneIr::Lir{std::move(lir->value)};
  return serial::NorvaneIr::Dfg{std::move(output.get<OutputIr::Dfg>().value)};
}

namespace {

// The kind check that comes before any process starts.
void check_requested_kind(const bridge::CompileArgs& args) {
  // Only an LIR or an EDF can be asked for; an IR kind outside the six is
  // left to bridge_compile's own abort.
  const std::string_view kind = requested_kind(args);
  if (auto parsed = bridge::ir_kind_from_name(kind);
      parsed && *parsed != bridge::IrKind::Lir && *parsed != bridge::IrKind::Edf)
    base::todo(fmt::format("Not supported target ir: {}", kind));
}

// The IR the bridge returned, read.
Result<OutputIr> read_output(const bridge::proto::GetVersionResponse& version, bridge::BridgeOutput output,
                             std::size_t model_count) {
  auto ir = serial::NorvaneIr::from_bytes(
      {reinterpret_cast<const std::uint8_t*>(output.output.data()), output.output.size()});
  // Swapping with an empty string gives the buffer's memory back, which `clear()` need not do. It
  // has to follow the parse, which reads this buffer, and it requires that `ir` keeps no view into
  // it.
  std::string().swap(output.output);
  if (!ir) {
    NPU_LOG_ERROR(kApiTarget, "failed to deserialize NorvaneIR: {}", ir.error().message());
    const BuildIdentity& id = build_identity();
    // A reply that cannot be parsed is reported as a version mismatch, naming this build's IR
    // version and hash beside the bridge's build time and revision. The parse error itself goes
    // only to the log.
    return base::Unexpected(bridge::BridgeError::incompatible_compiler(
                                fmt::format("{}#{}", id.ir_version, id.ir_git_short_hash),
                                fmt::format("{}#{}", version.build_time(), version.git_revision()))
                                .to_error());
  }
  // Checked after the parse because the message names the IR kind. A count of 0 fails here just as
  // 2 does.
  NPU_ASSERT_EQ(model_count, std::size_t{1},
                fmt::format("{} doesn't support multiple models in a single request", ir_name(*ir)));
  return compiled_ir_from_output(std::move(*ir));
}

// Replaces an error that carries a `BridgeError` by a plain failure with the prefix "fail to
// compile: ". The cause survives only as text, so callers of the wrapped functions can no longer
// query the `BridgeError` payload.
Result<OutputIr> with_failure_text(Result<OutputIr> output) {
  if (!output && output.error().payload<bridge::BridgeError>() != nullptr)
    return base::Unexpected(failure(fmt::format("fail to compile: {}", output.error().message())));
  return output;
}

}  // namespace

Result<OutputIr> compile_via_bridge(const bridge::CompileArgs& args, std::span<const bridge::ModelRecord> models,
                                    bridge::InterruptCheck check) {
  check_requested_kind(args);
  // The version comes before the compile request because `read_output` needs it to explain an
  // unreadable reply. If the query fails, no model is sent.
  const bridge::proto::GetVersionResponse version = NPU_TRY(bridge::query_compiler_version(check));
  bridge::BridgeOutput output = NPU_TRY(bridge::bridge_compile(args, models, check));
  return read_output(version, std::move(output), models.size());
}

Result<OutputIr> compile_framed_via_bridge(const bridge::CompileArgs& args, std::string framed,
                                           bridge::InterruptCheck check) {
  check_requested_kind(args);
  const bridge::proto::GetVersionResponse version = NPU_TRY(bridge::query_compiler_version(check));
  bridge::BridgeOutput output = NPU_TRY(bridge::send_compile(args, std::move(framed), check));
  // A frame is taken to hold a single model, hence the fixed 1, which satisfies the count check in
  // `read_output`.
  return read_output(version, std::move(output), 1);
}

Result<OutputIr> compile_model(const bridge::CompileArgs& args, const bridge::ModelRecord& model,
                               bridge::InterruptCheck check) {
  // The span covers the caller's record in place, so the model count is 1.
  return with_failure_text(compile_via_bridge(args, std::span(&model, 1), check));
}

Result<OutputIr> compile_framed_model(const bridge::CompileArgs& args, std::string framed,
                                      bridge::InterruptCheck check) {
  return with_failure_text(compile_framed_via_bridge(args, std::move(framed), check));
}

namespace {

// The second step of the two-step run, from the first step's output.
Result<OutputIr> lir_to_edf(bridge::CompileArgs& args, OutputIr first, const std::string& lir_dump_path,
                            bridge::InterruptCheck check) {
  auto* lir = first.get_if<OutputIr::Lir>();
  // The first step asked for an LIR, but `compiled_ir_from_output` also lets an EDF or a DFG
  // through, so the kind is tested again.
  if (lir == nullptr) return base::Unexpected(failure("unexpected IR"));
  // Must come before the frame is created, since the frame is built from `args`. The caller's
  // `args` keep this target afterwards.
  args.set_target_ir(bridge::IrKind::Edf);
  // The LIR's bytes are written straight into the second request's frame,
  // and the dump from there. (The fields passed their check in the first
  // step; should they not, the bytes go the ordinary way.)
  auto frame = bridge::ModelFrame::create(args);
  // `bytes` views the LIR inside either the frame or `copied`, so both owners live outside the
  // block below.
  std::span<const std::uint8_t> bytes;
  bridge::ModelData copied;
  {
    // `program` lives only in this block, so the LIR structure is gone before the second
    // compilation starts and only its bytes remain.
    const serial::NorvaneIr program = serial::NorvaneIr::Lir{std::move(lir->value)};
    if (frame) {
      auto written = program.write_bytes([&](std::uint64_t size) -> Result<std::span<std::uint8_t>> {
        std::span<std::uint8_t> room = frame->allocate(size);
        // Remembers where the frame put the LIR, so that the dump can read it without serializing
        // again.
        bytes = room;
        return room;
      });
      if (!written)
        return base::Unexpected(failure(fmt::format("fail to serialize: {}", written.error().message())));
    } else {
      copied = NPU_TRY(ir_model_bytes(program));
      bytes = *copied;
    }
  }
  // The dump must precede `frame->take()` and the move of `copied`, since `bytes` points into
  // them. It also leaves the LIR on disk when the second step fails, and a failed dump ends the
  // run before that step.
  if (auto written = write_file(lir_dump_path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}); !written)
    return base::Unexpected(
        failure(fmt::format("fail to dump out a lir into {}: {}", lir_dump_path, written.error().message())));
  if (frame) return compile_framed_model(args, frame->take(), check);
  return compile_model(args, bridge::ModelRecord{std::move(copied), bridge::ModelFormat::Lir}, check);
}

}  // namespace

Result<OutputIr> compile_through_lir(bridge::CompileArgs& args, const bridge::ModelRecord& model,
                                     const std::string& lir_dump_path, bridge::InterruptCheck check) {
  // Overwrites whatever target the caller had set. If the first step fails, `args` still asks for
  // an LIR and no dump is written.
  args.set_target_ir(bridge::IrKind::Lir);
  OutputIr first = NPU_TRY(compile_model(args, model, check));
  return lir_to_edf(args, std::move(first), lir_dump_path, check);
}

Result<OutputIr> compile_written_model(const bridge::CompileArgs& args, const ModelWriter& write,
                                       bridge::ModelFormat format, bridge::InterruptCheck check) {
  if (auto frame = bridge::ModelFrame::create(args)) {
    // The writer fills its room inside the request frame, which spares a copy of the model. Its
    // own error is returned as it is, without the "fail to compile" prefix.
    NPU_TRY(write([&](std::uint64_t size) -> Result<std::span<std::uint8_t>> { return frame->allocate(size); }));
    return compile_framed_model(args, frame->take(), check);
  }
  // Fields that fail their check go the ordinary way, which reports them
  // after the version query.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  NPU_TRY(write([&](std::uint64_t size) -> Result<std::span<std::uint8_t>> {
    bytes->resize(base::strict_narrow<std::size_t>(size));
    return std::span<std::uint8_t>(*bytes);
  }));
  // `format` is used only here; the frame path passes none.
  return compile_model(args, bridge::ModelRecord{std::move(bytes), format}, check);
}

Result<OutputIr> compile_written_through_lir(bridge::CompileArgs& args, const ModelWriter& write,
                                             bridge::ModelFormat format, const std::string& lir_dump_path,
                                             bridge::InterruptCheck check) {
  args.set_target_ir(bridge::IrKind::Lir);
  // `write` runs only for this first step; the second one takes its input from the LIR that came
  // back.
  OutputIr first = NPU_TRY(compile_written_model(args, write, format, check));
  return lir_to_edf(args, std::move(first), lir_dump_path, check);
}

void log_edf_stats(const lir::Edf& edf) {
  NPU_LOG_INFO(kPythonCompilerTarget, "Edf stats: cpu tasks: {}, npu_tasks: {}", edf.cpu_task_num(),
               edf.npu_task_num());
}

Result<CompiledIr> compile_binary_ir(bridge::ModelData lir_bytes, const BinaryCompile& options,
                                     bridge::InterruptCheck check) {
  bridge::CompileArgs built;
  // With `complete` given, its arguments are used as they stand and the options for NPU,
  // verbosity, cache and config are ignored; `dump_tag` still applies.
  if (options.complete == nullptr) {
    built = bridge::CompileArgs::create();
    built.set_target_npu(options.target_npu);
    built.set_target_ir(bridge::IrKind::Edf);
    built.verbose = options.verbose;
    built.options.set_enable_cache(options.enable_cache);
    if (options.config != nullptr) built.set_config(*options.config);
  }
  // `args` may refer to `built`, which is therefore declared outside the `if`.
  const bridge::CompileArgs& args = options.complete != nullptr ? *options.complete : built;
  OutputIr output =
      NPU_TRY(compile_model(args, bridge::ModelRecord{std::move(lir_bytes), bridge::ModelFormat::Lir}, check));
  auto* edf = output.get_if<OutputIr::Edf>();
  // `complete` must therefore request an EDF: a reply of another kind is treated as a broken
  // precondition, not as an error to return.
  if (edf == nullptr) base::unreachable("compile to edf doesn't result in edf");
  // The counts are read before the next line moves the EDF out.
  log_edf_stats(edf->value);
  return CompiledIr{serial::NorvaneIr::Edf{std::move(edf->value)}, options.dump_tag};
}

Result<void> collect_bridge_dumps(std::optional<std::string_view> dump_tag, ScratchDir* scratch,
                                  std::optional<std::string_view> dump_dir) {
  // Without a scratch directory there is nothing to collect, and the tag and target directory may
  // be absent. With one, both must be set.
  if (scratch == nullptr) return {};
  // Removes the scratch directory on each return below, including those for a failed listing or
  // copy.
  struct RemoveAtEnd {
    ScratchDir* dir;
    ~RemoveAtEnd() { dir->remove(); }
  } remove_at_end{scratch};
  auto names = list_dir(scratch->path());
  if (!names) return base::Unexpected(failure(fmt::format("fail to list the ir graphs: {}", names.error().message())));
  const std::string_view tag = base::unwrap(dump_tag);
  const std::string_view dir = base::unwrap(dump_dir);
  for (const std::string& name : *names) {
    if (!base::is_valid_utf8(name)) base::panic("invalid UTF-8 encoding");
    // With tag "m", the file "a.dot" becomes "m.a.dot" in `dir`. The first failed copy ends the
    // loop and leaves earlier copies in place; a subdirectory counts as a failure, since
    // `copy_file` refuses it.
    NPU_TRY(copy_file(scratch->path(), name, join_path(dir, fmt::format("{}.{}", tag, name))));
  }
  return {};
}

}  // namespace npu::compiler
