/*
 * Checks the display text of chip commands, which is fullest for TuExec: a heading, optional
 * repeat lines, the fetch stage, the stages that are set, the commit target and the context.
 * Golden tests compare whole texts, and a table of small edits to a fetch-only command looks for
 * the pieces that change. The last test covers stages that fail to print, where the partial output
 * and the reported failure both matter. The expected texts are built under an embedded chip
 * configuration held by a ScopedGlobalConfig.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../shape/helpers.hpp"
#include "../tu_ops/vector_stages_fixture.hpp"
#include "command_fixture.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/config/builtin.hpp"

namespace npu::chip_commands {
namespace {

using config::ChipId;
using element::ElementKind;
using multishape::testing::ax;
using tu_ops::vector_stages_testing::slices_over;

// Goes through display_string, which throws base::Panic when the command cannot be written. Tests
// that need the partial output call write_text instead, which returns the failure.
std::string text(const Sarovind& command) { return base::display_string(command); }

// Each call edits a fresh fetch-only command, so cases cannot affect one another and a lambda
// names just the fields that differ.
template <class Edit>
Sarovind tu_exec(Edit&& edit) {
  CommandTuExec c = testing::fetch_only();
  edit(c);
  return Sarovind::TuExec{c};
}

// The text of the fetch stage, lines 3 to 6, of `fetch_only()`.
const char* kFetchLines =
    "[] | [] | [p=64] | [a=4] | [b=32](32)\n"
    "fetch_sequencer: 0:[a=4:32, b=32:1]\n"
    "fetch_size: 32\n"
    "\n"
    "fetch_network:\n"
    "  broadcast_kind: Direct, raw_i8\n"
    "          input: [ Partitioning: [p_1=64] | InSlice: [a_1=4, <fn_packet>w_1=32<fn_packet>] ] (32)\n"
    "  broadcast: [ Partitioning: [p_1=64] | InSlice: [a_1=4, <fn_packet>w_1=32<fn_packet>] ] (32)\n"
    "        output: [ Partitioning: [p_1=64] | InSlice: [a_1=4, w_1=32] ] (32), (channels: 1 = flit_length: 32)\n"
    "\n";

// The first two texts are fixed strings. The full pipeline takes its stage texts from the stages'
// own display forms, so what it pins down is the headings, their order and the line breaks between
// them.
TEST(SarovindText, GoldenTexts) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  EXPECT_EQ(text(Sarovind::TuExec{testing::fetch_only()}),
            std::string("TuExec\n") + kFetchLines + "All filtered\ncontext: Main dual:false, id: Random\n");
  EXPECT_EQ(text(Sarovind::StoTrf{testing::sto_trf()}),
            "StoTrf\n"
            "fn_shape: [ Partitioning: [p_1=64] | InSlice: [a_1=4, w_1=32] ] (32), raw_i8\n"
            "interleaving_flit_count: 0, flit(32) pruning: valid(1) / period(1)\n"
            "output_shape: [ Partitioning: [p_1=64] | InSlice: [a_1=4, w_1=32] ] (32)\n");

  // Every stage, each inserted with its own text.
  CommandTuExec c = testing::fetch_only();
  // The stage shapes are set independently and need not fit together: the transpose output runs
  // over b and a, the commit input over a alone. Printing the command does not depend on one stage
  // feeding the next.
  tu_ops::OperationUnit op;
  op.dot_product_engine.input_shape =
      testing::buffer({testing::ta("P", 64)}, {testing::ta("C", 2)}, {testing::ta("W", 5)}, 64);
  op.dot_product_engine.input_element_type = element::ElementType::plain(ElementKind::RawInt8);
  op.dot_product_engine.filter_element_type = element::ElementType::plain(ElementKind::RawInt8);
  c.operation_unit = op;
  tu_ops::GlobalAdderTree tree;
  tree.input_shape = testing::buffer({testing::ta("A", 4), testing::ta("B", 16)}, {testing::ta("X", 16)},
                                     {testing::ta("W", 8)});
  tree.element_type = element::ElementType::plain(ElementKind::RawInt32);
  tree.num_contraction_axes = 1;
  c.global_adder_tree = tree;
  ve_passes::VePass pass;
  pass.input_shape = slices_over({ax("C", 1, 8)}, 8);
  pass.input_element_type = element::ElementType::plain(ElementKind::Float32);
  c.pass_op = pass;
  tu_ops::CastCompaction cast;
  cast.input_shape = slices_over({ax("a", 8, 3), ax("w", 1, 8)}, 8);
  cast.output_element_type = element::ElementType::plain(ElementKind::Bfloat16);
  cast.compaction_count = 2;
  c.cast_compaction = cast;
  tu_ops::TransposeEngine te;
  te.input_shape = slices_over({ax("a", 1, 8), ax("b", 1, 32)}, 32);
  te.sliced_shape = slices_over({ax("a", 1, 8)}, 8);
  te.output_shape = slices_over({ax("b", 1, 32), ax("a", 1, 8)}, 8);
  te.element_type = element::ElementType::plain(ElementKind::RawInt8);
  c.transpose_engine = te;
  tu_ops::CommitUnit commit;
  commit.input_shape = slices_over({ax("a", 1, 8)}, 8);
  commit.output_shape = commit.input_shape;
  c.commit_to = CommitTo::Sram{commit};
  // Any count other than 1 should show; here it adds the line "num_exec: 3" ahead of the fetch
  // text.
  c.num_exec = 3;
  c.loop_axes = {testing::ta("L", 2), testing::ta("M", 5)};
  c.context = ExecutionContext::Sub{};
  c.context_id = ContextId::Id{7};
  // The operation unit and the adder tree print their output shapes, not their fields. Computing a
  // shape can fail, so each result is asserted before it is dereferenced below.
  const auto dpe = op.dot_product_engine.output_shape();
  ASSERT_TRUE(dpe) << dpe.error().message();
  const auto gat = tree.output_shape();
  ASSERT_TRUE(gat) << gat.error().message();
  // The repeat count and loop axes come before the fetch text, and the stages follow in pipeline
  // order. Two line breaks follow the cast text where the other stage texts have one, so the
  // breaks have to be kept as they are.
  EXPECT_EQ(text(Sarovind::TuExec{c}),
            "TuExec\nnum_exec: 3\nloop_axes: [" + base::display_string(c.loop_axes[0]) + ", " +
                base::display_string(c.loop_axes[1]) + "]\n" + kFetchLines + "operation_unit:\n" +
                base::display_string(*dpe) + "\nglobal_adder_tree:\n" + base::display_string(*gat) + "\nve_pass:\n" +
                base::display_string(pass) + "\ncast_compaction:\n" + base::display_string(cast) +
                "\n\ntranspose_engine:\n" + base::display_string(te) + "\ncommit_unit:\n" +
                base::display_string(commit) + "\ncontext: Sub, id: Id(7)\n");
}

// Runs the same table under both chips, so the expected pieces must not contain anything that
// varies with the chip.
TEST(SarovindText, Pieces) {
  for (ChipId chip : {ChipId::Sarovind, ChipId::Keltis}) {
    config::ScopedGlobalConfig scope(config::embedded_config(chip));
    const std::string fetch_only = text(Sarovind::TuExec{testing::fetch_only()});
    struct Case {
      Sarovind command;
      std::string expected;  // a piece of the text, or the whole text when `whole`
      bool whole = false;
    };
    // A num_exec of 0 is printed, while 1 leaves the line out, so the heading runs straight into
    // the fetch text. Pieces that start with two line breaks also check that the commit target
    // directly follows the blank line ending the fetch text. The StoTab entry is taken by position
    // from every_variant(), so reordering that fixture breaks it.
    const std::vector<Case> cases = {
        {tu_exec([](auto& c) { c.num_exec = 0; }), "TuExec\nnum_exec: 0\n[] | [] |"},
        {tu_exec([](auto& c) { c.num_exec = 1; }), "TuExec\n[] | [] |"},
        {tu_exec([](auto& c) { c.commit_to = CommitTo::Vrf{}; }), "\n\nto Vrf\ncontext: "},
        {tu_exec([](auto& c) { c.commit_to = CommitTo::None{}; }), "\n\nAll filtered\ncontext: "},
        {tu_exec([](auto& c) {
           c.commit_to = CommitTo::Trf{tu_ops::WriteToTensorRegisterFile{
               tu_ops::register_file_testing::write(tu_ops::RegisterFileType::TensorRegisterFile, 0, 128), 4,
               tu_ops::register_file_testing::rows_shape(4)}};
         }),
         "\n\nto Trf:\nfn_shape: "},
        {tu_exec([](auto& c) {
           c.context = ExecutionContext::Sub{};
           c.context_id = ContextId::Id{7};
         }),
         "\ncontext: Sub, id: Id(7)\n"},
        {tu_exec([](auto& c) { c.context = ExecutionContext::Main{true}; }), "\ncontext: Main dual:true, id: Random\n"},
        {Sarovind::Concat{testing::concat()}, "Concat\naxis: 2\noffsets: [0, 16]", true},
        {Sarovind::StoVrf{testing::sto_vrf()}, "StoVrf", true},
        {testing::every_variant()[3], "StoTab", true},
        {Sarovind::ParallelCopy{{testing::parallel_copy()}}, "ParallelCopy", true},
        {Sarovind::ParallelMemSet{{std::nullopt}}, "ParallelMemSet", true},
        {Sarovind::Void{testing::void_command()}, "Void", true},
    };
    for (const Case& c : cases) {
      const std::string got = text(c.command);
      // Whole comparison also catches extra text at the end: Concat stops after its offsets
      // without a line break, and StoVrf prints nothing beyond its name. The other cases check
      // just their piece, since the fetch text around it is long.
      if (c.whole) {
        EXPECT_EQ(got, c.expected);
      } else {
        EXPECT_THAT(got, ::testing::HasSubstr(c.expected)) << got;
      }
    }
    // Values left at the fixture's defaults must not show up even as a bare label.
    EXPECT_THAT(fetch_only, ::testing::Not(::testing::HasSubstr("num_exec")));
    EXPECT_THAT(fetch_only, ::testing::Not(::testing::HasSubstr("loop_axes")));
  }
}

// Failure must be reported and must leave the text written up to that point, without a label for
// the stage that failed.
TEST(SarovindText, AFailingFetchSizeStopsTheText) {
  config::ScopedGlobalConfig scope(config::embedded_config(ChipId::Sarovind));
  CommandTuExec c = testing::fetch_only();
  // This is a reference into c, so the edits below change the command that is printed afterwards.
  auto& sequencer = c.fetch_unit.fetch_sequencer.get<tu_ops::BaseFetchSequencer>().value;
  sequencer.is_main_context = false;
  sequencer.fetch_size_mode = tu_ops::fetch::CustomFetchSize{12345};
  std::string out;
  EXPECT_FALSE(write_text(out, Sarovind(Sarovind::TuExec{c})));
  // Output ends after the sequencer line. The "fetch_size:" label is missing too, which shows that
  // the size is worked out before anything of its line is written.
  EXPECT_EQ(out, "TuExec\n[] | [] | [p=64] | [a=4] | [b=32](32)\nfetch_sequencer: 0:[a=4:32, b=32:1]\n");
  EXPECT_THROW(text(Sarovind::TuExec{c}), base::Panic);

  // An adder tree whose output shape fails stops after the fetch network.
  c = testing::fetch_only();
  tu_ops::GlobalAdderTree tree;
  // The shape has the single axis A, yet five contraction axes are asked for. The assertion on
  // output_shape() below confirms that this setup really fails before the text is judged.
  tree.input_shape = testing::buffer({testing::ta("A", 4)}, {}, {});
  tree.num_contraction_axes = 5;
  tree.promoted_axes = {0};
  c.global_adder_tree = tree;
  ASSERT_FALSE(tree.output_shape());
  // The string still holds the first failure's text, which must not count in the next exact
  // comparison.
  out.clear();
  // Passing the bare CommandTuExec writes its body without the "TuExec" heading, so the expected
  // output is exactly the fetch lines, with no "global_adder_tree:" label after them.
  EXPECT_FALSE(write_text(out, c));
  EXPECT_EQ(out, kFetchLines);
}

}  // namespace
}  // namespace npu::chip_commands
