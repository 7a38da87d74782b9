// The text forms of the pass records and the multi-pass table.
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/text_table.hpp"
#include "npu/ve_passes/ve_pass.hpp"

namespace npu::ve_passes {

namespace {

// Appends the texts of `items` (each written by `write`) joined by `separator`.
template <class List, class Write>
void append_joined(std::string& out, const List& items, std::string_view separator, Write&& write) {
  // The separator goes before each item except the first, so an empty list adds nothing and the
  // text never ends in a separator.
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    first = false;
    write(item);
  }
}

// Writes the value without leading zeros. The scan starts at bit 7 and stops at the highest set
// bit, or at bit 0 when none is set: 5 gives "0b101" and 0 gives "0b0".
void append_binary_digits(std::string& out, std::uint8_t value) {
  int top = 7;
  while (top > 0 && ((value >> top) & 1U) == 0) --top;
  out += "0b";
  for (int bit = top; bit >= 0; --bit) out += ((value >> bit) & 1U) != 0 ? '1' : '0';
}

// The display functions return void and have no way to pass an error on, so a failed lookup or
// shape step inside them ends here.
[[noreturn]] void abort_on(const base::Error& error) {
  base::panic("called `Result::unwrap()` on an `Err` value: " + error.message());
}

}  // namespace

// An external operand with value 3 reads "Input3", an internal one "Internal3". display_graph
// builds its input lists and its "Read" rows from this text.
void npu_display(std::string& out, const MultiPassOperand& operand) {
  if (const auto* e = operand.get_if<MultiPassOperand::External>()) {
    out += "Input";
    out += std::to_string(e->value);
  } else {
    out += "Internal";
    out += std::to_string(operand.get<MultiPassOperand::Internal>().value);
  }
}

void npu_display(std::string& out, const VeRegisterId& id) {
  id.visit([&](const auto& r) {
    using R = std::remove_cvref_t<decltype(r)>;
    if constexpr (std::is_same_v<R, VeRegisterId::Vrf>) {
      out += "VrfId(" + std::to_string(r.id.value) + ")";
    } else if constexpr (std::is_same_v<R, VeRegisterId::Vacc>) {
      out += "VaccId(" + std::to_string(r.id.value) + ", " + std::to_string(r.row_id.value) + ")";
    } else if constexpr (std::is_same_v<R, VeRegisterId::BrLog>) {
      out += "BrLogId" + std::to_string(r.id.value);
    } else {
      // The last arm takes whatever alternative is not named above, so a new kind of register
      // needs its own arm before it.
      out += "ScalarSramId(" + std::to_string(r.id.value) + ")";
    }
  });
}

void npu_display(std::string& out, const GenBranch& branch) {
  if (branch.is<GenBranch::WithNone>()) {
    out += "none";
  } else if (branch.is<GenBranch::WithLog>()) {
    out += "log";
  } else {
    // Only declarations are bracketed, which keeps an empty list, "[]", distinct from the bare
    // word "none".
    out += '[';
    base::display_fmt(out, branch.get<GenBranch::WithBranchDecls>().branch_decls);
    out += ']';
  }
}

void npu_display(std::string& out, const AugBranch& branch) {
  if (branch.is<AugBranch::WithNone>()) {
    out += "none";
  } else if (const auto* count = branch.get_if<AugBranch::WithCount>()) {
    out += "count " + std::to_string(count->group_size);
  } else {
    out += "valid";
  }
}

void npu_display(std::string& out, const ValidBranchIds& ids) {
  ids.visit([&](const auto& v) {
    using V = std::remove_cvref_t<decltype(v)>;
    // Ids 0 and 2 read "0,2", group 1 reads "G1", and a bitmap of 5 reads "0b101"; the remaining
    // alternative reads "true".
    if constexpr (std::is_same_v<V, ValidBranchIds::ValidBranch>) {
      append_joined(out, v.ids, ",", [&](BranchId id) { out += std::to_string(id.value); });
    } else if constexpr (std::is_same_v<V, ValidBranchIds::ValidGroup>) {
      out += "G" + std::to_string(v.id.value);
    } else if constexpr (std::is_same_v<V, ValidBranchIds::ValidBitmap>) {
      append_binary_digits(out, v.bitmap);
    } else {
      out += "true";
    }
  });
}

