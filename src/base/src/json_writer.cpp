#include "npu/base/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "npu/base/float_text.hpp"
#include "npu/base/pages.hpp"

namespace npu::base {

namespace {

// "0".."255" followed by a comma, each as one word: the four characters
// ("d,", "dd,", "ddd,", the rest unused) in the low 32 bits, in memory
// order, and the step past the comma above them. One load a byte.
struct ByteTexts {
  std::array<std::uint64_t, 256> slot{};
  constexpr ByteTexts() {
    for (int i = 0; i < 256; ++i) {
      std::array<char, 4> text{};
      int n = 0;
      if (i >= 100) text[n++] = static_cast<char>('0' + i / 100);
      if (i >= 10) text[n++] = static_cast<char>('0' + i / 10 % 10);
      text[n++] = static_cast<char>('0' + i % 10);
      text[n++] = ',';
      slot[i] = std::uint64_t{std::bit_cast<std::uint32_t>(text)} | std::uint64_t(n) << 32;
    }
  }
};
constexpr ByteTexts kByteTexts;

// Writes each byte as "d," to "ddd,"; `p` has room for four characters a
// byte. Returns the end, past the last comma.
inline char* write_byte_text(char* p, std::uint8_t b) {
  const std::uint64_t slot = kByteTexts.slot[b];
  const auto text = static_cast<std::uint32_t>(slot);
  std::memcpy(p, &text, 4);
  return p + (slot >> 32);
}

// Eight bytes a load, their texts written one after another.
inline char* write_byte_texts(char* p, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* in = bytes.data();
  const std::uint8_t* const end = in + bytes.size();
  for (; end - in >= 8; in += 8) {
    std::uint64_t word;
    std::memcpy(&word, in, 8);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    for (int k = 0; k < 8; ++k) p = write_byte_text(p, static_cast<std::uint8_t>(word >> (8 * k)));
  }
  for (; in != end; ++in) p = write_byte_text(p, *in);
  return p;
}

// Arrays of at least this many bytes are written straight into storage
// sized for them, never zeroed first.
constexpr std::size_t kDirectArrayFrom = std::size_t{16} << 10;

// The bytes of a large array whose text's pages are faulted in at once
// (at most 4 characters a byte: one step of base::populate_pages).
constexpr std::size_t kPopulatedBytes = kPopulateStep / 4;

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

// Zeroed room is added in steps of an eighth of the text, from 256 bytes to
// 64 KiB, so the text's pages are touched about once, when they are first
// written, and a writer that is read now and then pays little for it.
constexpr std::size_t kMinRoomStep = 256;
constexpr std::size_t kMaxRoomStep = std::size_t{64} << 10;
// Large texts ask for huge pages: far fewer page faults.
constexpr std::size_t kHugeFrom = std::size_t{8} << 20;

[[noreturn]] void too_long() { throw std::length_error("JSON text too long"); }

// The most bytes a string of `n` bytes takes quoted and escaped ("\u001f"
// is six bytes for one), with a separator before and a colon after.
std::size_t escaped_bound(std::size_t n) {
  if (n > (std::numeric_limits<std::size_t>::max() - 8) / 6) too_long();
  return 6 * n + 4;
}

inline char* write_escape(char* p, unsigned char c, char esc) {
  *p++ = '\\';
  if (esc == 'u') {
    static constexpr char kHex[] = "0123456789abcdef";
    *p++ = 'u';
    *p++ = '0';
    *p++ = '0';
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 15];
  } else {
    *p++ = esc;
  }
  return p;
}

// No byte of the word needs an escape (no '"', no '\\', none below 0x20).
template <class W>
inline bool plain(W w) {
  constexpr W ones = static_cast<W>(~W{0}) / 0xFF;
  constexpr W highs = ones * 0x80;
  W q = w ^ (ones * '"');
  W b = w ^ (ones * '\\');
  return ((((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs) == 0;
}

// Copies 4 to 16 bytes that need no escape, as two overlapping words.
template <class W>
inline bool copy_plain(char*& p, const char* in, std::size_t n) {
  W a, b;
  std::memcpy(&a, in, sizeof(W));
  std::memcpy(&b, in + n - sizeof(W), sizeof(W));
  if (!plain(a) || !plain(b)) return false;
  std::memcpy(p, &a, sizeof(W));
  std::memcpy(p + n - sizeof(W), &b, sizeof(W));
  p += n;
  return true;
}

// Writes `s` quoted and escaped. A 16-byte store at `p` stays inside the
// bound while 16 input bytes remain.
inline char* write_escaped(char* p, std::string_view s) {
  *p++ = '"';
  const char* in = s.data();
  const char* const end = in + s.size();
  // Short keys and names, the common case.
  if (s.size() >= 8 && s.size() <= 16) {
    if (copy_plain<std::uint64_t>(p, in, s.size())) {
      *p++ = '"';
      return p;
    }
  } else if (s.size() >= 4 && s.size() < 8) {
    if (copy_plain<std::uint32_t>(p, in, s.size())) {
      *p++ = '"';
      return p;
    }
  }
#if defined(__SSE2__)
  while (end - in >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      in += 16;
      p += 16;
      continue;
    }
    unsigned k = static_cast<unsigned>(std::countr_zero(mask));
    in += k;
    p += k;
    unsigned char c = static_cast<unsigned char>(*in++);
    p = write_escape(p, c, kEscapes[c]);
  }
#endif
  while (in < end) {
    unsigned char c = static_cast<unsigned char>(*in++);
    char esc = kEscapes[c];
    if (esc == 0) [[likely]] {
      *p++ = static_cast<char>(c);
    } else {
      p = write_escape(p, c, esc);
    }
  }
  *p++ = '"';
  return p;
}

}  // namespace

void JsonWriter::reserve(std::size_t n) {
  if (n <= out_.capacity()) return;
  std::string bigger;
  bigger.reserve(n);
  // Huge pages for a large block, before anything touches it.
  if (bigger.capacity() >= kHugeFrom) advise_huge_pages(bigger.data(), bigger.capacity());
  bigger.append(out_.data(), len_);  // the zeroed room is not copied
  out_.swap(bigger);
}

void JsonWriter::extend(std::size_t n) {
  if (len_ > out_.max_size() - kMaxRoomStep || n > out_.max_size() - kMaxRoomStep - len_) too_long();
  std::size_t size = len_ + std::max(n, std::clamp(len_ / 8, kMinRoomStep, kMaxRoomStep));
  if (size > out_.capacity()) {
    // Untouched capacity costs no memory, and copying a large text once less
    // saves far more than the address space: large blocks grow fourfold.
    std::size_t factor = out_.capacity() >= kHugeFrom ? 4 : 2;
    reserve(out_.capacity() > out_.max_size() / factor ? size : std::max(size, factor * out_.capacity()));
  }
  out_.resize(size);
}

void JsonWriter::null_value() {
  char* p = separate(room(5));
  std::memcpy(p, "null", 4);
  commit(p + 4);
}

void JsonWriter::bool_value(bool value) {
  char* p = separate(room(6));
  if (value) {
    std::memcpy(p, "true", 4);
    commit(p + 4);
  } else {
    std::memcpy(p, "false", 5);
    commit(p + 5);
  }
}

void JsonWriter::unsigned_value(std::uint64_t value) {
  char* p = separate(room(21));
  if (value < 10) {
    *p++ = static_cast<char>('0' + value);
    commit(p);
    return;
  }
  commit(std::to_chars(p, p + 20, value).ptr);
}

void JsonWriter::signed_value(std::int64_t value) {
  char* p = separate(room(21));
  commit(std::to_chars(p, p + 20, value).ptr);
}

void JsonWriter::float_value(double value) {
  if (!std::isfinite(value)) return null_value();
  scratch_.clear();
  append_json_float(scratch_, value);
  raw_value(scratch_);
}

void JsonWriter::float_value(float value) {
  if (!std::isfinite(value)) return null_value();
  scratch_.clear();
  append_json_float(scratch_, value);
  raw_value(scratch_);
}

void JsonWriter::append_escaped(std::string_view s) { commit(write_escaped(room(escaped_bound(s.size())), s)); }

void JsonWriter::string_value(std::string_view value) {
  char* p = separate(room(escaped_bound(value.size())));
  commit(write_escaped(p, value));
}

void JsonWriter::byte_array(std::span<const std::uint8_t> bytes) {
  // At most 4 characters a byte ("255,"), the brackets and a separator.
  if (bytes.size() > (out_.max_size() - 3) / 4) too_long();
  const std::size_t bound = bytes.size() * 4 + 3;
  if (bytes.size() < kDirectArrayFrom) {
    char* p = separate(room(bound));
    *p++ = '[';
    p = write_byte_texts(p, bytes);
    if (!bytes.empty()) --p;  // the last comma
    *p++ = ']';
    commit(p);
    return;
  }
  // A large array: the zeroed room is dropped and the digits are written
  // into the string's capacity as it takes its new length, so that each
  // page of the text is written once. Room for what follows is reserved
  // with it.
  if (bound > out_.max_size() - kMaxRoomStep || len_ > out_.max_size() - kMaxRoomStep - bound) too_long();
  const std::size_t end = len_ + bound;
  out_.resize(len_);
  if (end > out_.capacity()) reserve(end + std::clamp(end / 8, kMinRoomStep, kMaxRoomStep));
  const bool comma = need_comma_;
  const std::size_t at = len_;
  out_.resize_and_overwrite(end, [&](char* data, std::size_t) noexcept {
    char* p = data + at;
    if (comma) *p++ = ',';
    *p++ = '[';
    // The pages of a text of many steps are faulted in a step ahead of its
    // digits.
    const bool populate = bytes.size() > kPopulatedBytes;
    for (std::size_t from = 0; from < bytes.size(); from += kPopulatedBytes) {
      const auto piece = bytes.subspan(from, std::min(kPopulatedBytes, bytes.size() - from));
      if (populate) populate_pages(p, 4 * piece.size());
      p = write_byte_texts(p, piece);
    }
    p[-1] = ']';  // over the last comma
    return static_cast<std::size_t>(p - data);
  });
  len_ = out_.size();
  need_comma_ = true;
}

void JsonWriter::begin_object() {
  char* p = separate(room(2));
  *p++ = '{';
  commit(p);
  need_comma_ = false;
}

void JsonWriter::key(std::string_view name) {
  char* p = separate(room(escaped_bound(name.size())));
  p = write_escaped(p, name);
  *p++ = ':';
  commit(p);
  need_comma_ = false;
}

void JsonWriter::plain_key(std::string_view name) {
  const std::size_t n = name.size();
  if (n > std::numeric_limits<std::size_t>::max() - 4) too_long();
  char* p = separate(room(n + 4));
  *p++ = '"';
  const char* in = name.data();
  // Short names as two overlapping words, the common case.
  if (n >= 8 && n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + n - 8, 8);
    std::memcpy(p, &a, 8);
    std::memcpy(p + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t a, b;
    std::memcpy(&a, in, 4);
    std::memcpy(&b, in + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
  } else {
    std::memcpy(p, in, n);
  }
  p += n;
  *p++ = '"';
  *p++ = ':';
  commit(p);
  need_comma_ = false;
}

void JsonWriter::end_object() {
  char* p = room(1);
  *p++ = '}';
  commit(p);
  need_comma_ = true;
}

void JsonWriter::begin_array() {
  char* p = separate(room(2));
  *p++ = '[';
  commit(p);
  need_comma_ = false;
}

void JsonWriter::end_array() {
  char* p = room(1);
  *p++ = ']';
  commit(p);
  need_comma_ = true;
}

void JsonWriter::raw_value(std::string_view json) {
  if (json.size() > out_.max_size() - 1) too_long();
  char* p = separate(room(json.size() + 1));
  if (!json.empty()) std::memcpy(p, json.data(), json.size());
  commit(p + json.size());
}

}  // namespace npu::base
