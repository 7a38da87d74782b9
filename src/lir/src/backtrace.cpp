/*
 * Converts a Backtrace to JSON and back by handing both directions to the generic record helpers,
 * with no per-field code here.
 */
#include "npu/lir/backtrace.hpp"

#include "npu/base/serial.hpp"

namespace npu::lir {

void npu_write_json(base::JsonWriter& w, const Backtrace& backtrace) {
  base::detail::write_record_fields(w, backtrace);
}

base::ReadResult<Backtrace> npu_read_json(base::SerialValue v, std::type_identity<Backtrace>) {
  return base::detail::read_record_fields<Backtrace>(v);
}

}  // namespace npu::lir
