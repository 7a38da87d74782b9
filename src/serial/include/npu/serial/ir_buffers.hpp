// Moving tensor data between the IR levels and the envelope's side table.
//
// The side table mirrors the nesting of the graphs: at a graph level the
// `buffers` are its tensors' data by tensor index and `nested` holds, under
// an operator's key, one map per inner graph of that operator (in the order
// of `OperatorOption::inner_operators`), present only for operators with
// inner graphs.
//
//   level          buffers          nested key -> list
//   graph          its tensors      operator -> one map per inner graph
//   Lir            its tensors      external operator -> as for a graph
//   ClusteredDfg   its tensors      i < n -> [cluster i's operators],
//                                   n -> [the external operators]
//   Edf            none             Cpu node position -> [its Lir]
//
// The take functions move every tensor's data out (each tensor left with an
// empty buffer); the restore functions consume the map and put the data
// back, shared, not copied. The bytes come from files, the cache and the
// bridge, so every mismatch between the map and the value is an error
// report: "no tensor exists for 9", "no entry found for key" (a nested key
// naming no operator, a missing cluster entry), "index out of bounds: the
// len is 4 but the index is 7" (an EDF key past the nodes),
// "Condition failed: `buffers.is_empty()`", "inner_graphs.len() (0) !=
// map.len() (1)", "map.len() (2) != 1 (1)", "Node 1 is not a graph". A failed
// restore leaves the value partly restored; the caller drops it.
#pragma once

#include "npu/base/error.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/operator_group.hpp"
#include "npu/lir/dfg_payloads.hpp"
#include "npu/lir/edf.hpp"
#include "npu/lir/lir.hpp"
#include "npu/serial/envelope.hpp"

namespace npu::serial {

NestedBufferMap take_operator_buffers(ir::OperatorGroup& operators);
NestedBufferMap take_graph_buffers(ir::Graph& graph);
NestedBufferMap take_lir_buffers(lir::Lir& lir);
NestedBufferMap take_lir_buffers(lir::ResourceLir& lir);
NestedBufferMap take_cdfg_buffers(lir::ClusteredDfg& cdfg);
NestedBufferMap take_edf_buffers(lir::Edf& edf);

base::Result<void> restore_operator_buffers(ir::OperatorGroup& operators, NestedBufferMap map);
base::Result<void> restore_graph_buffers(ir::Graph& graph, NestedBufferMap map);
// The same into a graph's stored form.
base::Result<void> restore_graph_buffers(ir::SerializedGraph& stored, NestedBufferMap map);
base::Result<void> restore_lir_buffers(lir::Lir& lir, NestedBufferMap map);
base::Result<void> restore_lir_buffers(lir::ResourceLir& lir, NestedBufferMap map);
base::Result<void> restore_cdfg_buffers(lir::ClusteredDfg& cdfg, NestedBufferMap map);
base::Result<void> restore_edf_buffers(lir::Edf& edf, NestedBufferMap map);

}  // namespace npu::serial
