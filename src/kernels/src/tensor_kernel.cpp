// The kernel records over both forms: stored forms, texts, read shapes, the
// kernel table and the einsum stage's check.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/shape/kind_ops.hpp"

namespace npu::kernels {

using element::ElementKind;
using symbolic::SymExpr;

namespace {

// The overloads of this name let the step_text templates print a plain or a symbolic size with the
// same call.
std::string size_text(std::uint64_t size) { return std::to_string(size); }
std::string size_text(const SymExpr& size) { return base::display_string(size); }

std::string tag_text(const axis::AxisTag& tag) { return base::display_string(tag); }

// (size + left) + right.
std::uint64_t padded(std::uint64_t size, std::uint64_t left, std::uint64_t right) {
  // Both additions go through the checked helper because plain unsigned addition would wrap
  // silently. Size 10 with pads 2 and 3 gives 15.
  return base::strict_add(base::strict_add(size, left), right);
}
SymExpr padded(const SymExpr& size, const SymExpr& left, const SymExpr& right) {
  return SymExpr::add(SymExpr::add(size, left), right);
}

// size - window + 1; a window above size + 1 has no frame.
std::uint64_t frame_size(std::uint64_t size, std::uint64_t window) {
  // Subtracting first keeps the difference from going below zero, and adding the one can overflow
  // only when the window is 0. Size 10 with window 3 gives 8 frames; a window equal to the size
  // gives 1.
  if (window <= size) return base::strict_add(size - window, std::uint64_t{1});
  // Reached only when the window exceeds the size, so size is below the maximum and size + 1
  // cannot wrap. A window of exactly size + 1 gives 0; anything larger leaves strict_sub with a
  // difference below zero.
  return base::strict_sub(size + 1, window);
}
SymExpr frame_size(const SymExpr& size, const SymExpr& window) {
  // A symbolic size is not compared with the window here, so this form has no branch and builds
  // size + 1 - window directly.
  return SymExpr::sub(SymExpr::add_int(size, 1), window);
}

// Overloading on the shape type lets ReadT::output_shape stay one template over both forms;
// remove_axis does the same for ReduceT.
void div_ceil_axis(shape::TaggedShape& shape, const axis::AxisTag& tag, std::uint64_t step) {
  shape::tagged_shape::div_ceil_axis(shape, tag, step);
}
void div_ceil_axis(shape::DynamicTaggedShape& shape, const axis::AxisTag& tag, const SymExpr& step) {
  shape::dynamic_tagged_shape::div_ceil_axis(shape, tag, step);
}

base::Result<void> remove_axis(shape::TaggedShape& shape, const axis::AxisTag& tag) {
  return shape::tagged_shape::remove_axis(shape, tag);
}
base::Result<void> remove_axis(shape::DynamicTaggedShape& shape, const axis::AxisTag& tag) {
  return shape::dynamic_tagged_shape::remove_axis(shape, tag);
}

// Being noreturn, this lets position_of end without a return value.
[[noreturn]] void missing_axis(const axis::AxisTag& tag) { base::panic("no axis tagged " + tag_text(tag)); }

// Finds the first axis with the tag, so a repeated tag resolves to its earliest position, and
// panics when there is none. It gives an index, not an iterator, because the slide step erases and
// inserts at that position.
template <class Axes>
std::size_t position_of(const Axes& axes, const axis::AxisTag& tag) {
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (axes[i].tag == tag) return i;
  }
  missing_axis(tag);
}

using Rows = std::vector<std::vector<std::string>>;

}  // namespace

// -- Texts ----------------------------------------------------------------------

template <class F>
std::string TensorDescriptorT<F>::text() const {
  return "shape: " + base::display_string(shape) + ", element_type: " + base::display_string(element_type);
}

tensor::TensorLike to_tensor(const TensorDescriptor& descriptor) {
  return tensor::TensorLike(shape::Shape(descriptor.shape), descriptor.element_type);
}

// The step_text templates are defined in this source file, so other sources can link only against
// the forms instantiated at its end.
template <class F>
std::string step_text(const PaddingT<F>& step) {
  return "pad " + tag_text(step.axis) + ", (" + size_text(step.left) + ", " + size_text(step.right) +
         "), " + base::debug_string(step.value);
}
template <class F>
std::string step_text(const SlideT<F>& step) {
  return "slide " + tag_text(step.axis) + ", " + size_text(step.window);
}
template <class F>
std::string step_text(const StrideT<F>& step) {
  return "stride " + tag_text(step.axis) + ", " + size_text(step.step);
}
template <class F>
std::string step_text(const TileT<F>& step) {
  return "tile " + tag_text(step.axis) + ", " + size_text(step.size);
}

