/*
 * Answers questions about an element type by switching on its kind, which is the index of the
 * active union alternative, so the enum, the union and the name table must stay in one order.
 * Construction starts from a default value of the kind and fills in the quantization record where
 * there is one. Sizes and operand conversions depend on the kind alone, while lowering also
 * derives new parameters from the scales. JSON reading goes through the union first and then
 * refuses records that the text form could not print. Moving a quantized type away leaves Float32
 * behind, so no quantized kind stays without its record.
 */
#include "npu/element/element_type.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>
#include <variant>

#include <fmt/format.h>

#include "npu/alu/quantize.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/float_text.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::element {

namespace {

using Union = detail::ElementTypeUnion;

// kind() casts the union's index straight to ElementKind, so both lists must have the same length.
static_assert(std::variant_size_v<Union::Variant> == kElementKindCount);
static_assert(npu_enum_names(std::type_identity<ElementKind>{}).size() == kElementKindCount);
// Fifteen data-less alternatives come first (indices 0 to 14). is_quantized_kind relies on this
// single boundary, so a new data-less kind has to go before Uint8 and this number must follow.
static_assert(static_cast<std::size_t>(kFirstQuantizedKind) == 15);

// The union's alternatives are named like the kinds, in the same order.
constexpr bool names_match() {
  // Equal counts would not notice two swapped entries. Comparing the names position by position at
  // compile time does.
  constexpr auto kinds = npu_enum_names(std::type_identity<ElementKind>{});
  for (std::size_t i = 0; i < kElementKindCount; ++i) {
    if (kinds[i] != Union::variant_names[i]) return false;
  }
  return true;
}
static_assert(names_match());

// Indexed by the kind's value. The array size is fixed, so a forgotten last entry would still
// compile and show up as an empty name.
constexpr std::array<std::string_view, kElementKindCount> kDisplayNames = {
    "f32",    "bf16",    "f16",     "f8_e4",   "f8_e5",   "f64", "bool", "raw_i4", "raw_i5", "raw_i8",     "raw_i9",
    "raw_u8", "raw_i16", "raw_i32", "raw_i64", "u8",      "i8",  "i32",  "i4",     "i4_decoded", "double_i4",
};

// Every kind, default-constructed (quantized kinds with an empty record).
template <std::size_t... I>
constexpr auto make_defaults(std::index_sequence<I...>) {
  return std::array<ElementType (*)(), sizeof...(I)>{+[] { return ElementType(std::in_place_index<I>); }...};
}
constexpr auto kMakeDefault = make_defaults(std::make_index_sequence<kElementKindCount>{});

// The index is not range checked: the kind must be one of the declared enumerators.
ElementType make_default(ElementKind kind) { return kMakeDefault[static_cast<std::size_t>(kind)](); }

ElementType raw(ElementKind kind) { return make_default(kind); }

}  // namespace

std::string_view display_name(ElementKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A number cast to ElementKind from outside the enum gives "<invalid>" instead of reading past
  // the table.
  return i < kDisplayNames.size() ? kDisplayNames[i] : std::string_view("<invalid>");
}

// ---------------------------------------------------------------------------
// Construction and inspection.

ElementType ElementType::plain(ElementKind kind) {
  if (is_quantized_kind(kind)) NPU_PANIC("element type {} carries a quantization record", base::enum_name(kind));
  return make_default(kind);
}

ElementType ElementType::quantized(ElementKind kind, QuantizationInfo info) {
  // This check has to come before the record is filled in, because quantization_info() is null for
  // a data-less kind and its result is dereferenced below.
  if (!is_quantized_kind(kind)) NPU_PANIC("element type {} carries no quantization record", base::enum_name(kind));
  // The default value already owns an empty record, which the next statement overwrites. The
  // contents are not examined here, so an empty parameter list is accepted, unlike when reading
  // JSON.
  ElementType out = make_default(kind);
  *out.quantization_info() = std::move(info);
  return out;
}

ElementType ElementType::quantized(ElementKind kind, std::vector<QuantizationParameter> parameters,
                                   std::vector<axis::AxisIndex> axes) {
  return quantized(kind, QuantizationInfo{std::move(parameters), std::move(axes)});
}

const QuantizationInfo* ElementType::quantization_info() const {
  return std::visit(
      [](const auto& alt) -> const QuantizationInfo* {
        // Decided at compile time per alternative by whether it has the member, so a new quantized
        // alternative is picked up without a change here. The pointer refers to the record owned
        // by this type; do not keep it across an assignment to the type or its destruction.
        if constexpr (requires { alt.quantization_info; }) {
          return &*alt.quantization_info;
        } else {
          return nullptr;
        }
      },
      as_variant());
}

