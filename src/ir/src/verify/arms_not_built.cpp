// The kinds whose verifiers are not built yet: each fails with "verifier for
// <kind> not built". Building a kind's verifier means deleting its line here
// and defining its `verify_arm` in a source of its own.
#include <fmt/format.h>

#include "npu/ir/verify.hpp"

namespace npu::ir {

#define NPU_IR_ARM_NOT_BUILT(Kind)                                                 \
  base::Result<void> verify_arm(const VerifyContext&, const kinds::Kind&) {        \
    NPU_BAIL("verifier for {} not built", #Kind);                                  \
  }

NPU_IR_ARM_NOT_BUILT(SarovindCommand)
NPU_IR_ARM_NOT_BUILT(SarovindCommandSpec)

#undef NPU_IR_ARM_NOT_BUILT

}  // namespace npu::ir