void npu_display(std::string& out, const Subtraction& value) {
  out += "sub: ";
  if (const auto* single = value.get_if<Subtraction::Single>()) {
    // A Single holding 5 prints as "sub: Single(5)".
    out += fmt::format("Single({})", single->value);
  } else if (const auto* twice = value.get_if<Subtraction::Double>()) {
    // Doubled braces are fmt's escape for literal ones.
    out += fmt::format("Double{{values=[{},{}],axis={}}}", twice->values.first, twice->values.second, twice->axis);
  } else {
    out += value.variant();
  }
}

std::string_view reduce_symbol(ReduceOp op) {
  switch (op) {
    case ReduceOp::Add:
      return "+";
    case ReduceOp::Max:
      return ">";
    case ReduceOp::Mul:
      return "*";
  }
  // The switch has no default, so compilers can warn when a new enumerator lacks a case; control
  // gets here only for a value outside the three.
  base::unreachable();
}

// -- Read shapes ------------------------------------------------------------------

template <class F>
typename F::Shape ReadT<F>::output_shape() const {
  // Works on a copy, so the read's input keeps its shape. The steps run in a fixed order: pads,
  // slides, strides, then tiles, each finding the axes as the earlier steps left them.
  auto shape = input.shape;
  auto& axes = shape.inner;
  for (const auto& pad : paddings) {
    auto& axis = axes[position_of(axes, pad.axis)];
    // Several pads on one axis add up, and the slides below count their frames over the padded
    // size.
    axis.size = padded(axis.size, pad.left, pad.right);
  }
  for (const auto& slide : slides) {
    const std::size_t p = position_of(axes, slide.axis);
    // The axis is moved out before the erase, since its tag and size are still needed to build the
    // two axes that replace it.
    auto removed = std::move(axes[p]);
    axes.erase(axes.begin() + static_cast<std::ptrdiff_t>(p));
    if (removed.tag.label_stride() != 1) {
      base::panic("slide axis should have stride 1 (axis: " + tag_text(removed.tag) + ")");
    }
    auto frame = removed.tag.frame_tag();
    auto window = removed.tag.window_tag();
    if (!frame || !window) missing_axis(removed.tag);
    using Axis = typename std::decay_t<decltype(axes)>::value_type;
    // The slid axis is split in two: size 10 with window 3 becomes a frame axis of 8 and a window
    // axis of 3.
    Axis frame_axis{std::move(*frame), frame_size(removed.size, slide.window)};
    Axis window_axis{std::move(*window), slide.window};
    // insert may reallocate, so the second insertion starts from the iterator it returns. The pair
    // takes the old place in order: A, B, C slid on B becomes A, frame, window, C.
    const auto at = axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(p), std::move(frame_axis));
    axes.insert(at + 1, std::move(window_axis));
  }
  for (const auto& stride : strides) div_ceil_axis(shape, stride.axis, stride.step);
  // Tiles are new axes at the end; their tags are not looked up, so no existing axis is needed.
  for (const auto& tile : tiles) axes.push_back({tile.axis, tile.size});
  return shape;
}

template <class F>
TensorDescriptorT<F> ReadT<F>::output_descriptor() const {
  // Every float kind widens to Float32 and every other kind becomes RawInt32, the two kinds
  // EinOpsT::check accepts.
  const ElementKind kind = element::is_float_kind(input.element_type.kind()) ? ElementKind::Float32 : ElementKind::RawInt32;
  return TensorDescriptorT<F>{output_shape(), element::ElementType::plain(kind)};
}

// -- The einsum stage -------------------------------------------------------------

template <class F>
TensorDescriptorT<F> ReduceT<F>::output_descriptor() const {
  TensorDescriptorT<F> out{input.shape, input.element_type};
  for (const auto& tag : axes) {
    // Each tag is removed from the shape already shortened by the earlier ones. A failed removal
    // panics here, whereas EinOpsT::check reports an absent tag as an error result.
    if (auto removed = remove_axis(out.shape, tag); !removed) base::panic(removed.error().message());
  }
  return out;
}

template <class F>
base::Result<void> EinOpsT<F>::check() const {
  if (reduce.mode == ReduceOp::Mul) NPU_BAIL("DPE allows only add and max for reducing");
  const auto& axes = reduce.input.shape.inner;
  // The stride rule covers every input axis, not just the reduced ones.
  for (const auto& a : axes) {
    if (!a.tag.is_label_stride()) NPU_BAIL("axis_tag should be label_stride");
  }
  // Each reduced tag takes an axis no earlier tag took.
  std::vector<bool> taken(axes.size(), false);
  for (const auto& tag : reduce.axes) {
    std::size_t i = 0;
    while (i < axes.size() && (taken[i] || !(axes[i].tag == tag))) ++i;
    if (i == axes.size()) NPU_BAIL("reduced tags should exist");
    taken[i] = true;
  }
  const ElementKind kind = reduce.input.element_type.kind();
  if (kind != ElementKind::Float32 && kind != ElementKind::RawInt32) NPU_BAIL("unsupported element type for reduce");
  return {};
}

