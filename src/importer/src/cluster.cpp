// Clustering: classification, the two-queue partitioning and its checks.
//
// Nodes are numbered by their position in graph order; each node's
// references are resolved to positions once, so the partitioning costs one
// step per node and per reference.
#include "npu/importer/cluster.hpp"

#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "npu/base/debug.hpp"
#include "npu/base/log.hpp"
#include "npu/importer/custom.hpp"
#include "npu/importer/dispatch.hpp"
#include "npu/importer/node_import.hpp"
#include "references.hpp"

namespace npu::importer {

namespace {

using Position = std::uint32_t;
constexpr Position kNoPosition = std::numeric_limits<Position>::max();

// The name of the classified target, or none for a node whose op or target
// kind keeps it on the host without further looking.
const std::string* call_target_name(const fx::Node& node) {
  if (node.op != fx::Op::CallFunction) {
    NPU_LOG_DEBUG(kImportLogTarget, "classify unacceleratable for not CallFunction nodes");
    return nullptr;
  }
  if (const auto* op = node.target.get_if<fx::TorchOp>()) return &op->name;
  if (const auto* fn = node.target.get_if<fx::BuiltinFn>()) return &fn->name;
  return nullptr;
}

bool is_supported_target(std::string_view name) {
  return supported_aten_ops(name) || model_compression_ops(name) || model_rewriter_ops(name);
}

// The graph by position: each node and the positions of its references,
// all in one list (duplicates kept), node i's from first[i] to first[i + 1].
struct NodeTable {
  std::vector<const fx::Node*> nodes;
  std::vector<Position> references;
  std::vector<std::size_t> first;

