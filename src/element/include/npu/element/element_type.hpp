// The element type of a tensor and its quantization record.
//
// `ElementType` is a tagged union of 21 kinds. The first fifteen carry
// nothing; the six quantized kinds (`Uint8`, `Int8`, `Int32`, `Int4`,
// `Int4Decoded`, `DoubleInt4`) carry one field `quantization_info`.
//
//   JSON     "Float32"
//            {"Uint8":{"quantization_info":{"quantization_parameters":
//                [{"min":-1.0,"max":1.0}],"axes":[]}}}
//            (a non-finite min or max is written as null)
//   debug    Float32
//            Uint8 { quantization_info: QuantizationInfo {
//                quantization_parameters: [QuantizationParameter { min: -1.0,
//                max: 1.0 }], axes: [AxisIndex(0)] } }
//   display  "f32"; a quantized kind on three lines:
//            u8
//            (axes: [], <(m:-1, M:1) x 1>)
//            (s: 0.00784313725490196, o: 128) x 1
//
// Reading a string takes a data-less kind by name; the name of a quantized
// kind fails with "missing enum variant content". Reading an object probes the
// 21 names as keys in declaration order and the first present decides (a
// data-less kind ignores the member's value).
//
// Scales, zero points and value ranges are derived on demand from the
// parameters. Misuse by the caller (sizes of the packed 4-, 5- and 9-bit kinds,
// inexact lengths, zero points that cannot exist, pad patterns that do not fit)
// aborts the current operation; failures that depend on the data are error
// reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/alu/types.hpp"
#include "npu/axis/axis_index.hpp"
#include "npu/base/display.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/pad_value.hpp"

namespace npu::base {
class JsonWriter;
}

namespace npu::element {

// The kinds, in declaration order (the order of the union's alternatives).
NPU_ENUM(ElementKind, std::uint8_t, Float32, Bfloat16, Float16, Float8e4m3, Float8e5m2, Float64, Bool, RawInt4,
         RawInt5, RawInt8, RawInt9, RawUint8, RawInt16, RawInt32, RawInt64, Uint8, Int8, Int32, Int4, Int4Decoded,
         DoubleInt4)

inline constexpr std::size_t kElementKindCount = 21;
// The first quantized kind; every kind from it on carries a quantization record.
inline constexpr ElementKind kFirstQuantizedKind = ElementKind::Uint8;

constexpr bool is_quantized_kind(ElementKind kind) { return kind >= kFirstQuantizedKind; }
// Float32, Bfloat16, Float16, Float8e4m3, Float8e5m2 and Float64, the first
// kinds in declaration order.
constexpr bool is_float_kind(ElementKind kind) { return kind <= ElementKind::Float64; }
// "f32", "bf16", ..., "u8", "i4_decoded", "double_i4".
std::string_view display_name(ElementKind kind);

// The real values that the lowest and the highest stored integer stand for.
// Display "(m:-1, M:1)".
struct QuantizationParameter {
  double min = 0.0;
  double max = 0.0;
  NPU_FIELDS(QuantizationParameter, min, max)
  bool operator==(const QuantizationParameter&) const = default;

  NPU_DISPLAY_HOOK(QuantizationParameter)
};

// Per-tensor quantization (no axes, one parameter) or per-axis quantization
// (the parameters vary along `axes`). Display "(axes: [AxisIndex(0)],
// <(m:-1, M:1) x 2>)": the first parameter and the count; it aborts when there
// is no parameter.
struct QuantizationInfo {
  std::vector<QuantizationParameter> quantization_parameters;
  std::vector<axis::AxisIndex> axes;
  NPU_FIELDS(QuantizationInfo, quantization_parameters, axes)
  bool operator==(const QuantizationInfo&) const = default;

