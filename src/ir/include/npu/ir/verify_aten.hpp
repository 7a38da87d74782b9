// The verifier's arm for `Aten` operators.
//
// Looks up the input tensors, then the outputs (a missing one fails with "no
// tensor exists for <index>"); runs the ExpandCopy checks; then compares the
// output sizes the ATen rule expects with the `dims` of the outputs, in
// order. A mismatch fails with "Aten <operator>'s expected output
// shapes(<expected>) should be equal to actual output shapes(<actual>)", the
// operator and both lists in debug form; an error of the rule is the arm's
// failure. Element types are not compared.
//
// When any input or output has a dynamic shape kind, the comparison belongs
// to the rules over symbolic sizes, which are not built: the arm fails with
// "symbolic ATen output-shape rules are not built".
#pragma once

#include "npu/base/error.hpp"
#include "npu/ir/operator_kinds.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {

base::Result<void> verify_aten(const kinds::Aten& op, const tensor::TensorMap& tensors);

}  // namespace npu::ir