  std::span<const Position> dependencies(std::size_t i) const {
    return std::span<const Position>(references).subspan(first[i], first[i + 1] - first[i]);
  }
};

base::Result<NodeTable> node_table(const fx::Graph& graph) {
  if (graph.named_nodes.size() >= kNoPosition) NPU_BAIL("graph of {} nodes is too large", graph.named_nodes.size());
  NodeTable t;
  t.nodes.reserve(graph.named_nodes.size());
  t.first.reserve(graph.named_nodes.size() + 1);
  t.first.push_back(0);
  for (const auto& [name, node] : graph.named_nodes) {
    const auto position = static_cast<Position>(t.nodes.size());
    t.nodes.push_back(&node);
    std::vector<Position>& deps = t.references;
    const std::string* bad = nullptr;
    auto resolve = [&](const std::string& r) {
      auto it = graph.named_nodes.find(r);
      const auto at = it == graph.named_nodes.end() ? kNoPosition : static_cast<Position>(it - graph.named_nodes.begin());
      if (at >= position && bad == nullptr) bad = &r;
      deps.push_back(at);
    };
    detail::for_each_node_reference(node, resolve);
    if (bad != nullptr) NPU_BAIL("node {} refers to {}, which is not an earlier node of the graph", name, *bad);
    t.first.push_back(t.references.size());
  }
  return t;
}

// The side of every node, in graph order: a getitem takes the side of the
// node it selects from, which comes earlier and is classified already.
std::vector<bool> classify(const NodeTable& t) {
  std::vector<bool> host(t.nodes.size());
  for (std::size_t i = 0; i < t.nodes.size(); ++i) {
    const std::string* target = call_target_name(*t.nodes[i]);
    if (target == nullptr) {
      host[i] = true;
      continue;
    }
    NPU_LOG_DEBUG(kImportLogTarget, "checking cluster kind for target name: {}", *target);
    if (*target == "getitem") {
      // A getitem without references cannot be classified: it stays on the host.
      const std::span<const Position> deps = t.dependencies(i);
      host[i] = deps.empty() || host[deps.back()];
    } else {
      host[i] = !is_supported_target(*target);
    }
  }
  return host;
}

// One queue per side: a stack of ready nodes and the references each waiting
// node still waits for.
struct ReadyQueue {
  std::vector<Position> ready;
};

ClusteredNode make_cluster(const fx::Graph& graph, const NodeTable& t, ClusterKind kind,
                           std::span<const Position> members, std::vector<char>& member) {
  ClusteredNode c;
  c.kind = kind;
  c.node_names.reserve(members.size());
  for (Position p : members) {
    c.node_names.insert(std::string(graph.named_nodes.nth(p)->first));
    member[p] = 1;
  }
  for (Position p : members) {
    const fx::Node& node = *t.nodes[p];
    for (const std::string& user : node.users)
      if (!c.node_names.contains(user)) c.consumers.insert(user);
    // References are positions already: membership is a flag, not a lookup by name.
    for (Position r : t.dependencies(p)) {
      if (r == kNoPosition || member[r] != 0 || t.nodes[r]->op == fx::Op::GetAttr) continue;
      c.producers.insert(graph.named_nodes.nth(r)->first);
    }
  }
  for (Position p : members) member[p] = 0;
  return c;
}

std::vector<std::string> graph_names(const fx::Graph& graph) {
  std::vector<std::string> out;
  out.reserve(graph.named_nodes.size());
  for (const auto& [name, node] : graph.named_nodes) out.push_back(name);
  return out;
}

}  // namespace

base::Result<bool> is_unacceleratable(const fx::Graph& graph, const fx::Node& node) {
  const fx::Node* current = &node;
  // A getitem chain is followed back; a chain longer than the graph has nodes loops.
  for (std::size_t steps = 0; steps <= graph.named_nodes.size(); ++steps) {
    const std::string* target = call_target_name(*current);
    if (target == nullptr) return true;
    NPU_LOG_DEBUG(kImportLogTarget, "checking cluster kind for target name: {}", *target);
    if (*target != "getitem") return !is_supported_target(*target);
    std::vector<std::string> referenced = current->referenced_nodes();
    if (referenced.empty()) NPU_BAIL("getitem node {} refers to no node", current->name);
    const fx::Node* source = graph.node(referenced.back());
    if (source == nullptr) NPU_BAIL("getitem node {} refers to {}, which is not in the graph", current->name,
                                    referenced.back());
    current = source;
  }
  NPU_BAIL("getitem node {} selects from a chain of getitem nodes that loops", node.name);
}

base::Result<std::vector<ClusteredNode>> clustering(const fx::Graph& graph) {
  NPU_LOG_DEBUG(kClusterLogTarget, "graph nodes: {}", base::debug_string(graph_names(graph)));
  const NodeTable t = NPU_TRY(node_table(graph));
  const std::size_t n = t.nodes.size();
  const std::vector<bool> host = classify(t);

  // Every node's users, in one list by the same layout as the references:
  // node d's users, ascending, from user_first[d] to user_first[d + 1].
  std::vector<std::size_t> user_first(n + 1, 0);
  for (Position d : t.references) ++user_first[d + 1];
  for (std::size_t d = 0; d < n; ++d) user_first[d + 1] += user_first[d];
  std::vector<Position> users(t.references.size());
  std::vector<std::size_t> filled(user_first.begin(), user_first.end() - 1);
  std::vector<std::uint64_t> waiting(n, 0);
  ReadyQueue queues[2];  // host, accelerator
  for (std::size_t i = 0; i < n; ++i) {
    const auto position = static_cast<Position>(i);
    const std::span<const Position> deps = t.dependencies(i);
    if (deps.empty()) {
      queues[host[i] ? 0 : 1].ready.push_back(position);
    } else {
      waiting[i] = deps.size();
    }
    for (Position d : deps) users[filled[d]++] = position;
  }

  // The partition places the nodes cluster by cluster into one list; the
  // clusters are made once their number is known.
  struct Placed {
    ClusterKind kind;
    std::size_t end;  // of its members in `placed`
  };
  std::vector<Position> placed;
  placed.reserve(n);
  std::vector<Placed> closed;
  auto phase = [&](int side, ClusterKind kind) {
    ReadyQueue& q = queues[side];
    const std::size_t start = placed.size();
    while (!q.ready.empty()) {
      const Position p = q.ready.back();
      q.ready.pop_back();
      // Each user waits in its own side's queue; one reference of it is placed.
      for (std::size_t u = user_first[p]; u < user_first[p + 1]; ++u) {
        const Position c = users[u];
        if (waiting[c] == 0) continue;
        if (--waiting[c] == 0) queues[host[c] ? 0 : 1].ready.push_back(c);
      }
      placed.push_back(p);
    }
    if (placed.size() != start) closed.push_back(Placed{kind, placed.size()});
  };
  while (!queues[0].ready.empty() || !queues[1].ready.empty()) {
    phase(0, ClusterKind::UnAcceleratable);
    phase(1, ClusterKind::Acceleratable);
  }

  std::vector<ClusteredNode> clusters;
  clusters.reserve(closed.size());
  std::vector<char> member(n, 0);  // make_cluster's scratch: set for the cluster being made
  std::size_t start = 0;
  for (const Placed& c : closed) {
    const std::span<const Position> members = std::span<const Position>(placed).subspan(start, c.end - start);
    clusters.push_back(make_cluster(graph, t, c.kind, members, member));
    start = c.end;
  }
  NPU_TRY(check_clusters(graph, clusters));
  return clusters;
}

base::Result<void> check_clusters(const fx::Graph& graph, const std::vector<ClusteredNode>& clusters) {
  std::size_t clustered_count = 0;
  for (const ClusteredNode& c : clusters) clustered_count += c.node_names.size();
  if (clustered_count != graph.named_nodes.size()) {
    std::vector<std::string> clustered;
    clustered.reserve(clustered_count);
    std::unordered_set<std::string_view> placed;
    for (const ClusteredNode& c : clusters) {
      for (const std::string& name : c.node_names) {
        clustered.push_back(name);
        placed.insert(name);
      }
    }
    std::vector<std::string> outer;
    for (const auto& [name, node] : graph.named_nodes)
      if (!placed.contains(name)) outer.push_back(name);
    NPU_BAIL("Failed to clustering nodes\nclustered nodes: {}\ngraph nodes: {}\nouter: {}",
             base::debug_string(clustered), base::debug_string(graph_names(graph)), base::debug_string(outer));
  }
  NPU_LOG_DEBUG(kClusterLogTarget, "clusters: {}", base::debug_string(clusters));

  std::unordered_map<std::string_view, std::size_t> cluster_of;
  cluster_of.reserve(clustered_count);
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    for (const std::string& name : clusters[k].node_names) {
      auto [it, fresh] = cluster_of.try_emplace(name, k);
      if (!fresh)
        NPU_BAIL("There is an intersection between clusters, common node: {}\ncluster a: {}\ncluster b: {}", name,
                 base::debug_string(clusters[k]), base::debug_string(clusters[it->second]));
    }
  }

