/*
 * Converts a Config to and from YAML; the text forms only add parsing or emitting around the same
 * record reader and writer.
 */
#include "npu/config/config_yaml.hpp"

namespace npu::config {

base::YamlResult<Config> config_from_yaml_str(std::string_view text) {
  auto tree = base::parse_yaml(text);
  // A parse failure and a field failure reach the caller through one result type.
  if (!tree) return base::YamlFailure(std::move(tree).error());
  return base::read_yaml_record<Config>(*tree);
}

base::YamlResult<Config> config_from_yaml_value(const base::YamlValue& value) {
  return base::read_yaml_record<Config>(value);
}

base::YamlValue config_to_yaml_value(const Config& config) { return base::write_yaml_record(config); }

std::string config_to_yaml_str(const Config& config) { return base::emit_yaml(config_to_yaml_value(config)); }

}  // namespace npu::config
