/*
 * Checks the Graphviz source made from labels, tables and node statements, and the decimal digits
 * appended for unsigned integers. Expected texts are written out in full, except for the integers,
 * which are compared with the standard library's text.
 */
#include "npu/base/graphviz.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/display.hpp"

namespace npu::base {
namespace {

TEST(GraphvizLabels, HtmlEscapingKeepsQuotesAndBreaksLinesLeftAligned) {
  EXPECT_EQ(escape_html_label("a<b>&c"), "a&lt;b&gt;&amp;c");
  EXPECT_EQ(escape_html_label("x\ny"), "x<BR ALIGN='left'/>y");
  EXPECT_EQ(escape_html_label("'q' \"q\""), "'q' \"q\"");
}

TEST(GraphvizLabels, QuotedEscapingKeepsTheLabelOneString) {
  // The newline becomes \l, which ends a left-aligned line in Graphviz. Braces and double quotes
  // each gain one backslash, and angle brackets stay as they are.
  EXPECT_EQ(escape_graphviz_label("a\nb{c}\"d\"<e>"), "a\\lb\\{c\\}\\\"d\\\"<e>");
}

TEST(GraphvizLabels, TablesRenderAsHtmlTables) {
  EXPECT_EQ(table_to_html_label(TextTable()),
            "<TABLE BORDER='0' CELLBORDER='1' CELLSPACING='0'></TABLE>");
  TextTable one;
  one.add_cells({{"a", CellAlign::Left}, {"b<", CellAlign::Center}});
  EXPECT_EQ(table_to_html_label(one),
            "<TABLE BORDER='0' CELLBORDER='1' CELLSPACING='0'><TR>\n"
            "<TD ALIGN='left'>a</TD>\n"
            "<TD ALIGN='center'>b&lt;</TD>\n"
            "</TR>\n</TABLE>");
  TextTable rows;
  rows.add_row({"x\ny"});
  rows.add_cells({{"1", CellAlign::Right}});
  EXPECT_EQ(table_to_html_label(rows),
            "<TABLE BORDER='0' CELLBORDER='1' CELLSPACING='0'><TR>\n"
            "<TD ALIGN='left'>x<BR ALIGN='left'/>y</TD>\n</TR>\n"
            "<TR>\n<TD ALIGN='right'>1</TD>\n</TR>\n</TABLE>");
}

TEST(GraphvizLabels, DecimalsAtEveryLength) {
  // Each power of ten and its neighbours, 0 and the largest value: the
  // digits and their count agree with the standard text.
  std::vector<std::uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1};
  // The loop ends from inside because p *= 10 would wrap after 10^19, the last power tried. There
  // 2 * p - 1 wraps to 1553255926290448383, which is still a valid sample.
  for (std::uint64_t p = 1;; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1, 2 * p - 1});
    if (p > UINT64_MAX / 10) break;
  }
  for (const std::uint64_t n : values) {
    SCOPED_TRACE(n);
    // The leading x shows that digits are appended and earlier text is kept.
    std::string out = "x";
    append_decimal(out, n);
    EXPECT_EQ(out, "x" + std::to_string(n));
    EXPECT_EQ(decimal_length(n), std::to_string(n).size());
  }
}

TEST(GraphvizLabels, NodeStatement) {
  // The label goes out unchanged, so the caller supplies its delimiters, here the angle brackets.
  EXPECT_EQ(display_string(GraphvizNode{"node_a", "<x>"}), "node_a [label=<x> shape=\"plaintext\"];\n");
}

}  // namespace
}  // namespace npu::base
