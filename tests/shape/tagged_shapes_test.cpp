// Operations of labeled and tagged shapes.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/kind_ops.hpp"

namespace npu::shape {
namespace {

using namespace testing;

// Runs small shapes through conversions, merges, splits and size calculations, and compares the
// display text of each result with a literal. Operations that can fail return a Result, and shown
// folds its error message into the same string, so good and bad inputs can sit in one table. The
// merge, normalize and split functions edit the shape they are given, so table-driven tests work
// on a copy and the failing splits are also checked for leaving that copy unchanged.
std::string shown(const base::Result<LabeledShape>& r) {
  return r ? base::display_string(*r) : "Err(" + r.error().message() + ")";
}

// The order of the entries is the memory order of the axes, outermost first, so the same labels in
// another order make a different layout.
LabeledShape layout(std::initializer_list<AxisSizeMap::Entry> entries) { return LabeledShape{AxisSizeMap(entries)}; }

// A Group axis directly before Channel is multiplied into it: sizes 2 and 3 give one C axis of 6,
// wherever the pair stands in the layout. Without a Group axis the shape passes through as it is,
// but Channel must exist. The product is checked, since 2^40 * 2^40 = 2^80 does not fit in 64
// bits.
TEST(LabeledShape, ImplicitGroupsFoldGroupIntoChannel) {
  using L = Label;
  const std::vector<std::pair<LabeledShape, std::string>> cases = {
      {layout({{L::Batch, 1}, {L::Group, 2}, {L::Channel, 3}, {L::Height, 8}, {L::Width, 8}}), "[1x6x8x8] NxCxHxW"},
      {layout({{L::Batch, 1}, {L::Height, 5}, {L::Width, 7}, {L::Group, 4}, {L::Channel, 2}}), "[1x5x7x8] NxHxWxC"},
      {layout({{L::Batch, 1}, {L::Height, 5}, {L::Group, 3}, {L::Channel, 2}, {L::Width, 7}}), "[1x5x6x7] NxHxCxW"},
      {layout({{L::Batch, 1}, {L::Channel, 3}, {L::Height, 8}, {L::Width, 8}}), "[1x3x8x8] NxCxHxW"},
      {layout({{L::Batch, 1}, {L::Height, 8}}), "Err(axis C does not exist.)"},
      {layout({{L::Group, 1ULL << 40}, {L::Channel, 1ULL << 40}}), "Err(attempt to multiply with overflow)"},
  };
  for (const auto& [shape, expected] : cases)
    EXPECT_EQ(shown(labeled_shape::into_implicit_groups_shape(shape)), expected) << base::display_string(shape);

  // Batch stands between Group and Channel here, so the two cannot be joined into one axis and the
  // layout is refused, with the whole shape in the message.
  const auto gnchw = layout({{L::Group, 2}, {L::Batch, 1}, {L::Channel, 3}, {L::Height, 8}, {L::Width, 8}});
  EXPECT_EQ(shown(labeled_shape::into_implicit_groups_shape(gnchw)),
            "Err(" + base::debug_string(gnchw) + " is not supported into_implicit_groups_shape)");
  // The sizes are 1 throughout, so the answer can depend only on which labels are there and in
  // what order; dropping Width is enough to turn it false.
  EXPECT_TRUE(labeled_shape::is_ngchw(layout({{L::Batch, 1}, {L::Group, 1}, {L::Channel, 1}, {L::Height, 1}, {L::Width, 1}})));
  EXPECT_FALSE(labeled_shape::is_ngchw(layout({{L::Batch, 1}, {L::Group, 1}, {L::Channel, 1}, {L::Height, 1}})));
}

TEST(LabeledShape, Conv2dOutputShape) {
  using L = Label;
  const auto input = layout({{L::Batch, 1}, {L::Group, 2}, {L::Channel, 3}, {L::Height, 8}, {L::Width, 9}});
  const Padding pad{1, 0, 1, 2};  // top, left, bottom, right
  const HeightWidth one{1, 1};
  // Fixes the kernel at 3 high and 2 wide and the output at 16 channels, so that the cases vary
  // just the input and the stride.
  auto conv = [&](const LabeledShape& in, HeightWidth stride) {
    return shown(labeled_shape::conv2d_output_shape(in, 3, 2, 16, stride, pad, one));
  };
  // Height (8 + 1 + 1 - 3) / s + 1, width (9 + 0 + 2 - 2) / s + 1; group gone.
  EXPECT_EQ(conv(input, {1, 1}), "[1x16x8x10] NxCxHxW");
  // The division rounds down before the 1 is added: height 7 / 2 + 1 = 4 and width 9 / 3 + 1 = 4.
  EXPECT_EQ(conv(input, {2, 3}), "[1x16x4x4] NxCxHxW");
  // Each missing axis is named in the error. The next two inputs have no Batch either, yet the
  // message names H or W, so a missing Batch is not what gets reported first.
  EXPECT_EQ(conv(layout({{L::Batch, 1}, {L::Height, 8}, {L::Width, 9}}), one), "Err(axis C does not exist.)");
  EXPECT_EQ(conv(layout({{L::Channel, 1}, {L::Width, 9}}), one), "Err(axis H does not exist.)");
  EXPECT_EQ(conv(layout({{L::Channel, 1}, {L::Height, 8}}), one), "Err(axis W does not exist.)");
  // The height is the largest 64-bit value, so adding the top padding of 1 already overflows; this
  // must come back as an error and not as a wrapped small height.
  EXPECT_EQ(shown(labeled_shape::conv2d_output_shape(layout({{L::Channel, 1}, {L::Height, ~0ULL}, {L::Width, 9}}), 3, 2,
                                                     16, one, pad, one)),
            "Err(attempt to add with overflow)");
  EXPECT_EQ(labeled_shape::width(input).value(), 9u);
  EXPECT_EQ(labeled_shape::batch(layout({})).error().message(), "axis N does not exist.");
}

// Axes without names get their position as symbol, with stride 1, so sizes 2 and 3 become 0_1 and
// 1_1. A strided shape gives up its strides and offset and keeps tags and sizes. A dynamic tagged
// shape converts when its sizes are constants.
TEST(TaggedShape, TryFromShape) {
  const std::vector<std::pair<Shape, std::string>> cases = {
      {Shape(LabeledShape{AxisSizeMap{{Label::Batch, 2}, {Label::Channel, 3}}}), "[N=2, C=3]"},
      {Shape(UnlabeledShape{{2, 3}}), "[0_1=2, 1_1=3]"},
      {Shape(tagged({ta("W", 3)})), "[W=3]"},
      {Shape(DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), c(3)}}}), "[W=3]"},
      {Shape(StridedShape{{sa("H", 2, 8), sa("W", 4, 1)}, 5}), "[H=2, W=4]"},
  };
  for (const auto& [shape, expected] : cases) {
    auto r = tagged_shape::try_from_shape(shape);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(base::display_string(*r), expected);
  }
  // The size n has no number yet, so no static tagged shape can hold it.
  EXPECT_FALSE(tagged_shape::try_from_shape(Shape(DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), var("n")}}})));
  for (const Shape& other : {Shape(buffer_fixture()), Shape(DynamicUnlabeledShape{{c(2)}}), Shape::wrapped_scalar()})
    EXPECT_EQ(tagged_shape::try_from_shape(other).error().message(),
              "cannot convert into OriginalShape from " + base::debug_string(other));

  // The dynamic conversion accepts a variable size and names axes by position in the same way. It
  // refuses a labeled shape, which the static conversion above accepts.
  auto dynamic = dynamic_tagged_shape::try_from_shape(Shape(DynamicUnlabeledShape{{var("n"), c(3)}}));
  ASSERT_TRUE(dynamic);
  EXPECT_EQ(base::display_string(*dynamic), base::display_string(DynamicTaggedShape{
                                                {DynamicTaggedAxis{ls("0", 1), var("n")}, DynamicTaggedAxis{ls("1", 1), c(3)}}}));
  const Shape labeled(LabeledShape{AxisSizeMap{{Label::Batch, 2}}});
  EXPECT_EQ(dynamic_tagged_shape::try_from_shape(labeled).error().message(),
            "cannot convert into OriginalShape from " + base::debug_string(labeled));
}

