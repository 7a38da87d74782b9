// The verifier arm of `Aten` operators: the output-shape rules of the ATen set.
#include "npu/ir/verify.hpp"
#include "npu/ir/verify_aten.hpp"

namespace npu::ir {

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Aten& v) { return verify_aten(v, cx.tensors); }

}  // namespace npu::ir
