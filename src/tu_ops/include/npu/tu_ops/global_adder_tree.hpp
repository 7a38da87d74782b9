// The global adder tree: the stage after the dot-product engine. It reduces
// the innermost partitioning axes across slices and refills the contracted
// positions, wholly or in part, with axes promoted out of the in-slice level;
// chosen partitioning axes can then grow by padding.
//
//   GatContractionMode  GatAdd | GatMax | GatMin | GatMul | GatAddSat
//   PromotionInfo       None (promoted axes after the kept ones) |
//                       {"PartialBroadcast": {"destinations"}}
//   GatValidCount       None | {"OriginalShape": {"shape"}}
//   OutputPadding       [tag, a, b]: the first partitioning axis of the tag
//                       grows by a + b
//   GlobalAdderTree     input_shape, element_type, contraction_mode,
//                       num_contraction_axes, promoted_axes, output_padding
//                       (absent: none), promotion_info and valid_count
//                       (absent: None), context (absent: Main without dual
//                       channel), context_id (absent: Random)
//
// Records come from stored IR: a promoted position out of range, a position
// promoted twice, more contracted axes than partitioning axes (when anything
// is promoted or padded), a missing padding target and a padded size beyond
// 64 bits are reports.
#pragma once

#include <cstdint>
#include <vector>

#include "npu/axis/axis_tag.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/vocabulary.hpp"

namespace npu::tu_ops {

NPU_ENUM(GatContractionMode, std::uint8_t, GatAdd, GatMax, GatMin, GatMul, GatAddSat)

namespace gat {
struct PartialBroadcast {
  std::vector<std::uint64_t> destinations;
  NPU_FIELDS(PartialBroadcast, destinations)
  bool operator==(const PartialBroadcast&) const = default;
};
struct OriginalShape {
  shape::TaggedShape shape;
  NPU_FIELDS(OriginalShape, shape)
  bool operator==(const OriginalShape&) const = default;
};
}  // namespace gat

class PromotionInfo : public base::Union<base::Unit<"None">, gat::PartialBroadcast> {
 public:
  using Union::Union;
  using None = base::Unit<"None">;
  using PartialBroadcast = gat::PartialBroadcast;
};

class GatValidCount : public base::Union<base::Unit<"None">, gat::OriginalShape> {
 public:
  using Union::Union;
  using None = base::Unit<"None">;
  using OriginalShape = gat::OriginalShape;
};

// A triple: JSON a three-element array, debug form `(tag, a, b)`.
struct OutputPadding {
  axis::AxisTag tag;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const OutputPadding&) const = default;
  NPU_JSON_HOOKS(OutputPadding)
  NPU_DEBUG_HOOK(OutputPadding)
};

struct GlobalAdderTree {
  shape::BufferShape input_shape;
  element::ElementType element_type;
  GatContractionMode contraction_mode = GatContractionMode::GatAdd;
  // How many of the innermost partitioning axes are reduced.
  std::uint64_t num_contraction_axes = 0;
  // In-slice positions of the axes that move up to the partitioning level.
  std::vector<std::uint64_t> promoted_axes;
  std::vector<OutputPadding> output_padding;
  PromotionInfo promotion_info;
  GatValidCount valid_count;
  ExecutionContext context = ExecutionContext::Main{false};
  ContextId context_id;
  NPU_RECORD_NAME(GlobalAdderTree)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = GlobalAdderTree;
    using base::field;
    return std::make_tuple(
        field("input_shape", &S::input_shape), field("element_type", &S::element_type),
        field("contraction_mode", &S::contraction_mode), field("num_contraction_axes", &S::num_contraction_axes),
        field("promoted_axes", &S::promoted_axes),
        field("output_padding", &S::output_padding).defaulted([] { return std::vector<OutputPadding>{}; }),
        field("promotion_info", &S::promotion_info).defaulted([] { return PromotionInfo{}; }),
        field("valid_count", &S::valid_count).defaulted([] { return GatValidCount{}; }),
        field("context", &S::context).defaulted([] { return ExecutionContext{ExecutionContext::Main{false}}; }),
        field("context_id", &S::context_id).defaulted([] { return ContextId{}; }));
  }
  bool operator==(const GlobalAdderTree&) const = default;
  // Compiled once, in global_adder_tree.cpp.
  NPU_JSON_HOOKS(GlobalAdderTree)
  NPU_JSON_READ_INTO_HOOK(GlobalAdderTree)

  // Without promoted axes and padding, the input. Otherwise the kept
  // partitioning axes, then the kept contracted axes and the promoted axes
  // ordered by position (then by axis); the in-slice axes without the
  // promoted ones; the padding added to the first axis of each tag.
  base::Result<shape::BufferShape> output_shape() const;
};

}  // namespace npu::tu_ops
