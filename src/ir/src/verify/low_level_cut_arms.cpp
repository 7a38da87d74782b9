// The verifier arms of low-level slicing and joining: LowLevelSlice and
// LowLevelSplit cut a window out of a lowered tensor, LowLevelTrim masks it
// beyond a valid size along one axis, LowLevelConcatenation and LowLevelJoin
// lay tensors side by side along one axis.
#include <fmt/format.h>

#include <cstdint>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

namespace sk = shape::kinds;

// Every axis of `output` fits inside the axis of `input` at its position;
// the two walk the same number of axes.
template <class Parts, class AxisAt>
bool contained(const Parts& input, const Parts& output, AxisAt axis_at) {
  // The loop has no bound of its own: it ends when axis_at gives null for either side, or at the
  // first axis that is too small.
  for (std::size_t i = 0;; ++i) {
    const auto* a = axis_at(input, i);
    const auto* b = axis_at(output, i);
    // Both walks must run out together. If one has axes left the ranks differ and the answer is
    // false; two shapes without axes count as contained.
    if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
    if (a->size < b->size) return false;
  }
}

// The output of a slice or split lies inside its input: both projections or
// both buffer shapes, axis by axis in walk order (sizes only).
base::Result<void> check_contained(const shape::Shape& input, const shape::Shape& output) {
  bool inside = false;
  // The input's kind picks the branch, and the output must be of the same kind. A projection
  // against a buffer shape is refused even if the sizes would fit.
  if (const auto* a = input.record_if<shape::ProjectionShape>()) {
    const auto* b = output.record_if<shape::ProjectionShape>();
    if (b == nullptr) NPU_BAIL("unsupported shape for LowLevelSlice");
    inside = contained(*a, *b, [](const shape::ProjectionShape& p, std::size_t i) { return shape::axis_at(p, i); });
  } else if (const auto* a = input.record_if<shape::BufferShape>()) {
    const auto* b = output.record_if<shape::BufferShape>();
    if (b == nullptr) NPU_BAIL("unsupported shape for LowLevelSlice");
    inside = contained(*a, *b, [](const shape::BufferShape& s, std::size_t i) { return shape::buffer_shape::axis(s, i); });
  } else {
    NPU_BAIL("unsupported shape for LowLevelSlice");
  }
  if (!inside) NPU_BAIL("sliced output should be included in the input");
  return {};
}

// The steps a concatenation and a join share; `concatenation` adds the
// slice-major rule and names the empty list in its own words.
base::Result<void> check_joined(const tensor::TensorMap& tensors, std::span<const tensor::TensorIndex> inputs,
                                tensor::TensorIndex output, axis::AxisIndex axis, bool concatenation) {
  // For an empty list this loop does nothing, so the emptiness report follows it; that report must
  // still come before inputs.front().
  for (tensor::TensorIndex input : inputs) NPU_TRY(ensure_same_type(tensors, input, output));
  if (inputs.empty()) {
    if (concatenation) NPU_BAIL("inputs of concatenation should not be empty");
    NPU_BAIL("input of concatenation should not be empty");
  }
  // A copy of the first input's shape serves as a running total, so growing it leaves the tensor
  // in the map untouched.
  shape::Shape expected = NPU_TRY(tensors.try_get(inputs.front()))->shape;
  const tensor::TensorLike* out = nullptr;
  if (concatenation) {
    out = NPU_TRY(tensors.try_get(output));
    // The bound comes from the first input's shape, taken before any sizes are added. The axis may
    // equal the slice-major index but not lie beyond it.
    const std::uint64_t major = NPU_TRY(shape::slice_major_axis_index(expected));
    if (axis.value > major) {
      NPU_BAIL("concatenated axis({}) should be major axis in output shape({})", unsigned{axis.value}, out->shape);
    }
  }
  const std::size_t ndim = shape::ndim(expected);
  // The first input is already in the total, so the walk starts at the second. Joining 4 by 3, 4
  // by 5 and 4 by 2 along axis 1 grows the size from 3 to 8 to 10, and the output must be 4 by 10.
  for (tensor::TensorIndex index : inputs.subspan(1)) {
    const shape::Shape& s = NPU_TRY(tensors.try_get(index))->shape;
    // Equal rank is settled first, as the inner loop reads both shapes at the same n.
    NPU_ENSURE_EQ_MSG(shape::ndim(s), ndim, "reset_input_tensor.shape.ndim()", "ndim",
                      "input shapes should have same dimension");
    for (std::size_t n = 0; n < ndim; ++n) {
      if (n == axis.value) {
        std::uint64_t& size = shape::index_mut(expected, n);
        const std::optional<std::uint64_t> sum = base::checked_add(size, shape::index(s, n));
        // A wrapped sum could match a small output by chance, so an overflow is an error of its
        // own.
        if (!sum) NPU_BAIL("concatenated size overflows at axis {}", n);
        size = *sum;
        continue;
      }
      NPU_ENSURE_EQ_MSG(shape::index(expected, n), shape::index(s, n), "expected[AxisIndex::from(n)]",
                        "reset_input_tensor.shape[AxisIndex::from(n)]",
                        "input dimensions except concatenation axis should have same length");
    }
  }
  if (out == nullptr) out = NPU_TRY(tensors.try_get(output));
  // The comparison is by sizes alone; axis tags and strides are not compared here.
  const std::vector<std::uint64_t> expected_sizes = shape::sizes(expected);
  const std::vector<std::uint64_t> output_sizes = shape::sizes(out->shape);
  if (output_sizes != expected_sizes) {
    NPU_BAIL("output shape({}) of Concatenation should be {}", base::debug_string(output_sizes),
             base::debug_string(expected_sizes));
  }
  return {};
}

}  // namespace