QuantizationInfo* ElementType::quantization_info() {
  // Casting const away is allowed because this overload runs only on a non-const object. It keeps
  // the lookup in one place.
  return const_cast<QuantizationInfo*>(std::as_const(*this).quantization_info());
}

// ---------------------------------------------------------------------------
// Sizes.

std::uint64_t ElementType::size_in_bytes() const {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // newly added kind. Int4Decoded and DoubleInt4 count as one full byte per element, unlike the
  // packed 4-bit kinds.
  switch (kind()) {
    case ElementKind::Float32:
    case ElementKind::RawInt32:
    case ElementKind::Int32:
      return 4;
    case ElementKind::Bfloat16:
    case ElementKind::Float16:
    case ElementKind::RawInt16:
      return 2;
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::Bool:
    case ElementKind::RawInt8:
    case ElementKind::RawUint8:
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int4Decoded:
    case ElementKind::DoubleInt4:
      return 1;
    case ElementKind::Float64:
    case ElementKind::RawInt64:
      return 8;
    case ElementKind::RawInt4:
    case ElementKind::Int4:
      base::panic("size_in_bytes of i4 should not be used");
    case ElementKind::RawInt5:
      base::panic("size_in_bytes of i5 should not be used");
    case ElementKind::RawInt9:
      base::panic(
          "i9 has two types of size_in_bytes. 1 == codegen size(10 bits is considered as 1 byte). 2 == "
          "calcluation size backed by i16 buffer.");
  }
  base::unreachable();
}

namespace {
bool is_packed_i4(ElementKind kind) { return kind == ElementKind::RawInt4 || kind == ElementKind::Int4; }
}  // namespace

std::uint64_t ElementType::bit_width() const {
  // Must be tested first, since size_in_bytes() aborts for these kinds. RawInt5 and RawInt9 are
  // not caught here and do abort.
  if (is_packed_i4(kind())) return 4;
  return size_in_bytes() * 8;
}

std::uint64_t ElementType::codegen_bit_width() const {
  // The kinds whose size_in_bytes() aborts are answered before it is called: RawInt5 counts as 4
  // bits and RawInt9 as 8, less than their names say.
  if (is_packed_i4(kind()) || kind() == ElementKind::RawInt5) return 4;
  if (kind() == ElementKind::RawInt9) return 8;
  return size_in_bytes() * 8;
}

std::uint64_t ElementType::size_in_bytes_with_length(std::uint64_t n) const {
  // Rounds the half up without forming n + 1, which would wrap for the largest n. Five elements
  // give 5 - 2 = 3 bytes, and zero elements give 0.
  if (is_packed_i4(kind())) return n - n / 2;
  return base::strict_mul(n, size_in_bytes());
}

std::uint64_t ElementType::codegen_size_in_bytes_with_length(std::uint64_t n) const {
  if (is_packed_i4(kind()) || kind() == ElementKind::RawInt5) return n - n / 2;
  if (kind() == ElementKind::RawInt9) return n;
  return base::strict_mul(n, size_in_bytes());
}

namespace {
std::uint64_t elements_in(std::uint64_t bytes, std::uint64_t bit_width) {
  const std::uint64_t bits = base::strict_mul(bytes, std::uint64_t{8});
  // Three bytes at 4 bits are 24 bits, so 6 elements; at 16 bits the remainder is 8 and the call
  // aborts. An odd packed count does not come back: 5 elements take 3 bytes, which read as 6.
  NPU_ASSERT(bits % bit_width == 0, "bits % bit_width == 0");
  return bits / bit_width;
}
}  // namespace

std::uint64_t ElementType::length_from_bytes(std::uint64_t bytes) const { return elements_in(bytes, bit_width()); }

std::uint64_t ElementType::codegen_length_from_bytes(std::uint64_t bytes) const {
  return elements_in(bytes, codegen_bit_width());
}

// ---------------------------------------------------------------------------
// Lowering and operand conversions.

