// The compact JSON writer: no spaces, no line breaks.
//
// Values are appended in document order; the writer places the commas. Keys
// and strings are escaped as JSON requires (\" \\ \b \f \n \r \t, other
// control characters as \u00xx); integers are decimal; floats take the JSON
// float text (always a fraction or an exponent) and non-finite floats are null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace npu::base {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::string initial) : out_(std::move(initial)) {}

  void null_value();
  void bool_value(bool value);
  void unsigned_value(std::uint64_t value);
  void signed_value(std::int64_t value);
  void float_value(double value);
  void float_value(float value);
  void string_value(std::string_view value);
  // An array of the bytes as decimal numbers 0-255 (tensor data in IR text).
  void byte_array(std::span<const std::uint8_t> bytes);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // Appends JSON text that the caller has already made whole.
  void raw_value(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void separate() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
  }
  void append_escaped(std::string_view s);
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace npu::base
