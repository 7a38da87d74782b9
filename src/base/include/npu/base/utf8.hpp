// UTF-8 text checks: well-formed UTF-8 as the Unicode standard defines it
// (no overlong forms, no surrogates, nothing above U+10FFFF).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace npu::base {

bool is_valid_utf8(std::string_view text);

// The code points of a valid UTF-8 text; none for invalid text.
std::optional<std::u32string> decode_utf8(std::string_view text);

}  // namespace npu::base
