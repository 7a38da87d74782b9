// The verifier arms of the model-rewriting kinds the custom-operator import
// makes: `ModelRewriter` (sparse selection, 32-bit gather, valid counts) and
// `ModelCompression` (type-emulation casts and narrowing conversions), by
// inner operation. Element types print in their display form ("f32"), but
// for the valid-count message (debug form).
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/ir/verify.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/shape/queries.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::ir {

namespace {

using element::ElementKind;
using symbolic::SymExpr;
using tensor::TensorIndex;
using tensor::TensorLike;
namespace rewriter = kernels::rewriter;
namespace compression = kernels::compression;

// Demands an exact count, so a surplus input fails just like a missing one. Callers run it before
// they index the span: sparse select and the compression kinds need 1 input, gather needs 2.
base::Result<void> require_inputs(std::span<const TensorIndex> inputs, std::size_t n) {
  if (inputs.size() != n) NPU_BAIL("could not convert slice to array");
  return {};
}

// The index tensor's volume v divides by the group size; the output's sizes
// are the data's with v on `axis`. A static group size is a constant, and 0
// divides nothing.
template <class Select>
base::Result<void> verify_sparse_select(const tensor::TensorMap& tensors, std::span<const TensorIndex> inputs,
                                        TensorIndex output, const Select& s) {
  // Must stay ahead of the first `inputs[0]`, since an empty span has no element to read. The
  // index tensor is not counted here; it comes from `s.indices`.
  NPU_TRY(require_inputs(inputs, 1));
  const TensorLike* data = NPU_TRY(tensors.try_get(inputs[0]));
  const std::size_t rank = shape::ndim(data->shape);
  // Keeps both later writes to `expected` at `axis` within the data's rank. With rank 3 the axes 0
  // to 2 pass, and a rank of 0 leaves no valid axis.
  if (s.axis >= rank) {
    NPU_BAIL("axis should be less than the number of dimensions of input, but got {} and {}", s.axis, rank);
  }
  NPU_TRY(ensure_same_type(tensors, inputs[0], output));
  if (s.indices.size() != 1) NPU_BAIL("only one index should be provided, but got {}", s.indices.size());
  const TensorIndex index_at = s.indices[0];
  const TensorLike* index = NPU_TRY(tensors.try_get(index_at));
  if (shape::ndim(index->shape) != 1) NPU_BAIL("the shape of index should be 1D, but got {}", index->shape);
  const TensorLike* out = NPU_TRY(tensors.try_get(output));
  const auto axis = static_cast<std::size_t>(s.axis);

  // The integer comparison below needs plain sizes on all three shapes, so one dynamic shape is
  // enough to send the check to the symbolic path.
  const bool all_static = !shape::is_dynamic_shape(data->shape) && !shape::is_dynamic_shape(index->shape) &&
                          !shape::is_dynamic_shape(out->shape);
  // Only `SparseSelect` is given this shortcut, as its group size is compared and divided as a
  // plain integer. `SymSparseSelect` goes straight to the symbolic comparison.
  if constexpr (std::is_same_v<Select, rewriter::SparseSelect>) {
    // Plain sizes where both values are constants of the symbolic form.
    const auto volume_or = all_static ? shape::try_volume(index->shape) : base::Result<std::uint64_t>(0);
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The shortcut is skipped when the volume cannot be computed or when either value exceeds the
    // signed 64-bit maximum. Nothing is rejected at this point; the symbolic path below then
    // decides and supplies any error.
    if (all_static && volume_or.has_value() && *volume_or <= kLargest && s.index_group_size <= kLargest) {
      const std::uint64_t volume = *volume_or;
      const std::uint64_t group = s.index_group_size;
      // Zero is tested first because `volume % group` with a zero group is undefined. A volume of
      // 12 passes with group 4 (remainder 0) and fails with group 5 (remainder 2).
      if (group == 0 || volume % group != 0) {
        NPU_BAIL("the volume of index({}) should be divisible by index_group_size, but got {} and {}",
                 index_at.value, volume, group);
      }
      std::vector<std::uint64_t> expected = shape::dims(data->shape);
      // The whole index volume goes on the axis, not the number of groups. Data of sizes [8, 16,
      // 32] with axis 1, an index volume of 12 and group 4 expects [8, 12, 32], not [8, 3, 32].
      base::at(expected, axis) = volume;
      // Only a match ends the check here. A mismatch falls through on purpose-neutral terms: the
      // symbolic path repeats the comparison and words the error, so static and dynamic shapes
      // fail with the same message form.
      if (shape::dims(out->shape) == expected) return {};
    }
  }
  // Reached by `SymSparseSelect`, by dynamic shapes, by values the shortcut left out and by static
  // outputs that did not match. It therefore repeats the divisibility test instead of relying on
  // the one above.
  const SymExpr volume = NPU_TRY(symbolic_volume_of(index->shape));
  // Declared empty and filled by one of the two branches, because the static kind must convert its
  // integer, which can fail, while the symbolic kind assigns its group size directly.
  SymExpr group;
  if constexpr (std::is_same_v<Select, rewriter::SparseSelect>) {
    group = NPU_TRY(SymExpr::from_usize(s.index_group_size));
  } else {
    group = s.index_group_size;
  }
  // Only the existence of the quotient matters; its value is dropped, since the output axis
  // carries the undivided volume.
  if (!SymExpr::checked_div(volume, group).has_value()) {
    NPU_BAIL("the volume of index({}) should be divisible by index_group_size, but got {} and {}", index_at.value,
             volume, group);
  }
  std::vector<SymExpr> expected = NPU_TRY(symbolic_sizes_of(data->shape));
  base::at(expected, axis) = volume;
  const std::vector<SymExpr> got = NPU_TRY(symbolic_sizes_of(out->shape));
  // Vector inequality compares the lengths as well as the elements, so an output of another rank
  // fails here without a separate rank check.
  if (got != expected) {
    NPU_BAIL("the shape of output should be {}, but got {}", base::debug_string(expected), base::debug_string(got));
  }
  return {};
}

// `inputs[0]` is the data and `inputs[1]` the index. The output must share the data's element
// type, while the index has its own type rule.
base::Result<void> verify_gather_i32(const tensor::TensorMap& tensors, std::span<const TensorIndex> inputs,
                                     TensorIndex output, const rewriter::GatherI32& g) {
  NPU_TRY(require_inputs(inputs, 2));
  const TensorLike* data = NPU_TRY(tensors.try_get(inputs[0]));
  const std::size_t rank = shape::ndim(data->shape);
  // A negative `dim` is refused, not counted from the back. The sign is tested before the cast,
  // which would turn -1 into the largest unsigned value.
  if (g.dim < 0 || static_cast<std::uint64_t>(g.dim) >= rank) {
    NPU_BAIL("dim should be in the range of [0, ndim), but got {} and {}", g.dim, rank);
  }
  NPU_TRY(ensure_same_type(tensors, inputs[0], output));
  const TensorLike* index = NPU_TRY(tensors.try_get(inputs[1]));
  // Only the `RawInt32` kind passes; `Int32` is a separate kind and is refused here, whereas
  // `verify_fp_to_fxp` takes both.
  if (index->element_type.kind() != ElementKind::RawInt32) {
    NPU_BAIL("the element type of index should be i32, but got {}", index->element_type);
  }
  return {};
}

// Accepts one or more inputs, unlike the other rewriter kinds with their fixed counts. The sparse
// axes are measured against the first input's rank alone.
base::Result<void> verify_valid_count(const tensor::TensorMap& tensors, std::span<const TensorIndex> inputs,
                                      const rewriter::ValidCount& v) {
  if (inputs.empty()) NPU_BAIL("input of valid_count should not be empty");
  const TensorLike* first = NPU_TRY(tensors.try_get(inputs[0]));
  const std::vector<std::uint64_t> dims = shape::dims(first->shape);
  for (std::uint64_t axis : v.sparse_axes) {
    if (axis >= dims.size()) {
      NPU_BAIL("sparse_axes should be in the range of [0, ndim), but got {} and {}", base::debug_string(v.sparse_axes),
               base::debug_string(dims));
    }
  }
  // These indices come from the operation itself, not from `inputs`, so each one is looked up in
  // the map here. An empty list passes.
  for (TensorIndex index : v.valid_count_tensors) {
    const TensorLike* t = NPU_TRY(tensors.try_get(index));
    if (t->element_type.kind() != ElementKind::RawInt32) {
      NPU_BAIL("the element type of valid_count_tensor should be i32, but got {}", base::debug_string(t->element_type));
    }
  }
  return {};
}

// -- Compression ----------------------------------------------------------------

bool is_f32_or_f64(ElementKind k) { return k == ElementKind::Float32 || k == ElementKind::Float64; }

// Tests the input type, then the output type, and only then lets `cast_type` choose the shape
// rule. The first failing test decides which error is reported.
base::Result<void> verify_cast_in(const tensor::TensorMap& tensors, TensorIndex input, TensorIndex output,
                                  const compression::TypeEmulationCastIn& c) {
  const TensorLike* in = NPU_TRY(tensors.try_get(input));
  if (in->element_type.kind() == ElementKind::Float64) {
    NPU_BAIL("the input element type({}) for type_emulation_in should not be float64", in->element_type);
  }
  const TensorLike* out = NPU_TRY(tensors.try_get(output));
  if (!is_f32_or_f64(out->element_type.kind())) {
    NPU_BAIL("the output element type({}) for type_emulation_in should be float64 or float32", out->element_type);
  }
  switch (c.cast_type.kind()) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::RawInt5:
    case ElementKind::RawInt8:
    case ElementKind::RawInt9:
      return ensure_same_dimension(tensors, input, output);
    // The rule depends on how the input stores the values: a `RawInt4` input keeps its dimensions,
    // while a `RawInt8` input goes through the packed-shape check.
    case ElementKind::RawInt4:
      switch (in->element_type.kind()) {
        case ElementKind::RawInt4:
          return ensure_same_dimension(tensors, input, output);
        case ElementKind::RawInt8:
          // Two 4-bit values packed per byte.
          return tensor::verify_raw_int4_emulation_shapes(in->shape, out->shape);
        default:
          NPU_BAIL("{} is not supported for type_emulation_in with cast_type RawInt4", in->element_type);
      }
    default:
      NPU_BAIL("{} is not supported for type_emulation_in", c.cast_type);
  }
}

// The counterpart of `verify_cast_in`, with the shapes compared before the types. The wide float
// is now on the input side, and the output may only be `Float32` or `RawInt32`.
base::Result<void> verify_cast_out(const tensor::TensorMap& tensors, TensorIndex input, TensorIndex output) {
  NPU_TRY(ensure_same_dimension(tensors, input, output));
  const TensorLike* in = NPU_TRY(tensors.try_get(input));
  if (!is_f32_or_f64(in->element_type.kind())) {
    NPU_BAIL("the input element type({}) for type_emulation_out should be float64 or float32", in->element_type);
  }
  const TensorLike* out = NPU_TRY(tensors.try_get(output));
  const ElementKind k = out->element_type.kind();
  if (k != ElementKind::Float32 && k != ElementKind::RawInt32) {
    NPU_BAIL("the output element type({}) for type_emulation_out should be f32 or i32", out->element_type);
  }
  return {};
}

// The narrowing conversions: same sizes, then a Float32 input; the output.
base::Result<const TensorLike*> narrowing_from_f32(const tensor::TensorMap& tensors, TensorIndex input,
                                                   TensorIndex output, std::string_view name) {
  NPU_TRY(ensure_same_dimension(tensors, input, output));
  const TensorLike* in = NPU_TRY(tensors.try_get(input));
  if (in->element_type.kind() != ElementKind::Float32) {
    NPU_BAIL("the input element type({}) for {} should be float32", in->element_type, name);
  }
  // Hands back the output tensor, borrowed from the map, so each caller has only its own output
  // type left to check. A failed lookup passes on as the error.
  return tensors.try_get(output);
}

base::Result<void> verify_fp_to_fxp(const tensor::TensorMap& tensors, TensorIndex input, TensorIndex output) {
  const TensorLike* out = NPU_TRY(narrowing_from_f32(tensors, input, output, "fp_to_fxp"));
  const ElementKind k = out->element_type.kind();
  if (k != ElementKind::RawInt32 && k != ElementKind::Int32) NPU_BAIL("output tensor should be i32");
  return {};
}

base::Result<void> verify_fp32_to_fp8e4(const tensor::TensorMap& tensors, TensorIndex input, TensorIndex output) {
  const TensorLike* out = NPU_TRY(narrowing_from_f32(tensors, input, output, "fp32_to_fp8e4"));
  const ElementKind k = out->element_type.kind();
  if (k != ElementKind::RawInt8 && k != ElementKind::Float8e4m3) {
    NPU_BAIL("the output element type({}) for fp32_to_fp8e4 should be raw_int8 or float8e4m3", out->element_type);
  }
  return {};
}

}  // namespace

