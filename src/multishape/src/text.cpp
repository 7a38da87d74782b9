// Printed and debug forms.
#include <fmt/format.h>

#include "npu/base/check.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/multishape/multi_shape.hpp"

namespace npu::multishape {

namespace {

void write_alias_group(std::string& out, const std::vector<MultiShapeAlias>& aliases, bool outer) {
  bool any = false;
  for (const auto& a : aliases) {
    if (a.is_outer() != outer) continue;
    // The bracket opens with the first alias of the wanted side, so a side without aliases prints
    // nothing at all, not an empty pair.
    out += any ? ", " : "<";
    any = true;
    out += a.text();
  }
  if (any) out += ">";
}

// The label of a tag that must carry one.
const AxisTagLabel& printed_label(const AxisTag& tag) {
  const AxisTagLabel* label = tag.label_if();
  if (label == nullptr) base::unwrap_none();
  return *label;
}

void write_offset_axis(std::string& out, const OffsetAxis& axis) {
  // For a tile, the "#" has already been written from the kind, so repeating the label would
  // double it. The offset is not shown in this form.
  if (printed_label(axis.tag).text() == "#") {
    out += fmt::format("={}", axis.size);
    return;
  }
  base::display_fmt(out, axis.tag);
  // A zero offset is left out: "=4" for size 4, but "=(2,4)" when the offset is 2.
  if (axis.offset == 0) {
    out += fmt::format("={}", axis.size);
  } else {
    out += fmt::format("=({},{})", axis.offset, axis.size);
  }
}

void write_sym_offset_axis(std::string& out, const SymOffsetAxis& axis) {
  // The size follows "dyn_=" directly; as in the static form, label and offset are dropped.
  if (printed_label(axis.tag).text() == "#") {
    out += "dyn_=";
    base::display_fmt(out, axis.size);
    return;
  }
  out += "dyn_";
  base::display_fmt(out, axis.tag);
  out += "=";
  if (axis.offset.is_const_value(0)) {
    base::display_fmt(out, axis.size);
  } else {
    out += "(";
    base::display_fmt(out, axis.offset);
    out += ",";
    base::display_fmt(out, axis.size);
    out += ")";
  }
}

void write_axis_list(std::string& out, const std::vector<MultiShapeAxis>& axes) {
  out += "[";
  bool first = true;
  for (const auto& a : axes) {
    if (!first) out += ", ";
    first = false;
    npu_display(out, a);
  }
  out += "]";
}

void write_sub_shape(std::string& out, const PackedSubShape& sub) {
  // The outer bracket appears only with padding, and each pad only when nonzero. Pads 2 and 3
  // around axes of product 8 print as "[2+[...]+3]=13", without padding as "[...]=8".
  bool padded = sub.lpad != 0 || sub.rpad != 0;
  if (padded) {
    out += "[";
    if (sub.lpad != 0) out += fmt::format("{}+", sub.lpad);
  }
  write_axis_list(out, sub.axes);
  if (sub.rpad != 0) out += fmt::format("+{}", sub.rpad);
  if (padded) out += "]";
  out += fmt::format("={}", sub.padded_size());
}

void write_windows(std::string& out, const UnSlideWindows& windows) {
  // Axes and strides are paired by index below, so the two lists must have equal length.
  NPU_ASSERT_EQ(windows.axes.size(), windows.window_strides.size());
  for (std::size_t i = 0; i < windows.axes.size(); ++i) {
    if (i != 0) out += "+";
    out += "(";
    npu_display(out, windows.axes[i]);
    out += fmt::format(":{})", windows.window_strides[i]);
  }
  // The line break is part of the printed form; the caller's closing "]=" follows on the next
  // line.
  out += "\n";
}

}  // namespace

void npu_display(std::string& out, const MultiShapeAxisKind& kind) {
  if (auto p = kind.packed_stride()) {
    // Doubled braces print as single ones, so a packed stride of 4 gives "*{_4}". A kind that is
    // neither packed nor a tile prints nothing.
    out += fmt::format("*{{_{}}}", *p);
  } else if (kind.is_tile()) {
    out += "#";
  }
}

void npu_display(std::string& out, const MultiShapeAxis& axis) {
  const auto& aliases = axis.aliases();
  // Outer aliases come before the axis and inner ones after it, so the text shows which side each
  // belongs to.
  write_alias_group(out, aliases, true);
  if (const auto* a = axis.get_if<MultiShapeAxis::Axis>()) {
    npu_display(out, a->kind);
    write_offset_axis(out, a->axis);
  } else if (const auto* s = axis.get_if<MultiShapeAxis::SymAxis>()) {
    npu_display(out, s->kind);
    write_sym_offset_axis(out, s->axis);
  } else if (const auto* p = axis.get_if<MultiShapeAxis::Packdram>()) {
    write_sub_shape(out, *p->sub_shape);
  } else {
    out += "$[";
    write_windows(out, *axis.get_if<MultiShapeAxis::UnSlide>()->windows);
    out += fmt::format("]={}", axis.size());
  }
  write_alias_group(out, aliases, false);
}

void npu_debug(base::DebugFormatter& f, const MultiShapeAxis& axis) {
  // Formats the alternative held, with no extra layer for the variant around it.
  std::visit([&](const auto& alt) { base::debug_fmt(f, alt); }, axis.as_variant());
}

void npu_display(std::string& out, const MultiShape& shape) {
  // Classes are joined by " | " and followed by the tail alignment in parentheses, as in "[ ... |
  // ... ] (4)".
  out += "[ ";
  bool first = true;
  for (const auto& [cls, axes] : shape.shape) {
    if (!first) out += " | ";
    first = false;
    npu_display(out, cls);
    out += ": ";
    write_axis_list(out, axes);
  }
  out += fmt::format(" ] ({})", shape.tail_alignment);
  // Without entries the packing part is left out entirely, so the text of a plain shape stays
  // short.
  if (!shape.packing.map.empty()) {
    out += ", packing: [";
    bool first_entry = true;
    for (const auto& [key, value] : shape.packing.map) {
      if (!first_entry) out += ", ";
      first_entry = false;
      out += axis::packing_entry_text(key, base::display_string(value));
    }
    out += "]";
  }
  // Only this setting is printed; under any other the text says nothing about the buffer.
  if (shape.calculation_buffer_config == CalculationBufferConfig::TileAsStrideZero) {
    out += ", calc_buffer: TileAsStrideZero";
  }
}

// The debug form is the display text itself, so a change to the display shows up in debug output
// too.
void npu_debug(base::DebugFormatter& f, const MultiShape& shape) { f.write(base::display_string(shape)); }

}  // namespace npu::multishape
