// The text forms of the chip commands.
#include <string>

#include <fmt/format.h>

#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/chip_commands/command.hpp"

namespace npu::chip_commands {

namespace {

template <class T>
void append(std::string& out, const T& value) {
  out += base::display_string(value);
}

// A text that failed to be written, when a caller needs the whole string.
[[noreturn]] void text_failed() { base::panic("a Display implementation returned an error unexpectedly: Error"); }

}  // namespace

// Returns false when a shape or size cannot be computed. The text written up to that point stays
// in `out`, so a caller that goes on after a failure has to drop it.
bool write_text(std::string& out, const CommandTuExec& c) {
  // The usual count of 1 is left out, while 0 is printed.
  if (c.num_exec != 1) out += fmt::format("num_exec: {}\n", c.num_exec);
  if (!c.loop_axes.empty()) {
    out += "loop_axes: [";
    for (std::size_t i = 0; i < c.loop_axes.size(); ++i) {
      if (i != 0) out += ", ";
      append(out, c.loop_axes[i]);
    }
    out += "]\n";
  }
  auto fetch_shape = c.fetch_unit.common_fetch_output_shape();
  if (!fetch_shape) return false;
  append(out, *fetch_shape);
  out += '\n';
  out += "fetch_sequencer: ";
  append(out, c.fetch_unit.projection());
  out += '\n';
  auto fetch_size = c.fetch_unit.fetch_size();
  if (!fetch_size) return false;
  out += fmt::format("fetch_size: {}\n", *fetch_size);
  out += "\nfetch_network:\n";
  append(out, c.fetch_unit.fetch_network);
  out += '\n';
  if (c.operation_unit) {
    // The shape is computed before the heading is written, so a failure leaves no heading without
    // a body. The adder tree below follows the same order.
    auto shape = c.operation_unit->dot_product_engine.output_shape();
    if (!shape) return false;
    out += "operation_unit:\n";
    append(out, *shape);
    out += '\n';
  }
  if (c.global_adder_tree) {
    auto shape = c.global_adder_tree->output_shape();
    if (!shape) return false;
    out += "global_adder_tree:\n";
    append(out, *shape);
    out += '\n';
  }
  if (c.pass_op) {
    out += "ve_pass:\n";
    append(out, *c.pass_op);
    out += '\n';
  }
  if (c.cast_compaction) {
    out += "cast_compaction:\n";
    append(out, *c.cast_compaction);
    out += '\n';
  }
  if (c.transpose_engine) {
    out += "\ntranspose_engine:\n";
    append(out, *c.transpose_engine);
    out += '\n';
  }
  // The branch is chosen at compile time for each alternative, so members such as commit_unit are
  // named only where they exist. An alternative added to CommitTo would land in the last branch
  // and print as all filtered.
  c.commit_to.visit([&](const auto& to) {
    using T = std::remove_cvref_t<decltype(to)>;
    if constexpr (std::is_same_v<T, CommitTo::Sram>) {
      out += "commit_unit:\n";
      append(out, to.commit_unit);
      out += '\n';
    } else if constexpr (std::is_same_v<T, CommitTo::Trf>) {
      out += "to Trf:\n";
      append(out, to.write_to_tensor_register_file);
      out += '\n';
    } else if constexpr (std::is_same_v<T, CommitTo::Vrf>) {
      out += "to Vrf\n";
    } else {
      out += "All filtered\n";
    }
  });
  out += "context: ";
  append(out, c.context);
  out += ", id: ";
  append(out, c.context_id);
  out += '\n';
  return true;
}

void npu_display(std::string& out, const CommandTuExec& c) {
  // This form has no way to return a failure, so it panics; use write_text for a command whose
  // shapes may not compute.
  if (!write_text(out, c)) text_failed();
}

void npu_display(std::string& out, const CommandStoTrf& c) {
  // The tensor-register-file write's four lines, over the load's write and
  // its output shape.
  const tu_ops::LoadTensorRegisterFile& load = c.load_tensor_register_file;
  // A temporary joins the load's write with the load's output shape, so the text comes from the
  // existing display of that type.
  const tu_ops::WriteToTensorRegisterFile write{load.load_register_file.write_to_rf, 0, load.output_shape};
  append(out, write);
}

void npu_display(std::string& out, const CommandConcat& c) {
  // Ends without a newline, unlike the tensor-unit text. Axis 1 with offsets 0 and 16 gives "axis:
  // 1" and then "offsets: [0, 16]".
  out += fmt::format("axis: {}\noffsets: [{}]", c.axis.value, fmt::join(c.offsets, ", "));
}

bool write_text(std::string& out, const Sarovind& command) {
  // The kind's name comes first for each command; only tensor-unit, register-file load and concat
  // commands add details on the following lines.
  out += command.variant();
  if (const auto* tu = command.get_if<Sarovind::TuExec>()) {
    out += '\n';
    // The only path that can return false, as the other texts compute nothing that is tested for
    // failure.
    return write_text(out, tu->inner);
  }
  if (const auto* trf = command.get_if<Sarovind::StoTrf>()) {
    out += '\n';
    npu_display(out, trf->inner);
  } else if (const auto* concat = command.get_if<Sarovind::Concat>()) {
    out += '\n';
    npu_display(out, concat->inner);
  }
  return true;
}

void npu_display(std::string& out, const Sarovind& command) {
  if (!write_text(out, command)) text_failed();
}

}  // namespace npu::chip_commands