  NPU_DISPLAY_HOOK(QuantizationInfo)
};

namespace detail {

// The alternative of a quantized kind: a record named after the kind. The
// quantization record is held in a block of its own, so an element type
// costs a kind and a pointer.
template <base::FixedString Name>
struct QuantizedKind {
  static constexpr std::string_view npu_name = Name.view();
  template <class = void>
  static constexpr auto npu_fields() {
    return std::make_tuple(base::field("quantization_info", &QuantizedKind::quantization_info));
  }
  base::Box<QuantizationInfo> quantization_info;
  bool operator==(const QuantizedKind&) const = default;
};

using ElementTypeUnion =
    base::Union<base::Unit<"Float32">, base::Unit<"Bfloat16">, base::Unit<"Float16">, base::Unit<"Float8e4m3">,
                base::Unit<"Float8e5m2">, base::Unit<"Float64">, base::Unit<"Bool">, base::Unit<"RawInt4">,
                base::Unit<"RawInt5">, base::Unit<"RawInt8">, base::Unit<"RawInt9">, base::Unit<"RawUint8">,
                base::Unit<"RawInt16">, base::Unit<"RawInt32">, base::Unit<"RawInt64">, QuantizedKind<"Uint8">,
                QuantizedKind<"Int8">, QuantizedKind<"Int32">, QuantizedKind<"Int4">, QuantizedKind<"Int4Decoded">,
                QuantizedKind<"DoubleInt4">>;

}  // namespace detail

class ElementType : public detail::ElementTypeUnion {
 public:
  using Float32 = base::Unit<"Float32">;
  using Bfloat16 = base::Unit<"Bfloat16">;
  using Float16 = base::Unit<"Float16">;
  using Float8e4m3 = base::Unit<"Float8e4m3">;
  using Float8e5m2 = base::Unit<"Float8e5m2">;
  using Float64 = base::Unit<"Float64">;
  using Bool = base::Unit<"Bool">;
  using RawInt4 = base::Unit<"RawInt4">;
  using RawInt5 = base::Unit<"RawInt5">;
  using RawInt8 = base::Unit<"RawInt8">;
  using RawInt9 = base::Unit<"RawInt9">;
  using RawUint8 = base::Unit<"RawUint8">;
  using RawInt16 = base::Unit<"RawInt16">;
  using RawInt32 = base::Unit<"RawInt32">;
  using RawInt64 = base::Unit<"RawInt64">;
  using Uint8 = detail::QuantizedKind<"Uint8">;
  using Int8 = detail::QuantizedKind<"Int8">;
  using Int32 = detail::QuantizedKind<"Int32">;
  using Int4 = detail::QuantizedKind<"Int4">;
  using Int4Decoded = detail::QuantizedKind<"Int4Decoded">;
  using DoubleInt4 = detail::QuantizedKind<"DoubleInt4">;

  using Union::Union;
  // `Float32`.
  ElementType() = default;
  explicit ElementType(detail::ElementTypeUnion value);
  // Compiled once, in element_type.cpp: inline, they would instantiate the
  // union's visitation over the twenty-one kinds in every file that copies a
  // record holding an element type. The moves throw where the union's do (as
  // the implicit ones would). A quantized type moved from is left Float32.
  ElementType(const ElementType& other);
  ElementType(ElementType&& other) noexcept(std::is_nothrow_move_constructible_v<detail::ElementTypeUnion>);
  ElementType& operator=(const ElementType& other);
  ElementType& operator=(ElementType&& other) noexcept(std::is_nothrow_move_assignable_v<detail::ElementTypeUnion>);
  ~ElementType();

  // -- Construction ---------------------------------------------------------

  // A kind without quantization; a quantized kind aborts.
  static ElementType plain(ElementKind kind);
  // A quantized kind with its record; a kind without quantization aborts.
  static ElementType quantized(ElementKind kind, QuantizationInfo info);
  // A quantized kind with parameters and axes.
  static ElementType quantized(ElementKind kind, std::vector<QuantizationParameter> parameters,
                               std::vector<axis::AxisIndex> axes = {});

  // `Int4` (resp. `DoubleInt4`) without axes and the one parameter
  // {s x (-8 - z), s x (7 - z)}. A zero scale fails with "scale(<s>) should
  // not be zero", a NaN or infinite one with "abnormal scale: <s>".
  static base::Result<ElementType> new_int4(std::int32_t zero_point, double scale);
  static base::Result<ElementType> new_double_int4(std::int32_t zero_point, double scale);

  // -- Inspection -----------------------------------------------------------

  ElementKind kind() const { return static_cast<ElementKind>(index()); }
  bool is_quantized() const { return is_quantized_kind(kind()); }
  // The quantization record of a quantized kind, none for the others.
  const QuantizationInfo* quantization_info() const;
  QuantizationInfo* quantization_info();
  // The variant name: "Float32", "Uint8", ...
  std::string_view name() const { return variant(); }
  // "f32", "u8", ...
  std::string_view display_name() const { return element::display_name(kind()); }

