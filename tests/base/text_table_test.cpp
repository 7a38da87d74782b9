/*
 * Compares whole rendered tables under the box, simple and blank styles. Rows are added first and
 * the style is chosen only at render, whose lines all have the same width and end without a final
 * line break. A column is as wide as the widest line of its cells, plus a blank on each side.
 */
#include "npu/base/text_table.hpp"

#include <gtest/gtest.h>

namespace npu::base {
namespace {

TEST(TextTable, BoxStyleSizesColumnsByTheWidestLine) {
  TextTable t;
  t.add_row({"W", "Ho"});
  t.add_row({"16", "3"});
  EXPECT_EQ(t.render(TableStyle::box()),
            "┌────┬────┐\n"
            "│ W  │ Ho │\n"
            "├────┼────┤\n"
            "│ 16 │ 3  │\n"
            "└────┴────┘");
}

TEST(TextTable, SimpleStyleUsesPlusPipeAndDash) {
  TextTable t;
  t.add_row({"VectorOps", ""});
  // The line break that ends this cell opens a second, empty line, so the row is two lines high.
  t.add_row({"#0", "%1 = %0\n"});
  EXPECT_EQ(t.render(TableStyle::simple()),
            "+-----------+---------+\n"
            "| VectorOps |         |\n"
            "+-----------+---------+\n"
            "| #0        | %1 = %0 |\n"
            "|           |         |\n"
            "+-----------+---------+");
}

TEST(TextTable, MultiLineCellsAndShortRows) {
  TextTable t;
  t.add_row({"a\nbcd", "x"});
  t.add_row({"e"});
  EXPECT_EQ(t.render(TableStyle::box()),
            "┌─────┬───┐\n"
            "│ a   │ x │\n"
            "│ bcd │   │\n"
            "├─────┼───┤\n"
            "│ e   │   │\n"
            "└─────┴───┘");
}

TEST(TextTable, WidthCountsCodePointsSoTablesNest) {
  TextTable inner;
  inner.add_row({"C"});
  TextTable outer;
  outer.add_row({inner.render(TableStyle::box())});
  EXPECT_EQ(outer.render(TableStyle::blank()),
            "         \n"
            "  ┌───┐  \n"
            "  │ C │  \n"
            "  └───┘  \n"
            "         ");
  // Each of these characters takes three bytes in UTF-8, so counting bytes would give 9.
  EXPECT_EQ(text_width("┌─┐"), 3u);
}

TEST(TextTable, CellsAlignRightOrCenterTheOddBlankGoingRight) {
  TextTable t;
  t.add_row({"wide!", "wide!", "wide!"});
  // "bc" leaves three blanks in a column of five: one goes left, two go right.
  t.add_cells({{"a", CellAlign::Right}, {"bc", CellAlign::Center}, {"d", CellAlign::Left}});
  EXPECT_EQ(t.render(TableStyle::box()),
            "┌───────┬───────┬───────┐\n"
            "│ wide! │ wide! │ wide! │\n"
            "├───────┼───────┼───────┤\n"
            "│     a │  bc   │ d     │\n"
            "└───────┴───────┴───────┘");
}

TEST(TextTable, EmptyTableIsItsFrame) {
  TextTable t;
  EXPECT_EQ(t.render(TableStyle::box()), "┌┐\n└┘");
  TextTable empty_cell;
  empty_cell.add_row({});
  EXPECT_EQ(empty_cell.render(TableStyle::box()), "┌┐\n││\n└┘");
}

}  // namespace
}  // namespace npu::base