void npu_display(std::string& out, const VeReadSource& source) {
  source.visit([&](const auto& s) {
    using S = std::remove_cvref_t<decltype(s)>;
    if constexpr (std::is_same_v<S, VeReadSource::Const>) {
      base::display_fmt(out, s.v);
    } else if constexpr (std::is_same_v<S, VeReadSource::Cached>) {
      out += "Cached";
      // The filter is optional: a cached read without one is plain "Cached", with group 2 it is
      // "Cached(G2)".
      if (s.write_cache_filter) out += "(G" + std::to_string(s.write_cache_filter->value) + ")";
    } else {
      out += "Load";
      out += base::debug_string(s.id);
      if (s.reshape_as) {
        out += '(';
        base::display_fmt(out, *s.reshape_as);
        out += ')';
      }
    }
  });
}

void npu_display(std::string& out, const VePassBranch& branch) {
  out += '[';
  base::display_fmt(out, branch.valid_branch_ids);
  out += "] ";
  if (branch.operand) {
    // The "%r=" mark introduces the first operand only; the second follows after a bare comma.
    // With neither operand, the text ends after the bracket and its space.
    out += "%r=";
    base::display_fmt(out, *branch.operand);
  }
  if (branch.operand2) {
    out += ',';
    base::display_fmt(out, *branch.operand2);
  }
}

void npu_display(std::string& out, const VePassOp& op) {
  op.visit([&](const auto& o) {
    using O = std::remove_cvref_t<decltype(o)>;
    if constexpr (std::is_same_v<O, VePassOp::Ternary>) {
      out += vector_ops::symbol(o.op);
      out += ", pos:";
      out += base::debug_string(o.position);
    } else if constexpr (std::is_same_v<O, VePassOp::Binary>) {
      // The operator symbol itself is the separator, so AddF over positions 0 and 1 reads "0 + 1".
      const std::string separator = " " + std::string(vector_ops::symbol(o.op)) + " ";
      append_joined(out, o.position, separator, [&](std::uint64_t p) { out += std::to_string(p); });
    } else if constexpr (std::is_same_v<O, VePassOp::Unary>) {
      out += vector_ops::symbol(o.op);
    } else if constexpr (std::is_same_v<O, VePassOp::WriteCache>) {
      out += "WriteCache";
    } else if constexpr (std::is_same_v<O, VePassOp::FxpToFp>) {
      out += "ToFp(fxp_int:" + std::to_string(o.int_width) + ")";
    } else if constexpr (std::is_same_v<O, VePassOp::FpToFxp>) {
      out += "ToFxp(fxp_int:" + std::to_string(o.int_width) + ")";
    } else if constexpr (std::is_same_v<O, VePassOp::Filter>) {
      out += "Filter";
    } else if constexpr (std::is_same_v<O, VePassOp::WriteVrf>) {
      out += "WriteVrf";
    } else if constexpr (std::is_same_v<O, VePassOp::Split> || std::is_same_v<O, VePassOp::Concat>) {
      // Both types carry a mode and differ only in the leading word; the mode's name follows it
      // without a space.
      out += std::is_same_v<O, VePassOp::Split> ? "Split" : "Concat";
      out += base::enum_name(o.mode);
    } else if constexpr (std::is_same_v<O, VePassOp::LocalReduce>) {
      out += "LReduce(";
      // Several operations may be listed: LocalReduceAddF and LocalReduceMaxF read
      // "LReduce(+,max_f)". The axes after them are parted by spaces instead.
      append_joined(out, o.ops, ",", [&](vector_ops::LocalReduceOp r) { out += vector_ops::symbol(r); });
      out += ") [axes=";
      append_joined(out, o.reduce_axes, " ", [&](const AxisTagLabel& label) { base::display_fmt(out, label); });
      out += ']';
    } else {
      out += vector_ops::symbol(o.op);
      out += " [ratio=" + std::to_string(o.reduction_ratio) + "]";
    }
  });
}

