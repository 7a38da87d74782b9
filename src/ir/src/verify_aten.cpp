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

}  // namespace

base::Result<void> verify_aten(const kinds::Aten& op, const tensor::TensorMap& tensors) {
  std::vector<const tensor::TensorLike*> inputs;
  std::vector<const tensor::TensorLike*> outputs;
  inputs.reserve(op.inputs.size());
  outputs.reserve(op.outputs.size());
  for (auto index : op.inputs) inputs.push_back(NPU_TRY(tensors.try_get(index)));
  for (auto index : op.outputs) outputs.push_back(NPU_TRY(tensors.try_get(index)));
  const auto& inner = *op.inner;
  NPU_TRY(aten::verify_expand_copy(inner, inputs, outputs));

  if (has_dynamic_shape_tensor(inputs, outputs)) {
    NPU_BAIL("symbolic ATen output-shape rules are not built");
  }

  const auto expected = NPU_TRY(aten::expected_output_shapes(inner, inputs, tensors, op.outputs.size()));
  bool equal = expected.size() == outputs.size();
  for (std::size_t i = 0; equal && i < outputs.size(); ++i) equal = dims_equal(outputs[i]->shape, expected[i]);
  if (!equal) {
    std::vector<aten::SizeList> actual;
    actual.reserve(outputs.size());
    for (const auto* t : outputs) actual.push_back(shape::dims(t->shape));
    NPU_BAIL("Aten {}'s expected output shapes({}) should be equal to actual output shapes({})",
             base::debug_string(inner), base::debug_string(expected), base::debug_string(actual));
  }
  return {};
}

}  // namespace npu::ir
