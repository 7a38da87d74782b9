// The pieces behind the tensor queries of OperatorOption: the generated
// per-kind tensor lists (operator_kinds_queries.cpp, from the kind table) and
// the hand-written rules of the kinds whose table entry is "@".
#pragma once

#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "npu/base/read_error.hpp"
#include "npu/ir/operator_kinds.hpp"

namespace npu::ir {

KindClass kind_class(OperatorKind kind);

// Tables 1 and 2 of the kinds: the tensors read and written, each handed to
// `out` in order (generated).
void input_refs(const OperatorOption& op, SlotVisitor<false> out);
void input_refs(OperatorOption& op, SlotVisitor<true> out);
void output_refs(const OperatorOption& op, SlotVisitor<false> out);
void output_refs(OperatorOption& op, SlotVisitor<true> out);

// The kinds with rules of their own (kind_queries.cpp).
#define NPU_IR_KIND_RULE_(fn, Kind)                         \
  void fn(const kinds::Kind& v, SlotVisitor<false> out);    \
  void fn(kinds::Kind& v, SlotVisitor<true> out);
NPU_IR_KIND_RULE_(kind_inputs, Aten)
NPU_IR_KIND_RULE_(kind_inputs, TacticKernel)
NPU_IR_KIND_RULE_(kind_inputs, SymTacticKernel)
NPU_IR_KIND_RULE_(kind_inputs, SarovindCommand)
NPU_IR_KIND_RULE_(kind_inputs, LowLevelTuContraction)
NPU_IR_KIND_RULE_(kind_inputs, Repeat)
NPU_IR_KIND_RULE_(kind_inputs, ScheduledSubGraph)
NPU_IR_KIND_RULE_(kind_inputs, ModelRewriter)
NPU_IR_KIND_RULE_(kind_inputs, SarovindCommandSpec)
NPU_IR_KIND_RULE_(kind_outputs, SarovindCommand)
NPU_IR_KIND_RULE_(kind_outputs, SarovindCommandSpec)
#undef NPU_IR_KIND_RULE_

// -- The footprint sums (bytes of one memory kind; in Sram every amount is
// first aligned up to the page size of the global configuration; sums abort
// on overflow, a missing tensor aborts with "no tensor exists for <t>").

// `size` page-aligned when `memory` is Sram.
std::uint64_t memory_amount(std::uint64_t size, shape::BufferType memory);
// `start` plus the bytes of every tensor of `candidates` counted once,
// skipping the tensors of `aliased` (they lie inside the output).
std::uint64_t distinct_tensor_bytes(std::uint64_t start, std::span<const tensor::TensorIndex> candidates,
                                    const TensorOffsetMap& aliased, const tensor::TensorMap& tensors,
                                    shape::BufferType memory);
// `start` plus the bytes of every listed tensor, an index listed twice twice.
std::uint64_t tensor_bytes_sum(std::uint64_t start, std::span<const tensor::TensorIndex> list,
                               const tensor::TensorMap& tensors, shape::BufferType memory);
// The extent of `output` together with the aliased tensors at their offsets:
// max(bytes of output, offset + bytes) - min(0, offset).
std::uint64_t aliased_extent(tensor::TensorIndex output, const TensorOffsetMap& aliased,
                             const tensor::TensorMap& tensors);

// The reader error of a stored operator kind that a rule above cannot take,
// on the kind's field that breaks it (a `Repeat` whose inner graph has no
// inputs, a `SarovindCommandSpec` whose inner kind is not a command); none
// for every other value. Reading a graph lists every operator's tensors, so
// `Graph::deserialize` asks this first: no value read from outside reaches
// the rules' aborts.
std::optional<base::ReadError> stored_kind_problem(const OperatorOption& op);

}  // namespace npu::ir
