#include "npu/base/graphviz.hpp"

#include <array>
#include <bit>
#include <utility>

#include <fmt/format.h>

namespace npu::base {

namespace {

// The characters an escaping replaces, by their byte.
using Marks = std::array<bool, 256>;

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
      append_html_label(out, cell.text);
      out += "</TD>\n";
    }
    out += "</TR>\n";
  }
  out += "</TABLE>";
  return out;
}

void append_decimal(std::string& out, std::uint64_t n) {
  const fmt::format_int digits(n);
  out.append(digits.data(), digits.size());
}

void npu_display(std::string& out, const GraphvizNode& node) {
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
  s.compress((length & 0xFFU) << 56);
  s.v2 ^= 0xFFU;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace npu::base
