#include "npu/lir/lir.hpp"

#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"

namespace npu::lir {

void npu_write_json(base::JsonWriter& w, const MemoryMap& map) { base::detail::write_record_fields(w, map); }

base::ReadResult<MemoryMap> npu_read_json(base::SerialValue v, std::type_identity<MemoryMap>) {
  return base::detail::read_record_fields<MemoryMap>(v);
}

void npu_write_json(base::JsonWriter& w, const DramAddressMap& map) { base::detail::write_record_fields(w, map); }

base::ReadResult<DramAddressMap> npu_read_json(base::SerialValue v, std::type_identity<DramAddressMap>) {
  return base::detail::read_record_fields<DramAddressMap>(v);
}

void npu_write_json(base::JsonWriter& w, const LirExecution& execution) {
  base::detail::write_record_fields(w, execution);
}

base::ReadResult<LirExecution> npu_read_json(base::SerialValue v, std::type_identity<LirExecution>) {
  return base::detail::read_record_fields<LirExecution>(v);
}

void npu_debug(base::DebugFormatter&, const LirOp&) { base::unreachable("no LIR instruction can be made"); }

void npu_write_json(base::JsonWriter&, const LirOp&) { base::unreachable("no LIR instruction can be made"); }

void npu_write_json(base::JsonWriter& w, const ResourceLirExecution& execution) {
  base::detail::write_record_fields(w, execution);
}

void npu_write_json(base::JsonWriter& w, const Lir& value) { base::detail::write_record_fields(w, value); }

base::ReadResult<Lir> npu_read_json(base::SerialValue v, std::type_identity<Lir>) {
  return base::detail::read_record_fields<Lir>(v);
}

void npu_write_json(base::JsonWriter& w, const ResourceLir& value) { base::detail::write_record_fields(w, value); }

}  // namespace npu::lir
