// The verifier arms of the indexed kinds: gather and scatter, and their
// kernel forms, which take 32-bit indices only.
#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/debug.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

namespace sk = shape::kinds;

// Accepts static and dynamic shapes without labels; the checks below address axes by position
// alone.
bool is_unlabeled_like(const shape::Shape& s) { return s.is<sk::UnlabeledShape>() || s.is<sk::DynamicUnlabeledShape>(); }

// Whether `actual` has the sizes of `data` with those of `indices` in place
// of axis `axis` (below the data's axis count). Static shapes compare as
// integers; a dynamic one as symbolic sizes.
bool has_indexed_shape(const shape::Shape& actual, const shape::Shape& data, const shape::Shape& indices,
                       std::size_t axis) {
  // Callers make sure that `axis` is below the data's rank, so that rank is at least 1 and the
  // subtraction below cannot wrap.
  const std::size_t n_data = shape::ndim(data);
  const std::size_t n_indices = shape::ndim(indices);
  // One data axis gives way to all index axes: data of rank 3 with indices of rank 2 needs rank 4.
  // The three loops together make exactly this many steps, so `at` stays inside `actual`.
  if (shape::ndim(actual) != n_data - 1 + n_indices) return false;
  // Runs through `actual` across all three loops. For data [10, 20, 30], axis 1 and indices [4,
  // 5], the loops match 10, then 4 and 5, then 30, so `actual` must be [10, 4, 5, 30].
  std::size_t at = 0;
  for (std::size_t i = 0; i < axis; ++i) {
    if (!sizes_equal(actual, at++, data, i)) return false;
  }
  // Indices of rank 0 skip this loop and the axis simply drops out: the same data then needs [10,
  // 30].
  for (std::size_t i = 0; i < n_indices; ++i) {
    if (!sizes_equal(actual, at++, indices, i)) return false;
  }
  // Starts past the indexed axis, whose own size is never compared.
  for (std::size_t i = axis + 1; i < n_data; ++i) {
    if (!sizes_equal(actual, at++, data, i)) return false;
  }
  return true;
}

// The report of a failed comparison: both as symbolic size lists.
base::Result<void> indexed_shape_mismatch(std::string_view actual_text, std::string_view expected_text,
                                          const shape::Shape& actual, const shape::Shape& data,
                                          const shape::Shape& indices, std::size_t axis) {
  // Static sizes are converted to symbolic ones too, so the report has one form for both. If a
  // conversion fails, that error is returned in place of the mismatch.
  const std::vector<symbolic::SymExpr> sizes = NPU_TRY(symbolic_sizes_of(actual));
  const std::vector<symbolic::SymExpr> d = NPU_TRY(symbolic_sizes_of(data));
  const std::vector<symbolic::SymExpr> i = NPU_TRY(symbolic_sizes_of(indices));
  // Builds the list that `has_indexed_shape` compares against: the data sizes before the axis, the
  // index sizes, then the data sizes after it. The axis must be below the data's rank, or these
  // iterators would pass the end.
  std::vector<symbolic::SymExpr> expected(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(axis));
  expected.insert(expected.end(), i.begin(), i.end());
  expected.insert(expected.end(), d.begin() + static_cast<std::ptrdiff_t>(axis) + 1, d.end());
  NPU_BAIL("{} ({}) != {} ({})", actual_text, base::debug_string(sizes), expected_text, base::debug_string(expected));
}

// `what` is printed and also picks the wording: "sparse_axis" gives "last", and any other text
// gives "first".
base::Result<void> sparse_axis_failure(std::string_view what, std::uint64_t value, const shape::Shape& indices) {
  NPU_BAIL("Currently, {}({}) should be the {} of indices_shape({})", what, value,
           what == "sparse_axis" ? "last" : "first", base::debug_string(NPU_TRY(symbolic_sizes_of(indices))));
}

// Stricter than `verify_scatter`, which also takes RawInt64. Only the kernel arms call it, ahead
// of the shared check.
base::Result<void> raw_int32_indices(const tensor::TensorMap& tensors, tensor::TensorIndex indices) {
  NPU_ENSURE(NPU_TRY(tensors.try_get(indices))->element_type.kind() == element::ElementKind::RawInt32,
             "tensors.try_get(indices)?.element_type.is_raw_int32()");
  return {};
}

}  // namespace

