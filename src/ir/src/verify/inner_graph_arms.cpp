// The verifier arms of the kinds holding a graph: the operator's tensors
// against the inner graph's interface, or, for the loop operator, against
// the rules of its loop.
#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/debug.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/split_operation.hpp"
#include "npu/ir/verify.hpp"

namespace npu::ir {

namespace {

using tensor::TensorIndex;
using tensor::TensorLike;

// The two indices belong to different maps: `index` is looked up in the outer graph and
// `inner_index` in the inner one, so equal numbers would not mean the same tensor.
base::Result<void> same_as_inner(const tensor::TensorMap& outer, TensorIndex index, const Graph& inner,
                                 TensorIndex inner_index) {
  const TensorLike* a = NPU_TRY(outer.try_get(index));
  const TensorLike* b = NPU_TRY(inner.tensors.try_get(inner_index));
  NPU_ENSURE_EQ_MSG(a->shape, b->shape, "&tensors.try_get(tensor_index)?.shape",
                    "&inner.tensors.try_get(inner_tensor_index)?.shape", "tensor shape of subgraph should be same");
  NPU_ENSURE_EQ_MSG(a->element_type, b->element_type, "&tensors.try_get(tensor_index)?.element_type",
                    "&inner.tensors.try_get(inner_tensor_index)?.element_type",
                    "tensor type of subgraph should be same");
  return {};
}

}  // namespace

// Outer and inner tensors are paired by position, not by index value. The inner graph is
// dereferenced at once, so it must be set.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::SubGraph& v) {
  const Graph& inner = *v.inner;
  // Both counts are compared before the loops, which use one i for the outer and the inner list.
  NPU_ENSURE_EQ(v.inputs.size(), inner.inputs.size(), "inputs.len()", "inner.inputs.len()");
  NPU_ENSURE_EQ(v.outputs.size(), inner.outputs.size(), "outputs.len()", "inner.outputs.len()");
  for (std::size_t i = 0; i < v.inputs.size(); ++i) NPU_TRY(same_as_inner(cx.tensors, v.inputs[i], inner, inner.inputs[i]));
  for (std::size_t i = 0; i < v.outputs.size(); ++i) {
    NPU_TRY(same_as_inner(cx.tensors, v.outputs[i], inner, inner.outputs[i]));
  }
  return {};
}

// The operator's lists hold repeat_count groups laid end to end, each as long as the inner graph's
// own list. With 2 inner inputs and 3 repeats there are 6 inputs, and group 1 holds inputs 2 and
// 3.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Repeat& v) {
  const Graph& inner = *v.inner;
  const std::size_t n_in = inner.inputs.size();
  const std::size_t n_out = inner.outputs.size();
  // The zero test stands before the remainder, which would otherwise divide by zero. An empty
  // outer list needs its own test because 0 is a multiple of every length.
  if (v.inputs.empty() || n_in == 0 || v.inputs.size() % n_in != 0) {
    NPU_BAIL("input length({}) should be a multiple of subgraph input length({})", v.inputs.size(), n_in);
  }
  if (v.outputs.empty() || n_out == 0 || v.outputs.size() % n_out != 0) {
    NPU_BAIL("output length({}) should be a multiple of subgraph output length({})", v.outputs.size(), n_out);
  }
  // Divisibility alone would accept any number of groups; this ties it to the count, as in 6 / 2 =
  // 3. The outputs must give the same quotient.
  NPU_ENSURE_EQ(std::uint64_t{v.inputs.size() / n_in}, v.repeat_count, "inputs.len() / inner.inputs.len()",
                "repeat_count");
  NPU_ENSURE_EQ(std::uint64_t{v.outputs.size() / n_out}, v.repeat_count, "outputs.len() / inner.outputs.len()",
                "repeat_count");
  // One sparsity entry is required for each repetition.
  if (v.inner_sparsities.size() != v.repeat_count) {
    NPU_BAIL("sparsity length({}) should be equal to repeat count({})", v.inner_sparsities.size(), v.repeat_count);
  }
  // The inner inputs come first and the outputs after them. Each group below is built in the same
  // order, so one position p serves both lists.
  std::vector<TensorIndex> reference_indices = inner.inputs;
  reference_indices.insert(reference_indices.end(), inner.outputs.begin(), inner.outputs.end());
  std::vector<const TensorLike*> reference = NPU_TRY(tensor::try_tensor_refs(inner.tensors, reference_indices));
  // repeat_count equals both quotients here, so the groups cover the lists.
  for (std::uint64_t k = 0; k < v.repeat_count; ++k) {
    std::vector<TensorIndex> group(v.inputs.begin() + static_cast<std::ptrdiff_t>(k * n_in),
                                   v.inputs.begin() + static_cast<std::ptrdiff_t>((k + 1) * n_in));
    // With 2 inner inputs, 1 inner output and k = 1, the group is inputs 2 and 3 followed by
    // output 1, matching reference positions 0, 1 and 2.
    group.insert(group.end(), v.outputs.begin() + static_cast<std::ptrdiff_t>(k * n_out),
                 v.outputs.begin() + static_cast<std::ptrdiff_t>((k + 1) * n_out));
    for (std::size_t p = 0; p < group.size(); ++p) {
      const TensorLike* t = NPU_TRY(cx.tensors.try_get(group[p]));
      NPU_ENSURE_EQ(t->shape, reference[p]->shape, "&tensor.shape", "&subgraph_input_outputs[index].shape");
      NPU_ENSURE_EQ(t->element_type, reference[p]->element_type, "&tensor.element_type",
                    "&subgraph_input_outputs[index].element_type");
    }
  }
  return {};
}

// The inner graph takes two tensors and gives one. As all of them share one shape and type, its
// result also fits either of its inputs.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::RepeatedContraction& v) {
  const Graph& inner = *v.inner;
  // This also guarantees that all[0], the tensor the others are compared with, exists.
  NPU_ENSURE(v.inputs.size() >= 2, "inputs.len() >= 2");
  NPU_ENSURE_EQ(inner.inputs.size(), std::size_t{2}, "inner.inputs.len()", "2");
  NPU_ENSURE_EQ(inner.outputs.size(), std::size_t{1}, "inner.outputs.len()", "1");
  // A missing tensor fails with the lookup's own report.
  std::vector<const TensorLike*> all = NPU_TRY(tensor::try_tensor_refs(cx.tensors, v.inputs));
  for (const TensorLike* t : NPU_TRY(tensor::try_tensor_refs(inner.tensors, inner.inputs))) all.push_back(t);
  all.push_back(NPU_TRY(cx.tensors.try_get(v.output)));
  all.push_back(NPU_TRY(inner.tensors.try_get(inner.outputs[0])));
  // The list mixes tensors of both maps: 3 outer inputs give 3 + 2 + 1 + 1 = 7 entries. A single
  // failure message covers them all, without naming the odd one.
  NPU_ENSURE(tensor::same_shape_and_type(*all[0], all),
             "inputs, inner.inputs, output and inner.outputs[0] have one (shape, element_type)");
  return {};
}

// Only the lookup happens here; the rules belong to the operation held by the kind. A tensor
// missing from the map fails before the operation is asked.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::SplitOperation& v) {
  const std::vector<const TensorLike*> inputs = NPU_TRY(tensor::try_tensor_refs(cx.tensors, v.inputs));
  const std::vector<const TensorLike*> outputs = NPU_TRY(tensor::try_tensor_refs(cx.tensors, v.outputs));
  return v.operation->verify(inputs, outputs);
}

}  // namespace npu::ir
