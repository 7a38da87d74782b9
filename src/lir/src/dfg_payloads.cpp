/*
 * Gives LoweredDfg and ClusteredDfg their JSON writers and readers, each a thin call to the
 * generic record helpers. The std::type_identity argument carries no data: it lets overload
 * resolution pick a reader by result type.
 */
#include "npu/lir/dfg_payloads.hpp"

#include "npu/base/serial.hpp"

namespace npu::lir {

void npu_write_json(base::JsonWriter& w, const LoweredDfg& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<LoweredDfg> npu_read_json(base::SerialValue v, std::type_identity<LoweredDfg>) {
  return base::detail::read_record_fields<LoweredDfg>(v);
}

void npu_write_json(base::JsonWriter& w, const ClusteredDfg& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<ClusteredDfg> npu_read_json(base::SerialValue v, std::type_identity<ClusteredDfg>) {
  return base::detail::read_record_fields<ClusteredDfg>(v);
}

}  // namespace npu::lir
