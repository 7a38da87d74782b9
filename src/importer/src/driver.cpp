// The import driver over the FX records.
#include "npu/importer/driver.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "npu/base/log.hpp"
#include "npu/base/panic.hpp"
#include "npu/importer/cluster_dfg.hpp"
#include "npu/importer/value_text.hpp"

namespace npu::importer {

namespace {

using Positions = std::unordered_map<std::string_view, std::uint64_t, fx::TextHash, std::equal_to<>>;

// Each name's first position.
Positions first_positions(const std::vector<std::string>& names) {
  // The keys are views into names, so the caller's vector must outlive the map and stay unchanged.
  Positions out;
  out.reserve(names.size());
  // The position is the number of distinct names seen before, and a repeated name changes nothing:
  // a, b, a, c gives a 0, b 1 and c 2.
  for (const std::string& name : names) out.try_emplace(name, out.size());
  return out;
}

// Returns nothing for a name that is not in the map, and cluster_graph stores that empty entry as
// it is.
std::optional<std::uint64_t> position_in(const Positions& positions, std::string_view name) {
  auto it = positions.find(name);
  if (it == positions.end()) return std::nullopt;
  return it->second;
}

// Nodes and None, alone or in one tuple or list: what an output node may return.
bool holds_tensors(const fx::Argument& argument) {
  using namespace fx::arg;
  // Any other argument is refused, for example a plain integer. An empty list passes, as it holds
  // nothing that is not a tensor.
  return argument.is<Node>() || argument.is<NodeTuple>() || argument.is<NodeList>() ||
         argument.is<OptionalNodeTuple>() || argument.is<OptionalNodeList>() || argument.is<NoneTuple>() ||
         argument.is<NoneList>() || argument.is<EmptyList>() || argument.is<None>();
}

base::Result<void> check_returned(std::string_view node, const fx::Argument& argument) {
  if (holds_tensors(argument)) return {};
  NPU_BAIL("output node {} returns {}, not tensors", node, describe_argument(argument));
}

}  // namespace

// Covers positional and keyword arguments of the output nodes. cluster_graph calls it first, so an
// unsupported return value is reported before any parameters are loaded.
base::Result<void> check_graph_outputs(const fx::Graph& graph) {
  for (const auto& [name, node] : graph.named_nodes) {
    if (node.op != fx::Op::Output) continue;
    for (const fx::Argument& argument : node.args) NPU_TRY(check_returned(name, argument));
    for (const auto& [key, argument] : node.kwargs) NPU_TRY(check_returned(name, argument));
  }
  return {};
}

// Errors from the output check, the node import and the clustering always end the call. A failed
// cluster build does so only when ignore_compile_error is off; otherwise that cluster is handed
// back as unaccelerated.
base::Result<ClusteredImport> cluster_graph(const FxImportSource& source, const ParameterLoader& load) {
  const fx::Graph& fx_graph = source.graph;
  NPU_TRY(check_graph_outputs(fx_graph));
  ImportContext context = NPU_TRY(import_nodes(fx_graph, load));
  // The sets keep the names alive in these lists; the maps view them.
  const std::vector<std::string> placeholder_names = fx_graph.placeholder_names();
  const std::vector<std::string> output_names = fx_graph.output_names();
  const Positions graph_inputs = first_positions(placeholder_names);
  const Positions graph_outputs = first_positions(output_names);
  NPU_LOG_INFO(kImportLogTarget, "clustering graph...");
  std::vector<ClusteredNode> clusters = NPU_TRY(clustering(fx_graph));

  // Nothing reads the context after the last accelerated cluster's build,
  // so that build takes its tensors rather than copying them.
  std::size_t last_accelerated = clusters.size();
  std::size_t accelerated = 0;
  // For the kinds accelerated, unaccelerated, accelerated this ends with last_accelerated = 2 and
  // accelerated = 2. With no accelerated cluster the index stays at clusters.size(), which no k
  // reaches.
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    if (clusters[k].kind != ClusterKind::Acceleratable) continue;
    last_accelerated = k;
    ++accelerated;
  }

