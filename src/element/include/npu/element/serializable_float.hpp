// A float constant that survives the JSON text of an IR value bit for bit.
//
// `SerializableFloat<double>` (the scalar arguments of ATen operators) and
// `SerializableFloat<float>` (the constants of vector-engine operations) are
// written as a JSON string:
//   "NaN"            any NaN, whatever its sign and payload
//   "INFINITY"       +infinity
//   "NEG_INFINITY"   -infinity
//   "0x3ff0000000000000", "0x3f800000", "0x0", "0x80000000"
//                    every other value: its bit pattern in lowercase hex,
//                    no leading zeros
// Reading takes exactly these texts ("NaN" gives the canonical quiet NaN).
// A bit pattern is "0x" and an unsigned 64-bit hexadecimal number: one
// optional "+", at least one digit, either case, any number of leading zeros;
// the 32-bit form keeps its low 32 bits. Anything else fails with "invalid
// string for SerializableFloat: <text>", a value that is no string with
// "Invalid type for SerializableFloat".
//
// Debug form `SerializableFloat(1.0)`; equality is the float's.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "npu/base/fields.hpp"
#include "npu/base/json_writer.hpp"
#include "npu/base/read_error.hpp"
#include "npu/base/serial_value.hpp"

namespace npu::element {

namespace detail {
std::string float_text(double value);
std::string float_text(float value);
base::ReadResult<double> parse_float_text(std::string_view text, std::type_identity<double>);
base::ReadResult<float> parse_float_text(std::string_view text, std::type_identity<float>);
// The string of a serialized float, or "Invalid type for SerializableFloat".
base::ReadResult<std::string_view> serializable_float_string(base::SerialValue v);
}  // namespace detail

template <class F>
  requires std::same_as<F, float> || std::same_as<F, double>
struct SerializableFloat {
  F value{};
  NPU_NEWTYPE_FIELDS(SerializableFloat, value)

  // The text form ("NaN", "INFINITY", "NEG_INFINITY" or "0x" and the bits).
  std::string to_text() const { return detail::float_text(value); }
  // Reads a text form back.
  static base::ReadResult<SerializableFloat> from_text(std::string_view text) {
    auto parsed = detail::parse_float_text(text, std::type_identity<F>{});
    if (!parsed) return base::ReadFailure(std::move(parsed).error());
    return SerializableFloat{*parsed};
  }

  friend bool operator==(SerializableFloat a, SerializableFloat b) { return a.value == b.value; }

  friend void npu_write_json(base::JsonWriter& w, const SerializableFloat& f) { w.string_value(f.to_text()); }
  friend base::ReadResult<SerializableFloat> npu_read_json(base::SerialValue v, std::type_identity<SerializableFloat>) {
    auto text = detail::serializable_float_string(v);
    if (!text) return base::ReadFailure(std::move(text).error());
    return from_text(*text);
  }
};

}  // namespace npu::element
