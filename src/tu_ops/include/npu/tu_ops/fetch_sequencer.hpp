// The fetch sequencer, the first stage of the tensor unit: it reads a tensor
// out of SRAM in the order of its `Sequencer` (a plain strided loop, through
// an index table or through value lookup tables), optionally pads the last
// axis per slice and converts the elements on the way, and delivers a stream
// shaped as a `BufferShape`.
//
//   FetchSequencer   the record; JSON an object of ten keys, of which only
//                    "sequencer", "buffer" and "fetch_mode" are required
//   FetchMode        TensorLoop | IndirectLoop | TableLookUp |
//                    TensorLoopWithZeropoints | MultipleTableLookUp
//   FetchPadding     AllSlice(SlicePadding) | PerSlice([SlicePadding])
//   FetchConversion  None | DequantizePerTensor | DequantizePerAxis
//   FetchSizeMode    how the bytes per fetch are chosen
//   FetchTypeConversion  the element conversion a fetch performs, declared
//                    once as the table NPU_FETCH_TYPE_CONVERSIONS
//
// Every query reads the record and `global_config()`; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "npu/axis/axis.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tensor/buffer.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/tu_ops/sequencer.hpp"

namespace npu::tu_ops {

// The element conversions of a fetch, in their order, with the input and the
// output kinds each takes (lists of `element::ElementKind` names). `None`
// lists no kinds: a fetch converts nothing exactly when its two types share
// one storage layout (`element_types_bitwise_compatible`), whatever kinds.
#define NPU_FETCH_TYPE_CONVERSIONS(X)                                             \
  X(None, (), ())                                                                 \
  X(Int4ToInt5, (RawInt4, Int4, DoubleInt4), (RawInt5))                           \
  X(Int4ToInt32, (RawInt4, Int4, DoubleInt4), (RawInt32, Int32))                  \
  X(Int8ToInt9, (RawInt8, Int8), (RawInt9))                                       \
  X(Int8ToInt32, (Bool, RawInt8, Int8), (RawInt32, Int32))                        \
  X(Int16ToInt32, (RawInt16), (RawInt32, Int32))                                  \
  X(Fp8e4m3ToFp32, (Float8e4m3), (Float32))                                       \
  X(Fp8e5m2ToFp32, (Float8e5m2), (Float32))                                       \
  X(Bf16ToFp32, (Bfloat16), (Float32))                                            \
  X(Fp16ToFp32, (Float16), (Float32))                                             \
  X(Fp32ToBf16, (Float32), (Bfloat16))                                            \
  X(Int4ToInt9, (RawInt4, Int4, DoubleInt4), (RawInt9))                           \
  X(Int16ToInt9, (RawInt16), (RawInt9))                                           \
  X(Fp8e4m3ToBf16, (Float8e4m3), (Bfloat16))                                      \
  X(Fp8e5m2ToBf16, (Float8e5m2), (Bfloat16))

NPU_ENUM_LIST(FetchTypeConversion, std::uint8_t, NPU_FETCH_TYPE_CONVERSIONS)

// The conversion a fetch of `input` elements delivering `output` elements
// performs: `None` for types of one storage layout, else the row of the table
// whose kinds hold the pair; "unsupported fetch type conversion <input>,
// <output>" (debug forms) for a pair in no row.
base::Result<FetchTypeConversion> fetch_type_conversion(const element::ElementType& input,
                                                        const element::ElementType& output);

namespace fetch {

// Which binary levels of the slice hierarchy share one row of indices: bit
// n - 1 - i stands for level i of n, outermost first. JSON the plain integer.
struct BroadcastBitmap {
  std::uint64_t bits = 0;
  NPU_NEWTYPE_FIELDS(BroadcastBitmap, bits)
  bool operator==(const BroadcastBitmap&) const = default;
};

// The index rows of an indirect loop.
struct IndirectIndices {
  BroadcastBitmap broadcast_bitmap;
  std::vector<std::vector<std::uint16_t>> indices_vec;
  NPU_FIELDS(IndirectIndices, broadcast_bitmap, indices_vec)
  bool operator==(const IndirectIndices&) const = default;

  // The bytes of one row: the first row's length times the index width (2
  // bytes when an index exceeds 255, else 1). No row, or rows all empty, is
  // a report.
  base::Result<std::uint64_t> row_bytes() const;

