// Operator verification: the dispatcher that checks one operator against the
// tensors it reads and writes, and the checks its arms share.
//
//   NPU_TRY(verify_operator_in_context(graph.tensors, graph.operator_at(i)));
//
// `verify_operator` runs the checks every kind shares (lowered operators use
// lowered tensors; outputs hold no data), then the arm of the operator's kind.
// The arms are one function per kind (npu/ir/verify_arms.hpp, generated from
// the kind table, so a kind without an arm fails the link).
#pragma once

#include <optional>
#include <span>
#include <string>

#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/verify_arms.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::multishape {
struct MultiShape;
}  // namespace npu::multishape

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
// The DRAM form of a shape (`shape::to_dram_shape`), read in place when the
// shape is a DramShape; a converted form is kept in `storage`.
base::Result<const shape::DramShape*> dram_form(const shape::Shape& shape, shape::DramShape& storage);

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

// The per-kind verifiers of lowering and unlowering, which their arms call
// with the operator's fields. Lower and Unlower: a projection side is
// `verify_lower_projection`'s (`verify_unlower_projection`'s); otherwise the
// lowered axes of each label, sorted by tag stride, tile the label's original
// extent contiguously. The low-level kinds add the chip-level load (store)
// rule, a continuous projection tail (lowering only) and strides that fit a
// signed 32-bit sequencer field, or run the MultiShape label check; an
// unlowering's limits must name labels of its output.
base::Result<void> verify_lower(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                tensor::TensorIndex output);
base::Result<void> verify_unlower(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                  tensor::TensorIndex output);
base::Result<void> verify_low_level_lower(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                          tensor::TensorIndex output);
base::Result<void> verify_low_level_unlower(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                            tensor::TensorIndex output,
                                            std::span<const std::pair<axis::AxisTagLabel, std::uint64_t>> limits);
// The MultiShape side `hardware` of a low-level lowering against the original
// shape: every axis an unchanged tensor axis (`Orig`), each label's axes one
// stride chain over their valid sizes that covers the original size, and every
// original label (of size 1 too) covered.
base::Result<void> verify_multi_shape_labels(const multishape::MultiShape& hardware, const shape::Shape& original);

// The indirect DMA kinds. A gather loads the rows of `input` that `indices`
// names into `output`; a scatter stores the rows of `updates` into a table
// whose split form is `split_table_shape`, which must lie inside the table
// axis by axis. `verify_indirect_dma` is their shared rule: RawInt32 indices
// spread over no chips, values of whole bytes, exactly one data axis labelled
// "I", projection values, and (with `check_tail`) a unit-stride innermost tail
// axis of the values.
base::Result<void> verify_indirect_dma(const shape::DramShape& data, const shape::DramShape& indices,
                                       const shape::Shape& values, const element::ElementType& values_type,
                                       const element::ElementType& indices_type, bool check_tail);
base::Result<void> verify_tensor_dma_gather(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                            tensor::TensorIndex indices, tensor::TensorIndex output);
base::Result<void> verify_tensor_dma(const tensor::TensorMap& tensors, tensor::TensorIndex table,
                                     tensor::TensorIndex updates, tensor::TensorIndex indices,
                                     tensor::TensorIndex output, const shape::DramShape& split_table_shape);

// Low-level slicing and joining. A slice has one offset per cluster of the
// execution and cuts at or outside the input's slice-major axis; a slice's
// or split's output lies inside its input (both projections or both buffer
// shapes, axis by axis). A trim keeps its projection shape, and its valid size
// lies within the axes the trim axis names by label. A concatenation (which
// also cuts at or outside the slice-major axis) and a join give the output the
// inputs' sizes with the axis summed.
base::Result<void> verify_low_level_slice(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                          tensor::TensorIndex output, axis::AxisIndex axis,
                                          std::size_t offset_count);
base::Result<void> verify_low_level_split(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                          tensor::TensorIndex output);
base::Result<void> verify_low_level_trim(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                         tensor::TensorIndex output, const axis::AxisTag& axis,
                                         std::uint64_t valid_size);
base::Result<void> verify_low_level_concatenation(const tensor::TensorMap& tensors,
                                                  std::span<const tensor::TensorIndex> inputs,
                                                  tensor::TensorIndex output, axis::AxisIndex axis);
base::Result<void> verify_low_level_join(const tensor::TensorMap& tensors, std::span<const tensor::TensorIndex> inputs,
                                         tensor::TensorIndex output, axis::AxisIndex axis);
// The per-kind verifiers of the in-place rewrites (mask, last mask, intra
// pad), the in-slice transpose, the repartitions, the halo exchange and the
// slice-to-slice moves, which their arms call with the operator's fields.
// Per-cluster lists hold `Config::num_clusters_per_execution` entries; every
// sum and product they check is exact (an overflow fails the check it feeds).
using TagWindows = std::span<const std::pair<axis::AxisTag, std::pair<std::uint64_t, std::uint64_t>>>;
base::Result<void> verify_low_level_mask(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                         tensor::TensorIndex output,
                                         std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges_per_cluster);
base::Result<void> verify_low_level_last_mask(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                              tensor::TensorIndex output, const shape::PadInfo& pad_info);
base::Result<void> verify_low_level_intra_pad(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                              tensor::TensorIndex output, TagWindows output_pad_per_cluster);
// The in-slice and tail axes after the windows, as tag -> size maps without
// units, agree; tail windows start at 0 on a one-axis tail; no broadcast
// axis is an input tail axis.
base::Result<void> verify_low_level_transpose_2(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                                tensor::TensorIndex output, TagWindows input_slice,
                                                TagWindows output_slice, std::span<const axis::AxisTag> broadcast_axes);
// Label by label, the two canonical buffer shapes factorize one index space
// with matching tag strides (`verify_aligned_repartition` over the shapes).
base::Result<void> verify_aligned_repartition_operator(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                                       tensor::TensorIndex output);
base::Result<void> verify_aligned_repartition(const shape::BufferShape& input, const shape::BufferShape& output);
// One label held once in the partitioning part and once in the tail is
// spread anew and possibly padded; the output's inner tail axis holds whole
// SRAM accesses.
base::Result<void> verify_single_dim_repartition(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                                 tensor::TensorIndex output, const axis::AxisTagLabel& axis,
                                                 std::uint64_t original_axis_size);
// A compact lowered projection becomes the slide form of the operator's
// frames per partition.
base::Result<void> verify_halo_exchange(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                        tensor::TensorIndex output, const LoweredSlide& slide,
                                        std::uint64_t original_axis_size);
// A slice-to-slice DMA only permutes axes (cut at the data-memory-network
// and processing-element boundaries, unit axes left out) and adds one
// broadcast axis on the output side.
base::Result<void> verify_dma_stos(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                   tensor::TensorIndex output);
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
