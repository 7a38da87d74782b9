/*
 * Prints the function records in debug form and gathers the node names that a graph's parts refer
 * to. The gathering runs downwards: a graph asks its output nodes, a node asks its arguments, and
 * each argument appends to one shared vector. Nothing removes duplicates, so a name used twice
 * appears twice.
 */
#include "npu/fx/gm.hpp"

#include <type_traits>
#include <variant>

namespace npu::fx {

void npu_debug(base::DebugFormatter& f, const CustomFn& fn) {
  f.write("CustomFn(");
  f.write(fn.name);
  f.write(")");
}

void npu_debug(base::DebugFormatter& f, const TorchOp& op) {
  base::DebugTuple(f, "TorchOp").field(op.name).field(op.object).finish();
}

void npu_debug(base::DebugFormatter& f, const BuiltinFn& fn) {
  base::DebugTuple(f, "BuiltinFn").field(fn.name).field(fn.object).finish();
}

// Only the alternatives that hold node names add anything; for the others `out` stays as it was. A
// None entry is skipped without leaving a gap, so (a, None, b) adds a and b and their positions
// are lost.
void Argument::append_nodes(std::vector<std::string>& out) const {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, arg::Node>) {
          out.push_back(alt.value);
        } else if constexpr (std::is_same_v<A, arg::NodeList> || std::is_same_v<A, arg::NodeTuple>) {
          out.insert(out.end(), alt.value.begin(), alt.value.end());
        } else if constexpr (std::is_same_v<A, arg::OptionalNodeList> || std::is_same_v<A, arg::OptionalNodeTuple>) {
          for (const auto& name : alt.value)
            if (name) out.push_back(*name);
        }
      },
      as_variant());
}

std::vector<std::string> Argument::nodes() const {
  std::vector<std::string> out;
  append_nodes(out);
  return out;
}

// Positional arguments come first, then keyword arguments in the map's order.
std::vector<std::string> Node::referenced_nodes() const {
  std::vector<std::string> out;
  for (const Argument& a : args) a.append_nodes(out);
  for (const auto& [key, a] : kwargs) a.append_nodes(out);
  return out;
}

// The pointer leads into `named_nodes`; null means no such name.
const Node* Graph::node(std::string_view name) const {
  auto it = named_nodes.find(name);
  return it == named_nodes.end() ? nullptr : &it->second;
}

std::vector<std::string> Graph::placeholder_names() const {
  std::vector<std::string> out;
  for (const auto& [name, node] : named_nodes)
    if (node.op == Op::Placeholder) out.push_back(name);
  return out;
}

std::vector<std::string> Graph::output_names() const {
  std::vector<std::string> out;
  for (const auto& [name, node] : named_nodes) {
    if (node.op != Op::Output) continue;
    for (std::string& referenced : node.referenced_nodes()) out.push_back(std::move(referenced));
  }
  return out;
}

}  // namespace npu::fx
