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
// The dispatcher's checks every kind shares, alone: lowered tensors for a
// lowered kind (whose tensor maps must be made: a failure gives their report,
// where the dispatcher would first run the arm), then empty outputs.
base::Result<void> verify_common(const VerifyContext& cx);
// The entry for callers: a failure comes back as "verification of operator
// failed:\n<context text>" with the dispatcher's report as its cause.
base::Result<void> verify_operator_in_context(const tensor::TensorMap& tensors, const Operator& op);

// The checks of the primitive and model-rewriting kinds, which their arms
// call with the operator's fields (a rewriter's own `inputs`, without the
// index tensors its operation names).
base::Result<void> verify_primitive(const tensor::TensorMap& tensors, std::span<const tensor::TensorIndex> inputs,
                                    tensor::TensorIndex output, const primitive::PrimitiveOperator& op);
base::Result<void> verify_model_rewriter(const tensor::TensorMap& tensors,
                                         std::span<const tensor::TensorIndex> inputs, tensor::TensorIndex output,
                                         const kernels::ModelRewriterOp& op);
base::Result<void> verify_model_compression(const tensor::TensorMap& tensors,
                                            std::span<const tensor::TensorIndex> inputs, tensor::TensorIndex output,
                                            const kernels::ModelCompressionOp& op);

// "tensor<a>(<type>) should have the same type with that of tensor<b>(<type>)"
// (debug forms) unless the element types are equal.
base::Result<void> ensure_same_type(const tensor::TensorMap& tensors, tensor::TensorIndex a, tensor::TensorIndex b);
// "tensor<a>([sizes]) should have a same dimension with that of tensor<b>([sizes])"
// unless the sizes are equal; two dynamic shapes pass uncompared.
base::Result<void> ensure_same_dimension(const tensor::TensorMap& tensors, tensor::TensorIndex a,
                                         tensor::TensorIndex b);
// The buffer shape of a lowered tensor's shape (`shape::to_buffer_shape`); a
// failed conversion comes back as "TensorShape should be convertible to
// BufferShape" with the conversion's report as its cause.
base::Result<shape::BufferShape> lowered_buffer_shape(const shape::Shape& shape);

// Size comparisons of the checks, as symbolic sizes compare (a static size
// is a constant), without building symbolic sizes where both sides are
// static. Positions past the end abort. Size `i` of `a` equals size `j` of
// `b`; size `i` of `s` equals `e`.
bool sizes_equal(const shape::Shape& a, std::size_t i, const shape::Shape& b, std::size_t j);
bool size_equals(const shape::Shape& s, std::size_t i, const symbolic::SymExpr& e);
// The symbolic sizes (`shape::to_symbolic_sizes`), one size, the symbolic
// volume (`shape::symbolic_volume`) of a shape, where a static value of 2^63
// or more fails with "out of range integral type conversion attempted" (and
// a static volume with the report of `shape::try_volume`).
base::Result<std::vector<symbolic::SymExpr>> symbolic_sizes_of(const shape::Shape& s);
base::Result<symbolic::SymExpr> symbolic_size_of(const shape::Shape& s, std::size_t i);
base::Result<symbolic::SymExpr> symbolic_volume_of(const shape::Shape& s);

// Scans of the checks. Whether a tensor of the inputs, then of the outputs,
// has a dynamic shape kind.
bool has_dynamic_shape_tensor(std::span<const tensor::TensorLike* const> inputs,
                              std::span<const tensor::TensorLike* const> outputs);
// Uint8, Int8, Int32, Int4 and Int4Decoded: the quantized kinds the checks
// look for (DoubleInt4 does not count).
bool is_checked_quantized_kind(element::ElementKind kind);
// Whether a tensor of `indices`, then `extra`, has such a quantized element
// type. A missing tensor aborts with "no tensor exists for <index>".
bool has_quantized_tensor(std::span<const tensor::TensorIndex> indices, std::optional<tensor::TensorIndex> extra,
                          const tensor::TensorMap& tensors);
// `start` times the sizes of the inter-chip, then the intra-chip axes that
// are tagged neither Broadcast nor Dummy, wrapping in 64 bits.
std::uint64_t dram_transfer_volume(std::uint64_t start, const shape::DramShape& shape);

}  // namespace npu::ir
