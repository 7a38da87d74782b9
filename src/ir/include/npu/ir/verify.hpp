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

#include <optional>
#include <span>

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

// Scans of the checks. Whether a tensor of the inputs, then of the outputs,
// has a dynamic shape kind.
bool has_dynamic_shape_tensor(std::span<const tensor::TensorLike* const> inputs,
                              std::span<const tensor::TensorLike* const> outputs);
// Whether a tensor of `indices`, then `extra`, has a quantized element type
// (Uint8, Int8, Int32, Int4, Int4Decoded; DoubleInt4 does not count). A
// missing tensor aborts with "no tensor exists for <index>".
bool has_quantized_tensor(std::span<const tensor::TensorIndex> indices, std::optional<tensor::TensorIndex> extra,
                          const tensor::TensorMap& tensors);
// `start` times the sizes of the inter-chip, then the intra-chip axes that
// are tagged neither Broadcast nor Dummy, wrapping in 64 bits.
std::uint64_t dram_transfer_volume(std::uint64_t start, const shape::DramShape& shape);

}  // namespace npu::ir
