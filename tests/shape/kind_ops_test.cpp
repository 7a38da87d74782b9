// Operations of single kinds: strided constructors and reorderings, the
// dynamic strided volume and contiguity, unlabeled volumes and the
// convolution rule, tagged views of MultiShape axes, DRAM extents.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/queries.hpp"
#include "npu/testing/panic.hpp"

namespace npu::shape {
namespace {

using namespace testing;
using multishape::AxisClass;
using multishape::MultiShapeAxis;
using multishape::MultiShapeAxisKind;
using npu::testing::panic_message;
using Sizes = std::vector<std::uint64_t>;

// Checks operations that belong to a single kind of shape, and steps on bare axis lists, against
// values worked out by hand. Small shapes come from the shared shorthands, and a check compares
// either the whole result or just its strides or sizes. Failures show up in two forms: some
// operations return an error whose message is read directly, while others abort and are run inside
// panic_message, which yields the text. Where the chip count matters, a scoped global config must
// be installed before the operation is called.
std::vector<std::int64_t> strides_of(const StridedShape& s) {
  std::vector<std::int64_t> out;
  for (const auto& a : s.axes) out.push_back(a.stride);
  return out;
}
Sizes sizes_of(const StridedShape& s) {
  Sizes out;
  for (const auto& a : s.axes) out.push_back(a.size);
  return out;
}

TEST(StridedShapeOps, ContiguousConstructionAndChecks) {
  // Strides are built from the innermost axis outwards, each being the product of the sizes inside
  // it: 1, then 4, then 3 x 4 = 12.
  auto s = strided_shape::from_tagged_axes(std::vector<TaggedAxis>{ta("A", 2), ta("B", 3), ta("C", 4)});
  EXPECT_EQ(s, (StridedShape{{sa("A", 2, 12), sa("B", 3, 4), sa("C", 4, 1)}, 0}));
  EXPECT_EQ(strides_of(strided_shape::from_tagged_axes(std::vector<TaggedAxis>{ta("A", 5)})), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(strided_shape::from_tagged_axes({}), StridedShape{});
  // A zero size wipes out the strides outside it but not its own: C gets 1, B gets 3, A gets 0 x 3
  // = 0.
  EXPECT_EQ(strides_of(strided_shape::from_tagged_axes(std::vector<TaggedAxis>{ta("A", 2), ta("B", 0), ta("C", 3)})),
            (std::vector<std::int64_t>{0, 3, 1}));

  // The check hands back an error, while from_axes below unwraps the same one and aborts, so the
  // message gains a prefix there.
  EXPECT_EQ(strided_shape::check_strides(StridedShape{{sa("A", 2, -1)}, 0}).error().message(),
            "Negative strides are not supported.");
  EXPECT_EQ(panic_message([] { (void)strided_shape::from_axes({sa("A", 2, 1), sa("B", 2, -3)}); }),
            "called `Result::unwrap()` on an `Err` value: Negative strides are not supported.");
  // Given strides need not be contiguous or sorted; 5 stays ahead of 7 and the offset starts at 0.
  EXPECT_EQ(strided_shape::from_axes({sa("B", 2, 5), sa("A", 3, 7)}), (StridedShape{{sa("B", 2, 5), sa("A", 3, 7)}, 0}));
}

TEST(StridedShapeOps, DropSortAndStrip) {
  // Sizes 0 and 1 both drop out, leaving 3 and 2, and the offset is carried over as it is.
  StridedShape s{{sa("A", 1, 8), sa("B", 3, 4), sa("C", 0, 2), sa("D", 2, 1)}, 6};
  auto kept = strided_shape::remove_unit_axes(s);
  EXPECT_EQ(sizes_of(kept), (Sizes{3, 2}));
  EXPECT_EQ(kept.offset, 6u);

  // Sorting runs from the largest stride to the smallest and is stable: B and C share stride 8 and
  // must keep their order.
  StridedShape t{{sa("A", 2, 1), sa("B", 2, 8), sa("C", 2, 8), sa("D", 2, 2)}, 0};
  strided_shape::sort_axes_by_stride(t);
  EXPECT_EQ(t, (StridedShape{{sa("B", 2, 8), sa("C", 2, 8), sa("D", 2, 2), sa("A", 2, 1)}, 0}));
  EXPECT_EQ(strided_shape::to_tagged_axes(t), (std::vector<TaggedAxis>{ta("B", 2), ta("C", 2), ta("D", 2), ta("A", 2)}));
}

TEST(StridedShapeOps, LabeledAndTaggedKeepTheirOrder) {
  LabeledShape l{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, 3}, {Label::Height, 4}, {Label::Width, 5}}};
  // The labels keep their order and become contiguous strides: 3 x 4 x 5 = 60, 4 x 5 = 20, 5 and
  // 1.
  EXPECT_EQ(labeled_shape::to_strided_shape(l),
            (StridedShape{{sa("N", 1, 60), sa("C", 3, 20), sa("H", 4, 5), sa("W", 5, 1)}, 0}));
  // The general conversion from Shape has to agree with the one for this kind.
  EXPECT_EQ(*to_strided_shape(Shape(l)), labeled_shape::to_strided_shape(l));
  EXPECT_EQ(tagged_shape::to_strided_shape(tagged({ta("X", 2), ta("Y", 3)})),
            (StridedShape{{sa("X", 2, 3), sa("Y", 3, 1)}, 0}));
}

TEST(DynamicStridedShapeOps, VolumeAndContiguity) {
  auto axis = [](SymExpr size, SymExpr stride) { return DynamicStridedAxis{lbl("A"), std::move(size), std::move(stride)}; };
  // The volume is the last reachable position plus one, offset included: 5 + 1 x 10 + 2 x 1 + 1 =
  // 18.
  EXPECT_EQ(dynamic_strided_shape::volume(DynamicStridedShape{{axis(c(2), c(10)), axis(c(3), c(1))}, 5}), 18u);
  // A zero size makes the volume 0 even though the offset is 5; with no axes at all, the single
  // element at the offset gives 5 + 1 = 6.
  EXPECT_EQ(dynamic_strided_shape::volume(DynamicStridedShape{{axis(c(2), c(10)), axis(c(0), c(1))}, 5}), 0u);
  EXPECT_EQ(dynamic_strided_shape::volume(DynamicStridedShape{{}, 5}), 6u);
  // The zero size in the first axis does not hide the symbolic stride in the second: the call
  // still aborts.
  EXPECT_EQ(panic_message([&] { (void)dynamic_strided_shape::volume(DynamicStridedShape{{axis(c(0), c(1)), axis(c(3), var("s"))}, 0}); }),
            "DynamicStridedShape::volume() is called with non-static axes");

  auto contiguous = [&](std::vector<DynamicStridedAxis> axes, std::uint64_t offset) {
    return dynamic_strided_shape::is_contiguous(DynamicStridedShape{std::move(axes), offset});
  };
  // Contiguous means offset 0, an innermost stride of 1, and each outer stride equal to the size
  // times stride of the axis inside it, here 3 x 1 = 3.
  EXPECT_TRUE(contiguous({axis(c(4), c(3)), axis(c(3), c(1))}, 0));
  EXPECT_FALSE(contiguous({axis(c(4), c(3)), axis(c(3), c(1))}, 1));
  EXPECT_FALSE(contiguous({axis(c(4), c(2))}, 0));
  // Symbolic sizes can qualify too, because the outer stride n equals n x 1 as an expression.
  EXPECT_TRUE(contiguous({axis(c(4), var("n")), axis(var("n"), c(1))}, 0));
  // The outer stride would have to be 1 x 1 = 1, so a stride of 0 fails even over a unit axis.
  EXPECT_FALSE(contiguous({axis(c(4), c(0)), axis(c(1), c(1))}, 0));
  EXPECT_TRUE(contiguous({}, 0));
}

TEST(UnlabeledShapeOps, VolumesAndPositions) {
  // The empty product is 1, so a shape without axes holds one element.
  EXPECT_EQ(unlabeled_shape::volume(UnlabeledShape{}), 1u);
  EXPECT_EQ(unlabeled_shape::volume(UnlabeledShape{{2, 0, 5}}), 0u);
  EXPECT_EQ(unlabeled_shape::size_at(UnlabeledShape{{2, 7}}, axis::AxisIndex{1}), 7u);
  EXPECT_EQ(panic_message([] { (void)unlabeled_shape::size_at(UnlabeledShape{{2}}, axis::AxisIndex{1}); }),
            "index out of bounds: the len is 1 but the index is 1");

  DynamicUnlabeledShape d{{var("s"), c(4)}};
  EXPECT_EQ(base::display_string(d), "Dynamic[s, 4]");
  // The product is compared with one written constant first, although the shape lists s first.
  EXPECT_EQ(dynamic_unlabeled_shape::sym_volume(d), SymExpr::mul(c(4), var("s")));
  EXPECT_EQ(dynamic_unlabeled_shape::sym_volume(DynamicUnlabeledShape{}), c(1));
  // Conversion reports a symbolic size as an error, whereas volume unwraps that error and aborts.
  EXPECT_EQ(dynamic_unlabeled_shape::to_static(d).error().message(), "SymExpr is not a constant");
  EXPECT_EQ(*dynamic_unlabeled_shape::to_static(DynamicUnlabeledShape{{c(3), c(4)}}), (UnlabeledShape{{3, 4}}));
  EXPECT_EQ(panic_message([&] { (void)dynamic_unlabeled_shape::volume(d); }),
            "called `Result::unwrap()` on an `Err` value: SymExpr is not a constant");
  // A constant can fail as well: -2 does not fit the unsigned size type.
  EXPECT_EQ(panic_message([] { (void)dynamic_unlabeled_shape::volume(DynamicUnlabeledShape{{c(-2)}}); }),
            "called `Result::unwrap()` on an `Err` value: out of range integral type conversion attempted");
}

TEST(UnlabeledShapeOps, ConvolutionOutput) {
  using Pad = std::pair<std::uint64_t, std::uint64_t>;
  // Each spatial size becomes (size + both pads - dilation x (kernel - 1) - 1) / stride + 1,
  // rounded down: (224 + 2 - 2 - 1) / 2 + 1 = 112. The batch size is kept and the channel size is
  // replaced by 16.
  const Sizes k{3, 3}, st{2, 2}, dil{1, 1};
  const std::vector<Pad> pad{{1, 1}, {1, 1}};
  EXPECT_EQ(unlabeled_shape::conv_output_shape(UnlabeledShape{{1, 3, 224, 224}}, k, 16, st, pad, dil),
            (UnlabeledShape{{1, 16, 112, 112}}));
  // Batch and channel only: no list is read.
  EXPECT_EQ(unlabeled_shape::conv_output_shape(UnlabeledShape{{4, 3}}, {}, 8, {}, {}, {}), (UnlabeledShape{{4, 8}}));
  // The input needs at least a batch and a channel entry, so a single size fails at index 1.
  EXPECT_EQ(panic_message([&] { (void)unlabeled_shape::conv_output_shape(UnlabeledShape{{4}}, k, 8, st, pad, dil); }),
            "index out of bounds: the len is 1 but the index is 1");
  // Three spatial sizes against lists of two entries: the third one reads index 2 and aborts, as
  // nothing is filled in by default.
  EXPECT_EQ(panic_message([&] {
              (void)unlabeled_shape::conv_output_shape(UnlabeledShape{{1, 3, 8, 8, 8}}, k, 8, st, pad, dil);
            }),
            "index out of bounds: the len is 2 but the index is 2");
}

// Gives an axis whose tagged view is the label with label stride 1 and the full size, which the
// expected values below build on.
MultiShapeAxis orig(std::string_view label, std::uint64_t size) {
  return MultiShapeAxis::axis(MultiShapeAxisKind::orig(), ls(label, 1), 0, size);
}

TEST(MultiShapeTaggedViews, TagsAndLevelCount) {
  // A tile axis shows up as broadcast whatever its label, keeping only its size.
  MultiShapeAxis tile = MultiShapeAxis::axis(MultiShapeAxisKind::tile(), ls("#", 1), 0, 4);
  // With no axis packed inside there is no label to show, so the tag falls back to the dummy one.
  MultiShapeAxis padding = MultiShapeAxis::packdram(multishape::PackedSubShape{2, {}, 1});
  MultiShapeAxis sym = MultiShapeAxis::sym_axis(AxisTagLabel("C"), var("s"), var("n"));
  // Padding counts in the plain view but not in the valid one: 1 + 6 + 1 = 8 against 6.
  MultiShapeAxis padded = MultiShapeAxis::packdram(multishape::PackedSubShape{1, {orig("W", 6)}, 1});
  EXPECT_EQ(multi_shape_axis::to_tagged_axis(tile), (TaggedAxis{AxisTag::broadcast(), 4}));
  EXPECT_EQ(multi_shape_axis::to_tagged_axis(padding).tag, AxisTag::dummy());
  EXPECT_EQ(multi_shape_axis::tagged_view_tag(sym), sym.get_if<MultiShapeAxis::SymAxis>()->axis.tag);
  EXPECT_EQ(multi_shape_axis::to_tagged_axis(orig("H", 5)), (TaggedAxis{ls("H", 1), 5}));
  EXPECT_EQ(multi_shape_axis::to_tagged_axis(padded), (TaggedAxis{ls("W", 1), 8}));
  EXPECT_EQ(multi_shape_axis::to_valid_tagged_axis(padded), (TaggedAxis{ls("W", 1), 6}));
  EXPECT_EQ(multi_shape_axis::to_dynamic_tagged_axis(padded), (DynamicTaggedAxis{ls("W", 1), c(8)}));

  multishape::MultiShape one;
  // Both entries share one class, which is what the conversion to a tagged shape requires; their
  // order is kept.
  one.shape[AxisClass::InSlice] = {orig("H", 5), MultiShapeAxis::axis(MultiShapeAxisKind::tile(), ls("#", 1), 0, 2)};
  EXPECT_EQ(*tagged_shape::from_multi_shape(one), (TaggedShape{{TaggedAxis{ls("H", 1), 5}, TaggedAxis{AxisTag::broadcast(), 2}}}));
  EXPECT_EQ(*dynamic_tagged_shape::from_multi_shape(one),
            (DynamicTaggedShape{{DynamicTaggedAxis{ls("H", 1), c(5)}, DynamicTaggedAxis{AxisTag::broadcast(), c(2)}}}));

  // A second class makes the flat view fail with an error rather than merge the two, and a shape
  // with no class fails in the same way.
  multishape::MultiShape two = one;
  two.shape[AxisClass::Partitioning] = {orig("N", 2)};
  EXPECT_EQ(tagged_shape::from_multi_shape(two).error().message(), "value.shape.keys().len() (2) != 1 (1)");
  EXPECT_EQ(dynamic_tagged_shape::from_multi_shape(multishape::MultiShape{}).error().message(),
            "value.shape.keys().len() (0) != 1 (1)");
}

// The offset belongs to the part inside a chip; the inter-chip axes carry sizes only.
DramShape dram(std::vector<TaggedAxis> inter, std::vector<StridedAxis> intra, std::uint64_t offset = 0) {
  return DramShape{TaggedShape{std::move(inter)}, StridedShape{std::move(intra), offset}};
}

TEST(DramShapeOps, ExtentVolumeAndLayout) {
  // The extent within a chip is 1 + 2 x 4 + 3 x 1 = 12, which becomes the stride between chips, so
  // two chips give a volume of 24.
  auto d = dram({ta("N", 2)}, {sa("H", 3, 4), sa("W", 4, 1)});
  EXPECT_EQ(dram_shape::intra_chip_extent(d), 12u);
  EXPECT_EQ(dram_shape::volume(d), 24u);
  EXPECT_EQ(strides_of(dram_shape::to_strided_shape_across_chips(d)), (std::vector<std::int64_t>{12, 4, 1}));
  EXPECT_EQ(dram_shape::to_strided_layout(d), (StridedLayout{{2, 3, 4}, {12, 4, 1}, 0}));
  EXPECT_EQ(dram_shape::axes(d).inter_chip.size(), 1u);
  EXPECT_EQ(dram_shape::axes(d).intra_chip.size(), 2u);

  // Inter-chip axes are laid out contiguously on top of the extent: G steps by 12 and N by 3 x 12
  // = 36.
  auto two = dram({ta("N", 2), ta("G", 3)}, {sa("H", 3, 4), sa("W", 4, 1)}, 0);
  EXPECT_EQ(strides_of(dram_shape::to_strided_shape_across_chips(two)), (std::vector<std::int64_t>{36, 12, 4, 1}));
  // The offset is part of the extent, 3 + 3 + 1 = 7, so it widens the chip stride and counts once
  // per chip in the volume: 2 x 7 = 14.
  auto offset = dram({ta("N", 2)}, {sa("W", 4, 1)}, 3);
  EXPECT_EQ(dram_shape::to_strided_shape_across_chips(offset), (StridedShape{{sa("N", 2, 7), sa("W", 4, 1)}, 3}));
  EXPECT_EQ(dram_shape::volume(offset), 14u);

  // An empty axis makes the extent 0, and with it the stride between chips.
  auto empty = dram({ta("N", 2)}, {sa("H", 0, 4), sa("W", 4, 1)});
  EXPECT_EQ(dram_shape::volume(empty), 0u);
  EXPECT_EQ(strides_of(dram_shape::to_strided_shape_across_chips(empty)), (std::vector<std::int64_t>{0, 4, 1}));
  EXPECT_EQ(panic_message([] { (void)dram_shape::to_strided_layout(dram({}, {sa("W", 4, -1)})); }),
            "Only supports stride >= 0, but got -1");
}

TEST(DramShapeOps, StridedRoundTripsAndTrivialInterChipParts) {
  config::Config four = config::embedded_config(config::ChipId::SarovindS);
  // The size of the dummy inter-chip axis below comes from the global config, so the scope must be
  // in place before from_strided_shape runs.
  four.num_chips = 4;
  config::ScopedGlobalConfig scope(four);
  StridedShape s{{sa("H", 3, 5), sa("W", 4, 1)}, 2};
  DramShape d = dram_shape::from_strided_shape(s);
  EXPECT_EQ(d.inter_chip_axes, (TaggedShape{{TaggedAxis{AxisTag::dummy(), 4}}}));
  // Converting back works when the inter-chip part is trivial: the dummy axis here, then no axes,
  // then only axes of size 1. A real axis of size 2 yields no value.
  EXPECT_EQ(*d.to_strided_shape(), s);
  EXPECT_EQ(*dram({}, s.axes, 2).to_strided_shape(), s);
  EXPECT_EQ(*dram({ta("N", 1), ta("G", 1)}, s.axes, 2).to_strided_shape(), s);
  EXPECT_FALSE(dram({ta("N", 2)}, s.axes).to_strided_shape().has_value());
}

TEST(SplitDramShapeOps, AxesAcrossChipsAndVolume) {
  SplitDramShape split{StridedShape{{sa("S", 2, 8)}, 0}, dram({ta("N", 2)}, {sa("W", 4, 1)}), {}};
  // The order is split axes, then inter-chip, then intra-chip. N steps by the inner extent, 1 + 3
  // = 4.
  EXPECT_EQ(split_dram_shape::axes_across_chips(split), (std::vector<StridedAxis>{sa("S", 2, 8), sa("N", 2, 4), sa("W", 4, 1)}));
  // 1 + 8 + 4 + 3; neither offset enters.
  EXPECT_EQ(split_dram_shape::volume(split), 16u);
  split.split.offset = 5;
  EXPECT_EQ(split_dram_shape::volume(split), 16u);
  split.inner.intra_chip_axes.offset = 2;
  // The inner offset widens the inter-chip stride (extent 2 + 1 + 3) but is
  // not added itself.
  EXPECT_EQ(split_dram_shape::axes_across_chips(split)[1].stride, 6);
  EXPECT_EQ(split_dram_shape::volume(split), 1u + 8 + 6 + 3);
  // One empty split axis empties the whole volume, whatever the inner shape holds.
  split.split.axes[0].size = 0;
  EXPECT_EQ(split_dram_shape::volume(split), 0u);
}

TEST(AxisListSteps, StridesAsUnsignedValues) {
  // The lists are joined in the order given. An empty list adds nothing, and strides of unit axes
  // and zero strides stay in.
  EXPECT_EQ(nonnegative_strides({std::vector<StridedAxis>{sa("A", 2, 4), sa("B", 3, 1)}, {},
                                 std::vector<StridedAxis>{sa("C", 1, 16), sa("D", 5, 0)}}),
            (std::vector<std::uint64_t>{4, 1, 16, 0}));
  EXPECT_TRUE(nonnegative_strides({}).empty());
  EXPECT_EQ(npu::testing::panic_message([] { (void)nonnegative_strides({std::vector<StridedAxis>{sa("A", 2, -1)}}); }),
            "Only supports stride >= 0, but got -1");
  ProjectionShape p;
  // Chip strides come before partitioning strides, and parts left without axes add nothing.
  p.chip_shape.axes = {sa("N", 2, 4), sa("C", 4, 1)};
  p.partitioning_shape.axes = {sa("H", 3, 16)};
  EXPECT_EQ(component_strides(p), (std::vector<std::uint64_t>{4, 1, 16}));
  BufferStridedShape b;
  // The tail part is converted as well, so a negative stride there aborts even when the other
  // parts are empty.
  b.tail_shape.axes = {sa("W", 2, -1)};
  EXPECT_EQ(npu::testing::panic_message([&] { (void)component_strides(b); }), "Only supports stride >= 0, but got -1");
}

TEST(AxisListSteps, PositionalTaggedAxes) {
  // Labels count up from the second argument, giving 9 and 10, and a zero size is accepted.
  const std::vector<SymExpr> sizes = {c(3), c(0)};
  auto axes = positional_tagged_axes(sizes, 9);
  ASSERT_TRUE(axes);
  EXPECT_EQ(*axes, (std::vector<TaggedAxis>{TaggedAxis{ls("9", 1), 3}, TaggedAxis{ls("10", 1), 0}}));
  EXPECT_TRUE(positional_tagged_axes({}, 0)->empty());
  const std::vector<SymExpr> symbolic = {c(3), var("n")};
  EXPECT_EQ(positional_tagged_axes(symbolic, 0).error().message(), "SymExpr is not a constant");
  // A negative constant comes back as an error here instead of aborting.
  const std::vector<SymExpr> negative = {c(-1)};
  EXPECT_FALSE(positional_tagged_axes(negative, 0).has_value());
}

TEST(AxisListSteps, TagBoundaryPositions) {
  // H sits at positions 2 and 3, yet a lookup of H reports only the first, 2.
  const std::vector<StridedAxis> axes = {sa("N", 2, 8), sa("C", 2, 4), sa("H", 2, 2), sa("H", 2, 1), sa("W", 1, 1)};
  // The largest 64-bit value shows that the bounds pass through as given: it stays ahead of 2 in
  // the result, unsorted and not checked against the number of axes.
  const std::uint64_t all = ~std::uint64_t{0};
  struct Case {
    std::optional<AxisTag> tag;
    std::optional<std::uint64_t> first, last;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {lbl("H"), all, 5, {all, 2, 5}},
      {lbl("G"), all, 5, {all, 5}},
      {lbl("N"), std::nullopt, std::nullopt, {0}},
      {std::nullopt, 1, std::nullopt, {1}},
      {std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const Case& tc : cases) EXPECT_EQ(tag_boundary_positions(axes, tc.tag, tc.first, tc.last), tc.expected);
  // Equal bounds are both kept, so the result may hold duplicates.
  EXPECT_EQ(tag_boundary_positions({}, lbl("H"), 0, 0), (std::vector<std::uint64_t>{0, 0}));
}

TEST(AxisListSteps, PartitionByStrideDivisibility) {
  // The sign of divisor and stride plays no part: 6, 0 and -9 all leave remainder 0 by -3, while 4
  // leaves 1. Both halves keep the input order.
  const std::vector<StridedAxis> axes = {sa("A", 2, 6), sa("B", 2, 4), sa("C", 2, 0), sa("D", 2, -9)};
  const auto [divisible, rest] = partition_by_stride_divisibility(axes, -3);
  EXPECT_EQ(divisible, (std::vector<StridedAxis>{sa("A", 2, 6), sa("C", 2, 0), sa("D", 2, -9)}));
  EXPECT_EQ(rest, (std::vector<StridedAxis>{sa("B", 2, 4)}));
  // A zero divisor goes unnoticed when there is no axis to test; with axes present it aborts.
  const auto [none, nothing] = partition_by_stride_divisibility({}, 0);
  EXPECT_TRUE(none.empty() && nothing.empty());
  EXPECT_EQ(npu::testing::panic_message([&] { (void)partition_by_stride_divisibility(axes, 0); }),
            "attempt to calculate the remainder with a divisor of zero");
  // The quotient of the smallest 64-bit value by -1 does not fit, so this remainder aborts instead
  // of giving 0.
  const std::vector<StridedAxis> least = {sa("A", 2, std::numeric_limits<std::int64_t>::min())};
  EXPECT_EQ(npu::testing::panic_message([&] { (void)partition_by_stride_divisibility(least, -1); }),
            "attempt to calculate the remainder with overflow");
}

TEST(AxisListSteps, TagsUnitAxesAndClassEntries) {
  EXPECT_EQ(axis_tags(std::vector<TaggedAxis>{ta("C", 3), ta("H", 5)}), (std::vector<AxisTag>{lbl("C"), lbl("H")}));
  struct Case {
    std::uint64_t outer, inner;
    std::vector<std::uint64_t> kept;
  };
  // Only sizes other than 1 survive, outer before inner, and two unit axes leave an empty list.
  for (const Case& tc : std::vector<Case>{{1, 7, {7}}, {6, 1, {6}}, {1, 1, {}}, {2, 3, {2, 3}}}) {
    std::vector<std::uint64_t> kept;
    for (const TaggedAxis& a : non_unit_axes(TaggedAxis{ls("W", 8), tc.outer}, TaggedAxis{ls("W", 1), tc.inner}))
      kept.push_back(a.size);
    EXPECT_EQ(kept, tc.kept);
  }
  const multishape::MultiShape m = multi_shape_fixture();
  // The order asked for does not matter: Partitioning comes out before InSlice, and Chip, which
  // the fixture lacks, is skipped without an error.
  const std::vector<AxisClass> wanted = {AxisClass::InSlice, AxisClass::Chip, AxisClass::Partitioning};
  const auto entries = class_entries_in(m.shape, wanted);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, AxisClass::Partitioning);
  EXPECT_EQ(entries[1].first, AxisClass::InSlice);
  // The entries point into the shape itself rather than at copies, so they may be used only while
  // m lives and keeps those entries.
  EXPECT_EQ(entries[1].second, &m.shape.at(AxisClass::InSlice));
  EXPECT_TRUE(class_entries_in(m.shape, {}).empty());
}

TEST(TaggedShapeOps, RemoveAxisTakesTheFirstEqualTag) {
  // K occurs twice; removal takes the one of size 2 and leaves the one of size 4 in place.
  TaggedShape s = tagged({ta("K", 2), ta("M", 3), ta("K", 4)});
  ASSERT_TRUE(tagged_shape::remove_axis(s, lbl("K")));
  EXPECT_EQ(s, tagged({ta("M", 3), ta("K", 4)}));
  // A missing tag (here one of another kind with the same label) fails and
  // changes nothing.
  const auto missing = tagged_shape::remove_axis(s, ls("M", 2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid index");
  EXPECT_EQ(s, tagged({ta("M", 3), ta("K", 4)}));

  DynamicTaggedShape d{{{lbl("K"), var("n")}, {lbl("M"), c(3)}, {lbl("K"), c(4)}}};
  ASSERT_TRUE(dynamic_tagged_shape::remove_axis(d, lbl("K")));
  EXPECT_EQ(d, (DynamicTaggedShape{{{lbl("M"), c(3)}, {lbl("K"), c(4)}}}));
  // The dynamic form fails with the same message and also leaves its axes alone.
  EXPECT_EQ(dynamic_tagged_shape::remove_axis(d, lbl("N")).error().message(), "invalid index");
  EXPECT_EQ(d.inner.size(), 2u);
}

TEST(TaggedShapeOps, DivCeilAxis) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Rounding is upwards, 10 / 4 giving 3 while 12 / 4 stays 3. The largest value halves to 2^63,
  // one more than the truncated quotient.
  const std::pair<std::uint64_t, std::uint64_t> cases[][2] = {
      {{10, 4}, {3, 0}}, {{0, 4}, {0, 0}}, {{12, 4}, {3, 0}}, {{10, 1}, {10, 0}},
      // The ceiling needs no sum that could overflow.
      {{kMax, 2}, {kMax / 2 + 1, 0}}, {{kMax, kMax}, {1, 0}}};
  for (const auto& [in, out] : cases) {
    TaggedShape s = tagged({ta("W", in.first), ta("C", 7)});
    tagged_shape::div_ceil_axis(s, lbl("W"), in.second);
    EXPECT_EQ(s, tagged({ta("W", out.first), ta("C", 7)})) << in.first << " / " << in.second;
  }
  TaggedShape s = tagged({ta("W", 10)});
  EXPECT_EQ(panic_message([&] { tagged_shape::div_ceil_axis(s, lbl("W"), 0); }), "attempt to divide by zero");
  // A missing tag aborts here, whereas remove_axis returns an error for it.
  EXPECT_EQ(panic_message([&] { tagged_shape::div_ceil_axis(s, lbl("H"), 2); }), "no axis tagged H");

  // Dividing by 4 folds where it can: 10 becomes 3 and n x 4 becomes n, while a bare n stays an
  // unevaluated ceiling division.
  const std::pair<SymExpr, SymExpr> sym_cases[] = {
      {c(10), c(3)}, {var("n") * c(4), var("n")}, {var("n"), SymExpr::div_ceil(var("n"), c(4))}};
  for (const auto& [size, expected] : sym_cases) {
    DynamicTaggedShape d{{{lbl("W"), size}}};
    dynamic_tagged_shape::div_ceil_axis(d, lbl("W"), c(4));
    EXPECT_EQ(d.inner[0].size, expected) << base::display_string(size);
  }
}

}  // namespace
}  // namespace npu::shape
