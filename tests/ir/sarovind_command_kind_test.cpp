/*
 * Checks how an OperatorOption answers when it holds a SarovindCommand: tensor lists, memories,
 * scratchpads, aliases, texts and colours. A helper gives each tensor in the command its own
 * number, so an expected list of numbers shows both which fields were visited and in what order.
 * Several tests swap the inner command while that context stays the same, which isolates what
 * depends on the variant. The chip configuration is global and is set around each test body by the
 * test class.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../chip_commands/command_fixture.hpp"
#include "fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/graphviz.hpp"
#include "npu/ir/pretty_print.hpp"
#include "npu/isa/params.hpp"
#include "npu/testing/panic.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using chip_commands::CommitTo;
using chip_commands::Sarovind;
using shape::BufferType;
namespace fixture = chip_commands::testing;

// Every context field set: sram 0, 1; trf 2; scalar srams 3; vrfs 4, 5;
// vacc 6; lookup 7; fetch base 8; commit base 9; snoop 10; padding 11;
// branch log 12; vrf cache 13; trf scratch 14; shared 15 (in Spm); zero
// points 16. Outputs: main 20, vacc 21, 22, branch log 23.
kinds::SarovindCommand command(Sarovind inner) {
  // The default-built command already holds an inner value, so the move assigns through the holder
  // and does not replace it.
  kinds::SarovindCommand v;
  *v.inner = std::move(inner);
  tu_ops::CommandContext& c = v.context;
  c.sram_inputs = Ts({0, 1});
  c.trf = T(2);
  c.ve_rhs_scalar_reg_srams = Ts({3});
  c.ve_rhs_vrfs = Ts({4, 5});
  c.ve_rhs_vacc = T(6);
  c.lookup_table = Ts({7});
  c.fetch_custom_base = T(8);
  c.commit_custom_base = T(9);
  c.custom_snoop_bitmap = Ts({10});
  c.custom_padding = T(11);
  c.branch_log = T(12);
  c.vrf_cache_scratchpad = T(13);
  c.trf_scratchpad = T(14);
  // The alias test expects the stored 3, multiplied by isa_total_slices_x8(), as the offset of
  // tensor 15.
  c.shared_input = tu_ops::SharedInput{T(15), {3}, BufferType::Spm};
  c.zero_points = T(16);
  v.outputs = {T(20), Ts({21, 22}), T(23)};
  return v;
}

Sarovind tu_exec(CommitTo to) {
  chip_commands::CommandTuExec c = fixture::fetch_only();
  c.commit_to = std::move(to);
  return Sarovind::TuExec{c};
}

std::vector<std::uint64_t> numbers(const std::vector<tensor::TensorIndex>& ts) {
  std::vector<std::uint64_t> out;
  for (auto t : ts) out.push_back(t.value);
  return out;
}

class SarovindCommandKind : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so this member outlives every operator built
  // in the body.
  config::ScopedGlobalConfig chip{config::embedded_config(config::ChipId::Sarovind)};
};

TEST_F(SarovindCommandKind, InputsOutputsAndMemories) {
  OperatorOption op(command(tu_exec(CommitTo::None{})));
  // The order is not numeric: scalar sram 3 precedes trf 2, and vacc 6 waits until after padding
  // 11.
  const std::vector<std::uint64_t> context_order = {0, 1, 3, 2, 4, 5, 7, 8, 9, 10, 11, 6, 12, 13, 14, 15, 16};
  EXPECT_EQ(numbers(op.inputs()), context_order);
  EXPECT_EQ(numbers(op.outputs()), (std::vector<std::uint64_t>{20, 21, 22, 23}));
  // The mutable lists reach the same slots in place.
  for (auto slot : op.inputs_mut()) slot.set(T(slot.get().value + 100));
  for (auto slot : op.outputs_mut()) slot.set(T(slot.get().value + 100));
  // Refers into op, so it must not be read once op is reassigned below. The shared input becomes
  // 15 + 100 = 115 and the branch log 23 + 100 = 123, so slots inside optional fields are written
  // too.
  const auto& moved = op.get<kinds::SarovindCommand>();
  EXPECT_EQ(moved.context.shared_input->inner, T(115));
  EXPECT_EQ(moved.outputs.branch_log_output, T(123));
  // The numbers were shifted by 100, so a fresh command is needed before looking tensors up by
  // their original ones.
  op = OperatorOption(command(tu_exec(CommitTo::None{})));

  const TensorBufferMap inputs = op.input_tensor_set();
  EXPECT_EQ(inputs.size(), context_order.size());
  const std::vector<std::pair<std::uint64_t, BufferType>> memories = {
      {0, BufferType::Sram}, {2, BufferType::Trf},  {3, BufferType::Sram},  {4, BufferType::Vrf},
      {6, BufferType::VAcc}, {7, BufferType::Sram}, {12, BufferType::Vrf},  {13, BufferType::Vrf},
      {14, BufferType::Trf}, {15, BufferType::Spm}, {16, BufferType::Sram}, {11, BufferType::Sram}};
  for (const auto& [t, memory] : memories) EXPECT_EQ(inputs.at(T(t)), memory) << t;

  struct Case {
    Sarovind inner;
    BufferType main;
  };
  chip_commands::CommandVoid in_acc = fixture::void_command();
  in_acc.output_buffer_type = BufferType::Acc;
  const std::vector<Case> cases = {
      {tu_exec(CommitTo::None{}), BufferType::Sram},
      {tu_exec(CommitTo::Sram{}), BufferType::Sram},
      {tu_exec(CommitTo::Trf{}), BufferType::Trf},
      {tu_exec(CommitTo::Vrf{}), BufferType::Vrf},
      {fixture::every_variant()[1], BufferType::Trf},
      {fixture::every_variant()[2], BufferType::Vrf},
      {fixture::every_variant()[3], BufferType::Sram},
      {fixture::every_variant()[4], BufferType::Sram},
      {fixture::every_variant()[5], BufferType::Sram},
      {fixture::every_variant()[6], BufferType::Sram},
      {Sarovind::Void{in_acc}, BufferType::Acc},
  };
  // The memory of tensor 20 varies with the inner command, while 21 and 23 stay in VAcc and Vrf in
  // every case.
  for (const Case& c : cases) {
    const TensorBufferMap out = OperatorOption(command(c.inner)).output_tensor_set();
    EXPECT_EQ(out.size(), 4u);
    EXPECT_EQ(out.at(T(20)), c.main) << c.inner.variant();
    EXPECT_EQ(out.at(T(21)), BufferType::VAcc);
    EXPECT_EQ(out.at(T(23)), BufferType::Vrf);
  }
}

TEST_F(SarovindCommandKind, ScratchPads) {
  struct Case {
    Sarovind inner;
    std::vector<std::uint64_t> runtime, compile_time;
  };
  chip_commands::CommandTuExec indirect = fixture::fetch_only();
  // A reference into indirect, so the fetch mode must be set through it before the command is
  // copied into the cases.
  auto& sequencer = indirect.fetch_unit.fetch_sequencer.get<tu_ops::BaseFetchSequencer>().value;
  sequencer.fetch_mode = tu_ops::fetch::IndirectLoop{
      fixture::ta("a", 4).tag, tu_ops::fetch::IndirectIndices{{~std::uint64_t{0}}, {{1, 2}}}};
  // The context is fully set in every row, so an empty list comes from the variant and not from
  // absent tensors. Indirect fetch adds lookup tensor 7 to the runtime list, just before snoop
  // tensor 10.
  const std::vector<Case> cases = {
      {tu_exec(CommitTo::None{}), {8, 9, 11, 16, 10}, {13, 14}},
      {Sarovind::TuExec{indirect}, {8, 9, 11, 16, 7, 10}, {13, 14}},
      {fixture::every_variant()[7], {}, {13, 14}},
      {fixture::every_variant()[1], {}, {}},
      {fixture::every_variant()[6], {}, {}},
  };
  for (const Case& c : cases) {
    const OperatorOption op(command(c.inner));
    EXPECT_EQ(numbers(op.runtime_scratchpads()), c.runtime) << c.inner.variant();
    EXPECT_EQ(numbers(op.compile_time_scratchpads()), c.compile_time) << c.inner.variant();
  }
  // A spec answers for its command.
  const OperatorOption spec(kinds::SarovindCommandSpec{std::nullopt, OperatorOption(command(cases[1].inner))});
  EXPECT_EQ(numbers(spec.runtime_scratchpads()), cases[1].runtime);
  EXPECT_EQ(numbers(spec.inputs()).size(), 17u);
}

TEST_F(SarovindCommandKind, AliasedInputs) {
  tensor::TensorMap tensors;
  const OperatorOption tu(command(tu_exec(CommitTo::None{})));
  // The shared input is reported for its own memory, Spm, and not for Sram. The tensor map is
  // empty, so the offset comes from the command and the chip alone.
  EXPECT_EQ(tu.aliased_inputs(tensors, BufferType::Spm),
            (TensorOffsetMap{{T(15), 3 * static_cast<std::int64_t>(isa::isa_total_slices_x8())}}));
  EXPECT_TRUE(tu.aliased_inputs(tensors, BufferType::Sram).empty());
  kinds::SarovindCommand concat = command(fixture::every_variant()[6]);
  // Concat panics over a shared input even when asked about Dram, while tensor 15 sits in Spm.
  EXPECT_EQ(npu::testing::panic_message([&] { (void)OperatorOption(concat).aliased_inputs(tensors, BufferType::Dram); }),
            "shared_input should not be used in Sarovind::Concat");
  concat.context.shared_input.reset();
  // Without the shared input, each sram input is an alias at its concat offset, 0 and 16, the same
  // pair the display test prints.
  EXPECT_EQ(OperatorOption(concat).aliased_inputs(tensors, BufferType::Sram), (TensorOffsetMap{{T(0), 0}, {T(1), 16}}));
  EXPECT_TRUE(OperatorOption(concat).aliased_inputs(tensors, BufferType::Vrf).empty());
}

TEST_F(SarovindCommandKind, TextsDetailsAndColours) {
  const Sarovind concat = fixture::every_variant()[6];
  const OperatorOption op(command(concat));
  EXPECT_EQ(op.display(), "Sarovind::Concat\naxis: 2\noffsets: [0, 16]");
  // Each variant has a colour of its own.
  std::vector<std::string> colours;
  for (const Sarovind& c : fixture::every_variant()) colours.push_back(default_operator_colour(OperatorOption(command(c))));
  // std::unique drops only adjacent repeats, so the sort must come first; it returns the end
  // iterator when no two colours are equal.
  std::sort(colours.begin(), colours.end());
  EXPECT_EQ(std::unique(colours.begin(), colours.end()), colours.end());

  // The text dump: the class name and the command's multi-line debug form.
  Graph g;
  g.outputs = Ts({20});
  kinds::SarovindCommand v = command(concat);
  // The graph gets only tensors 0 and 20, so references to the other context tensors and outputs
  // are cleared before the command is added.
  v.context = {};
  v.context.sram_inputs = Ts({0});
  v.outputs = {T(20), {}, std::nullopt};
  g.inputs = Ts({0});
  for (std::uint64_t t : {0, 20}) g.tensors.insert(T(t), tensor::TensorLike(shape::Shape(shape::BufferShape{}), element::ElementType::plain(element::ElementKind::RawInt8)));
  add(g, v);
  const std::string dump = pretty_print(g);
  std::string details = "    # inner:\n";
  const std::string alt = base::debug_string_alt(concat);
  // Prefixes each line of the debug form. For "ab", a newline and "c", the first pass ends at 2
  // and moves on to 3; then find returns npos, min clamps the end to 4, and at becomes 5, which
  // stops the loop.
  for (std::size_t at = 0; at < alt.size();) {
    const std::size_t end = std::min(alt.find('\n', at), alt.size());
    details += "    #     " + alt.substr(at, end - at) + "\n";
    at = end + 1;
  }
  EXPECT_THAT(dump, ::testing::HasSubstr(details)) << dump;
  EXPECT_THAT(dump, ::testing::HasSubstr("= SarovindCommand(t0)")) << dump;
}

TEST_F(SarovindCommandKind, AFailingTextAborts) {
  chip_commands::CommandTuExec c = fixture::fetch_only();
  auto& sequencer = c.fetch_unit.fetch_sequencer.get<tu_ops::BaseFetchSequencer>().value;
  // With these two settings display is expected to panic with a message that mentions Display, not
  // to return a partial text.
  sequencer.is_main_context = false;
  sequencer.fetch_size_mode = tu_ops::fetch::CustomFetchSize{12345};
  const OperatorOption op(command(Sarovind::TuExec{c}));
  EXPECT_THAT(npu::testing::panic_message([&] { (void)op.display(); }), ::testing::HasSubstr("Display"));
}

}  // namespace
}  // namespace npu::ir
