// The kernel records by name, for holders that keep them behind a pointer,
// and the reduction operations (held in place).
#pragma once

#include <cstdint>

#include "npu/base/fields.hpp"

namespace npu::kernels {

// The reduction of an einsum stage or a contraction; symbols "+", ">", "*"
// (`reduce_symbol`).
NPU_ENUM(ReduceOp, std::uint8_t, Add, Max, Mul)

struct StaticForm;
struct SymbolicForm;
template <class F>
struct TensorKernelT;
template <class F>
struct TacticKernelT;
using TensorKernel = TensorKernelT<StaticForm>;
using SymTensorKernel = TensorKernelT<SymbolicForm>;
using TacticKernel = TacticKernelT<StaticForm>;
using SymTacticKernel = TacticKernelT<SymbolicForm>;
struct ModelRewriterOp;
struct ModelCompressionOp;

}  // namespace npu::kernels
