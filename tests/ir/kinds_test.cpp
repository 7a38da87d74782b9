/*
 * Pins down the operator union: the order, names and fields of its kinds, their class, whether an
 * operator counts as lowered, its debug text, and how it copies and moves. The first test compares
 * the hand-typed table kKinds with a list generated from the union's alternatives at compile time.
 * The lowering tests first count kinds per class, then show that kinds with a nested graph take
 * their answer from the operators inside it. The last two tests cover ownership: a move carries a
 * large payload along, and a copy duplicates nested graphs at every level tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>

#include "fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/ir/kind_queries.hpp"

namespace npu::ir {
namespace {

using namespace testing;

// One expected kind. The views point at string literals, which live for the whole program, so the
// table can be constexpr.
struct KindRow {
  std::size_t position;
  std::string_view name;
  std::string_view fields;
};

// Typed from the kind list: position, name and field names in order.
constexpr KindRow kKinds[] = {
    {0, "Noop", "input output"},
    {1, "SubGraph", "inputs outputs inner subgraph_id"},
    {2, "Aten", "inputs outputs inner"},
    {3, "Primitive", "inputs output inner"},
    {4, "TacticKernel", "inputs output inner"},
    {5, "SymTacticKernel", "inputs output inner"},
    {6, "Lower", "input output"},
    {7, "Unlower", "input output"},
    {8, "Concatenation", "inputs output axis"},
    {9, "Slice", "input output offset steps"},
    {10, "SymSlice", "input output offset steps"},
    {11, "Reshape", "input output"},
    {12, "Coalesce", "inputs output offset limits safe"},
    {13, "Gather", "input indices output axis sparsity"},
    {14, "Scatter", "table updates indices output axis"},
    {15, "Bridge", "input output"},
    {16, "ValidLengthBridge", "input output"},
    {17, "LowLevelLower", "input output"},
    {18, "LowLevelUnlower", "input output limits"},
    {19, "LowLevelIntraPad", "input output output_pad_per_cluster pad_value"},
    {20, "LowLevelMask", "input output ranges_per_cluster pad_value"},
    {21, "LowLevelSlice", "input output offsets_per_cluster axis"},
    {22, "LowLevelReshape", "input output"},
    {23, "LowLevelConcatenation", "inputs output axis"},
    {24, "SarovindCommand", "inner context outputs"},
    {25, "LowLevelTuContraction", "input filter vrfs output inner tail_padding reduce_mode slidings vector_ops acc_major_mode input_zero_point filter_zero_point segment_info"},
    {26, "AlignedRepartition", "input output"},
    {27, "LowLevelTranspose2", "input output input_slice output_slice broadcast_axes"},
    {28, "LowLevelVectorOps", "inputs output inner"},
    {29, "LowLevelVePassOps", "inputs output inner execution_context"},
    {30, "LowLevelBinaryOp", "lhs rhs vrfs output lhs_pre_process rhs_pre_process bin_op post_process"},
    {31, "View", "input output offset_in_bytes"},
    {32, "HaloExchange", "input output lowered_slide original_axis_size"},
    {33, "Repeat", "inputs outputs inner repeat_count inner_sparsities"},
    {34, "LegacyScheduledSubGraph", "inputs outputs input_buffer_types output_buffer_types schedule_id subgraph_id cycles required_sram_pages"},
    {35, "ScheduledSubGraph", "inputs outputs input_buffer_types output_buffer_types reserved_area inner_scheduled_operators inner_tensors inner_allocs inner_lifetimes inner_inputs inner_outputs subgraph_id inner_cycles"},
    {36, "OptionalMove", "input output"},
    {37, "RepeatedContraction", "inputs output inner"},
    {38, "LowLevelSplit", "input output offset axis"},
    {39, "LowLevelJoin", "inputs output axis"},
    {40, "SplitOperation", "inputs outputs operation"},
    {41, "LowLevelTypecast", "input output"},
    {42, "LowLevelCustomBroadcast", "input output"},
    {43, "TacticRestride", "input output"},
    {44, "LowLevelRestride", "input output"},
    {45, "ModelRewriter", "inputs output inner"},
    {46, "ModelCompression", "inputs output inner"},
    {47, "Cast", "input output"},
    {48, "DmaCommandGather", "input indices sparsity shared_input output dma_request is_last read_ratio sparse_ratio"},
    {49, "DmaCommandScatter", "table updates indices output split_table_shape dma_request is_last"},
    {50, "DmaCommandSramToSpm", "input output"},
    {51, "DmaCommandDramToSpm", "input output"},
    {52, "DmaCommand", "input shared_input output inner"},
    {53, "GatherKernel", "input indices sparsity output axis indirect_axis_stride tensor_sparsity"},
    {54, "ScatterKernel", "table updates indices output axis indirect_axis_stride"},
    {55, "SyncSpmTensor", "input output"},
    {56, "TensorDmaGather", "input indices sparsity output lowered_sparsity tensor_sparsity"},
    {57, "TensorDmaScatter", "table updates indices output split_table_shape"},
    {58, "InterChipExchange", "input output"},
    {59, "ClusterSync", "input output buffer_type"},
    {60, "TensorDmaIdentityUsingSramAndScratchPad", "input output"},
    {61, "BcqConv", "input binary_weight weight bias output paddings strides dilations clipping groups"},
    {62, "BcqLinear", "input binary_weight weight bias output"},
    {63, "SingleDimRepartition", "input output axis original_axis_size"},
    {64, "LowLevelTailCrop", "input output offsets broadcast_axes"},
    {65, "ClusterSwap", "input output"},
    {66, "ChipShuffle", "input output source_chips"},
    {67, "AttentionKernel", "query key mask value output qk_qparams qkv_qparams qk_einsum mask_by_where mask_tagged_shape key_sequence_label scale qkv_einsum sparsity"},
    {68, "Einsum", "inputs output input_equations output_equation bias_opt bias_equation"},
    {69, "LowLevelTuOps", "inputs output inner"},
    {70, "TensorKernel", "inputs output inner"},
    {71, "SarovindCommandSpec", "trf_mode inner"},
    {72, "Unpack", "input output"},
    {73, "LowLevelTrim", "input output axis valid_size mask_value"},
    {74, "Conv", "input filter bias output general_padding general_stride general_dilation clipping groups"},
    {75, "Conv2d", "input filter bias output padding stride dilation clipping groups"},
    {76, "LowLevelLastMask", "input output pad_info"},
    {77, "HostToDram", "input output"},
    {78, "DramToHost", "input output"},
};

// Joins the field names of R with single spaces, in the order for_each_field visits them, which is
// the form the table uses: Noop gives "input output".
template <class R>
std::string field_names() {
  std::string out;
  // A type that is not a record skips the field walk at compile time and yields an empty string.
  if constexpr (base::Record<R>) {
    base::for_each_field<R>([&](const auto& field) {
      // The space goes in front of each name but the first, so there is none at the end to break
      // the comparison with the table.
      if (!out.empty()) out += ' ';
      out += field.name;
    });
  }
  return out;
}

template <std::size_t... I>
std::vector<std::pair<std::string, std::string>> declared_kinds(std::index_sequence<I...>) {
  return {{std::string(base::variant_name<OperatorOption::Alternative<I>>()),
           field_names<OperatorOption::Alternative<I>>()}...};
}

TEST(OperatorKinds, PositionsNamesAndFieldsFollowTheKindList) {
  auto declared = declared_kinds(std::make_index_sequence<kOperatorKindCount>{});
  // These two counts are asserted before the loop because it indexes declared by row.position. A
  // kind added to the union stops the test here until the number and the table are both extended.
  ASSERT_EQ(kOperatorKindCount, 79u);
  ASSERT_EQ(declared.size(), std::size(kKinds));
  for (const KindRow& row : kKinds) {
    // Adds the kind's name to any failure in this round of the loop; the expectations alone would
    // not say which row was being checked.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(declared[row.position].first, row.name);
    EXPECT_EQ(declared[row.position].second, row.fields);
    // The names are available in two ways, per alternative type and as an array on the union, and
    // both have to match the table.
    EXPECT_EQ(OperatorOption::variant_names[row.position], row.name);
  }
  EXPECT_EQ(declared[0].first, "Noop");
  EXPECT_EQ(declared[2].first, "Aten");
  EXPECT_EQ(declared[24].first, "SarovindCommand");
  EXPECT_EQ(declared[71].first, "SarovindCommandSpec");
  EXPECT_EQ(declared[78].first, "DramToHost");
  // From here the checks use a live operator: kind_name() and kind() have to agree with the list,
  // so the enum value of DramToHost equals its position, 78.
  EXPECT_EQ(OperatorOption(kinds::Noop{}).kind_name(), "Noop");
  EXPECT_EQ(static_cast<std::size_t>(OperatorOption(kinds::DramToHost{}).kind()), 78u);
}


TEST(OperatorKinds, LoweredClassesCount36HighLevel39LoweredAnd4Decided) {
  // One counter per class, indexed by the enum value, so the values of KindClass must stay within
  // 0 to 2.
  std::size_t counts[3] = {0, 0, 0};
  for (std::size_t k = 0; k < kOperatorKindCount; ++k) {
    ++counts[static_cast<std::size_t>(kind_class(static_cast<OperatorKind>(k)))];
  }
  // The three counts add up to 79, the number of kinds, so each kind is accounted for in one
  // class.
  EXPECT_EQ(counts[static_cast<std::size_t>(KindClass::High)], 36u);
  EXPECT_EQ(counts[static_cast<std::size_t>(KindClass::Lowered)], 39u);
  EXPECT_EQ(counts[static_cast<std::size_t>(KindClass::Inner)], 4u);
  // The class counted 4 kinds above, so these four are all of it. A fixed answer does not fit them
  // because they hold graphs, as the next test shows.
  for (auto k : {OperatorKind::SubGraph, OperatorKind::Repeat, OperatorKind::RepeatedContraction,
                 OperatorKind::SplitOperation}) {
    EXPECT_EQ(kind_class(k), KindClass::Inner);
  }
}

TEST(OperatorKinds, IsLowered) {
  // For kinds without a nested graph the kind alone decides, so default-constructed values are
  // enough here.
  EXPECT_FALSE(OperatorOption(noop(0, 1)).is_lowered());
  EXPECT_FALSE(OperatorOption(kinds::Aten{}).is_lowered());
  EXPECT_TRUE(OperatorOption(kinds::View{}).is_lowered());
  EXPECT_TRUE(OperatorOption(kinds::Coalesce{}).is_lowered());

  // A graph without operators counts as lowered, since nothing in it is high level.
  kinds::SubGraph empty;
  EXPECT_TRUE(OperatorOption(empty).is_lowered());

  // The slice from 0 to 1 is lowered but the einsum from 1 to 2 is not, and one such operator is
  // enough to make the whole subgraph not lowered.
  kinds::SubGraph mixed;
  *mixed.inner = graph_of(Ts({0}), Ts({2}), {low_slice(0, 1), einsum({1}, 2)});
  EXPECT_FALSE(OperatorOption(mixed).is_lowered());
  kinds::SubGraph lowered;
  *lowered.inner = graph_of(Ts({0}), Ts({1}), {low_slice(0, 1)});
  EXPECT_TRUE(OperatorOption(lowered).is_lowered());

  // Repeat and RepeatedContraction follow the same rule as SubGraph, one shown with a mixed graph
  // and the other with a fully lowered one.
  kinds::Repeat repeat;
  *repeat.inner = graph_of(Ts({0}), Ts({2}), {low_slice(0, 1), einsum({1}, 2)});
  EXPECT_FALSE(OperatorOption(repeat).is_lowered());
  kinds::RepeatedContraction contraction;
  *contraction.inner = graph_of(Ts({0}), Ts({1}), {low_slice(0, 1)});
  EXPECT_TRUE(OperatorOption(contraction).is_lowered());
}

TEST(OperatorKinds, DebugForms) {
  // Debug text names each field and wraps an index in its type name. An Operator adds its own name
  // around the option.
  EXPECT_EQ(base::debug_string(OperatorOption(noop(0, 1))), "Noop { input: TensorIndex(0), output: TensorIndex(1) }");
  EXPECT_EQ(base::debug_string(op(noop(0, 1), "n")),
            "Operator { name: \"n\", option: Noop { input: TensorIndex(0), output: TensorIndex(1) } }");

  // Covers the empty forms: lists print as [], an unset optional as None, and empty strings keep
  // their quotes.
  kinds::Einsum e = einsum({}, 3);
  EXPECT_EQ(base::debug_string(OperatorOption(e)),
            "Einsum { inputs: [], output: TensorIndex(3), input_equations: [], output_equation: \"\", "
            "bias_opt: None, bias_equation: \"\" }");

  // Only source_chips is set, so input and output print as the default index 0.
  kinds::ChipShuffle shuffle;
  shuffle.source_chips = {ChipIndex{2}};
  EXPECT_EQ(base::debug_string(OperatorOption(shuffle)),
            "ChipShuffle { input: TensorIndex(0), output: TensorIndex(0), source_chips: [ChipIndex(2)] }");
  // The debug form carries the type name, the display form just the number.
  EXPECT_EQ(base::debug_string(OperatorIndex{3}), "OperatorIndex(3)");
  EXPECT_EQ(base::display_string(OperatorIndex{3}), "3");
  EXPECT_EQ(base::debug_string(std::vector<OperatorIndex>{O(1), O(4)}), "[OperatorIndex(1), OperatorIndex(4)]");
  // Six different numbers show that each value is printed under its own field name.
  EXPECT_EQ(base::debug_string(LoweredSlide{1, 2, 3, 4, 5, 6}),
            "LoweredSlide { frame_per_partition: 1, stride: 2, window: 3, dilation: 4, lpad: 5, rpad: 6 }");

  // A spec in a spec nests the inner kind's text.
  kinds::SarovindCommandSpec inner{isa::TrfMode::Full, OperatorOption(noop(4, 5))};
  // The outer spec leaves trf_mode unset and the inner one sets it, so one string shows both None
  // and Some(Full).
  kinds::SarovindCommandSpec outer{std::nullopt, OperatorOption(inner)};
  EXPECT_EQ(base::debug_string(OperatorOption(outer)),
            "SarovindCommandSpec { trf_mode: None, inner: SarovindCommandSpec { trf_mode: Some(Full), "
            "inner: Noop { input: TensorIndex(4), output: TensorIndex(5) } } }");

  // The NonZero unit prints as its bare name, and the valid length as a plain number inside Some.
  shape::SparsityPattern pattern = shape::patterns::Sparse{shape::ValidPattern(base::Unit<"NonZero">{}), {}, 3};
  EXPECT_EQ(base::debug_string(pattern), "Sparse { valid_pattern: NonZero, batch_axes: [], valid_len: Some(3) }");
}

// A kind larger than the union's inline room is held out of line: a move takes
// its payload along, and the operator moved from holds a Noop.
TEST(OperatorKinds, MovesTakeABoxedPayloadAlong) {
  // The pointer checks below depend on this: an Einsum must be too large for the inline room and a
  // Noop must fit. If the sizes change so that this no longer holds, the build fails instead of
  // the test losing its meaning.
  static_assert(sizeof(kinds::Einsum) > kOperatorOptionInlineBytes && sizeof(kinds::Noop) <= kOperatorOptionInlineBytes);
  Operator original = op(einsum({1, 2}, 3), "e");
  // The address identifies the payload: it stays the same if a move hands the allocation over, and
  // differs if the payload was copied.
  const kinds::Einsum* payload = original.option.get_if<kinds::Einsum>();
  ASSERT_NE(payload, nullptr);
  Operator copy = original;
  EXPECT_EQ(copy, original);
  // Equal in value but at another address, so the copy has a payload of its own.
  EXPECT_NE(copy.option.get_if<kinds::Einsum>(), payload);
  Operator moved = std::move(original);
  EXPECT_EQ(moved.option.get_if<kinds::Einsum>(), payload);
  EXPECT_EQ(moved, copy);
  // The operator moved from is still usable and equals a default Noop, so reading it here is
  // intended.
  EXPECT_EQ(original.option, OperatorOption(kinds::Noop{}));  // NOLINT(bugprone-use-after-move): a valid value
  // Move assignment gets the same check as move construction: the payload returns to original,
  // still at its first address, and moved is left with a Noop.
  original = std::move(moved);
  EXPECT_EQ(original.option.get_if<kinds::Einsum>(), payload);
  EXPECT_EQ(moved.option.kind(), OperatorKind::Noop);  // NOLINT(bugprone-use-after-move)
  moved = op(noop(4, 5), "n");
  // Copy assignment replaces an out-of-line Einsum with an inline Noop. The last check then shows
  // that original still has its own Einsum with inputs 1 and 2.
  copy = moved;
  EXPECT_EQ(copy.option, OperatorOption(noop(4, 5)));
  EXPECT_EQ(original.option.inputs(), Ts({1, 2}));
}

TEST(OperatorKinds, CopiesAreDeep) {
  kinds::SubGraph inner;
  *inner.inner = graph_of(Ts({0}), Ts({1}), {noop(0, 1)});
  // Two levels of nesting, so a copy that duplicated just the outer graph and shared the inner one
  // would be caught.
  kinds::SubGraph outer;
  *outer.inner = graph_of(Ts({0}), Ts({1}), {inner});
  OperatorOption original(outer);
  OperatorOption copy = original;
  EXPECT_EQ(copy, original);

  // Change the innermost graph of the copy: the original keeps its own.
  auto& copied_outer = copy.get<kinds::SubGraph>();
  // The nested SubGraph is the one operator of the outer graph, hence index 0. The references lead
  // into the copy, so the edits below change it in place.
  Operator& copied_inner = copied_outer.inner->operators.operator_at_mut(O(0));
  auto& innermost = copied_inner.option.get<kinds::SubGraph>();
  innermost.inner->operators.operator_at_mut(O(0)).name = "changed";
  // The outputs of the copy's innermost graph become {1, 9}, while the original must keep {1}.
  innermost.inner->outputs.push_back(T(9));
  EXPECT_NE(copy, original);
  const auto& kept =
      original.get<kinds::SubGraph>().inner->operators.operator_at(O(0)).option.get<kinds::SubGraph>();
  // The original still has the name "op" that the fixture gave it, not "changed".
  EXPECT_EQ(kept.inner->operators.operator_at(O(0)).name, "op");
  EXPECT_EQ(kept.inner->outputs, Ts({1}));
  // The copied graphs share the logger of the graph they were copied from.
  EXPECT_TRUE(copied_outer.inner->logger.shares_state_with(original.get<kinds::SubGraph>().inner->logger));
}

}  // namespace
}  // namespace npu::ir
