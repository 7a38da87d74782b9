// The local vector reduce tree: the stage that can stand in the vector
// engine's place. It reduces groups of elements inside each slice and hands
// the result to cast compaction.
//
//   LvContractionMode      LvAdd | LvAddSat | LvMax | LvMin
//   LocalVectorReduceTree  input_shape, original_shape, element_type,
//                          contraction_mode, group_size, acc_groups and
//                          fxp_shift_rounding_mode (absent or null: none),
//                          context (absent: Main without dual channel),
//                          context_id (absent: Random)
//
// A group of 0 elements (a `group_size` of 0, or none with a
// `ve_max_access_width` below 2) is a report.
#pragma once

#include <cstdint>
#include <optional>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/dot_product_engine.hpp"
#include "npu/tu_ops/vocabulary.hpp"

namespace npu::tu_ops {

NPU_ENUM(LvContractionMode, std::uint8_t, LvAdd, LvAddSat, LvMax, LvMin)

struct LocalVectorReduceTree {
  shape::BufferShape input_shape;
  shape::TaggedShape original_shape;
  element::ElementType element_type;
  LvContractionMode contraction_mode = LvContractionMode::LvAdd;
  // Elements reduced into one result.
  std::optional<std::uint64_t> group_size;
  std::optional<std::uint64_t> acc_groups;
  std::optional<FxpShiftRoundingMode> fxp_shift_rounding_mode;
  ExecutionContext context = ExecutionContext::Main{false};
  ContextId context_id;
  NPU_RECORD_NAME(LocalVectorReduceTree)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = LocalVectorReduceTree;
    using base::field;
    return std::make_tuple(
        field("input_shape", &S::input_shape), field("original_shape", &S::original_shape),
        field("element_type", &S::element_type), field("contraction_mode", &S::contraction_mode),
        field("group_size", &S::group_size).defaulted([] { return std::optional<std::uint64_t>{}; }),
        field("acc_groups", &S::acc_groups).defaulted([] { return std::optional<std::uint64_t>{}; }),
        field("fxp_shift_rounding_mode", &S::fxp_shift_rounding_mode).defaulted([] {
          return std::optional<FxpShiftRoundingMode>{};
        }),
        field("context", &S::context).defaulted([] { return ExecutionContext{ExecutionContext::Main{false}}; }),
        field("context_id", &S::context_id).defaulted([] { return ContextId{}; }));
  }
  bool operator==(const LocalVectorReduceTree&) const = default;
  // Compiled once, in local_vector_reduce_tree.cpp.
  NPU_JSON_HOOKS(LocalVectorReduceTree)
  NPU_JSON_READ_INTO_HOOK(LocalVectorReduceTree)

  // With a rounding mode, the input. Otherwise the input's chip, cluster and
  // partitioning axes and alignment, in-slice [None: acc_groups] (none
  // without them) and tail [None: H / G], H half of `ve_max_access_width`
  // and G the group size (H without one).
  base::Result<shape::BufferShape> output_shape() const;
};

}  // namespace npu::tu_ops