base::Result<ElementType> ElementType::lowered_type() const {
  switch (kind()) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
      return raw(ElementKind::Float32);
    case ElementKind::Bool:
    case ElementKind::RawInt4:
    case ElementKind::RawInt5:
    case ElementKind::RawInt8:
    case ElementKind::RawInt9:
    case ElementKind::RawUint8:
    case ElementKind::RawInt16:
    case ElementKind::RawInt32:
      return raw(ElementKind::RawInt32);
    case ElementKind::Float64:
    case ElementKind::RawInt64:
      NPU_BAIL("unsupported type: {}", *this);
    case ElementKind::Uint8:
    case ElementKind::Int8:
    case ElementKind::Int32:
    case ElementKind::Int4:
    case ElementKind::Int4Decoded:
    case ElementKind::DoubleInt4:
      // Only the quantized kinds leave the switch this way; the code below may therefore rely on a
      // record being present.
      break;
  }
  QuantizationInfo lowered;
  for (double s : scales()) {
    // Checked before use, since the new bounds are multiples of the scale and a bad one would
    // produce a meaningless range.
    if (!alu::is_nonzero_finite(s)) NPU_BAIL("abnormal scale: {}", base::display_float(s));
    // The stored 32-bit extremes are turned back into real values with zero point 0. A scale of
    // 0.5 gives min -1073741824 and max 1073741823.5. The lowest integer is written as a
    // subtraction because 2147483648 does not fit a 32-bit int.
    lowered.quantization_parameters.push_back(QuantizationParameter{
        alu::dequantize(std::int32_t{-2147483647 - 1}, 0, s), alu::dequantize(std::int32_t{2147483647}, 0, s)});
  }
  // There is one new parameter per old scale, in the same order, so the old axes still describe
  // them.
  lowered.axes = quantization_info()->axes;
  return quantized(ElementKind::Int32, std::move(lowered));
}

base::Result<ElementType> ElementType::widened_operand_type() const {
  switch (kind()) {
    case ElementKind::Float32:
      return raw(ElementKind::Bfloat16);
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
      return *this;
    case ElementKind::RawInt4:
    case ElementKind::Int4:
      // The result is a raw kind, so the record of an Int4 is dropped here; the same holds for
      // Int8 below.
      return raw(ElementKind::RawInt5);
    case ElementKind::RawInt8:
    case ElementKind::Int8:
      return raw(ElementKind::RawInt9);
    default:
      NPU_BAIL("unsupported type conversion");
  }
}

base::Result<ElementType> ElementType::plain_operand_type() const {
  switch (kind()) {
    case ElementKind::Float32:
      return raw(ElementKind::Bfloat16);
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::RawInt4:
    case ElementKind::RawInt5:
    case ElementKind::RawInt8:
    case ElementKind::RawInt9:
    case ElementKind::Int8:
    case ElementKind::Int4:
      // Returned unchanged, so Int8 and Int4 keep their quantization record, in contrast to the
      // widened form. RawInt5 and RawInt9 are accepted here but not as input to widening.
      return *this;
    default:
      NPU_BAIL("unsupported type conversion");
  }
}

bool element_types_bitwise_compatible(const ElementType& a, const ElementType& b) {
  const ElementKind x = a.kind();
  const ElementKind y = b.kind();
  if (x == y) return true;
  // Tries both orders, which makes the answer independent of the argument order. Equal byte size
  // is not enough: Bool and RawUint8 both take one byte but do not match.
  const auto pair = [&](ElementKind p, ElementKind q) { return (x == p && y == q) || (x == q && y == p); };
  return pair(ElementKind::RawInt4, ElementKind::Int4) || pair(ElementKind::RawInt8, ElementKind::Int8) ||
         pair(ElementKind::RawUint8, ElementKind::Uint8) || pair(ElementKind::RawInt32, ElementKind::Int32);
}

// ---------------------------------------------------------------------------
// Forms. The union's own forms derive from its alternatives; they are
// instantiated here once.

ElementType::ElementType(detail::ElementTypeUnion value) : Union(std::move(value)) {}
ElementType::ElementType(const ElementType& other) = default;
namespace {

// A quantization record moved from holds nothing: the type it was in
// becomes Float32.
void leave_moved_from(ElementType& moved) {
  // A valueless union has no valid kind to test, so it is left as it is. Data-less kinds lose
  // nothing in a move and keep their kind.
  if (!moved.valueless_by_exception() && moved.is_quantized()) moved.as_variant().emplace<ElementType::Float32>();
}

}  // namespace

ElementType::ElementType(ElementType&& other) noexcept(std::is_nothrow_move_constructible_v<detail::ElementTypeUnion>)
    : Union(static_cast<Union&&>(other)) {
  // The base has already taken the alternative, but a moved-from variant keeps its index, so the
  // old kind can still be tested.
  leave_moved_from(other);
}
ElementType& ElementType::operator=(const ElementType& other) = default;
ElementType& ElementType::operator=(ElementType&& other) noexcept(
    std::is_nothrow_move_assignable_v<detail::ElementTypeUnion>) {
  // Without this test a self-move would end in leave_moved_from() on the object itself and replace
  // a quantized type with Float32.
  if (this != &other) {
    as_variant() = std::move(other.as_variant());
    leave_moved_from(other);
  }
  return *this;
}
ElementType::~ElementType() = default;

