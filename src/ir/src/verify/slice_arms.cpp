// The verifier arms of Slice and SymSlice: the window inside the input, and
// the element type with its quantization parameters as sliced.
#include <fmt/format.h>

#include <cstdint>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/ir/verify.hpp"
#include "npu/ir/verify_rules.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

using element::ElementKind;
using symbolic::SymExpr;

// The kinds a slice copies as they are; `RawInt16` only statically.
bool is_plain_sliced_kind(ElementKind k, bool symbolic) {
  switch (k) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::Bool:
    case ElementKind::RawInt4:
    case ElementKind::RawInt8:
    case ElementKind::RawUint8:
    case ElementKind::RawInt32:
    case ElementKind::RawInt64:
      return true;
    case ElementKind::RawInt16:
      return !symbolic;
    // A kind that lands here is not necessarily refused: the verifiers test it against the
    // quantized kinds next.
    default:
      return false;
  }
}

// For these kinds equal element kinds are not enough. `verify_slice` goes on to compare their
// quantization parameters, and `verify_sym_slice` turns them down.
bool is_sliced_quantized_kind(ElementKind k) {
  return k == ElementKind::Uint8 || k == ElementKind::Int8 || k == ElementKind::Int32;
}

// One axis of a static slice: the window of `n` positions from `offset`
// (clamped to the last position) by `step` lies inside `i` positions. Every
// step of the arithmetic is checked: an overflow fails the axis.
bool window_inside(std::uint64_t i, std::uint64_t offset, std::uint64_t n, std::int64_t step) {
  // An empty window reads nothing, so it passes even over an empty input. This test has to stay
  // ahead of the next one, and of `n - 1`, which would wrap for zero.
  if (n == 0) return true;
  // With an empty input `i - 1` would wrap and the clamp would do nothing. A zero step is refused
  // even for a single position.
  if (i == 0 || step == 0) return false;
  // An offset past the end is pulled back, not refused. For 10 positions, offset 12 and step 1,
  // the start becomes 9: one position fits, two would reach 10 and fail.
  const std::uint64_t start = std::min(offset, i - 1);
  // The step may be negative, so the sums are signed; a start or count beyond the signed range
  // fails the axis.
  const auto start_signed = base::narrow<std::int64_t>(start);
  const auto count = base::narrow<std::int64_t>(n - 1);
  if (!start_signed || !count) return false;
  // There are `n - 1` steps between `n` positions. From offset 8 by step -4, three positions end
  // at 0 and pass, while four end at -4 and fail.
  const auto reach = base::checked_mul(step, *count);
  if (!reach) return false;
  const auto last = base::checked_add(*start_signed, *reach);
  if (!last) return false;
  // The positions move one way from a start already inside the input, so testing the last one is
  // enough. With a positive step it cannot be negative, which makes the cast exact.
  if (step > 0) return static_cast<std::uint64_t>(*last) < i;
  return *last >= 0;
}

// Whether the per-axis parameter lists cover the runs the maps take: for
// each axis in order, `offset` (none for the output's own blocks) into a
// block as long as `blocks` along the axis, `lengths` long. Every step is
// checked; none on the first axis that is not covered.
std::optional<std::size_t> uncovered_axis(std::span<const axis::AxisIndex> axes,
                                          std::span<const std::uint64_t> offset, std::size_t parameters,
                                          const shape::Shape& blocks, const shape::Shape& lengths, bool sliced) {
  const std::size_t n = std::min(shape::ndim(blocks), shape::ndim(lengths));
  // The parameters of successive axes lie end to end, and `block` is where the current axis
  // begins. Block lengths 4 and 6 start at 0 and 4 and take 10 parameters together.
  std::uint64_t block = 0;
  for (axis::AxisIndex q : axes) {
    const std::size_t a = q.value;
    // An axis missing from either shape, or from `offset` when slicing, is reported before
    // anything is indexed with it.
    if (a >= n || (sliced && a >= offset.size())) return a;
    const auto begin = base::checked_add(block, sliced ? offset[a] : 0);
    // With `block` 4, offset 2 and length 3 the run is [6, 9), so the list must hold at least 9
    // parameters.
    const auto end = begin ? base::checked_add(*begin, shape::index(lengths, a)) : std::nullopt;
    const auto next = base::checked_add(block, shape::index(blocks, a));
    if (!end || *end > parameters || !next) return a;
    block = *next;
  }
  return std::nullopt;
}

