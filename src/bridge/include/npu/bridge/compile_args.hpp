// What a compile request is made of: IR kinds, model formats and records,
// and the compile arguments with their setters.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/files.hpp"
#include "npu/base/yaml.hpp"
#include "npu/bridge/messages.hpp"

namespace npu::bridge {

// The IR kinds a request may ask for, named "dfg", "ldfg", "cdfg", "gir",
// "lir", "edf".
enum class IrKind : std::uint8_t { Dfg, Ldfg, Cdfg, Gir, Lir, Edf };

std::string_view ir_kind_name(IrKind kind);
// Exactly one of the six names, else "Matching variant not found".
base::Result<IrKind> ir_kind_from_name(std::string_view name);

// The formats of a model handed to the bridge, in this order (a source may
// only be compiled to an equal or later format). Shown by variant name
// (Some(Lir)), parsed by lower-case name.
NPU_ENUM(ModelFormat, std::uint8_t, Onnx, Dfg, Lir, Edf)

std::string_view model_format_name(ModelFormat format);
// "onnx", "dfg", "lir" or "edf"; any other text aborts.
ModelFormat model_format_from_name(std::string_view name);

// A model's content: shared and never changed.
using ModelData = std::shared_ptr<const std::vector<std::uint8_t>>;

struct ModelRecord {
  ModelData data;
  std::optional<ModelFormat> format;
};

// A model source: a file path, or bytes already in memory.
using ModelSource = std::variant<std::string, ModelData>;

// Run while a model file is waited for or read (base::read_regular_file).
using InterruptCheck = base::InterruptCheck;

// In memory: the record shares the bytes and has no format. A file: its
// whole content, the format from its extension ("onnx", "dfg" or "lir"
// exactly; anything else, "edf" included, gives none), or the OS error of
// the read; what is not a regular file is refused before it is read
// (base::read_regular_file, `check` run during waits and long reads).
base::Result<ModelRecord> read_model_file(const ModelSource& source, InterruptCheck check = nullptr);

// A record of `bytes` (moved) in `format`.
ModelRecord model_from_bytes(std::vector<std::uint8_t> bytes, ModelFormat format);

// The environment entries the setters write.
inline constexpr std::string_view kSkipAtenKernelization = "SKIP_ATEN_KERNELIZATION";
inline constexpr std::string_view kLowerOnlyEinsumByDpe = "EXPERIMENTAL_LOWER_ONLY_EINSUM_BY_DPE";
inline constexpr std::string_view kDumpPeProgram = "DUMP_PE_PROGRAM";

using EnvMap = std::map<std::string, std::string, std::less<>>;

// Everything a compile request needs besides its models. Paths are byte
// texts; the request refuses those that are not UTF-8.
struct CompileArgs {
  proto::CompileOptions options;
  bool verbose = false;
  std::optional<std::string> log_path;
  std::optional<std::string> temp_dir;
  // The caller's compiler options as an untyped YAML value.
  std::optional<base::YamlValue> config;
  // Environment entries of the bridge process.
  EnvMap env;

  // target_ir "edf", enable_cache true, verbose false, nothing else.
  static CompileArgs create();

  CompileArgs& set_target_ir(IrKind kind);
  CompileArgs& set_target_npu(std::string npu);
  // Aborts with "path is not encoded in UTF-8" for a path that is not UTF-8.
  CompileArgs& set_graph_dump_path(std::string path);
  CompileArgs& set_log_path(std::string path);
  CompileArgs& set_temp_dir(std::string_view path);
  CompileArgs& set_config(base::YamlValue config);
  CompileArgs& set_skip_aten_kernelization(bool skip);
  CompileArgs& set_lower_only_einsum_by_dpe(std::uint64_t value);
  // true sets the entry to "1"; false removes it.
  CompileArgs& set_dump_pe_program(bool dump);
};

// The initial options of new compile arguments.
proto::CompileOptions new_compile_options();

// The YAML text of a compiler option value, as it is sent and dumped.
std::string compiler_config_yaml(const base::YamlValue& config);

}  // namespace npu::bridge