void npu_display(std::string& out, const VePassNode& node) {
  // The id selects a unit by its position in VeAlu, so id 6 starts the line with "FxpAdd: ". An id
  // past the last unit panics.
  auto alu = vector_ops::ve_alu_from(node.alu_id);
  if (!alu) abort_on(alu.error());
  out += base::enum_name(*alu);
  out += ": ";
  base::display_fmt(out, node.pass_op);
  out += ' ';
  for (const VePassBranch& branch : node.branches) {
    base::display_fmt(out, branch);
    // Unlike append_joined, this puts the separator after every branch, so a node with branches
    // ends in ", ".
    out += ", ";
  }
}

void npu_display(std::string& out, const VePass& pass) {
  out += "gen_branch: ";
  base::display_fmt(out, pass.gen_branch);
  out += "\naug_branch: ";
  base::display_fmt(out, pass.aug_branch);
  out += "\nis_valid_count_simulated_by_branch: ";
  out += pass.is_valid_count_simulated_by_branch ? "true" : "false";
  out += '\n';
  if (pass.branch_log_shape) {
    out += "branch_log: ";
    base::display_fmt(out, *pass.branch_log_shape);
    out += '\n';
  }
  for (const auto& [id, shape] : pass.rhs_shapes) {
    base::display_fmt(out, id);
    out += ": ";
    base::display_fmt(out, shape);
    out += '\n';
  }
  if (pass.cache_shape) {
    out += "cache_shape: ";
    base::display_fmt(out, *pass.cache_shape);
    out += '\n';
  }
  base::display_fmt(out, pass.input_shape);
  out += '\n';
  // Only the presence of the original shape matters to this walk; its value is not printed.
  const bool has_original_shape = pass.original_shape.has_value();
  // A running copy: each node's shape is worked out from the one its predecessor left, so the
  // nodes must be visited in order.
  MultiShape shape = pass.input_shape;
  for (const VePassNode& node : pass.nodes) {
    base::display_fmt(out, node);
    out += '\n';
    auto next = ve_pass_shape(node.pass_op, shape, has_original_shape);
    if (!next) abort_on(next.error());
    // A shape gets a line only when a node changes it. If the input is A and three nodes leave A,
    // B and B, then B is printed once, after the second node.
    if (!(*next == shape)) {
      base::display_fmt(out, *next);
      out += '\n';
    }
    // The move comes last because the comparison and the display above still read the new shape.
    shape = std::move(*next);
  }
}

// Appends to the starting text it is given. Each pair brings its own leading ", ", so "lhs:Input0"
// with VrfId(0) held in Internal2 becomes "lhs:Input0, VrfId(0):Internal2".
std::string pass_list_text(std::string text, std::span<const std::pair<std::string, MultiPassOperand>> pairs) {
  for (const auto& [name, operand] : pairs) {
    text += ", ";
    text += name;
    text += ':';
    base::display_fmt(text, operand);
  }
  return text;
}

