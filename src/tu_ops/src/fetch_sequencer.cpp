// The fetch sequencer's stored and debug forms, compiled once.
#include "npu/tu_ops/fetch_sequencer.hpp"

#include <string>

#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::tu_ops {

void npu_write_json(base::JsonWriter& w, const FetchSequencer& value) { base::detail::write_record_fields(w, value); }

// The `type_identity` argument carries no data; it selects the overload, which a return type alone
// cannot do.
base::ReadResult<FetchSequencer> npu_read_json(base::SerialValue v, std::type_identity<FetchSequencer>) {
  return base::detail::read_record_fields<FetchSequencer>(v);
}

base::ReadResult<void> npu_read_json_into(base::SerialValue v, FetchSequencer& out) {
  return base::detail::read_record_fields_into(v, out);
}

// The output shape is computed, not stored, and computing it can fail. Printing a sequencer
// without a valid output shape therefore panics, so use this form only where `output_shape`
// succeeds. The shape is obtained before the struct is opened, so a failure leaves no half-written
// struct in the output.
void npu_debug(base::DebugFormatter& f, const FetchSequencer& s) {
  auto output_shape = s.output_shape();
  if (!output_shape)
    base::panic("called `Result::unwrap()` on an `Err` value: " + output_shape.error().long_text());
  base::DebugStruct d(f, "FetchSequencer");
  d.field("fetch_mode", s.fetch_mode)
      .field("output_shape", *output_shape)
      .field("output_element_type", s.output_element_type())
      .field("sequencer", s.sequencer)
      .field("padding", s.padding)
      .field("conversion", s.conversion)
      .field("custom_bases", s.custom_bases)
      .field("fetch_size_mode", s.fetch_size_mode);
  d.finish();
}

}  // namespace npu::tu_ops
