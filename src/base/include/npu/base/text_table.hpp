// The text-table printer: every table of box text comes from here.
//
// A table is a list of rows, each a list of cells; a cell may hold several
// lines. Columns are as wide as their widest line (counted in code points)
// plus one blank of padding on each side; a cell is left-aligned unless it
// says otherwise (right or center, the odd blank going right). A style
// names the pieces of the frame:
//
//   ┌───┬───┐   top:     left, junction, right, line
//   │ a │ b │   content: left, junction, right
//   ├───┼───┤   between rows (when `row_separators`)
//   │ c │ d │
//   └───┴───┘   bottom
//
// Rendered lines are joined by "\n", without a final line break.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace npu::base {

struct TableBorder {
  std::string_view left;
  std::string_view junction;
  std::string_view right;
  std::string_view line;
};

struct TableStyle {
  TableBorder top;
  TableBorder separator;
  TableBorder bottom;
  // The vertical pieces of content lines; `line` is unused.
  TableBorder content;
  bool row_separators = true;

  // Box-drawing characters: ┌ ┬ ┐ ├ ┼ ┤ └ ┴ ┘ ─ │.
  static TableStyle box();
  // "+" at every corner, junction and crossing, "|" and "-" for the lines,
  // a rule between every two rows.
  static TableStyle simple();
  // Every border and junction piece a blank.
  static TableStyle blank();
};

enum class CellAlign { Left, Right, Center };

// "left", "right" or "center".
std::string_view align_word(CellAlign align);

struct TableCell {
  std::string text;
  CellAlign align = CellAlign::Left;
};

class TextTable {
 public:
  using Row = std::vector<TableCell>;
  TextTable() = default;
  // A row of cells; rows with fewer cells than the widest row are filled with
  // empty cells. The texts alone are left-aligned cells.
  void add_row(std::vector<std::string> cells);
  void add_cells(Row cells);
  std::size_t rows() const { return rows_.size(); }
  const std::vector<Row>& row_cells() const { return rows_; }

  std::string render(const TableStyle& style) const;

 private:
  std::vector<Row> rows_;
};

// The number of code points of a text (bytes that are not UTF-8 continuation
// bytes).
std::size_t text_width(std::string_view text);

}  // namespace npu::base
