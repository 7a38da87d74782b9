// UTF-8 text checks: well-formed UTF-8 as the Unicode standard defines it
// (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace npu::base {

bool is_valid_utf8(std::string_view text);

// The code points of a valid UTF-8 text; none for invalid text.
std::optional<std::u32string> decode_utf8(std::string_view text);

// The well-formed sequence starting at text[at] (`at` inside the text): its
// code point and length; none where no such sequence starts.
struct Utf8CodePoint {
  char32_t code_point;
  std::size_t length;
};
std::optional<Utf8CodePoint> utf8_code_point_at(std::string_view text, std::size_t at);

// Appends the UTF-8 form of `code_point`, a Unicode scalar value (no
// surrogate, nothing above U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace npu::base
