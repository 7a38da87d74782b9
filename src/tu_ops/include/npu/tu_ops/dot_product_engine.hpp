// The dot-product engine: the MAC array that multiplies the fed input with
// the filter read from the tensor register file and accumulates over the
// contracted axes; and the operation unit that groups the three computing
// stages.
//
//   AccMajorMode          RowMajor | ColMajor: the order of the accumulators
//                         in the output (also a low-level contraction's field)
//   FxpShiftRoundingMode  AwayFromZero | ToNearestEven | KeepSticky
//   HeadContractionMode   None | ContractionByAdd {axes} | ContractionByMax
//                         {axes}: in-slice positions contracted
//   TailContractionMode   None | ContractionByAdd {num_axes} |
//                         ContractionByMax {num_axes}: innermost tail axes
//   DotProductEngine      input_shape, input_element_type,
//                         filter_element_type, head_contraction_mode,
//                         tail_contraction_mode, mac_rows_axes (absent:
//                         none), acc_major_mode (absent: RowMajor),
//                         fp_ieee_nan_multiplication (absent: false),
//                         fxp_shift_rounding_mode (absent: AwayFromZero)
//   OperationUnit         feed_buffer, tensor_register_file_sequencer,
//                         dot_product_engine
//
// The two enumerations are written as the bare variant name and read from
// it or from an object holding a variant name as a key. Records come from
// stored IR, so a head position out of range, an odd alignment to halve, a
// failed partitioning check, a zero `gat_data_width` and a type without a
// result are reports.
#pragma once

#include <cstdint>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/feed_buffer.hpp"
#include "npu/tu_ops/load_tensor_register_file.hpp"

namespace npu::tu_ops {

NPU_ENUM(AccMajorMode, std::uint8_t, RowMajor, ColMajor)
NPU_ENUM(FxpShiftRoundingMode, std::uint8_t, AwayFromZero, ToNearestEven, KeepSticky)

namespace head_contraction {
struct ContractionByAdd {
  std::vector<std::uint64_t> axes;
  NPU_FIELDS(ContractionByAdd, axes)
  bool operator==(const ContractionByAdd&) const = default;
};
struct ContractionByMax {
  std::vector<std::uint64_t> axes;
  NPU_FIELDS(ContractionByMax, axes)
  bool operator==(const ContractionByMax&) const = default;
};
}  // namespace head_contraction

namespace tail_contraction {
struct ContractionByAdd {
  std::uint64_t num_axes = 0;
  NPU_FIELDS(ContractionByAdd, num_axes)
  bool operator==(const ContractionByAdd&) const = default;
};
struct ContractionByMax {
  std::uint64_t num_axes = 0;
  NPU_FIELDS(ContractionByMax, num_axes)
  bool operator==(const ContractionByMax&) const = default;
};
}  // namespace tail_contraction

class HeadContractionMode : public base::Union<base::Unit<"None">, head_contraction::ContractionByAdd,
                                               head_contraction::ContractionByMax> {
 public:
  using Union::Union;
  using None = base::Unit<"None">;
  using ContractionByAdd = head_contraction::ContractionByAdd;
  using ContractionByMax = head_contraction::ContractionByMax;
  // The contracted positions; none for `None`.
  const std::vector<std::uint64_t>* axes() const;
};

class TailContractionMode : public base::Union<base::Unit<"None">, tail_contraction::ContractionByAdd,
                                               tail_contraction::ContractionByMax> {
 public:
  using Union::Union;
  using None = base::Unit<"None">;
  using ContractionByAdd = tail_contraction::ContractionByAdd;
  using ContractionByMax = tail_contraction::ContractionByMax;
  // How many innermost tail axes are contracted; 0 for `None`.
  std::uint64_t num_axes() const;
};

struct DotProductEngine {
  shape::BufferShape input_shape;
  element::ElementType input_element_type;
  element::ElementType filter_element_type;
  HeadContractionMode head_contraction_mode;
  TailContractionMode tail_contraction_mode;
  std::vector<axis::TaggedAxis> mac_rows_axes;
  AccMajorMode acc_major_mode = AccMajorMode::RowMajor;
  bool fp_ieee_nan_multiplication = false;
  FxpShiftRoundingMode fxp_shift_rounding_mode = FxpShiftRoundingMode::AwayFromZero;
  NPU_RECORD_NAME(DotProductEngine)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = DotProductEngine;
    using base::field;
    return std::make_tuple(
        field("input_shape", &S::input_shape), field("input_element_type", &S::input_element_type),
        field("filter_element_type", &S::filter_element_type),
        field("head_contraction_mode", &S::head_contraction_mode),
        field("tail_contraction_mode", &S::tail_contraction_mode),
        field("mac_rows_axes", &S::mac_rows_axes).defaulted([] { return std::vector<axis::TaggedAxis>{}; }),
        field("acc_major_mode", &S::acc_major_mode).defaulted([] { return AccMajorMode::RowMajor; }),
        field("fp_ieee_nan_multiplication", &S::fp_ieee_nan_multiplication).defaulted([] { return false; }),
        field("fxp_shift_rounding_mode", &S::fxp_shift_rounding_mode).defaulted([] {
          return FxpShiftRoundingMode::AwayFromZero;
        }));
  }
  bool operator==(const DotProductEngine&) const = default;
  // Compiled once, in dot_product_engine.cpp.
  NPU_JSON_HOOKS(DotProductEngine)
  NPU_JSON_READ_INTO_HOOK(DotProductEngine)
  // The fields with the computed filter shape, MAC-row count and output
  // shape (a failing one as Err("<message>")); the NaN choice is not shown.
  NPU_DEBUG_HOOK(DotProductEngine)

  // The product of the MAC-row sizes, 1 for none.
  base::Result<std::uint64_t> mac_rows() const { return mac_rows_of(mac_rows_axes); }
  // The input's layout (a `RawInt5` input against a `DoubleInt4` filter with
  // its tail halved), the MAC-row axes after its in-slice axes when there is
  // more than one row.
  base::Result<shape::BufferShape> filter_shape() const;
  // The input's tail without the contracted axes (a contraction longer than
  // the tail contracts nothing); with none contracted, a `DoubleInt4` input
  // gains an innermost axis of its two values.
  std::vector<axis::TaggedAxis> output_tail_shape() const;
  // The filter's in-slice axes without the head-contracted positions, laid
  // out by `acc_major_mode` against `gat_data_width`, checked against the
  // chip's partitioning.
  base::Result<shape::BufferShape> output_shape() const;
  // `Float32` for the float inputs, `RawInt32` for the integer ones.
  base::Result<element::ElementType> output_element_type() const;
};

struct OperationUnit {
  FeedBuffer feed_buffer;
  TensorRegisterFileSequencer tensor_register_file_sequencer;
  DotProductEngine dot_product_engine;
  NPU_FIELDS(OperationUnit, feed_buffer, tensor_register_file_sequencer, dot_product_engine)
  bool operator==(const OperationUnit&) const = default;
  // Compiled once, in dot_product_engine.cpp.
  NPU_JSON_HOOKS(OperationUnit)
  NPU_JSON_READ_INTO_HOOK(OperationUnit)

  base::Result<shape::BufferShape> output_shape() const { return dot_product_engine.output_shape(); }
};

}  // namespace npu::tu_ops
