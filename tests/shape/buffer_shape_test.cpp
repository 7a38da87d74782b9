#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/shape/shape.hpp"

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

}  // namespace
}  // namespace npu::shape
