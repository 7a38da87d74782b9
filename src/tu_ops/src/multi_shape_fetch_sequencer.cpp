// The multi-shape fetch sequencer's stored and debug forms, and the queries
// over either kind of fetch sequencer.
#include "npu/tu_ops/multi_shape_fetch_sequencer.hpp"

#include <string>

#include "npu/base/panic.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/labels.hpp"

namespace npu::tu_ops {

using element::ElementKind;

// Stores and prints the multi-shape fetch sequencer and answers the queries that both kinds of
// fetch sequencer share. Each query finds out which alternative is held, then either asks the base
// sequencer or reads the multi one's stored shapes and fetch mode. When a multi sequencer stores
// no fetch size, it is derived from the type conversion worked out here.
base::Result<FetchTypeConversion> FetchModeWithElementType::conversion_kind() const {
  const element::ElementType* input = &input_element_type;
  // A table lookup delivers values from its table, so their type takes the place of the input
  // element type.
  if (const auto* lookup = fetch_mode.get_if<fetch::TableLookUp>()) input = &lookup->value_type;
  if (const auto* lookup = fetch_mode.get_if<fetch::MultipleTableLookUp>()) input = &lookup->value_type;
  return fetch_type_conversion(*input, output_element_type);
}

void npu_write_json(base::JsonWriter& w, const MultiShapeFetchSequencer& value) {
  base::detail::write_record_fields(w, value);
}

base::ReadResult<MultiShapeFetchSequencer> npu_read_json(base::SerialValue v,
                                                         std::type_identity<MultiShapeFetchSequencer>) {
  return base::detail::read_record_fields<MultiShapeFetchSequencer>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, MultiShapeFetchSequencer& out) {
  return base::detail::read_record_fields_into(v, out);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, BaseOrMultiFetchSequencer& out) {
  return base::detail::read_union_in_place(v, out);
}

void npu_debug(base::DebugFormatter& f, const MultiShapeFetchSequencer& s) {
  // Wraps a copy in the union to reuse its fetch_size query, so the printed size is the resolved
  // one even where none is stored. This function returns nothing, so a failed query panics.
  const auto fetch_size = BaseOrMultiFetchSequencer{MultiFetchSequencer{s}}.fetch_size();
  if (!fetch_size)
    base::panic("called `Result::unwrap()` on an `Err` value: " + fetch_size.error().long_text());
  base::DebugStruct d(f, "MultiShapeFetchSequencer");
  d.field("input_shape", s.input_shape)
      .field("output_shape", s.output_shape)
      .field("input_element_type", s.fetch_mode_with_element_type.input_element_type)
      .field("output_element_type", s.fetch_mode_with_element_type.output_element_type)
      .field("projection", s.projection)
      .field("fetch_size", *fetch_size)
      .field("padding", s.padding)
      .field("custom_bases", s.custom_bases);
  d.finish();
}

base::Result<multishape::MultiShape> BaseOrMultiFetchSequencer::output_shape() const {
  // The multi shape is returned as stored, without a look at its tail alignment; only the base one
  // is converted. input_shape converts the other way and has to check.
  if (const auto* multi = get_if<MultiFetchSequencer>()) return multi->value.output_shape;
  shape::BufferShape shape = NPU_TRY(get<BaseFetchSequencer>().value.output_shape());
  return shape::multi_shape::from_buffer_shape(std::move(shape));
}

base::Result<shape::BufferShape> BaseOrMultiFetchSequencer::input_shape() const {
  if (const auto* base = get_if<BaseFetchSequencer>()) return base->value.input_shape();
  const multishape::MultiShape& shape = get<MultiFetchSequencer>().value.input_shape;
  // The buffer form is not attempted for a shape without a tail alignment.
  if (shape.tail_alignment == 0) NPU_BAIL("the input shape of a fetch sequencer has no tail alignment");
  return shape::multi_shape::to_buffer_shape(shape);
}

const element::ElementType& BaseOrMultiFetchSequencer::output_element_type() const {
  if (const auto* base = get_if<BaseFetchSequencer>()) return base->value.output_element_type();
  // This reference points into the held sequencer, so it must not outlive this object or a change
  // of alternative.
  return get<MultiFetchSequencer>().value.fetch_mode_with_element_type.output_element_type;
}

base::Result<std::uint64_t> BaseOrMultiFetchSequencer::fetch_size() const {
  if (const auto* base = get_if<BaseFetchSequencer>()) return base->value.fetch_size();
  const MultiShapeFetchSequencer& multi = get<MultiFetchSequencer>().value;
  // A stored size wins, and the type conversion is then not worked out at all.
  if (multi.fetch_size) return *multi.fetch_size;
  const FetchModeWithElementType& mode = multi.fetch_mode_with_element_type;
  const ElementKind input = mode.input_element_type.kind();
  // The conversion is queried only for 4-bit integer inputs, so for other types its error cannot
  // surface here. The test uses the input element type, although the conversion itself may go by a
  // table's value type. Anything but Int4ToInt32 falls through to the configured SRAM access
  // width.
  if ((input == ElementKind::Int4 || input == ElementKind::RawInt4) &&
      NPU_TRY(mode.conversion_kind()) == FetchTypeConversion::Int4ToInt32)
    return std::uint64_t{4};
  return std::uint64_t{config::global_config().sram_access_width};
}

bool BaseOrMultiFetchSequencer::has_interleave() const {
  if (const auto* base = get_if<BaseFetchSequencer>()) return base->value.interleave;
  // The multi sequencer is not asked for a flag: it counts as interleaved when its output shape
  // has an in-slice axis with the interleave alias.
  return multishape::position_of_alias(get<MultiFetchSequencer>().value.output_shape, multishape::AxisClass::InSlice,
                                       labels::kInterleave)
             .axis != nullptr;
}

base::Result<std::optional<tensor::TensorLike>> BaseOrMultiFetchSequencer::indirect_indices_tensor(
    bool with_data) const {
  const fetch::FetchMode& mode = is<BaseFetchSequencer>()
                                     ? get<BaseFetchSequencer>().value.fetch_mode
                                     : get<MultiFetchSequencer>().value.fetch_mode_with_element_type.fetch_mode;
  const auto* loop = mode.get_if<fetch::IndirectLoop>();
  // Only an indirect loop has an index tensor. Other modes give a successful but empty optional,
  // which callers must tell apart from an error.
  if (loop == nullptr) return std::optional<tensor::TensorLike>{};
  return std::optional<tensor::TensorLike>{NPU_TRY(loop->indirect_indices.to_tensor(with_data))};
}

}  // namespace npu::tu_ops
