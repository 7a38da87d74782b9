// The text forms of the operator kinds and of the operator record, and the
// operator's Graphviz node.
#include <algorithm>
#include <charconv>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/float_text.hpp"
#include "npu/base/graphviz.hpp"
#include "npu/base/panic.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/contraction/tu_contraction.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/graphviz.hpp"
#include "npu/ir/kind_queries.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/split_operation.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/primitive/primitive_ops.hpp"
#include "npu/utils/align.hpp"
#include "npu/vector_ops/vector_ops.hpp"
#include "npu/ve_passes/ve_pass.hpp"

#include "display_internal.hpp"

namespace npu::ir {

namespace {

// Turns an operator into text for people: a multi-line description, a short name, detail tables
// and a Graphviz node that combines them. The description is either the bare kind name or a text
// built from the fields the kind carries, with the operator's name then added below it, split at
// its slashes. The node writer escapes that description into the title cell of an HTML-like table,
// puts input ports above it and detail tables and output ports below, and fills the background
// with a caller's colour or one hashed from the kind. Clusters for inner graphs go into the same
// string ahead of the node.
std::string decimal(std::uint64_t n) { return std::to_string(n); }
// Unwraps the index, so an axis prints as a bare number such as "axis: 2" instead of in the debug
// form of its type.
std::string decimal(axis::AxisIndex axis) { return std::to_string(axis.value); }
// Yields a C string, so whatever it is joined to with + must already be a std::string; two
// character pointers cannot be added.
const char* boolean(bool b) { return b ? "true" : "false"; }

// For fields printed in debug form, such as lists and optional-like values; needs a debug form for
// T, not a display form.
template <class T>
std::string debug_text(const T& value) {
  return base::debug_string(value);
}

// The display-form counterpart of `debug_text`. Swapping one for the other on a field can change
// the printed text or fail to compile, since a type may have just one of the two forms.
template <class T>
std::string text(const T& value) {
  return base::display_string(value);
}

}  // namespace

std::string OperatorOption::display() const {
  // The same predicate guards both ends: it returns here for kinds whose name is their whole text,
  // and each case below asserts at compile time that its kind is not one of them. The opposite
  // slip, a kind that is neither name-only nor given a case, compiles and shows up at run time in
  // the default branch.
  if (detail::display_is_kind_name(kind())) return std::string(kind_name());
// Expands to a declaration of `v`, so a case using it needs braces of its own; without them the
// declarations would clash and later case labels would jump over an initialisation. The kind named
// here must be the one in the case label, as nothing ties the two together at compile time.
#define NPU_V_(Kind) const auto& v = get<kinds::Kind>()
// A kind with a text of its own must be on the list the dump reads.
#define NPU_OWN_TEXT_(Kind)                                                                   \
  static_assert(!detail::display_is_kind_name(OperatorKind::Kind), #Kind " is not listed"); \
  case OperatorKind::Kind:
  // Pointer fields such as `inner` are dereferenced without a test throughout the switch, so an
  // operator must have them set before it is displayed.
  switch (kind()) {
    NPU_OWN_TEXT_(Aten) {
      NPU_V_(Aten);
      return "Aten\n" + text(*v.inner);
    }
    NPU_OWN_TEXT_(Primitive) {
      NPU_V_(Primitive);
      return "Primitive\n" + text(*v.inner);
    }
    NPU_OWN_TEXT_(Concatenation) {
      NPU_V_(Concatenation);
      return "Concatenation\naxis: " + decimal(v.axis);
    }
    NPU_OWN_TEXT_(Slice) {
      NPU_V_(Slice);
      return "Slice\noffset: " + debug_text(v.offset) + "\nsteps: " + debug_text(v.steps);
    }
    NPU_OWN_TEXT_(SymSlice) {
      NPU_V_(SymSlice);
      return "SymSlice\noffset: " + debug_text(v.offset) + "\nsteps: " + debug_text(v.steps);
    }
    NPU_OWN_TEXT_(Coalesce) {
      NPU_V_(Coalesce);
      // Starts from a std::string because `boolean` returns a character pointer, which could not
      // be added to a literal.
      return std::string("Coalesce(safe=") + boolean(v.safe) + ")\noffset: " + debug_text(v.offset);
    }
    NPU_OWN_TEXT_(Gather) {
      NPU_V_(Gather);
      return "Gather\naxis: " + decimal(v.axis) + "\nsparsity: " + debug_text(v.sparsity);
    }
    NPU_OWN_TEXT_(Scatter) {
      NPU_V_(Scatter);
      return "Scatter\naxis: " + decimal(v.axis);
    }
    NPU_OWN_TEXT_(LowLevelUnlower) {
      NPU_V_(LowLevelUnlower);
      return "LowLevelUnlower\nlimits:" + debug_text(v.limits);
    }
    NPU_OWN_TEXT_(LowLevelIntraPad) {
      NPU_V_(LowLevelIntraPad);
      return "LowLevelIntraPad\noutput_pad_per_cluster: " + debug_text(v.output_pad_per_cluster) +
             "\npad_value: " + text(v.pad_value);
    }
    NPU_OWN_TEXT_(LowLevelMask) {
      NPU_V_(LowLevelMask);
      return "LowLevelMask\nranges_per_cluster: " + debug_text(v.ranges_per_cluster) + "\npad_value: " + text(v.pad_value);
    }
    NPU_OWN_TEXT_(LowLevelSlice) {
      NPU_V_(LowLevelSlice);
      return "LowLevelSlice:\naxis: " + decimal(v.axis) + ", offsets_per_cluster: " + debug_text(v.offsets_per_cluster);
    }
    NPU_OWN_TEXT_(LowLevelConcatenation) {
      NPU_V_(LowLevelConcatenation);
      return "LowLevelConcatenation\naxis: " + decimal(v.axis);
    }
    NPU_OWN_TEXT_(LowLevelTranspose2) {
      NPU_V_(LowLevelTranspose2);
      return "LowLevelTranspose2\ninput_slice: " + debug_text(v.input_slice) + "\noutput_slice: " + debug_text(v.output_slice);
    }
    NPU_OWN_TEXT_(View) {
      NPU_V_(View);
      return "View\noffset: " + decimal(v.offset_in_bytes) + "B";
    }
    NPU_OWN_TEXT_(HaloExchange) {
      NPU_V_(HaloExchange);
      return "HaloExchange\nlowered_slide: " + debug_text(v.lowered_slide) +
             ", original_axis_size: " + decimal(v.original_axis_size);
    }
    NPU_OWN_TEXT_(Repeat) {
      NPU_V_(Repeat);
      return "Repeat " + decimal(v.repeat_count) + " times\ninner sparse patterns:" +
             base::debug_string_alt(v.inner_sparsities);
    }
    NPU_OWN_TEXT_(LegacyScheduledSubGraph) {
      NPU_V_(LegacyScheduledSubGraph);
      return "LegacyScheduledSubGraph (id: " + decimal(v.schedule_id) + ")";
    }
    NPU_OWN_TEXT_(LowLevelSplit) {
      NPU_V_(LowLevelSplit);
      return "LowLevelSplit:\naxis: " + decimal(v.axis) + ", offset: " + decimal(v.offset);
    }
    NPU_OWN_TEXT_(LowLevelJoin) {
      NPU_V_(LowLevelJoin);
      // Ends in a newline of its own, and `display_of` adds another, so a blank line separates
      // this text from the "name: " line. The SplitOperation text does the same.
      return "LowLevelJoin\naxis: " + decimal(v.axis) + "\n";
    }
    NPU_OWN_TEXT_(SplitOperation) {
      NPU_V_(SplitOperation);
      return "SplitOperation: " + text(*v.operation) + "\n";
    }
    // The macro ends at the case label, so a kind that reads no fields can do without braces and
    // `v`. It still needs a case because its text is not its kind name.
    NPU_OWN_TEXT_(LowLevelTypecast)
      return "Typecast";
    NPU_OWN_TEXT_(GatherKernel) {
      NPU_V_(GatherKernel);
      return "GatherKernel\naxis: " + decimal(v.axis) + ", indirect_axis_stride: " + decimal(v.indirect_axis_stride);
    }
    NPU_OWN_TEXT_(ScatterKernel) {
      NPU_V_(ScatterKernel);
      return "ScatterKernel\naxis: " + decimal(v.axis) + ", indirect_axis_stride: " + decimal(v.indirect_axis_stride);
    }
    NPU_OWN_TEXT_(TensorDmaIdentityUsingSramAndScratchPad)
      return "TensorDmaIdentity";
    NPU_OWN_TEXT_(SingleDimRepartition) {
      NPU_V_(SingleDimRepartition);
      return "SingleDimRepartition\naxis: " + text(v.axis) + ", original_axis_size: " + decimal(v.original_axis_size);
    }
    NPU_OWN_TEXT_(LowLevelTailCrop) {
      NPU_V_(LowLevelTailCrop);
      return "LowLevelTailCrop\nbroadcast_axes: " + debug_text(v.broadcast_axes);
    }
    NPU_OWN_TEXT_(ChipShuffle) {
      NPU_V_(ChipShuffle);
      return "ChipShuffle\nsource_chips: " + debug_text(v.source_chips);
    }
    NPU_OWN_TEXT_(Einsum) {
      NPU_V_(Einsum);
      return "Einsum\ninput_equations: " + debug_text(v.input_equations) + "\noutput_equation: " + debug_text(v.output_equation);
    }
    NPU_OWN_TEXT_(LowLevelBinaryOp) {
      NPU_V_(LowLevelBinaryOp);
      return "LowLevelBinaryOp\nlhs_pre_process: " + text(*v.lhs_pre_process) + "\nrhs_pre_process: " +
             text(*v.rhs_pre_process) + "\nbin_op: " + text(*v.bin_op) + "\npost_process: " + text(*v.post_process);
    }
    NPU_OWN_TEXT_(LowLevelTrim) {
      NPU_V_(LowLevelTrim);
      // The mask value goes through the dedicated float formatter, not through `text` as the pad
      // values above do.
      return "LowLevelTrim\naxis: " + text(v.axis) + "\nvalid_size: " + decimal(v.valid_size) +
             "\nmask_value: " + base::display_float(v.mask_value);
    }
    NPU_OWN_TEXT_(BcqConv) {
      NPU_V_(BcqConv);
      return "BcqConv\npaddings: " + debug_text(v.paddings) + "\nstrides: " + debug_text(v.strides) +
             "\ndilations: " + debug_text(v.dilations) + "\nclipping: " + debug_text(v.clipping) +
             "\ngroups: " + decimal(v.groups);
    }
    NPU_OWN_TEXT_(Conv) {
      NPU_V_(Conv);
      return "Conv\n" + debug_text(v.general_padding) + "\nstride: " + debug_text(v.general_stride) +
             ", dilation: " + debug_text(v.general_dilation) + ",\nclipping: " + text(v.clipping) +
             ",\ngroups: " + decimal(v.groups);
    }
    NPU_OWN_TEXT_(Conv2d) {
      NPU_V_(Conv2d);
      return "Conv2d\n" + debug_text(v.padding) + "\nstride: " + text(v.stride) + ", dilation: " + text(v.dilation) +
             ",\nclipping: " + text(v.clipping) + ",\ngroups: " + decimal(v.groups);
    }
    NPU_OWN_TEXT_(LowLevelLastMask) {
      NPU_V_(LowLevelLastMask);
      return "LowLevelLastMask\npad_info: " + debug_text(v.pad_info);
    }
    NPU_OWN_TEXT_(TacticKernel) {
      NPU_V_(TacticKernel);
      // The tactic supplies its own text through a member function, so neither the display nor the
      // debug helper is involved.
      return "TacticKernel\ninner: " + v.inner->text();
    }
    NPU_OWN_TEXT_(SymTacticKernel) {
      NPU_V_(SymTacticKernel);
      return "SymTacticKernel\ninner: " + v.inner->text();
    }
    NPU_OWN_TEXT_(ModelRewriter) {
      NPU_V_(ModelRewriter);
      return "ModelRewriter\n" + text(*v.inner);
    }
    NPU_OWN_TEXT_(ModelCompression) {
      NPU_V_(ModelCompression);
      return "ModelCompression\n" + text(*v.inner);
    }
    NPU_OWN_TEXT_(AttentionKernel) {
      NPU_V_(AttentionKernel);
      return std::string("AttentionKernel(mask_by_where: ") + (v.mask_by_where ? "true" : "false") +
             ", mask_tagged_shape: " + text(v.mask_tagged_shape) + ", key: " + text(v.key_sequence_label) +
             ")\nsparsity: " + text(v.sparsity);
    }
    NPU_OWN_TEXT_(LowLevelVePassOps) {
      NPU_V_(LowLevelVePassOps);
      return "LowLevelVePassOps (" + text(v.execution_context) + ")";
    }
    NPU_OWN_TEXT_(LowLevelTuContraction) {
      NPU_V_(LowLevelTuContraction);
      return "LowLevelTuContraction\ntail_padding: " + debug_text(v.tail_padding) + "\nslidings: " +
             debug_text(v.slidings);
    }
    NPU_OWN_TEXT_(SarovindCommand)
      return "Sarovind::" + base::display_string(*get<kinds::SarovindCommand>().inner);
    NPU_OWN_TEXT_(ScheduledSubGraph) {
      NPU_V_(ScheduledSubGraph);
      return "ScheduledSubGraph (id: " + decimal(v.subgraph_id) + ", reserved_area: " + debug_text(v.reserved_area) +
             ")";
    }
    default:
      // Reached when a kind fails the name-only test at the top and no case handles it. Adding a
      // kind therefore means either listing it as name-only or writing a case for it.
      NPU_PANIC("{} is listed with a display text of its own but has none", kind_name());
  }
#undef NPU_OWN_TEXT_
#undef NPU_V_
}

// At most one of the two lookups matches, as an option holds one kind. For kinds without a tactic
// the view stays empty and the kind name is returned alone; otherwise the result has the form
// "TacticKernel(<tactic>)".
std::string OperatorOption::print_name() const {
  std::string_view tactic;
  if (const auto* v = get_if<kinds::TacticKernel>()) tactic = base::enum_name(v->inner->kind);
  if (const auto* v = get_if<kinds::SymTacticKernel>()) tactic = base::enum_name(v->inner->kind);
  if (tactic.empty()) return std::string(kind_name());
  return fmt::format("{}({})", kind_name(), tactic);
}

// Appends to `out` and keeps what is already there, so it can be used in the middle of a longer
// text.
void npu_display(std::string& out, const OperatorOption& value) { out += value.display(); }

std::string Operator::display() const { return display_of(name, option); }

// Takes name and option separately, so a text can be made without building an Operator. The name
// "a/b/c" comes out as the lines "name: a", "  /b" and "  /c"; an empty name still gives a "name:
// " line, and the result always ends in a newline.
std::string Operator::display_of(std::string_view name, const OperatorOption& option) {
  std::string out = option.display();
  out += '\n';
  std::string_view rest = name;
  bool first = true;
  while (true) {
    const std::size_t slash = rest.find('/');
    out += first ? "name: " : "  /";
    // With no slash left, `slash` is npos and substr takes the whole remainder, so the last part
    // needs no case of its own.
    out += rest.substr(0, slash);
    out += '\n';
    // Has to come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
    // and keep the loop running forever.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    first = false;
  }
  return out;
}

// The order of the tables is the order of their rows in the node. Kinds not named here return an
// empty vector, so the node simply has no detail rows.
std::vector<base::TextTable> OperatorOption::detail_tables() const {
  switch (kind()) {
    case OperatorKind::LowLevelVectorOps: {
      std::vector<base::TextTable> tables;
      tables.push_back(get<kinds::LowLevelVectorOps>().inner->to_table());
      return tables;
    }
    case OperatorKind::TacticKernel:
      return {get<kinds::TacticKernel>().inner->inner.to_table()};
    case OperatorKind::SymTacticKernel:
      return {get<kinds::SymTacticKernel>().inner->inner.to_table()};
    case OperatorKind::TensorKernel:
      return {get<kinds::TensorKernel>().inner->to_table()};
    case OperatorKind::AttentionKernel: {
      const auto& v = get<kinds::AttentionKernel>();
      return {v.qk_einsum->to_table(), v.qkv_einsum->to_table()};
    }
    case OperatorKind::LowLevelVePassOps:
      return {get<kinds::LowLevelVePassOps>().inner->to_table()};
    case OperatorKind::LowLevelTuContraction: {
      const auto& v = get<kinds::LowLevelTuContraction>();
      std::vector<base::TextTable> tables{v.inner->to_table()};
      // Two layers: the pointer must be set, while the optional behind it may be empty. The
      // contraction table comes first either way, and the vector table is added when there is one.
      if (v.vector_ops->has_value()) tables.push_back((*v.vector_ops)->to_table());
      return tables;
    }
    default:
      return {};
  }
}

// -- The Graphviz node ------------------------------------------------------------

std::string colour_of_words(std::span<const std::uint64_t> words) {
  // Room for '#' and eight hexadecimal digits, the most a value masked to 32 bits can need, so
  // to_chars cannot run out of space and its error code is not looked at. The string is built from
  // the pointer range, so no terminator is required.
  char text[9] = {'#'};
  const auto end = std::to_chars(text + 1, text + sizeof text, base::siphash13(words) & 0xFFFFFFFFU, 16).ptr;
  return std::string(text, end);
}

std::string default_operator_colour(const OperatorOption& op) {
  // A Primitive's Reshape and a command's variant add a word of their own.
  if (const auto* command = op.get_if<kinds::SarovindCommand>()) {
    // Hashing the variant index along with the kind lets different commands get different colours.
    // Both words are numeric enumerator or variant positions, so reordering either list can
    // recolour existing graphs.
    const std::uint64_t words[] = {static_cast<std::uint64_t>(op.kind()), command->inner->index()};
    return colour_of_words(words);
  }
  // The Reshape word is always stored but is hashed only when the span below has length 2. All
  // other primitives hash the kind alone and so share one colour.
  const std::uint64_t words[] = {static_cast<std::uint64_t>(op.kind()),
                                 static_cast<std::uint64_t>(primitive::PrimitiveKind::Reshape)};
  // The kind test must stay first: it keeps `get` from being asked for a Primitive on an operator
  // of another kind.
  const bool reshape = op.kind() == OperatorKind::Primitive &&
                       op.get<kinds::Primitive>().inner->kind() == primitive::PrimitiveKind::Reshape;
  return colour_of_words(std::span(words, reshape ? 2 : 1));
}

namespace {

using namespace std::string_view_literals;

// The port cells "<TD colspan='<span>' PORT='<Port><k>'><Port><k></TD>".
void append_port_cells(std::string& out, std::string_view port, std::size_t count, std::uint64_t span) {
  for (std::size_t k = 0; k < count; ++k) {
    out += "<TD colspan='"sv;
    base::append_decimal(out, span);
    out += "' PORT='"sv;
    out += port;
    base::append_decimal(out, k);
    out += "'>"sv;
    out += port;
    base::append_decimal(out, k);
    out += "</TD>"sv;
  }
}

}  // namespace

// Appends to `out`, and a failing inner graph ends it early, leaving any clusters already appended
// in place; a caller should not use the string after an error.
base::Result<void> write_operator_node(const OperatorNode& node, std::string& out, std::string_view name) {
  const OperatorOption& option = node.op.option;
  const std::vector<const Graph*> graphs = option.inner_graphs();
  for (std::size_t i = 0; i < graphs.size(); ++i) {
    // The index suffix keeps cluster names apart when an operator has several inner graphs: node
    // "n" gives "n_0", "n_1" and so on.
    out += NPU_TRY(graphs[i]->write_graphviz_cluster(fmt::format("{}_{}", name, i), "", nullptr, nullptr));
  }
  std::optional<std::string> chosen;
  // The callback may be absent, empty, or return no value for this operator; each of the three
  // falls back to the default colour.
  if (node.colour != nullptr && *node.colour) chosen = (*node.colour)(node.op);
  const std::string colour = chosen ? std::move(*chosen) : default_operator_colour(option);

  std::size_t inputs = 0;
  std::size_t outputs = 0;
  option.for_each_input([&](tensor::TensorIndex) { ++inputs; });
  option.for_each_output([&](tensor::TensorIndex) { ++outputs; });
  // A side without ports does not count, so that no cell spans 0 columns.
  const std::uint64_t columns = utils::lcm(std::max<std::uint64_t>(inputs, 1), std::max<std::uint64_t>(outputs, 1));

  out += name;
  out += " [label=<\n        <TABLE BGCOLOR='"sv;
  out += colour;
  out += "' BORDER='0' CELLBORDER='1' CELLSPACING='0'>\n        "sv;
  // Skipping the row for a side without ports avoids dividing by zero and an empty table row,
  // which Graphviz's HTML-like labels do not accept.
  if (inputs > 0) {
    out += "<TR>"sv;
    append_port_cells(out, "Input"sv, inputs, columns / inputs);
    out += "</TR>"sv;
  }
  out += "\n        <TR>\n        <TD colspan='"sv;
  base::append_decimal(out, columns);
  out += "'>O"sv;  // the title, "O<index>] " and the operator's text, escaped
  base::append_decimal(out, node.index.value);
  out += "] "sv;
  // The operator's text can hold characters such as '<' or '&' that would break the surrounding
  // markup, so it goes through the escaping writer and not a plain append.
  base::append_html_label(out, node.op.display());
  out += "<BR ALIGN='left'/></TD>\n        </TR>\n"sv;
  // The vector is a temporary that the loop keeps alive and nobody else sees, so each table can be
  // taken by mutable reference and moved from.
  for (base::TextTable& table : option.detail_tables()) {
    fmt::format_to(std::back_inserter(out), "<TR><TD colspan='{}'>", columns);
    out += base::table_to_html_label(std::move(table));
    out += "</TD></TR>\n"sv;
  }
  if (outputs > 0) {
    out += "<TR>"sv;
    append_port_cells(out, "Output"sv, outputs, columns / outputs);
    out += "</TR>"sv;
  }
  // Closes the label opened with "=<" and puts the byte count in an external label beside the
  // node. The plaintext shape draws no outline, leaving the table as the visible box.
  out += "\n        </TABLE>\n  >\n  xlabel=\""sv;
  base::append_decimal(out, node.bytes);
  out += "B\"\n  shape=\"plaintext\"];\n\n"sv;
  return {};
}

}  // namespace npu::ir
