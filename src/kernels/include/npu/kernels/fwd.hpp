// The kernel records by name, for holders that keep them behind a pointer.
#pragma once

namespace npu::kernels {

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
