// The division of an FX graph into clusters: maximal groups of nodes that run
// on one side, the accelerator or the host.
//
//   ClusteredNode { kind: Acceleratable, node_names: {"add", "relu"},
//                   consumers: {"output"}, producers: {"arg0_1"} }
//
// `clustering` classifies every node, then walks the graph in dependency
// order, alternately taking every ready host node and every ready
// accelerator node, and closes one cluster per phase; every cluster's
// producers lie in earlier clusters. `check_clusters` is its consistency
// check over any list (complete, disjoint, acyclic).
//
// Events: DEBUG, targets "npu_torch_common::dfg_import" (classification) and
// "npu_torch_common::cluster" (the rest).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <tsl/ordered_set.h>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/fx/gm.hpp"

namespace npu::importer {

inline constexpr std::string_view kClusterLogTarget = "npu_torch_common::cluster";

NPU_ENUM(ClusterKind, std::uint8_t, Acceleratable, UnAcceleratable)

// Node names in insertion order; debug form {"a", "b"}.
using NameSet = tsl::ordered_set<std::string, fx::TextHash, std::equal_to<>, std::allocator<std::string>,
                                 std::vector<std::string>>;

struct ClusteredNode {
  ClusterKind kind = ClusterKind::UnAcceleratable;
  NameSet node_names;  // in the order the partitioning placed them
  NameSet consumers;   // nodes outside the cluster using one of its nodes
  NameSet producers;   // nodes outside the cluster, but get_attr nodes, that its nodes refer to
  NPU_FIELDS(ClusteredNode, kind, node_names, consumers, producers)
  friend bool operator==(const ClusteredNode&, const ClusteredNode&) = default;
};

// Whether the node stays on the host: every node but a call of a supported
// ATen overload or custom operator, a getitem taking the side of the node it
// selects from. A getitem whose chain leads outside the graph is the report
// naming it.
base::Result<bool> is_unacceleratable(const fx::Graph& graph, const fx::Node& node);

// The clusters in cluster order, checked by `check_clusters`. A node that
// refers to a node which is not an earlier node of the graph is the report
// naming both (FX graphs never hold one).
base::Result<std::vector<ClusteredNode>> clustering(const fx::Graph& graph);

// The checks of a cluster list against its graph: every node placed
// ("Failed to clustering nodes ..."), no node in two clusters ("There is an
// intersection between clusters, common node: ..."), no cycle through the
// producers ("Cycle is detected on Clusters!").
base::Result<void> check_clusters(const fx::Graph& graph, const std::vector<ClusteredNode>& clusters);

}  // namespace npu::importer
