// Cast compaction, the tensor-unit stage after the vector engine (or the
// local vector reduce tree) and before the transpose engine: it narrows each
// element from the 32-bit type the engine computes in to the output type and
// regroups the in-slice level into flits of the narrowed elements.
//
//   CastCompaction  JSON an object of its four keys, `context_id` (Random)
//                   defaulted
//
// The input type is derived from the output type: `Float32` for bf16, f16 and
// the two 8-bit floats, `RawInt32` for bool, raw_i4, raw_i8, raw_i16, i8 and
// i4; every other output type is "unsupported output element type <type>",
// which the output shape, the text's last line and the debug form show too.
#pragma once

#include <cstdint>
#include <string>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/element/element_type.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/vocabulary.hpp"

namespace npu::tu_ops {

struct CastCompaction {
  multishape::MultiShape input_shape;
  element::ElementType output_element_type;
  std::uint64_t compaction_count = 0;
  ContextId context_id;

  NPU_RECORD_NAME(CastCompaction)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = CastCompaction;
    return std::make_tuple(base::field("input_shape", &S::input_shape),
                           base::field("output_element_type", &S::output_element_type),
                           base::field("compaction_count", &S::compaction_count),
                           base::field("context_id", &S::context_id).defaulted([] { return ContextId(); }));
  }
  bool operator==(const CastCompaction&) const = default;
  // input_shape, input_element_type and output_shape (each Ok(..) or
  // Err("<message>")), output_element_type, compaction_count, context_id.
  NPU_DEBUG_HOOK(CastCompaction)
  // Three lines: the input shape, the count and output type, the output
  // shape (or the report's message).
  NPU_DISPLAY_HOOK(CastCompaction)

  base::Result<element::ElementType> input_element_type() const;
  // Bit width of the input type over that of the output type.
  base::Result<std::uint64_t> compaction_ratio() const;
  // The input's in-slice level aligned to ve_max_access_width x
  // compaction_count, packed up to that stride as "flit", its last axis
  // aligned to ve_max_access_width x the ratio, the "flit" aliases taken off
  // again; the tail alignment becomes one fetch-network word of output
  // elements unless the count is the ratio. A width of 0 or one beyond 64
  // bits is a report, as are the edits' reports.
  base::Result<multishape::MultiShape> output_shape() const;
  base::Result<shape::BufferShape> output_shape_as_buffer_shape() const;
};

}  // namespace npu::tu_ops
