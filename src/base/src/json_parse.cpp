// The JSON parser: one pass over the text, iterative, writing the tape in
// document order.
//
// Grammar, error texts and error positions are those the IR format's peers
// produce when they read the text as bytes: the IR text arrives as bytes, so
// string contents are checked to be UTF-8 (after unescaping; "invalid unicode code
// point" at the closing quote), and \u escapes must form valid scalar values
// (a lone surrogate is an error; a bad hex digit is reported after the four
// digits of its escape, as those peers do). A position is the line
// (from 1) and the number of bytes since the last newline up to and including
// the offending byte, or up to the end of the text when the text ends too
// early. Floats are read correctly rounded.
//
// Speed: the tape and the string bytes are each allocated once, from bounds
// taken from the text size, so the hot loops never check capacity. A value
// takes at most two tape words, and every value owns at least two bytes of
// text (its first byte and the separator or bracket after it) except the
// values still open when the text ends, at most 128 of them: so the tape
// needs at most len + 2 * 128 words. Unescaped strings are never longer than
// their text, so the string bytes need at most len bytes. Short unsigned
// integers are read eight bytes at a time (those of 1 to 3 digits after a
// comma four), strings sixteen.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "npu/base/pages.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial_value.hpp"
#include "npu/base/utf8.hpp"

