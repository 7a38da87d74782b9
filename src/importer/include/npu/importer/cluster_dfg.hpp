// The DFG of one accelerated cluster: its imported operators with in-place
// ATen operators turned out-of-place, its inputs (the producers' tensors),
// its outputs (the tensors its consumers read), copies of the tensors its
// operators use under their import indices; pruned and validated.
//
// Events: DEBUG, target "npu_torch_common::dfg_import"; after pruning and
// before the last validation, "to dfg:\n" followed by the graph's text dump
// (`ir::pretty_print`), built only when a sink takes DEBUG for that target.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/fx/gm.hpp"
#include "npu/importer/cluster.hpp"
#include "npu/importer/context.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/operator.hpp"

namespace npu::importer {

// Which tensors name one value after in-place operators. Every member of a
// group reads the group's one target: the latest output of an in-place add,
// or the source of a copy that disappeared. Recording costs the same however
// large the group is.
class AliasTracker {
 public:
  // b joins a's group (a new group {a, b} when a has none); the whole group
  // then reads q when given, else b.
  void record(TensorIndex a, TensorIndex b, std::optional<TensorIndex> q);
  // What `t` reads instead, or none.
  std::optional<TensorIndex> replacement(TensorIndex t) const;

 private:
  std::unordered_map<TensorIndex, std::size_t, ir::TensorIndexHash> group_of_;
  std::vector<TensorIndex> target_;  // by group
};

// The cluster's nodes that a consumer of the cluster refers to, in the order
// of the consumers and their references; each once.
NameSet cluster_output_names(const fx::Graph& graph, const ClusteredNode& cluster);

// The operators of the cluster's nodes in cluster order: get_attr nodes give
// none, a node other than a call fails with "Support only CallFunction node".
base::Result<std::vector<ir::Operator>> import_cluster_operators(const fx::Graph& graph, const ClusteredNode& cluster,
                                                                 ImportContext& context);

// Renames the operator's inputs through the tracker and turns an in-place
// add or copy out-of-place, where it stands; false when a copy between
// tensors of one type and shape disappears (its readers read the source):
// the caller drops the operator.
base::Result<bool> rewrite_inplace_operator(ir::Operator& op, AliasTracker& tracker,
                                            const tensor::TensorMap& tensors);

// Drops the operators nothing needs, keeping every IndexPut (its output a
// hidden output while nothing reads it). Never fails.
void prune_cluster_graph(ir::Graph& graph);

// How a cluster's build gets the context's tensors that its operators use:
// copies, or the tensors themselves when nothing reads the context after this
// build (the import's last accelerated cluster); they then leave the context.
enum class ContextTensors : std::uint8_t { Copy, Take };

// The cluster's graph: "clustered_node must be Acceleratable" for a host
// cluster; failures of the node imports, the graph build and the validation
// returned as they are. The second form takes the cluster's output names
// computed once by the caller.
base::Result<ir::Graph> build_cluster_dfg(const fx::Graph& graph, const ClusteredNode& cluster,
                                          ImportContext& context);
base::Result<ir::Graph> build_cluster_dfg(const fx::Graph& graph, const ClusteredNode& cluster,
                                          const NameSet& output_names, ImportContext& context,
                                          ContextTensors use = ContextTensors::Copy);

}  // namespace npu::importer
