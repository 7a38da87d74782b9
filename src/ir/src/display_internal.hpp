// What the text dump asks of the kinds' display texts without building them.
#pragma once

#include "npu/ir/operator_kinds.hpp"

namespace npu::ir::detail {

// The kinds whose display text is more than their name; every other kind
// displays as its name alone. `OperatorOption::display` has one case for each,
// and its cases are checked against this list when it compiles.
#define NPU_IR_KINDS_WITH_OWN_DISPLAY(X) \
  X(Aten) \
  X(Primitive) \
  X(Concatenation) \
  X(Slice) \
  X(SymSlice) \
  X(Coalesce) \
  X(Gather) \
  X(Scatter) \
  X(LowLevelUnlower) \
  X(LowLevelIntraPad) \
  X(LowLevelMask) \
  X(LowLevelSlice) \
  X(LowLevelConcatenation) \
  X(LowLevelTranspose2) \
  X(View) \
  X(HaloExchange) \
  X(Repeat) \
  X(LegacyScheduledSubGraph) \
  X(LowLevelSplit) \
  X(LowLevelJoin) \
  X(SplitOperation) \
  X(LowLevelTypecast) \
  X(GatherKernel) \
  X(ScatterKernel) \
  X(TensorDmaIdentityUsingSramAndScratchPad) \
  X(SingleDimRepartition) \
  X(LowLevelTailCrop) \
  X(ChipShuffle) \
  X(Einsum) \
  X(LowLevelBinaryOp) \
  X(LowLevelTrim) \
  X(BcqConv) \
  X(Conv) \
  X(Conv2d) \
  X(LowLevelLastMask) \
  X(TacticKernel) \
  X(SymTacticKernel) \
  X(ModelRewriter) \
  X(ModelCompression) \
  X(AttentionKernel) \
  X(LowLevelVePassOps) \
  X(LowLevelTuContraction) \
  X(SarovindCommand) \
  X(ScheduledSubGraph)

// Whether the display text of every operator of `kind` is the kind's name
// alone (`OperatorOption::display` answers those from the list first).
constexpr bool display_is_kind_name(OperatorKind kind) {
  switch (kind) {
#define NPU_IR_OWN_DISPLAY_CASE_(Kind) case OperatorKind::Kind:
    NPU_IR_KINDS_WITH_OWN_DISPLAY(NPU_IR_OWN_DISPLAY_CASE_)
#undef NPU_IR_OWN_DISPLAY_CASE_
    return false;
    default:
      return true;
  }
}

}  // namespace npu::ir::detail