namespace npu::base {

namespace {

enum class Code : std::uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicode,
  ControlCharacter,
  KeyMustBeString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
};

std::string_view message_of(Code code) {
  switch (code) {
    case Code::EofList: return "EOF while parsing a list";
    case Code::EofObject: return "EOF while parsing an object";
    case Code::EofString: return "EOF while parsing a string";
    case Code::EofValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedIdent: return "expected ident";
    case Code::ExpectedValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicode: return "invalid unicode code point";
    case Code::ControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeString: return "key must be a string";
    case Code::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimit: return "recursion limit exceeded";
  }
  unreachable("JSON error code");
}

// Deepest nesting of arrays and objects: opening one more fails.
constexpr std::size_t kMaxDepth = 127;

constexpr bool is_ws(unsigned char c) {
  return c <= ' ' && ((std::uint64_t{1} << c) & ((std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\n') |
                                                 (std::uint64_t{1} << '\t') | (std::uint64_t{1} << '\r')));
}
constexpr bool is_digit(unsigned char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline std::uint32_t load32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Hex digit values, -1 for other bytes.
struct HexTable {
  std::int8_t value[256];
  constexpr HexTable() : value{} {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      value['a' + i] = static_cast<std::int8_t>(10 + i);
      value['A' + i] = static_cast<std::int8_t>(10 + i);
    }
  }
};
constexpr HexTable kHex;

// Blocks of 4 MiB and more are mapped on their own (`map_pages`: huge
// pages), and unused capacity is never touched.
constexpr std::size_t kMapThreshold = std::size_t{4} << 20;

// The mapped blocks a thread's documents gave back, kept for its next large
// parses: their pages are resident already, so a parse of a text of the same
// size faults nothing in and the kernel zeroes nothing. A document's blocks
// are the tape and the string bytes, so two are kept: when a third comes
// back, the smallest of the three is unmapped. The blocks go at thread exit.
struct KeptBlocks {
  struct Block {
    void* p = nullptr;
    std::size_t bytes = 0;
  };
  Block blocks[2];
  bool closed = false;  // the thread is ending: nothing more is kept
};
thread_local KeptBlocks kept_blocks;  // trivially destructible: usable until the thread ends

struct KeptBlocksRelease {
  ~KeptBlocksRelease() {
    KeptBlocks& kept = kept_blocks;
    kept.closed = true;
    for (KeptBlocks::Block& b : kept.blocks) {
      unmap_pages(b.p, b.bytes);
      b = {};
    }
  }
};
thread_local KeptBlocksRelease kept_blocks_release;

// The smallest kept block of at least `bytes`, taken out of the cache; or
// a fresh mapping.
std::pair<void*, std::size_t> map_block(std::size_t bytes) {
  (void)&kept_blocks_release;  // registers the release at thread exit
  KeptBlocks& kept = kept_blocks;
  KeptBlocks::Block* best = nullptr;
  for (KeptBlocks::Block& b : kept.blocks) {
    if (b.p != nullptr && b.bytes >= bytes && (best == nullptr || b.bytes < best->bytes)) best = &b;
  }
  if (best != nullptr) return {std::exchange(best->p, nullptr), std::exchange(best->bytes, 0)};
  void* p = map_pages(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return {p, bytes};
}

// Keeps a mapped block for the thread's next parse, or unmaps it.
void unmap_block(void* p, std::size_t bytes) {
  (void)&kept_blocks_release;
  KeptBlocks& kept = kept_blocks;
  if (!kept.closed) {
    KeptBlocks::Block* smallest = &kept.blocks[0];
    for (KeptBlocks::Block& b : kept.blocks) {
      if (b.bytes < smallest->bytes) smallest = &b;
    }
    if (smallest->bytes < bytes) {
      std::swap(p, smallest->p);
      std::swap(bytes, smallest->bytes);
    }
  }
  unmap_pages(p, bytes);
}

template <class T>
std::unique_ptr<T, detail::BlockDeleter> allocate_block(std::size_t count) {
  std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(T);
  detail::BlockDeleter deleter;
  void* p = nullptr;
  if (bytes >= kMapThreshold) {
    auto [block, mapped] = map_block(bytes);
    p = block;
    deleter.mapped_bytes = mapped;
  } else {
    p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
  }
  return std::unique_ptr<T, detail::BlockDeleter>(static_cast<T*>(p), deleter);
}

// Gives back the unused tail of a small block when that is worth it. A
// mapped block stays whole: its untouched pages cost nothing, and whole it
// can serve the next parse of a text as long.
template <class T>
void shrink_block(std::unique_ptr<T, detail::BlockDeleter>& block, std::size_t used, std::size_t capacity) {
  if (block.get_deleter().mapped_bytes != 0) return;
  if (used * 4 >= capacity * 3) return;
  void* p = std::realloc(block.get(), std::max<std::size_t>(used, 1) * sizeof(T));
  if (p == nullptr) return;  // the larger block stays valid
  (void)block.release();
  block.reset(static_cast<T*>(p));
}

}  // namespace

class JsonParser {
 public:
  explicit JsonParser(std::string_view text)
      : begin_(text.data()), end_(text.data() + text.size()), len_(text.size()) {}

  Result<SerialDocument> run();

 private:
  struct Frame {
    std::uint64_t* node;
    std::uint64_t count;
    bool object;
  };

  // Records a syntax error at byte position `at` (the bytes before and
  // including the offending byte) and returns false.
  [[gnu::cold]] bool fail(Code code, const char* at) {
    code_ = code;
    at_ = static_cast<std::size_t>(at - begin_);
    return false;
  }
  // Error at the byte `p` points to.
  [[gnu::cold]] bool fail_at(Code code, const char* p) { return fail(code, p + 1); }
  [[gnu::cold]] bool fail_eof(Code code) { return fail(code, end_); }

  const char* skip_ws(const char* p) const {
    while (p < end_ && is_ws(static_cast<unsigned char>(*p))) ++p;
    return p;
  }

  // The readers take the text and tape positions by value and return the
  // new ones (a null text position after a failure), so both stay in
  // registers in the main loop.
  struct Cursor {
    const char* p;
    std::uint64_t* n;
  };
  struct Escaped {
    const char* p;
    char* out;
  };
  Cursor parse_string(const char* p, std::uint64_t* n);
  Escaped parse_escape(const char* p, char* out);
  Cursor parse_number(const char* p, std::uint64_t* n);
  bool literal_error(const char* p, std::string_view word);
  JsonSyntaxError syntax_error() const;

  const char* begin_;
  const char* end_;
  std::size_t len_;
  char* strings_ = nullptr;  // base of the string bytes
  char* out_ = nullptr;      // next free string byte
  Code code_ = Code::EofValue;
  std::size_t at_ = 0;
};

namespace {

[[gnu::always_inline]] inline void put_unsigned(std::uint64_t*& n, std::uint64_t v) {
  if (v < (std::uint64_t{1} << 56)) [[likely]] {
    *n++ = detail::kTagUnsignedSmall | (v << 8);
  } else {
    n[0] = detail::kTagUnsignedWide;
    n[1] = v;
    n += 2;
  }
}
// v < 0
inline void put_signed(std::uint64_t*& n, std::int64_t v) {
  if (v >= -(std::int64_t{1} << 55)) {
    *n++ = detail::kTagSignedSmall | (std::bit_cast<std::uint64_t>(v) << 8);
  } else {
    n[0] = detail::kTagSignedWide;
    n[1] = std::bit_cast<std::uint64_t>(v);
    n += 2;
  }
}
inline void put_float(std::uint64_t*& n, double v) {
  n[0] = detail::kTagFloat;
  n[1] = std::bit_cast<std::uint64_t>(v);
  n += 2;
}

// Reads an unsigned integer of 1 to 7 digits that is not followed by a
// fraction or an exponent, from eight readable bytes at `p`; returns its
// length, or 0 for anything else (longer numbers, leading zeros, floats),
// which the full reader takes.
[[gnu::always_inline]] inline unsigned fast_unsigned(const char* p, std::uint64_t& value) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // A byte is a digit when its high nibble is 3 and stays 3 after adding 6.
  std::uint64_t hi = w & 0xF0F0F0F0F0F0F0F0ull;
  std::uint64_t hi6 = (w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull;
  std::uint64_t nd = (hi | (hi6 >> 4)) ^ 0x3333333333333333ull;  // zero bytes are digits
  std::uint64_t nonzero = (((nd & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | nd) & 0x8080808080808080ull;
  if (nonzero == 0) return 0;
  unsigned len = static_cast<unsigned>(std::countr_zero(nonzero)) >> 3;  // 0..7
  char after = p[len];
  if (len == 0 || (p[0] == '0' && len > 1) || after == '.' || after == 'e' || after == 'E') return 0;
  // The digit values in the top `len` bytes, then the eight-digit reduction.
  std::uint64_t v = (w - 0x3030303030303030ull) << (8 * (8 - len));
  v = (v * 10) + (v >> 8);
  v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  value = v;
  return len;
}

// `fast_unsigned` for the integers of 1 to 3 digits that byte arrays hold,
// from four readable bytes at `p`: the same length and value where it gives
// one, else 0 (then `fast_unsigned` decides).
[[gnu::always_inline]] inline unsigned short_unsigned(const char* p, std::uint64_t& value) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  std::uint32_t hi = w & 0xF0F0F0F0u;
  std::uint32_t hi6 = (w + 0x06060606u) & 0xF0F0F0F0u;
  std::uint32_t nd = (hi | (hi6 >> 4)) ^ 0x33333333u;  // zero bytes are digits
  std::uint32_t nonzero = (((nd & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | nd) & 0x80808080u;
  if (nonzero == 0) return 0;
  unsigned len = static_cast<unsigned>(std::countr_zero(nonzero)) >> 3;  // 0..3
  char after = p[len];
  if (len == 0 || (p[0] == '0' && len > 1) || after == '.' || after == 'e' || after == 'E') return 0;
  // The digits in the top `len` bytes, the lower ones zero.
  std::uint32_t v = (w - 0x30303030u) << (8 * (4 - len));
  value = ((v >> 8) & 0xFF) * 100 + ((v >> 16) & 0xFF) * 10 + (v >> 24);
  return len;
}

}  // namespace

// `p` at the first byte of a literal that is not `word` in full.
bool JsonParser::literal_error(const char* p, std::string_view word) {
  for (std::size_t k = 1; k < word.size(); ++k) {
    const char* q = p + k;
    if (q == end_) return fail_eof(Code::EofValue);
    if (*q != word[k]) return fail_at(Code::ExpectedIdent, q);
  }
  unreachable("a whole JSON literal");
}

JsonParser::Cursor JsonParser::parse_number(const char* p, std::uint64_t* n) {
  constexpr Cursor kFailed{nullptr, nullptr};
  const char* s = p;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
    if (p == end_) return fail_eof(Code::EofValue), kFailed;
  }
  std::uint64_t sig = 0;
  bool big = false;            // the integer part does not fit 64 bits
  bool nonzero = false;        // some digit of the significand is not 0
  std::int64_t magnitude = 0;  // decimal exponent of the leading digit, plus one
  unsigned char c = static_cast<unsigned char>(*p);
  if (c == '0') {
    ++p;
    if (p < end_ && is_digit(static_cast<unsigned char>(*p))) return fail_at(Code::InvalidNumber, p), kFailed;
  } else if (c >= '1' && c <= '9') {
    nonzero = true;
    sig = c - '0';
    ++p;
    magnitude = 1;
    while (p < end_ && is_digit(static_cast<unsigned char>(*p))) {
      unsigned d = static_cast<unsigned char>(*p) - '0';
      if (!big) {
        if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          big = true;
        } else {
          sig = sig * 10 + d;
        }
      }
      ++p;
      ++magnitude;
    }
  } else {
    return fail_at(Code::InvalidNumber, p), kFailed;
  }
  bool is_float = big;
  std::int64_t exponent = 0;
  if (p < end_ && *p == '.') {
    ++p;
    if (p == end_) return fail_eof(Code::EofValue), kFailed;
    if (!is_digit(static_cast<unsigned char>(*p))) return fail_at(Code::InvalidNumber, p), kFailed;
    while (p < end_ && is_digit(static_cast<unsigned char>(*p))) {
      if (*p != '0') {
        nonzero = true;
      } else if (!nonzero) {
        --magnitude;  // a leading zero of the fraction
      }
      ++p;
    }
    is_float = true;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_exponent = false;
    if (p < end_ && (*p == '+' || *p == '-')) {
      negative_exponent = *p == '-';
      ++p;
    }
    if (p == end_) return fail_eof(Code::EofValue), kFailed;
    if (!is_digit(static_cast<unsigned char>(*p))) return fail_at(Code::InvalidNumber, p), kFailed;
    std::int32_t e = *p - '0';
    ++p;
    while (p < end_ && is_digit(static_cast<unsigned char>(*p))) {
      std::int32_t d = *p - '0';
      ++p;
      if (e > (std::numeric_limits<std::int32_t>::max() - d) / 10) {
        // An exponent beyond 32 bits: infinity is an error, zero is zero.
        if (nonzero && !negative_exponent) return fail(Code::NumberOutOfRange, p), kFailed;
        while (p < end_ && is_digit(static_cast<unsigned char>(*p))) ++p;
        put_float(n, neg ? -0.0 : 0.0);
        return Cursor{p, n};
      }
      e = e * 10 + d;
    }
    exponent = negative_exponent ? -static_cast<std::int64_t>(e) : e;
    is_float = true;
  }
  if (!is_float) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
    if (!neg) {
      put_unsigned(n, sig);
    } else if (sig == 0 || sig > kMinMagnitude) {
      put_float(n, -static_cast<double>(sig));
    } else {
      put_signed(n, sig == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(sig));
    }
    return Cursor{p, n};
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(s, p, value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; a value too small for a double is zero.
    if (magnitude + exponent > 0) return fail(Code::NumberOutOfRange, p), kFailed;
    value = neg ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != p) {
    unreachable("number text refused by from_chars");
  }
  put_float(n, value);
  return Cursor{p, n};
}

// `p` is just after the backslash; the escape's bytes go to `out`.
JsonParser::Escaped JsonParser::parse_escape(const char* p, char* out) {
  constexpr Escaped kFailed{nullptr, nullptr};
  if (p == end_) return fail_eof(Code::EofString), kFailed;
  char c = *p++;
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return fail(Code::InvalidEscape, p), kFailed;
  }
  if (c != 'u') {
    *out++ = simple;
    return Escaped{p, out};
  }
  // Four hex digits; too few bytes left is the end of the text.
  auto hex4 = [&](std::uint32_t& v) {
    if (end_ - p < 4) {
      p = end_;
      return fail_eof(Code::EofString);
    }
    int a = kHex.value[static_cast<unsigned char>(p[0])], b = kHex.value[static_cast<unsigned char>(p[1])];
    int c2 = kHex.value[static_cast<unsigned char>(p[2])], d = kHex.value[static_cast<unsigned char>(p[3])];
    p += 4;
    if ((a | b | c2 | d) < 0) return fail(Code::InvalidEscape, p);
    v = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c2 << 4) | d);
    return true;
  };
  std::uint32_t cp = 0;
  if (!hex4(cp)) return kFailed;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(Code::LoneLeadingSurrogate, p), kFailed;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A leading surrogate needs a trailing one in the next escape.
    for (char expected : {'\\', 'u'}) {
      if (p == end_) return fail_eof(Code::EofString), kFailed;
      if (*p++ != expected) return fail(Code::UnexpectedEndOfHexEscape, p), kFailed;
    }
    std::uint32_t low = 0;
    if (!hex4(low)) return kFailed;
    if (low < 0xDC00 || low > 0xDFFF) return fail(Code::LoneLeadingSurrogate, p), kFailed;
    cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
  }
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return Escaped{p, out};
}

