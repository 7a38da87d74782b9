// The verifier arms of the kinds with short rules of their own.
#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/verify.hpp"
#include "npu/shape/queries.hpp"

namespace npu::ir {

namespace {

namespace sk = shape::kinds;

// Both lookups go through `NPU_TRY`, so a missing tensor is returned as its own failure before the
// shapes are compared. Element types are not looked at here; a caller that needs them equal has to
// check that separately.
base::Result<void> same_shape(const VerifyContext& cx, tensor::TensorIndex in, tensor::TensorIndex out) {
  const tensor::TensorLike* a = NPU_TRY(cx.tensors.try_get(in));
  const tensor::TensorLike* b = NPU_TRY(cx.tensors.try_get(out));
  if (!(a->shape == b->shape)) NPU_BAIL("shape mismatch");
  return {};
}

// The answer depends on the global configuration in force when the verifier runs, not on the
// graph. Any chip count other than 1 fails, a count of 0 included.
base::Result<void> single_chip() {
  if (config::global_config().num_chips != 1) NPU_BAIL("Use htod, dtoh, or inter chip exchange for multi chip.");
  return {};
}

// The shapes of input and output are equal, else the comparison text.
base::Result<void> equal_shapes_compared(const VerifyContext& cx, tensor::TensorIndex in, tensor::TensorIndex out) {
  const tensor::TensorLike* a = NPU_TRY(cx.tensors.try_get(in));
  const tensor::TensorLike* b = NPU_TRY(cx.tensors.try_get(out));
  // The two strings are the operand texts for the failure message. They are plain text, so a
  // change to the compared expressions has to be carried over to them by hand.
  NPU_ENSURE_EQ(a->shape, b->shape, "tensors.try_get(input)?.shape", "tensors.try_get(output)?.shape");
  return {};
}

}  // namespace

// The type check runs first, so a pair that differs in both type and shape is reported as a type
// failure. Shapes must then be equal as whole values; having the same number of elements is not
// enough.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Noop& v) {
  NPU_TRY(ensure_same_type(cx.tensors, v.input, v.output));
  const tensor::TensorLike* a = NPU_TRY(cx.tensors.try_get(v.input));
  const tensor::TensorLike* b = NPU_TRY(cx.tensors.try_get(v.output));
  if (!(a->shape == b->shape)) {
    NPU_BAIL("input shape({}) should be the same as output shape({})", a->shape, b->shape);
  }
  return {};
}

// Only the types are tied together; shapes are left free to differ, unlike in the
// `ValidLengthBridge` arm.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Bridge& v) {
  return ensure_same_type(cx.tensors, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::ValidLengthBridge& v) {
  NPU_TRY(ensure_same_type(cx.tensors, v.input, v.output));
  return same_shape(cx, v.input, v.output);
}

// The input and output shapes are not compared at all, not even by volume, so this arm cannot be
// relied on to catch a reshape that changes the element count.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelReshape& v) {
  return ensure_same_type(cx.tensors, v.input, v.output);
}

// The vector programs, the vector-engine passes and scheduled graphs check
// nothing here: their payloads carry their own rules.
base::Result<void> verify_arm(const VerifyContext&, const kinds::LowLevelVectorOps&) { return {}; }
base::Result<void> verify_arm(const VerifyContext&, const kinds::LowLevelVePassOps&) { return {}; }

// Equality is chained through `rhs`, so two comparisons cover the three shapes. There is no
// broadcasting: an operand that differs from the output in any part of its shape fails. Element
// types are not compared.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelBinaryOp& v) {
  const tensor::TensorLike* lhs = NPU_TRY(cx.tensors.try_get(v.lhs));
  const tensor::TensorLike* rhs = NPU_TRY(cx.tensors.try_get(v.rhs));
  const tensor::TensorLike* out = NPU_TRY(cx.tensors.try_get(v.output));
  if (!(lhs->shape == rhs->shape) || !(rhs->shape == out->shape)) {
    NPU_BAIL("LowLevelBinaryOp: lhs/rhs/output shapes should be the same");
  }
  return {};
}

base::Result<void> verify_arm(const VerifyContext&, const kinds::LegacyScheduledSubGraph&) { return {}; }
base::Result<void> verify_arm(const VerifyContext&, const kinds::ScheduledSubGraph&) { return {}; }

// Reaching this arm panics instead of returning a failure, so a caller cannot recover through the
// `Result`. A graph must have lost its `OptionalMove` operators before it is verified.
base::Result<void> verify_arm(const VerifyContext&, const kinds::OptionalMove&) {
  base::panic("internal error: entered unreachable code: This operator should be removed in scheduler");
}

// Element types are left uncompared, since a cast may change them; only the shape has to survive.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelTypecast& v) {
  return same_shape(cx, v.input, v.output);
}

// One unlabeled side is enough, and two also pass. Control reaches the final failure only when
// both input and output carry some other kind of shape. The chip count and the types are checked
// before the shapes are considered.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::TacticRestride& v) {
  NPU_TRY(single_chip());
  NPU_TRY(ensure_same_type(cx.tensors, v.input, v.output));
  const tensor::TensorLike* a = NPU_TRY(cx.tensors.try_get(v.input));
  if (a->shape.is<sk::UnlabeledShape>()) return {};
  const tensor::TensorLike* b = NPU_TRY(cx.tensors.try_get(v.output));
  if (b->shape.is<sk::UnlabeledShape>()) return {};
  NPU_BAIL("TacticRestride implementation assumes that one side of input/output is unlabeled shape");
}

// This shares the single-chip and type rules of `TacticRestride` but puts no condition on the kind
// of either shape.
base::Result<void> verify_arm(const VerifyContext& cx, const kinds::LowLevelRestride& v) {
  NPU_TRY(single_chip());
  return ensure_same_type(cx.tensors, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::Cast& v) {
  return ensure_same_dimension(cx.tensors, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::DmaCommandDramToSpm& v) {
  NPU_TRY(ensure_same_type(cx.tensors, v.input, v.output));
  return ensure_same_dimension(cx.tensors, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::SyncSpmTensor& v) {
  return equal_shapes_compared(cx, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::InterChipExchange& v) {
  NPU_TRY(ensure_same_type(cx.tensors, v.input, v.output));
  const tensor::TensorLike* a = NPU_TRY(cx.tensors.try_get(v.input));
  // The output is looked up for its shape only if the input is a DRAM shape, which gives the same
  // short circuit as the `&&` in the message text. Either side failing produces the one combined
  // message.
  bool both = a->shape.is<sk::DramShape>();
  if (both) {
    const tensor::TensorLike* b = NPU_TRY(cx.tensors.try_get(v.output));
    both = b->shape.is<sk::DramShape>();
  }
  NPU_ENSURE(both,
             "tensors.try_get(input)?.shape.as_dram().is_ok() &&\ntensors.try_get(output)?.shape.as_dram().is_ok()");
  return {};
}

base::Result<void> verify_arm(const VerifyContext& cx, const kinds::ClusterSync& v) {
  return equal_shapes_compared(cx, v.input, v.output);
}

base::Result<void> verify_arm(const VerifyContext&, const kinds::BcqLinear&) { return {}; }

}  // namespace npu::ir
