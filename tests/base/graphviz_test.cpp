#include "npu/base/graphviz.hpp"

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

TEST(GraphvizLabels, NodeStatement) {
  EXPECT_EQ(display_string(GraphvizNode{"node_a", "<x>"}), "node_a [label=<x> shape=\"plaintext\"];\n");
}

}  // namespace
}  // namespace npu::base
