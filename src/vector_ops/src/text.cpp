// The text forms of vector-op programs and their instruction table.
#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/base/display.hpp"
#include "npu/base/float_text.hpp"
#include "npu/vector_ops/vector_ops.hpp"

namespace npu::vector_ops {

void npu_display(std::string& out, const DefId& id) {
  out += '%';
  out += std::to_string(id.value);
}

void npu_display(std::string& out, const Operand& operand) {
  // The generic lambda is compiled once per alternative and `if constexpr` picks the form: a
  // tensor 5 prints as `%5`, an integer constant 5 as `i5`, and a float constant as `f` followed
  // by its display text. The last `else` takes whatever is neither a tensor nor a `ConstFloat`.
  operand.visit([&](const auto& o) {
    using O = std::remove_cvref_t<decltype(o)>;
    if constexpr (std::is_same_v<O, Operand::Tensor>) {
      npu_display(out, o.value);
    } else if constexpr (std::is_same_v<O, ConstFloat>) {
      out += 'f';
      base::append_display_float(out, o.inner);
    } else {
      out += 'i';
      out += std::to_string(o.value);
    }
  });
}

void npu_display(std::string& out, const ReduceAxes& axes) {
  axes.visit([&](const auto& a) {
    // Only the first letter tells the two kinds of axes apart. Each axis is followed by a space,
    // the last one too, so a list without axes gives `t[]` or `p[]`, while a filled one ends in a
    // space before the bracket.
    out += std::is_same_v<std::remove_cvref_t<decltype(a)>, ReduceAxes::Tag> ? "t[" : "p[";
    for (const auto& axis : a.value) {
      base::display_fmt(out, axis);
      out += ' ';
    }
    out += ']';
  });
}

void npu_display(std::string& out, const ConversionKind& conversion) {
  conversion.visit([&](const auto& c) {
    // The number is the integer width in both directions: a width of 16 gives `to_f16` for
    // `FxpToFp` and `to_i16` otherwise.
    out += std::is_same_v<std::remove_cvref_t<decltype(c)>, ConversionKind::FxpToFp> ? "to_f" : "to_i";
    out += std::to_string(c.int_width);
  });
}

void npu_display(std::string& out, const Condition& condition) {
  npu_display(out, condition.lhs);
  out += ' ';
  out += symbol(condition.op);
  out += ' ';
  npu_display(out, condition.rhs);
}

namespace {

void indent(std::string& out, std::size_t level) { out.append(4 * level, ' '); }

// Writes a side one level deeper than its branch: first the instructions, then the result
// expression on a line of its own without a `%n = ` prefix. `side.expr` is dereferenced unchecked,
// so it must be set.
void append_side(std::string& out, const BranchInsts& side, std::size_t level) {
  for (const Instruction& inst : side.insts) append_instruction(out, inst, level + 1);
  indent(out, level + 1);
  append_expr(out, *side.expr, level + 1);
  out += '\n';
}

}  // namespace

// Writes neither the indentation before the expression nor a line feed after it; the caller adds
// both. `level` is that of the line the expression starts on and matters only to a branch, whose
// further lines are indented from it. Nested branches recurse through `append_side`.
void append_expr(std::string& out, const Expr& expr, std::size_t level) {
  expr.visit([&](const auto& e) {
    using E = std::remove_cvref_t<decltype(e)>;
    if constexpr (std::is_same_v<E, Expr::Identity>) {
      npu_display(out, e.value);
    } else if constexpr (std::is_same_v<E, Unary>) {
      out += symbol(e.op);
      out += ' ';
      npu_display(out, e.operand);
    } else if constexpr (std::is_same_v<E, Binary>) {
      npu_display(out, e.lhs);
      out += ' ';
      out += symbol(e.op);
      out += ' ';
      npu_display(out, e.rhs);
    } else if constexpr (std::is_same_v<E, Reduce>) {
      out += symbol(e.op);
      out += ' ';
      npu_display(out, e.axes);
      out += ' ';
      npu_display(out, e.operand);
    } else if constexpr (std::is_same_v<E, Branch>) {
      out += "if ";
      npu_display(out, e.condition);
      out += " {\n";
      append_side(out, e.true_branch, level);
      indent(out, level);
      out += "}\n";
      indent(out, level);
      out += "else {\n";
      append_side(out, e.false_branch, level);
      indent(out, level);
      // No line feed here, since `append_instruction` or an enclosing `append_side` ends the line.
      out += '}';
    } else if constexpr (std::is_same_v<E, Conversion>) {
      npu_display(out, e.operand);
      out += ' ';
      npu_display(out, e.conversion);
    } else {
      // Makes a new alternative of `Expr` fail to compile here instead of being printed as a mock
      // cast.
      static_assert(std::is_same_v<E, MockCast>);
      npu_display(out, e.operand);
      out += ' ';
      out += symbol(e.mock_cast);
    }
  });
}

void append_instruction(std::string& out, const Instruction& inst, std::size_t level) {
  indent(out, level);
  npu_display(out, inst.def);
  out += " = ";
  append_expr(out, inst.expr, level);
  out += '\n';
}

void npu_display(std::string& out, const Expr& expr) { append_expr(out, expr, 0); }
void npu_display(std::string& out, const Instruction& inst) { append_instruction(out, inst, 0); }

void npu_display(std::string& out, const VectorOps& program) {
  for (const Instruction& inst : program.insts) append_instruction(out, inst, 0);
}

// Works in two passes, because the column where the sources start depends on the longest text: the
// first pass renders and measures, the second pads and builds the rows. The header row comes
// first, so instruction i is at row i + 1.
std::vector<std::vector<std::string>> VectorOps::fmt_insts() const {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(insts.size() + 1);
  rows.push_back({"VectorOps", ""});
  std::vector<std::string> texts;
  texts.reserve(insts.size());
  bool any_source = false;
  std::size_t width = 0;  // in bytes, without the final line feed
  for (const Instruction& inst : insts) {
    texts.push_back(base::display_string(inst));
    any_source = any_source || !inst.source.empty();
    // The text of an instruction ends in a line feed, so it is never empty and the subtraction
    // cannot wrap.
    width = std::max(width, texts.back().size() - 1);
  }
  for (std::size_t i = 0; i < insts.size(); ++i) {
    std::string& text = texts[i];
    if (any_source && !insts[i].source.empty()) {
      // The line feed has to go first so that the source stays on the same line. After that the
      // text is at most `width` long, so the padding count cannot wrap: with a width of 14, a text
      // of 10 bytes gets 4 spaces. Rows without a source keep their line feed.
      text.pop_back();
      text.append(width - text.size(), ' ');
      text += " // ";
      text += insts[i].source;
    }
    rows.push_back({"#" + std::to_string(i), std::move(text)});
  }
  return rows;
}

base::TextTable VectorOps::to_table() const {
  base::TextTable table;
  for (auto& row : fmt_insts()) table.add_row(std::move(row));
  return table;
}

}  // namespace npu::vector_ops
