#include "npu/aten/aten_ops.hpp"

namespace npu::aten {

namespace {

// The operands in order: the elements of tensor lists, the present optional
// tensors, the present entries of present optional lists. A variant has
// fields of one of these shapes at most (the table is checked for it), so
// the order is that of its fields.
template <class Ptr, bool Mutable>
std::vector<Ptr> collect_inputs(const AtenOperandFields<Mutable>& fields) {
  std::vector<Ptr> out;
  for (auto* list : fields.tensor_lists) {
    for (auto& index : *list) out.push_back(&index);
  }
  for (auto* tensor : fields.optional_tensors) {
    if (*tensor) out.push_back(&**tensor);
  }
  for (auto* list : fields.optional_tensor_lists) {
    if (!*list) continue;
    for (auto& entry : **list) {
      if (entry) out.push_back(&*entry);
    }
  }
  return out;
}

}  // namespace

std::vector<const std::optional<tensor::TensorIndex>*> AtenOperator::optional_tensor_args() const {
  return operand_fields(*this).optional_tensors;
}

std::vector<const std::optional<std::vector<std::optional<tensor::TensorIndex>>>*>
AtenOperator::optional_tensor_list_args() const {
  return operand_fields(*this).optional_tensor_lists;
}

std::vector<const tensor::TensorIndex*> AtenOperator::inputs() const {
  return collect_inputs<const tensor::TensorIndex*>(operand_fields(*this));
}

std::vector<tensor::TensorIndex*> AtenOperator::inputs_mut() {
  return collect_inputs<tensor::TensorIndex*>(operand_fields(*this));
}

}  // namespace npu::aten