// Two neighbours with the same symbol merge when the outer stride equals inner stride times inner
// size: a_4=2 over a_1=4 fits, as 1 * 4 = 4, and gives a_1=8, while a_8 leaves a gap and stays
// apart. Equal tags without a stride simply multiply, 3 * 5 = 15. In the last case a_2 joins a_1
// to make size 8, which is the stride that a_8 needs.
TEST(TaggedShape, MergeAxes) {
  const TaggedAxis bcast{AxisTag::broadcast(), 2};
  const TaggedAxis dummy{AxisTag::dummy(), 3};
  const std::vector<std::pair<TaggedShape, std::string>> cases = {
      {tagged({TaggedAxis{ls("a", 4), 2}, TaggedAxis{ls("a", 1), 4}}), "[a_1=8]"},
      {tagged({TaggedAxis{ls("a", 8), 2}, TaggedAxis{ls("a", 1), 4}}), "[a_8=2, a_1=4]"},
      {tagged({TaggedAxis{ls("b", 4), 2}, TaggedAxis{ls("a", 1), 4}}), "[b_4=2, a_1=4]"},
      {tagged({ta("x", 3), ta("x", 5)}), "[x=15]"},
      {tagged({ta("x", 3), TaggedAxis{ls("x", 1), 5}}), "[x=3, x_1=5]"},
      {tagged({bcast, bcast}), "[Broadcast=4]"},
      {tagged({bcast, dummy}), "[Broadcast=2, Dummy=3]"},
      // Runs merge from the inside out: a_8 joins a_1 once a_2 has.
      {tagged({TaggedAxis{ls("a", 8), 3}, TaggedAxis{ls("a", 2), 4}, TaggedAxis{ls("a", 1), 2}, ta("y", 5)}),
       "[a_1=24, y=5]"},
  };
  // Bound by value because merge_axes changes its argument and the table is const.
  for (auto [shape, expected] : cases) {
    tagged_shape::merge_axes(shape);
    EXPECT_EQ(base::display_string(shape), expected);
  }
  // Unit axes go, but an axis of size 0 has to stay: dropping it would turn an empty shape into
  // one with an element.
  auto shape = tagged({ta("x", 1), ta("y", 1), ta("y", 1), ta("z", 0)});
  tagged_shape::normalize(shape);
  EXPECT_EQ(base::display_string(shape), "[z=0]");
  EXPECT_EQ(base::display_string(tagged_shape::remove_unit_axes(tagged({ta("a", 1), ta("b", 0), ta("c", 3)}))),
            "[b=0, c=3]");
}

