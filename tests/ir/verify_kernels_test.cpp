/*
 * Checks the verifier on operators that hold kernels, at two levels. Valid kernels go through
 * Graph::from_parts, which validates the operators it is given, while the table of failures calls
 * verify_arm directly and so sees the bare message of one arm. A last test sends a failing kernel
 * through the graph and compares the whole chain of causes. The helpers build everything over a
 * single axis W of size 4, so cases differ in element types, tensor indices and tactic.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "npu/ir/verify.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir::kernel_arm_tests {
namespace {

using namespace testing;
using element::ElementKind;
using element::ElementType;
using kernels::TacticKind;

// The stride is fixed at 1, so W prints as W_1 in the expected texts.
axis::AxisTag tag(std::string_view label) { return axis::AxisTag::label_stride_of(label, 1); }
const shape::TaggedShape kW4{{{tag("W"), 4}}};

kernels::TensorDescriptor w4(ElementKind kind = ElementKind::Float32) { return {kW4, ElementType::plain(kind)}; }
// A read with no subtraction and its remaining lists empty, so what it asks of its tensor is the
// shape and the element type.
kernels::Read read_w4(ElementKind kind = ElementKind::Float32) {
  return kernels::Read{w4(kind), kernels::Subtraction(kernels::Subtraction::None{}), {}, {}, {}, {}};
}
// Reads of W (4) of the given types, writing `to` from f32.
kernels::TensorKernel kernel(std::vector<ElementKind> reads, ElementKind to = ElementKind::Float32) {
  // One read is added per entry of reads, in order, and the write pair holds the source descriptor
  // first and the destination second. Only the destination follows `to`; the source stays f32 even
  // when the reads have another type.
  kernels::TensorKernel k;
  for (auto kind : reads) k.reads.push_back(read_w4(kind));
  k.write = {w4(), w4(to)};
  return k;
}
// The size is the symbolic constant 4 rather than a variable, so this kernel can be checked
// against the same W = 4 tensors as the others.
kernels::SymTensorKernel sym_kernel() {
  const shape::DynamicTaggedShape w{{{tag("W"), symbolic::SymExpr::constant(4)}}};
  const kernels::SymTensorDescriptor d{w, ElementType::plain(ElementKind::Float32)};
  kernels::SymTensorKernel k;
  k.reads.push_back(kernels::SymRead{d, kernels::Subtraction(kernels::Subtraction::None{}), {}, {}, {}, {}});
  k.write = {d, d};
  return k;
}

// Tensor i takes the type kinds[i], so the length of the list also decides which indices exist.
tensor::TensorMap tensors_of(std::vector<ElementKind> kinds) {
  tensor::TensorMap map;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    map.insert(T(i), tensor::TensorLike(shape::Shape(kW4), ElementType::plain(kinds[i])));
  }
  return map;
}

const shape::SparsityPattern kDense{base::Unit<"None">{}};

// Tensors 0 to 3 are the inputs and 4 is the output. The score argument changes only what the
// first kernel writes; the second kernel's first read stays bf16, so passing Float32 makes the two
// disagree.
kinds::AttentionKernel attention(ElementKind score) {
  return kinds::AttentionKernel{T(0), T(1), T(2), T(3), T(4), {}, {},
                                kernel({ElementKind::Float32, ElementKind::Float32}, score), false, kW4,
                                axis::AxisTagLabel("S"), 1.0F,
                                kernel({ElementKind::Bfloat16, ElementKind::Float32}), kDense};
}

// Success becomes the text "ok", which lets a case hold one expected string for either outcome.
std::string verdict(const base::Result<void>& r) { return r ? "ok" : r.error().message(); }

TEST(KernelArms, ValidKernelsOfEachKindValidate) {
  const auto F32 = ElementKind::Float32;
  const std::vector<OperatorOption> ops = {
      kinds::TensorKernel{Ts({0, 1}), T(2), kernel({F32, F32})},
      kinds::TacticKernel{Ts({0}), T(2), kernels::TacticKernel{kernel({F32}), TacticKind::Elementwise, kDense}},
      kinds::SymTacticKernel{Ts({0}), T(2), kernels::SymTacticKernel{sym_kernel(), TacticKind::TensorOperation, kDense}},
      attention(ElementKind::Bfloat16),
  };
  for (const auto& option : ops) {
    std::vector<Operator> operators{op(option, "kernel")};
    // The attention kernel's inputs are listed by hand and its output is tensor 4, while the other
    // kinds report their own inputs and write tensor 2.
    const std::vector<tensor::TensorIndex> inputs = option.is<kinds::AttentionKernel>() ? Ts({0, 1, 2, 3}) : option.inputs();
    const auto out = option.is<kinds::AttentionKernel>() ? T(4) : T(2);
    auto g = Graph::from_parts(tensors_of({F32, F32, F32, F32, F32}), inputs, {out}, std::move(operators));
    EXPECT_TRUE(g.has_value()) << option.kind_name() << ": " << g.error().long_text();
  }
}

TEST(KernelArms, FailuresOfTheArms) {
  const auto F32 = ElementKind::Float32;
  const auto tensors = tensors_of({F32, F32, F32, F32, F32});
  struct Case {
    std::string what;
    OperatorOption option;
    std::string expected;
  };
  // Five tensors exist, so 7 and 8 are missing. In the io case the kernel reads f16 while tensor 0
  // is f32, and in the tactic case EinsumByDpe gets a single read although it needs two.
  const std::vector<Case> cases = {
      {"missing input", kinds::TensorKernel{Ts({0, 7}), T(2), kernel({F32, F32})}, "no tensor exists for 7"},
      {"missing output", kinds::TacticKernel{Ts({0}), T(8), kernels::TacticKernel{kernel({F32}), TacticKind::Elementwise, kDense}},
       "no tensor exists for 8"},
      {"io", kinds::TensorKernel{Ts({0}), T(2), kernel({ElementKind::Float16})}, "Input tensor mismatch"},
      {"tactic rule", kinds::TacticKernel{Ts({0}), T(2), kernels::TacticKernel{kernel({F32}), TacticKind::EinsumByDpe, kDense}},
       "EinsumByDpe requires at least two inputs"},
      {"score", attention(F32), "the element type of score tensor should be bf16 but f32 is given"},
  };
  for (const auto& c : cases) {
    const Operator o = op(c.option, "kernel");
    // The operator is a named local, so it outlives the context built over it.
    const VerifyContext cx(tensors, o);
    // visit hands verify_arm the concrete kernel kind, which selects its overload. Without the
    // graph around it, the message carries no operator name or listing.
    const auto r = c.option.visit([&](const auto& v) { return verify_arm(cx, v); });
    EXPECT_EQ(verdict(r), c.expected) << c.what;
  }
}

TEST(KernelArms, AFailedWriteCheckInsideValidation) {
  const auto F32 = ElementKind::Float32;
  // Tensor 1 below is raw_i16 as well, so the kernel and its tensors agree and the failure comes
  // from the conversion f32 -> raw_i16 itself.
  const auto k = kernel({F32}, ElementKind::RawInt16);
  std::vector<Operator> operators{op(kinds::TensorKernel{Ts({0}), T(1), k}, "model/kernel")};
  auto g = Graph::from_parts(tensors_of({F32, ElementKind::RawInt16}), Ts({0}), Ts({1}), std::move(operators));
  ASSERT_FALSE(g.has_value());
  // The text up to the place of the report, which names a source line.
  const std::string text = g.error().long_text();
  // The causes run from the operator listing through the table of the kernel's reads and writes to
  // the failed conversion. The byte counts follow from the types: 4 elements take 16 B as f32 and
  // 8 B as raw_i16. If the location marker were absent, substr would keep the whole text.
  EXPECT_EQ(text.substr(0, text.find("\n\nLocation:")),
            "operator 'model/kernel' at index 0 failed to pass the validity check\n"
            "\n"
            "Caused by:\n"
            "   0: verification of operator failed:\n"
            "      TensorKernel\n"
            "      name: model\n"
            "        /kernel\n"
            "      \n"
            "      input tensors: 1\n"
            "        input tensor 0: [W_1=4], 16 B, f32\n"
            "        source: unknown\n"
            "        total bytes: 16\n"
            "      output tensors: 1\n"
            "        output tensor 1: [W_1=4], 8 B, raw_i16\n"
            "        source: unknown\n"
            "        total bytes: 8\n"
            "   1: +----------+---------------------------------------+\n"
            "      | INPUT[0] | shape: [W_1=4], element_type: f32     |\n"
            "      +----------+---------------------------------------+\n"
            "      |          | shape: [W_1=4], element_type: f32     |\n"
            "      +----------+---------------------------------------+\n"
            "      | Write    | shape: [W_1=4], element_type: f32     |\n"
            "      +----------+---------------------------------------+\n"
            "      |          | shape: [W_1=4], element_type: raw_i16 |\n"
            "      +----------+---------------------------------------+\n"
            "   2: Unsupported conversion in commit unit: f32 -> raw_i16");
}

}  // namespace
}  // namespace npu::ir::kernel_arm_tests
