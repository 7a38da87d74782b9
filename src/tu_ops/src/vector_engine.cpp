// The vector engine's output shape and debug form.
#include "npu/tu_ops/vector_engine.hpp"

#include "debug_result.hpp"

namespace npu::tu_ops {

// Decides whether the output loses an axis. A new contraction operation must be listed here, or
// the default treats it as one that keeps its shape.
bool is_contraction(VectorEngineOperation operation) {
  switch (operation) {
    case VectorEngineOperation::ContractionByAdd:
    case VectorEngineOperation::ContractionBySub:
    case VectorEngineOperation::ContractionByMul:
    case VectorEngineOperation::ContractionByDiv:
      return true;
    default:
      return false;
  }
}

base::Result<shape::BufferShape> VectorEngine::output_shape() const {
  // Works on a copy, so the engine's input shape stays as it is.
  shape::BufferShape out = input_shape;
  if (!is_contraction(operation)) return out;
  // Removing the last element of an empty list is undefined, hence the error first. Otherwise the
  // innermost axis goes: inner sizes 4 and 8 become 4.
  if (out.in_slice_shape.inner.empty())
    NPU_BAIL("{} of the vector engine needs an in-slice axis to reduce, the input has none",
             base::enum_name(operation));
  out.in_slice_shape.inner.pop_back();
  return out;
}

void npu_debug(base::DebugFormatter& f, const VectorEngine& e) {
  base::DebugStruct d(f, "VectorEngine");
  d.field("input_shape", e.input_shape);
  // Passed on as a result, so an engine without an axis to reduce need not be unwrapped before
  // printing.
  detail::debug_result(d, "output_shape", e.output_shape());
  d.field("element_type", e.element_type)
      .field("register_file", e.register_file)
      .field("operation", e.operation)
      .field("clip", e.clip)
      .field("quantization_parameters", e.quantization_parameters)
      .field("sarovind_alu", e.sarovind_alu)
      .field("group_size", e.group_size)
      .field("context", e.context)
      .field("context_id", e.context_id);
  d.finish();
}

}  // namespace npu::tu_ops
