// The stage chain of a tensor-unit command and the tensors it writes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/multishape/access.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/tu_ops/tensor_unit.hpp"

namespace npu::chip_commands {

namespace {

using element::ElementKind;
using multishape::AxisClass;

// Where a shape of the chain comes from, as the messages name it.
enum class Stage : std::uint8_t {
  // The enumerator's value is the index into kExpressions, so adding, removing or moving one here
  // needs the same change in that table.
  FetchSequencerOutput,
  FetchNetworkInput,
  FetchNetworkOutput,
  FeedBufferInput,
  FeedBufferOutput,
  DotProductEngineInput,
  TensorRegisterFileOutput,
  DotProductEngineFilter,
  DotProductEngineOutput,
  GlobalAdderTreeInput,
  GlobalAdderTreeOutput,
  VePassInput,
  VePassOutput,
  CastCompactionInput,
  CastCompactionOutput,
  TransposeEngineInput,
  TransposeEngineOutput,
  CommitUnitInput,
  CommitUnitOutput,
  CommandOutput,
};

// Entry i is the text for the Stage with value i: DotProductEngineOutput is 8 and picks the ninth
// string. The size is fixed at 20, so a string left out would compile and leave an empty view at
// the end, shifting each text after the gap.
constexpr std::array<std::string_view, 20> kExpressions{
    "self.fetch_unit.fetch_sequencer().output_shape()",
    "MultiShape::from(self.fetch_unit.fetch_network().input_shape_as_buffer_shape())",
    "self.fetch_unit.fetch_network().output_shape().clone()",
    "MultiShape::from(feed_buffer.input_shape().clone())",
    "MultiShape::from(feed_buffer.output_shape())",
    "MultiShape::from(dot_product_engine.input_shape().clone())",
    "MultiShape::from(tensor_register_file_sequencer.output_shape()?)",
    "MultiShape::from(dot_product_engine.filter_shape())",
    "MultiShape::from(dot_product_engine.output_shape())",
    "MultiShape::from(global_adder_tree.input_shape().clone())",
    "MultiShape::from(global_adder_tree.output_shape()?.clone())",
    "ve_pass.input_shape().clone()",
    "ve_pass.output_shape()?",
    "cast_compaction.input_shape().clone()",
    "cast_compaction.output_shape()?.clone()",
    "transpose_engine.input_shape().clone()",
    "transpose_engine.output_shape().clone()",
    "commit_unit.input_shape().clone()",
    "commit_unit.output_shape().clone()",
    "self.output_shape().clone()",
};

// One side of a stage-to-stage comparison: a shape the command holds,
// borrowed, or one converted from a stage's buffer shape, owned; the element
// type likewise.
class StageShape {
 public:
  // A pointer borrows, a value is owned.
  StageShape(Stage stage, const MultiShape* shape, const ElementType* type)
      : stage_(stage), borrowed_shape_(shape), borrowed_type_(type) {}
  // Used for a shape converted on the spot, whose type still sits in the command. The type pointer
  // must stay valid for as long as this object is used.
  StageShape(Stage stage, MultiShape&& shape, const ElementType* type)
      : stage_(stage), owned_shape_(std::move(shape)), borrowed_type_(type) {}
  StageShape(Stage stage, MultiShape&& shape, ElementType&& type)
      : stage_(stage), owned_shape_(std::move(shape)), owned_type_(std::move(type)) {}
  StageShape(Stage stage, const MultiShape* shape, ElementType&& type)
      : stage_(stage), borrowed_shape_(shape), owned_type_(std::move(type)) {}

  // Each constructor fills exactly one of the owned and borrowed forms, so the fallback pointer is
  // set whenever the optional is empty. A reference to an owned shape dies with this object.
  const MultiShape& shape() const { return owned_shape_ ? *owned_shape_ : *borrowed_shape_; }
  const ElementType& element_type() const { return owned_type_ ? *owned_type_ : *borrowed_type_; }
  std::string_view expression() const { return kExpressions[static_cast<std::size_t>(stage_)]; }
  // Computed anew on each call from the shape and type together, which lets stages with different
  // axes or element types be compared: 128 one-byte elements match 64 two-byte ones.
  std::uint64_t size_in_bytes() const { return multishape::shape_size_in_bytes(shape(), element_type()); }

