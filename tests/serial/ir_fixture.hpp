// IR values with tensor data at every level, for the IR value tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "npu/element/element_type.hpp"
#include "npu/ir/graph.hpp"
#include "npu/lir/dfg_payloads.hpp"
#include "npu/lir/edf.hpp"
#include "npu/lir/lir.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace npu::serial::testing {

inline tensor::TensorIndex Ti(std::uint64_t n) { return tensor::TensorIndex{n}; }

// A tensor of bytes holding `buffer` (its window, whatever the block).
inline tensor::TensorLike byte_tensor(tensor::Buffer buffer) {
  // The shape is read from the buffer's size before the buffer is moved in at the end. One
  // RawUint8 element is one byte, so a 3-byte window gives shape [3] and an empty one gives [0].
  tensor::TensorLike t = tensor::TensorLike::from_shape(tensor::Shape(shape::UnlabeledShape{{buffer.size()}}),
                                                        element::ElementType::plain(element::ElementKind::RawUint8));
  t.buffer = std::move(buffer);
  return t;
}

inline tensor::TensorLike byte_tensor(std::initializer_list<std::uint8_t> bytes) {
  return byte_tensor(tensor::Buffer::from_vec(std::vector<std::uint8_t>(bytes)));
}

// Only the indices are set; no tensor is inserted for them. Callers add those they need, and
// data_lir leaves the 5 of its Noop 4 -> 5 without one.
inline ir::Operator noop_operator(std::uint64_t in, std::uint64_t out) {
  return ir::Operator{"noop", ir::kinds::Noop{Ti(in), Ti(out)}};
}

// A graph 0 -> 1 -> 2 of two Noops, its tensors holding `seed` and after.
inline ir::Graph data_graph(std::uint8_t seed) {
  ir::Graph g;
  g.inputs = {Ti(0)};
  g.outputs = {Ti(2)};
  // With seed 40 the tensors hold {40, 1, 2}, {} and {41}. Different seeds at different levels let
  // a test tell which graph a buffer came from, and tensor 1 covers the empty buffer.
  g.tensors.insert(Ti(0), byte_tensor({seed, 1, 2}));
  g.tensors.insert(Ti(1), byte_tensor({}));
  g.tensors.insert(Ti(2), byte_tensor({static_cast<std::uint8_t>(seed + 1)}));
  // insert hands out the index that register_operator needs, so the insertion comes first. The two
  // Noops get indices 0 and 1, and whatever a caller adds next gets 2.
  for (auto [in, out] : {std::pair{0, 1}, std::pair{1, 2}}) g.register_operator(g.operators.insert(noop_operator(in, out)));
  return g;
}

// A SubGraph operator over `inner`, reading 0 and writing 3.
inline ir::Operator subgraph_operator(ir::Graph inner) {
  ir::kinds::SubGraph sub;
  // 0 and 3 are tensors of the surrounding graph; the inner graph numbers its own from 0 again. A
  // graph that registers this operator therefore needs a tensor 3 of its own.
  sub.inputs = {Ti(0)};
  sub.outputs = {Ti(3)};
  *sub.inner = std::move(inner);
  return ir::Operator{"sub", std::move(sub)};
}

// A graph whose operator 1 is a SubGraph holding tensor data, one whose own
// SubGraph nests one level further.
inline ir::Graph nested_graph() {
  ir::Graph g;
  g.inputs = {Ti(0)};
  g.outputs = {Ti(4)};
  g.tensors.insert(Ti(0), byte_tensor({9, 8, 7, 6}));
  g.tensors.insert(Ti(3), byte_tensor({}));
  g.tensors.insert(Ti(4), byte_tensor({5}));
  ir::Graph middle = data_graph(40);
  middle.tensors.insert(Ti(3), byte_tensor({33}));
  // The Noops of data_graph hold 0 and 1, so this SubGraph is operator 2 of the middle graph, the
  // key under which its data stand in the side table.
  middle.register_operator(middle.operators.insert(subgraph_operator(data_graph(60))));
  // Uses up index 0 and leaves a hole: a removed index is not handed out again, so the SubGraph
  // below becomes operator 1. Tests look its data up under that key.
  g.operators.insert(noop_operator(0, 0));
  g.operators.remove(ir::OperatorIndex{0});
  g.register_operator(g.operators.insert(subgraph_operator(std::move(middle))));
  g.register_operator(g.operators.insert(noop_operator(3, 4)));
  return g;
}

