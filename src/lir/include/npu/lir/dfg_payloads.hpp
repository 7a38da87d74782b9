// The two DFG payloads of the IR value beside the plain graph.
//
//   LoweredDfg    {graph}: a lowered dataflow graph; JSON {"graph":<stored
//                 form of the graph>}, read back through Graph::deserialize
//   ClusteredDfg  {tensors, inputs, outputs, hidden_outputs,
//                 dram_weight_tensors, internal_subgraphs, external_operators}:
//                 a graph split into clusters (one operator group each, the
//                 position being the cluster number) and the operators
//                 outside them, over one tensor map; operator indices are
//                 local to their group
//
// Neither is validated or walked here: both are read, copied and written
// again as they came. Every key is required; other keys are ignored.
#pragma once

#include <type_traits>
#include <vector>

#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/operator_group.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::lir {

struct LoweredDfg {
  ir::Graph graph;
  NPU_FIELDS(LoweredDfg, graph)
  friend bool operator==(const LoweredDfg&, const LoweredDfg&) = default;
  NPU_JSON_HOOKS(LoweredDfg)
};

struct ClusteredDfg {
  tensor::TensorMap tensors;
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  std::vector<tensor::TensorIndex> hidden_outputs;
  std::vector<tensor::TensorIndex> dram_weight_tensors;
  std::vector<ir::OperatorGroup> internal_subgraphs;
  ir::OperatorGroup external_operators;
  NPU_FIELDS(ClusteredDfg, tensors, inputs, outputs, hidden_outputs, dram_weight_tensors, internal_subgraphs,
             external_operators)
  friend bool operator==(const ClusteredDfg&, const ClusteredDfg&) = default;
  NPU_JSON_HOOKS(ClusteredDfg)
};

}  // namespace npu::lir
