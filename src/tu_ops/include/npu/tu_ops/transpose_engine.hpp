// The transpose engine, the tensor-unit stage between cast compaction and the
// commit unit: it reads rows of flits and writes them with rows and columns
// exchanged. The record states the shapes and the fetch geometry; nothing of
// the transposition is derived or checked here.
//
//   TransposeEngine  JSON an object of its ten keys, `context` (Main without
//                    dual channel) and `context_id` (Random) defaulted
#pragma once

#include <cstdint>
#include <string>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/element/element_type.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/vocabulary.hpp"

namespace npu::tu_ops {

struct TransposeEngine {
  multishape::MultiShape input_shape;
  multishape::MultiShape sliced_shape;
  multishape::MultiShape output_shape;
  element::ElementType element_type;
  std::uint64_t fetch_in_cols = 0;
  std::uint64_t fetch_in_rows = 0;
  std::uint64_t fetch_out_rows = 0;
  std::uint64_t te_valid_length_multiple = 0;
  ExecutionContext context = ExecutionContext::Main{};
  ContextId context_id;

  NPU_RECORD_NAME(TransposeEngine)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = TransposeEngine;
    return std::make_tuple(
        base::field("input_shape", &S::input_shape), base::field("sliced_shape", &S::sliced_shape),
        base::field("output_shape", &S::output_shape), base::field("element_type", &S::element_type),
        base::field("fetch_in_cols", &S::fetch_in_cols), base::field("fetch_in_rows", &S::fetch_in_rows),
        base::field("fetch_out_rows", &S::fetch_out_rows),
        base::field("te_valid_length_multiple", &S::te_valid_length_multiple),
        base::field("context", &S::context).defaulted([] { return ExecutionContext(ExecutionContext::Main{}); }),
        base::field("context_id", &S::context_id).defaulted([] { return ContextId(); }));
  }
  bool operator==(const TransposeEngine&) const = default;
  // Five lines: the input shape and type, the engine's input length per
  // flit, the sliced shape, the fetch geometry, the output shape.
  NPU_DISPLAY_HOOK(TransposeEngine)

  // `to_buffer_shape` of a copy of the shape, or its report.
  base::Result<shape::BufferShape> input_shape_as_buffer_shape() const;
  base::Result<shape::BufferShape> output_shape_as_buffer_shape() const;
};

}  // namespace npu::tu_ops
