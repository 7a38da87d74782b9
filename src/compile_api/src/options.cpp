/*
 * Checks and converts the compile options that arrive from Python, and writes the config dump. The
 * config travels from a Python object through YAML text to a YamlValue, and back to text for the
 * dump file. Unusable option values are reported as value errors, a failed config write as a
 * runtime error. The functions share no mutable state.
 */
#include "npu/compile_api/options.hpp"

#include <array>

#include <fmt/format.h>

#include "npu/bridge/compile_args.hpp"
#include "npu/compile_api/well_known.hpp"
#include "npu/compiler/files.hpp"
#include "npu/pyboundary/convert.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::compile_api {
namespace {

namespace py = pyboundary;
using compiler::create_dir_all;
using compiler::join_path;
using compiler::write_file;
using py::PyRef;

constexpr std::array<std::string_view, 5> kTargets{"fx", "dfg", "lir", "edf", "dfg+edf"};

}  // namespace

// The comparison is exact, so text must go through lower_case first: "edf" passes, "EDF" is
// refused.
base::Result<void> check_target_ir(std::string_view target_ir) {
  for (std::string_view target : kTargets) {
    if (target == target_ir) return {};
  }
  return base::Unexpected(base::value_error(fmt::format("invalid target_ir: {}", target_ir)));
}

base::Result<std::string> lower_case(PyObject* text, std::string_view utf8) {
  std::string out(utf8);
  bool ascii = true;
  for (char& c : out) {
    // Plain ASCII such as "EDF" becomes "edf" without a call into Python. At the first byte of
    // 0x80 or above the half-converted copy is abandoned, since other letters need Unicode case
    // rules.
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ascii) return out;
  // str.lower of the str itself, whatever a subclass makes of `lower`.
  PyRef lower = NPU_TRY(py::check(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", text)));
  return py::extract_str(lower.get(), {});
}

base::Result<base::YamlValue> convert_config(PyObject* config) {
  PyRef dump_all = NPU_TRY(well_known::dump_all());
  PyRef documents = NPU_TRY(py::check(PyList_New(1)));
  // PyList_SET_ITEM steals a reference, so a new one is taken from the caller's object and
  // released into the list. Without it, destroying the list would drop a reference the caller
  // still owns.
  PyList_SET_ITEM(documents.get(), 0, PyRef::borrow(config).release());
  PyRef dumped = NPU_TRY(py::check(PyObject_CallOneArg(dump_all.get(), documents.get())));
  PyRef text = NPU_TRY(py::check(PyObject_Str(dumped.get())));
  std::string yaml = NPU_TRY(py::extract_str(text.get(), {}));
  auto value = base::parse_yaml(yaml);
  if (!value) return base::Unexpected(base::value_error(fmt::format("fail to convert config: {}", value.error().text())));
  return std::move(*value);
}

std::string config_yaml_text(const base::YamlValue& options) { return bridge::compiler_config_yaml(options); }

base::Result<void> check_path_text(std::string_view path) {
  // System calls read a path up to its first null byte, so "a\0b" would otherwise name the file
  // "a".
  if (path.find('\0') != std::string_view::npos) return base::Unexpected(base::value_error("embedded null byte"));
  return {};
}

base::Result<void> create_dump_dir(std::string_view dump_path) {
  NPU_TRY(check_path_text(dump_path));
  return create_dir_all(dump_path);
}

base::Result<void> write_config_dump(std::string_view dump_path, std::string_view dump_tag,
                                     const base::YamlValue& options) {
  NPU_TRY(check_path_text(dump_tag));
  std::string path = join_path(dump_path, fmt::format("{}{}", dump_tag, kConfigDumpSuffix));
  auto written = write_file(path, config_yaml_text(options));
  if (!written)
    return base::Unexpected(
        py::runtime_error_message(NPU_ERR("fail to write a config file: {}", written.error().message())));
  return {};
}

}  // namespace npu::compile_api