// Both element types must carry quantization info, since it is dereferenced at once. The offset
// needs an entry for every quantization axis; the first coverage check reports one that is
// missing.
base::Result<void> slice_quantization(const element::ElementType& in_type, const element::ElementType& out_type,
                                      tensor::TensorIndex input, tensor::TensorIndex output,
                                      const shape::Shape& in_shape, const shape::Shape& out_shape,
                                      std::span<const std::uint64_t> offset) {
  const element::QuantizationInfo& in = *in_type.quantization_info();
  const element::QuantizationInfo& out = *out_type.quantization_info();
  if (in.axes != out.axes) {
    NPU_BAIL(
        "the quantization axes, {}, for Slice's input tensor at index {} are different from the quantization axes, "
        "{}, for its output tensor at index {}",
        base::debug_string(in.axes), input.value, base::debug_string(out.axes), output.value);
  }
  // Without axes the parameters belong to the whole tensor, so slicing leaves them unchanged and
  // the two lists must match in full.
  if (in.axes.empty()) {
    if (in.quantization_parameters != out.quantization_parameters) {
      NPU_BAIL(
          "the per-tensor quantization parameters, {}, for Slice's input tensor at index {} are different from the "
          "quantization parameters, {}, for its output tensor at index {}",
          base::debug_string(in.quantization_parameters), input.value, base::debug_string(out.quantization_parameters),
          output.value);
    }
    return {};
  }
  // The map builders below abort on a run past the end of the list. Checking coverage first turns
  // that into an ordinary error. The input side steps by input sizes and takes runs of output
  // length.
  if (auto a = uncovered_axis(in.axes, offset, in.quantization_parameters.size(), in_shape, out_shape, true)) {
    NPU_BAIL("the quantization parameters of Slice's input tensor at index {} do not cover axis {}", input.value, *a);
  }
  // The output's parameters describe the output alone, so its sizes serve as both block and run
  // length and no offset applies.
  if (auto a = uncovered_axis(out.axes, {}, out.quantization_parameters.size(), out_shape, out_shape, false)) {
    NPU_BAIL("the quantization parameters of Slice's output tensor at index {} do not cover axis {}", output.value,
             *a);
  }
  // For an input axis of 6 cut at offset 2 to length 3, the input's parameters 2, 3 and 4 must
  // equal the output's 0, 1 and 2.
  const ParameterMap sliced =
      quantization_window_map(in.axes, offset, in.quantization_parameters, out_shape, in_shape);
  const ParameterMap kept = quantization_block_map(out.axes, out.quantization_parameters, out_shape);
  if (sliced != kept) {
    NPU_BAIL(
        "the quantization parameters, {}, for the slice of Slice's input tensor at index {} are different from the "
        "quantization parameters, {}, for its output tensor at index {}",
        base::debug_string(sliced), input.value, base::debug_string(kept), output.value);
  }
  return {};
}

// Has no success path; returning a `Result` lets both verifiers end with it as their last case.
base::Result<void> not_implemented(const element::ElementType& in, const element::ElementType& out) {
  NPU_BAIL("not implemented: input_element_type: {}, output_element_type: {}", base::debug_string(in),
           base::debug_string(out));
}

}  // namespace