bool operator==(const ElementType& a, const ElementType& b) { return a.as_variant() == b.as_variant(); }

void npu_write_json(base::JsonWriter& w, const ElementType& type) {
  // The cast passes the value as the plain union, so its JSON form comes from the alternatives.
  base::write_json(w, static_cast<const Union&>(type));
}

namespace {

base::ReadError field_error(std::string_view name, base::ReadError cause) {
  return base::ReadError::field_failure(std::string(name), std::move(cause));
}

// The text form shows the first parameter and every parameter's zero point:
// a quantized kind without parameters, and a parameter without a zero point
// (min == max != 0; for `Int32` a range that excludes 0), are refused.
std::optional<base::ReadError> unprintable(const ElementType& type) {
  const QuantizationInfo* info = type.quantization_info();
  if (info == nullptr) return std::nullopt;
  auto in_info = [](base::ReadError cause) {
    // Wraps from the inside out, so the reported path runs quantization_info,
    // quantization_parameters, then the field if one is given.
    return field_error("quantization_info", field_error("quantization_parameters", std::move(cause)));
  };
  if (info->quantization_parameters.empty()) return in_info(base::ReadError::wrong_kind("a non-empty array"));
  for (const auto& p : info->quantization_parameters) {
    const bool no_zero_point = p.min == p.max && p.max != 0.0;
    // Written as a negated condition so that a NaN bound also counts as a failure for Int32. For
    // the other kinds a range that excludes 0 is let through.
    const bool i32_overflow = type.kind() == ElementKind::Int32 && !(p.max >= 0.0 && p.min <= 0.0);
    // Blames the bound that is on the wrong side of 0. For Int32, {-2, -1} reports max and {1, 2}
    // reports min; {3, 3} reports max for every quantized kind, while {0, 0} passes.
    if (no_zero_point || (i32_overflow && p.max < 0.0)) return in_info(field_error("max", base::ReadError::value_out_of_range()));
    if (i32_overflow) return in_info(field_error("min", base::ReadError::value_out_of_range()));
  }
  return std::nullopt;
}

}  // namespace

base::ReadResult<ElementType> npu_read_json(base::SerialValue v, std::type_identity<ElementType>) {
  auto value = base::read_json<Union>(v);
  if (!value) return base::ReadFailure(std::move(value).error());
  ElementType type(std::move(*value));
  // Runs after the union is read, because the test needs both the kind and the finished record.
  if (auto e = unprintable(type)) return base::ReadFailure(std::move(*e));
  return type;
}

void npu_debug(base::DebugFormatter& f, const ElementType& type) {
  base::DebugAdapter<Union>::write(f, static_cast<const Union&>(type));
}

void npu_display(std::string& out, const QuantizationParameter& p) {
  out += "(m:";
  base::append_display_float(out, p.min);
  out += ", M:";
  base::append_display_float(out, p.max);
  out += ')';
}

void npu_display(std::string& out, const QuantizationInfo& info) {
  out += "(axes: ";
  out += base::debug_string(info.axes);
  out += ", <";
  // Requires at least one parameter. Only the first is shown, and the count after it tells how
  // many there are.
  npu_display(out, base::at(info.quantization_parameters, 0));
  out += fmt::format(" x {}>)", info.quantization_parameters.size());
}

void npu_display(std::string& out, const ElementType& type) {
  const QuantizationInfo* info = type.quantization_info();
  if (info == nullptr) {
    out += type.display_name();
    return;
  }
  // Every parameter's scale and zero point is formed before the first of
  // each is written: an unusable parameter anywhere aborts the text.
  const std::vector<double> scales = type.scales();
  const std::vector<std::int32_t> zero_points = type.zero_points();
  // The text is put together in a local string and appended in one step at the end, so the
  // caller's string gets no partial output if forming it fails.
  std::string text(type.display_name());
  text += '\n';
  npu_display(text, *info);
  text += "\n(s: ";
  base::append_display_float(text, base::at(scales, 0));
  text += fmt::format(", o: {}) x {}", base::at(zero_points, 0), info->quantization_parameters.size());
  out += text;
}

}  // namespace npu::element
