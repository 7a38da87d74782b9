// Split points: a common cut of the axes of several shapes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/split_points.hpp"
#include "npu/testing/panic.hpp"

namespace npu::shape {
namespace {

using namespace testing;

// Takes the stride before the size, the reverse of how a strided axis is printed: lsa("W", 2, 4)
// is W_2=4.
TaggedAxis lsa(std::string_view label, std::uint64_t stride, std::uint64_t size) {
  return TaggedAxis{ls(label, stride), size};
}

// Folds both outcomes into one string, the points joined by blanks or the error message, so a test
// can compare either directly.
std::string points_text(std::vector<TaggedAxis> axes) {
  auto r = split_points(axes);
  if (!r) return r.error().message();
  std::string out;
  for (auto p : *r) out += (out.empty() ? "" : " ") + std::to_string(p);
  return out;
}

// An axis contributes its stride and its stride times size: 1*8, 1*2 and 2*4 give 1, 2 and 8 once
// sorted and merged. Each point must divide the next, so 1, 4, 6 fails on 6 % 4. Size 0 adds a
// point 0, and the remainder by it panics instead of returning an error.
TEST(SplitPoints, PointsOfOneLabel) {
  const std::string fails = "Condition failed: `points.iter().tuple_windows().all(|(a, b)| b % a == 0)`";
  EXPECT_EQ(points_text({lsa("W", 1, 8), lsa("W", 1, 2), lsa("W", 2, 4)}), "1 2 8");
  EXPECT_EQ(points_text({lsa("W", 1, 4), lsa("W", 1, 6)}), fails);
  EXPECT_EQ(points_text({lsa("W", 4, 1)}), "4");  // size 1: one point
  EXPECT_EQ(points_text({ta("W", 3)}), "1 3");     // a plain label counts stride 1
  EXPECT_EQ(npu::testing::panic_message([] { (void)split_points(std::vector{lsa("W", 1, 0), lsa("W", 1, 2)}); }),
            "attempt to calculate the remainder with a divisor of zero");
}

// Fills only the partitioning and in-slice parts and sets alignment 1, so the expected texts show
// little besides the cut axes.
BufferShape in_slice_only(std::vector<TaggedAxis> partitioning, std::vector<TaggedAxis> in_slice) {
  return BufferShape{{}, {}, tagged(std::move(partitioning)), tagged(std::move(in_slice)), {}, 1};
}

TEST(SplitPoints, CommonCutOfTwoBufferShapes) {
  BufferShape a = in_slice_only({ta("H", 2)}, {lsa("W", 1, 8)});
  BufferShape b = in_slice_only({lsa("W", 2, 4)}, {lsa("W", 1, 2), TaggedAxis{AxisTag::broadcast(), 3}});
  // The wrappers work on a and b themselves, as the checks below read the cut axes from there, so
  // both must outlive the call.
  SplittableBufferShape sa_(a), sb(b);
  std::vector<SplittableShape*> shapes{&sa_, &sb};
  // The plan W_1=2, W_2=4: both shapes now cut W at 2 and 8 (the pieces of
  // size 1 the cuts leave stay); H, named once, and the broadcast axis keep.
  ASSERT_TRUE(split_shapes_at_common_points(shapes));
  EXPECT_EQ(base::display_string(a), "[] | [] | [H=2] | [W_8=1, W_2=1, W_2=4, W_1=1, W_1=2] | [](1)");
  EXPECT_EQ(base::display_string(b), "[] | [] | [W_8=1, W_2=1, W_2=4] | [W_2=1, W_1=1, W_1=2, Broadcast=3] | [](1)");

  // Labels left alone take no part: H of stride 1 size 3 against 2 would fail.
  BufferShape c = in_slice_only({ta("H", 3)}, {});
  BufferShape d = in_slice_only({ta("H", 2)}, {});
  SplittableBufferShape sc(c), sd(d);
  std::vector<SplittableShape*> pair{&sc, &sd};
  EXPECT_FALSE(split_shapes_at_common_points(pair));
  const std::vector<std::string_view> excluded{"H"};
  EXPECT_TRUE(split_shapes_at_common_points(pair, excluded));
}

// The order matches the parts in the printed form, from the chip axis N to the tail axis C_2.
TEST(SplitPoints, BufferShapeAxesRunChipToTail) {
  std::string names;
  for (const auto& a : buffer_fixture().all_axes()) names += base::display_string(a.tag) + " ";
  EXPECT_EQ(names, "N C H C/i W C_2 ");
}

// H alone could be cut, as its points 1, 3, 6 divide in turn, but W has 1, 4, 6. Every label must
// therefore be checked before the first shape is changed, or a failed call would leave H already
// cut.
TEST(SplitPoints, FailingLabelChangesNoShape) {
  BufferShape a = in_slice_only({ta("H", 3)}, {lsa("W", 1, 4)});
  BufferShape b = in_slice_only({lsa("H", 1, 6)}, {lsa("W", 1, 6)});
  const BufferShape a0 = a, b0 = b;
  SplittableBufferShape sa_(a), sb(b);
  std::vector<SplittableShape*> shapes{&sa_, &sb};
  const auto r = split_shapes_at_common_points(shapes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Condition failed: `points.iter().tuple_windows().all(|(a, b)| b % a == 0)`");
  EXPECT_EQ(a, a0);
  EXPECT_EQ(b, b0);
}

}  // namespace
}  // namespace npu::shape