  // The table as a `RawInt8` tensor over the slices: chip [num_chips],
  // cluster [num_clusters], partitioning [num_slices], tail [row bytes]
  // aligned to `sram_access_width`, every axis untagged. With data, each
  // slice holds its row (indices least significant byte first, the rows in
  // order over the levels the bitmap does not share, a shared level repeating
  // its rows), padded with zeros to the alignment; without, the tensor has no
  // data. A shape that fails the partitioning check and rows whose bytes do
  // not fill the levels exactly are reports.
  base::Result<tensor::TensorLike> to_tensor(bool with_data) const;
};

struct IndirectLoop {
  axis::AxisTag indirect_axis;
  IndirectIndices indirect_indices;
  NPU_FIELDS(IndirectLoop, indirect_axis, indirect_indices)
  bool operator==(const IndirectLoop&) const = default;
};

struct TableLookUp {
  std::vector<std::uint8_t> table;
  element::ElementType value_type;
  std::uint64_t table_dup_count = 0;
  NPU_FIELDS(TableLookUp, table, value_type, table_dup_count)
  bool operator==(const TableLookUp&) const = default;
};

struct TensorLoopWithZeropoints {
  element::ElementType output_element_type;
  shape::BufferShape zero_points_shape;
  tensor::Buffer zero_points_buffer;
  NPU_FIELDS(TensorLoopWithZeropoints, output_element_type, zero_points_shape, zero_points_buffer)
  bool operator==(const TensorLoopWithZeropoints&) const = default;
};

struct MultipleTableLookUp {
  std::vector<std::vector<std::uint8_t>> tables;
  element::ElementType value_type;
  axis::AxisTag tiled_axis_tag;
  std::uint64_t table_dup_count = 0;
  NPU_FIELDS(MultipleTableLookUp, tables, value_type, tiled_axis_tag, table_dup_count)
  bool operator==(const MultipleTableLookUp&) const = default;
};

using FetchMode =
    base::Union<base::Unit<"TensorLoop">, IndirectLoop, TableLookUp, TensorLoopWithZeropoints, MultipleTableLookUp>;

struct PadAllValidAxis {
  std::uint64_t pad_count = 0;
  NPU_FIELDS(PadAllValidAxis, pad_count)
  bool operator==(const PadAllValidAxis&) const = default;
};
struct PadFirstValidAxis {
  std::uint64_t pad_count = 0;
  NPU_FIELDS(PadFirstValidAxis, pad_count)
  bool operator==(const PadFirstValidAxis&) const = default;
};
using LeftPadding = base::Union<base::Unit<"None">, PadAllValidAxis, PadFirstValidAxis>;

struct FixedValidCount {
  std::vector<std::uint64_t> valid_counts;
  NPU_FIELDS(FixedValidCount, valid_counts)
  bool operator==(const FixedValidCount&) const = default;
};
struct ValidCountPerAxis {
  std::vector<std::uint64_t> valid_counts;
  NPU_FIELDS(ValidCountPerAxis, valid_counts)
  bool operator==(const ValidCountPerAxis&) const = default;
};
using RightPadding = base::Union<base::Unit<"None">, FixedValidCount, ValidCountPerAxis>;

// Padding of the last axis of one slice.
struct LastAxisPad {
  std::uint32_t pad_value = 0;
  axis::AxisTag last_axis;
  std::optional<axis::AxisTag> valid_count_axis;
  LeftPadding left_padding;
  RightPadding right_padding;
  bool after_conversion = false;
  NPU_FIELDS(LastAxisPad, pad_value, last_axis, valid_count_axis, left_padding, right_padding, after_conversion)
  bool operator==(const LastAxisPad&) const = default;
};
using SlicePadding = base::Union<base::Unit<"None">, LastAxisPad>;

using AllSlice = base::Newtype<"AllSlice", SlicePadding>;
using PerSlice = base::Newtype<"PerSlice", std::vector<SlicePadding>>;
using FetchPadding = base::Union<AllSlice, PerSlice>;

// The zero point of a per-tensor dequantization (apart from the operators'
// zero-point sources).
using Static = base::Newtype<"Static", std::int32_t>;
using ZeroPoint = base::Union<base::Unit<"None">, Static, base::Unit<"Dynamic">>;

struct DequantizePerTensor {
  ZeroPoint zero_point;
  element::ElementType element_type;
  NPU_FIELDS(DequantizePerTensor, zero_point, element_type)
  bool operator==(const DequantizePerTensor&) const = default;
};
struct DequantizePerAxis {
  element::ElementType element_type;
  axis::AxisTag axis;
  NPU_FIELDS(DequantizePerAxis, element_type, axis)
  bool operator==(const DequantizePerAxis&) const = default;
};
using FetchConversion = base::Union<base::Unit<"None">, DequantizePerTensor, DequantizePerAxis>;

struct TargetTailAlignment {
  std::uint64_t alignment = 0;
  NPU_FIELDS(TargetTailAlignment, alignment)
  bool operator==(const TargetTailAlignment&) const = default;
};
struct PreserveValidFlits {
  std::optional<std::uint64_t> target_tail_volume;
  NPU_FIELDS(PreserveValidFlits, target_tail_volume)
  bool operator==(const PreserveValidFlits&) const = default;
};
struct CustomFetchSize {
  std::uint64_t fetch_size = 0;
  NPU_FIELDS(CustomFetchSize, fetch_size)
  bool operator==(const CustomFetchSize&) const = default;
};
using FetchSizeMode = base::Union<base::Unit<"PreserveTailAlignmentAndFetchDummy">, TargetTailAlignment,
                                  PreserveValidFlits, CustomFetchSize>;

}  // namespace fetch

struct FetchSequencer {
  Sequencer sequencer;
  std::optional<tensor::Buffer> buffer;
  fetch::FetchMode fetch_mode;
  fetch::FetchPadding padding;
  fetch::FetchConversion conversion;
  bool interleave = false;
  std::optional<std::vector<std::int64_t>> custom_bases;
  std::optional<shape::TaggedShape> output_partitioning_shape;
  fetch::FetchSizeMode fetch_size_mode{fetch::PreserveValidFlits{}};
  bool is_main_context = true;