template <class F>
Rows EinOpsT<F>::to_rows() const {
  Rows rows;
  // Rows are a label and a text; an empty label continues the entry above.
  rows.push_back({"EinOps", reduce.input.text()});
  if (!mul_source.empty()) rows.push_back({"", "(mul source: " + mul_source + ")"});
  std::string line = "reduce: ";
  line += reduce_symbol(reduce.mode);
  line += ' ';
  // With no reduced axes the line is just the symbol and a trailing space.
  for (std::size_t i = 0; i < reduce.axes.size(); ++i) {
    if (i > 0) line += ", ";
    line += tag_text(reduce.axes[i]);
  }
  if (!reduce.source.empty()) line += "      // " + reduce.source;
  rows.push_back({"", std::move(line)});
  return rows;
}

// -- The kernel table -------------------------------------------------------------

template <class F>
base::TextTable TensorKernelT<F>::to_table() const {
  base::TextTable table;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const auto& read = reads[i];
    table.add_row({"INPUT[" + std::to_string(i) + "]", read.input.text()});
    // The None variant gets no row, so a read without subtraction shows only its steps.
    if (!read.subtraction.template is<Subtraction::None>()) {
      table.add_row({"", base::display_string(read.subtraction)});
    }
    for (const auto& s : read.paddings) table.add_row({"", step_text(s)});
    for (const auto& s : read.slides) table.add_row({"", step_text(s)});
    for (const auto& s : read.strides) table.add_row({"", step_text(s)});
    for (const auto& s : read.tiles) table.add_row({"", step_text(s)});
    // This computes the read's output shape afresh, so printing a kernel whose step names an
    // absent axis panics.
    table.add_row({"", read.output_descriptor().text()});
  }
  if (ein_ops) {
    // to_rows returns by value, so its rows can be moved into the table.
    for (auto& row : ein_ops->to_rows()) table.add_row(std::move(row));
  }
  if (vector_ops) {
    for (auto& row : vector_ops->fmt_insts()) table.add_row(std::move(row));
  }
  table.add_row({"Write", write.input.text()});
  table.add_row({"", write.output.text()});
  return table;
}

template <class F>
std::string TensorKernelT<F>::table_text() const {
  return to_table().render(base::TableStyle::simple());
}

template <class F>
std::string TacticKernelT<F>::text(bool alternate) const {
  std::string out = "kind: ";
  out += base::enum_name(kind);
  out += '\n';
  // The sparsity line appears only for the Sparse variant, and the kernel table only when the
  // alternate form is asked for.
  if (sparsity.template is<shape::patterns::Sparse>()) {
    out += "sparsity: " + base::display_string(sparsity) + "\n";
  }
  if (alternate) out += inner.table_text();
  return out;
}

// -- Stored forms -----------------------------------------------------------------

#define NPU_KERNEL_JSON_(Type)                                                          \
  void npu_write_json(base::JsonWriter& w, const Type& value) {                         \
    base::detail::write_record_fields(w, value);                                        \
  }                                                                                     \
  base::ReadResult<Type> npu_read_json(base::SerialValue v, std::type_identity<Type>) { \
    return base::detail::read_record_fields<Type>(v);                                   \
  }
// Each use defines the writer and reader for one concrete kernel type, both working through the
// record's fields.
NPU_KERNEL_JSON_(TensorKernel)
NPU_KERNEL_JSON_(SymTensorKernel)
NPU_KERNEL_JSON_(TacticKernel)
NPU_KERNEL_JSON_(SymTacticKernel)
#undef NPU_KERNEL_JSON_

// -- Both forms ------------------------------------------------------------------------

#define NPU_KERNEL_FORM_(F)                                  \
  template struct TensorDescriptorT<F>;                      \
  template struct ReadT<F>;                                  \
  template struct ReduceT<F>;                                \
  template struct EinOpsT<F>;                                \
  template struct TensorKernelT<F>;                          \
  template struct TacticKernelT<F>;                          \
  template std::string step_text(const PaddingT<F>& step);   \
  template std::string step_text(const SlideT<F>& step);     \
  template std::string step_text(const StrideT<F>& step);    \
  template std::string step_text(const TileT<F>& step);
NPU_KERNEL_FORM_(StaticForm)
NPU_KERNEL_FORM_(SymbolicForm)
#undef NPU_KERNEL_FORM_

}  // namespace npu::kernels
