/*
 * Checks how the operator kinds with kernel, rewriter or compression payloads present themselves:
 * display text, detail tables, input lists and stored JSON. Small builders make one kernel, its
 * symbolic twin and the sparsity patterns, and kernel_kinds() wraps them into a list of operators.
 * The display and table tests address that list by position, while the JSON test walks it whole.
 * The input test mostly builds its own operators, with tensor numbers chosen so that the order of
 * the result can be read off.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/text_table.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/testing/serial.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using element::ElementKind;
using kernels::TacticKind;

// The stride is fixed at 1, which is why an axis W of size 4 shows up as "W_1=4" in the expected
// attention text.
axis::AxisTag tag(std::string_view label) { return axis::AxisTag::label_stride_of(label, 1); }

// One read of W (4) and a write of the same shape.
kernels::TensorKernel small_kernel() {
  const shape::TaggedShape w{{{tag("W"), 4}}};
  const kernels::TensorDescriptor d{w, element::ElementType::plain(ElementKind::Float32)};
  kernels::TensorKernel k;
  k.reads.push_back(kernels::Read{d, kernels::Subtraction(kernels::Subtraction::None{}), {}, {}, {}, {}});
  k.write = {d, d};
  return k;
}
// Same layout as small_kernel(), but the size of W is the variable n instead of 4.
kernels::SymTensorKernel small_sym_kernel() {
  const shape::DynamicTaggedShape w{{{tag("W"), symbolic::SymExpr::var("n")}}};
  const kernels::SymTensorDescriptor d{w, element::ElementType::plain(ElementKind::Float32)};
  kernels::SymTensorKernel k;
  k.reads.push_back(kernels::SymRead{d, kernels::Subtraction(kernels::Subtraction::None{}), {}, {}, {}, {}});
  k.write = {d, d};
  return k;
}

const shape::ShapeKey kKey{axis::AxisTagLabel("W"), 0, 16, 16};
// A present valid_len is a tensor number and counts as an input of the operator: sparse(7) adds
// tensor 7 to a TacticKernel's inputs, std::nullopt adds nothing.
shape::SparsityPattern sparse(std::optional<std::uint64_t> valid_len) {
  return shape::SparsityPattern(
      shape::patterns::Sparse{shape::ValidPattern(shape::patterns::Linear{kKey}), {}, valid_len});
}
shape::SparsityPattern dense() { return shape::SparsityPattern(base::Unit<"None">{}); }

kinds::AttentionKernel attention() {
  // The tensor numbers all differ, so the input test can tell the fields apart. Inputs come out as
  // 0, 1, 4, 2, 3, 5, 6: the first parameter list {4} follows query and key, ahead of mask 2 and
  // value 3, and {5, 6} comes last. Output 9 is not among them.
  return kinds::AttentionKernel{T(0), T(1), T(2), T(3), T(9), Ts({4}), Ts({5, 6}), small_kernel(), true,
                                shape::TaggedShape{{{tag("W"), 4}}}, axis::AxisTagLabel("S"), 0.5F, small_kernel(),
                                dense()};
}

// The six kinds that carry kernels and rewrite payloads.
std::vector<OperatorOption> kernel_kinds() {
  // The order is relied on below: texts, names and ops[0] to ops[5] are matched to these entries
  // by position, so a new kind belongs at the end or needs those places changed too.
  return {
      kinds::TensorKernel{Ts({0, 1}), T(2), small_kernel()},
      kinds::TacticKernel{Ts({0}), T(1), kernels::TacticKernel{small_kernel(), TacticKind::EinsumByDpe, sparse(7)}},
      kinds::SymTacticKernel{Ts({0}), T(1), kernels::SymTacticKernel{small_sym_kernel(), TacticKind::ReduceByVe, dense()}},
      kinds::ModelRewriter{Ts({0}), T(1), kernels::ModelRewriterOp(kernels::rewriter::GatherI32{-1, false})},
      kinds::ModelCompression{Ts({0}), T(1), kernels::ModelCompressionOp(kernels::ModelCompressionOp::FpToFxp{})},
      attention(),
  };
}

TEST(KernelKinds, DisplayRowsAndPrintNames) {
  const auto ops = kernel_kinds();
  // Taken from the pattern's own display, so this test pins where the text is placed and not how a
  // pattern is worded.
  const std::string sparsity_text = base::display_string(sparse(7));
  const std::vector<std::string> texts = {
      "TensorKernel",
      "TacticKernel\ninner: kind: EinsumByDpe\nsparsity: " + sparsity_text + "\n",
      "SymTacticKernel\ninner: kind: ReduceByVe\n",
      "ModelRewriter\nGatherI32\n - dim: -1\n - sparse_grad: false",
      "ModelCompression\nFpToFxp",
      "AttentionKernel(mask_by_where: true, mask_tagged_shape: [W_1=4], key: S)\nsparsity: None",
  };
  // Of these kinds, the two tactic ones add their tactic in parentheses.
  const std::vector<std::string> names = {"TensorKernel",     "TacticKernel(EinsumByDpe)", "SymTacticKernel(ReduceByVe)",
                                          "ModelRewriter",    "ModelCompression",          "AttentionKernel"};
  // The bound comes from ops, so texts and names need an entry for each operator.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].display(), texts[i]);
    EXPECT_EQ(ops[i].print_name(), names[i]);
  }
}

TEST(KernelKinds, DetailTablesShowTheKernels) {
  const auto ops = kernel_kinds();
  // The expected text comes from the kernel itself, so the test pins which kernels are shown, not
  // the table format.
  const std::string table = small_kernel().table_text();
  const auto rendered = [](const OperatorOption& op) {
    std::vector<std::string> out;
    for (const auto& t : op.detail_tables()) out.push_back(t.render(base::TableStyle::simple()));
    return out;
  };
  EXPECT_EQ(rendered(ops[0]), std::vector<std::string>{table});
  EXPECT_EQ(rendered(ops[1]), std::vector<std::string>{table});
  EXPECT_EQ(rendered(ops[2]), std::vector<std::string>{small_sym_kernel().table_text()});
  // A GatherI32 rewriter holds no kernel, hence no table.
  EXPECT_TRUE(rendered(ops[3]).empty());
  // An AttentionKernel holds two kernels, both built by small_kernel(), so the same table appears
  // twice.
  EXPECT_EQ(rendered(ops[5]), (std::vector<std::string>{table, table}));
}

TEST(KernelKinds, InputsIncludeThePayloadsTensors) {
  using kernels::ModelRewriterOp;
  kinds::ModelRewriter gather{Ts({0, 1}), T(9), ModelRewriterOp(kernels::rewriter::GatherI32{0, true})};
  kinds::ModelRewriter select{Ts({0}), T(9),
                              ModelRewriterOp(kernels::rewriter::SparseSelect{Ts({3, 4}), 0, -1, 4, 1, {}})};
  kinds::ModelRewriter count{Ts({0}), T(9), ModelRewriterOp(kernels::rewriter::ValidCount{Ts({5}), {0}})};
  kinds::TacticKernel tactic{Ts({0, 1}), T(9), kernels::TacticKernel{small_kernel(), TacticKind::Elementwise, sparse(7)}};
  kinds::TacticKernel without_len{Ts({0}), T(9), kernels::TacticKernel{small_kernel(), TacticKind::Elementwise, sparse(std::nullopt)}};
  // Own inputs come first, then the tensors inside the payload: select has {0} and its payload {3,
  // 4}, giving {0, 3, 4}. The gather payload names no tensor, so {0, 1} stays as it is.
  EXPECT_EQ(OperatorOption(gather).inputs(), Ts({0, 1}));
  EXPECT_EQ(OperatorOption(select).inputs(), Ts({0, 3, 4}));
  EXPECT_EQ(OperatorOption(count).inputs(), Ts({0, 5}));
  EXPECT_EQ(OperatorOption(tactic).inputs(), Ts({0, 1, 7}));
  EXPECT_EQ(OperatorOption(without_len).inputs(), Ts({0}));
  EXPECT_EQ(OperatorOption(attention()).inputs(), Ts({0, 1, 4, 2, 3, 5, 6}));
  // Renumbering reaches the payloads.
  const std::pair<OperatorOption, std::vector<tensor::TensorIndex>> renumbered[] = {
      {OperatorOption(select), Ts({10, 13, 14})}, {OperatorOption(tactic), Ts({10, 11, 17})}};
  // The pair is copied because the array is const and inputs_mut() needs an operator it can
  // change.
  for (auto [op, expected] : renumbered) {
    // Each slot writes back into the operator, payload included: select goes from {0, 3, 4} to
    // {10, 13, 14}, and the tactic's valid length from 7 to 17.
    for (auto slot : op.inputs_mut()) slot.set(T(slot.get().value + 10));
    EXPECT_EQ(op.inputs(), expected) << op.kind_name();
  }
}

TEST(KernelKinds, StoredFormsReadBackEqual) {
  for (const auto& op : kernel_kinds()) {
    const std::string text = base::to_json(op);
    const auto back = npu::testing::read<OperatorOption>(text);
    // Stops the test on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, op) << text;
  }
}

}  // namespace
}  // namespace npu::ir
