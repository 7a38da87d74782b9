// The verifier arms of the tensor-unit pipelines and of the general DMA
// command: each unit's stage chain, then that the units consume no more
// inputs than the operator has; the command's bounds over its tensors.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/ir/verify.hpp"
#include "npu/tensor/tensor_map.hpp"
#include "npu/tu_ops/dma.hpp"
#include "npu/tu_ops/tensor_unit.hpp"

namespace npu::ir {

base::Result<void> verify_arm(const VerifyContext&, const kinds::LowLevelTuOps& v) {
  const std::vector<tu_ops::TensorUnit>& units = *v.inner;
  std::uint64_t consumed = 0;
  for (const tu_ops::TensorUnit& unit : units) {
    if (auto checked = unit.verify(); !checked)
      return base::Unexpected(std::move(checked).error().context(base::debug_string(units)));
    consumed = base::checked_add(consumed, unit.input_count()).value_or(std::numeric_limits<std::uint64_t>::max());
  }
  // The operator's inputs are the units' inputs one unit after another: the
  // queries that walk them need them all there.
  if (consumed > v.inputs.size())
    NPU_BAIL("TensorUnits consume {} inputs but LowLevelTuOps has {}", consumed, v.inputs.size());
  return {};
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::DmaCommand& v) {
  const tensor::TensorLike* input = NPU_TRY(cx.tensors.try_get(v.input));
  const tensor::TensorLike* shared = nullptr;
  if (v.shared_input) shared = NPU_TRY(cx.tensors.try_get(*v.shared_input));
  const tensor::TensorLike* output = NPU_TRY(cx.tensors.try_get(v.output));
  return v.inner->verify(*input, shared, *output);
}

}  // namespace npu::ir
