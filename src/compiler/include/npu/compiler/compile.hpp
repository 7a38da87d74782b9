// Compiling through the bridge: the one entry every compile road takes
// (`compile_via_bridge`), the IR it hands back (`OutputIr`), the two-step run
// with its ".lir" dump, the LIR-to-EDF compile of compiled IR handed back in,
// and the collection of the files a bridge run leaves in its scratch
// directory. Python-free; the compile API turns the reports into Python
// exceptions.
//
// Reports. Those marked with `FailureMark` carry the whole message the user
// reads ("fail to compile: Out of SRAM", "unexpected IR"); the compile API
// raises them as RuntimeError with the message alone. Reports with an
// `OsError` payload are OS errors (a scratch file that cannot be copied).
// Anything else (the caller's interrupt check, say) is passed on unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/yaml.hpp"
#include "npu/bridge/compile_args.hpp"
#include "npu/bridge/process.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace npu::compiler {

class ScratchDir;

// Marks a report whose message is all the user reads.
struct FailureMark {};
base::Error failure(std::string message, std::source_location location = std::source_location::current());

// A compiled IR with its label: the value a CompiledGraph holds and the
// payload of a compiled-IR capsule.
struct CompiledIr {
  serial::NorvaneIr ir;
  std::optional<std::string> tag;
};

namespace output_variants {
using Edf = base::Newtype<"Edf", lir::Edf>;
using Lir = base::Newtype<"Lir", lir::Lir>;
using Dfg = base::Newtype<"Dfg", ir::Graph>;
}  // namespace output_variants

// The IR a compile produced.
struct OutputIr : base::Union<output_variants::Edf, output_variants::Lir, output_variants::Dfg> {
  using Union::Union;
  using Edf = output_variants::Edf;
  using Lir = output_variants::Lir;
  using Dfg = output_variants::Dfg;
};

// The bytes of `ir` as a model buffer, written in place; a failure is "fail
// to serialize: <message>" (FailureMark).
base::Result<bridge::ModelData> ir_model_bytes(const serial::NorvaneIr& ir);

// Dfg, Lir and Edf keep their variant and payload (moved); LoweredDfg,
// ClusteredDfg and ResourceLir, which a bridge may answer with, fail with
// "ldfg must be handled before here" (cdfg, rlir).
base::Result<OutputIr> compiled_ir_from_output(serial::NorvaneIr ir);
// The NorvaneIr of the same variant (moved).
serial::NorvaneIr into_norvane_ir(OutputIr output);

// Asks the bridge for its version, then sends the one model with `args` and
// reads the returned IR. A requested kind other than "lir" or "edf" aborts
// ("not yet implemented: Not supported target ir: dfg") before any process
// starts; a model list without exactly one model aborts. Bytes that do not
// read as IR log the read error at ERROR (target "norvane_compiler::api")
// and give IncompatibleCompiler: this build's IR version "#" IR revision
// required, the bridge's build time "#" revision found. Bridge failures are
// reports with the BridgeError payload.
base::Result<OutputIr> compile_via_bridge(const bridge::CompileArgs& args, std::span<const bridge::ModelRecord> models,
                                          bridge::InterruptCheck check = nullptr);

// `compile_via_bridge` of one model; a bridge failure becomes "fail to
// compile: <display text>" (FailureMark), an interrupt is passed on.
base::Result<OutputIr> compile_model(const bridge::CompileArgs& args, const bridge::ModelRecord& model,
                                     bridge::InterruptCheck check = nullptr);

// The same two for a request already framed around its one model
// (`bridge::ModelFrame`, the model written in place): the same steps in the
// same order, the framed request sent as it is.
base::Result<OutputIr> compile_framed_via_bridge(const bridge::CompileArgs& args, std::string framed,
                                                 bridge::InterruptCheck check = nullptr);
base::Result<OutputIr> compile_framed_model(const bridge::CompileArgs& args, std::string framed,
                                            bridge::InterruptCheck check = nullptr);

// The two-step run: `model` compiled to an LIR (`args` asks for "lir"), the
// LIR written to bytes and to `lir_dump_path` (created or truncated), those
// same bytes compiled to an EDF (`args` asks for "edf" again); the bytes are
// written straight into the second request's frame, the dump from there.
// Failures: "fail to compile: ..." of either step, "unexpected IR" when the first step
// gives no LIR, "fail to serialize: <message>", "fail to dump out a lir into
// <path>: <OS error>"; the dump is not written when the first step fails.
base::Result<OutputIr> compile_through_lir(bridge::CompileArgs& args, const bridge::ModelRecord& model,
                                           const std::string& lir_dump_path, bridge::InterruptCheck check = nullptr);

// A model written by `write` into the storage it is given (of the
// envelope's size) and compiled: straight into the request's frame, or,
// where the request's fields fail their check, into bytes of its own sent
// with `format` the ordinary way (which reports the fields after the
// version query). A failure of `write` is returned as it is, before any
// process starts.
using ModelWriter = std::function<base::Result<void>(const serial::NorvaneIr::Allocate& allocate)>;
base::Result<OutputIr> compile_written_model(const bridge::CompileArgs& args, const ModelWriter& write,
                                             bridge::ModelFormat format, bridge::InterruptCheck check = nullptr);

// The two-step run for a model written by `write` as compile_written_model
// writes it into the first request.
base::Result<OutputIr> compile_written_through_lir(bridge::CompileArgs& args, const ModelWriter& write,
                                                   bridge::ModelFormat format, const std::string& lir_dump_path,
                                                   bridge::InterruptCheck check = nullptr);

// The INFO event "Edf stats: cpu tasks: C, npu_tasks: N" (target
// "norvane_compiler_python::compiler").
void log_edf_stats(const lir::Edf& edf);

// Compiles LIR bytes to an EDF: a request for "edf" with `target_npu`,
// `verbose`, `enable_cache` and `config` only (no dump field, no environment
// entry), or `complete` when given. A result other than an EDF aborts
// ("internal error: entered unreachable code: compile to edf doesn't result
// in edf"). Logs the EDF's stats; the result carries `dump_tag`.
struct BinaryCompile {
  std::string target_npu = "sarovind";
  const base::YamlValue* config = nullptr;
  bool verbose = false;
  bool enable_cache = false;
  std::optional<std::string> dump_tag = std::nullopt;
  const bridge::CompileArgs* complete = nullptr;
};
base::Result<CompiledIr> compile_binary_ir(bridge::ModelData lir_bytes, const BinaryCompile& options,
                                           bridge::InterruptCheck check = nullptr);

// Copies every file the bridge left in `scratch` to the dump directory
// joined with `dump_tag` "." name (content and permission bits, replacing a
// file there), in listing order, then removes the scratch directory, also
// after a failure. Without a scratch directory it does nothing. Failures:
// "fail to list the ir graphs: <OS error>" (FailureMark); a file that cannot
// be read or copied, a subdirectory included: its OS error; a name that is
// not UTF-8 aborts ("invalid UTF-8 encoding").
base::Result<void> collect_bridge_dumps(std::optional<std::string_view> dump_tag, ScratchDir* scratch,
                                        std::optional<std::string_view> dump_dir);

}  // namespace npu::compiler
