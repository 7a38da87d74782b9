// The command checks: the stage chain of a tensor-unit command, its pass end,
// output type and output tensors, the fill and the two register-file loads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "npu/base/display.hpp"
#include "npu/chip_commands/testing/commands.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/multishape/edits.hpp"

namespace npu::chip_commands {
namespace {

using config::ChipId;
using element::ElementKind;
using samples::ms_axis;
using samples::ok;
using samples::plain;
using ve_passes::VePassNode;
using ve_passes::VePassOp;

// Folds a check's result into one string, so that a case table can hold passes and failures in the
// same column: "ok" for success, otherwise the error's message.
std::string verdict(const base::Result<void>& r) { return r ? "ok" : r.error().message(); }

// Base of the tests here. Samples, shapes and checks read the process-wide chip configuration, so
// one has to be in force before a test body builds its first command.
class CommandChecks : public ::testing::Test {
 protected:
  // As a fixture member this is set up before the test body runs and torn down after it. Tests
  // that need another chip or a changed width open a further scope inside their body.
  config::ScopedGlobalConfig chip{config::embedded_config(ChipId::Sarovind)};
};

// Wraps an operation as a pass node on ALU 0. The branch list is empty unless given, and PassEnd
// shows that an empty list differs from a branch whose bitmap is 0.
VePassNode node(VePassOp op, std::vector<ve_passes::VePassBranch> branches = {}) {
  return VePassNode{ve_passes::AluId{0}, std::move(op), std::move(branches)};
}

// A branch that carries nothing but its valid bitmap. Bit i stands for branch i: bitmap 1 lets
// branch 0 through, bitmap 0 lets none through.
ve_passes::VePassBranch bitmap_branch(std::uint8_t bitmap) {
  return ve_passes::VePassBranch{std::nullopt, std::nullopt,
                                 ve_passes::ValidBranchIds(ve_passes::ValidBranchIds::ValidBitmap{bitmap})};
}

// A stored floating-point add reduction in which only the store mode varies. The mode decides the
// pass end: Blocking ends in Vacc, Snoop ends in Commit.
VePassOp local_reduce(vector_ops::StoreMode mode) {
  return VePassOp(VePassOp::LocalReduce{{vector_ops::LocalReduceOp::LocalReduceAddF}, {}, true, mode});
}

// `count` elements per slice over the configured slices, in one in-slice
// axis.
MultiShape per_slice(std::uint64_t count, std::string_view label = "x") {
  // The partitioning axis takes up the configured slices exactly, so `count` is the number of
  // elements in one slice. This reads the global configuration and needs the fixture's scope.
  MultiShape s = multishape::from_classes(
      {{multishape::AxisClass::Partitioning, {ms_axis("p", config::global_config().num_slices)}},
       {multishape::AxisClass::InSlice, {ms_axis(label, count)}}});
  s.tail_alignment = 8;
  return s;
}

// Replaces the in-slice axes by a single axis of twice their volume and leaves partitioning and
// tail alignment alone. In-slice [a=4, w=32] holds 128 elements and becomes [twice=256]. The shape
// comes in by value, so the caller's copy is unchanged until the result is assigned back.
MultiShape doubled(MultiShape s) {
  // The volume has to be read before the next statement overwrites the class it is computed from.
  const std::uint64_t volume = multishape::class_volume(s, multishape::AxisClass::InSlice);
  s.shape.insert_or_assign(multishape::AxisClass::InSlice, std::vector{ms_axis("twice", 2 * volume)});
  return s;
}

// The same for a buffer shape, by way of a multi-shape and back. The inner call picks the
// multi-shape overload, so this does not recurse, and `ok` unwraps the conversion back.
shape::BufferShape doubled(const shape::BufferShape& s) {
  return ok(shape::multi_shape::to_buffer_shape(doubled(shape::multi_shape::from_buffer_shape(s))));
}

// A fetch of 256 `Float32` per slice, read by a multi-shape sequencer, into
// a fetch network expecting 512 `Bfloat16`: 1024 bytes on both sides.
void float_against_bfloat(CommandTuExec& c) {
  tu_ops::MultiShapeFetchSequencer f;
  // Counts alone would not match, 256 against 512. The two sides agree only when compared in
  // bytes: 256 * 4 = 1024 and 512 * 2 = 1024.
  f.input_shape = per_slice(256);
  f.output_shape = per_slice(256);
  // Both types are Float32, so the sequencer converts nothing. OutputElementType later changes the
  // output type alone to tell which of the two is reported.
  f.fetch_mode_with_element_type.input_element_type = plain(ElementKind::Float32);
  f.fetch_mode_with_element_type.output_element_type = plain(ElementKind::Float32);
  // Has to agree with the context of the command being edited, since the check also compares the
  // contexts of the units.
  f.is_main_context = true;
  c.fetch_unit.fetch_sequencer = tu_ops::MultiFetchSequencer{f};
  c.fetch_unit.fetch_network.input_shape = per_slice(512);
  c.fetch_unit.fetch_network.element_type = plain(ElementKind::Bfloat16);
}

// Dereferences the pass without a test, so it may be used only on a command that has one, such as
// the operation chain. After `pass_op.reset()` it must not be called.
ve_passes::VePass& pass(CommandTuExec& c) { return *c.pass_op; }

// Each case builds a new sample, applies one edit and runs the whole check. The cases that pass
// matter as much as the failures: they show that an edit's failure comes from that edit and not
// from the sample.
TEST_F(CommandChecks, StageChain) {
  struct Case {
    std::string_view name;
    // A function and not a command, so that each case gets its own freshly built sample and no
    // edit reaches another case.
    CommandTuExec (*base)();
    void (*edit)(CommandTuExec&);
    // Only the start of the message. Shape failures are cut off before the shapes themselves,
    // which IncompatibleShapeText covers in full.
    std::string expected;
  };
  using samples::fetch_only;
  using samples::operation_chain;
  const Case cases[] = {
      {"every stage, committed to SRAM", operation_chain, [](CommandTuExec&) {}, "ok"},
      {"256 Float32 against 512 Bfloat16", fetch_only, float_against_bfloat, "ok"},
      {"the fetch alone, compared once", fetch_only, [](CommandTuExec&) {}, "ok"},
      {"the fetch alone in a sub context",
       fetch_only,
       [](CommandTuExec& c) {
         // The command and its sequencer each record the context, and both have to change
         // together, or the units would disagree and the context check would refuse the command.
         c.context = ExecutionContext::Sub{};
         c.fetch_unit.fetch_sequencer.get<tu_ops::BaseFetchSequencer>().value.is_main_context = false;
       },
       "ok"},
      {"the fetch network fed another size than fetched", fetch_only,
       [](CommandTuExec& c) { c.fetch_unit.fetch_network.input_shape = doubled(c.fetch_unit.fetch_network.input_shape); },
       "incompatible shape\nself.fetch_unit.fetch_sequencer().output_shape(): "},
      {"the feed buffer fed another size than the fetch network gives", operation_chain,
       [](CommandTuExec& c) { c.operation_unit->feed_buffer.input_shape = doubled(c.operation_unit->feed_buffer.input_shape); },
       "incompatible shape\nself.fetch_unit.fetch_network().output_shape().clone(): "},
      {"the engine's output against the adder tree's input", operation_chain,
       [](CommandTuExec& c) { c.global_adder_tree->input_shape = doubled(c.global_adder_tree->input_shape); },
       "incompatible shape\nMultiShape::from(dot_product_engine.output_shape()): "},
      {"without the adder tree the engine's output meets the pass", operation_chain,
       [](CommandTuExec& c) { c.global_adder_tree.reset(); }, "ok"},
      {"without the adder tree, the engine's output against the pass's input", operation_chain,
       [](CommandTuExec& c) {
         // With the adder tree gone, the engine's output is compared directly with the pass's
         // input. The case before removes the tree alone and passes, so the failure here comes
         // from the doubled pass input.
         c.global_adder_tree.reset();
         pass(c).input_shape = doubled(pass(c).input_shape);
       },
       "incompatible shape\nMultiShape::from(dot_product_engine.output_shape()): "},
      {"a commit unit of alignment 0 leaves the command's output unchecked", operation_chain,
       [](CommandTuExec& c) {
         // An alignment of 0 switches the last comparison off: the doubled output shape passes
         // here, while the next case makes the same change without it and fails.
         c.commit_to.get<CommitTo::Sram>().commit_unit.output_tail_shape_alignment = 0;
         c.output_shape = doubled(c.output_shape);
       },
       "ok"},
      {"the command's output against the commit unit's", operation_chain,
       [](CommandTuExec& c) { c.output_shape = doubled(c.output_shape); },
       "incompatible shape\ncommit_unit.output_shape().clone(): "},
      {"a pass ending in the register file with a transpose engine after it: the odd list leaves TE-out alone",
       operation_chain,
       [](CommandTuExec& c) {
         // Ending the pass in the register file comes first, because the engine below takes its
         // shape and type from what the pass then gives.
         pass(c).nodes.back() = node(VePassOp(VePassOp::WriteVrf{}));
         tu_ops::TransposeEngine engine;
         engine.input_shape = ok(pass(c).output_shape_or_derived());
         // Twice the input on purpose. The expected message is about the stage being present at
         // all, not about this shape.
         engine.output_shape = doubled(engine.input_shape);
         engine.element_type = ok(pass(c).output_element_type_or_derived());
         c.transpose_engine = engine;
         // Keeps target and pass end in agreement. Otherwise the command would also break the rule
         // that both are the register file at the same time, which the cases further down test.
         c.commit_to = CommitTo::Vrf{};
       },
       "components after VePass should be disabled when PassEnd is Vrf"},
      {"two channels against a one-channel fetch network", fetch_only,
       [](CommandTuExec& c) { c.context = ExecutionContext::Main{true}; },
       "Dual channel usage should be consistent throughout CommandTuExec (tu_exec: 2, fetch_network: 1)"},
      {"the register file as target without a pass", fetch_only, [](CommandTuExec& c) { c.commit_to = CommitTo::Vrf{}; },
       "ok"},
      {"a pass ending in the register file committed to SRAM", operation_chain,
       [](CommandTuExec& c) { pass(c).nodes.back() = node(VePassOp(VePassOp::WriteVrf{})); },
       "PassEnd and CommitTo should be set to vrf at the same time"},
      {"the register file as target after a pass that commits", operation_chain,
       [](CommandTuExec& c) { c.commit_to = CommitTo::Vrf{}; },
       "PassEnd and CommitTo should be set to vrf at the same time"},
      {"a commit unit in a sub context", fetch_only,
       [](CommandTuExec& c) {
         // The commit unit claims a sub context inside a main-context command. It is the
         // Some(false) at the end of the expected list, where None marks an entry without a
         // context.
         tu_ops::CommitUnit unit;
         unit.execution_context = ExecutionContext::Sub{};
         c.commit_to = CommitTo::Sram{unit};
       },
       "CommandTuExec: each unit should have consistent context(is_main_context_infos: [Some(true), Some(true), None, "
       "None, Some(false)])"},
      {"a cast compaction whose input type cannot be derived", operation_chain,
       [](CommandTuExec& c) {
         tu_ops::CastCompaction cast;
         // The shape is taken from the pass, so that it fits and the failure comes from the type:
         // the input type is derived from the output type, and Float64 has none.
         cast.input_shape = ok(pass(c).output_shape_or_derived());
         cast.output_element_type = plain(ElementKind::Float64);
         c.cast_compaction = cast;
       },
       "unsupported output element type f64"},
  };
  for (const Case& c : cases) {
    CommandTuExec command = c.base();
    c.edit(command);
    const std::string got = verdict(command.check_shapes());
    // Compares as many characters as the case gives, and prints the whole message on failure. A
    // message shorter than the expected text fails too.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

// The whole text of a failed comparison: both sides' expressions, shapes and
// types, then their sizes.
TEST_F(CommandChecks, IncompatibleShapeText) {
  // Sizes are in bytes over all slices. The engine gives 64 * 4 * 32 = 8192 elements of 4 bytes,
  // 32768. The doubled input has 64 * 256 = 16384 elements, 65536 bytes.
  CommandTuExec c = samples::operation_chain();
  c.global_adder_tree->input_shape = doubled(c.global_adder_tree->input_shape);
  EXPECT_EQ(verdict(c.check_shapes()),
            "incompatible shape\n"
            "MultiShape::from(dot_product_engine.output_shape()): [ Partitioning: [p_1=64] | InSlice: [a_1=4, w/w_1=32] ] "
            "(32), type raw_i32\n"
            "MultiShape::from(global_adder_tree.input_shape().clone()): [ Partitioning: [p_1=64] | InSlice: "
            "[twice_1=256] ] (32), type raw_i32\n"
            " 32768 vs. 65536");
}

// The end of a pass is read off its last node. A command without a pass has no end at all, which
// is why the result is optional.
TEST_F(CommandChecks, PassEnd) {
  struct Case {
    std::string_view name;
    std::vector<VePassNode> nodes;
    std::optional<PassEnd> expected;
  };
  // For a filter three situations differ: no branch list commits, a list whose bitmap admits
  // nothing gives AllFiltered, and a list admitting branch 0 commits. In the last case the
  // register-file write is followed by another operation and so no longer decides the end.
  const Case cases[] = {
      {"no nodes", {}, PassEnd::Commit},
      {"a register-file write", {node(VePassOp(VePassOp::WriteVrf{}))}, PassEnd::Vrf},
      {"a blocking stored reduction", {node(local_reduce(vector_ops::StoreMode::Blocking))}, PassEnd::Vacc},
      {"a snooping stored reduction", {node(local_reduce(vector_ops::StoreMode::Snoop))}, PassEnd::Commit},
      {"a filter without branches", {node(VePassOp(VePassOp::Filter{false, true}))}, PassEnd::Commit},
      {"a filter passing no branch", {node(VePassOp(VePassOp::Filter{false, true}), {bitmap_branch(0)})},
       PassEnd::AllFiltered},
      {"a filter passing branch 0", {node(VePassOp(VePassOp::Filter{false, true}), {bitmap_branch(1)})},
       PassEnd::Commit},
      {"only the last node counts",
       {node(VePassOp(VePassOp::WriteVrf{})), node(VePassOp(VePassOp::Unary{vector_ops::UnaryOp::Exp}))},
       PassEnd::Commit},
  };
  // One command serves all cases, since each replaces the node list as a whole and nothing carries
  // over.
  CommandTuExec c = samples::operation_chain();
  for (const Case& k : cases) {
    pass(c).nodes = k.nodes;
    EXPECT_EQ(c.pass_end(), k.expected) << k.name;
  }
  // Done after the loop, because `pass` needs the pass to be there.
  c.pass_op.reset();
  EXPECT_EQ(c.pass_end(), std::nullopt);
}

// The output type depends on the commit target, and for the vector register file also on whether
// there is a pass. The edits choose types that differ between stages, so that the answer shows
// which stage it came from.
TEST_F(CommandChecks, OutputElementType) {
  struct Case {
    std::string_view name;
    void (*edit)(CommandTuExec&);
    std::string expected;
  };
  const Case cases[] = {
      {"SRAM: the commit unit's output", [](CommandTuExec&) {}, "raw_i32"},
      {"SRAM with a conversion", [](CommandTuExec& c) {
         // The sample's commit unit gives raw_i32. With the conversion set, the reported type is
         // the converted one.
         c.commit_to.get<CommitTo::Sram>().commit_unit.conversion = tu_ops::CommitConversion::CommitF32ToBf16;
       },
       "bf16"},
      {"the tensor register file: the write's type", [](CommandTuExec& c) {
         tu_ops::WriteToTensorRegisterFile write;
         // RawInt16 is neither the raw_i8 of the fetch nor the raw_i32 of the pass, so raw_i16 can
         // only come from the write itself.
         write.write_to_register_file.element_type = plain(ElementKind::RawInt16);
         c.commit_to = CommitTo::Trf{write};
       },
       "raw_i16"},
      {"the vector register file after a pass: the pass's type", [](CommandTuExec& c) { c.commit_to = CommitTo::Vrf{}; },
       "raw_i32"},
      {"the vector register file without a pass: the fetch network's type", [](CommandTuExec& c) {
         // Without the pass the answer falls back to the fetch network: raw_i8, where the case
         // before gave the pass's raw_i32.
         c.pass_op.reset();
         c.commit_to = CommitTo::Vrf{};
       },
       "raw_i8"},
      {"the vector register file after a pass without a type", [](CommandTuExec& c) {
         // The sample's pass cannot derive an output type from Float16, and the command hands that
         // error on and does not fall back to another stage.
         pass(c).input_element_type = plain(ElementKind::Float16);
         c.commit_to = CommitTo::Vrf{};
       },
       "not supported"},
      {"none: the type the base sequencer reads", [](CommandTuExec& c) { c.commit_to = CommitTo::None{}; }, "raw_i8"},
      {"none: the type the multi-shape sequencer reads, before conversion", [](CommandTuExec& c) {
         float_against_bfloat(c);
         // Makes the sequencer's two types differ, Float32 in and Bfloat16 out. The answer f32
         // then shows that the type before conversion is used.
         c.fetch_unit.fetch_sequencer.get<tu_ops::MultiFetchSequencer>()
             .value.fetch_mode_with_element_type.output_element_type = plain(ElementKind::Bfloat16);
         c.commit_to = CommitTo::None{};
       },
       "f32"},
  };
  for (const Case& k : cases) {
    CommandTuExec c = samples::operation_chain();
    k.edit(c);
    const auto type = c.output_element_type();
    // Success and failure share one string, as in `verdict`, so an error case needs only the start
    // of its message.
    const std::string got = type ? base::display_string(*type) : type.error().message();
    EXPECT_EQ(got.substr(0, k.expected.size()), k.expected) << k.name << ": " << got;
  }
}

// Renders a tensor as shape, element type and buffer type, or "none" when there is none, so that
// presence and contents are tested by one comparison.
std::string tensor_text(const std::optional<tensor::TensorLike>& t) {
  if (!t) return "none";
  return fmt::format("{} {} {}", base::display_string(t->shape), base::display_string(t->element_type),
                     base::enum_name(t->buffer_type));
}

TEST_F(CommandChecks, OutputTensors) {
  struct Case {
    std::string_view name;
    void (*edit)(CommandTuExec&);
    // The text of the main tensor, or for a case that fails the start of the error message. The
    // loop tells them apart by whether the call gave a result.
    std::string main;
    std::string branch_log = "none";
  };
  // Taken from the sample shape and not written out, for the cases in which the command's output
  // shape must come through unchanged.
  const std::string rows = base::display_string(samples::rows(4));
  const Case cases[] = {
      {"num_exec 4 puts the exec axis first of three", [](CommandTuExec& c) { c.num_exec = 4; },
       "[ Partitioning: [p_1=64] | InSlice: [exec_1=4, a_1=4, w_1=32] ] (32) raw_i8 Sram"},
      {"num_exec 1 keeps the output shape", [](CommandTuExec&) {}, rows + " raw_i8 Sram"},
      {"the tensor register file as target", [](CommandTuExec& c) {
         tu_ops::WriteToTensorRegisterFile write;
         write.write_to_register_file.element_type = plain(ElementKind::RawInt16);
         c.commit_to = CommitTo::Trf{write};
       },
       rows + " raw_i16 Trf"},
      {"the vector register file as target", [](CommandTuExec& c) { c.commit_to = CommitTo::Vrf{}; },
       rows + " raw_i8 Vrf"},
      {"a pass writing the register file gives its own tensor", [](CommandTuExec& c) {
         // This pass has 2 rows of Float32 inside a command of 4 rows of RawInt8. A result of
         // a_1=2 and f32 therefore describes the pass's tensor and not the command's.
         ve_passes::VePass p;
         p.input_shape = samples::rows(2);
         p.input_element_type = plain(ElementKind::Float32);
         p.nodes = {node(VePassOp(VePassOp::WriteVrf{}))};
         c.pass_op = p;
         c.commit_to = CommitTo::Vrf{};
       },
       "[ Partitioning: [p_1=64] | InSlice: [a_1=2, w_1=32] ] (32) f32 Vrf"},
      {"a blocking stored reduction with a branch log has only the log", [](CommandTuExec& c) {
         ve_passes::VePass p;
         p.input_shape = samples::rows(2);
         p.input_element_type = plain(ElementKind::Float32);
         // A blocking store ends the pass in the accumulator, so there is no main tensor even
         // though the command still commits to SRAM.
         p.nodes = {node(local_reduce(vector_ops::StoreMode::Blocking))};
         p.output_shape = samples::rows(2);
         // The log is a tensor of its own: it keeps the pass's 2 rows, but has type raw_i4 and
         // lies in the vector register file.
         p.write_log = true;
         c.pass_op = p;
       },
       "none", "[] | [] | [p_1=64] | [a_1=2] | [w_1=32](32) raw_i4 Vrf"},
      {"num_exec 2 without an InSlice level", [](CommandTuExec& c) {
         // More than one execution adds an exec axis in front of the in-slice axes. With that
         // level erased there is nowhere to put it, and the call reports an error.
         c.num_exec = 2;
         c.output_shape.shape.erase(multishape::AxisClass::InSlice);
       },
       "axis_class InSlice is not member of shape"},
  };
  for (const Case& k : cases) {
    CommandTuExec c = samples::fetch_only();
    k.edit(c);
    const auto outputs = c.output_tensors();
    // Nothing may be read from a failed result, so the message is compared and the rest of the
    // loop body skipped. A case that should have succeeded fails here, as its message does not
    // start with the tensor's text.
    if (!outputs) {
      EXPECT_THAT(outputs.error().message(), ::testing::StartsWith(k.main)) << k.name;
      continue;
    }
    EXPECT_EQ(tensor_text(outputs->main), k.main) << k.name;
    EXPECT_EQ(tensor_text(outputs->branch_log), k.branch_log) << k.name;
    EXPECT_TRUE(outputs->vacc.empty()) << k.name;
  }
}

// [N:1] | [K:1] | [P:8, Q:8] | [H:10] | [C:10] aligned to 8: partitioning
// axes 2 and 3, in-slice axis 4, tail axis 5.
CommandParallelMemSet fill(InSliceAxis in_slice_axis, CommandParallelMemSetRange in_slice_range,
                           ElementKind kind = ElementKind::Float32) {
  // The axes are numbered through all levels from the outside in: N is 0, K 1, P 2, Q 3, H 4 and C
  // 5.
  const auto ta = [](std::string_view label, std::uint64_t size) {
    return axis::TaggedAxis{axis::AxisTag::from_label_text(label), size};
  };
  CommandParallelMemSet m;
  m.shape.chip_shape.inner = {ta("N", 1)};
  m.shape.cluster_shape.inner = {ta("K", 1)};
  m.shape.partitioning_shape.inner = {ta("P", 8), ta("Q", 8)};
  m.shape.in_slice_shape.inner = {ta("H", 10)};
  m.shape.tail_shape.inner = {ta("C", 10)};
  m.shape.tail_shape_alignment = 8;
  m.element_type = plain(kind);
  m.partitioning_axis = AxisIndex{2};
  m.in_slice_axis = in_slice_axis;
  // A range is an offset and a length. Partitions 0 and 1 fit P as well as Q, both of size 8, so a
  // case can move the partitioning axis without touching the range.
  m.ranges = {{{0, 2}, in_slice_range, element::PadValue::zero()}};
  return m;
}

TEST_F(CommandChecks, ParallelMemSet) {
  using Head = InSliceAxis::Head;
  using Tail = InSliceAxis::Tail;
  // Offsets at this limit show that the bounds check does not wrap. In 64 bits kMax + 2 would come
  // out as 1 and kMax + 8 as 7, both within the axis.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string_view name;
    CommandParallelMemSet fill;
    std::string expected;
  };
  // Takes the command by value, so that `head` and `tail` below stay as they are for the other
  // cases.
  const auto with = [](CommandParallelMemSet m, auto edit) {
    edit(m);
    return m;
  };
  const auto at = [](CommandParallelMemSet m, std::uint8_t partitioning) {
    m.partitioning_axis = AxisIndex{partitioning};
    return m;
  };
  const CommandParallelMemSet head = fill(Head{AxisIndex{4}}, {0, 8});
  const CommandParallelMemSet tail = fill(Tail{AxisIndex{5}}, {0, 8});
  // A head range is bounded by the axis size, 10. A tail range is bounded by the size rounded up
  // to the alignment, 16, so {8, 8} fits and {10, 8} does not. A tail fill must also start and
  // extend in whole 8-byte units: Float32 at 2 is byte 8, at 1 byte 4; RawInt4 at 8 is byte 4. An
  // alignment of 0 is refused only when there is a range to check.
  const Case cases[] = {
      {"partitioning axis 2", at(head, 2), "ok"},
      {"partitioning axis 3", at(head, 3), "ok"},
      {"partitioning axis 1", at(head, 1), "partitioning_axis (AxisIndex(1)) must be a partitioning axis"},
      {"partitioning axis 4", at(head, 4), "partitioning_axis (AxisIndex(4)) must be a partitioning axis"},
      {"head axis 4", head, "ok"},
      {"head axis 5", fill(Head{AxisIndex{5}}, {0, 8}), "in_slice_head_axis (AxisIndex(5)) must be an in_slice_head axis"},
      {"tail axis 5", tail, "ok"},
      {"tail axis 4", fill(Tail{AxisIndex{4}}, {0, 8}), "in_slice_tail_axis (AxisIndex(4)) must be an in_slice_tail axis"},
      {"two tail axes", with(tail, [](auto& m) { m.shape.tail_shape.inner.push_back(m.shape.tail_shape.inner.front()); }),
       "when using ParallelMemSet on tail axis, tail should be unique"},
      {"a head range past its axis", fill(Head{AxisIndex{4}}, {2, 9}), "offset(2) + range length(9)) <= size(10)"},
      {"a partitioning range past its axis", with(head, [](auto& m) { m.ranges[0].partitioning_range = {7, 2}; }),
       "offset(7) + range length(2)) <= size(8)"},
      {"a partitioning range whose end overflows", with(head, [&](auto& m) { m.ranges[0].partitioning_range = {kMax, 2}; }),
       "offset(18446744073709551615) + range length(2)) <= size(8)"},
      {"a tail of 10 aligned to 8 takes ranges up to 16", fill(Tail{AxisIndex{5}}, {8, 8}), "ok"},
      {"but not past 16", fill(Tail{AxisIndex{5}}, {10, 8}), "offset(10) + range length(8)) <= size(16)"},
      {"a tail range whose end overflows", fill(Tail{AxisIndex{5}}, {kMax, 8}),
       "offset(18446744073709551615) + range length(8)) <= size(16)"},
      {"Float32 at 2 of 4: 8 and 16 bytes", fill(Tail{AxisIndex{5}}, {2, 4}), "ok"},
      {"Float32 at 1: 4 bytes", fill(Tail{AxisIndex{5}}, {1, 4}),
       "ParallelMemSet on tail shape: offset/size should be aligned to 8bytes"},
      {"RawInt4 at 8: 4 bytes", fill(Tail{AxisIndex{5}}, {8, 8}, ElementKind::RawInt4),
       "ParallelMemSet on tail shape: offset/size should be aligned to 8bytes"},
      {"RawInt4 at 0 of 16", fill(Tail{AxisIndex{5}}, {0, 16}, ElementKind::RawInt4), "ok"},
      {"a head fill has no alignment rule", fill(Head{AxisIndex{4}}, {1, 4}), "ok"},
      {"a tail alignment of 0", with(tail, [](auto& m) { m.shape.tail_shape_alignment = 0; }),
       "ParallelMemSet on tail shape: tail_shape_alignment should not be 0"},
      {"no ranges", with(tail, [](auto& m) { m.ranges.clear(); m.shape.tail_shape_alignment = 0; }), "ok"},
  };
  // These messages are compared whole, unlike the prefixes in the tests above.
  for (const Case& c : cases) EXPECT_EQ(verdict(c.fill.verify()), c.expected) << c.name;
}

TEST_F(CommandChecks, StoTrf) {
  const CommandStoTrf valid = samples::sto_trf();
  EXPECT_EQ(verdict(valid.verify()), "ok");
  CommandStoTrf main = valid;
  // The load is valid apart from its context, so the refusal can only be about the main context.
  main.load_tensor_register_file.execution_context = ExecutionContext::Main{false};
  EXPECT_EQ(verdict(main.verify()), "StoTrf (short instruction) should run on sub context");
  // A fetch that skips rows: refused on the second-generation chip, not
  // looked at on the S variant.
  CommandStoTrf gapped = valid;
  gapped.load_tensor_register_file.load_register_file.fetch_sequencer.sequencer.projection.axes.front().stride = 64;
  EXPECT_EQ(verdict(gapped.verify()), "StoTrf cannot set fetch sequencer");
  {
    // Puts the S variant in force for this block. The samples are built anew inside it, so that
    // they are made and checked under the same chip.
    config::ScopedGlobalConfig s_variant(config::embedded_config(ChipId::SarovindS));
    EXPECT_EQ(verdict(samples::sto_trf().verify()), "ok");
    CommandStoTrf gapped_s = samples::sto_trf();
    gapped_s.load_tensor_register_file.load_register_file.fetch_sequencer.sequencer.projection.axes.front().stride = 64;
    EXPECT_EQ(verdict(gapped_s.verify()), "ok");
  }
}

// The load is checked against the fetch network's width, so each case names a width as well as an
// edit.
TEST_F(CommandChecks, StoVrf) {
  struct Case {
    std::string_view name;
    std::uint32_t fetch_network_width;
    void (*edit)(CommandStoVrf&);
    std::string expected;
  };
  // The load is 4 rows of 32 bytes, 128 bytes, which must divide by the width: 128 % 96 is 32. The
  // space needed is counted without wrapping. The last address gives 4294967295 * 32 + 128 =
  // 137438953568, and 2^62 rows of 32 bytes give 2^67, past what 64 bits hold.
  const Case cases[] = {
      {"4 rows at address 0", 32, [](CommandStoVrf&) {}, "ok"},
      {"128 bytes in words of 64", 64, [](CommandStoVrf& v) { v.fn_output_shape.tail_alignment = 64; }, "ok"},
      {"128 bytes in words of 96", 96, [](CommandStoVrf&) {}, "rf_size 128 % fetch_network_width 96 == 0"},
      {"dual channel of 64-byte words: 32 Float32 a flit", 64,
       [](CommandStoVrf& v) {
         v.execution_context = ExecutionContext::Main{true};
         v.vrf_element_type = plain(ElementKind::Float32);
         // Two channels of 64 bytes make a flit of 128 bytes, which is 32 Float32 elements.
         v.fn_output_shape.tail_alignment = 32;
       },
       "ok"},
      {"dual channel with the single channel's alignment", 64,
       [](CommandStoVrf& v) {
         v.execution_context = ExecutionContext::Main{true};
         v.vrf_element_type = plain(ElementKind::Float32);
         // 16 elements are 64 bytes, one channel's share only, so the dual-channel check asks for
         // 32.
         v.fn_output_shape.tail_alignment = 16;
       },
       "invalid tail shape alignment: input_tail_alignment (16) != "
       "self.vrf_element_type.codegen_length_from_bytes(self.flit_size()) (32)"},
      {"the last address", 32, [](CommandStoVrf& v) { v.vrf_address.inner = std::numeric_limits<std::uint32_t>::max(); },
       "insufficient register file: required 137438953568"},
      {"rows past 64 bits of bytes", 32,
       [](CommandStoVrf& v) { v.write_row_count = std::uint64_t{1} << 62; },
       "insufficient register file: required 147573952589676412928"},
      {"a fetch network width of 0", 0, [](CommandStoVrf&) {}, "invalid hardware configuration: fetch_network_width is 0"},
  };
  for (const Case& c : cases) {
    config::Config chip = config::embedded_config(ChipId::Sarovind);
    config::ScopedGlobalConfig scope(chip);
    // The sample is built and edited under the unchanged configuration. Only then is the width
    // replaced, so a width of 0 or 96 reaches the check and not the construction of the sample.
    CommandStoVrf v = samples::sto_vrf();
    c.edit(v);
    chip.fetch_network_width = c.fetch_network_width;
    // The second scope is what puts the changed width in force for `verify`.
    config::ScopedGlobalConfig changed(chip);
    EXPECT_EQ(verdict(v.verify()), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace npu::chip_commands
