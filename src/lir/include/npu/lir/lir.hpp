// The LIR: a scheduled program as the compiler bridge hands it out.
//
//   LirProgram<E>  {tensors, inputs, outputs, dram_weight_tensors,
//                  dram_address_map, executions, external_operators}: the
//                  outer record of both LIR payloads, generic over its
//                  executions
//   Lir            LirProgram<LirExecution>
//   ResourceLir    LirProgram<ResourceLirExecution>, whose executions hold
//                  chip-level instructions (`LirOp`, not built yet: no
//                  instruction can be made, and reading one is refused)
//   LirExecution   {instructions (operators), lifetimes, debug_info,
//                  address_map, tensor_to_page_map, base_physical_page,
//                  outputs}
//   Lifetime       {begin, end}
//   DebugInfo      {node_indices}
//   PhysicalPageNumber  a page number, JSON the bare number
//   PageTable      key -> page, ascending by key
//   MemoryAddress  {inner: u32}
//   AddressMap<V>  {address_map: key -> V}
//   MemoryMap      {sram, trf, vrf, spm}; trf holds isa::TrfMode values
//                  ("FirstHalf", "SecondHalf", "Full"), the others addresses
//   DramAddressMap {address_map: key -> DRAM address}
//
// Nothing here is interpreted: every number is carried as the bridge wrote
// it. The hash maps keep the order they were read or filled in (a repeated
// key read from the text takes the later value in the earlier place), so
// read then write gives the same text; they compare as maps. Every key of
// every record is required; other keys are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include "npu/base/fields.hpp"
#include "npu/base/index_map.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/operator_group.hpp"
#include "npu/isa/dma.hpp"
#include "npu/lir/memory.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::lir {

struct Lifetime {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  NPU_FIELDS(Lifetime, begin, end)
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

struct DebugInfo {
  std::vector<std::uint64_t> node_indices;
  NPU_FIELDS(DebugInfo, node_indices)
  friend bool operator==(const DebugInfo&, const DebugInfo&) = default;
};

struct PhysicalPageNumber {
  std::uint64_t value = 0;
  NPU_NEWTYPE_FIELDS(PhysicalPageNumber, value)
  friend bool operator==(const PhysicalPageNumber&, const PhysicalPageNumber&) = default;
};

using PageTable = std::map<std::uint64_t, std::uint64_t>;

struct MemoryAddress {
  std::uint32_t inner = 0;
  NPU_FIELDS(MemoryAddress, inner)
  friend bool operator==(const MemoryAddress&, const MemoryAddress&) = default;
};

template <class V>
struct AddressMap {
  base::IndexMap<std::uint64_t, V> address_map;
  NPU_FIELDS(AddressMap, address_map)
  friend bool operator==(const AddressMap&, const AddressMap&) = default;
};

struct MemoryMap {
  AddressMap<MemoryAddress> sram;
  AddressMap<isa::TrfMode> trf;
  AddressMap<MemoryAddress> vrf;
  AddressMap<MemoryAddress> spm;
  NPU_FIELDS(MemoryMap, sram, trf, vrf, spm)
  friend bool operator==(const MemoryMap&, const MemoryMap&) = default;
  NPU_JSON_HOOKS(MemoryMap)
};

struct DramAddressMap {
  base::IndexMap<std::uint64_t, std::uint64_t> address_map;
  NPU_FIELDS(DramAddressMap, address_map)
  friend bool operator==(const DramAddressMap&, const DramAddressMap&) = default;
  NPU_JSON_HOOKS(DramAddressMap)
};

struct LirExecution {
  std::vector<ir::Operator> instructions;
  std::vector<Lifetime> lifetimes;
  DebugInfo debug_info;
  MemoryMap address_map;
  base::IndexMap<std::uint64_t, PageTable> tensor_to_page_map;
  PhysicalPageNumber base_physical_page;
  std::vector<tensor::TensorIndex> outputs;
  NPU_FIELDS(LirExecution, instructions, lifetimes, debug_info, address_map, tensor_to_page_map, base_physical_page,
             outputs)
  friend bool operator==(const LirExecution&, const LirExecution&) = default;
  NPU_JSON_HOOKS(LirExecution)
};

// A chip-level instruction of a resource execution. The instruction set is
// not built yet: the type has no constructor, so no value exists.
class LirOp {
 public:
  LirOp() = delete;
  friend bool operator==(const LirOp&, const LirOp&) = default;
  NPU_DEBUG_HOOK(LirOp)
  friend void npu_write_json(base::JsonWriter& w, const LirOp& value);
};

struct ResourceLirExecution {
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  tensor::TensorMap tensors;
  std::vector<tensor::TensorIndex> dram_weight_tensors;
  DramAddressMap dram_address_map;
  std::vector<LirOp> instructions;
  std::vector<Lifetime> lifetimes;
  MemoryMap address_map;
  base::IndexMap<std::uint64_t, PageTable> tensor_to_page_map;
  PhysicalPageNumber base_physical_page;
  std::optional<MemoryPlan> task_data;
  NPU_FIELDS(ResourceLirExecution, inputs, outputs, tensors, dram_weight_tensors, dram_address_map, instructions,
             lifetimes, address_map, tensor_to_page_map, base_physical_page, task_data)
  friend bool operator==(const ResourceLirExecution&, const ResourceLirExecution&) = default;
  // Written only: reading a resource execution needs the instruction set.
  friend void npu_write_json(base::JsonWriter& w, const ResourceLirExecution& value);
};

template <class Execution>
struct LirProgram {
  tensor::TensorMap tensors;
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  std::vector<tensor::TensorIndex> dram_weight_tensors;
  DramAddressMap dram_address_map;
  std::vector<Execution> executions;
  ir::OperatorGroup external_operators;
  NPU_FIELDS(LirProgram, tensors, inputs, outputs, dram_weight_tensors, dram_address_map, executions,
             external_operators)
  friend bool operator==(const LirProgram&, const LirProgram&) = default;
};

using Lir = LirProgram<LirExecution>;
using ResourceLir = LirProgram<ResourceLirExecution>;

// The forms of the two payloads, compiled once (src/lir/src/lir.cpp).
void npu_write_json(base::JsonWriter& w, const Lir& value);
base::ReadResult<Lir> npu_read_json(base::SerialValue v, std::type_identity<Lir>);
void npu_write_json(base::JsonWriter& w, const ResourceLir& value);

}  // namespace npu::lir
