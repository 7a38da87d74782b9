/*
 * Implements the JSON hooks declared by the memory records, each through the generic record
 * helpers. The NPU_FIELDS lists drive them, so a member left out of its list is neither written
 * nor read.
 */
#include "npu/lir/memory.hpp"

#include "npu/base/serial.hpp"

namespace npu::lir {

void npu_write_json(base::JsonWriter& w, const MemoryBlock& block) { base::detail::write_record_fields(w, block); }

base::ReadResult<MemoryBlock> npu_read_json(base::SerialValue v, std::type_identity<MemoryBlock>) {
  return base::detail::read_record_fields<MemoryBlock>(v);
}

void npu_write_json(base::JsonWriter& w, const IoBlock& block) { base::detail::write_record_fields(w, block); }

base::ReadResult<IoBlock> npu_read_json(base::SerialValue v, std::type_identity<IoBlock>) {
  return base::detail::read_record_fields<IoBlock>(v);
}

// The blocks nested in a plan go through the MemoryBlock and IoBlock hooks above.
void npu_write_json(base::JsonWriter& w, const MemoryPlan& plan) { base::detail::write_record_fields(w, plan); }

base::ReadResult<MemoryPlan> npu_read_json(base::SerialValue v, std::type_identity<MemoryPlan>) {
  return base::detail::read_record_fields<MemoryPlan>(v);
}

}  // namespace npu::lir
