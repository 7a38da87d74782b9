// The stored form of a graph: the five fields that carry information.
//
//   {"tensors":{"inner":{..}},"inputs":[..],"outputs":[..],
//    "operators":{"operators":{"0":..,"2":..},"next_operator_index":6},
//    "hidden_outputs":[..]}
//
// The producer and consumer indexes, the logger and the checkpoints are not
// stored; `Graph::from_serialized` rebuilds them (npu/ir/graph.hpp). Every key
// is required; other keys are ignored; the failures of all keys are reported
// together, in key order.
#pragma once

#include <optional>
#include <vector>

#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/operator_group.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {

struct SerializedGraph {
  tensor::TensorMap tensors;
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  OperatorGroup operators;
  std::vector<tensor::TensorIndex> hidden_outputs;
  NPU_FIELDS(SerializedGraph, tensors, inputs, outputs, operators, hidden_outputs)
  friend bool operator==(const SerializedGraph&, const SerializedGraph&) = default;
  NPU_JSON_HOOKS(SerializedGraph)
  // The stored form as `Graph::deserialize` takes it: read, then every
  // operator's tensors listable (else the failure under "operators",
  // "operators", its key, "option"). Rebuilding the indexes from a record
  // read this way cannot fail.
  static base::ReadResult<SerializedGraph> read_listable(base::SerialValue v);
  // The failure read_listable gives for the first of `operators` whose
  // tensors cannot be listed, or none.
  static std::optional<base::ReadError> unlistable_operator(const OperatorGroup& operators);
};

}  // namespace npu::ir
