// Fused tensor kernels and the payloads of the model-rewrite operators.
//
// A `TensorKernel` is a fixed pipeline: reads that fetch and reshape the
// operator's inputs, an optional einsum stage (`EinOps`), an optional
// vector-op program, and a write. Every record exists in two forms that
// differ only in how shapes and sizes are held (`StaticForm`: `TaggedShape`,
// u64 sizes; `SymbolicForm`: `DynamicTaggedShape`, `SymExpr` sizes); the
// records are declared once over the form, the bodies compiled for both.
//
// Stored form (compact JSON, keys in declaration order):
//   {"reads":[{"input":{"shape":...,"element_type":"Float32"},
//     "subtraction":"None","paddings":[],"slides":[{"axis":...,"window":3}],
//     "strides":[],"tiles":[]}],"ein_ops":null,"vector_ops":null,
//    "write":{"input":...,"output":...}}
// `ein_ops` and `vector_ops` are nullable with their keys required.
//
// Texts (label-stride tags of stride 1 show as "W_1"): "shape: [W_1=10,
// C_1=4], element_type: f32", "pad W_1, (1, 2), Zero", "slide W_1, 3",
// "stride W_1, 4", "tile T_1, 2", "sub: Double{values=[1,2],axis=0}".
// A kernel's table (`to_table`) has a label cell and a text cell a row.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "npu/axis/axis_tag.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/text_table.hpp"
#include "npu/element/element_type.hpp"
#include "npu/element/pad_value.hpp"
#include "npu/kernels/fwd.hpp"
#include "npu/shape/shape.hpp"
#include "npu/shape/sparsity.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/tensor/tensor.hpp"
#include "npu/vector_ops/vector_ops.hpp"

namespace npu::kernels {

struct StaticForm {
  using Shape = shape::TaggedShape;
  using Size = std::uint64_t;
};
struct SymbolicForm {
  using Shape = shape::DynamicTaggedShape;
  using Size = symbolic::SymExpr;
};

// A record of a form, named `Name` (its type being `NameT<F>`).
#define NPU_FORM_FIELDS_(Name, ...)                                     \
  static constexpr std::string_view npu_name = #Name;                   \
  static constexpr auto npu_fields() {                                  \
    using NpuSelf_ = Name##T;                                           \
    return std::make_tuple(NPU_FOR_EACH(NPU_FIELD_ENTRY_, __VA_ARGS__)); \
  }

// "shape: " + the shape's text + ", element_type: " + the element type's.
template <class F>
struct TensorDescriptorT {
  typename F::Shape shape;
  element::ElementType element_type;
  NPU_FORM_FIELDS_(TensorDescriptor, shape, element_type)
  friend bool operator==(const TensorDescriptorT&, const TensorDescriptorT&) = default;
  std::string text() const;
};
using TensorDescriptor = TensorDescriptorT<StaticForm>;
using SymTensorDescriptor = TensorDescriptorT<SymbolicForm>;

// A new tensor of the descriptor's shape and element type, with the empty
// buffer.
tensor::TensorLike to_tensor(const TensorDescriptor& descriptor);

// The axis grows by left + right elements of `value`.
template <class F>
struct PaddingT {
  axis::AxisTag axis;
  typename F::Size left{};
  typename F::Size right{};
  element::PadValue value;
  NPU_FORM_FIELDS_(Padding, axis, left, right, value)
  friend bool operator==(const PaddingT&, const PaddingT&) = default;
};

// The axis becomes a frame axis ("/f") and a window axis ("/w").
template <class F>
struct SlideT {
  axis::AxisTag axis;
  typename F::Size window{};
  NPU_FORM_FIELDS_(Slide, axis, window)
  friend bool operator==(const SlideT&, const SlideT&) = default;
};

// The axis keeps every step-th element.
template <class F>
struct StrideT {
  axis::AxisTag axis;
  typename F::Size step{};
  NPU_FORM_FIELDS_(Stride, axis, step)
  friend bool operator==(const StrideT&, const StrideT&) = default;
};

// A new axis appended.
template <class F>
struct TileT {
  axis::AxisTag axis;
  typename F::Size size{};
  NPU_FORM_FIELDS_(Tile, axis, size)
  friend bool operator==(const TileT&, const TileT&) = default;
};

namespace subtraction {
struct Double {
  std::pair<std::int32_t, std::int32_t> values{};
  std::uint64_t axis = 0;
  NPU_FIELDS(Double, values, axis)
  friend bool operator==(const Double&, const Double&) = default;
};
}  // namespace subtraction

// The zero point subtracted from the fetched values: nothing, one value, two
// values along an axis position, or the tensor of the next read. Stored
// "None", {"Single":-8}, {"Double":{"values":[1,2],"axis":0}}, "Tensor".
struct Subtraction : base::Union<base::Unit<"None">, base::Newtype<"Single", std::int32_t>, subtraction::Double,
                                 base::Unit<"Tensor">> {
  using Union::Union;
  using None = base::Unit<"None">;
  using Single = base::Newtype<"Single", std::int32_t>;
  using Double = subtraction::Double;
  using Tensor = base::Unit<"Tensor">;
  // "sub: None", "sub: Single(-8)", "sub: Double{values=[1,2],axis=0}",
  // "sub: Tensor".
  NPU_DISPLAY_HOOK(Subtraction)
};

// The steps apply to the input shape in the order paddings, slides,
// strides, tiles; each step takes the first axis with an equal tag.
template <class F>
struct ReadT {
  TensorDescriptorT<F> input;
  Subtraction subtraction;
  std::vector<PaddingT<F>> paddings;
  std::vector<SlideT<F>> slides;
  std::vector<StrideT<F>> strides;
  std::vector<TileT<F>> tiles;
  NPU_FORM_FIELDS_(Read, input, subtraction, paddings, slides, strides, tiles)
  friend bool operator==(const ReadT&, const ReadT&) = default;