  // Depth-first over producer references. The clusters are disjoint now, so
  // a cluster is visited (or on the path) when its names are; a cluster
  // without names counts as visited when it is on top and never otherwise.
  std::vector<char> visited(clusters.size(), 0);
  std::vector<char> on_path(clusters.size(), 0);
  auto some_visited = [&](std::size_t k) { return !clusters[k].node_names.empty() && visited[k] != 0; };
  auto all_visited = [&](std::size_t k) { return clusters[k].node_names.empty() || visited[k] != 0; };
  std::vector<std::size_t> stack;
  for (std::size_t c = 0; c < clusters.size(); ++c) {
    if (some_visited(c)) continue;
    stack.push_back(c);
    while (!stack.empty()) {
      const std::size_t cur = stack.back();
      if (all_visited(cur)) {
        on_path[cur] = 0;
        stack.pop_back();
      } else {
        visited[cur] = 1;
        on_path[cur] = 1;
      }
      for (const std::string& p : clusters[cur].producers) {
        auto it = cluster_of.find(p);
        if (it == cluster_of.end()) NPU_BAIL("producer {} of a cluster is in no cluster", p);
        const std::size_t pc = it->second;
        if (!some_visited(pc)) {
          stack.push_back(pc);
        } else if (on_path[pc] != 0) {
          NPU_BAIL("Cycle is detected on Clusters!");
        }
      }
    }
  }
  return {};
}

}  // namespace npu::importer