// `p` is just after the opening quote. The unescaped bytes are appended to
// the string bytes; the output never runs ahead of the input, so a 16-byte
// store at the output stays inside the block while 16 input bytes remain.
[[gnu::always_inline]] inline JsonParser::Cursor JsonParser::parse_string(const char* p, std::uint64_t* n) {
  constexpr Cursor kFailed{nullptr, nullptr};
  char* const start = out_;
  char* out = out_;
  unsigned high = 0;  // some byte has its high bit set: check UTF-8
  for (;;) {
#if defined(__SSE2__)
    while (end_ - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
          _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (mask == 0) {
        high |= hi;
        p += 16;
        out += 16;
        continue;
      }
      unsigned k = static_cast<unsigned>(std::countr_zero(mask));
      high |= hi & ((1u << k) - 1);
      p += k;
      out += k;
      goto special;
    }
#endif
    while (p < end_) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20) goto special;
      high |= c & 0x80;
      *out++ = static_cast<char>(c);
      ++p;
    }
    return fail_eof(Code::EofString), kFailed;
  special:
    char c = *p++;
    if (c == '"') [[likely]]
      break;
    if (c == '\\') {
      Escaped e = parse_escape(p, out);
      if (e.p == nullptr) return kFailed;
      p = e.p;
      out = e.out;
      continue;
    }
    return fail(Code::ControlCharacter, p), kFailed;
  }
  std::uint64_t length = static_cast<std::uint64_t>(out - start);
  if (high != 0 && !is_valid_utf8(std::string_view(start, length))) [[unlikely]]
    return fail(Code::InvalidUnicode, p), kFailed;
  // The string bytes are shorter than the text, itself below 4 GiB: the
  // offset fits 32 bits.
  std::uint64_t offset = static_cast<std::uint64_t>(start - strings_);
  if (length < (std::uint64_t{1} << 24)) [[likely]] {
    *n++ = detail::kTagString | (length << 8) | (offset << 32);
  } else {
    n[0] = detail::kTagStringLong | (offset << 32);
    n[1] = length;
    n += 2;
  }
  out_ = out;
  return Cursor{p, n};
}

