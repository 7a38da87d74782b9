#include "npu/base/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "npu/base/float_text.hpp"

namespace npu::base {

namespace {

// "0".."255" and their lengths, for tensor bytes.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  constexpr ByteTexts() {
    for (int i = 0; i < 256; ++i) {
      int n = 0;
      if (i >= 100) text[i][n++] = static_cast<char>('0' + i / 100);
      if (i >= 10) text[i][n++] = static_cast<char>('0' + i / 10 % 10);
      text[i][n++] = static_cast<char>('0' + i % 10);
      text[i][n] = ',';
      length[i] = static_cast<std::uint8_t>(n);
    }
  }
};
constexpr ByteTexts kByteTexts;

// Escape of each byte: 0 = none, otherwise the char after '\\', or 'u'.
constexpr std::array<char, 256> make_escapes() {
  std::array<char, 256> e{};
  for (int i = 0; i < 0x20; ++i) e[i] = 'u';
  e['\b'] = 'b';
  e['\f'] = 'f';
  e['\n'] = 'n';
  e['\r'] = 'r';
  e['\t'] = 't';
  e['"'] = '"';
  e['\\'] = '\\';
  return e;
}
constexpr std::array<char, 256> kEscapes = make_escapes();

}  // namespace

void JsonWriter::null_value() {
  separate();
  out_ += "null";
}

void JsonWriter::bool_value(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::unsigned_value(std::uint64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void JsonWriter::signed_value(std::int64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out_.append(buf, end);
}

void JsonWriter::float_value(double value) {
  separate();
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  append_json_float(out_, value);
}

void JsonWriter::float_value(float value) {
  separate();
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  append_json_float(out_, value);
}

void JsonWriter::append_escaped(std::string_view s) {
  out_ += '"';
  std::size_t run = 0;  // start of the unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    char esc = kEscapes[static_cast<unsigned char>(s[i])];
    if (esc == 0) continue;
    out_.append(s.data() + run, i - run);
    run = i + 1;
    out_ += '\\';
    if (esc == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(s[i]);
      out_ += "u00";
      out_ += kHex[c >> 4];
      out_ += kHex[c & 15];
    } else {
      out_ += esc;
    }
  }
  out_.append(s.data() + run, s.size() - run);
  out_ += '"';
}

void JsonWriter::string_value(std::string_view value) {
  separate();
  append_escaped(value);
}

void JsonWriter::byte_array(std::span<const std::uint8_t> bytes) {
  separate();
  // At most 4 characters a byte ("255,"), plus the brackets.
  std::size_t start = out_.size();
  out_.resize(start + bytes.size() * 4 + 2);
  char* p = out_.data() + start;
  *p++ = '[';
  for (std::uint8_t b : bytes) {
    // Copy the 4-byte slot ("d,", "dd,", "ddd,") and advance past the comma.
    __builtin_memcpy(p, kByteTexts.text[b].data(), 4);
    p += kByteTexts.length[b] + 1;
  }
  if (!bytes.empty()) --p;  // the last comma
  *p++ = ']';
  out_.resize(static_cast<std::size_t>(p - out_.data()));
}

void JsonWriter::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_escaped(name);
  out_ += ':';
  need_comma_ = false;
}

void JsonWriter::end_object() {
  out_ += '}';
  need_comma_ = true;
}

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
}

void JsonWriter::end_array() {
  out_ += ']';
  need_comma_ = true;
}

void JsonWriter::raw_value(std::string_view json) {
  separate();
  out_ += json;
}

}  // namespace npu::base
