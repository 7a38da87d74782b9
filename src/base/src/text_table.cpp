/*
 * Lays out rows of text cells as a bordered table for fixed-width output. Rows are collected in
 * the order they are added. render() then works in two passes: it splits the cells into lines and
 * measures the columns, then writes borders and padded lines from those widths. It leaves the
 * table unchanged, so the same rows can be rendered in several styles.
 */
#include "npu/base/text_table.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace npu::base {

TableStyle TableStyle::box() {
  return TableStyle{
      .top = {"┌", "┬", "┐", "─"},
      .separator = {"├", "┼", "┤", "─"},
      .bottom = {"└", "┴", "┘", "─"},
      .content = {"│", "│", "│", ""},
      .row_separators = true,
  };
}

TableStyle TableStyle::simple() {
  return TableStyle{
      .top = {"+", "+", "+", "-"},
      .separator = {"+", "+", "+", "-"},
      .bottom = {"+", "+", "+", "-"},
      .content = {"|", "|", "|", ""},
      .row_separators = true,
  };
}

TableStyle TableStyle::blank() {
  return TableStyle{
      .top = {" ", " ", " ", " "},
      .separator = {" ", " ", " ", " "},
      .bottom = {" ", " ", " ", " "},
      .content = {" ", " ", " ", ""},
      .row_separators = true,
  };
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" has two bytes and counts
// as one. Wide and combining characters also count as one each.
std::size_t text_width(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view align_word(CellAlign align) {
  switch (align) {
    case CellAlign::Left:
      return "left";
    case CellAlign::Right:
      return "right";
    case CellAlign::Center:
      return "center";
  }
  return "left";
}

void TextTable::add_row(std::vector<std::string> cells) {
  Row row;
  row.reserve(cells.size());
  for (auto& text : cells) row.push_back(TableCell{std::move(text), CellAlign::Left});
  rows_.push_back(std::move(row));
}

void TextTable::add_cells(Row cells) { rows_.push_back(std::move(cells)); }

namespace {

// The result holds at least one line: empty text gives one empty line, and "a\n" gives "a" and an
// empty line. The lines are views into the text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

void append_repeated(std::string& out, std::string_view piece, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out += piece;
}

}  // namespace

std::string TextTable::render(const TableStyle& style) const {
  std::size_t columns = 0;
  for (const auto& row : rows_) columns = std::max(columns, row.size());

  // Lines of every cell, and the width of every column.
  std::vector<std::vector<std::vector<std::string_view>>> cells(rows_.size());
  std::vector<std::vector<CellAlign>> aligns(rows_.size());
  std::vector<std::size_t> widths(columns, 0);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    cells[r].resize(columns);
    aligns[r].assign(columns, CellAlign::Left);
    for (std::size_t c = 0; c < columns; ++c) {
      // A row shorter than the widest one is filled up with empty, left-aligned cells.
      std::string_view text = c < rows_[r].size() ? std::string_view(rows_[r][c].text) : std::string_view();
      if (c < rows_[r].size()) aligns[r][c] = rows_[r][c].align;
      cells[r][c] = split_lines(text);
      for (std::string_view line : cells[r][c]) widths[c] = std::max(widths[c], text_width(line));
    }
  }

  std::string out;
  auto border = [&](const TableBorder& b) {
    // The line break goes before each border but the first, so the result does not end in one.
    if (!out.empty()) out += '\n';
    out += b.left;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out += b.junction;
      // The extra two cover the blank on either side of the cell text.
      append_repeated(out, b.line, widths[c] + 2);
    }
    out += b.right;
  };

  border(style.top);
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0 && style.row_separators) border(style.separator);
    std::size_t height = 1;
    for (const auto& cell : cells[r]) height = std::max(height, cell.size());
    for (std::size_t l = 0; l < height; ++l) {
      out += '\n';
      out += style.content.left;
      for (std::size_t c = 0; c < columns; ++c) {
        if (c > 0) out += style.content.junction;
        std::string_view line = l < cells[r][c].size() ? cells[r][c][l] : std::string_view();
        // This cannot wrap below zero, as the column width is the maximum over these same lines.
        const std::size_t room = widths[c] - text_width(line);
        std::size_t before = 0;
        if (aligns[r][c] == CellAlign::Right) before = room;
        // An odd blank goes to the right: with room 3, before is 1, which gives 2 blanks on the
        // left and 3 on the right, margins included.
        if (aligns[r][c] == CellAlign::Center) before = room / 2;
        append_repeated(out, " ", before + 1);
        out += line;
        append_repeated(out, " ", room - before + 1);
      }
      out += style.content.right;
    }
  }
  border(style.bottom);
  return out;
}

}  // namespace npu::base
