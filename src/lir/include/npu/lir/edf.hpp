// The EDF: the ordered tasks of a compiled model.
//
//   Edf        {nodes, inputs, outputs, placeholders}
//   EdfNode    Npu(NpuTask) | Cpu(Lir) | Copy(CopyTask); JSON {"Npu":{..}},
//              {"Cpu":{..}}, {"Copy":{..}}; the keys are tried in that order
//   NpuTask    {binaries, task_data}
//   NpuBinary  {binary, dynamic_loading_block, instruction_stack_size,
//              backtraces}; `binary` is a JSON array of the bytes 0-255,
//              read into a block of its own
//   CopyTask   {input, output, src, dst, offsets, is_htod}
//
// Only `Cpu` nodes hold tensors whose data travel in the envelope's side
// table; the placeholders' data, the binaries and the memory plans' blocks
// stay in the JSON text. Nothing resolves the indices the nodes carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/lir/backtrace.hpp"
#include "npu/lir/lir.hpp"
#include "npu/lir/memory.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tensor/buffer.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::lir {

// While one lives on a thread, the writer of NpuBinary notes in it where
// each binary's text (its array of bytes) lies in the writer's text, as
// offsets [begin, end): the writers' read-back check takes those texts as
// written. One at a time on a thread.
struct NotedBinaryTexts {
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::vector<Span> spans;
  NotedBinaryTexts();
  ~NotedBinaryTexts();
  NotedBinaryTexts(const NotedBinaryTexts&) = delete;
  NotedBinaryTexts& operator=(const NotedBinaryTexts&) = delete;
};

struct NpuBinary {
  tensor::Buffer binary;
  std::optional<MemoryBlock> dynamic_loading_block;
  std::uint64_t instruction_stack_size = 0;
  std::vector<Backtrace> backtraces;
  NPU_FIELDS(NpuBinary, binary, dynamic_loading_block, instruction_stack_size, backtraces)
  friend bool operator==(const NpuBinary&, const NpuBinary&) = default;
  NPU_JSON_HOOKS(NpuBinary)
};

struct NpuTask {
  std::vector<NpuBinary> binaries;
  MemoryPlan task_data;
  NPU_FIELDS(NpuTask, binaries, task_data)
  friend bool operator==(const NpuTask&, const NpuTask&) = default;
  NPU_JSON_HOOKS(NpuTask)
};

struct CopyTask {
  tensor::TensorIndex input;
  tensor::TensorIndex output;
  shape::StridedAxes src;
  shape::StridedAxes dst;
  std::vector<std::optional<std::uint64_t>> offsets;
  bool is_htod = false;
  NPU_FIELDS(CopyTask, input, output, src, dst, offsets, is_htod)
  friend bool operator==(const CopyTask&, const CopyTask&) = default;
  NPU_JSON_HOOKS(CopyTask)
};

namespace edf_nodes {
using Npu = base::Newtype<"Npu", NpuTask>;
using Cpu = base::Newtype<"Cpu", Lir>;
using Copy = base::Newtype<"Copy", CopyTask>;
}  // namespace edf_nodes

struct EdfNode : base::Union<edf_nodes::Npu, edf_nodes::Cpu, edf_nodes::Copy> {
  using Union::Union;
  using Npu = edf_nodes::Npu;
  using Cpu = edf_nodes::Cpu;
  using Copy = edf_nodes::Copy;
  EdfNode() : Union(Npu{}) {}
  NPU_JSON_HOOKS(EdfNode)
};

struct Edf {
  std::vector<EdfNode> nodes;
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  tensor::TensorMap placeholders;
  NPU_FIELDS(Edf, nodes, inputs, outputs, placeholders)
  friend bool operator==(const Edf&, const Edf&) = default;
  NPU_JSON_HOOKS(Edf)

  // The number of nodes, of `Npu` nodes and of `Cpu` nodes.
  std::uint64_t task_num() const { return nodes.size(); }
  std::uint64_t npu_task_num() const;
  std::uint64_t cpu_task_num() const;
};

}  // namespace npu::lir