// The stride counts elements from the innermost axis outward. Axis b spans strides 1 to 6 and a
// spans 6 to 24, so 3 cuts b, and the shared boundary 6 goes to a with inner size 1. Stride 9 is
// no multiple of 6, 24 is already the total size, and 0 is no stride, so none of these finds an
// axis.
TEST(TaggedShape, SplitAtStride) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {3, "[a=4, b/o=2, b/i=3]"},  // the inner axis, 6 = 2 x 3
      {6, "[a/o=4, a/i=1, b=6]"},  // the outer axis, inner size 1
      {1, "[a=4, b/o=6, b/i=1]"},
      {9, "split target not found"},
      {24, "split target not found"},
      {0, "split target not found"},
  };
  const auto fixture = tagged({ta("a", 4), ta("b", 6)});
  for (const auto& [stride, expected] : cases) {
    auto shape = fixture;
    auto r = tagged_shape::split_at_stride(shape, stride);
    EXPECT_EQ(r ? base::display_string(shape) : r.error().message(), expected) << stride;
    // A caller may go on using the shape after an error, so a failed split must not leave it half
    // cut.
    if (!r) {
      EXPECT_EQ(shape, fixture);
    }
  }
  auto shape = fixture;
  // Stride 4 does fall within b, but 6 is not divisible by 4. The axis is found and the cut fails,
  // hence a different message from the one for a missing target.
  auto r = tagged_shape::split_at_stride(shape, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "split (axis_index: " + base::debug_string(lbl("b")) +
                                     ", inner_size: 4) is not valid on shape(" + base::debug_string(fixture) + ")");
  EXPECT_EQ(shape, fixture);

  // Two axes share a tag: the axis found by stride is the one cut.
  auto twice = tagged({ta("a", 4), ta("a", 6)});
  ASSERT_TRUE(tagged_shape::split_at_stride(twice, 3));
  EXPECT_EQ(base::display_string(twice), "[a=4, a/o=2, a/i=3]");
}