// Dispatches on the operation held by `op`. The last line takes whatever the three tests leave as
// a `ValidCount`, so a new rewriter kind needs its own branch before it.
base::Result<void> verify_model_rewriter(const tensor::TensorMap& tensors, std::span<const TensorIndex> inputs,
                                         TensorIndex output, const kernels::ModelRewriterOp& op) {
  if (const auto* s = op.get_if<rewriter::SparseSelect>()) return verify_sparse_select(tensors, inputs, output, *s);
  if (const auto* s = op.get_if<rewriter::SymSparseSelect>()) return verify_sparse_select(tensors, inputs, output, *s);
  if (const auto* g = op.get_if<rewriter::GatherI32>()) return verify_gather_i32(tensors, inputs, output, *g);
  return verify_valid_count(tensors, inputs, op.get<rewriter::ValidCount>());
}

base::Result<void> verify_model_compression(const tensor::TensorMap& tensors, std::span<const TensorIndex> inputs,
                                            TensorIndex output, const kernels::ModelCompressionOp& op) {
  // Checked once ahead of the dispatch because every compression kind takes a single input.
  NPU_TRY(require_inputs(inputs, 1));
  const TensorIndex input = inputs[0];
  if (const auto* c = op.get_if<compression::TypeEmulationCastIn>()) return verify_cast_in(tensors, input, output, *c);
  if (op.is<compression::TypeEmulationCastOut>()) return verify_cast_out(tensors, input, output);
  if (op.is<kernels::ModelCompressionOp::FpToFxp>()) return verify_fp_to_fxp(tensors, input, output);
  // The fallthrough case: a newly added compression kind without a branch above would be held to
  // the fp32_to_fp8e4 rules.
  return verify_fp32_to_fp8e4(tensors, input, output);
}

// The rewriter's own `inputs`, not the operator's input list (which adds the
// index and valid-count tensors).
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::ModelRewriter& v) {
  return verify_model_rewriter(cx.tensors, v.inputs, v.output, *v.inner);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::ModelCompression& v) {
  return verify_model_compression(cx.tensors, v.inputs, v.output, *v.inner);
}

}  // namespace npu::ir
