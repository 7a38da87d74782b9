// The names an FX argument refers to, visited in place.
#pragma once

#include <string>

#include "npu/fx/gm.hpp"

namespace npu::importer::detail {

// Calls `visit` with every name the argument refers to, in the order of
// `fx::Argument::nodes`, without copying them.
template <class Visit>
void for_each_reference(const fx::Argument& argument, Visit&& visit) {
  if (const auto* one = argument.get_if<fx::arg::Node>()) {
    visit(one->value);
  } else if (const auto* list = argument.get_if<fx::arg::NodeList>()) {
    for (const std::string& name : list->value) visit(name);
  } else if (const auto* tuple = argument.get_if<fx::arg::NodeTuple>()) {
    for (const std::string& name : tuple->value) visit(name);
  } else if (const auto* optional_list = argument.get_if<fx::arg::OptionalNodeList>()) {
    for (const auto& name : optional_list->value)
      if (name) visit(*name);
  } else if (const auto* optional_tuple = argument.get_if<fx::arg::OptionalNodeTuple>()) {
    for (const auto& name : optional_tuple->value)
      if (name) visit(*name);
  }
}

// The same over every argument of the node, positional then keyword.
template <class Visit>
void for_each_node_reference(const fx::Node& node, Visit&& visit) {
  for (const fx::Argument& a : node.args) for_each_reference(a, visit);
  for (const auto& [key, a] : node.kwargs) for_each_reference(a, visit);
}

}  // namespace npu::importer::detail
