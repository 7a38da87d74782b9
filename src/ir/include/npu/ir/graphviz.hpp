// The nodes of the Graphviz dumps: one operator as an HTML-like table (ports
// for its inputs and outputs, its text, its detail tables, its byte count),
// one tensor as a box (index, place in the graph, text, size, register-file
// use). The group and graph writers (OperatorGroup::write_graphviz_cluster,
// Graph::write_graphviz_cluster) draw the edges and clusters around them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "npu/base/error.hpp"
#include "npu/ir/operator.hpp"

namespace npu::ir {

// A caller's colour for an operator or a tensor node; none keeps the default.
using OperatorColour = std::function<std::optional<std::string>(const Operator&)>;
using TensorColour = std::function<std::optional<std::string>(const tensor::TensorLike&)>;

// An annotation node attached to an operator; `label` is written as it is.
struct GraphvizNote {
  std::string name;
  std::string label;
};
using GraphvizNotes = std::unordered_map<OperatorIndex, GraphvizNote, OperatorIndexHash>;
// Each drawn tensor's node name.
using TensorNodeNames = std::unordered_map<tensor::TensorIndex, std::string, TensorIndexHash>;

struct OperatorNode {
  const Operator& op;
  OperatorIndex index;
  // Printed as the node's outer label, "<bytes>B".
  std::uint64_t bytes = 0;
  const OperatorColour* colour = nullptr;
};

// "#" and the low 32 bits of SipHash-1-3 of the words, in lowercase hex
// without leading zeros.
std::string colour_of_words(std::span<const std::uint64_t> words);
// The default colour of an operator: the words are its kind's position (and,
// for a Primitive or a SarovindCommand, its payload's variant).
std::string default_operator_colour(const OperatorOption& op);

// Appends the operator's node under `name`, after the clusters of the graphs
// it holds ("<name>_0", "<name>_1", ...). An operator without inputs (or
// outputs) has no input (output) row; its column count is then the other
// side's.
base::Result<void> write_operator_node(const OperatorNode& node, std::string& out, std::string_view name);

struct TensorNodeInfo {
  tensor::TensorIndex tensor_index;
  const tensor::TensorLike& tensor;
  const tensor::TensorRole& positions;
  const TensorColour* fill_colour = nullptr;
};

// Appends the tensor's box node under `name`: the label "T<i>] <positions>",
// its escaped text and, in Trf, its share of the register files; the size
// (0 for a dynamic shape) as the outer label; bold for an interface tensor;
// Snow3 with data, Snow1 without.
void write_tensor_node(const TensorNodeInfo& info, std::string& out, std::string_view name);

}  // namespace npu::ir
