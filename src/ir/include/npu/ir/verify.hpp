// Operator verification: the dispatcher that checks one operator against the
// tensors it reads and writes, and the checks its arms share.
//
//   NPU_TRY(verify_operator_in_context(graph.tensors, graph.operator_at(i)));
//
// `verify_operator` runs the checks every kind shares (lowered operators use
// lowered tensors; outputs hold no data), then the arm of the operator's kind.
// The arms are one function per kind (npu/ir/verify_arms.hpp, generated from
// the kind table, so a kind without an arm fails the link); the kinds whose
// checks are not built yet fail with "verifier for <kind> not built"
// (src/verify/arms_not_built.cpp lists them).
#pragma once

#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/verify_arms.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {

// The operator under verification and the tensor map it is checked against;
// owns nothing. Its display form is the context text of a failed
// verification: the operator, then its input and output tensors with their
// shapes, byte counts, element types and sources.
class VerifyContext {
 public:
  VerifyContext(const tensor::TensorMap& tensors, const Operator& op) : tensors(tensors), op(op) {}
  const tensor::TensorMap& tensors;
  const Operator& op;
  NPU_DISPLAY_HOOK(VerifyContext)
};

// The dispatcher: the first failing check's report, unchanged.
base::Result<void> verify_operator(const VerifyContext& cx);
// The entry for callers: a failure comes back as "verification of operator
// failed:\n<context text>" with the dispatcher's report as its cause.
base::Result<void> verify_operator_in_context(const tensor::TensorMap& tensors, const Operator& op);

// "tensor<a>(<type>) should have the same type with that of tensor<b>(<type>)"
// (debug forms) unless the element types are equal.
base::Result<void> ensure_same_type(const tensor::TensorMap& tensors, tensor::TensorIndex a, tensor::TensorIndex b);
// "tensor<a>([sizes]) should have a same dimension with that of tensor<b>([sizes])"
// unless the sizes are equal; two dynamic shapes pass uncompared.
base::Result<void> ensure_same_dimension(const tensor::TensorMap& tensors, tensor::TensorIndex a,
                                         tensor::TensorIndex b);

}  // namespace npu::ir
