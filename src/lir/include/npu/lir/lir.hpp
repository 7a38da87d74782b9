// The LIR: a scheduled program as the compiler bridge hands it out.
//
//   LirProgram<E>  {tensors, inputs, outputs, dram_weight_tensors,
//                  dram_address_map, executions, external_operators}: the
//                  outer record of both LIR payloads, generic over its
//                  executions
//   Lir            LirProgram<LirExecution>
//   ResourceLir    LirProgram<ResourceLirExecution>, whose executions hold
//                  chip-level instructions
//   ResourceLirExecution  {inputs, outputs, tensors, dram_weight_tensors,
//                  dram_address_map, instructions (LirOp), lifetimes,
//                  address_map, tensor_to_page_map, base_physical_page,
//                  task_data (null for none)}; its tensors keep their bytes in
//                  the text
//   LirOp          one chip-level instruction (below)
//   LirContext     MainContext | SubContext | Dma(u8): what a Wait waits for
//   SyncScope      Cluster | Core | CoreCluster | Chip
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
#include <string>
#include <tuple>
#include <utility>
#include <type_traits>
#include <vector>

#include "npu/base/fields.hpp"
#include "npu/base/index_map.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/operator_group.hpp"
#include "npu/ir/scheduled.hpp"
#include "npu/isa/dma.hpp"
#include "npu/shape/shape.hpp"
#include "npu/lir/memory.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::lir {

// The lifetime record of the operator model, which a scheduled subgraph holds.
using ir::Lifetime;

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

// A chip-level instruction of a resource execution. The tuple variants hold
// their elements in a LirTuple; the debug form lists them as a tuple,
// `Instruction(Operator { .. }, 3, Some(1), [2])`.
// The variants and their parts live in a namespace of their own, so that the
// union's own hooks are no candidates for a variant's form.
namespace lir_ops {
struct LirContext : base::Union<base::Unit<"MainContext">, base::Unit<"SubContext">, base::Newtype<"Dma", std::uint8_t>> {
  using MainContext = base::Unit<"MainContext">;
  using SubContext = base::Unit<"SubContext">;
  using Dma = base::Newtype<"Dma", std::uint8_t>;
  using Union::Union;
};

NPU_ENUM(SyncScope, std::uint8_t, Cluster, Core, CoreCluster, Chip)

// The unnamed elements of a tuple instruction, stored as an array. A reader
// needs an array ("array") of at least as many elements ("array of length
// N" otherwise; later ones are ignored), reads every element and reports the
// failing ones together by position: "field errors (1: .., 2: ..)".
template <base::FixedString Length, class... E>
struct LirTuple {
  std::tuple<E...> elements;
  friend bool operator==(const LirTuple&, const LirTuple&) = default;
  friend void npu_write_json(base::JsonWriter& w, const LirTuple& t) {
    w.begin_array();
    std::apply([&](const auto&... e) { (base::write_json(w, e), ...); }, t.elements);
    w.end_array();
  }
  friend base::ReadResult<LirTuple> npu_read_json(base::SerialValue v, std::type_identity<LirTuple>) {
    if (!v.is_array()) return base::ReadFailure(base::ReadError::wrong_kind("array"));
    if (v.size() < sizeof...(E)) return base::ReadFailure(base::ReadError::wrong_kind(std::string(Length.view())));
    LirTuple out;
    std::vector<std::pair<std::size_t, base::ReadError>> failures;
    auto it = v.elements().begin();
    std::size_t position = 0;
    std::apply(
        [&](auto&... e) {
          auto one = [&](auto& element) {
            if (auto read = base::read_json_into(*it, element); !read)
              failures.emplace_back(position, std::move(read).error());
            ++it;
            ++position;
          };
          (one(e), ...);
        },
        out.elements);
    if (!failures.empty()) return base::ReadFailure(base::ReadError::element_failures(std::move(failures)));
    return out;
  }
};

using Instruction = base::Newtype<"Instruction", LirTuple<"array of length 4", ir::Operator, std::uint64_t,
                                                          std::optional<std::uint8_t>, std::vector<std::uint8_t>>>;
struct Wait {
  std::optional<std::uint64_t> index;
  LirContext target;
  NPU_FIELDS(Wait, index, target)
  friend bool operator==(const Wait&, const Wait&) = default;
};
using Commit = base::Newtype<"Commit", std::uint64_t>;
using PageTableUpdate = base::Newtype<"PageTableUpdate", PageTable>;
using LoadSfr = base::Newtype<"LoadSfr", LirTuple<"array of length 2", ir::Operator, std::optional<std::uint8_t>>>;
using InlineCode =
    base::Newtype<"InlineCode", LirTuple<"array of length 2",
                                         std::vector<std::pair<tensor::TensorIndex, shape::BufferType>>, std::string>>;
using InvalidateCache = base::Newtype<"InvalidateCache", std::uint64_t>;
using SyncRelease =
    base::Newtype<"SyncRelease", LirTuple<"array of length 3", SyncScope, std::uint64_t, std::optional<std::uint64_t>>>;
using SyncAcquire =
    base::Newtype<"SyncAcquire", LirTuple<"array of length 3", SyncScope, std::uint64_t, std::optional<std::uint64_t>>>;
using ClusterWait = base::Newtype<"ClusterWait", std::uint64_t>;
using SyncSend = base::Newtype<"SyncSend", LirTuple<"array of length 2", SyncScope, std::uint64_t>>;
using SyncRecv = base::Newtype<"SyncRecv", LirTuple<"array of length 2", SyncScope, std::uint64_t>>;
using SyncBarrier = base::Newtype<"SyncBarrier", SyncScope>;
}  // namespace lir_ops

using lir_ops::LirContext;
using lir_ops::LirTuple;
using lir_ops::SyncScope;

struct LirOp : base::Union<lir_ops::Instruction, lir_ops::Wait, lir_ops::Commit, lir_ops::PageTableUpdate,
                           lir_ops::LoadSfr, lir_ops::InlineCode, lir_ops::InvalidateCache, lir_ops::SyncRelease,
                           lir_ops::SyncAcquire, lir_ops::ClusterWait, lir_ops::SyncSend, lir_ops::SyncRecv,
                           lir_ops::SyncBarrier> {
  using Instruction = lir_ops::Instruction;
  using Wait = lir_ops::Wait;
  using Commit = lir_ops::Commit;
  using PageTableUpdate = lir_ops::PageTableUpdate;
  using LoadSfr = lir_ops::LoadSfr;
  using InlineCode = lir_ops::InlineCode;
  using InvalidateCache = lir_ops::InvalidateCache;
  using SyncRelease = lir_ops::SyncRelease;
  using SyncAcquire = lir_ops::SyncAcquire;
  using ClusterWait = lir_ops::ClusterWait;
  using SyncSend = lir_ops::SyncSend;
  using SyncRecv = lir_ops::SyncRecv;
  using SyncBarrier = lir_ops::SyncBarrier;
  using Union::Union;
  // The generic union forms, compiled once (src/lir/src/lir.cpp).
  NPU_JSON_HOOKS(LirOp)
  NPU_DEBUG_HOOK(LirOp)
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
  NPU_JSON_HOOKS(ResourceLirExecution)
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
base::ReadResult<ResourceLir> npu_read_json(base::SerialValue v, std::type_identity<ResourceLir>);

}  // namespace npu::lir