  // Equal sizes in bytes pass; the message is the stage chain's one text,
  // built only on failure.
  static base::Result<void> ensure_compatible(const StageShape& first, const StageShape& second) {
    // Both sizes are kept because the error reports them next to the expressions, shapes and
    // types. Axis labels and order play no part in the comparison.
    const std::uint64_t a = first.size_in_bytes();
    const std::uint64_t b = second.size_in_bytes();
    if (a == b) return {};
    return base::Unexpected(tu_ops::incompatible_shape_error(
        {first.expression(), base::display_string(first.shape()), first.element_type(), a},
        {second.expression(), base::display_string(second.shape()), second.element_type(), b}));
  }

 private:
  Stage stage_;
  // Stays null when the shape is owned; read it through shape() and not directly.
  const MultiShape* borrowed_shape_ = nullptr;
  std::optional<MultiShape> owned_shape_;
  const ElementType* borrowed_type_ = nullptr;
  std::optional<ElementType> owned_type_;
};

// Takes the shape by value, so passing a stage's field converts a copy and leaves the command
// unchanged, while a temporary is moved through.
MultiShape converted(shape::BufferShape shape) { return shape::multi_shape::from_buffer_shape(std::move(shape)); }

// The exits and entries of the enabled stages after the front of the chain,
// in pipeline order: the front, two per stage of the adder tree, pass, cast
// and transpose, and the commit input.
class PendingList {
 public:
  // One front entry, two for each of four optional stages and one commit input: 1 + 4 * 2 + 1 =
  // 10. Another stage in the chain needs two more.
  static constexpr std::size_t kRoom = 10;

  template <class... Args>
  void append(Args&&... args) {
    // Builds the entry in place from any StageShape constructor's arguments. There is no bounds
    // check, so kRoom has to cover the longest chain that check_shapes can append.
    entries_[size_++].emplace(std::forward<Args>(args)...);
  }

  // Entries 1 and 2, 3 and 4, ...: a last one without a partner is left.
  base::Result<void> check_pairs() const {
    // Entries alternate exit, entry, so each step of two compares one stage's output with the
    // input of the next enabled stage. With a pass and an SRAM commit the list is front, pass
    // input, pass output, commit input, giving pairs (0, 1) and (2, 3). Entries below size_ are
    // filled, so the dereferences hold.
    for (std::size_t i = 0; i + 1 < size_; i += 2) NPU_TRY(StageShape::ensure_compatible(*entries_[i], *entries_[i + 1]));
    return {};
  }

