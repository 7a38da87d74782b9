#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/shape.hpp"
#include "npu/testing/panic.hpp"

namespace npu::shape {
namespace {

BufferShape with_tail(std::vector<TaggedAxis> tail, std::uint64_t alignment) {
  BufferShape s;
  s.tail_shape = TaggedShape{std::move(tail)};
  s.tail_shape_alignment = alignment;
  return s;
}

TaggedAxis axis_of(std::uint64_t size) { return TaggedAxis{axis::AxisTag::label_stride_of("W", 1), size}; }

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

TEST(BufferShapeScale, ScaleDownDividesTheTailOrFailsUnchanged) {
  struct Case {
    BufferShape shape;
    std::uint64_t factor;
    bool allow_ceil;
    std::string error;  // empty: succeeds
    std::uint64_t last_size;
    std::uint64_t alignment;
  };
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
    BufferShape s = c.shape;
    auto r = s.scale_down(c.factor, c.allow_ceil);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << base::debug_string(c.shape);
    if (!c.shape.tail_shape.inner.empty()) {
      EXPECT_EQ(s.tail_shape.inner.back().size, c.last_size);
    }
    EXPECT_EQ(s.tail_shape_alignment, c.alignment);
  }
}

TEST(BufferShapeScale, ScaleUpMultipliesOrAddsTheTailAxis) {
  BufferShape s = with_tail({axis_of(3)}, 8);
  s.scale_up(2);
  EXPECT_EQ(s.tail_shape.inner.back().size, 6u);
  EXPECT_EQ(s.tail_shape_alignment, 16u);
  BufferShape empty = with_tail({}, 4);
  empty.scale_up(2);
  ASSERT_EQ(empty.tail_shape.inner.size(), 1u);
  EXPECT_EQ(empty.tail_shape.inner[0], (TaggedAxis{axis::AxisTag::label_stride_of("last", 1), 2}));
  EXPECT_EQ(empty.tail_shape_alignment, 8u);
}

// ---------------------------------------------------------------------------
// Flat axis access and in-slice layouts.

using npu::testing::panic_message;
using testing::ta;
using testing::tagged;
using Sizes = std::vector<std::uint64_t>;

TaggedShape sized(const Sizes& sizes, const char* label = "X") {
  TaggedShape out;
  for (std::uint64_t s : sizes) out.inner.push_back(testing::ta(label, s));
  return out;
}

BufferShape buffer(const Sizes& chip, const Sizes& cluster, const Sizes& partitioning, const Sizes& in_slice,
                   const Sizes& tail, std::uint64_t alignment) {
  return BufferShape{sized(chip, "N"), sized(cluster, "G"), sized(partitioning, "H"), sized(in_slice, "C"),
                     sized(tail, "W"), alignment};
}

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

TEST(BufferShapeAxes, FlatPositionsRunAcrossTheFiveLists) {
  BufferShape s{tagged({ta("N", 2)}), {}, tagged({ta("H", 3), ta("P", 4)}),
                tagged({ta("C", 5), ta("D", 6), ta("E", 7)}),
                tagged({ta("W", 8)}), 8};
  EXPECT_EQ(buffer_shape::num_axes(s), 7u);
  const char* labels[] = {"N", "H", "P", "C", "D", "E", "W"};
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_NE(buffer_shape::axis(s, i), nullptr) << i;
    EXPECT_EQ(buffer_shape::axis(s, i)->tag, testing::lbl(labels[i]));
    EXPECT_EQ(&buffer_shape::axis_or_abort(s, i), buffer_shape::axis(s, i));
  }
  EXPECT_EQ(buffer_shape::axis(s, 3), &s.in_slice_shape.inner[0]);
  EXPECT_EQ(buffer_shape::axis(s, 7), nullptr);
  EXPECT_EQ(buffer_shape::axis_mut(s, 7), nullptr);
  buffer_shape::axis_mut(s, 6)->size = 9;
  EXPECT_EQ(s.tail_shape.inner[0].size, 9u);
  EXPECT_EQ(panic_message([&] { (void)buffer_shape::axis_or_abort(s, 7); }),
            "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(buffer_shape::num_axes(BufferShape{}), 0u);
}

TEST(BufferShapeAxes, SliceMajorAxisIsTheFirstNonTrivialAxisInsideASlice) {
  EXPECT_EQ(buffer_shape::slice_major_axis_index(buffer({2}, {2}, {4}, {1, 1}, {1, 4}, 1)), 6u);
  EXPECT_EQ(buffer_shape::slice_major_axis_index(buffer({2}, {2}, {4}, {1, 1}, {1, 1}, 1)), 7u);
  EXPECT_EQ(buffer_shape::slice_major_axis_index(buffer({}, {}, {4}, {3}, {4}, 1)), 1u);
  EXPECT_EQ(buffer_shape::slice_major_axis_index(BufferShape{}), 0u);
}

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
  const Case cases[] = {{{2, 3}, 4, 8}, {{2, 3}, 0, 6}, {{}, 4, 4}, {{}, 0, 1}, {{8}, 8, 8}, {{0}, 4, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(buffer_shape::aligned_tail_volume(buffer({}, {}, {}, {}, c.tail, c.alignment)), c.volume)
        << c.alignment;
  EXPECT_EQ(panic_message([] {
              (void)buffer_shape::aligned_tail_volume(buffer({}, {}, {}, {}, {std::uint64_t{1} << 63, 2}, 0));
            }),
            "attempt to multiply with overflow");
  EXPECT_EQ(panic_message([] {
              (void)buffer_shape::aligned_tail_volume(buffer({}, {}, {}, {}, {~std::uint64_t{0}}, 2));
            }),
            "attempt to multiply with overflow");
}

TEST(BufferShapeLayout, InSliceStridesStepOverAlignedTails) {
  const StridedShape s = buffer_shape::in_slice_strided_shape(buffer({2}, {}, {4}, {2, 3}, {5}, 8));
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(sizes_of(s.axes), (Sizes{2, 3, 5}));
  EXPECT_EQ(strides_of(s.axes), (std::vector<std::int64_t>{24, 8, 1}));
  EXPECT_EQ(s.axes[0].tag, testing::lbl("C"));
  EXPECT_EQ(s.axes[2].tag, testing::lbl("W"));

  const StridedShape no_tail = buffer_shape::in_slice_strided_shape(buffer({}, {}, {}, {3, 2}, {}, 16));
  EXPECT_EQ(strides_of(no_tail.axes), (std::vector<std::int64_t>{32, 16}));
  EXPECT_EQ(panic_message([] { (void)buffer_shape::in_slice_strided_shape(buffer({}, {}, {}, {2}, {5}, 0)); }),
            "attempt to divide by zero");
  EXPECT_EQ(panic_message([] {
              (void)buffer_shape::in_slice_strided_shape(buffer({}, {}, {}, {2, 2}, {std::uint64_t{1} << 62}, 1));
            }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

TEST(BufferShapeLayout, CanonicalStridesChainFromTheTailOutward) {
  const BufferShape s = buffer({}, {}, {3}, {2, 3}, {5}, 8);
  const ProjectionShape p = buffer_shape::component_shapes(s);
  EXPECT_EQ(strides_of(p.tail_shape.axes), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(strides_of(p.in_slice_shape.axes), (std::vector<std::int64_t>{24, 8}));
  EXPECT_EQ(strides_of(p.partitioning_shape.axes), (std::vector<std::int64_t>{48}));
  EXPECT_EQ(p.tail_shape_alignment, 8u);
  EXPECT_EQ(p.in_slice_shape.axes[0].tag, testing::lbl("C"));
  EXPECT_EQ(buffer_shape::into_component_shapes(BufferShape(s)), p);

  // Outside a slice each size counts as the power of two above it.
  const BufferShape wide = buffer({2}, {0, 1}, {5, 3}, {2, 3}, {5}, 8);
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
  EXPECT_EQ(panic_message([] {
              (void)buffer_shape::component_shapes(buffer({2, (std::uint64_t{1} << 62) + 1, 3}, {}, {}, {}, {}, 0));
            }),
            "attempt to multiply with overflow");
}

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
  const Case cases[] = {
      {{ta("C", 4)}, {ta("W", 8)}, 8, 32, {}, {ta("C", 4), ta("W", 8)}},
      {{ta("C", 4)}, {ta("W", 8)}, 8, 8, {ta("C", 4)}, {ta("W", 8)}},
      {{ta("C", 4)}, {ta("W", 6)}, 8, 2, {ta("C", 4)}, {ta("W", 6)}},
      {{}, {ta("C", 4), ta("W", 8)}, 32, 8, {ta("C", 4)}, {ta("W", 8)}},
      {{ta("N", 2), ta("C", 4)}, {ta("W", 8)}, 8, 16, {ta("N", 2)}, {ta("C", 4), ta("W", 8)}},
  };
  for (const auto& c : cases) {
    BufferShape s{tagged({ta("H", 4)}), {}, {}, tagged(c.in_slice), tagged(c.tail), c.alignment};
    buffer_shape::realign_tail(s, c.new_alignment);
    const BufferShape expected{tagged({ta("H", 4)}), {}, {}, tagged(c.in_slice_after), tagged(c.tail_after),
                               c.new_alignment};
    EXPECT_EQ(s, expected) << base::debug_string(s);
    buffer_shape::realign_tail(s, c.new_alignment);
    EXPECT_EQ(s, expected) << "again: " << base::debug_string(s);
  }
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
  const StridedAxes axes = buffer_shape::to_axes(s);
  EXPECT_EQ(axes.base, 0);
  EXPECT_EQ(sizes_of(axes.axes), (Sizes{5, 3, 2, 3, 5}));
  EXPECT_EQ(strides_of(axes.axes), (std::vector<std::int64_t>{144, 48, 24, 8, 1}));
  EXPECT_EQ(axes.axes[0].tag, testing::lbl("H"));
  EXPECT_EQ(buffer_shape::leading_parts_sizes(buffer({2}, {4}, {5, 3}, {2}, {5}, 8)), (Sizes{2, 4, 5, 3}));
  EXPECT_TRUE(buffer_shape::to_axes(BufferShape{}).axes.empty());

  struct Case {
    BufferShape shape;
    Sizes sizes, dims;
  };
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
  SplitShape s{sized({2}, "S"), buffer({}, {}, {4}, {3}, {5}, 8)};
  // As a buffer shape the split axes come after the partitioning axes.
  const BufferShape with = split_shape::to_buffer_shape(s, true);
  EXPECT_EQ(buffer_shape::dims(with), (Sizes{4, 2, 3, 5}));
  EXPECT_EQ(buffer_shape::sizes(with), (Sizes{4, 2, 3, 8}));
  EXPECT_EQ(split_shape::to_buffer_shape(s, false), s.inner);
  // As strided axes they come first, striding over the whole aligned buffer.
  const std::vector<StridedAxis> axes = split_shape::strided_axes(s);
  EXPECT_EQ(sizes_of(axes), (Sizes{2, 4, 3, 5}));
  EXPECT_EQ(strides_of(axes), (std::vector<std::int64_t>{96, 24, 8, 1}));
  EXPECT_EQ(axes[0].tag, testing::lbl("S"));
  EXPECT_EQ(split_shape::to_strided_layout(s), (StridedLayout{{2, 4, 3, 5}, {96, 24, 8, 1}, 0}));
  SplitShape two{sized({3, 2}, "S"), buffer({}, {}, {}, {}, {5}, 8)};
  EXPECT_EQ(strides_of(split_shape::strided_axes(two)), (std::vector<std::int64_t>{16, 8, 1}));
  // A stride beyond the signed range aborts.
  SplitShape huge{sized({2, 2}, "S"), buffer({}, {}, {}, {}, {std::uint64_t{1} << 63}, 1)};
  EXPECT_EQ(panic_message([&] { (void)split_shape::strided_axes(huge); }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

}  // namespace
}  // namespace npu::shape
