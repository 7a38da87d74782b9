// The import driver: an FX graph becomes the DFG of its accelerated part,
// the list of its clusters and the bindings between the DFG's interface and
// the FX placeholders and outputs.
//
//   read_fx_graph      (Python side, npu/importer_py/driver.hpp) -> FxImportSource
//   cluster_graph      node import, clustering, one verified DFG per
//                      accelerated cluster, merged in cluster order
//   reorder_graph_io   the merged graph's inputs and outputs in FX order
//
// The caller checks the clusters between the last two steps (exactly one
// accelerated cluster, one or two host clusters around it).
//
//   IoBindings { inputs: [Some(1), Some(0)], outputs: [Some(0)] }: entry k is
//   the wanted position of the graph's input (output) k among the FX
//   placeholders (outputs), none when it is no placeholder (output).
//
// Events: INFO for the phases and WARN for a cluster that falls back to the
// host, target "npu_torch_common::dfg_import".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/fx/gm.hpp"
#include "npu/fx/object_handle.hpp"
#include "npu/importer/cluster.hpp"
#include "npu/importer/node_import.hpp"
#include "npu/ir/graph.hpp"

namespace npu::importer {

struct FxImportSource {
  fx::Graph graph;
  // The GraphModule: keeps its parameter and buffer tensors alive for the
  // whole import.
  fx::ObjectHandle graph_module;
  // A cluster whose DFG cannot be built falls back to the host instead of
  // failing the import.
  bool ignore_compile_error = false;
};

struct IoBindings {
  std::vector<std::optional<std::uint64_t>> inputs;
  std::vector<std::optional<std::uint64_t>> outputs;
  NPU_FIELDS(IoBindings, inputs, outputs)
  friend bool operator==(const IoBindings&, const IoBindings&) = default;
};

struct ClusteredImport {
  std::vector<ClusteredNode> accelerated;    // whose DFG was built, in cluster order
  std::vector<ClusteredNode> unaccelerated;  // host clusters and fallen-back ones, in cluster order
  ir::Graph graph;                           // the DFGs of `accelerated`, merged in order
  IoBindings bindings;
};

// Fails unless every output node returns tensors, None, or one tuple or list
// of them: "output node output returns a value of type 'immutable_dict', not
// tensors" (the type named through the host's type reader), "output node
// output returns Int(3), not tensors". Anything else would be no output of the DFG, and
// pruning would take every operator away.
base::Result<void> check_graph_outputs(const fx::Graph& graph);

// The import of the source's graph, its outputs checked first; `load` gives
// the parameters and buffers of its get_attr nodes. A failure drops
// everything built so far.
base::Result<ClusteredImport> cluster_graph(const FxImportSource& source, const ParameterLoader& load);

// "number of tensors and binding should be same N vs. M", "all binding index
// should be less than N" (also for an absent entry), "all binding index
// should be unique".
base::Result<void> check_bindings(std::uint64_t count, const std::vector<std::optional<std::uint64_t>>& bindings);
// The tensor bound to k at position k; the bindings passed `check_bindings`.
std::vector<tensor::TensorIndex> reorder_by_bindings(const std::vector<tensor::TensorIndex>& tensors,
                                                     const std::vector<std::optional<std::uint64_t>>& bindings);
// The graph with its inputs, then its outputs, put into binding order; the
// inputs are checked first, and nothing changes on a failure.
base::Result<ir::Graph> reorder_graph_io(ir::Graph graph, const IoBindings& bindings);

}  // namespace npu::importer
