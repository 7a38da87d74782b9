// The dot-product engine's filter and output shapes and result type, and the
// stored forms of the engine and the operation unit.
#include "npu/tu_ops/dot_product_engine.hpp"

#include <algorithm>
#include <utility>

#include "npu/base/checked.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/kind_ops.hpp"
#include "debug_result.hpp"

namespace npu::tu_ops {

using axis::AxisTag;
using axis::TaggedAxis;
using element::ElementKind;
using element::ElementType;

// The pointer refers to the list inside this mode, so it must not outlive the mode or a change of
// its alternative. Null means the mode is neither of the two contractions.
const std::vector<std::uint64_t>* HeadContractionMode::axes() const {
  if (const auto* add = get_if<ContractionByAdd>()) return &add->axes;
  if (const auto* max = get_if<ContractionByMax>()) return &max->axes;
  return nullptr;
}

// Returns 0 when the mode is neither contraction, which output_tail_shape treats as nothing to
// contract.
std::uint64_t TailContractionMode::num_axes() const {
  if (const auto* add = get_if<ContractionByAdd>()) return add->num_axes;
  if (const auto* max = get_if<ContractionByMax>()) return max->num_axes;
  return 0;
}

// Starts from a copy of the input shape, so the chip, cluster and partitioning parts carry over,
// then adjusts the tail and the in-slice axes.
base::Result<shape::BufferShape> DotProductEngine::filter_shape() const {
  shape::BufferShape filter = input_shape;
  // Two 4-bit values per filter element: the tail holds half as many.
  if (input_element_type.kind() == ElementKind::RawInt5 && filter_element_type.kind() == ElementKind::DoubleInt4)
    NPU_TRY(filter.scale_down(2, true));
  // With a single MAC row the axes are left out. Otherwise they go after the input's in-slice
  // axes, so positions that name input axes keep their meaning in output_shape.
  if (NPU_TRY(mac_rows()) > 1) {
    std::vector<TaggedAxis>& in_slice = filter.in_slice_shape.inner;
    in_slice.insert(in_slice.end(), mac_rows_axes.begin(), mac_rows_axes.end());
  }
  return filter;
}

std::vector<TaggedAxis> DotProductEngine::output_tail_shape() const {
  std::vector<TaggedAxis> tail = input_shape.tail_shape.inner;
  const std::uint64_t contracted = tail_contraction_mode.num_axes();
  if (contracted != 0) {
    // Contraction removes the last axes: a tail of sizes 8, 4, 2 with two contracted axes leaves
    // 8. The size test keeps the erase from starting before the first axis.
    if (tail.size() >= contracted) tail.erase(tail.end() - static_cast<std::ptrdiff_t>(contracted), tail.end());
  } else if (input_element_type.kind() == ElementKind::DoubleInt4) {
    // Each DoubleInt4 element carries two values, so without a contraction they come out as an
    // extra untagged last axis of size 2.
    tail.push_back(TaggedAxis{AxisTag::none(), 2});
  }
  return tail;
}

// Builds the output from the filter's in-slice axes and the contracted input tail; the
// accumulation mode then decides which axes end up in the slice and which in the tail.
base::Result<shape::BufferShape> DotProductEngine::output_shape() const {
  std::vector<TaggedAxis> in_slice = std::move(NPU_TRY(filter_shape()).in_slice_shape.inner);
  if (const std::vector<std::uint64_t>* positions = head_contraction_mode.axes()) {
    // From the last listed position to the first, each removal shifting the
    // later axes forward.
    for (auto p = positions->rbegin(); p != positions->rend(); ++p) {
      // Checked against the list as already shortened. With axes A, B, C, D and positions 1, 3, D
      // goes first and then B, leaving A, C. Removing B first would move D to index 2 and put
      // position 3 out of range.
      if (*p >= in_slice.size())
        NPU_BAIL("head contraction position {} is out of range of the {} in-slice axes", *p, in_slice.size());
      in_slice.erase(in_slice.begin() + static_cast<std::ptrdiff_t>(*p));
    }
  }
  std::vector<TaggedAxis> tail = output_tail_shape();
  const std::uint64_t gat_width = config::global_config().gat_data_width;

  // The alignment starts as the configured width. ColMajor keeps it, while RowMajor replaces it
  // with the padded tail volume.
  shape::BufferShape out{input_shape.chip_shape, input_shape.cluster_shape, input_shape.partitioning_shape, {}, {},
                         gat_width};
  switch (acc_major_mode) {
    case AccMajorMode::RowMajor: {
      // The width is a divisor below, so zero has to be refused first.
      if (gat_width == 0) NPU_BAIL("the configured gat_data_width is 0");
      std::uint64_t volume = 1;
      for (const TaggedAxis& a : tail) {
        const auto product = base::checked_mul(volume, a.size);
        if (!product) NPU_BAIL("the output tail {} has a volume beyond 64 bits", base::debug_string(tail));
        volume = *product;
      }
      // Pads the volume up to a multiple of the width: tail sizes 5 and 8 give 40, and with a
      // width of 32 the rest is 8, so the alignment is 40 + 24 = 64. An empty tail counts as
      // volume 1 and aligns to one full width.
      const std::uint64_t rest = volume % gat_width;
      const auto aligned = rest == 0 ? volume : base::checked_add(volume, gat_width - rest);
      if (!aligned) NPU_BAIL("the output tail volume {} aligned to {} is beyond 64 bits", volume, gat_width);
      out.in_slice_shape.inner = std::move(in_slice);
      out.tail_shape.inner = std::move(tail);
      out.tail_shape_alignment = *aligned;
      break;
    }
    case AccMajorMode::ColMajor: {
      // The MAC row axes came in with the filter shape and leave the slice here, because in this
      // mode they form the tail.
      std::erase_if(in_slice, [&](const TaggedAxis& a) {
        return std::find(mac_rows_axes.begin(), mac_rows_axes.end(), a) != mac_rows_axes.end();
      });
      // The contracted tail becomes the last in-slice axes. With in-slice A, R, tail T and row
      // axis R, the result is in-slice A, T and tail R.
      in_slice.insert(in_slice.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
      out.in_slice_shape.inner = std::move(in_slice);
      // With a single MAC row the tail stays empty, matching filter_shape, which adds no row axes
      // in that case.
      if (NPU_TRY(mac_rows()) > 1) out.tail_shape.inner = mac_rows_axes;
      break;
    }
  }
  // Runs after the switch so that both modes have their final axes when the partitioning is
  // checked.
  NPU_TRY(shape::buffer_shape::check_partitioning(out));
  return out;
}

// The listed float inputs give Float32 and the listed integer inputs RawInt32. A kind outside both
// lists is an error, so a new input kind must be added here before output types can be computed
// for it.
base::Result<ElementType> DotProductEngine::output_element_type() const {
  switch (input_element_type.kind()) {
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
      return ElementType::plain(ElementKind::Float32);
    case ElementKind::RawInt4:
    case ElementKind::RawInt5:
    case ElementKind::RawInt8:
    case ElementKind::RawInt9:
    case ElementKind::Int8:
    case ElementKind::Int4:
    case ElementKind::DoubleInt4:
      return ElementType::plain(ElementKind::RawInt32);
    default:
      break;
  }
  NPU_BAIL("internal error: entered unreachable code: the dot-product engine has no output type for {}",
           base::debug_string(input_element_type.kind()));
}

void npu_write_json(base::JsonWriter& w, const DotProductEngine& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<DotProductEngine> npu_read_json(base::SerialValue v, std::type_identity<DotProductEngine>) {
  return base::detail::read_record_fields<DotProductEngine>(v);
}

// Reads into an existing engine instead of returning a new one.
base::ReadResult<void> npu_read_json_into(base::SerialValue v, DotProductEngine& out) {
  return base::detail::read_record_fields_into(v, out);
}

void npu_write_json(base::JsonWriter& w, const OperationUnit& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<OperationUnit> npu_read_json(base::SerialValue v, std::type_identity<OperationUnit>) {
  return base::detail::read_record_fields<OperationUnit>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, OperationUnit& out) {
  return base::detail::read_record_fields_into(v, out);
}

// The filter shape, MAC rows and output shape are computed while printing. Each goes through
// debug_result, so an inconsistent engine still prints in full, with Err and the message in place
// of the value that failed.
void npu_debug(base::DebugFormatter& f, const DotProductEngine& e) {
  base::DebugStruct d(f, "DotProductEngine");
  d.field("input_shape", e.input_shape).field("input_element_type", e.input_element_type);
  detail::debug_result(d, "filter_shape", e.filter_shape());
  d.field("filter_element_type", e.filter_element_type)
      .field("head_contraction_mode", e.head_contraction_mode)
      .field("tail_contraction_mode", e.tail_contraction_mode);
  detail::debug_result(d, "mac_rows", e.mac_rows());
  d.field("acc_major_mode", e.acc_major_mode).field("fxp_shift_rounding_mode", e.fxp_shift_rounding_mode);
  detail::debug_result(d, "output_shape", e.output_shape());
  d.finish();
}

}  // namespace npu::tu_ops
