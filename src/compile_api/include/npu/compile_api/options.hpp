// The option checks of the compile functions: the target IR, the compiler
// option value made from the caller's dict, and its YAML dump.
#pragma once

#include <string>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/base/yaml.hpp"
#include "npu/pyboundary/python.hpp"

namespace npu::compile_api {

// The suffix of the option dump beside the other dumps.
inline constexpr std::string_view kConfigDumpSuffix = ".config.yaml";

// Exactly "fx", "dfg", "lir", "edf" or "dfg+edf", byte for byte; otherwise
// ValueError "invalid target_ir: <text>".
base::Result<void> check_target_ir(std::string_view target_ir);

// The Unicode lower case of a str whose UTF-8 text is `utf8` (ASCII texts
// without calling into Python).
base::Result<std::string> lower_case(PyObject* text, std::string_view utf8);

// The compiler option value of the caller's dict: yaml.dump_all([config]),
// its str() read as one YAML document, tags and all, no key checked. The
// yaml package's exceptions pass unchanged; a text the reader refuses is
// ValueError "fail to convert config: <reason>". Needs the interpreter lock.
base::Result<base::YamlValue> convert_config(PyObject* config);

// The YAML text of an option value, as it is dumped and sent to the bridge.
std::string config_yaml_text(const base::YamlValue& options);

// Refuses a path holding a NUL byte, which would end it early at the OS
// interface: ValueError "embedded null byte".
base::Result<void> check_path_text(std::string_view path);

// Creates the dump directory with its missing parents; an existing one is
// fine. The OS error raises its OSError subclass.
base::Result<void> create_dump_dir(std::string_view dump_path);

// Writes `<dump_tag>.config.yaml` joined to the dump directory (an absolute
// tag replaces it): RuntimeError "fail to write a config file: <OS error>".
base::Result<void> write_config_dump(std::string_view dump_path, std::string_view dump_tag,
                                     const base::YamlValue& options);

}  // namespace npu::compile_api