// The first axis with the tag is cut, 6 into 3 and 2, and the second b stays whole; its size 5
// could not be halved anyway. An unknown tag gives the same error text as an uneven cut.
TEST(TaggedShape, SplitByTag) {
  auto shape = tagged({ta("a", 4), ta("b", 6), ta("b", 5)});
  ASSERT_TRUE(tagged_shape::split(shape, lbl("b"), 2));
  EXPECT_EQ(base::display_string(shape), "[a=4, b/o=3, b/i=2, b=5]");
  const auto before = shape;
  EXPECT_EQ(tagged_shape::split(shape, lbl("c"), 2).error().message(),
            "split (axis_index: " + base::debug_string(lbl("c")) + ", inner_size: 2) is not valid on shape(" +
                base::debug_string(before) + ")");
  EXPECT_EQ(shape, before);
}

// The given axes mark stride ranges to cut out of axes with the same symbol. C matches nothing
// here and has no effect, and H is left alone.
TEST(TaggedShape, SplitAroundAxes) {
  auto shape = tagged({ta("H", 3), TaggedAxis{ls("W", 1), 16}});
  // W_4 of size 2 lies inside W_1 of size 16: W_8=2 outside, W_1=4 inside.
  const std::vector<TaggedAxis> given = {TaggedAxis{ls("W", 4), 2}, TaggedAxis{ls("C", 1), 2}};
  tagged_shape::split_around_axes(shape, given);
  EXPECT_EQ(base::display_string(shape), "[H=3, W_8=2, W_4=2, W_1=4]");

  // A given axis of size 1 still marks a cut at its stride 4, so 16 becomes 4 outside and 4
  // inside, with no unit axis left between them.
  auto unit = tagged({TaggedAxis{ls("W", 1), 16}});
  const std::vector<TaggedAxis> unit_given = {TaggedAxis{ls("W", 4), 1}};
  tagged_shape::split_around_axes(unit, unit_given);
  EXPECT_EQ(base::display_string(unit), "[W_4=4, W_1=4]");
}

// An axis of size 2^k becomes k tags, the largest stride first: a_1=8 gives strides 4, 2, 1, and
// a_3=4 gives 6 and 3. A tag without a stride is repeated as it is. Size 1 is refused just like 6,
// while a shape without axes gives an empty list.
TEST(TaggedShape, BitAxisTags) {
  auto tags = [](const TaggedShape& shape) {
    auto r = tagged_shape::to_bit_axis_tags(shape);
    if (!r) return r.error().message();
    std::string out;
    for (const auto& t : *r) out += (out.empty() ? "" : " ") + base::display_string(t);
    return out;
  };
  EXPECT_EQ(tags(tagged({TaggedAxis{ls("a", 1), 8}})), "a_4 a_2 a_1");
  EXPECT_EQ(tags(tagged({TaggedAxis{ls("a", 3), 4}, ta("x", 2), TaggedAxis{AxisTag::broadcast(), 4}})),
            "a_6 a_3 x Broadcast Broadcast");
  EXPECT_EQ(tags(tagged({TaggedAxis{ls("a", 1), 6}})), "all the axes should have power-of-two size");
  EXPECT_EQ(tags(tagged({TaggedAxis{ls("a", 1), 8}, ta("b", 1)})), "all the axes should have power-of-two size");
  EXPECT_EQ(tags(tagged({})), "");
}

TEST(TaggedShape, StridesAndLevels) {
  // Each stride is the product of the sizes further in: 3 * 4 = 12 for a, 4 for b and 1 for the
  // innermost axis.
  EXPECT_EQ(tagged_shape::strides(tagged({ta("a", 2), ta("b", 3), ta("c", 4)})), (std::vector<std::uint64_t>{12, 4, 1}));
  EXPECT_EQ(tagged_shape::strides(tagged({ta("a", 5)})), (std::vector<std::uint64_t>{1}));
  // The built-in configuration has one chip of one cluster.
  EXPECT_TRUE(tagged_shape::chip_level(true).inner.empty());
  EXPECT_TRUE(tagged_shape::cluster_level(false).inner.empty());
}

}  // namespace
}  // namespace npu::shape