  // "sequencer", "buffer" (null for none) and "fetch_mode" are required; the
  // others read as absent: padding AllSlice(None), conversion None, no
  // interleave, no custom bases, no output partitioning, PreserveValidFlits
  // without a target tail volume, the main context.
  NPU_RECORD_NAME(FetchSequencer)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = FetchSequencer;
    using base::field;
    return std::make_tuple(
        field("sequencer", &S::sequencer), field("buffer", &S::buffer), field("fetch_mode", &S::fetch_mode),
        field("padding", &S::padding).defaulted([] { return fetch::FetchPadding{}; }),
        field("conversion", &S::conversion).defaulted([] { return fetch::FetchConversion{}; }),
        field("interleave", &S::interleave).defaulted([] { return false; }),
        field("custom_bases", &S::custom_bases).defaulted([] { return std::optional<std::vector<std::int64_t>>{}; }),
        field("output_partitioning_shape", &S::output_partitioning_shape).defaulted([] {
          return std::optional<shape::TaggedShape>{};
        }),
        field("fetch_size_mode", &S::fetch_size_mode).defaulted([] {
          return fetch::FetchSizeMode{fetch::PreserveValidFlits{}};
        }),
        field("is_main_context", &S::is_main_context).defaulted([] { return true; }));
  }
  bool operator==(const FetchSequencer&) const = default;
  // Compiled once, in fetch_sequencer.cpp.
  NPU_JSON_HOOKS(FetchSequencer)
  NPU_JSON_READ_INTO_HOOK(FetchSequencer)
  // The mode, the computed output shape and element type, then the
  // sequencer, padding, conversion, custom bases and fetch size mode. An
  // output shape that fails aborts.
  NPU_DEBUG_HOOK(FetchSequencer)

  const shape::BufferShape& input_shape() const { return sequencer.source_shape; }
  std::uint64_t target_tail_shape_alignment() const { return sequencer.target_tail_shape_alignment; }

  // The type the fetch reads: a lookup's value type, else the sequencer's.
  const element::ElementType& input_element_type() const;
  // The type the fetch delivers: the zero-point loop's output type, else a
  // dequantization's type, else a lookup's value type, else the sequencer's.
  const element::ElementType& output_element_type() const;

  // The conversion the fetch performs. The zero-point loop needs the S
  // variant ("currently only support sarovind-s"; the first chip aborts), no
  // dequantization ("Expect FetchConversion::None, but <debug> was set") and
  // one of the raw widenings of 4- and 8-bit integers (any other pair aborts
  // as not yet implemented). Otherwise a dequantization that converts
  // nothing fails "should be FetchConversion::None".
  base::Result<FetchTypeConversion> conversion_kind() const;

  // The shape the fetch delivers: the target shape, its tail rescaled when
  // exactly one side is `DoubleInt4`, checked against the SRAM word (an
  // output element wider than `sram_access_width` is a report), regrouped
  // at word granularity under `CustomFetchSize`, with the output
  // partitioning shape in place when there is one.
  base::Result<shape::BufferShape> output_shape() const;

  // Bytes per fetch: 4 or 8 in a sub context (a custom size must be that
  // one); in the main context a custom size as given, else after the mode's
  // alignment check the main-context size.
  base::Result<std::uint64_t> fetch_size() const;
  // The largest of 1, 2, 4, 8, 16, 32 that divides the innermost lowered run
  // and does not exceed the source bytes behind one fetch-network word of
  // output. An empty lowering, an output `DoubleInt4` from another input
  // and no fitting size are reports.
  base::Result<std::uint64_t> main_context_fetch_size() const;
  // The projection axes the lowering must keep as loops of their own: the
  // mode's (tiled, zero-point or indirect axis), the padded and valid-count
  // axes, a per-axis dequantization axis, the innermost axis when one of
  // those needs it, the interleave axis and every sparse axis. A target shape
  // that fails, or an axis the projection or the target slice does not hold,
  // is a report.
  base::Result<std::vector<axis::AxisSelector>> axes_to_preserve() const;
};

}  // namespace npu::tu_ops