  // The shape after the steps. A missing axis, or a slide axis without a
  // label, aborts naming the tag; a slide axis of another stride aborts with
  // "slide axis should have stride 1 (axis: <tag>)". Static sums and
  // differences that leave u64 abort ("attempt to add with overflow",
  // "attempt to subtract with overflow"), a zero step with "attempt to
  // divide by zero".
  typename F::Shape output_shape() const;
  // The output shape with `Float32` for the float kinds, `RawInt32` for the
  // rest.
  TensorDescriptorT<F> output_descriptor() const;
  // The rules of a main read and of the read whose tensor it subtracts, if
  // any: unique label-stride input tags, steps on axes the shape has at that
  // point, a lowerable element type, subtraction values that fit the type.
  base::Result<void> check(const ReadT* subtraction_tensor) const;
};
using Read = ReadT<StaticForm>;
using SymRead = ReadT<SymbolicForm>;

template <class F>
struct WriteT {
  TensorDescriptorT<F> input;
  TensorDescriptorT<F> output;
  NPU_FORM_FIELDS_(Write, input, output)
  friend bool operator==(const WriteT&, const WriteT&) = default;
};

std::string_view reduce_symbol(ReduceOp op);

template <class F>
struct ReduceT {
  TensorDescriptorT<F> input;
  std::vector<axis::AxisTag> axes;
  ReduceOp mode = ReduceOp::Add;
  std::string source;
  NPU_FORM_FIELDS_(Reduce, input, axes, mode, source)
  friend bool operator==(const ReduceT&, const ReduceT&) = default;
  // The input without the first remaining axis of each tag of `axes`; after a
  // passed `EinOps::check` it never fails, else it aborts with "invalid
  // index".
  TensorDescriptorT<F> output_descriptor() const;
};

// The einsum stage: the product of the first two input groups, reduced.
template <class F>
struct EinOpsT {
  ReduceT<F> reduce;
  std::string mul_source;
  NPU_FORM_FIELDS_(EinOps, reduce, mul_source)
  friend bool operator==(const EinOpsT&, const EinOpsT&) = default;
  // Mode `Add` or `Max`, label-stride input axes, every reduced tag an axis of
  // the input (each axis taken once), a `Float32` or `RawInt32` input.
  base::Result<void> check() const;
  // "EinOps" and the input's text; "(mul source: ...)" when there is one;
  // "reduce: <symbol> <tags>" with the source as a "      // " comment.
  std::vector<std::vector<std::string>> to_rows() const;
};
using EinOps = EinOpsT<StaticForm>;
using SymEinOps = EinOpsT<SymbolicForm>;

// A main read and the read after it whose tensor it subtracts, if any.
template <class F>
struct InputGroupT {
  const ReadT<F>* main = nullptr;
  const ReadT<F>* subtraction_tensor = nullptr;
};

template <class F>
struct TensorKernelT {
  std::vector<ReadT<F>> reads;
  std::optional<EinOpsT<F>> ein_ops;
  std::optional<vector_ops::VectorOps> vector_ops;
  WriteT<F> write;
  NPU_FORM_FIELDS_(TensorKernel, reads, ein_ops, vector_ops, write)
  friend bool operator==(const TensorKernelT&, const TensorKernelT&) = default;
  // Each read's input, subtraction, steps and output; the einsum rows; the
  // program's rows; the write's input and output. A read that breaks the
  // output-shape preconditions aborts the table.
  base::TextTable to_table() const;
  // The table drawn in the simple style.
  std::string table_text() const;