  ClusteredImport out;
  out.accelerated.reserve(accelerated);
  out.unaccelerated.reserve(clusters.size() - accelerated);  // a failed build may add more
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    ClusteredNode& cluster = clusters[k];
    if (cluster.kind == ClusterKind::UnAcceleratable) {
      out.unaccelerated.push_back(std::move(cluster));
      continue;
    }
    // One set serves both the build and the output bindings below, so the two follow the same
    // order.
    const NameSet cluster_outputs = cluster_output_names(fx_graph, cluster);
    // A last build that fails after taking its tensors does no harm to others, as no later cluster
    // is built from the context.
    const ContextTensors use = k == last_accelerated ? ContextTensors::Take : ContextTensors::Copy;
    auto built = build_cluster_dfg(fx_graph, cluster, cluster_outputs, context, use);
    if (!built) {
      if (!source.ignore_compile_error) return base::Unexpected(std::move(built).error());
      NPU_LOG_WARN(kImportLogTarget, "A cluster cannot be compiled to dfg because of {}", built.error().message());
      // The bindings and the merged graph are extended only after a successful build, so a failed
      // cluster leaves no entries behind in them.
      cluster.kind = ClusterKind::UnAcceleratable;
      out.unaccelerated.push_back(std::move(cluster));
      continue;
    }
    // A producer that is not a graph placeholder, such as a node of another cluster, adds an empty
    // entry instead of being skipped. Names are read here because the cluster is moved away just
    // below.
    for (const std::string& p : cluster.producers) out.bindings.inputs.push_back(position_in(graph_inputs, p));
    for (const std::string& o : cluster_outputs) out.bindings.outputs.push_back(position_in(graph_outputs, o));
    out.accelerated.push_back(std::move(cluster));
    (void)out.graph.merge(std::move(*built));
  }
  NPU_LOG_INFO(kImportLogTarget, "num acceleratable subgraph: {}", out.accelerated.size());
  NPU_LOG_INFO(kImportLogTarget, "num unacceleratable subgraph: {}", out.unaccelerated.size());
  return out;
}

// Passing means the bindings are a permutation of 0 to count - 1. For count 3, the bindings 2, 0,
// 1 pass, 0, 1, 3 fail on range and 0, 0, 1 fail as not unique.
base::Result<void> check_bindings(std::uint64_t count, const std::vector<std::optional<std::uint64_t>>& bindings) {
  if (bindings.size() != count)
    NPU_BAIL("number of tensors and binding should be same {} vs. {}", count, bindings.size());
  std::vector<char> seen(bindings.size(), 0);
  bool unique = true;
  for (const auto& b : bindings) {
    // Comes before seen is indexed, which would otherwise read past its end. A repeat is reported
    // after the loop, so 0, 0, 5 for count 3 gives the range error.
    if (!b || *b >= count) NPU_BAIL("all binding index should be less than {}", count);
    if (seen[*b] != 0) unique = false;
    seen[*b] = 1;
  }
  if (!unique) NPU_BAIL("all binding index should be unique");
  return {};
}

// Entry k says where tensor k goes, not where it comes from: tensors 10, 11, 12 with bindings 2,
// 0, 1 become 11, 12, 10. Bindings must have passed check_bindings, or a slot could stay unfilled
// or an empty entry be unwrapped.
std::vector<tensor::TensorIndex> reorder_by_bindings(const std::vector<tensor::TensorIndex>& tensors,
                                                     const std::vector<std::optional<std::uint64_t>>& bindings) {
  std::vector<tensor::TensorIndex> out(tensors.size());
  for (std::size_t k = 0; k < tensors.size(); ++k) base::at(out, base::unwrap(base::at(bindings, k))) = tensors[k];
  return out;
}

// Both lists are checked before either is changed. Only the order of inputs and outputs changes;
// operators refer to tensors by index and need no update.
base::Result<ir::Graph> reorder_graph_io(ir::Graph graph, const IoBindings& bindings) {
  NPU_TRY(check_bindings(graph.inputs.size(), bindings.inputs));
  NPU_TRY(check_bindings(graph.outputs.size(), bindings.outputs));
  graph.inputs = reorder_by_bindings(graph.inputs, bindings.inputs);
  graph.outputs = reorder_by_bindings(graph.outputs, bindings.outputs);
  return graph;
}

}  // namespace npu::importer
