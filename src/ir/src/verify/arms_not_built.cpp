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

NPU_IR_ARM_NOT_BUILT(Lower)
NPU_IR_ARM_NOT_BUILT(Unlower)
NPU_IR_ARM_NOT_BUILT(LowLevelLower)
NPU_IR_ARM_NOT_BUILT(LowLevelUnlower)
NPU_IR_ARM_NOT_BUILT(LowLevelIntraPad)
NPU_IR_ARM_NOT_BUILT(LowLevelMask)
NPU_IR_ARM_NOT_BUILT(LowLevelSlice)
NPU_IR_ARM_NOT_BUILT(LowLevelConcatenation)
NPU_IR_ARM_NOT_BUILT(AlignedRepartition)
NPU_IR_ARM_NOT_BUILT(LowLevelTranspose2)
NPU_IR_ARM_NOT_BUILT(HaloExchange)
NPU_IR_ARM_NOT_BUILT(LowLevelSplit)
NPU_IR_ARM_NOT_BUILT(LowLevelJoin)
NPU_IR_ARM_NOT_BUILT(DmaCommandGather)
NPU_IR_ARM_NOT_BUILT(DmaCommandScatter)
NPU_IR_ARM_NOT_BUILT(DmaCommandSramToSpm)
NPU_IR_ARM_NOT_BUILT(TensorDmaGather)
NPU_IR_ARM_NOT_BUILT(TensorDmaScatter)
NPU_IR_ARM_NOT_BUILT(SingleDimRepartition)
NPU_IR_ARM_NOT_BUILT(ClusterSwap)
NPU_IR_ARM_NOT_BUILT(ChipShuffle)
NPU_IR_ARM_NOT_BUILT(LowLevelTrim)
NPU_IR_ARM_NOT_BUILT(LowLevelLastMask)

#undef NPU_IR_ARM_NOT_BUILT

}  // namespace npu::ir