// Every row has three cells: a group, a label and a text. Reads come first, then a heading, one
// block per pass, and last the write if there is one.
std::vector<std::vector<std::string>> VeMultiPass::display_graph() const {
  using Row = std::vector<std::string>;
  std::vector<Row> rows;
  const auto blank = [] { return Row{"", "", ""}; };

  // The reads: once per operand whose held shape differs from what its pass reads.
  std::set<std::pair<std::size_t, std::uint64_t>> read_operands;  // (variant, index)
  for (const VePassWithContext& context : pass_contexts) {
    // Canonicalizing changes the shape in place, so it works on a copy. A pass whose shape cannot
    // be canonicalized gets no read rows.
    MultiShape normal = context.ve_pass.input_shape;
    if (!normal.canonicalize()) continue;
    if (!context.input_shape || *context.input_shape == normal) continue;
    const std::uint64_t n = context.lhs.visit([](const auto& o) { return o.value; });
    // The variant index is part of the key, so Input0 and Internal0 stay apart. An operand is
    // recorded only after its shapes were found to differ, so an earlier pass with matching shapes
    // does not hide a later one.
    if (!read_operands.emplace(context.lhs.index(), n).second) continue;
    const std::string lhs = base::display_string(context.lhs);
    rows.push_back({"Read " + lhs, "Sram", base::display_string(*context.input_shape)});
    rows.push_back({"Read " + lhs, "lhs", base::display_string(normal)});
    rows.push_back(blank());
  }

  rows.push_back({"VePass", "Inst", ""});
  // The call to back() below needs at least one pass, so an empty list stops here.
  if (pass_contexts.empty()) base::panic("called `Result::unwrap()` on an `Err` value: There is no pass id {pass_id}");

  // Declared outside the loop so that numbering runs on across passes: with two nodes and then
  // three, the second pass shows 3, 4 and 5.
  std::uint64_t node_number = 0;
  for (std::size_t i = 0; i < pass_contexts.size(); ++i) {
    const VePassWithContext& context = pass_contexts[i];
    const std::string index = std::to_string(i);
    rows.push_back(blank());
    std::vector<std::pair<std::string, MultiPassOperand>> operands;
    // The position in the list serves as the register id, written in the same form as npu_display
    // gives a VeRegisterId.
    for (std::size_t k = 0; k < context.rhs_map.vrfs.size(); ++k)
      operands.emplace_back("VrfId(" + std::to_string(k) + ")", context.rhs_map.vrfs[k]);
    for (std::size_t k = 0; k < context.rhs_map.scalar_reg_srams.size(); ++k)
      operands.emplace_back("ScalarSramId(" + std::to_string(k) + ")", context.rhs_map.scalar_reg_srams[k]);
    rows.push_back({index, "Inputs", pass_list_text("lhs:" + base::display_string(context.lhs), operands)});
    // A branch log operand takes precedence over declarations; a pass with neither gets no
    // "Branch" row.
    if (context.branch_log) {
      rows.push_back({index, "Branch", "Log " + base::display_string(*context.branch_log)});
    } else if (context.ve_pass.gen_branch.is<GenBranch::WithBranchDecls>()) {
      rows.push_back({index, "Branch", base::display_string(context.ve_pass.gen_branch)});
    }
    for (const VePassNode& node : context.ve_pass.nodes)
      rows.push_back({index, std::to_string(++node_number), base::display_string(node)});
    // The result is named by the pass's index, in the form an internal operand is displayed, so it
    // can be matched by eye with the inputs of other passes.
    rows.push_back({index, "Output", "Internal" + index});
  }

  // The write, when the last pass's result is held in another shape.
  const VePassWithContext& last = pass_contexts.back();
  if (last.output_shape) {
    // If the output shape cannot be inferred, the write rows are left out and no panic is raised,
    // unlike in the display of a VePass.
    if (auto derived = last.ve_pass.infer_output_shape(); derived && !(*derived == *last.output_shape)) {
      rows.push_back(blank());
      rows.push_back({"Write", "lhs", base::display_string(*derived)});
      rows.push_back({"Write", "Sram", base::display_string(*last.output_shape)});
    }
  }
  return rows;
}

base::TextTable VeMultiPass::to_table() const {
  base::TextTable table;
  // The returned rows are a temporary that lives until the loop ends, so each can be moved into
  // the table without a copy.
  for (auto& row : display_graph()) table.add_row(std::move(row));
  return table;
}

}  // namespace npu::ve_passes
