// The fetch unit's stored form and its forwarders.
#include "npu/tu_ops/fetch_unit.hpp"

#include "npu/shape/kind_ops.hpp"

namespace npu::tu_ops {

// Writes and reads a fetch unit as a plain record and answers shape and projection queries from
// whichever fetch sequencer it holds. Both queries try the base alternative first and otherwise
// take the multi one.
void npu_write_json(base::JsonWriter& w, const FetchUnit& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<FetchUnit> npu_read_json(base::SerialValue v, std::type_identity<FetchUnit>) {
  return base::detail::read_record_fields<FetchUnit>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, FetchUnit& out) {
  return base::detail::read_record_fields_into(v, out);
}

base::Result<shape::BufferShape> FetchUnit::common_fetch_output_shape() const {
  if (const auto* base = fetch_sequencer.get_if<BaseFetchSequencer>()) return base->value.output_shape();
  const multishape::MultiShape& shape = fetch_sequencer.get<MultiFetchSequencer>().value.output_shape;
  // Turned into an error here, before the conversion to a buffer shape.
  if (shape.tail_alignment == 0) NPU_BAIL("the output shape of a fetch sequencer has no tail alignment");
  return shape::multi_shape::to_buffer_shape(shape);
}

// The reference points into the held sequencer, so it must not outlive this unit or a change of
// alternative.
const shape::StridedAxes& FetchUnit::projection() const {
  if (const auto* base = fetch_sequencer.get_if<BaseFetchSequencer>()) return base->value.sequencer.projection;
  return fetch_sequencer.get<MultiFetchSequencer>().value.projection;
}

}  // namespace npu::tu_ops
