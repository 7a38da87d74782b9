// Cast compaction: the derived input type, the compacted output shape, texts.
#include "npu/tu_ops/cast_compaction.hpp"

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/display.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/multishape/packing.hpp"
#include "npu/multishape/strides.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/events.hpp"
#include "npu/tu_ops/labels.hpp"
#include "stage_views.hpp"

namespace npu::tu_ops {

using element::ElementKind;
using element::ElementType;
using multishape::AxisClass;

namespace {

// ve_max_access_width x factor, or a report naming the factor.
base::Result<std::uint64_t> ve_width_times(std::uint64_t factor, std::string_view name) {
  const std::uint64_t width = config::global_config().ve_max_access_width;
  const auto product = base::checked_mul(width, factor);
  if (!product) NPU_BAIL("ve_max_access_width {} x {} {} overflows 64 bits", width, name, factor);
  // A zero factor or a zero configured width multiplies without overflow, so it needs its own
  // report here: both callers use the product as an alignment and one also as a pack size.
  if (*product == 0) NPU_BAIL("ve_max_access_width {} x {} {} aligns nothing", width, name, factor);
  return *product;
}

// The debug entry of a computed value: Ok(<debug form>) or Err("<message>").
template <class T>
void debug_cast_outcome(base::DebugStruct& d, std::string_view name, const base::Result<T>& value) {
  // The value is written from inside the formatter callback, so a failed computation becomes part
  // of the text and the dump of a bad record still completes.
  d.field_with(name, [&](base::DebugFormatter& out) {
    if (value) {
      out.write("Ok(");
      base::debug_fmt(out, *value);
    } else {
      out.write("Err(");
      base::debug_fmt(out, value.error().message());
    }
    out.write(")");
  });
}

}  // namespace

// The input type is derived from the output type and not stored: the floating-point kinds are
// narrowed from Float32, the integer kinds and Bool from RawInt32. A kind missing from both lists
// is a report, and compaction_ratio and output_shape pass that report on.
base::Result<ElementType> CastCompaction::input_element_type() const {
  switch (output_element_type.kind()) {
    case ElementKind::Bfloat16:
    case ElementKind::Float16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
      return ElementType::plain(ElementKind::Float32);
    case ElementKind::Bool:
    case ElementKind::RawInt4:
    case ElementKind::RawInt8:
    case ElementKind::RawInt16:
    case ElementKind::Int8:
    case ElementKind::Int4:
      return ElementType::plain(ElementKind::RawInt32);
    default:
      NPU_BAIL("unsupported output element type {}", base::display_string(output_element_type));
  }
}

base::Result<std::uint64_t> CastCompaction::compaction_ratio() const {
  // Taken first so that an unsupported output type returns before the division. Both possible
  // inputs have 32 bits, so Int8 gives 32 / 8 = 4 and Bfloat16 gives 32 / 16 = 2.
  const ElementType input = NPU_TRY(input_element_type());
  // Every supported output type has a bit width of 4 to 16.
  return input.bit_width() / output_element_type.bit_width();
}

// The edits work on a copy of input_shape and build on each other, so their order matters. With an
// access width of 32, an Int8 output and a compaction_count of 2, flit is 32 x 2 = 64 and narrowed
// is 32 x 4 = 128.
base::Result<multishape::MultiShape> CastCompaction::output_shape() const {
  const std::uint64_t ratio = NPU_TRY(compaction_ratio());
  const std::uint64_t flit = NPU_TRY(ve_width_times(compaction_count, "compaction_count"));
  const std::uint64_t narrowed = NPU_TRY(ve_width_times(ratio, "compaction ratio"));
  multishape::MultiShape out = input_shape;
  // The whole in-slice class is aligned to the flit first, so that the pack below finds a volume
  // it can split into flits.
  NPU_TRY(multishape::align_packed_tail(out, AxisClass::InSlice,
                                        multishape::TailSelection(multishape::tail_selection::WholeClass{}), flit));
  // The label marks the packed axis only while this method works; remove_alias takes it off again
  // before the shape is returned.
  NPU_TRY(multishape::pack(out, AxisClass::InSlice, 1, flit, labels::kFlit, true));
  NPU_TRY(multishape::align_packed_tail(
      out, AxisClass::InSlice, multishape::TailSelection(multishape::tail_selection::BeforeLast{0, 1}), narrowed));
  NPU_TRY(multishape::remove_alias(out, AxisClass::InSlice, labels::kFlit));
  // When the count equals the ratio, no new tail alignment is set here. Otherwise it becomes one
  // fetch-network word, counted in elements of the output type.
  if (compaction_count != ratio)
    out.tail_alignment = output_element_type.length_from_bytes(config::global_config().fetch_network_width);
  return out;
}

base::Result<shape::BufferShape> CastCompaction::output_shape_as_buffer_shape() const {
  return detail::stage_buffer_shape(NPU_TRY(output_shape()), "output shape of cast compaction");
}

void npu_debug(base::DebugFormatter& f, const CastCompaction& c) {
  base::DebugStruct d(f, "CastCompaction");
  d.field("input_shape", c.input_shape);
  // Neither derived value is stored in the record; both are computed anew for each dump.
  debug_cast_outcome(d, "input_element_type", c.input_element_type());
  debug_cast_outcome(d, "output_shape", c.output_shape());
  d.field("output_element_type", c.output_element_type)
      .field("compaction_count", c.compaction_count)
      .field("context_id", c.context_id);
  d.finish();
}

void npu_display(std::string& out, const CastCompaction& c) {
  // A failing shape does not stop the display: its message takes the place of the shape on the
  // last line.
  const auto shape = c.output_shape();
  out += fmt::format("input {}\n", base::display_string(c.input_shape));
  out += fmt::format("compaction_count: {}, output_element_type: {}\n", c.compaction_count,
                     base::display_string(c.output_element_type));
  out += fmt::format("output {}\n", shape ? base::display_string(*shape) : shape.error().message());
}

}  // namespace npu::tu_ops
