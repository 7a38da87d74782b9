/*
 * Collects what a compile needs: the names of IR kinds and model formats, the loading of models
 * from memory or a path, and the chained setters of `CompileArgs`. The setters feed three places:
 * the options message, the separate `log_path`, `temp_dir` and `config` values, and the
 * environment entries for the bridge process. Some values are checked at once and others only when
 * the request is built.
 */
#include "npu/bridge/compile_args.hpp"

#include <array>

#include <fmt/format.h>

#include "npu/base/files.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/utf8.hpp"

namespace npu::bridge {
namespace {

// The position is the enumerator's value, cast both ways below, so the order must match `IrKind`.
constexpr std::array<std::string_view, 6> kIrKindNames = {"dfg", "ldfg", "cdfg", "gir", "lir", "edf"};
// Indexed by `ModelFormat` in the same way; a new format needs its name at the matching place.
constexpr std::array<std::string_view, 4> kModelFormatNames = {"onnx", "dfg", "lir", "edf"};

// The text after the last "." of the file name; none for a name whose only
// "." is its first character, or without any.
std::optional<std::string_view> extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "a/b.onnx/" gives the name "b.onnx" and the extension
  // "onnx".
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this, the second dot of ".." would count as the start of an empty extension.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A name that ends in a dot, such as "model.", gives an empty text rather than none.
  return name.substr(dot + 1);
}

// The match is case-sensitive. Other extensions, "edf" included, leave the format unset and are
// not an error.
std::optional<ModelFormat> format_of_path(std::string_view path) {
  const std::optional<std::string_view> ext = extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "onnx") return ModelFormat::Onnx;
  if (*ext == "dfg") return ModelFormat::Dfg;
  if (*ext == "lir") return ModelFormat::Lir;
  return std::nullopt;
}

}  // namespace

std::string_view ir_kind_name(IrKind kind) { return kIrKindNames.at(static_cast<std::size_t>(kind)); }

base::Result<IrKind> ir_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kIrKindNames.size(); ++i)
    if (kIrKindNames[i] == name) return static_cast<IrKind>(i);
  return base::Unexpected(base::Error("Matching variant not found"));
}

std::string_view model_format_name(ModelFormat format) {
  return kModelFormatNames.at(static_cast<std::size_t>(format));
}

// Panics on an unknown name, unlike `ir_kind_from_name`, which returns an error.
ModelFormat model_format_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModelFormatNames.size(); ++i)
    if (kModelFormatNames[i] == name) return static_cast<ModelFormat>(i);
  base::panic("called `Result::unwrap()` on an `Err` value: VariantNotFound");
}

base::Result<ModelRecord> read_model_file(const ModelSource& source, InterruptCheck check) {
  // Data already in memory has no path to take a format from.
  if (const auto* data = std::get_if<ModelData>(&source)) return ModelRecord{*data, std::nullopt};
  const std::string& path = std::get<std::string>(source);
  // System calls end a path at its first NUL, so such a path would open a different file than the
  // one named.
  if (path.find('\0') != std::string::npos)
    return base::Unexpected(base::Error("file name contained an unexpected NUL byte"));
  std::vector<std::uint8_t> bytes;
  // The callback sizes the buffer once the reader tells the size, and the file is read straight
  // into it.
  NPU_TRY(base::read_regular_file(path, check, [&](std::size_t size) {
    bytes.resize(size);
    return std::span<std::uint8_t>(bytes);
  }));
  return ModelRecord{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), format_of_path(path)};
}

ModelRecord model_from_bytes(std::vector<std::uint8_t> bytes, ModelFormat format) {
  return ModelRecord{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), format};
}

proto::CompileOptions new_compile_options() {
  proto::CompileOptions options;
  options.set_target_ir("edf");
  options.set_enable_cache(true);
  return options;
}

CompileArgs CompileArgs::create() {
  CompileArgs args;
  args.options = new_compile_options();
  return args;
}

CompileArgs& CompileArgs::set_target_ir(IrKind kind) {
  options.set_target_ir(std::string(ir_kind_name(kind)));
  return *this;
}

CompileArgs& CompileArgs::set_target_npu(std::string npu) {
  options.set_target_npu(std::move(npu));
  return *this;
}

// Panics on a path that is not UTF-8, because it goes directly into the options message.
// `log_path` and `temp_dir` are stored as given, and `RequestFields::of` returns an error for them
// later.
CompileArgs& CompileArgs::set_graph_dump_path(std::string path) {
  if (!base::is_valid_utf8(path)) base::panic("path is not encoded in UTF-8");
  options.set_graph_dump_path(std::move(path));
  return *this;
}

CompileArgs& CompileArgs::set_log_path(std::string path) {
  log_path = std::move(path);
  return *this;
}

CompileArgs& CompileArgs::set_temp_dir(std::string_view path) {
  temp_dir = std::string(path);
  return *this;
}

CompileArgs& CompileArgs::set_config(base::YamlValue value) {
  config = std::move(value);
  return *this;
}

// Writes an entry for false too, so it overrides a value in the inherited environment.
CompileArgs& CompileArgs::set_skip_aten_kernelization(bool skip) {
  env.insert_or_assign(std::string(kSkipAtenKernelization), skip ? "true" : "false");
  return *this;
}

CompileArgs& CompileArgs::set_lower_only_einsum_by_dpe(std::uint64_t value) {
  env.insert_or_assign(std::string(kLowerOnlyEinsumByDpe), fmt::format("{}", value));
  return *this;
}

// False removes the entry instead of writing "0", so a value the caller's environment has for this
// variable still reaches the bridge.
CompileArgs& CompileArgs::set_dump_pe_program(bool dump) {
  if (dump) {
    env.insert_or_assign(std::string(kDumpPeProgram), std::string("1"));
  } else if (auto it = env.find(kDumpPeProgram); it != env.end()) {
    env.erase(it);
  }
  return *this;
}

std::string compiler_config_yaml(const base::YamlValue& config) { return base::emit_yaml(config); }

}  // namespace npu::bridge
