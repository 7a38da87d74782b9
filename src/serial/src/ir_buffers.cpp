/*
 * Moves tensor data out of an IR value into a tree of NestedBufferMap, and puts such a tree back
 * into a value of the same shape. Taking recurses from a graph's tensors to its operators and on
 * to the graphs those operators hold; restoring walks the same levels. The two directions agree
 * only through the keys of `nested` (operator index, cluster position or node position) and the
 * order of each list, so a change to one side needs the same change on the other. A restore stops
 * at its first error and undoes nothing.
 */
#include "npu/serial/ir_buffers.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "npu/base/check.hpp"
#include "npu/serial/tensor_buffers.hpp"

namespace npu::serial {

namespace {

template <class Program>
NestedBufferMap take_program_buffers(Program& lir) {
  NestedBufferMap map;
  map.buffers = take_tensor_buffers(lir.tensors);
  // The operators' map has no buffers of its own, so its `nested` becomes this level's directly,
  // without a level in between.
  map.nested = std::move(take_operator_buffers(lir.external_operators).nested);
  return map;
}

// The operators' maps under a graph level: its `nested` with no buffers.
NestedBufferMap operators_part(NestedMaps nested) {
  NestedBufferMap map;
  map.nested = std::move(nested);
  return map;
}

// A tensor map with the operators beside it: a graph, its stored form, an LIR.
base::Result<void> restore_program_buffers(tensor::TensorMap& tensors, ir::OperatorGroup& operators,
                                           NestedBufferMap map) {
  // The two members are moved out separately; the operators must get a map with empty buffers, or
  // restore_operator_buffers refuses it.
  NPU_TRY(restore_tensor_buffers(tensors, std::move(map.buffers)));
  return restore_operator_buffers(operators, operators_part(std::move(map.nested)));
}

template <class Program>
base::Result<void> restore_program_buffers(Program& lir, NestedBufferMap map) {
  return restore_program_buffers(lir.tensors, lir.external_operators, std::move(map));
}

// The one map of a list that must hold exactly one.
base::Result<NestedBufferMap*> single_map(std::vector<NestedBufferMap>& list) {
  NPU_ENSURE_EQ(list.size(), std::size_t{1}, "map.len()", "1");
  // Points into the caller's list, so it is valid only while that list lives unchanged.
  return &list.front();
}

}  // namespace

NestedBufferMap take_operator_buffers(ir::OperatorGroup& operators) {
  NestedBufferMap map;
  for (const auto& [index, op] : operators.operators()) {
    // Operators without inner graphs get no entry: if of operators 3 and 7 only 7 holds graphs,
    // say two, the result is {7: [first, second]}.
    if (op.option.inner_graphs().empty()) continue;
    std::vector<ir::Graph*> graphs = operators.operator_at_mut(index).option.inner_operators();
    std::vector<NestedBufferMap> maps;
    maps.reserve(graphs.size());
    // The maps follow the order of inner_operators(), by which the restore pairs them again.
    for (ir::Graph* graph : graphs) maps.push_back(take_graph_buffers(*graph));
    map.nested.insert_or_assign(index.value, std::move(maps));
  }
  return map;
}

NestedBufferMap take_graph_buffers(ir::Graph& graph) {
  NestedBufferMap map;
  map.buffers = take_tensor_buffers(graph.tensors);
  map.nested = std::move(take_operator_buffers(graph.operators).nested);
  return map;
}

NestedBufferMap take_lir_buffers(lir::Lir& lir) { return take_program_buffers(lir); }
NestedBufferMap take_lir_buffers(lir::ResourceLir& lir) { return take_program_buffers(lir); }

NestedBufferMap take_cdfg_buffers(lir::ClusteredDfg& cdfg) {
  NestedBufferMap map;
  map.buffers = take_tensor_buffers(cdfg.tensors);
  map.nested.reserve(cdfg.internal_subgraphs.size() + 1);
  std::uint64_t key = 0;
  for (ir::OperatorGroup& cluster : cdfg.internal_subgraphs) {
    std::vector<NestedBufferMap> one;
    one.push_back(take_operator_buffers(cluster));
    map.nested.insert_or_assign(key++, std::move(one));
  }
  std::vector<NestedBufferMap> one;
  one.push_back(take_operator_buffers(cdfg.external_operators));
  // The external operators take the key after the last cluster: two clusters use 0 and 1, these
  // use 2. Groups without data still get their entry, since the restore requires each key.
  map.nested.insert_or_assign(key, std::move(one));
  return map;
}

NestedBufferMap take_edf_buffers(lir::Edf& edf) {
  NestedBufferMap map;
  for (std::size_t i = 0; i < edf.nodes.size(); ++i) {
    auto* cpu = edf.nodes[i].get_if<lir::EdfNode::Cpu>();
    if (cpu == nullptr) continue;
    std::vector<NestedBufferMap> one;
    one.push_back(take_lir_buffers(cpu->value));
    // The key is the node's position among all nodes, so keys may have gaps: CPU nodes at 0 and 2
    // give keys 0 and 2.
    map.nested.insert_or_assign(static_cast<std::uint64_t>(i), std::move(one));
  }
  return map;
}

base::Result<void> restore_operator_buffers(ir::OperatorGroup& operators, NestedBufferMap map) {
  NPU_ENSURE(map.buffers.empty(), "buffers.is_empty()");
  // The walk follows the map, not the group: an operator with no entry is left as it is.
  for (auto it = map.nested.begin(); it != map.nested.end(); ++it) {
    ir::OperatorIndex index{it->first};
    if (!operators.contains(index)) NPU_BAIL("no entry found for key");
    std::vector<ir::Graph*> graphs = operators.operator_at_mut(index).option.inner_operators();
    std::vector<NestedBufferMap>& maps = it.value();
    // Must come before the loop, which indexes `maps` by the graphs' count.
    NPU_ENSURE_EQ(graphs.size(), maps.size(), "inner_graphs.len()", "map.len()");
    for (std::size_t i = 0; i < graphs.size(); ++i) NPU_TRY(restore_graph_buffers(*graphs[i], std::move(maps[i])));
  }
  return {};
}

base::Result<void> restore_graph_buffers(ir::Graph& graph, NestedBufferMap map) {
  return restore_program_buffers(graph.tensors, graph.operators, std::move(map));
}

base::Result<void> restore_graph_buffers(ir::SerializedGraph& stored, NestedBufferMap map) {
  return restore_program_buffers(stored.tensors, stored.operators, std::move(map));
}

base::Result<void> restore_lir_buffers(lir::Lir& lir, NestedBufferMap map) {
  return restore_program_buffers(lir, std::move(map));
}

base::Result<void> restore_lir_buffers(lir::ResourceLir& lir, NestedBufferMap map) {
  return restore_program_buffers(lir, std::move(map));
}

base::Result<void> restore_cdfg_buffers(lir::ClusteredDfg& cdfg, NestedBufferMap map) {
  NPU_TRY(restore_tensor_buffers(cdfg.tensors, std::move(map.buffers)));
  std::uint64_t clusters = cdfg.internal_subgraphs.size();
  // Runs one round past the clusters, for the external operators; an empty cluster list still
  // needs key 0.
  for (std::uint64_t key = 0; key <= clusters; ++key) {
    auto it = map.nested.find(key);
    if (it == map.nested.end()) NPU_BAIL("no entry found for key");
    NestedBufferMap* one = NPU_TRY(single_map(it.value()));
    ir::OperatorGroup& group = key < clusters ? cdfg.internal_subgraphs[key] : cdfg.external_operators;
    NPU_TRY(restore_operator_buffers(group, std::move(*one)));
  }
  return {};
}

base::Result<void> restore_edf_buffers(lir::Edf& edf, NestedBufferMap map) {
  NPU_ENSURE(map.buffers.empty(), "buffers.is_empty()");
  for (auto it = map.nested.begin(); it != map.nested.end(); ++it) {
    NestedBufferMap* one = NPU_TRY(single_map(it.value()));
    std::uint64_t key = it->first;
    // The key comes from the map, so it is held against the node count before it indexes `nodes`.
    if (key >= edf.nodes.size())
      NPU_BAIL("index out of bounds: the len is {} but the index is {}", edf.nodes.size(), key);
    auto* cpu = edf.nodes[key].get_if<lir::EdfNode::Cpu>();
    if (cpu == nullptr) NPU_BAIL("Node {} is not a graph", key);
    NPU_TRY(restore_lir_buffers(cpu->value, std::move(*one)));
  }
  return {};
}

}  // namespace npu::serial
