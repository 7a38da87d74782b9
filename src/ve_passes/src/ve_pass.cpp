/*
 * Answers two questions about the alternatives held by the pass unions: which bitmap a branch
 * selection carries, and which element type a stream has after an operation.
 */
#include "npu/ve_passes/ve_pass.hpp"

#include <type_traits>

namespace npu::ve_passes {

std::optional<std::uint8_t> ValidBranchIds::bitmap() const {
  if (const auto* b = get_if<ValidBitmap>()) return b->bitmap;
  return std::nullopt;
}

ElementType VePassOp::result_type(bool float_lanes) const {
  using element::ElementKind;
  using vector_ops::BinaryOp;
  const auto kind = visit([&](const auto& op) {
    using Op = std::remove_cvref_t<decltype(op)>;
    if constexpr (std::is_same_v<Op, Ternary> || std::is_same_v<Op, Unary> || std::is_same_v<Op, FxpToFp>) {
      return ElementKind::Float32;
    } else if constexpr (std::is_same_v<Op, FpToFxp>) {
      return ElementKind::RawInt32;
    } else if constexpr (std::is_same_v<Op, Binary>) {
      switch (op.op) {
        case BinaryOp::BitAndF:
        case BinaryOp::BitOrF:
        case BinaryOp::BitXorF:
        case BinaryOp::AddF:
        case BinaryOp::SubF:
        case BinaryOp::MulF:
        case BinaryOp::MaskMulF:
        case BinaryOp::DivF:
        case BinaryOp::MinF:
        case BinaryOp::MaxF:
        case BinaryOp::AbsMinF:
        case BinaryOp::AbsMaxF:
          return ElementKind::Float32;
        // Any binary operation not listed above counts as integer, so a new float operation needs
        // a case of its own.
        default:
          return ElementKind::RawInt32;
      }
    } else {
      // The operations that keep the stream's kind.
      return float_lanes ? ElementKind::Float32 : ElementKind::RawInt32;
    }
  });
  // Only two kinds come out: an Int32 stream passing through a kind-keeping operation leaves as
  // RawInt32.
  return ElementType::plain(kind);
}

}  // namespace npu::ve_passes