  // The reads grouped: a read subtracting a tensor takes the next read along.
  base::Result<std::vector<InputGroupT<F>>> input_groups() const;
  // What the vector-op program receives: the einsum output (or the first
  // read's output) and the outputs of the groups the einsum does not take.
  base::Result<std::vector<TensorDescriptorT<F>>> input_descriptors() const;
  // Each read against the operator's input at its position and the write
  // against its output: equal element types and element counts.
  base::Result<void> verify_io(std::span<const tensor::TensorLike* const> inputs,
                               const tensor::TensorLike& output) const;
  // The stages fit together: reads, einsum, program and write.
  base::Result<void> type_check() const;
  // Label-stride input axes, the same axes of a size other than 1 on both
  // sides (in any order), and a conversion the commit unit supports.
  static base::Result<void> check_write(const WriteT<F>& write);
};

// The label texts of the reads' input axes; an unlabelled tag fails naming it.
template <class F>
base::Result<std::set<std::string>> read_label_set(std::span<const ReadT<F>> reads);
// The types of a reduce instruction's value and of its operand. Another
// expression aborts, and so does a value missing from `env`; a constant
// operand fails with "should be tensor".
base::Result<std::pair<const vector_ops::ValueType*, const vector_ops::ValueType*>> reduce_value_types(
    const vector_ops::TypeEnv& env, const vector_ops::Instruction& inst);
// At least one reduce instruction, all with the types of the first.
base::Result<void> check_reduce_instructions(const vector_ops::TypeEnv& env,
                                             std::span<const vector_ops::Instruction* const> reduces);

void npu_write_json(base::JsonWriter& w, const TensorKernel& value);
void npu_write_json(base::JsonWriter& w, const SymTensorKernel& value);
base::ReadResult<TensorKernel> npu_read_json(base::SerialValue v, std::type_identity<TensorKernel>);
base::ReadResult<SymTensorKernel> npu_read_json(base::SerialValue v, std::type_identity<SymTensorKernel>);

// The text of each step: "pad W_1, (1, 2), Zero", "slide W_1, 3",
// "stride W_1, 4", "tile T_1, 2".
template <class F>
std::string step_text(const PaddingT<F>& step);
template <class F>
std::string step_text(const SlideT<F>& step);
template <class F>
std::string step_text(const StrideT<F>& step);
template <class F>
std::string step_text(const TileT<F>& step);

// ---------------------------------------------------------------------------
// Tactic kernels: a kernel with the engine that computes it and the sparsity
// of the data it reads.

NPU_ENUM(TacticKind, std::uint8_t, EinsumByDpe, ReduceByVe, Interleaving, Elementwise, TensorOperation, EinsumByVe)

template <class F>
struct TacticKernelT {
  TensorKernelT<F> inner;
  TacticKind kind = TacticKind::EinsumByDpe;
  shape::SparsityPattern sparsity;
  NPU_FORM_FIELDS_(TacticKernel, inner, kind, sparsity)
  friend bool operator==(const TacticKernelT&, const TacticKernelT&) = default;
  // "kind: <kind>\n", then "sparsity: <pattern>\n" for a sparse pattern;
  // `alternate` appends the kernel's table.
  std::string text(bool alternate = false) const;
  // The inner kernel's type check (its failure under the kernel's table),
  // then the sparsity, the kind's own rules and the mainstream volume.
  base::Result<void> verify() const;
};

base::Result<void> verify_sym_tactic_kernel(const SymTacticKernel& kernel);

void npu_write_json(base::JsonWriter& w, const TacticKernel& value);
void npu_write_json(base::JsonWriter& w, const SymTacticKernel& value);
base::ReadResult<TacticKernel> npu_read_json(base::SerialValue v, std::type_identity<TacticKernel>);
base::ReadResult<SymTacticKernel> npu_read_json(base::SerialValue v, std::type_identity<SymTacticKernel>);

// ---------------------------------------------------------------------------
// Model-rewriter and model-compression payloads.

// An index selection over `axis`; `index_group_size` is a `SymExpr` in the
// `SymSparseSelect` variant. Reading defaults `valid_count_tile_size` to 1
// and `sparse_ratio` to {0.5, 0.15, sorted}.
template <base::FixedString Name, class GroupSize>
struct SparseSelectOf {
  std::vector<tensor::TensorIndex> indices;
  std::uint64_t axis = 0;
  std::int32_t dummy_index = 0;
  GroupSize index_group_size{};
  std::uint64_t valid_count_tile_size = 1;
  shape::SparseRatio sparse_ratio{0.5F, 0.15F, true};
  static constexpr std::string_view npu_name = Name.view();
  template <class = void>
  static constexpr auto npu_fields() {
    using S = SparseSelectOf;
    return std::make_tuple(
        base::field("indices", &S::indices), base::field("axis", &S::axis),
        base::field("dummy_index", &S::dummy_index), base::field("index_group_size", &S::index_group_size),
        base::field("valid_count_tile_size", &S::valid_count_tile_size).defaulted([] { return std::uint64_t{1}; }),
        base::field("sparse_ratio", &S::sparse_ratio).defaulted([] { return shape::SparseRatio{0.5F, 0.15F, true}; }));
  }
  friend bool operator==(const SparseSelectOf&, const SparseSelectOf&) = default;
};

namespace rewriter {
using SparseSelect = SparseSelectOf<"SparseSelect", std::uint64_t>;
using SymSparseSelect = SparseSelectOf<"SymSparseSelect", symbolic::SymExpr>;
struct GatherI32 {
  std::int64_t dim = 0;
  bool sparse_grad = false;
  NPU_FIELDS(GatherI32, dim, sparse_grad)
  friend bool operator==(const GatherI32&, const GatherI32&) = default;
};
struct ValidCount {
  std::vector<tensor::TensorIndex> valid_count_tensors;
  std::vector<std::uint64_t> sparse_axes;
  NPU_FIELDS(ValidCount, valid_count_tensors, sparse_axes)
  friend bool operator==(const ValidCount&, const ValidCount&) = default;
};
}  // namespace rewriter

// Texts: "SparseSelect\n indices: [TensorIndex(3)]\n axis: 0 ..." (one blank
// before each field), "GatherI32\n - dim: -1\n - sparse_grad: false"
// (" - " before each field), the same for ValidCount.
struct ModelRewriterOp : base::Union<rewriter::SparseSelect, rewriter::SymSparseSelect, rewriter::GatherI32,
                                     rewriter::ValidCount> {
  using Union::Union;
  // The tensors the payload names: the indices, the valid-count tensors, none
  // for a gather; `for_each_tensor` hands each to `fn` by reference (const
  // with a const payload).
  std::vector<tensor::TensorIndex> tensors() const;
  std::vector<tensor::TensorIndex*> tensors_mut();
  template <class Self, class Fn>
  static void for_each_tensor(Self& self, Fn&& fn) {
    auto each = [&](auto& list) {
      for (auto& t : list) fn(t);
    };
    if (auto* s = self.template get_if<rewriter::SparseSelect>()) each(s->indices);
    if (auto* s = self.template get_if<rewriter::SymSparseSelect>()) each(s->indices);
    if (auto* c = self.template get_if<rewriter::ValidCount>()) each(c->valid_count_tensors);
  }
  NPU_JSON_HOOKS(ModelRewriterOp)
  NPU_DISPLAY_HOOK(ModelRewriterOp)
};

namespace compression {
struct TypeEmulationCastIn {
  element::ElementType cast_type;
  std::optional<std::string> scope;
  NPU_FIELDS(TypeEmulationCastIn, cast_type, scope)
  friend bool operator==(const TypeEmulationCastIn&, const TypeEmulationCastIn&) = default;
};
struct TypeEmulationCastOut {
  std::optional<std::string> scope;
  NPU_FIELDS(TypeEmulationCastOut, scope)
  friend bool operator==(const TypeEmulationCastOut&, const TypeEmulationCastOut&) = default;
};
}  // namespace compression

// Texts: "TypeEmulationCastIn\n cast_type: f8_e4\n scope: Some(\"s\")",
// "TypeEmulationCastOut\n scope: None", "FpToFxp", "Fp32ToFp8e4".
struct ModelCompressionOp : base::Union<compression::TypeEmulationCastIn, compression::TypeEmulationCastOut,
                                        base::Unit<"FpToFxp">, base::Unit<"Fp32ToFp8e4">> {
  using Union::Union;
  using FpToFxp = base::Unit<"FpToFxp">;
  using Fp32ToFp8e4 = base::Unit<"Fp32ToFp8e4">;
  NPU_JSON_HOOKS(ModelCompressionOp)
  NPU_DISPLAY_HOOK(ModelCompressionOp)
};

#undef NPU_FORM_FIELDS_

}  // namespace npu::kernels