// Checks shapes and sparsity only; element types are not looked at here. The output must have the
// data's sizes with the index sizes in place of the axis.
base::Result<void> verify_gather(const tensor::TensorMap& tensors, tensor::TensorIndex input,
                                 tensor::TensorIndex indices, tensor::TensorIndex output, std::uint64_t axis,
                                 const std::optional<shape::Sparsity>& sparsity) {
  const tensor::TensorLike* data = NPU_TRY(tensors.try_get(input));
  NPU_ENSURE(is_unlabeled_like(data->shape), "tensors.try_get(input)?.shape.is_unlabeled_like()");
  const tensor::TensorLike* index = NPU_TRY(tensors.try_get(indices));
  NPU_ENSURE(is_unlabeled_like(index->shape), "tensors.try_get(indices)?.shape.is_unlabeled_like()");
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  NPU_ENSURE(is_unlabeled_like(out->shape), "tensors.try_get(output)?.shape.is_unlabeled_like()");
  // Both the shape comparison and its report rely on this bound. Data of rank 0 fails for every
  // axis.
  if (axis >= shape::ndim(data->shape)) NPU_BAIL("axis out of range");
  const auto position = static_cast<std::size_t>(axis);
  if (sparsity) {
    const std::size_t n_indices = shape::ndim(index->shape);
    // The zero test comes first because `n_indices - 1` would wrap for indices of rank 0. Indices
    // of rank 2 need a sparse axis of 1.
    if (n_indices == 0 || sparsity->sparse_axis != n_indices - 1) {
      return sparse_axis_failure("sparse_axis", sparsity->sparse_axis, index->shape);
    }
    if (sparsity->batch_axis != 0) return sparse_axis_failure("batch_axis", sparsity->batch_axis, index->shape);
    if (sparsity->dummy_index != 0) NPU_BAIL("Currently, dummy_index({}) should be 0", sparsity->dummy_index);
  }
  if (has_indexed_shape(out->shape, data->shape, index->shape, position)) return {};
  return indexed_shape_mismatch("output_shape", "expected_output_shape", out->shape, data->shape, index->shape,
                                position);
}

// Mirrors gather: `updates` has the shape a gather from `table` would produce, and the output
// keeps the table's own shape. For a table [10, 20], axis 0 and indices [3], `updates` must be [3,
// 20] and the output [10, 20].
base::Result<void> verify_scatter(const tensor::TensorMap& tensors, tensor::TensorIndex table,
                                  tensor::TensorIndex updates, tensor::TensorIndex indices, tensor::TensorIndex output,
                                  std::uint64_t axis) {
  const tensor::TensorLike* t = NPU_TRY(tensors.try_get(table));
  NPU_ENSURE(is_unlabeled_like(t->shape), "tensors.try_get(table)?.shape.is_unlabeled_like()");
  const tensor::TensorLike* index = NPU_TRY(tensors.try_get(indices));
  NPU_ENSURE(is_unlabeled_like(index->shape), "tensors.try_get(indices)?.shape.is_unlabeled_like()");
  const tensor::TensorLike* out = NPU_TRY(tensors.try_get(output));
  NPU_ENSURE(is_unlabeled_like(out->shape), "tensors.try_get(output)?.shape.is_unlabeled_like()");
  const element::ElementKind kind = index->element_type.kind();
  if (kind != element::ElementKind::RawInt32 && kind != element::ElementKind::RawInt64) {
    NPU_BAIL("indices must be i32 or i64 type");
  }
  // Comparing table and updates each with the output makes all three share one element type.
  NPU_TRY(ensure_same_type(tensors, table, output));
  NPU_TRY(ensure_same_type(tensors, updates, output));
  if (axis >= shape::ndim(t->shape)) NPU_BAIL("axis out of range");
  // Two dynamic shapes pass here without their sizes being compared.
  NPU_TRY(ensure_same_dimension(tensors, table, output));
  const tensor::TensorLike* u = NPU_TRY(tensors.try_get(updates));
  const auto position = static_cast<std::size_t>(axis);
  // Only `updates` depends on the indices, so it takes the test that gather applies to its output.
  if (has_indexed_shape(u->shape, t->shape, index->shape, position)) return {};
  return indexed_shape_mismatch("updates_shape", "expected_updates_shape", u->shape, t->shape, index->shape, position);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Gather& v) {
  return verify_gather(cx.tensors, v.input, v.indices, v.output, v.axis, v.sparsity);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Scatter& v) {
  return verify_scatter(cx.tensors, v.table, v.updates, v.indices, v.output, v.axis);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::GatherKernel& v) {
  // Run first, so a wrong index type is reported before any shape or sparsity error.
  NPU_TRY(raw_int32_indices(cx.tensors, v.indices));
  return verify_gather(cx.tensors, v.input, v.indices, v.output, v.axis, v.tensor_sparsity);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::ScatterKernel& v) {
  // Narrows the index types before the shared check, whose own test for 32-bit or 64-bit indices
  // then always passes.
  NPU_TRY(raw_int32_indices(cx.tensors, v.indices));
  return verify_scatter(cx.tensors, v.table, v.updates, v.indices, v.output, v.axis);
}

}  // namespace npu::ir
