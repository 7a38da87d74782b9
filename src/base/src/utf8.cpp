/*
 * Checks, decodes and encodes UTF-8. The rules for a well-formed sequence sit in
 * sequence_length(); the validity check and both decoders go through it, so they refuse the same
 * input. append_utf8() goes the other way and leaves the choice of a valid code point to its
 * caller.
 */
#include "npu/base/utf8.hpp"

#include <cstddef>

namespace npu::base {

namespace {

// The length of the well-formed sequence starting at text[i], or 0.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // counts as malformed.
  auto cont = [&](std::size_t k) { return i + k < text.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only begin overlong forms of
  // ASCII.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = byte(1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = byte(1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The position must lie inside the text, because the first byte is read without a bound check.
std::optional<Utf8CodePoint> utf8_code_point_at(std::string_view text, std::size_t at) {
  const std::size_t n = sequence_length(text, at);
  if (n == 0) return std::nullopt;
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + k])); };
  switch (n) {
    case 1:
      return Utf8CodePoint{b(0), 1};
    case 2:
      return Utf8CodePoint{((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3:
      // For the bytes E2 82 AC this gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
      return Utf8CodePoint{((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default:
      return Utf8CodePoint{((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so this is enough room for the whole result.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = utf8_code_point_at(text, i);
    if (!decoded) return std::nullopt;
    out.push_back(decoded->code_point);
    i += decoded->length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  auto put = [&](char32_t bits) { out += static_cast<char>(bits); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    // U+00E9 becomes C3 A9: its upper bits are 3, its lower six 0x29.
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

}  // namespace npu::base
