// The pieces of the Graphviz dumps: label escaping, a text table rendered as
// an HTML-like TABLE label (the same record the box printer renders), the
// plaintext node statement carrying such a label, and the hash that colours
// operator nodes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "npu/base/display.hpp"
#include "npu/base/text_table.hpp"

namespace npu::base {

// For HTML-like labels: "<", ">" and "&" become entities, a line feed
// becomes "<BR ALIGN='left'/>"; everything else, quotes included, is copied.
std::string escape_html_label(std::string_view text);
void append_html_label(std::string& out, std::string_view text);

// For quoted labels: a line feed becomes "\l" (a left-aligned line), "{",
// "}" and '"' get a backslash before them, so the text stays one DOT string.
std::string escape_graphviz_label(std::string_view text);
void append_graphviz_label(std::string& out, std::string_view text);

// "<TABLE BORDER='0' CELLBORDER='1' CELLSPACING='0'>", then per row "<TR>\n",
// per cell "<TD ALIGN='<align>'>" + escaped text + "</TD>\n", "</TR>\n", and
// "</TABLE>". Column spans and separators are not drawn.
std::string table_to_html_label(TextTable table);

// A plaintext node; `label` is written as it is (an HTML-like label brings
// its own "<" and ">"). Text form:
//   <name> [label=<label> shape="plaintext"];\n
struct GraphvizNode {
  std::string name;
  std::string label;
  NPU_DISPLAY_HOOK(GraphvizNode)
};

// Appends n in decimal (the node ids, ports and spans of the writers).
void append_decimal(std::string& out, std::uint64_t n);
// The number of decimal digits of `n` (1 for 0).
std::size_t decimal_length(std::uint64_t n);
// Writes the `len` (`decimal_length(n)`) digits of `n` from `to` on.
void write_decimal_digits(char* to, std::uint64_t n, std::size_t len);

// SipHash-1-3 with both keys 0 of the little-endian bytes of `words`.
std::uint64_t siphash13(std::span<const std::uint64_t> words);

}  // namespace npu::base
