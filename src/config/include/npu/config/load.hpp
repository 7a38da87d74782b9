// Choosing and loading the global configuration.
//
// `global_config()` runs `init_global_config` once: the value of
// NPU_GLOBAL_CONFIG_PATH (else KVX_CONFIG_PATH) is loaded with `config_load`,
// else the built-in "sarovind-s" configuration is taken; the choice is logged
// (target "npu_config::config", debug level) and checked against the
// relations between fields the rest of the system relies on.
#pragma once

#include <cstdint>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/config/config.hpp"

namespace npu::config {

// The text as a YAML file whose keys are laid over the "sarovind-s"
// configuration (a file lacking `version` gets 1.0.0, lacking
// `valid_length` 184), else as a chip id. A failure is the report
// "cannot load config by npu id.", caused by "cannot load config from a
// file.", caused by a report with the text itself, caused by the file error.
// A file version that `check_config_version` rejects aborts.
base::Result<Config> config_load(std::string_view text);

// Aborts unless the major version is 1 and the minor version 0.
void check_config_version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch);

// The configuration `global_config()` installs; aborts when the load or a
// check fails. Reads the environment on every call (tests call it directly;
// the product only through `global_config()`).
Config init_global_config();

}  // namespace npu::config
