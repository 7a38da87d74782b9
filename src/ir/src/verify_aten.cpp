#include "npu/ir/verify_aten.hpp"

#include <algorithm>
#include <vector>

#include "npu/aten/shape_rules.hpp"
#include "npu/base/debug.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

bool is_dynamic_kind(const shape::Shape& shape) {
  return shape.is<shape::kinds::DynamicUnlabeledShape>() || shape.is<shape::kinds::DynamicTaggedShape>() ||
         shape.is<shape::kinds::DynamicStridedShape>();
}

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

  const auto dynamic = [](const tensor::TensorLike* t) { return is_dynamic_kind(t->shape); };
  if (std::any_of(inputs.begin(), inputs.end(), dynamic) || std::any_of(outputs.begin(), outputs.end(), dynamic)) {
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
