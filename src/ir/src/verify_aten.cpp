#include "npu/ir/verify_aten.hpp"

#include <algorithm>
#include <vector>

#include "npu/aten/shape_rules.hpp"
#include "npu/base/debug.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

// The sizes of `shape` equal `sizes`, without building its size list.
bool dims_equal(const shape::Shape& shape, const aten::SizeList& sizes) {
  if (shape.is<shape::kinds::UnlabeledShape>()) {
    return shape.get_if<shape::kinds::UnlabeledShape>()->inner.sizes == sizes;
  }
  return shape::dims(shape) == sizes;
}

// Whether a tensor held in a field of the operator (Cat's tensors,
// IndexTensor's indices) has a dynamic shape kind. A missing one is left to
// the rule, which reports it.
bool has_dynamic_operand(const aten::AtenOperator& op, const tensor::TensorMap& tensors) {
  const auto operands = op.inputs();
  return std::any_of(operands.begin(), operands.end(), [&](const tensor::TensorIndex* index) {
    const tensor::TensorLike* t = tensors.find(*index);
    return t != nullptr && shape::is_dynamic_shape(t->shape);
  });
}

// The symbolic sizes of `shape` equal `sizes`, without building its list.
bool sym_sizes_equal(const shape::Shape& shape, const aten::SymSizeList& sizes) {
  if (const auto* d = shape.get_if<shape::kinds::DynamicUnlabeledShape>()) return d->inner.sizes == sizes;
  return shape::to_symbolic_sizes(shape) == sizes;
}

template <class Expected, class Actual>
base::Unexpected mismatch(const aten::AtenOperator& op, const Expected& expected, const Actual& actual) {
  return base::Unexpected(NPU_ERR("Aten {}'s expected output shapes({}) should be equal to actual output shapes({})",
                                  base::debug_string(op), base::debug_string(expected), base::debug_string(actual)));
}

}  // namespace

base::Result<void> verify_aten(const kinds::Aten& op, const tensor::TensorMap& tensors) {
  const auto inputs = NPU_TRY(tensor::try_tensor_refs(tensors, op.inputs));
  const auto outputs = NPU_TRY(tensor::try_tensor_refs(tensors, op.outputs));
  const auto& inner = *op.inner;
  NPU_TRY(aten::verify_expand_copy(inner, inputs, outputs));

  if (has_dynamic_shape_tensor(inputs, outputs) || has_dynamic_operand(inner, tensors)) {
    const auto expected = NPU_TRY(aten::expected_sym_output_shapes(inner, inputs, tensors, op.outputs.size()));
    bool equal = expected.size() == outputs.size();
    for (std::size_t i = 0; equal && i < outputs.size(); ++i) equal = sym_sizes_equal(outputs[i]->shape, expected[i]);
    if (!equal) return mismatch(inner, expected, tensor::output_sym_sizes_list(tensors, op.outputs));
    return {};
  }

  const auto expected = NPU_TRY(aten::expected_output_shapes(inner, inputs, tensors, op.outputs.size()));
  bool equal = expected.size() == outputs.size();
  for (std::size_t i = 0; equal && i < outputs.size(); ++i) equal = dims_equal(outputs[i]->shape, expected[i]);
  if (!equal) return mismatch(inner, expected, tensor::output_dims_list(tensors, op.outputs));
  return {};
}

}  // namespace npu::ir