// Only the number of offsets arrives here, not their values, so what is checked is that the
// output's sizes fit, not where each window starts.
base::Result<void> verify_low_level_slice(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                          tensor::TensorIndex output, axis::AxisIndex axis,
                                          std::size_t offset_count) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  // The configuration sets how many clusters take part in one execution, and each needs one
  // offset.
  if (offset_count != config::global_config().num_clusters_per_execution()) {
    NPU_BAIL("The number of offsets should have the same length as the clusters");
  }
  const std::uint64_t major = NPU_TRY(shape::slice_major_axis_index(in->shape));
  // The slice axis may be at most the slice-major index of the input, the same bound a
  // concatenation obeys.
  if (axis.value > major) NPU_BAIL("slice target axis({}) should be major axis in input shape({})", unsigned{axis.value}, in->shape);
  return check_contained(in->shape, out->shape);
}

// A split has no rule for an axis or for offsets; containment of the output's sizes is the whole
// check.
base::Result<void> verify_low_level_split(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                          tensor::TensorIndex output) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  return check_contained(in->shape, out->shape);
}

// A trim leaves the shape alone and only limits how much of one axis counts as valid, so the input
// and output shapes must be equal.
base::Result<void> verify_low_level_trim(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                         tensor::TensorIndex output, const axis::AxisTag& axis,
                                         std::uint64_t valid_size) {
  const tensor::TensorLike* in = NPU_TRY(tensors.try_get(input));
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  if (!(out->shape == in->shape)) NPU_BAIL("input/output should be same.");
  const auto* p = in->shape.record_if<shape::ProjectionShape>();
  if (p == nullptr) NPU_BAIL("unsupported input/output shapes");
  // The trimmed extent saturates: a product beyond 64 bits still exceeds any
  // valid size.
  std::uint64_t extent = 1;
  // One logical axis may be spread over several parts, so its extent is the product over all five.
  // Sizes 4 in the slice and 8 in the tail give 32: a valid size of 32 passes and 33 fails.
  // Without a matching axis the extent stays 1.
  for (const shape::StridedAxes* part :
       {&p->chip_shape, &p->cluster_shape, &p->partitioning_shape, &p->in_slice_shape, &p->tail_shape}) {
    for (const axis::StridedAxis& a : part->axes) {
      // The match is by label prefix, so axes whose tags extend the given one are counted too.
      if (axis.is_label_prefix_of(a.tag)) extent = base::saturating_mul(extent, a.size);
    }
  }
  if (valid_size > extent) NPU_BAIL("invalid trim size({} > {})", valid_size, extent);
  return {};
}

base::Result<void> verify_low_level_concatenation(const tensor::TensorMap& tensors,
                                                  std::span<const tensor::TensorIndex> inputs,
                                                  tensor::TensorIndex output, axis::AxisIndex axis) {
  // The true flag switches on the slice-major bound for the axis.
  return check_joined(tensors, inputs, output, axis, true);
}

// A join adds sizes just as a concatenation does, but its axis is not held to the slice-major
// bound.
base::Result<void> verify_low_level_join(const tensor::TensorMap& tensors, std::span<const tensor::TensorIndex> inputs,
                                         tensor::TensorIndex output, axis::AxisIndex axis) {
  return check_joined(tensors, inputs, output, axis, false);
}

// The list of offsets is reduced to its length, one entry being expected per cluster.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelSlice& v) {
  return verify_low_level_slice(cx.tensors, v.input, v.output, v.axis, v.offsets_per_cluster.size());
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelSplit& v) {
  return verify_low_level_split(cx.tensors, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelTrim& v) {
  return verify_low_level_trim(cx.tensors, v.input, v.output, v.axis, v.valid_size);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelConcatenation& v) {
  return verify_low_level_concatenation(cx.tensors, v.inputs, v.output, v.axis);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelJoin& v) {
  return verify_low_level_join(cx.tensors, v.inputs, v.output, v.axis);
}

}  // namespace npu::ir
