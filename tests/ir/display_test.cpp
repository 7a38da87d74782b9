/*
 * Pins the exact text that operators print, so a change in wording, spacing or line breaks fails
 * here. Operators are built by hand with small made-up operands and are only rendered, never
 * verified, so their tensors need not fit together. Two outputs are covered: the short display
 * text, and the detail tables that carry a program when the display text leaves it out. Table
 * contents are not spelled out but compared with what the program's own to_table() renders.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "npu/base/display.hpp"
#include "npu/base/text_table.hpp"
#include "npu/vector_ops/testing/programs.hpp"
#include "npu/ve_passes/testing/passes.hpp"

namespace npu::ir {
namespace {

using namespace testing;

TEST(OperatorText, DisplayForms) {
  struct Case {
    OperatorOption op;
    std::string text;
  };
  kinds::Repeat repeat;
  repeat.repeat_count = 3;
  kinds::Repeat sparse_repeat = repeat;
  // A non-empty pattern list prints one entry per line with an indent and a trailing comma, while
  // the empty list of the plain repeat stays on one line as []. Both forms need a row.
  sparse_repeat.inner_sparsities = {shape::SparsityPattern(base::Unit<"None">{})};
  kinds::Einsum e = einsum({1}, 2);
  e.input_equations = {"ab", "bc"};
  e.output_equation = "ac";
  kinds::Aten aten;
  *aten.inner = aten::AtenOperator(aten::ops::Abs{});
  // The texts are not uniform, and the differences count: LowLevelSlice and LowLevelSplit put a
  // colon after the name, LowLevelJoin ends in a newline, and clipping bounds print as 0.0 in
  // BcqConv but as 0 in Conv2d.
  const std::vector<Case> cases = {
      {noop(0, 1), "Noop"},
      {primitive(primitive::ops::Pad{1, 2, 3, element::PadValue(element::PadValue::Zero{})}, {0}, 1),
       "Primitive\nPad(Zero)\n axis: 1 (left:(2) + right(3))"},
      {primitive(primitive::ops::Reshape{{-1}}, {0}, 1), "Primitive\nReshape"},
      {kinds::View{T(0), T(1), 128}, "View\noffset: 128B"},
      {kinds::Coalesce{Ts({0}), T(1), {0, 4}, {}, true}, "Coalesce(safe=true)\noffset: [0, 4]"},
      {repeat, "Repeat 3 times\ninner sparse patterns:[]"},
      {sparse_repeat, "Repeat 3 times\ninner sparse patterns:[\n    None,\n]"},
      {kinds::Concatenation{Ts({0}), T(1), axis::AxisIndex{2}}, "Concatenation\naxis: 2"},
      {kinds::Slice{T(0), T(1), {1, 2}, {-1}}, "Slice\noffset: [1, 2]\nsteps: [-1]"},
      {kinds::LowLevelSlice{T(0), T(1), {3}, axis::AxisIndex{1}}, "LowLevelSlice:\naxis: 1, offsets_per_cluster: [3]"},
      {kinds::LowLevelSplit{T(0), T(1), 4, axis::AxisIndex{1}}, "LowLevelSplit:\naxis: 1, offset: 4"},
      {kinds::LowLevelJoin{Ts({0}), T(1), axis::AxisIndex{0}}, "LowLevelJoin\naxis: 0\n"},
      {kinds::LowLevelMask{T(0), T(1), {{1, 2}}, element::PadValue::zero()},
       "LowLevelMask\nranges_per_cluster: [(1, 2)]\npad_value: Zero"},
      {kinds::LowLevelTypecast{T(0), T(1)}, "Typecast"},
      {kinds::TensorDmaIdentityUsingSramAndScratchPad{T(0), T(1)}, "TensorDmaIdentity"},
      {kinds::LegacyScheduledSubGraph{{}, {}, {}, {}, 7, 9, 0, 0}, "LegacyScheduledSubGraph (id: 7)"},
      {kinds::ChipShuffle{T(0), T(1), {ChipIndex{2}}}, "ChipShuffle\nsource_chips: [ChipIndex(2)]"},
      {e, "Einsum\ninput_equations: [\"ab\", \"bc\"]\noutput_equation: \"ac\""},
      {kinds::LowLevelTrim{T(0), T(1), axis::AxisTag::from_label_text("N"), 5, 0.5F},
       "LowLevelTrim\naxis: N\nvalid_size: 5\nmask_value: 0.5"},
      {kinds::SingleDimRepartition{T(0), T(1), axis::AxisTagLabel("C"), 6}, "SingleDimRepartition\naxis: C, original_axis_size: 6"},
      {kinds::GatherKernel{T(0), T(1), std::nullopt, T(2), 1, 8, std::nullopt},
       "GatherKernel\naxis: 1, indirect_axis_stride: 8"},
      {kinds::Gather{T(0), T(1), T(2), 1, std::nullopt}, "Gather\naxis: 1\nsparsity: None"},
      {kinds::SarovindCommandSpec{std::nullopt, OperatorOption(noop(0, 1))}, "SarovindCommandSpec"},
      {aten, "Aten\n" + base::display_string(*aten.inner)},
      {kinds::BcqConv{T(0), T(1), T(2), T(3), T(4), {{1, 1}, {0, 2}}, {1, 2}, {1, 1}, shape::Clipping{0, 6.5}, 1},
       "BcqConv\npaddings: [(1, 1), (0, 2)]\nstrides: [1, 2]\ndilations: [1, 1]\nclipping: Clipping { min: 0.0, max: 6.5 }"
       "\ngroups: 1"},
      {kinds::Conv{T(0), T(1), T(2), T(3), {{1, 2}}, {2}, {1}, shape::Clipping{-1, 6}, 4},
       "Conv\n[GeneralPadding { begin: 1, end: 2 }]\nstride: [2], dilation: [1],\nclipping: (Min: -1, Max: 6),\ngroups: 4"},
      {kinds::Conv2d{T(0), T(1), T(2), T(3), shape::Padding{1, 2, 3, 4}, shape::HeightWidth{2, 1},
                     shape::HeightWidth{1, 1}, shape::Clipping{0, 6}, 1},
       "Conv2d\nPadding { top: 1, left: 2, bottom: 3, right: 4 }\nstride: (H: 2, W: 1), dilation: (H: 1, W: 1),"
       "\nclipping: (Min: 0, Max: 6),\ngroups: 1"},
      {kinds::LowLevelLastMask{T(0), T(1), shape::PadInfo{element::PadValue::min(), {}}},
       "LowLevelLastMask\npad_info: PadInfo { pad_value: Min, pad_axis_infos: PadAxisInfos([]) }"},
      {kinds::DramToHost{T(0), T(1)}, "DramToHost"},
  };
  for (const Case& c : cases) {
    // Names the row by its expected text, since the loop would otherwise report the same source
    // line for each failing row.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.op.display(), c.text);
    // display() and the generic display_string have to agree, so callers may use either.
    EXPECT_EQ(base::display_string(c.op), c.text);
  }
  EXPECT_EQ(OperatorOption(noop(0, 1)).print_name(), "Noop");
  // print_name() is not the first line of the display text: this kind displays as Typecast but is
  // named LowLevelTypecast. A default-built operator is enough, as the operands play no part in
  // the name.
  EXPECT_EQ(OperatorOption(kinds::LowLevelTypecast{}).print_name(), "LowLevelTypecast");
  EXPECT_EQ(OperatorOption(kinds::Conv2d{}).print_name(), "Conv2d");
}

TEST(OperatorText, VectorOpKindsShowTheirPrograms) {
  using namespace vector_ops::testing;
  // Covers a filled and an empty program in one operator. Each instruction ends its own line, so
  // %5 = i1 is followed by a blank line, while the empty rhs_pre_process adds nothing and bin_op
  // starts on the very next line.
  kinds::LowLevelBinaryOp binary_op{T(0), T(1), Ts({2}), T(3),
                                    vector_ops::VectorOps{{}, {inst(5, identity(i(1)))}},
                                    vector_ops::VectorOps{},
                                    inst(6, binary(vector_ops::BinaryOp::AddF, t(5), t(1))),
                                    vector_ops::VectorOps{{}, {inst(7, unary(vector_ops::UnaryOp::Exp, t(6))), inst(8, identity(t(7)))}}};
  EXPECT_EQ(OperatorOption(binary_op).display(),
            "LowLevelBinaryOp\nlhs_pre_process: %5 = i1\n\nrhs_pre_process: \nbin_op: %6 = %5 + %1\n\n"
            "post_process: %7 = exp %6\n%8 = %7\n");
  // The programs are already in the display text, so there is no table. LowLevelVectorOps below is
  // the reverse: it displays only its name and puts the program in one table.
  EXPECT_TRUE(OperatorOption(binary_op).detail_tables().empty());
  kinds::LowLevelVectorOps programs{Ts({0}), T(1), vector_ops::VectorOps{{}, {inst(1, unary(vector_ops::UnaryOp::Exp, t(0)))}}};
  EXPECT_EQ(OperatorOption(programs).display(), "LowLevelVectorOps");
  const auto tables = OperatorOption(programs).detail_tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].render(base::TableStyle::simple()), programs.inner->to_table().render(base::TableStyle::simple()));
}

TEST(OperatorText, VePassOpsShowTheirContext) {
  kinds::LowLevelVePassOps passes{Ts({0}), T(1), ve_passes::testing::full_program(),
                                  tu_ops::ExecutionContext(tu_ops::ExecutionContext::Main{true})};
  EXPECT_EQ(OperatorOption(passes).display(), "LowLevelVePassOps (Main dual:true)");
  // A default execution context is the sub context, which prints without a dual flag.
  passes.execution_context = tu_ops::ExecutionContext();
  EXPECT_EQ(OperatorOption(passes).display(), "LowLevelVePassOps (Sub)");
  const auto tables = OperatorOption(passes).detail_tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].render(base::TableStyle::simple()), passes.inner->to_table().render(base::TableStyle::simple()));
}

TEST(OperatorText, OperatorDisplaySplitsTheNameAtSlashes) {
  // The first segment stays on the name line; each later one gets its own line, indented by two
  // spaces and keeping its slash. An empty name still prints the name line, and the trailing slash
  // of a/ gives a last line holding only the slash.
  EXPECT_EQ(op(noop(0, 1), "layer1/conv/w").display(), "Noop\nname: layer1\n  /conv\n  /w\n");
  EXPECT_EQ(op(noop(0, 1), "").display(), "Noop\nname: \n");
  EXPECT_EQ(op(noop(0, 1), "a/").display(), "Noop\nname: a\n  /\n");
}

}  // namespace
}  // namespace npu::ir
