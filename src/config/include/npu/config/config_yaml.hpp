// The YAML form of `Config`: a mapping of its 53 keys.
//
// The readers skip unknown keys; a repeated key fails with
// "duplicate field `k`", an absent required key with "missing field `k`"
// (the first in declaration order), a value of the wrong kind with
// "invalid type: ...", an integer out of range with "invalid value: ..." and
// a `version` list of another length with
// "invalid length n, expected an array of length 3". Absent optional fields
// take their defaults. No relation between fields is checked here.
#pragma once

#include <string>
#include <string_view>

#include "npu/base/yaml.hpp"
#include "npu/config/config.hpp"

namespace npu::config {

// From YAML text: a mapping, or a list of the values in declaration order.
base::YamlResult<Config> config_from_yaml_str(std::string_view text);
// From a parsed tree.
base::YamlResult<Config> config_from_yaml_value(const base::YamlValue& value);

// All 53 keys in declaration order, `version` as a list of three integers.
base::YamlValue config_to_yaml_value(const Config& config);
std::string config_to_yaml_str(const Config& config);

}  // namespace npu::config
