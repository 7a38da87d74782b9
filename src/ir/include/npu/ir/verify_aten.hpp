// The verifier's arm for `Aten` operators.
//
// Looks up the input tensors, then the outputs (a missing one fails with "no
// tensor exists for <index>"); runs the ExpandCopy checks; then compares the
// output sizes the ATen rule expects with the outputs' sizes, in order, the
// count first. A mismatch fails with "Aten <operator>'s expected output
// shapes(<expected>) should be equal to actual output shapes(<actual>)", the
// operator and both lists in debug form; an error of the rule is the arm's
// failure. Element types are not compared.
//
// When any input or output, or any tensor held in a field of the operator
// (Cat's tensors, IndexTensor's indices), has a dynamic shape kind, the rules
// over symbolic sizes decide, against the outputs' symbolic sizes (sizes
// compare structurally); otherwise the rules over concrete sizes, against the
// outputs' `dims`. The rules get the operator's own inputs in both cases.
#pragma once

#include "npu/base/error.hpp"
#include "npu/ir/operator_kinds.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {

base::Result<void> verify_aten(const kinds::Aten& op, const tensor::TensorMap& tensors);

}  // namespace npu::ir