  // -- Sizes ----------------------------------------------------------------

  // Bytes per element. `RawInt4`, `Int4`, `RawInt5` and `RawInt9` abort: their
  // storage size depends on the use ("size_in_bytes of i4 should not be used",
  // ...).
  std::uint64_t size_in_bytes() const;
  // 4 for the packed 4-bit kinds, else size_in_bytes x 8.
  std::uint64_t bit_width() const;
  // As code generation counts: 4 for the 4-bit kinds and `RawInt5`, 8 for
  // `RawInt9`, else size_in_bytes x 8.
  std::uint64_t codegen_bit_width() const;
  // Bytes of n elements: ceil(n / 2) for the packed 4-bit kinds.
  std::uint64_t size_in_bytes_with_length(std::uint64_t n) const;
  // The same, with `RawInt5` packed like the 4-bit kinds and `RawInt9` one
  // byte per element.
  std::uint64_t codegen_size_in_bytes_with_length(std::uint64_t n) const;
  // Elements in b bytes; a division that is not exact aborts.
  std::uint64_t length_from_bytes(std::uint64_t bytes) const;
  std::uint64_t codegen_length_from_bytes(std::uint64_t bytes) const;

  // -- Lowering -------------------------------------------------------------

  // The type computations run in: `Float32` for the float kinds but `Float64`,
  // `RawInt32` for the plain integer kinds but `RawInt64`, and `Int32` for the
  // quantized kinds, with one parameter spanning the 32-bit range per scale.
  // `Float64` and `RawInt64` fail with "unsupported type: <display>", a scale
  // that is zero, NaN or infinite with "abnormal scale: <s>".
  base::Result<ElementType> lowered_type() const;
  // The operand types a tactic kernel pairs: the widened form of one operand
  // and the plain form of the other. Other kinds fail with "unsupported type
  // conversion".
  base::Result<ElementType> widened_operand_type() const;
  base::Result<ElementType> plain_operand_type() const;

  // -- Quantization ---------------------------------------------------------

  // One scale per parameter: (max - min) / steps, or 2^-52 when min == max;
  // [1.0] for a kind without quantization.
  std::vector<double> scales() const;
  // The scale of the one parameter; 1.0 without quantization. Another number
  // of parameters aborts.
  double scale() const;
  // One zero point per parameter; [0] without quantization. Aborts with "zero
  // point is infinite when max == min != 0", and for an `Int32` parameter
  // whose range excludes 0 with "zero point of <p> overflows for i32 type".
  std::vector<std::int32_t> zero_points() const;
  // The real value range: infinite for the float kinds, the storage range for
  // the plain integer kinds, (min, max) of the one parameter of a quantized
  // kind (another count fails with "length of quantization parameter (<n>)
  // should match 1").
  base::Result<std::pair<double, double>> value_range() const;

  // The first zero point in a storage type; a value that does not fit aborts.
  std::uint8_t zero_point_u8() const;
  std::int8_t zero_point_i8() const;
  std::int16_t zero_point_i16() const;
  alu::i4 zero_point_i4() const;
  alu::i5 zero_point_i5() const;
  alu::i9 zero_point_i9() const;
  // The 4-bit zero point in both halves of the byte.
  alu::di4 zero_point_di4() const;

  // -- Pad values -----------------------------------------------------------

  // The storage pattern of one element holding the pad value. Each accepts
  // only the kinds of its storage width and aborts for the others ("element
  // type(f32) should be 1B"); a custom pattern that does not fit the kind
  // aborts.
  std::uint8_t pad_value_bits_u8(const PadValue& pad) const;
  std::uint16_t pad_value_bits_u16(const PadValue& pad) const;
  std::uint32_t pad_value_bits_u32(const PadValue& pad) const;
  std::uint64_t pad_value_bits_u64(const PadValue& pad) const;

  // -- Forms ----------------------------------------------------------------

  friend bool operator==(const ElementType& a, const ElementType& b);
  NPU_RECORD_HOOKS(ElementType)
};

// Whether two element types share one storage layout: the same kind, or one
// of the pairs {RawInt4, Int4}, {RawInt8, Int8}, {RawUint8, Uint8},
// {RawInt32, Int32}. Quantization records are not compared.
bool element_types_bitwise_compatible(const ElementType& a, const ElementType& b);

}  // namespace npu::element
