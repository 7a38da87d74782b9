/*
 * Pins the exact text of vector programs, from single operands up to a rendered table. Operands
 * make up expressions, expressions make up instructions, and instruction texts are reused in the
 * rows of fmt_insts and in the cells of to_table, so a change to a small form shows up in the
 * later tests too. The programs are built with the helpers of the testing namespace and are only
 * printed here, never type checked.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/display.hpp"
#include "npu/base/text_table.hpp"
#include "npu/vector_ops/testing/programs.hpp"
#include "npu/vector_ops/vector_ops.hpp"

namespace npu::vector_ops {
namespace {

using namespace testing;

TEST(VectorOpsText, SmallForms) {
  EXPECT_EQ(base::display_string(DefId{12}), "%12");
  EXPECT_EQ(base::display_string(f(1.0F)), "f1");
  EXPECT_EQ(base::display_string(f(-0.5F)), "f-0.5");
  // No exponent is used, and the shortest digits that identify the float are filled up with zeros.
  // The exact value of this float would read 100000002004087734272.
  EXPECT_EQ(base::display_string(f(1e20F)), "f100000000000000000000");
  EXPECT_EQ(base::display_string(i(-3)), "i-3");
  // A space follows each label, including the last, so the list ends in "H ]"; the empty list has
  // no space at all.
  EXPECT_EQ(base::display_string(ReduceAxes(ReduceAxes::Tag{{"W", "H"}})), "t[W H ]");
  EXPECT_EQ(base::display_string(ReduceAxes(ReduceAxes::Tag{})), "t[]");
  EXPECT_EQ(base::display_string(ConversionKind(ConversionKind::FxpToFp{16})), "to_f16");
  EXPECT_EQ(base::display_string(ConversionKind(ConversionKind::FpToFxp{8})), "to_i8");
  EXPECT_EQ(base::display_string(cond(CmpOp::LessOrEqualUnsigned, t(4), i(0))), "%4 <=_unsigned i0");
  // A binary operator stands between its operands and a unary one before its operand. A reduction
  // prints operator, axes, operand, whereas conversions and mock casts follow the operand.
  const std::vector<std::pair<Expr, std::string>> exprs = {
      {identity(t(0)), "%0"},
      {unary(UnaryOp::Exp, t(0)), "exp %0"},
      {binary(BinaryOp::AddFxpSat, t(1), i(1)), "%1 +_fxp_sat i1"},
      {reduce(LocalReduceOp::LocalReduceAddFxpSat, ReduceAxes(ReduceAxes::Position{{0, 1}}), t(2)), "+_fxp_sat p[0 1 ] %2"},
      {reduce(LocalReduceOp::LocalReduceMaxF, ReduceAxes(ReduceAxes::Tag{{"W"}}), t(2)), "max_f t[W ] %2"},
      {conversion(ConversionKind(ConversionKind::FxpToFp{16}), t(3)), "%3 to_f16"},
      {mock_cast(MockCastKind::F32ToBf16, t(3)), "%3 f32_to_bf16(mock)"},
  };
  for (const auto& [e, text] : exprs) EXPECT_EQ(base::display_string(e), text);
  // An instruction ends its own line; a bare expression does not.
  EXPECT_EQ(base::display_string(inst(1, identity(t(0)))), "%1 = %0\n");
}

// The input %0 gets no line of its own. Inside a branch side, instructions are indented by four
// spaces, and the side's result follows as a bare expression without "=". A side without
// instructions prints only that result.
TEST(VectorOpsText, ProgramWithABranch) {
  const VectorOps p{defs({0}),
                    {inst(2, unary(UnaryOp::Exp, t(0))), inst(3, binary(BinaryOp::AddFxpSat, t(2), i(1))),
                     inst(4, branch(cond(CmpOp::NotEqual, t(3), i(0)), side({inst(5, unary(UnaryOp::NegF, t(3)))}, identity(t(5))),
                                    side({}, identity(t(3)))))}};
  EXPECT_EQ(base::display_string(p),
            "%2 = exp %0\n"
            "%3 = %2 +_fxp_sat i1\n"
            "%4 = if %3 != i0 {\n"
            "    %5 = neg_f %3\n"
            "    %5\n"
            "}\n"
            "else {\n"
            "    %3\n"
            "}\n");
}

TEST(VectorOpsText, NestedBranchAtLevelOne) {
  const Instruction nested =
      inst(1, branch(cond(CmpOp::GreaterOrEqual, t(0), f(0.5F)), side({inst(2, unary(UnaryOp::Exp, t(0)))}, identity(t(2))),
                     side({}, identity(t(0)))));
  std::string out;
  // Level 1 shifts every line by four spaces, the closing braces included, so the body of the
  // branch starts at eight.
  append_instruction(out, nested, 1);
  EXPECT_EQ(out,
            "    %1 = if %0 >= f0.5 {\n"
            "        %2 = exp %0\n"
            "        %2\n"
            "    }\n"
            "    else {\n"
            "        %0\n"
            "    }\n");
}

// %1 = exp %0, %2 = %1 + f1, %3 = %2 * %1, with the given sources.
VectorOps three(std::string a, std::string b, std::string c) {
  return VectorOps{defs({0}),
                   {inst(1, unary(UnaryOp::Exp, t(0)), std::move(a)), inst(2, binary(BinaryOp::AddF, t(1), f(1)), std::move(b)),
                    inst(3, binary(BinaryOp::MulF, t(2), t(1)), std::move(c))}};
}

// Rows are numbered from #0 by their place in the program, not by the id they define: %1 stands in
// row #0. The title row is there even for a program without instructions.
TEST(VectorOpsText, InstructionRows) {
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(VectorOps{}.fmt_insts(), (Rows{{"VectorOps", ""}}));
  EXPECT_EQ(three("", "", "").fmt_insts(),
            (Rows{{"VectorOps", ""}, {"#0", "%1 = exp %0\n"}, {"#1", "%2 = %1 + f1\n"}, {"#2", "%3 = %2 * %1\n"}}));
  // Texts with a source are filled to the widest text (by bytes); the others
  // keep their line feed.
  EXPECT_EQ(three("a", "", "long").fmt_insts(),
            (Rows{{"VectorOps", ""}, {"#0", "%1 = exp %0  // a"}, {"#1", "%2 = %1 + f1\n"}, {"#2", "%3 = %2 * %1 // long"}}));
  // A branch's width counts its inner line feeds.
  const VectorOps with_branch{defs({0}),
                              {inst(1, identity(t(0)), "s"),
                               inst(2, branch(cond(CmpOp::NotEqual, t(1), i(0)), side({}, identity(t(1))), side({}, identity(t(0)))))}};
  // Has no final line feed, so that its size is the width to fill to: 43 bytes.
  const std::string branch_text = "%2 = if %1 != i0 {\n    %1\n}\nelse {\n    %0\n}";
  // "%1 = %0" takes 7 of the 43 bytes, leaving 36 spaces of filling before the separator. The
  // branch sets this width although it has no source itself.
  EXPECT_EQ(with_branch.fmt_insts()[1][1], "%1 = %0" + std::string(branch_text.size() - 7, ' ') + " // s");
  EXPECT_EQ(with_branch.fmt_insts()[2][1], branch_text + "\n");
}

// The line feed that a text without a source keeps becomes an empty second line in the cell, as in
// row #1. The second column is 20 characters wide, set by row #2, and the rendered table ends
// without a line feed.
TEST(VectorOpsText, TableInTheSimpleStyle) {
  EXPECT_EQ(three("a", "", "long").to_table().render(base::TableStyle::simple()),
            "+-----------+----------------------+\n"
            "| VectorOps |                      |\n"
            "+-----------+----------------------+\n"
            "| #0        | %1 = exp %0  // a    |\n"
            "+-----------+----------------------+\n"
            "| #1        | %2 = %1 + f1         |\n"
            "|           |                      |\n"
            "+-----------+----------------------+\n"
            "| #2        | %3 = %2 * %1 // long |\n"
            "+-----------+----------------------+");
}

}  // namespace
}  // namespace npu::vector_ops
