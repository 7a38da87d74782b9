// The verifier arms of the fused-kernel kinds: each looks the operator's
// tensors up and hands them to the kernel rules. A failed type check comes
// back under the kernel's table.
#include <span>
#include <vector>

#include <fmt/format.h>

#include "npu/base/display.hpp"
#include "npu/ir/verify.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {

namespace {

using tensor::TensorIndex;
using tensor::TensorLike;

// The match of the kernel's reads and write with the tensors, then its type
// check under the kernel's table.
base::Result<void> verify_tensor_kernel(const kernels::TensorKernel& kernel, std::span<const TensorLike* const> inputs,
                                        const TensorLike& output) {
  NPU_TRY(kernel.verify_io(inputs, output));
  NPU_TRY_CONTEXT(kernel.type_check(), "{}", kernel.table_text());
  return {};
}

// The inputs and the output of a kernel kind, then the rules.
template <class Kind, class Rules>
base::Result<void> verify_tactic_arm(const VerifyContext& cx, const Kind& v, Rules&& rules) {
  const auto inputs = NPU_TRY(tensor::try_tensor_refs(cx.tensors, v.inputs));
  const TensorLike* output = NPU_TRY(cx.tensors.try_get(v.output));
  NPU_TRY(v.inner->inner.verify_io(inputs, *output));
  return rules(*v.inner);
}

}  // namespace

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::TensorKernel& v) {
  const auto inputs = NPU_TRY(tensor::try_tensor_refs(cx.tensors, v.inputs));
  const TensorLike* output = NPU_TRY(cx.tensors.try_get(v.output));
  return verify_tensor_kernel(*v.inner, inputs, *output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::TacticKernel& v) {
  return verify_tactic_arm(cx, v, [](const kernels::TacticKernel& k) { return k.verify(); });
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::SymTacticKernel& v) {
  return verify_tactic_arm(cx, v, [](const kernels::SymTacticKernel& k) { return kernels::verify_sym_tactic_kernel(k); });
}

// Two kernels in a row: the first one's result, the score, is no tensor of
// the map and feeds the second ahead of the value.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::AttentionKernel& v) {
  const TensorLike score = kernels::to_tensor(v.qk_einsum->write.output);
  if (score.element_type.kind() != element::ElementKind::Bfloat16) {
    NPU_BAIL("the element type of score tensor should be bf16 but {} is given", base::display_string(score.element_type));
  }
  std::vector<TensorIndex> qk{v.query, v.key};
  qk.insert(qk.end(), v.qk_qparams.begin(), v.qk_qparams.end());
  const auto qk_inputs = NPU_TRY(tensor::try_tensor_refs(cx.tensors, qk));
  NPU_TRY(verify_tensor_kernel(*v.qk_einsum, qk_inputs, score));

  std::vector<TensorIndex> qkv{v.value};
  qkv.insert(qkv.end(), v.qkv_qparams.begin(), v.qkv_qparams.end());
  auto qkv_inputs = NPU_TRY(tensor::try_tensor_refs(cx.tensors, qkv));
  qkv_inputs.insert(qkv_inputs.begin(), &score);
  const TensorLike* output = NPU_TRY(cx.tensors.try_get(v.output));
  return verify_tensor_kernel(*v.qkv_einsum, qkv_inputs, *output);
}

}  // namespace npu::ir
