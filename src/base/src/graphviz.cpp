/*
 * Builds pieces of Graphviz DOT text, and adds a decimal writer for unsigned integers and a 64-bit
 * SipHash over words. Both label escapings run through one single-pass scanner, driven by a byte
 * table and a replacement callback, and append to the caller's string; the variants that return a
 * string wrap them. A table becomes an HTML label whose cell texts take the same HTML escaping. No
 * state is kept between calls.
 */
#include "npu/base/graphviz.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace npu::base {

namespace {

// The characters an escaping replaces, by their byte.
using Marks = std::array<bool, 256>;

// The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes where char is
// signed.
constexpr Marks marks_of(std::string_view chars) {
  Marks marks{};
  for (char c : chars) marks[static_cast<unsigned char>(c)] = true;
  return marks;
}

// Appends `text`, each character `marked` names replaced by what
// `replacement` gives for it; the runs between such characters are copied
// whole.
template <class Replacement>
void append_escaped(std::string& out, std::string_view text, const Marks& marked, Replacement&& replacement) {
  // `run` is where the text not yet copied starts. For "a<b" in an HTML label, i = 1 appends "a"
  // and the entity and moves `run` to 2; the append after the loop adds "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!marked[static_cast<unsigned char>(text[i])]) continue;
    out.append(text.data() + run, i - run);
    out += replacement(text[i]);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace

void append_html_label(std::string& out, std::string_view text) {
  // The marks and the switch must name the same characters: a marked one without a case would take
  // the empty default and vanish from the output. Input that already holds "&lt;" comes out as
  // "&amp;lt;".
  static constexpr Marks kMarks = marks_of("<>&\n");
  append_escaped(out, text, kMarks, [](char c) -> std::string_view {
    switch (c) {
      case '<':
        return "&lt;";
      case '>':
        return "&gt;";
      case '&':
        return "&amp;";
      case '\n':
        return "<BR ALIGN='left'/>";
      default:
        return {};
    }
  });
}

std::string escape_html_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html_label(out, text);
  return out;
}

std::string escape_graphviz_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_graphviz_label(out, text);
  return out;
}

void append_graphviz_label(std::string& out, std::string_view text) {
  static constexpr Marks kMarks = marks_of("\n{}\"");
  append_escaped(out, text, kMarks, [](char c) -> std::string_view {
    switch (c) {
      case '\n':
        // A backslash and an l in the output: DOT's line break that left-justifies the line it
        // ends.
        return "\\l";
      case '{':
        return "\\{";
      case '}':
        return "\\}";
      case '"':
        return "\\\"";
      default:
        return {};
    }
  });
}

std::string table_to_html_label(TextTable table) {
  std::string out = "<TABLE BORDER='0' CELLBORDER='1' CELLSPACING='0'>";
  for (const auto& row : table.row_cells()) {
    out += "<TR>\n";
    for (const auto& cell : row) {
      out += "<TD ALIGN='";
      out += align_word(cell.align);
      out += "'>";
      // Just the cell text is escaped, since the tags around it must reach Graphviz as markup.
      append_html_label(out, cell.text);
      out += "</TD>\n";
    }
    out += "</TR>\n";
  }
  out += "</TABLE>";
  return out;
}

// The number of decimal digits of `n`: from its bit length, which leaves
// one power of ten to compare with (powers from 10 up are even, so `n | 1`
// compares as `n` and 0 counts one digit).
std::size_t decimal_length(std::uint64_t n) {
  static constexpr std::uint64_t kPowers[20] = {1ULL,
                                                10ULL,
                                                100ULL,
                                                1000ULL,
                                                10000ULL,
                                                100000ULL,
                                                1000000ULL,
                                                10000000ULL,
                                                100000000ULL,
                                                1000000000ULL,
                                                10000000000ULL,
                                                100000000000ULL,
                                                1000000000000ULL,
                                                10000000000000ULL,
                                                100000000000000ULL,
                                                1000000000000000ULL,
                                                10000000000000000ULL,
                                                100000000000000000ULL,
                                                1000000000000000000ULL,
                                                10000000000000000000ULL};
  const std::uint64_t m = n | 1;
  // 1233 / 4096 is just above log10(2): t is floor(log10(m)) or one more, at most 19.
  const std::size_t t = (static_cast<std::size_t>(std::bit_width(m)) * 1233) >> 12;
  // Both 999 and 1000 have bit width 10, so t = 3; the comparison with 1000 then gives 3 and 4
  // digits. Width 64 gives t = 19, the last index of the table.
  return t + (m >= kPowers[t]);
}

// Two digits at a time.
void write_decimal_digits(char* to, std::uint64_t n, std::size_t len) {
  static constexpr char kPairs[201] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // Filling starts at the right end, so `len` must equal decimal_length(n) for the first digit to
  // land on `to`. 12345 with length 5 writes "45", "23", then "1".
  char* at = to + len;
  for (; n >= 100; n /= 100) {
    at -= 2;
    std::memcpy(at, kPairs + 2 * (n % 100), 2);
  }
  if (n >= 10) {
    at -= 2;
    std::memcpy(at, kPairs + 2 * n, 2);
  } else {
    *--at = static_cast<char>('0' + n);
  }
}

void append_decimal(std::string& out, std::uint64_t n) {
  // The largest 64-bit value has 20 digits; no terminator is written, so the length goes along to
  // append.
  char digits[20];
  const std::size_t len = decimal_length(n);
  write_decimal_digits(digits, n, len);
  out.append(digits, len);
}

void npu_display(std::string& out, const GraphvizNode& node) {
  // Name and label are written as given, so the label must already carry its quotes or angle
  // brackets.
  out += node.name;
  out += " [label=";
  out += node.label;
  out += " shape=\"plaintext\"];\n";
}

namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  // Each statement uses results of earlier ones, so reordering them changes the hash.
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    // The word enters v3 before the round and v0 after it; one round per word is the 1 in the
    // function's name.
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash13(std::span<const std::uint64_t> words) {
  // Keys 0 leave the initial state as it is. Whole 8-byte words only: the
  // final block holds just the length byte.
  SipState s;
  for (std::uint64_t w : words) s.compress(w);
  const std::uint64_t length = static_cast<std::uint64_t>(words.size()) * 8U;
  // The byte count modulo 256 sits in the top byte: 3 words give 24, so the block is 0x18 shifted
  // left by 56.
  s.compress((length & 0xFFU) << 56);
  // Sets the finalization apart from the compression before it; the three rounds that follow are
  // the 3 in the name.
  s.v2 ^= 0xFFU;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace npu::base