// Checks rank, then windows, then element types. The rank test has to come first because the later
// steps index both shapes by the axes of `offset`.
base::Result<void> verify_slice(const tensor::TensorMap& tensors, tensor::TensorIndex input, tensor::TensorIndex output,
                                std::span<const std::uint64_t> offset, std::span<const std::int64_t> steps) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  if (shape::ndim(in->shape) != offset.size() || shape::ndim(out->shape) != offset.size()) {
    NPU_BAIL("invalid dimensions");
  }
  const std::size_t n = std::min(offset.size(), steps.size());
  for (std::size_t a = 0; a < n; ++a) {
    if (!window_inside(shape::index(in->shape, a), offset[a], shape::index(out->shape, a), steps[a])) {
      NPU_BAIL("sliced output should be included in the input");
    }
  }
  const ElementKind ki = in->element_type.kind();
  const ElementKind ko = out->element_type.kind();
  // Differing kinds skip both branches and end as not implemented, even if each kind could be
  // sliced by itself.
  if (ki == ko && is_plain_sliced_kind(ki, false)) return {};
  if (ki == ko && is_sliced_quantized_kind(ki)) {
    return slice_quantization(in->element_type, out->element_type, input, output, in->shape, out->shape, offset);
  }
  return not_implemented(in->element_type, out->element_type);
}

// Follows the rules of `window_inside` on expressions. A comparison may come back unordered, and
// the bounds tests accept an axis only on a definite answer, so a window that cannot be decided is
// refused.
base::Result<void> verify_sym_slice(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                    tensor::TensorIndex output, std::span<const SymExpr> offset,
                                    std::span<const SymExpr> steps) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  if (shape::ndim(in->shape) != offset.size() || shape::ndim(out->shape) != offset.size()) {
    NPU_BAIL("invalid dimensions");
  }
  const std::size_t n = std::min(offset.size(), steps.size());
  const SymExpr zero = SymExpr::constant(0);
  const SymExpr one = SymExpr::constant(1);
  for (std::size_t a = 0; a < n; ++a) {
    const SymExpr i = NPU_TRY(symbolic_size_of(in->shape, a));
    const SymExpr count = NPU_TRY(symbolic_size_of(out->shape, a));
    const SymExpr& s = steps[a];
    SymExpr start = offset[a];
    // Unlike the static offset, a symbolic one can be negative, so the start is clamped at both
    // ends. An undecided comparison leaves it as written.
    if (SymExpr::partial_cmp(start, zero) == std::partial_ordering::less) start = zero;
    const SymExpr last_position = i - one;
    if (SymExpr::partial_cmp(start, last_position) == std::partial_ordering::greater) start = last_position;
    // An empty output passes before an empty input is refused, as in the static case. Only a
    // constant 0 is recognised; a count that merely could be zero takes the full test.
    if (count.as_const() == std::optional<std::int64_t>(0)) continue;
    if (i.as_const() == std::optional<std::int64_t>(0)) NPU_BAIL("sliced output should be included in the input");
    // For size N, offset 0, step 1 and count N - 1, the last position is N - 2, which passes if
    // `partial_cmp` can tell that N is greater.
    const SymExpr last = start + s * (count - one);
    if (SymExpr::partial_cmp(s, zero) == std::partial_ordering::greater &&
        SymExpr::partial_cmp(i, last) == std::partial_ordering::greater) {
      continue;
    }
    // A falling window must end at 0 or above. A step that is zero or of unknown sign enters
    // neither branch and reaches the error below.
    if (SymExpr::partial_cmp(s, zero) == std::partial_ordering::less) {
      const auto order = SymExpr::partial_cmp(last, zero);
      if (order == std::partial_ordering::greater || order == std::partial_ordering::equivalent) continue;
    }
    NPU_BAIL("sliced output should be included in the input");
  }
  const ElementKind ki = in->element_type.kind();
  const ElementKind ko = out->element_type.kind();
  if (ki == ko && is_plain_sliced_kind(ki, true)) return {};
  // Matching quantized kinds are refused outright, because no parameters are compared for symbolic
  // offsets.
  if (ki == ko && is_sliced_quantized_kind(ki)) NPU_BAIL("check quantization parameters for SymSlice is invalid yet");
  return not_implemented(in->element_type, out->element_type);
}

// Adds no rule of its own: it unpacks the node for `verify_slice`, which can also be called
// directly with tensor indices.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Slice& v) {
  return verify_slice(cx.tensors, v.input, v.output, v.offset, v.steps);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::SymSlice& v) {
  return verify_sym_slice(cx.tensors, v.input, v.output, v.offset, v.steps);
}

}  // namespace npu::ir