inline lir::Lir data_lir(std::uint8_t seed) {
  lir::Lir lir;
  lir.tensors.insert(Ti(0), byte_tensor({seed}));
  lir.tensors.insert(Ti(4), byte_tensor({seed, seed, seed}));
  lir.inputs = {Ti(0)};
  lir.outputs = {Ti(4)};
  lir.dram_weight_tensors = {Ti(4)};
  // Keys go in larger first, here and in most maps below, so the round trip does not start from
  // maps filled in key order.
  lir.dram_address_map.address_map.insert_or_assign(9, 4096);
  lir.dram_address_map.address_map.insert_or_assign(2, 0);
  lir::LirExecution e;
  e.instructions.push_back(noop_operator(0, 4));
  e.lifetimes = {lir::Lifetime{0, 3}};
  e.debug_info.node_indices = {7, 1};
  e.address_map.sram.address_map.insert_or_assign(8, lir::MemoryAddress{4294967295u});
  e.address_map.sram.address_map.insert_or_assign(1, lir::MemoryAddress{16});
  e.address_map.trf.address_map.insert_or_assign(5, isa::TrfMode::SecondHalf);
  e.address_map.vrf.address_map.insert_or_assign(3, lir::MemoryAddress{64});
  e.tensor_to_page_map.insert_or_assign(6, lir::PageTable{{9, 90}, {2, 20}});
  // An empty page table beside the filled one: its key has to come back too.
  e.tensor_to_page_map.insert_or_assign(1, lir::PageTable{});
  e.base_physical_page = lir::PhysicalPageNumber{12};
  e.outputs = {Ti(4)};
  lir.executions.push_back(std::move(e));
  // Offset from the outer seed so that inner data differ: data_lir(3) has {3} outside and {13, 1,
  // 2} inside.
  lir.external_operators.insert(subgraph_operator(data_graph(static_cast<std::uint8_t>(seed + 10))));
  lir.external_operators.insert(noop_operator(4, 5));
  return lir;
}

inline lir::ClusteredDfg two_cluster_cdfg() {
  lir::ClusteredDfg c;
  c.tensors.insert(Ti(0), byte_tensor({1, 2}));
  c.tensors.insert(Ti(3), byte_tensor({3}));
  c.inputs = {Ti(0)};
  c.outputs = {Ti(3)};
  c.dram_weight_tensors = {Ti(0)};
  // The clusters must exist before they are indexed below. The SubGraph is operator 1 of the first
  // cluster and operator 0 of the second, and the seeds 20, 30 and 50 keep their data apart.
  c.internal_subgraphs.resize(2);
  c.internal_subgraphs[0].insert(noop_operator(0, 1));
  c.internal_subgraphs[0].insert(subgraph_operator(data_graph(20)));
  c.internal_subgraphs[1].insert(subgraph_operator(data_graph(30)));
  c.external_operators.insert(subgraph_operator(data_graph(50)));
  return c;
}

inline lir::NpuTask npu_task() {
  lir::NpuTask task;
  lir::NpuBinary binary;
  // Both ends of the byte range, which a test looks for in the text as [0,1,254,255].
  binary.binary = tensor::Buffer::from_vec(std::vector<std::uint8_t>{0, 1, 254, 255});
  binary.dynamic_loading_block = lir::MemoryBlock{8, lir::NpuMemoryKind::NpuInstruction,
                                                  tensor::Buffer::from_vec(std::vector<std::uint8_t>{7})};
  binary.instruction_stack_size = 64;
  task.binaries.push_back(std::move(binary));
  task.task_data.sram_stack_size = 4096;
  return task;
}

inline lir::CopyTask copy_task() {
  lir::CopyTask copy;
  copy.input = Ti(0);
  copy.output = Ti(1);
  copy.offsets = {std::nullopt, 4};
  copy.is_htod = true;
  return copy;
}

// Nodes Npu, Copy, Cpu, Copy; placeholders holding data in the text.
inline lir::Edf all_kinds_edf() {
  // The position of a node matters: the Cpu node at 2 is the one with tensor data for the side
  // table, and tests name positions 0, 1 and 7 to provoke errors.
  lir::Edf edf;
  edf.nodes.emplace_back(lir::EdfNode::Npu{npu_task()});
  edf.nodes.emplace_back(lir::EdfNode::Copy{copy_task()});
  edf.nodes.emplace_back(lir::EdfNode::Cpu{data_lir(70)});
  edf.nodes.emplace_back(lir::EdfNode::Copy{copy_task()});
  edf.inputs = {Ti(0)};
  edf.outputs = {Ti(1)};
  edf.placeholders.insert(Ti(0), byte_tensor({11, 12}));
  return edf;
}

// A side table whose `nested` holds `count` empty maps under `key`.
inline NestedBufferMap one_map_list(std::uint64_t key, std::size_t count) {
  NestedBufferMap root;
  // A count of 0 would still enter the key, with an empty list.
  root.nested.insert_or_assign(key, std::vector<NestedBufferMap>(count));
  return root;
}

}  // namespace npu::serial::testing
