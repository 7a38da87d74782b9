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
#include <utility>

namespace npu::base {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::string initial) : out_(std::move(initial)), len_(out_.size()) {}
  JsonWriter(const JsonWriter&) = default;
  JsonWriter& operator=(const JsonWriter&) = default;
  // A moved-from writer is empty.
  JsonWriter(JsonWriter&& other) noexcept
      : out_(std::move(other.out_)), len_(std::exchange(other.len_, 0)),
        need_comma_(std::exchange(other.need_comma_, false)) {
    other.out_.clear();
  }
  JsonWriter& operator=(JsonWriter&& other) noexcept {
    out_ = std::move(other.out_);
    len_ = std::exchange(other.len_, 0);
    need_comma_ = std::exchange(other.need_comma_, false);
    other.out_.clear();
    return *this;
  }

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
  // A key no byte of which needs an escape (see `is_plain_key`): a field or
  // variant name, decimal digits. Copied as it stands.
  void plain_key(std::string_view name);
  static constexpr bool is_plain_key(std::string_view name) {
    for (char c : name) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    return true;
  }
  void end_object();
  void begin_array();
  void end_array();

  // Appends JSON text that the caller has already made whole.
  void raw_value(std::string_view json);

  // The length of the text so far.
  std::size_t size() const { return len_; }
  // The text so far, valid until the next write. (It trims the writer's
  // spare room, so a writer is not read from two threads at once.)
  const std::string& text() const {
    out_.resize(len_);
    return out_;
  }
  // The text; the writer starts again, empty.
  std::string take() {
    out_.resize(len_);
    len_ = 0;
    need_comma_ = false;
    std::string text = std::move(out_);
    out_.clear();
    return text;
  }
  void reserve(std::size_t n);

 private:
  // Room for `n` more bytes at the end of the text; `commit` takes what was
  // written there. Beyond `len_` the string holds zeroed room that is never
  // part of the text: `text()` and `take()` cut it off.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) [[unlikely]]
      extend(n);
    return out_.data() + len_;
  }
  void commit(const char* end) { len_ = static_cast<std::size_t>(end - out_.data()); }
  void extend(std::size_t n);
  // Writes "," when a value came before, and notes that one comes now.
  char* separate(char* p) {
    if (need_comma_) *p++ = ',';
    need_comma_ = true;
    return p;
  }
  void append_escaped(std::string_view s);
  mutable std::string out_;
  std::size_t len_ = 0;
  bool need_comma_ = false;
  std::string scratch_;  // float texts
};

}  // namespace npu::base
