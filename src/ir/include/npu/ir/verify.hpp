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
#include <string>

#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/verify_arms.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {

// The operator under verification, its name and kind held apart (a
// command spec verifies its inner kind under its own name without building an
// operator), and the tensor map it is checked against; owns nothing. Its
// display form is the context text of a failed verification: the operator,
// then its input and output tensors with their shapes, byte counts, element
// types and sources.
class VerifyContext {
 public:
  VerifyContext(const tensor::TensorMap& tensors, const Operator& op) : VerifyContext(tensors, op.name, op.option) {}
  VerifyContext(const tensor::TensorMap& tensors, const std::string& name, const OperatorOption& option)
      : tensors(tensors), name(name), option(option) {}
  const tensor::TensorMap& tensors;
  const std::string& name;
  const OperatorOption& option;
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
// The same for the kind `option` under `name`.
base::Result<void> verify_operator_in_context(const tensor::TensorMap& tensors, const std::string& name,
                                              const OperatorOption& option);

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

// The per-kind verifiers of the high-level contraction, indexed, slice and
// assembly kinds, which their arms call with the operator's fields.
// Einsum: the equations against the inputs, the output and the bias, and
// the bias scales against the input scale times the filter's.
base::Result<void> verify_einsum(const tensor::TensorMap& tensors, std::span<const tensor::TensorIndex> inputs,
                                 tensor::TensorIndex output, std::span<const std::string> input_equations,
                                 std::string_view output_equation, std::optional<tensor::TensorIndex> bias,
                                 std::string_view bias_equation);
// Conv over an unlabeled input (a 4-axis or labeled one is Conv2d's): one
// stride, dilation and padding per kernel axis, then the bias rule.
base::Result<void> verify_conv(const tensor::TensorMap& tensors, tensor::TensorIndex input, tensor::TensorIndex filter,
                               tensor::TensorIndex bias, std::size_t padding_len, std::size_t stride_len,
                               std::size_t dilation_len);
// Gather and scatter along `axis` over unlabeled-like shapes: the output
// (resp. the updates) has the data's sizes with the indices' in place of
// `axis`, compared as symbolic sizes.
base::Result<void> verify_gather(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                 tensor::TensorIndex indices, tensor::TensorIndex output, std::uint64_t axis,
                                 const std::optional<shape::Sparsity>& sparsity);
base::Result<void> verify_scatter(const tensor::TensorMap& tensors, tensor::TensorIndex table,
                                  tensor::TensorIndex updates, tensor::TensorIndex indices, tensor::TensorIndex output,
                                  std::uint64_t axis);
// Slice: the strided window lies inside the input on every axis, and the
// element type (with its quantization parameters, per axis as sliced)
// survives; the symbolic twin refuses quantized types for now.
base::Result<void> verify_slice(const tensor::TensorMap& tensors, tensor::TensorIndex input, tensor::TensorIndex output,
                                std::span<const std::uint64_t> offset, std::span<const std::int64_t> steps);
base::Result<void> verify_sym_slice(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                    tensor::TensorIndex output, std::span<const symbolic::SymExpr> offset,
                                    std::span<const symbolic::SymExpr> steps);
// Concatenation along `axis`; Coalesce of inputs at element offsets into
// one output (DRAM shapes across chips, offsets aligned to the DRAM bulk);
// Unpack of tail axes of a projection into its in-slice part.
base::Result<void> verify_concatenation(const tensor::TensorMap& tensors, std::span<const tensor::TensorIndex> inputs,
                                        tensor::TensorIndex output, axis::AxisIndex axis);
base::Result<void> verify_coalesce(const tensor::TensorMap& tensors, std::span<const tensor::TensorIndex> inputs,
                                   tensor::TensorIndex output, std::span<const std::uint64_t> offset,
                                   std::size_t limits_len, bool safe);
base::Result<void> verify_unpack(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                 tensor::TensorIndex output);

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

// A quantized convolution's bias against its input and filter: only for an
// Int8 or Uint8 input and filter of one kind; the bias is RawInt32 or Int32,
// has as many scales as the filter, zero points of 0, and scales equal to
// the input scale times the filter's (within a relative tolerance); a
// per-channel input is refused.
base::Result<void> verify_bias_quantization(const element::ElementType& input, const element::ElementType& filter,
                                            const element::ElementType& bias);
// A lowering or unlowering keeps the strides: the projection restrided by the
// strided shape (`check_projection`) and the projection itself (broadcast
// axes at stride 0) have one canonical flat strided form.
base::Result<void> verify_projection_strides(const shape::ProjectionShape& projection,
                                             const shape::StridedShape& strided);
// The output (resp. input) is a projection whose strides agree with the
// other side's strided form across chips.
base::Result<void> verify_lower_projection(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                           tensor::TensorIndex output);
base::Result<void> verify_unlower_projection(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                             tensor::TensorIndex output);
// The normalised chip axes of `a` and `b` agree, or those of `a` are one
// Broadcast axis; else "different inter chip shapes: <a> vs <b>".
base::Result<void> ensure_same_inter_chip_shape(const tensor::TensorMap& tensors, tensor::TensorIndex a,
                                                tensor::TensorIndex b);
// A load (`is_load`) or store between chips maps chips consistently:
// `verify_load_store_shapes` on the chip axes of the two tensors.
base::Result<void> verify_chip_axes_load_store(const tensor::TensorMap& tensors, tensor::TensorIndex source,
                                               tensor::TensorIndex destination, bool is_load);
// Both lists span `num_chips` (a power of two) and, factor of two by factor
// of two, each source tag is Broadcast on a load, meets a Dummy destination,
// or equals the destination's.
base::Result<void> verify_load_store_shapes(const shape::TaggedShape& source, const shape::TaggedShape& destination,
                                            bool is_load);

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

// The chip-command kinds, which their arms call with the operator's fields:
// the shared input's memory and the register-file operands, then the rules
// of the command's kind (its own checks wrapped in the record's multi-line
// debug form). A command spec verifies its inner kind as an operator named
// `name`, then the register-file half `trf_mode` selects against the write.
base::Result<void> verify_sarovind_command(const tensor::TensorMap& tensors, const chip_commands::Sarovind& command,
                                           const tu_ops::CommandContext& context,
                                           const tu_ops::CommandOutputs& outputs);
base::Result<void> verify_sarovind_command_spec(const tensor::TensorMap& tensors, const std::string& name,
                                                const std::optional<isa::TrfMode>& trf_mode,
                                                const OperatorOption& inner);

}  // namespace npu::ir
