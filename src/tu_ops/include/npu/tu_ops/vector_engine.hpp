// The vector engine, the tensor-unit stage between the global adder tree and
// cast compaction: the shape and type of the data it receives, its optional
// operands and settings, the operation it applies and its context. It answers
// its input and output shapes; nothing else of it is checked here.
//
//   VectorEngine               the record; JSON an object of its ten keys,
//                              `group_size` (1), `context` (Main without dual
//                              channel) and `context_id` (Random) defaulted
//   VectorEngineRegisterFile   None | Some {register_shape, register_element_type}
//   VectorEngineClip           None | Some {clip_min, clip_max}: signed 8-bit
//   VectorEngineQuantization   None | Some {input_element_type,
//                              filter_element_type, output_element_type}
//   OptionalElementType        None | Some {element_type}
//   SarovindAluOption          None | Some {sarovind_alu}
//   VectorEngineOperation      what the engine computes; the four
//                              contractions drop the innermost in-slice axis
//   SarovindAlu                the ALU modules of the second chip's engine
#pragma once

#include <cstdint>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/tu_ops/optional_part.hpp"
#include "npu/tu_ops/vocabulary.hpp"

namespace npu::tu_ops {

NPU_ENUM(VectorEngineOperation, std::uint8_t, Identity, ContractionByAdd, ContractionBySub, ContractionByMul,
         ContractionByDiv, TuRequantize, BiasAdd, TuAdd, CacheTest)

// Logic 1-5, fixed point 6-9, floating point 10-15, clip 16-18; 0 carries the
// first chip's name.
NPU_ENUM(SarovindAlu, std::uint8_t, Keltis, LogicAnd, LogicOr, LogicXor, LogicLshift, LogicRshift, FxpAdd, FxpLshift,
         FxpMul, FxpRshift, FpFma, FpFpu, FpExp, FpMul0, FpMul1, FpDiv, ClipAdd, ClipMin, ClipMax)

// The four operations that reduce the innermost in-slice axis.
bool is_contraction(VectorEngineOperation operation);

namespace vector_engine {
struct RegisterFile {
  shape::BufferShape register_shape;
  element::ElementType register_element_type;
  NPU_FIELDS(RegisterFile, register_shape, register_element_type)
  bool operator==(const RegisterFile&) const = default;
};
struct Clip {
  std::int8_t clip_min = 0;
  std::int8_t clip_max = 0;
  NPU_FIELDS(Clip, clip_min, clip_max)
  bool operator==(const Clip&) const = default;
};
struct ElementTypeField {
  element::ElementType element_type;
  NPU_FIELDS(ElementTypeField, element_type)
  bool operator==(const ElementTypeField&) const = default;
};
}  // namespace vector_engine

using VectorEngineRegisterFile = OptionalPart<vector_engine::RegisterFile>;
using VectorEngineClip = OptionalPart<vector_engine::Clip>;
using OptionalElementType = OptionalPart<vector_engine::ElementTypeField>;

namespace vector_engine {
struct Quantization {
  element::ElementType input_element_type;
  OptionalElementType filter_element_type;
  element::ElementType output_element_type;
  NPU_FIELDS(Quantization, input_element_type, filter_element_type, output_element_type)
  bool operator==(const Quantization&) const = default;
};
struct Alu {
  SarovindAlu sarovind_alu = SarovindAlu::Keltis;
  NPU_FIELDS(Alu, sarovind_alu)
  bool operator==(const Alu&) const = default;
};
}  // namespace vector_engine

using VectorEngineQuantization = OptionalPart<vector_engine::Quantization>;
using SarovindAluOption = OptionalPart<vector_engine::Alu>;

struct VectorEngine {
  shape::BufferShape input_shape;
  element::ElementType element_type;
  VectorEngineRegisterFile register_file;
  VectorEngineOperation operation = VectorEngineOperation::Identity;
  VectorEngineClip clip;
  VectorEngineQuantization quantization_parameters;
  SarovindAluOption sarovind_alu;
  std::uint64_t group_size = 1;
  ExecutionContext context = ExecutionContext::Main{};
  ContextId context_id;

  NPU_RECORD_NAME(VectorEngine)
  template <class = void>
  static constexpr auto npu_fields() {
    using S = VectorEngine;
    return std::make_tuple(
        base::field("input_shape", &S::input_shape), base::field("element_type", &S::element_type),
        base::field("register_file", &S::register_file), base::field("operation", &S::operation),
        base::field("clip", &S::clip), base::field("quantization_parameters", &S::quantization_parameters),
        base::field("sarovind_alu", &S::sarovind_alu),
        base::field("group_size", &S::group_size).defaulted([] { return std::uint64_t{1}; }),
        base::field("context", &S::context).defaulted([] { return ExecutionContext(ExecutionContext::Main{}); }),
        base::field("context_id", &S::context_id).defaulted([] { return ContextId(); }));
  }
  bool operator==(const VectorEngine&) const = default;
  // The fields with the computed output shape after the input shape (a
  // failing one as Err("<message>")).
  NPU_DEBUG_HOOK(VectorEngine)

  // The input shape, without its innermost in-slice axis for a contraction.
  // A contraction over an empty in-slice shape is a report.
  base::Result<shape::BufferShape> output_shape() const;
};

}  // namespace npu::tu_ops
