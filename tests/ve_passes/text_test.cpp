/*
 * Pins the exact text that vector-engine pass records produce, from single operands and branches
 * up to whole multi-pass tables. Small builders make nodes, passes and contexts. The first test
 * checks the text of each record alone, the second the text of one pass with its shapes, and the
 * third the rows of several chained passes. Shape texts are computed with display_string instead
 * of being spelled out, so these tests fix where a shape appears and not how it is written.
 * Trailing spaces and separators are part of the expected strings.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/display.hpp"
#include "npu/base/text_table.hpp"
#include "npu/config/config.hpp"
#include "npu/testing/panic.hpp"
#include "npu/ve_passes/testing/passes.hpp"
#include "npu/ve_passes/ve_pass.hpp"

namespace npu::ve_passes {
namespace {

using testing::ax;
using testing::shape_with;
using multishape::AxisClass;
using vector_ops::BinaryOp;
using vector_ops::PoI32;

// Builds a node from a raw ALU number. The number picks the name before the colon in the node's
// text: 10 gives FpFma, 12 FpExp, 19 SplitLayer and 29 WriteVrf. With no branches the text still
// ends in a space after the operation.
VePassNode node(std::uint64_t alu, VePassOp op, std::vector<VePassBranch> branches = {}) {
  return VePassNode{AluId{alu}, std::move(op), std::move(branches)};
}
VePassOp binary(BinaryOp op, std::vector<std::uint64_t> position) { return VePassOp(VePassOp::Binary{op, std::move(position)}); }
// The number n is what the text shows: input(0) prints as Input0 and internal(3) as Internal3.
MultiPassOperand input(std::uint64_t n) { return MultiPassOperand(MultiPassOperand::External{n}); }
MultiPassOperand internal(std::uint64_t n) { return MultiPassOperand(MultiPassOperand::Internal{n}); }

TEST(VePassText, RecordTexts) {
  using base::display_string;
  // The valid ids come last in the record but first in its text: group 1 with a cached read gives
  // "[G1] %r=Cached".
  const VePassBranch group_cached{VeReadSource(VeReadSource::Cached{}), std::nullopt,
                                  ValidBranchIds(ValidBranchIds::ValidGroup{GroupId{1}})};
  // With a second value but no read source, the text goes from the space after the bracket
  // straight to a comma and the value, "[true] ,7i". The bare branch below stops at that space.
  const VePassBranch always_second{std::nullopt, PoValue(PoI32{7}), ValidBranchIds(ValidBranchIds::ValidAlways{})};
  const VePassBranch always_bare{std::nullopt, std::nullopt, ValidBranchIds(ValidBranchIds::ValidAlways{})};
  // Two operators with two axes, to show that operators are joined by a comma and axes by a space.
  // The true flag and the store mode leave no trace in the expected text "LReduce(+,max_f) [axes=C
  // W]".
  const VePassOp reduce(VePassOp::LocalReduce{{vector_ops::LocalReduceOp::LocalReduceAddF, vector_ops::LocalReduceOp::LocalReduceMaxF},
                                              {AxisTagLabel("C"), AxisTagLabel("W")}, true, vector_ops::StoreMode::Blocking});
  // Texts are computed while the table is built, so an abort in one display_string call happens
  // before the first comparison. Edge rows worth keeping: an empty ValidBranch prints nothing, a
  // bitmap prints without leading zeros (5 is 0b101) but keeps one digit for 0, and in a node each
  // branch is followed by ", ", the last one included.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {display_string(input(0)), "Input0"},
      {display_string(internal(3)), "Internal3"},
      {display_string(VeRegisterId(VeRegisterId::Vrf{VrfId{2}})), "VrfId(2)"},
      {display_string(VeRegisterId(VeRegisterId::Vacc{VaccId{0}, RowId{5}})), "VaccId(0, 5)"},
      {display_string(VeRegisterId(VeRegisterId::BrLog{BrLogId{2}})), "BrLogId2"},
      {display_string(VeRegisterId(VeRegisterId::ScalarRegSram{ScalarRegSramId{1}})), "ScalarSramId(1)"},
      {display_string(GenBranch(GenBranch::WithNone{})), "none"},
      {display_string(GenBranch(GenBranch::WithLog{})), "log"},
      {display_string(GenBranch(GenBranch::WithBranchDecls{
           vector_ops::BranchDecls{{vector_ops::BranchDecl{BranchId{1}, vector_ops::BranchCmp(vector_ops::BranchCmp::True{})}}}})),
       "[1: true]"},
      {display_string(AugBranch(AugBranch::WithCount{4})), "count 4"},
      {display_string(AugBranch(AugBranch::WithValid{})), "valid"},
      {display_string(ValidBranchIds(ValidBranchIds::ValidBranch{{BranchId{1}, BranchId{2}, BranchId{5}}})), "1,2,5"},
      {display_string(ValidBranchIds(ValidBranchIds::ValidBranch{})), ""},
      {display_string(ValidBranchIds(ValidBranchIds::ValidGroup{GroupId{3}})), "G3"},
      {display_string(ValidBranchIds(ValidBranchIds::ValidBitmap{5})), "0b101"},
      {display_string(ValidBranchIds(ValidBranchIds::ValidBitmap{0})), "0b0"},
      {display_string(ValidBranchIds(ValidBranchIds::ValidBitmap{255})), "0b11111111"},
      {display_string(ValidBranchIds(ValidBranchIds::ValidAlways{})), "true"},
      {display_string(group_cached), "[G1] %r=Cached"},
      {display_string(always_second), "[true] ,7i"},
      {display_string(always_bare), "[true] "},
      {display_string(VeReadSource(VeReadSource::Cached{GroupId{2}})), "Cached(G2)"},
      {display_string(VeReadSource(VeReadSource::Const{PoValue(PoI32{-3})})), "-3i"},
      {display_string(VeReadSource(VeReadSource::Load{VeRegisterId(VeRegisterId::Vrf{VrfId{0}}), MultiShape{}})),
       "LoadVrf { id: VrfId(0) }(" + display_string(MultiShape{}) + ")"},
      {display_string(binary(BinaryOp::AddF, {0, 1})), "0 + 1"},
      {display_string(binary(BinaryOp::MulF, {0, 1, 2})), "0 * 1 * 2"},
      {display_string(binary(BinaryOp::MulF, {4})), "4"},
      {display_string(binary(BinaryOp::MulF, {})), ""},
      {display_string(VePassOp(VePassOp::Ternary{vector_ops::TernaryOp::FmaF, {0, 2}})), "fma, pos:[0, 2]"},
      {display_string(VePassOp(VePassOp::Unary{vector_ops::UnaryOp::Sqrt})), "sqrt"},
      {display_string(VePassOp(VePassOp::FxpToFp{8})), "ToFp(fxp_int:8)"},
      {display_string(VePassOp(VePassOp::FpToFxp{8})), "ToFxp(fxp_int:8)"},
      {display_string(VePassOp(VePassOp::Split{vector_ops::SplitConcatMode::Bypass})), "SplitBypass"},
      {display_string(VePassOp(VePassOp::Concat{vector_ops::SplitConcatMode::Buffering})), "ConcatBuffering"},
      {display_string(reduce), "LReduce(+,max_f) [axes=C W]"},
      {display_string(VePassOp(VePassOp::GlobalReduce{vector_ops::GlobalReduceOp::GlobalReduceAddF, 4, true})),
       "GReduceAddF [ratio=4]"},
      {display_string(node(12, VePassOp(VePassOp::Unary{vector_ops::UnaryOp::Exp}))), "FpExp: exp "},
      {display_string(node(10, binary(BinaryOp::AddF, {0, 1}), {group_cached, always_bare})),
       "FpFma: 0 + 1 [G1] %r=Cached, [true] , "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  // 31 has no ALU name, so printing the node aborts, although its operation, WriteVrf, prints
  // normally under ALU 29.
  EXPECT_EQ(npu::testing::panic_message([] { (void)display_string(node(31, VePassOp(VePassOp::WriteVrf{}))); }),
            "called `Result::unwrap()` on an `Err` value: AluId(31) is not alu id");
  // The separator stands before each entry, so an empty leading text leaves ", " at the very
  // start.
  EXPECT_EQ(pass_list_text("", std::vector<std::pair<std::string, MultiPassOperand>>{{"a", input(1)}, {"b", internal(2)}}),
            ", a:Input1, b:Internal2");
}

// A pass over one InSlice axis C of 8 whose nodes keep the shape.
VePass keeping_pass(std::vector<VePassNode> nodes) {
  // The fields not set here keep their defaults. PassText relies on this for its first
  // expectation, which has no branch log, right-hand or cache shape lines.
  VePass p;
  p.input_shape = shape_with({{AxisClass::InSlice, {ax("C", 1, 8)}}});
  p.input_element_type = ElementType::plain(element::ElementKind::Float32);
  p.nodes = std::move(nodes);
  return p;
}

TEST(VePassText, PassText) {
  // The input shape does not depend on the nodes, so an empty pass is enough to get its text.
  const std::string in = base::display_string(keeping_pass({}).input_shape);
  VePass p = keeping_pass({node(10, binary(BinaryOp::AddF, {0, 1})), node(29, VePassOp(VePassOp::WriteVrf{}))});
  // The shape is printed once, ahead of the first node, and not again, because neither node
  // changes it.
  EXPECT_EQ(base::display_string(p), "gen_branch: none\naug_branch: none\nis_valid_count_simulated_by_branch: false\n" + in +
                                         "\nFpFma: 0 + 1 \n" + "WriteVrf: WriteVrf \n");
  p.branch_log_shape = MultiShape{};
  p.cache_shape = p.input_shape;
  // Each right-hand shape is printed after its register's own text, here "VrfId(1): ".
  p.rhs_shapes = {{VeRegisterId(VeRegisterId::Vrf{VrfId{1}}), p.input_shape}};
  p.gen_branch = GenBranch(GenBranch::WithLog{});
  p.aug_branch = AugBranch(AugBranch::WithCount{4});
  p.is_valid_count_simulated_by_branch = true;
  // The split goes in front so that the shape changes between two nodes, which makes the text
  // print a second shape line. p.nodes[0] below refers to this node.
  p.nodes.insert(p.nodes.begin(), node(19, VePassOp(VePassOp::Split{vector_ops::SplitConcatMode::Buffering})));
  config::Config c = config::global_config();
  c.ve_max_access_width = 8;
  // The scope object lives to the end of the test, so the direct ve_pass_shape call and the later
  // printing of p both run with the access width of 8.
  config::ScopedGlobalConfig scope(c);
  auto split = ve_pass_shape(p.nodes[0].pass_op, p.input_shape, false);
  ASSERT_TRUE(split) << split.error().message();
  // If the split kept the shape, no second shape line would be due and the expectation below would
  // prove nothing about it.
  ASSERT_FALSE(*split == p.input_shape);
  // Order of the optional lines: branch log shape, right-hand shapes, cache shape, then the
  // unlabelled input shape. The split's result shape follows its node, and the last two nodes add
  // no shape of their own.
  EXPECT_EQ(base::display_string(p), "gen_branch: log\naug_branch: count 4\nis_valid_count_simulated_by_branch: true\n"
                                     "branch_log: " + base::display_string(MultiShape{}) + "\nVrfId(1): " + in +
                                         "\ncache_shape: " + in + "\n" + in + "\nSplitLayer: SplitBuffering \n" +
                                         base::display_string(*split) + "\nFpFma: 0 + 1 \nWriteVrf: WriteVrf \n");
}

// Makes a context with no right-hand operands and its four optional fields empty. Tests then set
// the branch log and the input and output shapes by name where they need them.
VePassWithContext context_of(VePass pass, MultiPassOperand lhs) {
  return VePassWithContext{std::move(pass), std::move(lhs), RhsMap{}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

TEST(VePassText, MultiPassRows) {
  using Rows = std::vector<std::vector<std::string>>;
  // The three passes have two, zero and three nodes. Instruction numbers run on across passes, so
  // they print as 1 and 2, none, then 3 to 5.
  const VePass two = keeping_pass({node(10, binary(BinaryOp::AddF, {0, 1})), node(12, VePassOp(VePassOp::Unary{vector_ops::UnaryOp::Exp}))});
  const VePass none = keeping_pass({});
  // A binary operation with a single position prints just that position, with no operator sign:
  // "FpFma: 0 ".
  const VePass three = keeping_pass({node(10, binary(BinaryOp::MulF, {0})), node(10, binary(BinaryOp::MulF, {1})),
                                     node(29, VePassOp(VePassOp::WriteVrf{}))});
  const std::string in = base::display_string(none.input_shape);
  // Axis C is 16 long here against 8 in the passes, so a context holding this shape differs from
  // what its pass reads and needs read or write rows.
  const MultiShape held = shape_with({{AxisClass::InSlice, {ax("C", 1, 16)}}});
  const std::string sram = base::display_string(held);

  VeMultiPass m;
  m.num_inputs = 2;
  // Pass 2 reads Internal1, which is the name the table gives to the output of pass 1.
  m.pass_contexts = {context_of(two, input(0)), context_of(none, input(0)), context_of(three, internal(1))};
  m.pass_contexts[0].input_shape = held;
  m.pass_contexts[1].input_shape = held;  // the same operand: no second read
  m.pass_contexts[2].input_shape = none.input_shape;  // as the pass reads it: no read
  // Operands of the first list are labelled VrfId by position, those of the second ScalarSramId,
  // each list counting from 0.
  m.pass_contexts[0].rhs_map = RhsMap{{internal(1), input(1)}, {input(1)}};
  // Pass 1 has both a log operand and branch declarations, and the log is what its Branch row
  // shows. Pass 2 has empty declarations alone and shows "[]". Pass 0 is set to WithLog without a
  // log operand and gets no Branch row.
  m.pass_contexts[1].branch_log = input(1);
  m.pass_contexts[1].ve_pass.gen_branch = GenBranch(GenBranch::WithBranchDecls{});
  m.pass_contexts[2].ve_pass.gen_branch = GenBranch(GenBranch::WithBranchDecls{});
  m.pass_contexts[0].ve_pass.gen_branch = GenBranch(GenBranch::WithLog{});
  const Rows expected_head = {
      {"Read Input0", "Sram", sram},
      {"Read Input0", "lhs", in},
      {"", "", ""},
      {"VePass", "Inst", ""},
      {"", "", ""},
      {"0", "Inputs", "lhs:Input0, VrfId(0):Internal1, VrfId(1):Input1, ScalarSramId(0):Input1"},
      {"0", "1", "FpFma: 0 + 1 "},
      {"0", "2", "FpExp: exp "},
      {"0", "Output", "Internal0"},
      {"", "", ""},
      {"1", "Inputs", "lhs:Input0"},
      {"1", "Branch", "Log Input1"},
      {"1", "Output", "Internal1"},
      {"", "", ""},
      {"2", "Inputs", "lhs:Internal1"},
      {"2", "Branch", "[]"},
      {"2", "3", "FpFma: 0 "},
      {"2", "4", "FpFma: 1 "},
      {"2", "5", "WriteVrf: WriteVrf "},
      {"2", "Output", "Internal2"},
  };
  EXPECT_EQ(m.display_graph(), expected_head);
  // A written shape equal to the derived one adds no rows; another adds the write.
  m.pass_contexts[2].output_shape = none.input_shape;
  EXPECT_EQ(m.display_graph(), expected_head);
  // Write rows mirror the read rows: the shape the pass works in comes first, then the one held in
  // Sram.
  m.pass_contexts[2].output_shape = held;
  Rows with_write = expected_head;
  with_write.push_back({"", "", ""});
  with_write.push_back({"Write", "lhs", in});
  with_write.push_back({"Write", "Sram", sram});
  EXPECT_EQ(m.display_graph(), with_write);

  // No input shape is set, so the table starts at the VePass header without read rows. The last
  // column is 13 dashes wide: the 11 characters of "FpExp: exp ", trailing space included, plus
  // one space on each side.
  VeMultiPass single;
  single.pass_contexts = {context_of(keeping_pass({node(12, VePassOp(VePassOp::Unary{vector_ops::UnaryOp::Exp}))}), input(0))};
  EXPECT_EQ(single.to_table().render(base::TableStyle::simple()),
            "+--------+--------+-------------+\n"
            "| VePass | Inst   |             |\n"
            "+--------+--------+-------------+\n"
            "|        |        |             |\n"
            "+--------+--------+-------------+\n"
            "| 0      | Inputs | lhs:Input0  |\n"
            "+--------+--------+-------------+\n"
            "| 0      | 1      | FpExp: exp  |\n"
            "+--------+--------+-------------+\n"
            "| 0      | Output | Internal0   |\n"
            "+--------+--------+-------------+");
  // A multi-pass without contexts aborts instead of giving an empty table. The braces in the
  // message are literal text.
  EXPECT_EQ(npu::testing::panic_message([] { (void)VeMultiPass{}.display_graph(); }),
            "called `Result::unwrap()` on an `Err` value: There is no pass id {pass_id}");
}

}  // namespace
}  // namespace npu::ve_passes
