// The dataflow graph record: tensors, interface lists, operators, the logger
// handle, the producer and consumer indexes and the checkpoints layered under
// them.
//
// Lookups of producers and consumers look at the graph's own maps first, then
// at the checkpoints from the newest to the oldest. A copy is deep except for
// the logger, which the copy shares. The debug form prints hash maps by
// ascending key.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/ir/graph_logger.hpp"
#include "npu/ir/operator_group.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {

using ConsumerMap = std::unordered_map<tensor::TensorIndex, std::vector<OperatorIndex>, TensorIndexHash>;

struct Checkpoint {
  std::uint64_t num_tensors = 0;
  OperatorIndex next_operator_index;
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  std::vector<tensor::TensorIndex> hidden_outputs;
  ProducerMap producer_map;
  ConsumerMap consumer_map;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  NPU_DEBUG_HOOK(Checkpoint)
};

class Graph {
 public:
  tensor::TensorMap tensors;
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  std::vector<tensor::TensorIndex> hidden_outputs;
  OperatorGroup operators;
  GraphLogger logger;
  ProducerMap producer_map;
  ConsumerMap consumer_map;
  std::vector<Checkpoint> checkpoints;

  // The empty graph, with a fresh disabled logger.
  Graph();

  // The operator under `index`; a missing one aborts with "no entry found for key".
  const Operator& operator_at(OperatorIndex index) const { return operators.operator_at(index); }
  // The operator writing `tensor`, layered over the checkpoints.
  std::optional<OperatorIndex> producer(tensor::TensorIndex tensor) const;
  // The valid operators reading `tensor`, in stored order, layered over the
  // checkpoints; empty when no layer names it.
  std::vector<OperatorIndex> consumers(tensor::TensorIndex tensor) const;
  // The first of `consumers(tensor)`, without copying the list.
  std::optional<OperatorIndex> first_consumer(tensor::TensorIndex tensor) const;
  // `outputs` followed by `hidden_outputs`.
  std::vector<tensor::TensorIndex> all_outputs() const;
  bool checkpointed() const { return !checkpoints.empty(); }

  // Equality compares every field but the logger.
  friend bool operator==(const Graph& a, const Graph& b);
  NPU_DEBUG_HOOK(Graph)

 private:
  const std::vector<OperatorIndex>* consumer_list(tensor::TensorIndex tensor) const;
};

}  // namespace npu::ir
