// Memory records of the LIR and EDF levels.
//
//   NpuMemoryKind  NpuDram | NpuDramShared | NpuSram | NpuInstruction
//   MemoryBlock    {size, kind, buffer}: one block of NPU memory; its bytes
//                  travel inside the IR text as an array of numbers 0-255
//                  (not in the envelope's side table); copies share the
//                  bytes. `size` and the buffer's length are independent.
//   IoBlock        {tensor_index, block_index, offset, size_in_bytes}: where
//                  one input or output tensor of a task lies
//   MemoryPlan     the memory layout of one accelerator task ("task_data"):
//                  {"inputs":[..],"outputs":[..],"io_blocks":[..],
//                   "io_block_map":{"7":[0,64,128]},"weight_block":null,
//                   "dram_stack_block":null,"dram_stack_block_map":{"7":4096},
//                   "sram_heap_block":null,"sram_stack_size":0}
//
// The plan's two maps keep their insertion order (a repeated key read from
// the text takes the later value), so read then write gives the same text;
// they compare as maps. An "io_block_map" value is an array of at least three
// numbers, of which the first three are read ("an array of length 3"). None
// of the numbers is resolved against anything: the plan carries them as the
// compiler bridge wrote them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "npu/base/fields.hpp"
#include "npu/base/index_map.hpp"
#include "npu/base/serial.hpp"
#include "npu/tensor/buffer.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::lir {

NPU_ENUM(NpuMemoryKind, std::uint8_t, NpuDram, NpuDramShared, NpuSram, NpuInstruction)

struct MemoryBlock {
  std::uint64_t size = 0;
  NpuMemoryKind kind = NpuMemoryKind::NpuDram;
  tensor::Buffer buffer;
  NPU_FIELDS(MemoryBlock, size, kind, buffer)
  // Equal sizes and kinds and equal buffer bytes.
  friend bool operator==(const MemoryBlock&, const MemoryBlock&) = default;
  NPU_JSON_HOOKS(MemoryBlock)
};

struct IoBlock {
  tensor::TensorIndex tensor_index;
  std::uint64_t block_index = 0;
  std::uint64_t offset = 0;
  std::uint64_t size_in_bytes = 0;
  NPU_FIELDS(IoBlock, tensor_index, block_index, offset, size_in_bytes)
  friend bool operator==(const IoBlock&, const IoBlock&) = default;
  NPU_JSON_HOOKS(IoBlock)
};

struct MemoryPlan {
  std::vector<IoBlock> inputs;
  std::vector<IoBlock> outputs;
  std::vector<MemoryBlock> io_blocks;
  base::IndexMap<std::uint64_t, std::array<std::uint64_t, 3>> io_block_map;
  std::optional<MemoryBlock> weight_block;
  std::optional<MemoryBlock> dram_stack_block;
  base::IndexMap<std::uint64_t, std::uint64_t> dram_stack_block_map;
  std::optional<MemoryBlock> sram_heap_block;
  std::uint64_t sram_stack_size = 0;
  NPU_FIELDS(MemoryPlan, inputs, outputs, io_blocks, io_block_map, weight_block, dram_stack_block,
             dram_stack_block_map, sram_heap_block, sram_stack_size)
  friend bool operator==(const MemoryPlan&, const MemoryPlan&) = default;
  NPU_JSON_HOOKS(MemoryPlan)
};

}  // namespace npu::lir
