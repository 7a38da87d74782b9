/*
 * Checks the arithmetic of shapes whose axes lie in five lists, ordered chip, cluster,
 * partitioning, in-slice and tail, with an alignment for the tail. Small builders make the shapes,
 * and tables of cases feed them to queries, in-place edits and conversions to strided, split,
 * projection and multi-level forms. Failures come in two kinds: recoverable ones return a result
 * whose message is compared, while broken preconditions and overflow abort and are caught as text
 * by panic_message. Checks against the machine read a global configuration, so those tests keep a
 * scoped configuration alive around the calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/element/element_type.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/queries.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/shape.hpp"
#include "npu/testing/panic.hpp"

namespace npu::shape {
namespace {

// Fills in the tail and its alignment and leaves the other four lists empty, so a case built here
// exercises tail arithmetic without outer axes taking part.
BufferShape with_tail(std::vector<TaggedAxis> tail, std::uint64_t alignment) {
  BufferShape s;
  s.tail_shape = TaggedShape{std::move(tail)};
  s.tail_shape_alignment = alignment;
  return s;
}

// The tag is the same at each call, so two axes built here differ in size alone.
TaggedAxis axis_of(std::uint64_t size) { return TaggedAxis{axis::AxisTag::label_stride_of("W", 1), size}; }

// Lookup by tag yields a flat position counted over the lists in order. The tag W stands at both 0
// and 2 here, so the expected 0 shows that the outermost match wins. Dummy axes are no match for W
// or H but still take up a position, and the empty in-slice list adds nothing.
TEST(BufferShapePositionOfTag, CountsAcrossTheFiveListsAndPrefersTheFirst) {
  const auto w = axis::AxisTag::from_label_text("W");
  const auto h = axis::AxisTag::from_label_text("H");
  BufferShape s;
  s.chip_shape = TaggedShape{{TaggedAxis{w, 2}}};
  s.cluster_shape = TaggedShape{{TaggedAxis{axis::AxisTag::dummy(), 1}}};
  s.partitioning_shape = TaggedShape{{TaggedAxis{w, 4}, TaggedAxis{axis::AxisTag::broadcast(), 3}}};
  s.in_slice_shape = TaggedShape{{}};
  s.tail_shape = TaggedShape{{TaggedAxis{axis::AxisTag::dummy(), 1}, TaggedAxis{h, 8}}};
  EXPECT_EQ(s.position_of_tag(w), (axis::AxisSelection{true, 0}));  // chip_shape first
  EXPECT_EQ(s.position_of_tag(axis::AxisTag::broadcast()), (axis::AxisSelection{true, 3}));
  EXPECT_EQ(s.position_of_tag(h), (axis::AxisSelection{true, 5}));  // 4 before it, then its place in the tail
  EXPECT_FALSE(s.position_of_tag(axis::AxisTag::from_label_text("C")).valid);
}

// A failed scale_down must leave both the axis and the alignment as they were, which is why the
// failing rows list the original numbers as their expected results.
TEST(BufferShapeScale, ScaleDownDividesTheTailOrFailsUnchanged) {
  struct Case {
    BufferShape shape;
    std::uint64_t factor;
    bool allow_ceil;
    std::string error;  // empty: succeeds
    std::uint64_t last_size;
    std::uint64_t alignment;
  };
  // With allow_ceil a size of 7 over 2 becomes 4; without it 7 is refused. The row with alignment
  // 6 and factor 4 has a divisible size of 8 that must stay 8, so the alignment has to be checked
  // before the size is written. An empty tail is accepted when allow_ceil is set, where the
  // alignment alone is divided, or when the factor is 1.
  const Case cases[] = {
      {with_tail({axis_of(8)}, 16), 2, false, "", 4, 8},
      {with_tail({axis_of(7)}, 16), 2, true, "", 4, 8},
      {with_tail({axis_of(7)}, 16), 2, false, "last_axis.size 7 should be multiple of scale factor 2", 7, 16},
      {with_tail({axis_of(8)}, 6), 4, false, "tail_shape_alignment 6 should be multiple of scale factor 4", 8, 6},
      {with_tail({axis_of(8)}, 16), 0, true, "scale factor should be positive", 8, 16},
      {with_tail({}, 16), 2, false, "tail shape axis should exist to scale down", 0, 16},
      {with_tail({}, 16), 2, true, "", 0, 8},
      {with_tail({}, 16), 1, false, "", 0, 16},
  };
  for (const auto& c : cases) {
    // The table is const and its shape is printed on failure, so the scaling works on a copy.
    BufferShape s = c.shape;
    auto r = s.scale_down(c.factor, c.allow_ceil);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << base::debug_string(c.shape);
    // An empty tail has no last axis to read. The last_size of 0 in those rows is a filler that is
    // not compared.
    if (!c.shape.tail_shape.inner.empty()) {
      EXPECT_EQ(s.tail_shape.inner.back().size, c.last_size);
    }
    EXPECT_EQ(s.tail_shape_alignment, c.alignment);
  }
}

// Scaling up multiplies size and alignment together: 3 and 8 become 6 and 16. With no tail axis to
// multiply, a new one labelled "last" is added whose size is the factor, so the volume still grows
// by 2.
TEST(BufferShapeScale, ScaleUpMultipliesOrAddsTheTailAxis) {
  BufferShape s = with_tail({axis_of(3)}, 8);
  s.scale_up(2);
  EXPECT_EQ(s.tail_shape.inner.back().size, 6u);
  EXPECT_EQ(s.tail_shape_alignment, 16u);
  BufferShape empty = with_tail({}, 4);
  empty.scale_up(2);
  // The next line indexes the first axis, so a wrong count has to end the test here.
  ASSERT_EQ(empty.tail_shape.inner.size(), 1u);
  EXPECT_EQ(empty.tail_shape.inner[0], (TaggedAxis{axis::AxisTag::label_stride_of("last", 1), 2}));
  EXPECT_EQ(empty.tail_shape_alignment, 8u);
}

// ---------------------------------------------------------------------------
// Flat axis access and in-slice layouts.

using npu::testing::panic_message;
using testing::ta;
using testing::tagged;
using testing::lbl;
using testing::ls;
using testing::part;
using testing::sa;
using Sizes = std::vector<std::uint64_t>;

// All axes of one list share a label, so these shapes suit tests of sizes and strides. Tests that
// look axes up by tag build their lists with distinct labels instead.
TaggedShape sized(const Sizes& sizes, const char* label = "X") {
  TaggedShape out;
  for (std::uint64_t s : sizes) out.inner.push_back(testing::ta(label, s));
  return out;
}

// The label tells which list an axis came from: N for chip, G for cluster, H for partitioning, C
// for in-slice and W for the tail. Tests use this to check that an axis ended up in the right
// place.
BufferShape buffer(const Sizes& chip, const Sizes& cluster, const Sizes& partitioning, const Sizes& in_slice,
                   const Sizes& tail, std::uint64_t alignment) {
  return BufferShape{sized(chip, "N"), sized(cluster, "G"), sized(partitioning, "H"), sized(in_slice, "C"),
                     sized(tail, "W"), alignment};
}

// Splitting axes into plain size and stride vectors lets a test compare one property at a time,
// outermost axis first, without spelling out the tags.
Sizes sizes_of(const std::vector<StridedAxis>& axes) {
  Sizes out;
  for (const auto& a : axes) out.push_back(a.size);
  return out;
}
std::vector<std::int64_t> strides_of(const std::vector<StridedAxis>& axes) {
  std::vector<std::int64_t> out;
  for (const auto& a : axes) out.push_back(a.stride);
  return out;
}

// The cluster list is left empty on purpose: position 1 must then fall on the first partitioning
// axis, so the walk has to skip an empty list without losing count.
TEST(BufferShapeAxes, FlatPositionsRunAcrossTheFiveLists) {
  BufferShape s{tagged({ta("N", 2)}), {}, tagged({ta("H", 3), ta("P", 4)}),
                tagged({ta("C", 5), ta("D", 6), ta("E", 7)}),
                tagged({ta("W", 8)}), 8};
  EXPECT_EQ(buffer_shape::num_axes(s), 7u);
  const char* labels[] = {"N", "H", "P", "C", "D", "E", "W"};
  for (std::size_t i = 0; i < 7; ++i) {
    // The pointer is dereferenced just below, so a null must stop the test rather than crash it.
    ASSERT_NE(buffer_shape::axis(s, i), nullptr) << i;
    EXPECT_EQ(buffer_shape::axis(s, i)->tag, testing::lbl(labels[i]));
    // Comparing addresses shows that both accessors give the same stored axis and not a copy.
    EXPECT_EQ(&buffer_shape::axis_or_abort(s, i), buffer_shape::axis(s, i));
  }
  // One chip axis, no cluster axis and two partitioning axes come first, so position 3 is the
  // first in-slice axis.
  EXPECT_EQ(buffer_shape::axis(s, 3), &s.in_slice_shape.inner[0]);
  // Seven axes make 6 the last valid position. At 7 the pointer accessors return null, whereas
  // axis_or_abort aborts, so callers of the latter must have checked the range.
  EXPECT_EQ(buffer_shape::axis(s, 7), nullptr);
  EXPECT_EQ(buffer_shape::axis_mut(s, 7), nullptr);
  // The mutable accessor points into the shape itself, so writing through it changes the tail.
  buffer_shape::axis_mut(s, 6)->size = 9;
  EXPECT_EQ(s.tail_shape.inner[0].size, 9u);
  EXPECT_EQ(panic_message([&] { (void)buffer_shape::axis_or_abort(s, 7); }),
            "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(buffer_shape::num_axes(BufferShape{}), 0u);
}

TEST(BufferShapeAxes, ByAxisIndexAndByTag) {
  // Chip, cluster and partitioning lists of lengths 1, 0 and 2, then one
  // in-slice axis; the tag H sits at partitioning and tail.
  const BufferShape s{tagged({ta("N", 2)}), {}, tagged({ta("H", 3), ta("P", 4)}), tagged({ta("C", 5)}),
                      tagged({ta("H", 8)}), 8};
  // The expected values are addresses inside s, so an equal axis found in another list would not
  // pass. The value 255 is the largest an 8-bit index can hold and must give null like the first
  // index past the end.
  const std::pair<std::uint8_t, const TaggedAxis*> by_index[] = {
      {0, &s.chip_shape.inner[0]},         {1, &s.partitioning_shape.inner[0]},
      {2, &s.partitioning_shape.inner[1]}, {3, &s.in_slice_shape.inner[0]},
      {4, &s.tail_shape.inner[0]},         {5, nullptr},  // the count itself
      {255, nullptr},
  };
  for (const auto& [index, expected] : by_index)
    EXPECT_EQ(buffer_shape::axis_at(s, axis::AxisIndex{index}), expected) << int{index};
  EXPECT_EQ(buffer_shape::axis_at(BufferShape{}, axis::AxisIndex{0}), nullptr);

  EXPECT_EQ(buffer_shape::axis_with_tag(s, testing::lbl("H")), &s.partitioning_shape.inner[0]);  // the first
  EXPECT_EQ(buffer_shape::axis_with_tag(s, testing::lbl("C")), &s.in_slice_shape.inner[0]);
  EXPECT_EQ(buffer_shape::axis_with_tag(s, testing::lbl("W")), nullptr);
  EXPECT_EQ(buffer_shape::axis_with_tag(s, axis::AxisTag::label_stride_of("H", 1)), nullptr);  // tags compare whole
}

// The result is a flat position over all lists, not one within the slice. With three outer axes
// and in-slice sizes 1, 1, the tail sizes 1, 4 put the first size above 1 at 3 + 2 + 1 = 6. If all
// are 1 the answer is the axis count, 7, so callers must test for that before using it as an
// index.
TEST(BufferShapeAxes, SliceMajorAxisIsTheFirstNonTrivialAxisInsideASlice) {
  EXPECT_EQ(buffer_shape::slice_major_axis_index(buffer({2}, {2}, {4}, {1, 1}, {1, 4}, 1)), 6u);
  EXPECT_EQ(buffer_shape::slice_major_axis_index(buffer({2}, {2}, {4}, {1, 1}, {1, 1}, 1)), 7u);
  EXPECT_EQ(buffer_shape::slice_major_axis_index(buffer({}, {}, {4}, {3}, {4}, 1)), 1u);
  EXPECT_EQ(buffer_shape::slice_major_axis_index(BufferShape{}), 0u);
}

// Axes of size 1 go from all five lists, wherever they stand in the list. The rest keep their
// order, and the alignment stays 8.
TEST(BufferShapeAxes, RemoveUnitAxesFromEveryList) {
  BufferShape s = buffer({1}, {2, 1}, {1, 1}, {1, 3}, {1, 4, 1}, 8);
  buffer_shape::remove_unit_axes(s);
  EXPECT_EQ(s, buffer({}, {2}, {}, {3}, {4}, 8));
}

TEST(BufferShapeLayout, AlignedTailVolume) {
  struct Case {
    Sizes tail;
    std::uint64_t alignment;
    std::uint64_t volume;
  };
  // The tail sizes are multiplied and then raised to a multiple of the alignment: 2 x 3 = 6
  // becomes 8. An alignment of 0 means no rounding here. An empty tail counts as volume 1, so it
  // still fills one aligned block of 4, while a size of 0 gives 0.
  const Case cases[] = {{{2, 3}, 4, 8}, {{2, 3}, 0, 6}, {{}, 4, 4}, {{}, 0, 1}, {{8}, 8, 8}, {{0}, 4, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(buffer_shape::aligned_tail_volume(buffer({}, {}, {}, {}, c.tail, c.alignment)), c.volume)
        << c.alignment;
  // Overflow can strike in two places. Here the product of the sizes, 2^63 x 2, no longer fits in
  // 64 bits.
  EXPECT_EQ(panic_message([] {
              (void)buffer_shape::aligned_tail_volume(buffer({}, {}, {}, {}, {std::uint64_t{1} << 63, 2}, 0));
            }),
            "attempt to multiply with overflow");
  // Here the product fits but the rounding does not: half of 2^64 - 1 rounded up is 2^63, and
  // multiplying by the alignment 2 gives 2^64.
  EXPECT_EQ(panic_message([] {
              (void)buffer_shape::aligned_tail_volume(buffer({}, {}, {}, {}, {~std::uint64_t{0}}, 2));
            }),
            "attempt to multiply with overflow");
}

TEST(BufferShapeLayout, InSliceStridesStepOverAlignedTails) {
  // The tail of 5 takes up 8, so the in-slice axis of 3 steps by 8 and the axis of 2 outside it by
  // 3 x 8 = 24. Chip and partitioning axes do not appear in the result, as it covers one slice.
  const StridedShape s = buffer_shape::in_slice_strided_shape(buffer({2}, {}, {4}, {2, 3}, {5}, 8));
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(sizes_of(s.axes), (Sizes{2, 3, 5}));
  EXPECT_EQ(strides_of(s.axes), (std::vector<std::int64_t>{24, 8, 1}));
  EXPECT_EQ(s.axes[0].tag, testing::lbl("C"));
  EXPECT_EQ(s.axes[2].tag, testing::lbl("W"));

  // Without tail axes the innermost in-slice axis still steps by a whole aligned block, here 16.
  const StridedShape no_tail = buffer_shape::in_slice_strided_shape(buffer({}, {}, {}, {3, 2}, {}, 16));
  EXPECT_EQ(strides_of(no_tail.axes), (std::vector<std::int64_t>{32, 16}));
  // Alignment 0 aborts here, although aligned_tail_volume accepts it as no rounding. A caller that
  // may hold an unaligned shape has to check first.
  EXPECT_EQ(panic_message([] { (void)buffer_shape::in_slice_strided_shape(buffer({}, {}, {}, {2}, {5}, 0)); }),
            "attempt to divide by zero");
  // Strides are signed. The inner axis steps by 2^62, which fits, and the outer one by 2 x 2^62 =
  // 2^63, one more than the largest signed 64-bit value.
  EXPECT_EQ(panic_message([] {
              (void)buffer_shape::in_slice_strided_shape(buffer({}, {}, {}, {2, 2}, {std::uint64_t{1} << 62}, 1));
            }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

TEST(BufferShapeLayout, CanonicalStridesChainFromTheTailOutward) {
  // Partitioning strides start at the size of a whole aligned slice: 2 x 3 x 8 = 48.
  const BufferShape s = buffer({}, {}, {3}, {2, 3}, {5}, 8);
  const ProjectionShape p = buffer_shape::component_shapes(s);
  EXPECT_EQ(strides_of(p.tail_shape.axes), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(strides_of(p.in_slice_shape.axes), (std::vector<std::int64_t>{24, 8}));
  EXPECT_EQ(strides_of(p.partitioning_shape.axes), (std::vector<std::int64_t>{48}));
  EXPECT_EQ(p.tail_shape_alignment, 8u);
  EXPECT_EQ(p.in_slice_shape.axes[0].tag, testing::lbl("C"));
  // The consuming form must give the same answer as the one that reads the shape, so it is handed
  // a copy and s stays usable.
  EXPECT_EQ(buffer_shape::into_component_shapes(BufferShape(s)), p);

  // Outside a slice each size counts as the power of two above it.
  const BufferShape wide = buffer({2}, {0, 1}, {5, 3}, {2, 3}, {5}, 8);
  // The partitioning axis of 3 counts as 4, so the axis of 5 steps by 4 x 48 = 192. That 5 counts
  // as 8, so the cluster axes start at 8 x 192 = 1536. Sizes 0 and 1 both count as 1, which is why
  // the chip axis has that same stride.
  const ProjectionShape q = buffer_shape::component_shapes(wide);
  EXPECT_EQ(strides_of(q.partitioning_shape.axes), (std::vector<std::int64_t>{192, 48}));
  EXPECT_EQ(strides_of(q.cluster_shape.axes), (std::vector<std::int64_t>{1536, 1536}));
  EXPECT_EQ(strides_of(q.chip_shape.axes), (std::vector<std::int64_t>{1536}));
  EXPECT_EQ(buffer_shape::to_strided_layout(wide),
            (StridedLayout{{2, 0, 1, 5, 3, 2, 3, 5}, {1536, 1536, 1536, 192, 48, 24, 8, 1}, 0}));
  EXPECT_EQ(buffer_shape::to_strided_layout(BufferShape{}), StridedLayout{});

  // The stride past the outermost axis is never formed; one it needs is.
  EXPECT_EQ(strides_of(buffer_shape::component_shapes(buffer({~std::uint64_t{0}}, {}, {}, {}, {}, 0)).chip_shape.axes),
            (std::vector<std::int64_t>{1}));
  // The size 3 counts as 4, and 2^62 + 1 counts as 2^63. The outermost axis needs their product as
  // its stride, which is 2^65.
  EXPECT_EQ(panic_message([] {
              (void)buffer_shape::component_shapes(buffer({2, (std::uint64_t{1} << 62) + 1, 3}, {}, {}, {}, {}, 0));
            }),
            "attempt to multiply with overflow");
}

// The two forms differ in whether padding becomes part of the axis. Sizes 3 and 5 give 16 when
// aligned to 8 and 15 when plain. A lone axis keeps its tag even as its size grows from 3 to 8,
// but several axes share no single tag, so the result has none. The alignment itself is left
// untouched in both forms.
TEST(BufferShapeTail, CollapseTailToOneAxis) {
  using buffer_shape::TailForm;
  struct Case {
    std::vector<TaggedAxis> tail;
    std::uint64_t alignment;
    TailForm form;
    TaggedAxis collapsed;
  };
  const AxisTag none = AxisTag::none();
  const Case cases[] = {
      {{ta("H", 3), ta("W", 5)}, 8, TailForm::Aligned, {none, 16}},
      {{ta("W", 3)}, 8, TailForm::Aligned, ta("W", 8)},
      {{}, 8, TailForm::Aligned, {none, 8}},
      {{}, 0, TailForm::Aligned, {none, 1}},
      {{ta("H", 3), ta("W", 5)}, 0, TailForm::Aligned, {none, 15}},
      {{ta("H", 3), ta("W", 5)}, 8, TailForm::Plain, {none, 15}},
      {{ta("W", 3)}, 8, TailForm::Plain, ta("W", 3)},
      {{}, 8, TailForm::Plain, {none, 1}},
  };
  for (const auto& c : cases) {
    BufferShape s = with_tail(c.tail, c.alignment);
    buffer_shape::collapse_tail(s, c.form);
    // An empty tail also ends up with one axis, so code after a collapse can read the first axis
    // without testing for emptiness.
    ASSERT_EQ(s.tail_shape.inner.size(), 1u);
    EXPECT_EQ(s.tail_shape.inner[0], c.collapsed) << base::debug_string(with_tail(c.tail, c.alignment));
    EXPECT_EQ(s.tail_shape_alignment, c.alignment);
  }
}

TEST(BufferShapeTail, RealignTailMovesAxesBetweenInSliceAndTail) {
  struct Case {
    std::vector<TaggedAxis> in_slice, tail;
    std::uint64_t alignment, new_alignment;
    std::vector<TaggedAxis> in_slice_after, tail_after;
  };
  // The tail should be the shortest innermost run whose volume is a multiple of the new alignment.
  // Going from 8 to 32 pulls C in, as 4 x 8 = 32; going back to 8 releases it, as W alone is
  // enough. For 16 the run is 4 x 8 = 32, so N stays in the slice. A tail of 6 already suits 2 and
  // does not move.
  const Case cases[] = {
      {{ta("C", 4)}, {ta("W", 8)}, 8, 32, {}, {ta("C", 4), ta("W", 8)}},
      {{ta("C", 4)}, {ta("W", 8)}, 8, 8, {ta("C", 4)}, {ta("W", 8)}},
      {{ta("C", 4)}, {ta("W", 6)}, 8, 2, {ta("C", 4)}, {ta("W", 6)}},
      {{}, {ta("C", 4), ta("W", 8)}, 32, 8, {ta("C", 4)}, {ta("W", 8)}},
      {{ta("N", 2), ta("C", 4)}, {ta("W", 8)}, 8, 16, {ta("N", 2)}, {ta("C", 4), ta("W", 8)}},
  };
  for (const auto& c : cases) {
    // The chip axis takes no part in the move and is there to show that outer lists stay as they
    // are.
    BufferShape s{tagged({ta("H", 4)}), {}, {}, tagged(c.in_slice), tagged(c.tail), c.alignment};
    buffer_shape::realign_tail(s, c.new_alignment);
    const BufferShape expected{tagged({ta("H", 4)}), {}, {}, tagged(c.in_slice_after), tagged(c.tail_after),
                               c.new_alignment};
    EXPECT_EQ(s, expected) << base::debug_string(s);
    // A second call with the same alignment must change nothing, so realigning can be repeated
    // without harm.
    buffer_shape::realign_tail(s, c.new_alignment);
    EXPECT_EQ(s, expected) << "again: " << base::debug_string(s);
  }
  // Both alignments must be nonzero, and they fail differently: the current one is asserted, the
  // new one fails as a divisor.
  BufferShape zero = with_tail({ta("W", 8)}, 0);
  EXPECT_EQ(panic_message([&] { buffer_shape::realign_tail(zero, 8); }),
            "assertion failed: self.tail_shape_alignment != 0");
  BufferShape to_zero = with_tail({ta("W", 8)}, 8);
  EXPECT_EQ(panic_message([&] { buffer_shape::realign_tail(to_zero, 0); }),
            "attempt to calculate the remainder with a divisor of zero");
}

TEST(BufferShapeVolumes, PowerOfTwoAlignedSliceAndAlignedVolumes) {
  struct Case {
    BufferShape shape;
    std::uint64_t p2_partitioning, slice, aligned;
  };
  // The aligned volume is the product of the outer sizes, each raised to a power of two, and the
  // slice volume. Partitioning 3 x 16 counts as 4 x 16 = 64. In-slice sizes are not raised: 7 over
  // an empty tail aligned to 4 gives 7 x 4 = 28, not 32.
  const Case cases[] = {
      {BufferShape{}, 1, 1, 1},
      {buffer({}, {}, {3, 16}, {}, {}, 0), 64, 1, 64},
      {buffer({}, {}, {0, 1}, {}, {6}, 4), 1, 8, 8},
      {buffer({3}, {5}, {3}, {2, 3}, {5}, 8), 4, 48, 4 * 8 * 4 * 48},
      {buffer({}, {}, {}, {7}, {}, 4), 1, 28, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::debug_string(c.shape));
    EXPECT_EQ(buffer_shape::power_of_two_aligned_volume(c.shape.partitioning_shape.inner), c.p2_partitioning);
    EXPECT_EQ(buffer_shape::slice_volume(c.shape), c.slice);
    EXPECT_EQ(buffer_shape::aligned_volume(c.shape), c.aligned);
  }
  // Products that pass 64 bits abort rather than wrap; so does a size whose
  // power of two does not fit.
  for (const BufferShape& big : {buffer({}, {}, {(std::uint64_t{1} << 63) + 1}, {}, {}, 0),
                                 buffer({}, {}, {std::uint64_t{1} << 40, std::uint64_t{1} << 30}, {}, {}, 0),
                                 buffer({std::uint64_t{1} << 40}, {}, {}, {std::uint64_t{1} << 30}, {}, 0)}) {
    EXPECT_EQ(panic_message([&] { (void)buffer_shape::aligned_volume(big); }), "attempt to multiply with overflow");
  }
}

TEST(BufferShapeAxes, LogicalAxesSizesAndDims) {
  // Outside a slice the plain sizes chain: 3 x 48 = 144 (the canonical
  // strides would give 4 x 48 = 192).
  const BufferShape s = buffer({}, {}, {5, 3}, {2, 3}, {5}, 8);
  // Within the slice these strides match the canonical ones, 24, 8 and 1. The difference starts at
  // the second partitioning axis from the inside.
  const StridedAxes axes = buffer_shape::to_axes(s);
  EXPECT_EQ(axes.base, 0);
  EXPECT_EQ(sizes_of(axes.axes), (Sizes{5, 3, 2, 3, 5}));
  EXPECT_EQ(strides_of(axes.axes), (std::vector<std::int64_t>{144, 48, 24, 8, 1}));
  EXPECT_EQ(axes.axes[0].tag, testing::lbl("H"));
  // Chip, cluster and partitioning sizes come back in that order, unrounded, and the in-slice and
  // tail sizes are left out.
  EXPECT_EQ(buffer_shape::leading_parts_sizes(buffer({2}, {4}, {5, 3}, {2}, {5}, 8)), (Sizes{2, 4, 5, 3}));
  EXPECT_TRUE(buffer_shape::to_axes(BufferShape{}).axes.empty());

  struct Case {
    BufferShape shape;
    Sizes sizes, dims;
  };
  // The two queries differ in the innermost axis, which sizes raises to the alignment and dims
  // leaves as it is. This holds whichever list that axis is in: 6 in the slice becomes 8, and a
  // lone chip axis of 2 becomes 3 under alignment 3. With no axes there is nothing to round, so
  // alignment 0 passes.
  const Case cases[] = {
      {buffer({}, {}, {2}, {}, {3}, 4), {2, 4}, {2, 3}},
      {buffer({}, {}, {}, {5, 6}, {}, 8), {5, 8}, {5, 6}},
      {buffer({}, {}, {}, {}, {}, 0), {}, {}},
      {buffer({2}, {}, {}, {}, {}, 3), {3}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::debug_string(c.shape));
    EXPECT_EQ(buffer_shape::sizes(c.shape), c.sizes);
    EXPECT_EQ(buffer_shape::dims(c.shape), c.dims);
  }
  EXPECT_EQ(panic_message([] { (void)buffer_shape::sizes(buffer({}, {}, {}, {}, {3}, 0)); }),
            "attempt to divide by zero");
}

TEST(SplitShapeOps, SplitAxesBeforeTheSliceOrOutermost) {
  // The aligned inner buffer has 4 x 3 x 8 = 96 elements, the number the split axis steps by
  // further down.
  SplitShape s{sized({2}, "S"), buffer({}, {}, {4}, {3}, {5}, 8)};
  // As a buffer shape the split axes come after the partitioning axes.
  const BufferShape with = split_shape::to_buffer_shape(s, true);
  EXPECT_EQ(buffer_shape::dims(with), (Sizes{4, 2, 3, 5}));
  EXPECT_EQ(buffer_shape::sizes(with), (Sizes{4, 2, 3, 8}));
  // With the flag off the split axes are dropped and the inner shape comes back as it is.
  EXPECT_EQ(split_shape::to_buffer_shape(s, false), s.inner);
  // As strided axes they come first, striding over the whole aligned buffer.
  const std::vector<StridedAxis> axes = split_shape::strided_axes(s);
  EXPECT_EQ(sizes_of(axes), (Sizes{2, 4, 3, 5}));
  EXPECT_EQ(strides_of(axes), (std::vector<std::int64_t>{96, 24, 8, 1}));
  EXPECT_EQ(axes[0].tag, testing::lbl("S"));
  EXPECT_EQ(split_shape::to_strided_layout(s), (StridedLayout{{2, 4, 3, 5}, {96, 24, 8, 1}, 0}));
  // With two split axes the inner one steps over the 8 aligned elements and the outer one over 2 x
  // 8 = 16.
  SplitShape two{sized({3, 2}, "S"), buffer({}, {}, {}, {}, {5}, 8)};
  EXPECT_EQ(strides_of(split_shape::strided_axes(two)), (std::vector<std::int64_t>{16, 8, 1}));
  // A stride beyond the signed range aborts.
  SplitShape huge{sized({2, 2}, "S"), buffer({}, {}, {}, {}, {std::uint64_t{1} << 63}, 1)};
  EXPECT_EQ(panic_message([&] { (void)split_shape::strided_axes(huge); }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

// A configuration of the given chip, cluster and slice counts.
config::Config machine(std::uint32_t chips, std::uint32_t clusters, std::uint32_t slices) {
  // Starting from an embedded configuration keeps the remaining settings complete, and just the
  // three counts that these checks compare are replaced.
  config::Config out = config::embedded_config(config::ChipId::SarovindS);
  out.num_chips = chips;
  out.num_clusters = clusters;
  out.num_slices = slices;
  return out;
}

// Folding success and failure into one string lets a table state both in the same column.
std::string outcome(const base::Result<void>& r) { return r ? "ok" : std::string(r.error().message()); }

TEST(BufferShapeChecks, PartitioningAgainstTheConfiguration) {
  struct Case {
    std::uint32_t chips, clusters;
    BufferShape shape;
    std::string outcome;
  };
  // Volumes are compared after raising sizes to powers of two, so H=3 with C=16 fills 4 x 16 = 64
  // slices exactly while H=5 counts as 8 and needs 128. Each failing row breaks a single count,
  // which ties its message to one check. An empty list counts as 1 and so suits a machine with one
  // chip or cluster.
  const std::vector<Case> cases = {
      {1, 1, BufferShape{{}, {}, tagged({ta("H", 3), ta("C", 16)}), {}, {}, 0}, "ok"},
      {1, 1, BufferShape{{}, {}, tagged({ta("H", 5), ta("C", 16)}), {}, {}, 0},
       "invalid partitioning shape volume: self.partitioning_volume() (128) != config::global_config().num_slices() (64)"},
      {1, 1, BufferShape{tagged({ta("N", 3)}), {}, tagged({ta("C", 64)}), {}, {}, 0},
       "self.chip_shape.power_of_two_aligned_volume() (4) != config::global_config().num_chips() (1)"},
      {2, 1, BufferShape{tagged({ta("N", 2)}), tagged({ta("G", 2)}), tagged({ta("C", 64)}), {}, {}, 0},
       "self.cluster_shape.power_of_two_aligned_volume() (2) != config::global_config().num_clusters() (1)"},
      {2, 2, BufferShape{tagged({ta("N", 2)}), tagged({ta("G", 2)}), tagged({ta("C", 64)}), {}, {}, 0}, "ok"},
  };
  for (const Case& c : cases) {
    // The check takes no configuration argument and reads the global one, so this object has to
    // live until the call has returned.
    config::ScopedGlobalConfig scope(machine(c.chips, c.clusters, 64));
    EXPECT_EQ(outcome(buffer_shape::check_partitioning(c.shape)), c.outcome) << base::display_string(c.shape);
  }
}

TEST(BufferShapeChecks, ConfiguredPartsAndWrappedCheck) {
  struct Case {
    std::uint32_t chips, clusters;
    std::uint64_t slices;
    std::string outcome;
  };
  // The caller gives the partitioning, in-slice and tail parts, and the chip and cluster lists are
  // derived from the configuration: a Dummy axis of the configured count, or an empty list when
  // the count is 1. The built shape is then checked, so 32 partitions on 64 slices fail.
  const Case cases[] = {
      {1, 1, 64, "[] | [] | [C=64] | [H=2] | [W=32](32)"},
      {2, 1, 64, "[Dummy=2] | [] | [C=64] | [H=2] | [W=32](32)"},
      {2, 4, 64, "[Dummy=2] | [Dummy=4] | [C=64] | [H=2] | [W=32](32)"},
      {1, 1, 32, "[] | [] | [C=32] | [H=2] | [W=32](32)"},  // the wrapping report, its cause below
  };
  for (const Case& c : cases) {
    config::ScopedGlobalConfig scope(machine(c.chips, c.clusters, 64));
    const auto built = buffer_shape::with_configured_parts(tagged({ta("C", c.slices)}), tagged({ta("H", 2)}),
                                                           tagged({ta("W", 32)}), 32);
    EXPECT_EQ(built ? base::display_string(*built) : built.error().message(), c.outcome);
    if (!built) {
      // The message of the error shows the shape, and the reason is found in the long text. The
      // leading colons are needed because a plain testing would name npu::testing inside this
      // namespace.
      EXPECT_THAT(built.error().long_text(), ::testing::HasSubstr("invalid partitioning shape volume"));
    }
  }
}

TEST(BufferShapeChecks, BytesMergingAndSliceAxes) {
  // Seven 4-bit elements take 28 bits, which is raised to 4 whole bytes. Rounding happens on the
  // total, as rounding each element would give 7.
  const BufferShape seven{{}, {}, {}, tagged({ta("W", 7)}), {}, 0};
  EXPECT_EQ(buffer_shape::size_in_bytes(seven, element::ElementType::quantized(element::ElementKind::Int4, {}, {})), 4u);
  EXPECT_EQ(buffer_shape::size_in_bytes(seven, element::ElementType::plain(element::ElementKind::Float32)), 28u);

  // The in-slice C of stride 8 continues the tail C of stride 2 and size 4.
  const BufferShape mergeable{{}, {}, {}, tagged({TaggedAxis{ls("C", 8), 3}}), tagged({TaggedAxis{ls("C", 2), 4}}), 4};
  // The tail axis covers 2 x 4 = 8, exactly the stride of the in-slice axis, so both join into one
  // axis of stride 2 and size 4 x 3 = 12. It lands in the tail, leaving the slice empty. This is
  // allowed because the tail of 4 fills its alignment of 4 with no padding between the two.
  EXPECT_EQ(buffer_shape::merged(mergeable),
            (BufferShape{{}, {}, {}, {}, tagged({TaggedAxis{ls("C", 2), 12}}), 4}));
  // A tail volume that is no multiple of the alignment leaves the in-slice
  // part alone.
  BufferShape odd = mergeable;
  odd.tail_shape_alignment = 3;
  EXPECT_EQ(buffer_shape::merged(odd), odd);
  // The alignment is used as a divisor when testing for padding, so it must be nonzero before
  // merging.
  BufferShape zero = mergeable;
  zero.tail_shape_alignment = 0;
  EXPECT_EQ(panic_message([&] { buffer_shape::merge_axes(zero); }),
            "attempt to calculate the remainder with a divisor of zero");

  // In-slice [H 3] over the tail [W 5] aligned to 8.
  const BufferShape slice{{}, {}, tagged({ta("P", 4)}), tagged({ta("H", 3)}), tagged({ta("W", 5)}), 8};
  using axis::AxisSelector;
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  // Index 0 means the first axis inside the slice, H, and not the partitioning axis P. Its stride
  // is the aligned tail of 8, while the size reported for W further down stays the plain 5.
  EXPECT_EQ(*buffer_shape::slice_axis_size_and_stride(slice, AxisSelector::index(0)), (Pair{3, 8}));
  EXPECT_EQ(*buffer_shape::slice_axis_size_and_stride(slice, AxisSelector::tag(lbl("W"))), (Pair{5, 1}));
  // P exists in the shape but lies outside the slice, so it is refused with an error. The end
  // selector aborts instead.
  EXPECT_EQ(buffer_shape::slice_axis_size_and_stride(slice, AxisSelector::tag(lbl("P"))).error().message(),
            "invalid axis");
  EXPECT_NE(panic_message([&] { (void)buffer_shape::slice_axis_size_and_stride(slice, AxisSelector::end()); }), "");
}

TEST(BufferShapeChecks, InSliceEquivalenceAndAxesByLabel) {
  // [C 4] in one slice against [C/2 2, C 2] cut at the same points.
  const BufferShape a{{}, {}, {}, tagged({TaggedAxis{ls("C", 1), 4}, ta("H", 1)}), tagged({ta("W", 8)}), 8};
  const BufferShape b{{}, {}, {}, tagged({TaggedAxis{ls("C", 2), 2}, TaggedAxis{ls("C", 1), 2}}), tagged({ta("X", 8)}), 8};
  EXPECT_TRUE(*buffer_shape::is_in_slice_equivalent(a, b));
  // Raising H from 1 to 2 adds a real axis to the slice, which makes the answer false.
  const BufferShape c{{}, {}, {}, tagged({TaggedAxis{ls("C", 1), 4}, ta("H", 2)}), tagged({ta("W", 8)}), 8};
  EXPECT_FALSE(*buffer_shape::is_in_slice_equivalent(a, c));

  const BufferShape labelled{tagged({TaggedAxis{ls("C", 1), 2}}), {}, tagged({TaggedAxis{ls("C", 8), 4}}),
                             tagged({ta("H", 3)}), tagged({TaggedAxis{ls("C", 2), 4}}), 0};
  const auto by_label = buffer_shape::axes_by_label(labelled);
  ASSERT_EQ(by_label.size(), 2u);
  // Axes of C are collected from several lists and come out with the largest stride first, 8, 2,
  // 1, although the flat order of the lists gives 1, 8, 2.
  EXPECT_EQ(base::debug_string(by_label.at("C")), base::debug_string(std::vector<TaggedAxis>{
                                                       TaggedAxis{ls("C", 8), 4}, TaggedAxis{ls("C", 2), 4},
                                                       TaggedAxis{ls("C", 1), 2}}));
  // Grouping needs a label on the axis, so a dummy axis makes the call abort rather than being
  // left out.
  BufferShape unlabelled = labelled;
  unlabelled.tail_shape.inner.push_back(TaggedAxis{axis::AxisTag::dummy(), 2});
  EXPECT_NE(panic_message([&] { (void)buffer_shape::axes_by_label(unlabelled); }), "");
}

TEST(ProjectionShapeOps, AxesLayoutsAndLookups) {
  const auto p = testing::strided_parts_fixture<ProjectionShape>();
  // A buffer shape holds no strides, so the conversion keeps tags, sizes and the tail alignment
  // and drops the rest.
  EXPECT_EQ(projection_shape::to_buffer_shape(p),
            (BufferShape{tagged({ta("N", 2)}), tagged({ta("C", 4)}), tagged({ta("H", 3)}),
                         tagged({ta("W", 7), TaggedAxis{ls("C", 2), 2}}), tagged({ta("C/i", 8)}), 16}));
  // Canonical strides: the tail 1, in-slice over the aligned tail 16, then
  // powers of two from the slice (7 x 2 x 16 = 224): H 224, C 4 x 224, N 4 x 896.
  const StridedLayout layout = projection_shape::to_strided_layout(p);
  EXPECT_EQ(layout.sizes, (std::vector<std::uint64_t>{2, 4, 3, 7, 2, 8}));
  EXPECT_EQ(layout.strides, (std::vector<std::uint64_t>{3584, 896, 224, 32, 16, 1}));
  EXPECT_EQ(layout.offset, 0u);
  // These are the strides stored in the parts, unlike the recomputed ones above. The negative
  // stride of the fifth axis must come through unchanged.
  const StridedAxes own = projection_shape::to_strided_axes(p);
  EXPECT_EQ(own.base, 0);
  ASSERT_EQ(own.axes.size(), 6u);
  EXPECT_EQ(own.axes[4], (StridedAxis{ls("C", 2), 2, -8}));

  EXPECT_EQ(*projection_shape::in_slice_outer_axis(p), sa("W", 7, 16));
  // The error text includes the shape, so the expected message is formatted from the same emptied
  // copy.
  ProjectionShape empty = p;
  empty.in_slice_shape.axes.clear();
  EXPECT_EQ(projection_shape::in_slice_outer_axis(empty).error().message(),
            fmt::format("in-slice shape should have at least one axis (shape: {})", base::display_string(empty)));

  // The first partitioning axis of the label, whatever its stride.
  ProjectionShape split_h = p;
  // Both axes carry the label H, with strides 4 and 1 in their tags. The request for H with stride
  // 1 finds the outer axis first, so the tag in the answer differs from the tag asked for.
  split_h.partitioning_shape = part({StridedAxis{ls("H", 4), 2, 512}, StridedAxis{ls("H", 1), 4, 256}}, 0);
  EXPECT_EQ(*projection_shape::partitioning_axis_of(split_h, ls("H", 1)), (StridedAxis{ls("H", 4), 2, 512}));
  // Three bad requests are told apart: a tag stride other than 1 is an error, a label missing from
  // the partitioning part is another error, and a tag made by lbl aborts.
  EXPECT_EQ(projection_shape::partitioning_axis_of(split_h, ls("H", 2)).error().message(),
            fmt::format("inner axis tag should have stride 1(tag: {})", base::display_string(ls("H", 2))));
  EXPECT_EQ(projection_shape::partitioning_axis_of(split_h, ls("W", 1)).error().message(),
            fmt::format("shape should have outer axis at partitioning position (shape: {})",
                        base::display_string(split_h)));
  EXPECT_NE(panic_message([&] { (void)projection_shape::partitioning_axis_of(p, lbl("H")); }), "");

  EXPECT_EQ(axis_at(p, 5)->tag, lbl("C/i"));
  EXPECT_EQ(axis_at(p, 6), nullptr);
  auto q = p;
  axis_at_mut(q, 0)->size = 9;
  EXPECT_EQ(q.chip_shape.axes[0].size, 9u);
}

// Checking a projection replaces the strides of its parts with those found in the source: the
// in-slice W starts at 1 and ends at 3, the stride of W in the source.
TEST(ProjectionShapeOps, CheckProjectionRunsOnEveryPartAndStopsAtTheFirstFailure) {
  ProjectionShape p;
  p.in_slice_shape = part({StridedAxis{ls("W", 1), 4, 1}}, 0);
  const StridedShape source{{StridedAxis{ls("W", 1), 4, 3}, StridedAxis{ls("H", 1), 1, 100}}, 0};
  EXPECT_TRUE(projection_shape::check_projection(p, source));
  EXPECT_EQ(p.in_slice_shape.axes[0].stride, 1);  // the read-only check works on a copy
  ASSERT_TRUE(projection_shape::check_projection_in_place(p, source));
  EXPECT_EQ(p.in_slice_shape.axes[0].stride, 3);
  // A tail W_1 of 4 meets both source axes of W: the first failing part is
  // the report, the parts before it keep their new strides.
  ProjectionShape bad;
  bad.in_slice_shape = part({StridedAxis{ls("H", 1), 2, 0}}, 0);
  bad.tail_shape = part({StridedAxis{ls("W", 1), 4, 0}}, 0);
  // W is cut into 3 elements of stride 1 and 2 of stride 100. A tail axis of 4 runs past the first
  // cut, so no single stride describes it.
  const StridedShape source2{{StridedAxis{ls("W", 1), 3, 1}, StridedAxis{ls("W", 3), 2, 100},
                              StridedAxis{ls("H", 1), 2, 1000}},
                             3};
  const auto failed = projection_shape::check_projection_in_place(bad, source2);
  ASSERT_FALSE(failed);
  // Just the first 62 characters, the fixed sentence, are compared, so the test does not depend on
  // the details after it.
  EXPECT_EQ(failed.error().message().substr(0, 62), "Intersection of each axis with original shape should be unique");
  // The in-slice part comes before the tail and had already taken its stride of 1000 from H. A
  // failed in-place check therefore leaves the shape partly updated, and a caller who needs the
  // old strides must use the copying form.
  EXPECT_EQ(bad.in_slice_shape.axes[0].stride, 1000);
  // The source offset of 2^63 does not fit a signed 64-bit value, and this aborts instead of
  // returning an error.
  const StridedShape far{{StridedAxis{ls("W", 1), 4, 3}}, std::uint64_t{1} << 63};
  EXPECT_NE(panic_message([&] { (void)projection_shape::check_projection(p, far); }), "");
}

TEST(BufferStridedShapeOps, OffsetLayoutAndVolume) {
  BufferStridedShape one;
  one.in_slice_shape = part({sa("W", 4, 2)}, 3);
  EXPECT_EQ(buffer_strided_shape::offset(one), 3u);
  EXPECT_EQ(buffer_strided_shape::volume(one), 10u);  // 3 + 1 + 3 x 2
  EXPECT_EQ(buffer_strided_shape::to_strided_layout(one), (StridedLayout{{4}, {2}, 3}));
  EXPECT_EQ(*axis_at(one, 0), sa("W", 4, 2));
  EXPECT_EQ(axis_at(one, 1), nullptr);

  struct Case {
    std::string what;
    BufferStridedShape shape;
    std::string outcome;  // the volume or the report
  };
  const auto with_in_slice = [](std::vector<StridedAxis> axes, std::int64_t base) {
    BufferStridedShape s;
    s.in_slice_shape = part(std::move(axes), base);
    return s;
  };
  // The volume is the offset plus 1 plus (size - 1) x stride for each axis. With offset 1, strides
  // 2 and -1 give 1 + 1 + 6 - 1 = 7. Two steps of INT64_MAX plus 1 give 2^64 - 1, the largest
  // value that fits, and an offset of 1 more overflows. A stride of -2 ends at 1 - 6, below zero.
  const std::vector<Case> cases = {
      {"a negative stride inside the span", with_in_slice({sa("W", 4, 2), sa("C", 2, -1)}, 1), "7"},
      {"below zero", with_in_slice({sa("W", 4, -2)}, 0), "attempt to subtract with overflow"},
      {"the last value of 64 bits", with_in_slice({sa("W", 3, INT64_MAX)}, 0), "18446744073709551615"},
      {"beyond 64 bits", with_in_slice({sa("W", 3, INT64_MAX)}, 1), "attempt to add with overflow"},
      {"a size of 0 counts -1 spans", with_in_slice({sa("W", 0, 1)}, 5), "5"},
  };
  for (const Case& c : cases) {
    // The fallible form returns overflow as an error, so one table can hold both volumes and
    // reports.
    const auto v = buffer_strided_shape::try_volume(c.shape);
    EXPECT_EQ(v ? std::to_string(*v) : std::string(v.error().message()), c.outcome) << c.what;
  }
  // Through the Shape queries the report of a span beyond 64 bits is the
  // fallible volume's, and the plain volume aborts with it.
  const Shape wide(with_in_slice({sa("W", 3, INT64_MAX)}, 1));
  EXPECT_EQ(shape::try_volume(wide).error().message(), "attempt to add with overflow");
  EXPECT_EQ(panic_message([&] { (void)shape::volume(wide); }), "attempt to add with overflow");
  // The in-slice part holds the offset in these shapes. A base of 1 on the tail as well makes the
  // offset query abort.
  BufferStridedShape shifted = one;
  shifted.tail_shape.base = 1;
  EXPECT_NE(panic_message([&] { (void)buffer_strided_shape::offset(shifted); }), "");
  BufferStridedShape negative = one;
  negative.in_slice_shape.base = -1;
  EXPECT_EQ(panic_message([&] { (void)buffer_strided_shape::offset(negative); }), "assertion failed: offset >= 0");
}

// The MultiShape with the given in-slice axes over one partitioning axis of 4.
multishape::MultiShape lowered(std::vector<multishape::MultiShapeAxis> in_slice, std::uint64_t alignment) {
  using multishape::AxisClass;
  multishape::MultiShape m;
  // The single partitioning axis of 4 has to match the slice count of the active configuration, or
  // the conversion to a buffer shape fails its check.
  m.shape[AxisClass::Partitioning] = {
      multishape::MultiShapeAxis::axis(multishape::MultiShapeAxisKind::orig(), ls("P", 1), 0, 4)};
  m.shape[AxisClass::InSlice] = std::move(in_slice);
  m.tail_alignment = alignment;
  return m;
}

multishape::MultiShapeAxis plain(std::string_view label, std::uint64_t size) {
  return multishape::MultiShapeAxis::axis(multishape::MultiShapeAxisKind::orig(), ls(label, 1), 0, size);
}

TEST(MultiShapeToBufferShape, TailTakesInnermostAxesUpToTheAlignment) {
  // Four slices match the partitioning axis that lowered adds, so the rows differ in their
  // in-slice axes and alignment alone.
  config::ScopedGlobalConfig scope(machine(1, 1, 4));
  using multishape::MultiShapeAxis;
  struct Case {
    std::string what;
    multishape::MultiShape shape;
    std::string in_slice, tail;
  };
  // The leaves hold 5 x 2 = 10 elements and the padding adds 22, which makes a pack of 32.
  const auto padded = MultiShapeAxis::packdram(multishape::PackedSubShape{0, {plain("A", 5), plain("B", 2)}, 22});
  // Axes move to the tail from the innermost outward until their volume is a multiple of the
  // alignment. An alignment of 1 is met by the empty product, so nothing moves; for 8, B=6 is not
  // enough and 4 x 6 = 24 is. The padded pack of 32 meets 16, but its leaves of 10 fill just one
  // aligned block of 16, so a Dummy of 32 / 16 = 2 makes up the rest.
  const std::vector<Case> cases = {
      {"alignment 1 stops at once", lowered({plain("A", 3), plain("B", 8)}, 1), "[A_1=3, B_1=8]", "[]"},
      {"8 is a multiple of 8", lowered({plain("A", 3), plain("B", 8)}, 8), "[A_1=3]", "[B_1=8]"},
      {"6, then 24", lowered({plain("A", 4), plain("B", 6)}, 8), "[]", "[A_1=4, B_1=6]"},
      {"padded 32 over leaves of 10", lowered({padded}, 16), "[Dummy=2]", "[A_1=5, B_1=2]"},
      {"no in-slice axes", lowered({}, 4), "[]", "[]"},
  };
  for (const Case& c : cases) {
    const auto b = multi_shape::to_buffer_shape(c.shape);
    ASSERT_TRUE(b) << c.what << ": " << b.error().message();
    EXPECT_EQ(base::display_string(b->in_slice_shape), c.in_slice) << c.what;
    EXPECT_EQ(base::display_string(b->tail_shape), c.tail) << c.what;
    EXPECT_EQ(base::display_string(b->partitioning_shape), "[P_1=4]") << c.what;
    EXPECT_EQ(b->tail_shape_alignment, c.shape.tail_alignment) << c.what;
  }
  EXPECT_EQ(panic_message([&] { (void)multi_shape::to_buffer_shape(lowered({plain("A", 3)}, 0)); }),
            "attempt to calculate the remainder with a divisor of zero");
  // Alignment 0 aborts even with no in-slice axes to walk over.
  EXPECT_NE(panic_message([&] { (void)multi_shape::to_buffer_shape(lowered({}, 0)); }), "");
}

TEST(MultiShapeToBufferShape, AFailedCheckReportsTheBuiltShape) {
  // Eight slices against a partitioning axis of 4 make the final check fail after the shape has
  // been built.
  config::ScopedGlobalConfig scope(machine(1, 1, 8));
  const auto b = multi_shape::to_buffer_shape(lowered({plain("A", 8)}, 8));
  ASSERT_FALSE(b);
  const BufferShape built{{}, {}, tagged({TaggedAxis{ls("P", 1), 4}}), {}, tagged({TaggedAxis{ls("A", 1), 8}}), 8};
  // The outer message is the built shape and the reason sits one level down as the cause, so code
  // that prints the message alone does not show why it failed.
  EXPECT_EQ(b.error().message(), base::display_string(built));
  ASSERT_NE(b.error().cause(), nullptr);
  EXPECT_EQ(b.error().cause()->message(),
            "invalid partitioning shape volume: self.partitioning_volume() (4) != config::global_config().num_slices() (8)");
}

TEST(BufferShapeToMultiShape, LevelsPaddedToPowersOfTwoAndTheTailPacked) {
  using multishape::AxisClass;
  const BufferShape b{tagged({ta("N", 2)}), tagged({TaggedAxis{axis::AxisTag::none(), 1}, TaggedAxis{axis::AxisTag::none(), 2}}),
                      tagged({ta("H", 3)}), tagged({ta("W", 3)}), tagged({ta("C", 3), ta("X", 5)}), 8};
  {
    // One chip and one cluster are configured, so neither class appears in the result, although b
    // has a chip axis of 2 and a cluster axis of 2.
    config::ScopedGlobalConfig scope(machine(1, 1, 4));
    const auto m = multi_shape::from_buffer_shape(b);
    EXPECT_EQ(multishape::classes(m), (std::vector<AxisClass>{AxisClass::Partitioning, AxisClass::InSlice}));
    EXPECT_EQ(m.tail_alignment, 8u);
    const auto part = m.axes(AxisClass::Partitioning);
    ASSERT_EQ(part.size(), 1u);
    // Padding H from 3 to 4 makes it fill the four slices, and the valid size keeps the real 3.
    EXPECT_EQ(part[0].size(), 4u);
    EXPECT_EQ(part[0].valid_size(), 3u);
    const auto in_slice = m.axes(AxisClass::InSlice);
    // W stays a plain axis of 3 because in-slice sizes are not raised to powers of two. The two
    // tail axes are packed into one so that their shared padding has an axis to live in.
    ASSERT_EQ(in_slice.size(), 2u);
    EXPECT_EQ(in_slice[0].size(), 3u);
    EXPECT_EQ(in_slice[1].size(), 16u);  // 15 raised to 16
    EXPECT_EQ(in_slice[1].valid_size(), 15u);
  }
  {
    // The tail pack is padded to the aligned volume only: alignments 0 and
    // 15 leave 15 (3 x 5); a level axis of a power of two stays a plain axis.
    config::ScopedGlobalConfig scope(machine(1, 1, 4));
    // Alignment 0 asks for no rounding, and 15 is already the product of the tail sizes, so both
    // take the path without padding.
    for (std::uint64_t alignment : {0, 15}) {
      BufferShape unaligned = b;
      unaligned.partitioning_shape = tagged({ta("H", 4)});
      unaligned.tail_shape_alignment = alignment;
      const auto m = multi_shape::from_buffer_shape(unaligned);
      // Without padding the tail pack dissolves into its axes.
      EXPECT_EQ(multishape::class_volume(m, AxisClass::InSlice), 45u) << alignment;
      EXPECT_EQ(m.axes(AxisClass::InSlice).size(), 3u) << alignment;
      EXPECT_TRUE(m.axes(AxisClass::Partitioning)[0].is_axis()) << alignment;
    }
  }
  // The scopes above ended with their blocks, so this one alone sets the counts from here on. With
  // two chips and two clusters all four classes appear.
  config::ScopedGlobalConfig scope(machine(2, 2, 4));
  const auto m = buffer_shape_to_multi_shape(b, false);
  EXPECT_EQ(multishape::classes(m),
            (std::vector<AxisClass>{AxisClass::Chip, AxisClass::Cluster, AxisClass::Partitioning, AxisClass::InSlice}));
  // The cluster axes carry the tag none, yet the displayed result must contain a name for them.
  EXPECT_NE(base::display_string(m).find("anonymCL(1)"), std::string::npos) << base::display_string(m);
}

}  // namespace
}  // namespace npu::shape