JsonSyntaxError JsonParser::syntax_error() const {
  // The reported position: the line of the last byte counted and the bytes
  // since the newline before it.
  std::string_view before(begin_, at_);
  std::size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(begin_, begin_ + line_start, '\n'));
  return JsonSyntaxError{std::string(message_of(code_)), line, at_ - line_start};
}

Result<SerialDocument> JsonParser::run() {
  if (len_ > std::numeric_limits<std::uint32_t>::max()) {
    NPU_BAIL("JSON text of {} bytes is too long to parse: the limit is 4294967295 bytes", len_);
  }
  const std::size_t capacity = len_ + 2 * (kMaxDepth + 1) + 8;  // see the file comment
  SerialDocument doc;
  doc.words_ = allocate_block<std::uint64_t>(capacity);
  doc.strings_ = allocate_block<char>(len_ + 1);
  strings_ = out_ = doc.strings_.get();

  std::uint64_t* const words = doc.words_.get();
  std::uint64_t* n = words;  // the next free word
  const char* p = begin_;
  const char* const end = end_;

  Frame stack[kMaxDepth];
  std::size_t depth = 0;  // open arrays and objects
  std::uint64_t* top = nullptr;
  std::uint64_t count = 0;  // elements of `top` so far
  bool in_object = false;
  std::uint64_t number = 0;
  unsigned digits = 0;

#define NPU_JSON_FAIL(expr) \
  do {                      \
    (void)(expr);           \
    goto failed;            \
  } while (false)

  p = skip_ws(p);
  if (p == end) NPU_JSON_FAIL(fail_eof(Code::EofValue));

value:  // p < end, at the first byte of a value
  switch (*p) {
    case '[':
    case '{': {
      if (depth == kMaxDepth) NPU_JSON_FAIL(fail_at(Code::RecursionLimit, p));
      bool object = *p == '{';
      if (depth > 0) stack[depth - 1].count = count;
      stack[depth++] = Frame{n, 0, object};
      top = n;
      n += 2;
      count = 0;
      in_object = object;
      p = skip_ws(p + 1);
      if (p == end) NPU_JSON_FAIL(fail_eof(object ? Code::EofObject : Code::EofList));
      if (*p == (object ? '}' : ']')) {
        ++p;
        goto close;
      }
      if (!object) goto value;
      if (*p != '"') NPU_JSON_FAIL(fail_at(Code::KeyMustBeString, p));
      goto key;
    }
    case '"': {
      Cursor c = parse_string(p + 1, n);
      if (c.p == nullptr) goto failed;
      p = c.p;
      n = c.n;
      goto after_value;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      if (end - p >= 8 && (digits = fast_unsigned(p, number)) != 0) {
        p += digits;
        put_unsigned(n, number);
        goto after_value;
      }
      goto number;
    case '-':
      if (end - p >= 9 && (digits = fast_unsigned(p + 1, number)) != 0 && number != 0) {
        p += 1 + digits;
        put_signed(n, -static_cast<std::int64_t>(number));
        goto after_value;
      }
      goto number;
    case 'n':
      if (end - p >= 4 && load32(p) == load32("null")) {
        p += 4;
        *n++ = detail::kTagNull;
        goto after_value;
      }
      NPU_JSON_FAIL(literal_error(p, "null"));
    case 't':
      if (end - p >= 4 && load32(p) == load32("true")) {
        p += 4;
        *n++ = detail::kTagTrue;
        goto after_value;
      }
      NPU_JSON_FAIL(literal_error(p, "true"));
    case 'f':
      if (end - p >= 5 && load32(p + 1) == load32("alse")) {
        p += 5;
        *n++ = detail::kTagFalse;
        goto after_value;
      }
      NPU_JSON_FAIL(literal_error(p, "false"));
    default:
      NPU_JSON_FAIL(fail_at(Code::ExpectedValue, p));
  }

number: {  // p at '-' or a digit
  Cursor c = parse_number(p, n);
  if (c.p == nullptr) goto failed;
  p = c.p;
  n = c.n;
  goto after_value;
}

key: {  // p at the opening quote of a key
  Cursor c = parse_string(p + 1, n);
  if (c.p == nullptr) goto failed;
  p = c.p;
  n = c.n;
}
  if (p < end && *p == ':') [[likely]] {
    ++p;
  } else {
    p = skip_ws(p);
    if (p == end) NPU_JSON_FAIL(fail_eof(Code::EofObject));
    if (*p != ':') NPU_JSON_FAIL(fail_at(Code::ExpectedColon, p));
    ++p;
  }
  p = skip_ws(p);
  if (p == end) NPU_JSON_FAIL(fail_eof(Code::EofValue));
  goto value;

after_value:
  if (depth == 0) goto done;
  ++count;
  if (!in_object) {
    // The hot path of tensor data: runs of ",<digits>".
    while (end - p >= 9 && *p == ',') {
      if ((digits = short_unsigned(p + 1, number)) != 0) {
        p += 1 + digits;
        *n++ = detail::kTagUnsignedSmall | (number << 8);
      } else if ((digits = fast_unsigned(p + 1, number)) != 0) {
        p += 1 + digits;
        put_unsigned(n, number);
      } else {
        break;
      }
      ++count;
    }
    p = skip_ws(p);
    if (p == end) NPU_JSON_FAIL(fail_eof(Code::EofList));
    if (*p == ',') {
      p = skip_ws(p + 1);
      if (p == end) NPU_JSON_FAIL(fail_eof(Code::EofValue));
      if (*p == ']') NPU_JSON_FAIL(fail_at(Code::TrailingComma, p));
      goto value;
    }
    if (*p == ']') {
      ++p;
      goto close;
    }
    NPU_JSON_FAIL(fail_at(Code::ExpectedListCommaOrEnd, p));
  }
  p = skip_ws(p);
  if (p == end) NPU_JSON_FAIL(fail_eof(Code::EofObject));
  if (*p == ',') {
    p = skip_ws(p + 1);
    if (p == end) NPU_JSON_FAIL(fail_eof(Code::EofValue));
    if (*p == '"') goto key;
    NPU_JSON_FAIL(fail_at(*p == '}' ? Code::TrailingComma : Code::KeyMustBeString, p));
  }
  if (*p == '}') {
    ++p;
    goto close;
  }
  NPU_JSON_FAIL(fail_at(Code::ExpectedObjectCommaOrEnd, p));

close:  // the container `top` has just ended
  top[0] = (in_object ? detail::kTagObject : detail::kTagArray) | (count << 8);
  top[1] = static_cast<std::uint64_t>(n - top);
  --depth;
  if (depth > 0) {
    const Frame& f = stack[depth - 1];
    top = f.node;
    count = f.count;
    in_object = f.object;
  }
  goto after_value;

done:
  p = skip_ws(p);
  if (p != end) NPU_JSON_FAIL(fail_at(Code::TrailingCharacters, p));
#undef NPU_JSON_FAIL
  {
    auto used = static_cast<std::size_t>(n - words);
    NPU_ASSERT(used <= capacity, "used <= capacity");
    doc.word_count_ = used;
    doc.string_bytes_ = static_cast<std::size_t>(out_ - strings_);
    shrink_block(doc.words_, used, capacity);
    shrink_block(doc.strings_, doc.string_bytes_, len_ + 1);
    return doc;
  }

failed:
  JsonSyntaxError error = syntax_error();
  std::string text = error.text();
  return Unexpected(Error::with_payload(std::move(text), std::move(error)));
}

Result<SerialDocument> parse_json(std::string_view text) { return JsonParser(text).run(); }

std::string JsonSyntaxError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::string_view serial_kind_name(SerialKind kind) {
  switch (kind) {
    case SerialKind::Null: return "null";
    case SerialKind::Bool: return "boolean";
    case SerialKind::Unsigned: return "unsigned integer";
    case SerialKind::Signed: return "signed integer";
    case SerialKind::Float: return "float";
    case SerialKind::String: return "string";
    case SerialKind::Array: return "array";
    case SerialKind::Object: return "object";
  }
  unreachable("serial kind");
}

void detail::serial_kind_mismatch(SerialKind expected, SerialKind actual) {
  panic(fmt::format("serial value is {}, not {}", serial_kind_name(actual), serial_kind_name(expected)));
}

void detail::BlockDeleter::operator()(void* p) const noexcept {
  if (mapped_bytes != 0) {
    unmap_block(p, mapped_bytes);
  } else {
    std::free(p);
  }
}

namespace {
constexpr std::uint64_t kNullWord = detail::kTagNull;
}  // namespace

SerialValue SerialDocument::root() const {
  if (!words_) return SerialValue(&kNullWord, "");
  return SerialValue(words_.get(), strings_.get());
}

SerialDocument::SerialDocument(const SerialDocument& other) { *this = other; }

SerialDocument& SerialDocument::operator=(const SerialDocument& other) {
  if (this == &other) return *this;
  if (!other.words_) {
    words_.reset();
    strings_.reset();
    word_count_ = string_bytes_ = 0;
    return *this;
  }
  auto words = allocate_block<std::uint64_t>(other.word_count_);
  auto strings = allocate_block<char>(other.string_bytes_ + 1);
  std::memcpy(words.get(), other.words_.get(), other.word_count_ * sizeof(std::uint64_t));
  std::memcpy(strings.get(), other.strings_.get(), other.string_bytes_);
  words_ = std::move(words);
  strings_ = std::move(strings);
  word_count_ = other.word_count_;
  string_bytes_ = other.string_bytes_;
  return *this;
}

std::optional<SerialValue> SerialValue::find(std::string_view key) const {
  std::optional<SerialValue> found;
  if (tag() != detail::kTagObject) return found;
  const std::uint64_t* end = word_ + word_[1];
  for (const std::uint64_t* w = word_ + 2; w != end;) {
    const std::uint64_t* value = detail::skip_value(w);
    if (detail::same_bytes(detail::string_at(w, strings_), key)) found = SerialValue(value, strings_);
    w = detail::skip_value(value);
  }
  return found;
}

std::size_t SerialValue::leading_bytes(std::uint8_t* out) const {
  if (tag() != detail::kTagArray) return 0;
  const std::size_t count = *word_ >> 8;
  const std::uint64_t* const w = word_ + 2;
  // A byte element is one word: its tag and a value below 256.
  constexpr std::uint64_t kNotByte = ~std::uint64_t{0xFF00};
  std::size_t i = 0;
  // Eight words at a time while all eight are bytes. Word i + 7 lies inside
  // the array's subtree: words 0 to i - 1 are i one-word elements, and the
  // elements i to i + 7 take at least eight words.
  for (; count - i >= 8; i += 8) {
    std::uint64_t bad = 0;
    for (std::size_t k = 0; k < 8; ++k) bad |= (w[i + k] ^ detail::kTagUnsignedSmall) & kNotByte;
    if (bad != 0) break;
    for (std::size_t k = 0; k < 8; ++k) out[i + k] = static_cast<std::uint8_t>(w[i + k] >> 8);
  }
  for (; i < count; ++i) {
    if (((w[i] ^ detail::kTagUnsignedSmall) & kNotByte) != 0) break;
    out[i] = static_cast<std::uint8_t>(w[i] >> 8);
  }
  return i;
}

void SerialValue::find_each(std::span<const std::string_view> keys, std::optional<SerialValue>* found) const {
  const std::uint64_t* const word = word_;  // `found` may hold this very value
  const char* const strings = strings_;
  const std::size_t n = keys.size();
  for (std::size_t i = 0; i < n; ++i) found[i].reset();
  if (detail::tag_of(word) != detail::kTagObject || n == 0) return;
  std::size_t expected = 0;  // the key after the last one matched
  const std::uint64_t* end = word + word[1];
  for (const std::uint64_t* w = word + 2; w != end;) {
    std::string_view key = detail::string_at(w, strings);
    const std::uint64_t* value = detail::skip_value(w);
    std::size_t i = expected;
    for (std::size_t tried = 0; tried < n; ++tried) {
      if (detail::same_bytes(keys[i], key)) {
        found[i] = SerialValue(value, strings);
        expected = i + 1 == n ? 0 : i + 1;
        break;
      }
      i = i + 1 == n ? 0 : i + 1;
    }
    w = detail::skip_value(value);
  }
}

}  // namespace npu::base
