// The fetch sequencer described by MultiShapes, and the queries the
// tensor-unit commands ask of either kind of fetch sequencer.
//
//   MultiShapeFetchSequencer   an input and an output MultiShape with the
//                              projection between them; JSON an object of
//                              nine keys
//   FetchModeWithElementType   element types, zero points and fetch mode
//   ZeroPointInfo              None | DequantizePerTensor | DequantizePerAxis
//   BaseOrMultiFetchSequencer  {"Base": FetchSequencer} | {"Multi": ...}
//
// Every query reads the record and `global_config()`; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "npu/axis/axis_tag.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/tu_ops/fetch_sequencer.hpp"

namespace npu::tu_ops {

namespace fetch {

struct PerTensorZeroPoint {
  ZeroPoint zero_point;
  NPU_RECORD_NAME(DequantizePerTensor)
  template <class = void>
  static constexpr auto npu_fields() {
    return std::make_tuple(base::field("zero_point", &PerTensorZeroPoint::zero_point));
  }
  bool operator==(const PerTensorZeroPoint&) const = default;
};
// Reads an array of at least two zero points and keeps the first two.
struct PerAxisZeroPoints {
  std::pair<ZeroPoint, ZeroPoint> zero_points;
  axis::AxisTag axis;
  NPU_RECORD_NAME(DequantizePerAxis)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = PerAxisZeroPoints;
    return std::make_tuple(base::field("zero_points", &S::zero_points), base::field("axis", &S::axis));
  }
  bool operator==(const PerAxisZeroPoints&) const = default;
};
using ZeroPointInfo = base::Union<base::Unit<"None">, PerTensorZeroPoint, PerAxisZeroPoints>;

}  // namespace fetch

struct FetchModeWithElementType {
  element::ElementType input_element_type;
  element::ElementType output_element_type;
  fetch::ZeroPointInfo zero_point_info;
  fetch::FetchMode fetch_mode;
  NPU_FIELDS(FetchModeWithElementType, input_element_type, output_element_type, zero_point_info, fetch_mode)
  bool operator==(const FetchModeWithElementType&) const = default;

  // The conversion from the type read (a lookup's value type, else the input
  // type) to the output type.
  base::Result<FetchTypeConversion> conversion_kind() const;
};

struct MultiShapeFetchSequencer {
  multishape::MultiShape input_shape;
  multishape::MultiShape output_shape;
  shape::StridedAxes projection;
  FetchModeWithElementType fetch_mode_with_element_type;
  fetch::FetchPadding padding;
  std::optional<std::uint64_t> fetch_size;
  std::vector<axis::AxisTagLabel> aliases_to_preserve;
  std::optional<std::vector<std::int64_t>> custom_bases;
  bool is_main_context = false;

  // Every key but "custom_bases" (missing or null for none) and
  // "is_main_context" (missing for a sub context) is required; "fetch_size"
  // may be null.
  NPU_RECORD_NAME(MultiShapeFetchSequencer)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = MultiShapeFetchSequencer;
    using base::field;
    return std::make_tuple(
        field("input_shape", &S::input_shape), field("output_shape", &S::output_shape),
        field("projection", &S::projection), field("fetch_mode_with_element_type", &S::fetch_mode_with_element_type),
        field("padding", &S::padding), field("fetch_size", &S::fetch_size),
        field("aliases_to_preserve", &S::aliases_to_preserve),
        field("custom_bases", &S::custom_bases).defaulted([] { return std::optional<std::vector<std::int64_t>>{}; }),
        field("is_main_context", &S::is_main_context).defaulted([] { return false; }));
  }
  bool operator==(const MultiShapeFetchSequencer&) const = default;
  // Compiled once, in multi_shape_fetch_sequencer.cpp.
  NPU_JSON_HOOKS(MultiShapeFetchSequencer)
  NPU_JSON_READ_INTO_HOOK(MultiShapeFetchSequencer)
  // The shapes, the element types, the projection, the computed fetch size,
  // padding and custom bases. A fetch size that fails aborts.
  NPU_DEBUG_HOOK(MultiShapeFetchSequencer)
};

using BaseFetchSequencer = base::Newtype<"Base", FetchSequencer>;
using MultiFetchSequencer = base::Newtype<"Multi", MultiShapeFetchSequencer>;

struct BaseOrMultiFetchSequencer : base::Union<BaseFetchSequencer, MultiFetchSequencer> {
  using Union::Union;
  bool operator==(const BaseOrMultiFetchSequencer&) const = default;
  // Read in place (multi_shape_fetch_sequencer.cpp): the sequencer is not moved.
  NPU_JSON_READ_INTO_HOOK(BaseOrMultiFetchSequencer)

  // The stream delivered: a base sequencer's output shape as a MultiShape,
  // or the multi-shape sequencer's own; a failing output shape is a report.
  base::Result<multishape::MultiShape> output_shape() const;
  // The data read: a base sequencer's source shape, or the multi-shape
  // input as a buffer shape; a failing conversion is a report.
  base::Result<shape::BufferShape> input_shape() const;
  const element::ElementType& output_element_type() const;
  // A base sequencer's fetch size; a multi-shape one's fixed size, else 4
  // for a 4-bit input widened to 32-bit integers, else `sram_access_width`.
  base::Result<std::uint64_t> fetch_size() const;
  // A base sequencer's flag; whether a multi-shape output has an in-slice
  // axis aliased "interleave".
  bool has_interleave() const;
  // The index table of an indirect loop, nothing for any other mode.
  base::Result<std::optional<tensor::TensorLike>> indirect_indices_tensor(bool with_data) const;
};

}  // namespace npu::tu_ops
