// The payload values of the every-kind fixture (operator_kinds_fixture.hpp,
// generated from the "sample" words of src/ir/operator_kinds.json): each one
// non-trivial, with lists filled and optionals present, and graphs holding
// tensor data. `n` varies the numbers from field to field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu/aten/aten_ops.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/contraction/tu_contraction.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/scheduled.hpp"
#include "npu/ir/split_operation.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/primitive/primitive_ops.hpp"
#include "npu/tu_ops/dma.hpp"
#include "npu/tu_ops/segment_info.hpp"
#include "npu/tu_ops/tensor_unit.hpp"
#include "npu/ve_passes/ve_pass.hpp"
#include "npu/vector_ops/vector_ops.hpp"

namespace npu::ir::testing {

axis::AxisTag sample_tag(std::uint64_t n);
axis::AxisTagLabel sample_label(std::uint64_t n);
// A graph 0 -> 1 of one Noop whose two tensors hold `n` and `n + 1` bytes.
Graph sample_graph(std::uint64_t n);
tensor::TensorMap sample_tensors(std::uint64_t n);
aten::AtenOperator sample_aten();
primitive::PrimitiveOperator sample_primitive();
OperatorOption sample_command_kind();
vector_ops::VectorOps sample_vector_ops();
vector_ops::Instruction sample_instruction();
shape::Sparsity sample_sparsity();
shape::LoweredSparsity sample_lowered_sparsity();
shape::SparsityPattern sample_sparsity_pattern(std::uint64_t n);
shape::DramShape sample_dram_shape(std::uint64_t n);
shape::TaggedShape sample_tagged_shape(std::uint64_t n);
kernels::TacticKernel sample_tactic_kernel();
kernels::SymTacticKernel sample_sym_tactic_kernel();
kernels::TensorKernel sample_tensor_kernel();
chip_commands::Sarovind sample_sarovind();
tu_ops::CommandContext sample_command_context(std::uint64_t n);
tu_ops::CommandOutputs sample_command_outputs(std::uint64_t n);
contraction::TuContraction sample_tu_contraction();
tu_ops::EinsumSegmentInfo sample_segment_info();
ve_passes::VeMultiPass sample_ve_multi_pass();
tu_ops::ExecutionContext sample_execution_context();
std::vector<Operator> sample_operators(std::uint64_t n);
TensorAllocMap sample_allocs(std::uint64_t n);
std::vector<Lifetime> sample_lifetimes(std::uint64_t n);
SplitOperation sample_split_operation();
kernels::ModelRewriterOp sample_rewriter_op();
kernels::ModelCompressionOp sample_compression_op();
std::vector<tu_ops::DmaRequest> sample_dma_requests(std::uint64_t n);
tu_ops::DmaCommand sample_dma_command();
std::vector<tu_ops::TensorUnit> sample_tensor_units();
shape::PadInfo sample_pad_info();

}  // namespace npu::ir::testing
