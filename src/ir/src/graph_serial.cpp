// The stored form of a graph and the conversions between the two.
#include <optional>
#include <string>
#include <utility>

#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/kind_queries.hpp"
#include "npu/ir/serialized_graph.hpp"

namespace npu::ir {

namespace {

// None of the five stored members holds a checkpoint, so writing a checkpointed graph would lose
// that state; the process panics instead.
void require_no_checkpoint(const Graph& graph) {
  if (graph.checkpointed()) base::panic("assertion failed: !self.checkpointed()");
}

void write_tensor_map(base::JsonWriter& w, const tensor::TensorMap& tensors) { base::write_json(w, tensors); }

// The five members in their order, from whichever record holds them.
void write_stored_graph(base::JsonWriter& w, const tensor::TensorMap& tensors,
                        const std::vector<tensor::TensorIndex>& inputs,
                        const std::vector<tensor::TensorIndex>& outputs, const OperatorGroup& operators,
                        const std::vector<tensor::TensorIndex>& hidden_outputs,
                        Graph::TensorsWriter write_tensors = &write_tensor_map) {
  w.begin_object();
  w.key("tensors");
  // The callback runs right after its key and must write exactly one JSON value, or the object is
  // malformed.
  write_tensors(w, tensors);
  w.key("inputs");
  base::write_json(w, inputs);
  w.key("outputs");
  base::write_json(w, outputs);
  w.key("operators");
  base::write_json(w, operators);
  w.key("hidden_outputs");
  base::write_json(w, hidden_outputs);
  w.end_object();
}

}  // namespace

void npu_write_json(base::JsonWriter& w, const SerializedGraph& value) {
  write_stored_graph(w, value.tensors, value.inputs, value.outputs, value.operators, value.hidden_outputs);
}

base::ReadResult<SerializedGraph> npu_read_json(base::SerialValue v, std::type_identity<SerializedGraph>) {
  return base::detail::read_record_fields<SerializedGraph>(v);
}

// Empties the graph it is called on. The checkpoint test comes first, before any member has been
// moved out.
SerializedGraph Graph::to_serialized() && {
  require_no_checkpoint(*this);
  // The values are matched to the members by position. Inputs, outputs and hidden outputs look
  // alike to the compiler, so a swapped order could go unnoticed.
  SerializedGraph stored{std::move(tensors), inputs.take(), outputs.take(), std::move(operators),
                         hidden_outputs.take()};
  // The lookup maps would otherwise still name operators that have just been moved away.
  producer_map.clear();
  consumer_map.clear();
  forget_consumer_positions();
  return stored;
}

Graph Graph::from_serialized(SerializedGraph stored) {
  Graph graph;
  graph.tensors = std::move(stored.tensors);
  graph.inputs = std::move(stored.inputs);
  graph.outputs = std::move(stored.outputs);
  graph.hidden_outputs = std::move(stored.hidden_outputs);
  graph.operators = std::move(stored.operators);
  // Producer and consumer maps are not stored but derived, so the operators must be in place
  // before either is built.
  graph.producer_map = build_producer_map(graph.operators);
  graph.rebuild_consumer_map();
  return graph;
}

// The first stored operator whose tensors cannot be listed, as the reader
// error under its place: operators, operators, its key, option.
std::optional<base::ReadError> SerializedGraph::unlistable_operator(const OperatorGroup& operators) {
  for (const auto& [index, op] : operators.operators()) {
    auto problem = stored_kind_problem(op.option);
    if (!problem) continue;
    // The path is wrapped from the inside out: a problem in operator 7 is reported under
    // operators, operators, 7, option. Only the first problem found is returned.
    auto at_key = base::ReadError::field_failure(std::to_string(index.value),
                                                 base::ReadError::field_failure("option", std::move(*problem)));
    return base::ReadError::field_failure("operators", base::ReadError::field_failure("operators", std::move(at_key)));
  }
  return std::nullopt;
}

// Reads the record, then refuses operators whose tensors cannot be listed. This has to happen
// before from_serialized, which builds its maps from those operators and has no error to return.
base::ReadResult<SerializedGraph> SerializedGraph::read_listable(base::SerialValue v) {
  auto stored = base::read_json<SerializedGraph>(v);
  if (!stored) return base::ReadFailure(std::move(stored).error());
  if (auto problem = unlistable_operator(stored->operators)) return base::ReadFailure(std::move(*problem));
  return stored;
}

base::ReadResult<Graph> Graph::deserialize(base::SerialValue v) {
  auto stored = SerializedGraph::read_listable(v);
  if (!stored) return base::ReadFailure(std::move(stored).error());
  return from_serialized(std::move(*stored));
}

// Written in place: the stored form of the graph without a copy of it.
void npu_write_json(base::JsonWriter& w, const Graph& graph) {
  require_no_checkpoint(graph);
  write_stored_graph(w, graph.tensors, graph.inputs, graph.outputs, graph.operators, graph.hidden_outputs);
}

// Only the value under "tensors" comes from the caller's function; the other members, the key
// order and the checkpoint test match the plain writer.
void Graph::write_stored_with(base::JsonWriter& w, TensorsWriter write_tensors) const {
  require_no_checkpoint(*this);
  write_stored_graph(w, tensors, inputs, outputs, operators, hidden_outputs, write_tensors);
}

// Goes through deserialize so that generic JSON reading gets the same operator check and rebuilt
// maps.
base::ReadResult<Graph> npu_read_json(base::SerialValue v, std::type_identity<Graph>) {
  return Graph::deserialize(v);
}

}  // namespace npu::ir