 private:
  std::array<std::optional<StageShape>, kRoom> entries_;
  std::size_t size_ = 0;
};

bool is_main(const ExecutionContext& context) { return context.is<ExecutionContext::Main>(); }

bool fetch_is_main_context(const tu_ops::BaseOrMultiFetchSequencer& sequencer) {
  // The generic lambda is instantiated for each alternative, so each one's value must have an
  // is_main_context member.
  return sequencer.visit([](const auto& s) { return s.value.is_main_context; });
}

// The pass end and the commit target agree on the vector register file.
base::Result<void> check_pass_end(const CommandTuExec& c) {
  // Empty when the command has no pass, and an empty optional compares unequal to PassEnd::Vrf.
  const std::optional<PassEnd> end = c.pass_end();
  const bool commit_vrf = c.commit_to.is<CommitTo::Vrf>();
  const bool end_vrf = end == PassEnd::Vrf;
  if (!commit_vrf && !end_vrf) return {};
  // Past the early return at least one side is Vrf. A Vrf commit without a pass is accepted, since
  // the end is then empty; a pass ending elsewhere, or a Vrf end without a Vrf commit, is
  // rejected.
  if ((end.has_value() && !end_vrf) || !commit_vrf) NPU_BAIL("PassEnd and CommitTo should be set to vrf at the same time");
  // Reached for a Vrf commit with or without a pass, so a cast or transpose stage is refused in
  // both cases.
  if (c.cast_compaction || c.transpose_engine) NPU_BAIL("components after VePass should be disabled when PassEnd is Vrf");
  return {};
}

base::Result<void> check_contexts(const CommandTuExec& c) {
  const bool main = is_main(c.context);
  // Slots in order: the command, the fetch, the adder tree, the transpose engine, the SRAM commit
  // unit. An empty slot means the stage is absent and is skipped below; the error prints the whole
  // list in this order.
  std::array<std::optional<bool>, 5> infos{main, fetch_is_main_context(c.fetch_unit.fetch_sequencer), std::nullopt,
                                           std::nullopt, std::nullopt};
  if (c.global_adder_tree) infos[2] = is_main(c.global_adder_tree->context);
  if (c.transpose_engine) infos[3] = is_main(c.transpose_engine->context);
  if (const auto* sram = c.commit_to.get_if<CommitTo::Sram>()) infos[4] = is_main(sram->commit_unit.execution_context);
  // Slot 0 is the reference value itself, so the comparison starts at 1.
  for (std::size_t i = 1; i < infos.size(); ++i) {
    if (infos[i].has_value() && *infos[i] != main) {
      const std::vector<std::optional<bool>> list(infos.begin(), infos.end());
      NPU_BAIL("CommandTuExec: each unit should have consistent context(is_main_context_infos: {})",
               base::debug_string(list));
    }
  }
  return {};
}

}  // namespace

// -- The stage chain ------------------------------------------------------------

base::Result<void> CommandTuExec::check_shapes() const {
  // Walks the chain from fetch to commit. Links up to the dot-product engine are compared at once,
  // later ones are collected in `pending` and compared near the end, because which stage follows
  // which depends on the optional stages present. The first failure is returned, so the order of
  // the steps decides which error a command with several faults reports.
  const tu_ops::FetchNetwork& network = fetch_unit.fetch_network;
  NPU_TRY(StageShape::ensure_compatible(
      StageShape(Stage::FetchSequencerOutput, NPU_TRY(fetch_unit.fetch_sequencer.output_shape()),
                 &fetch_unit.output_element_type()),
      StageShape(Stage::FetchNetworkInput, converted(NPU_TRY(network.input_shape_as_buffer_shape())),
                 &network.element_type)));
  // Holds pointers into this command next to the shapes it owns; both stay valid because the list
  // does not outlive the call.
  PendingList pending;
  if (operation_unit) {
    const tu_ops::FeedBuffer& feed_buffer = operation_unit->feed_buffer;
    const tu_ops::DotProductEngine& engine = operation_unit->dot_product_engine;
    const tu_ops::TensorRegisterFileSequencer& trf = operation_unit->tensor_register_file_sequencer;
    // The operation unit has three links of its own: fetch network to feed buffer, feed buffer to
    // engine, and register file to the engine's filter.
    NPU_TRY(StageShape::ensure_compatible(
        StageShape(Stage::FetchNetworkOutput, &network.output_shape, &network.element_type),
        StageShape(Stage::FeedBufferInput, converted(feed_buffer.input_shape), &feed_buffer.element_type)));
    NPU_TRY(StageShape::ensure_compatible(
        StageShape(Stage::FeedBufferOutput, converted(NPU_TRY(feed_buffer.output_shape())), &feed_buffer.element_type),
        StageShape(Stage::DotProductEngineInput, converted(engine.input_shape), &engine.input_element_type)));
    const StageShape trf_out(Stage::TensorRegisterFileOutput, converted(NPU_TRY(trf.output_shape())),
                             NPU_TRY(trf.output_element_type()));
    NPU_TRY(StageShape::ensure_compatible(
        trf_out, StageShape(Stage::DotProductEngineFilter, converted(NPU_TRY(engine.filter_shape())),
                            &engine.filter_element_type)));
    // The engine's output becomes the front that the next enabled stage is compared with. Without
    // an operation unit the fetch network's output takes that place, so exactly one front entry is
    // appended either way.
    pending.append(Stage::DotProductEngineOutput, converted(NPU_TRY(engine.output_shape())),
                   NPU_TRY(engine.output_element_type()));
  } else {
    pending.append(Stage::FetchNetworkOutput, &network.output_shape, &network.element_type);
  }
  // Absent stages are passed as null. This runs before check_pairs, so its error comes ahead of a
  // size mismatch among the later stages.
  NPU_TRY(tu_ops::check_hang_by_blocking_flits(network, global_adder_tree ? &*global_adder_tree : nullptr,
                                               operation_unit ? &*operation_unit : nullptr));
  if (global_adder_tree) {
    const tu_ops::GlobalAdderTree& tree = *global_adder_tree;
    // Input goes in before output for each stage; swapping the two would pair the previous stage's
    // exit with this stage's exit.
    pending.append(Stage::GlobalAdderTreeInput, converted(tree.input_shape), &tree.element_type);
    pending.append(Stage::GlobalAdderTreeOutput, converted(NPU_TRY(tree.output_shape())), &tree.element_type);
  }
  if (pass_op) {
    // Locals are moved into the entry because these results are computed and have no field in the
    // command to borrow from.
    MultiShape out = NPU_TRY(pass_op->output_shape_or_derived());
    ElementType out_type = NPU_TRY(pass_op->output_element_type_or_derived());
    pending.append(Stage::VePassInput, &pass_op->input_shape, &pass_op->input_element_type);
    pending.append(Stage::VePassOutput, std::move(out), std::move(out_type));
  }
  if (cast_compaction) {
    // The cast changes the element type, so its two ends carry different ones: the input type is
    // computed and owned, the output type is a borrowed field.
    ElementType in_type = NPU_TRY(cast_compaction->input_element_type());
    MultiShape out = NPU_TRY(cast_compaction->output_shape());
    pending.append(Stage::CastCompactionInput, &cast_compaction->input_shape, std::move(in_type));
    pending.append(Stage::CastCompactionOutput, std::move(out), &cast_compaction->output_element_type);
  }
  if (transpose_engine) {
    pending.append(Stage::TransposeEngineInput, &transpose_engine->input_shape, &transpose_engine->element_type);
    pending.append(Stage::TransposeEngineOutput, &transpose_engine->output_shape, &transpose_engine->element_type);
  }
  // With an output tail alignment of 0 the commit unit is left out of the comparison on both ends,
  // and the last stage's exit then stays without a partner.
  if (const auto* sram = commit_to.get_if<CommitTo::Sram>();
      sram != nullptr && sram->commit_unit.output_tail_shape_alignment != 0) {
    const tu_ops::CommitUnit& unit = sram->commit_unit;
    pending.append(Stage::CommitUnitInput, &unit.input_shape, &unit.input_element_type);
    // For an SRAM commit the command's element type is the commit unit's output type, so both
    // sides share one type and only the shapes can make the sizes differ.
    NPU_TRY(StageShape::ensure_compatible(
        StageShape(Stage::CommitUnitOutput, &unit.output_shape, unit.output_element_type()),
        StageShape(Stage::CommandOutput, &output_shape, NPU_TRY(output_element_type()))));
  }
  const auto* main = context.get_if<ExecutionContext::Main>();
  // Two channels are expected only in a main context with dual_channel set; any other context
  // counts as one, so a sub-context command with a two-channel network fails.
  const std::uint64_t count = main != nullptr && main->dual_channel ? 2 : 1;
  if (count != network.num_channels) {
    NPU_BAIL("Dual channel usage should be consistent throughout CommandTuExec (tu_exec: {}, fetch_network: {})", count,
             network.num_channels);
  }
  NPU_TRY(pending.check_pairs());
  NPU_TRY(check_pass_end(*this));
  return check_contexts(*this);
}

std::optional<PassEnd> CommandTuExec::pass_end() const {
  // The result depends on the last node alone, and the tests below run from the most specific
  // kinds down to Commit as the default.
  if (!pass_op) return std::nullopt;
  if (pass_op->nodes.empty()) return PassEnd::Commit;
  const ve_passes::VePassNode& last = pass_op->nodes.back();
  const ve_passes::VePassOp& op = last.pass_op;
  if (op.is<ve_passes::VePassOp::WriteVrf>()) return PassEnd::Vrf;
  // All three conditions are needed: a local reduce that stores nothing, or stores in another
  // mode, counts as Commit.
  if (const auto* reduce = op.get_if<ve_passes::VePassOp::LocalReduce>();
      reduce != nullptr && reduce->store && reduce->store_mode == vector_ops::StoreMode::Blocking) {
    return PassEnd::Vacc;
  }
  // Only the first branch is looked at. Its bitmap must be present and equal to 0, meaning no
  // valid branch id; an absent bitmap or a filter without branches falls through to Commit.
  if (op.is<ve_passes::VePassOp::Filter>() && !last.branches.empty() &&
      last.branches.front().valid_branch_ids.bitmap() == std::optional<std::uint8_t>(0)) {
    return PassEnd::AllFiltered;
  }
  return PassEnd::Commit;
}

base::Result<ElementType> CommandTuExec::output_element_type() const {
  // The commit target is asked first because it is the last place the type can change; the fetch's
  // type is used only when there is no SRAM, Trf or Vrf target.
  if (const auto* sram = commit_to.get_if<CommitTo::Sram>()) return sram->commit_unit.output_element_type();
  if (const auto* trf = commit_to.get_if<CommitTo::Trf>()) {
    return trf->write_to_tensor_register_file.write_to_register_file.element_type;
  }
  if (commit_to.is<CommitTo::Vrf>()) {
    // Without a pass the rows reach the register file with the type the fetch network gives them.
    if (pass_op) return pass_op->output_element_type_or_derived();
    return fetch_unit.fetch_network.element_type;
  }
  // The type read, before any conversion of the fetch.
  if (const auto* base = fetch_unit.fetch_sequencer.get_if<tu_ops::BaseFetchSequencer>()) {
    return base->value.sequencer.element_type;
  }
  // The base sequencer returned above, so the multi alternative is the one left to get.
  return fetch_unit.fetch_sequencer.get<tu_ops::MultiFetchSequencer>().value.fetch_mode_with_element_type.input_element_type;
}

// -- The tensors written ----------------------------------------------------------

base::Result<MultiShape> CommandTuExec::output_shape_with_exec() const {
  // Works on a copy, so the stored output_shape never carries the execution axis. Counts of 0 and
  // 1 both return it unchanged.
  MultiShape shape = output_shape;
  if (num_exec <= 1) return shape;
  NPU_TRY(shape.class_entry(AxisClass::InSlice));
  // Position 0 makes the executions the outermost in-slice axis: in-slice axes of 4 and 32 with
  // num_exec 3 become 3, 4, 32, or 384 elements instead of 128.
  NPU_TRY(multishape::insert_axis_at(
      shape, AxisClass::InSlice, std::uint64_t{0},
      multishape::MultiShapeAxis::axis(multishape::MultiShapeAxisKind::orig(), axis::AxisTag::label_stride_of(axis::AxisTagLabel("exec"), 1),
                                       0, num_exec)));
  return shape;
}

base::Result<std::optional<tensor::TensorLike>> CommandTuExec::main_output() const {
  const std::optional<PassEnd> end = pass_end();
  if (end == PassEnd::Vrf) {
    // pass_op can be dereferenced without a test, since pass_end gives Vrf only when a pass
    // exists.
    std::optional<tensor::TensorLike> tensor = NPU_TRY(pass_op->output_vrf_tensor());
    // The last node is a WriteVrf here, so a missing tensor would contradict pass_end and is not
    // reported as an input error.
    if (!tensor) base::unreachable();
    return tensor;
  }
  // Success with an empty optional: the command is valid but has no main tensor. Callers must test
  // for it.
  if (end == PassEnd::Vacc || end == PassEnd::AllFiltered) return std::optional<tensor::TensorLike>();
  tensor::TensorLike tensor =
      tensor::TensorLike::with_multi_shape(NPU_TRY(output_shape_with_exec()), NPU_TRY(output_element_type()));
  if (commit_to.is<CommitTo::Trf>()) {
    tensor.buffer_type = shape::BufferType::Trf;
  } else if (commit_to.is<CommitTo::Vrf>()) {
    // On a command that passed check_shapes this is reached only without a pass, because a pass
    // committed to Vrf must end in Vrf and returned above.
    tensor.buffer_type = shape::BufferType::Vrf;
  } else {
    tensor.buffer_type = shape::BufferType::Sram;
  }
  return std::optional<tensor::TensorLike>(std::move(tensor));
}

base::Result<TuExecOutputs> CommandTuExec::output_tensors() const {
  TuExecOutputs outputs;
  outputs.main = NPU_TRY(main_output());
  // The branch log does not depend on the main tensor: a pass that ends in Vacc and writes a log
  // yields an empty main and a filled branch_log.
  if (pass_op && pass_op->write_log) {
    tensor::TensorLike log = tensor::TensorLike::with_buffer_shape(NPU_TRY(pass_op->output_buffer_shape()),
                                                                   ElementType::plain(ElementKind::RawInt4));
    log.buffer_type = shape::BufferType::Vrf;
    outputs.branch_log = std::move(log);
  }
  return outputs;
}

}  // namespace npu::chip_commands
