/*
 * Checks how a strided walk over a source shape becomes a target buffer shape and, on lowering, a
 * list of byte axes. The cases start from one helper that fixes the source shape and varies only
 * the slice count, projection and alignment. The target shape is computed on request and checked
 * against the slice count of the installed chip config, so tests that ask for it install one
 * first. The remaining tests cover the stored and debug forms, and which projections count as
 * contiguous.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/tu_ops/sequencer.hpp"

namespace npu::tu_ops {
namespace {

using axis::AxisSelector;
using axis::AxisTag;
using axis::StridedAxis;
using axis::TaggedAxis;
using config::ChipId;
using config::embedded_config;
using ::testing::HasSubstr;

AxisTag tag(std::string_view label) { return AxisTag::from_label_text(label); }

// A sequencer over a region of `slices` slices, walking `sizes` with
// `strides` (outermost first), the axes tagged "a", "b", ...
Sequencer sequencer(std::uint64_t slices, const std::vector<std::uint64_t>& sizes,
                    const std::vector<std::int64_t>& strides, std::uint64_t alignment) {
  Sequencer s;
  s.source_shape.partitioning_shape.inner = {TaggedAxis{tag("p"), slices}};
  s.source_shape.tail_shape.inner = {TaggedAxis{tag("t"), 64}};
  s.source_shape.tail_shape_alignment = 8;
  s.element_type = element::ElementType::plain(element::ElementKind::RawInt8);
  // The letter follows the position, so axis 0 is "a" and axis 2 is "c". strides needs at least as
  // many entries as sizes, because the index is not checked.
  for (std::size_t i = 0; i < sizes.size(); ++i)
    s.projection.axes.push_back(StridedAxis{tag(std::string(1, static_cast<char>('a' + i))), sizes[i], strides[i]});
  s.target_tail_shape_alignment = alignment;
  return s;
}

// Keeps the sizes and drops the tags, so the expected shapes can be written as plain numbers.
std::vector<std::uint64_t> sizes(const shape::TaggedShape& shape) {
  std::vector<std::uint64_t> out;
  for (const TaggedAxis& a : shape.inner) out.push_back(a.size);
  return out;
}

TEST(Sequencer, TargetShapeSplitsTheProjectionAtTheAlignment) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::vector<std::int64_t> strides;
    std::uint64_t alignment;
    std::vector<std::uint64_t> in_slice, tail;
  };
  // The tail is gathered from the innermost axis outward and ends before the first stride that is
  // a multiple of the alignment. With strides 6, 2, 1 and alignment 2, axis c (stride 1) is taken
  // and b (stride 2) ends it, leaving {4, 3} in the slice. At alignment 8 neither 2 nor 6 is a
  // multiple, so the whole walk is tail.
  const Case cases[] = {
      {{4, 3, 2}, {6, 2, 1}, 8, {}, {4, 3, 2}},    // no outer stride is a multiple of 8
      {{4, 3, 2}, {6, 2, 1}, 2, {4, 3}, {2}},      // the stride 2 stops the tail
      {{4, 3, 2}, {6, 2, 2}, 2, {4, 3, 2}, {}},    // an innermost stride other than 1
      {{}, {}, 4, {}, {}},
  };
  for (const Case& c : cases) {
    const auto target = sequencer(64, c.sizes, c.strides, c.alignment).target_shape();
    ASSERT_TRUE(target) << target.error().long_text();
    EXPECT_EQ(sizes(target->in_slice_shape), c.in_slice) << c.alignment;
    EXPECT_EQ(sizes(target->tail_shape), c.tail) << c.alignment;
    EXPECT_EQ(target->tail_shape_alignment, c.alignment);
    EXPECT_EQ(sizes(target->partitioning_shape), (std::vector<std::uint64_t>{64}));
  }
}

TEST(Sequencer, TargetShapeChecksThePartitioningOfEachChip) {
  const Sequencer s = sequencer(64, {4, 3, 2}, {6, 2, 1}, 8);
  {
    // The inner braces end this config before the next is installed. The same sequencer then fails
    // only because the slice count changed.
    config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
    EXPECT_TRUE(s.target_shape());
  }
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind4pe));
  const auto target = s.target_shape();
  ASSERT_FALSE(target);
  // The error's own message is the shape that was built, so it is rebuilt by hand here; the reason
  // for the refusal sits in the cause.
  shape::BufferShape built = s.source_shape;
  built.in_slice_shape = {};
  built.tail_shape.inner = {TaggedAxis{tag("a"), 4}, TaggedAxis{tag("b"), 3}, TaggedAxis{tag("c"), 2}};
  built.tail_shape_alignment = 8;
  EXPECT_EQ(target.error().message(), base::display_string(built));
  ASSERT_NE(target.error().cause(), nullptr);
  EXPECT_EQ(target.error().cause()->message(),
            "invalid partitioning shape volume: self.partitioning_volume() (64) != "
            "config::global_config().num_slices() (256)");
  // Printing a sequencer whose target shape fails still works and shows the error in place of the
  // shape.
  EXPECT_THAT(base::debug_string(s), HasSubstr("target_shape: Err("));

  // 256 slices match this chip, so the zero alignment is what fails here and not the partitioning.
  const auto zero = sequencer(256, {4}, {1}, 0).target_shape();
  ASSERT_FALSE(zero);
  EXPECT_THAT(zero.error().message(), HasSubstr("must not be 0"));
}

TEST(Sequencer, RoundTripsAndPrintsTheComputedTargetShape) {
  config::ScopedGlobalConfig scope(embedded_config(ChipId::Sarovind));
  const Sequencer s = sequencer(64, {4, 3, 2}, {6, 2, 1}, 2);
  const std::string json = base::to_json(s);
  auto back = base::from_json<Sequencer>(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(base::to_json(*back), json);
  EXPECT_THAT(json, ::testing::StartsWith(R"({"source_shape":)"));
  // The closing brace shows that the alignment is the last stored key. The debug form orders its
  // fields differently and puts the projection after it.
  EXPECT_THAT(json, HasSubstr(R"("target_tail_shape_alignment":2})"));

  const std::string debug = base::debug_string(s);
  const auto at = [&](std::string_view key) { return debug.find(key); };
  EXPECT_EQ(debug.rfind("Sequencer { source_shape: ", 0), 0u) << debug;
  EXPECT_LT(at("element_type: "), at("target_shape: "));
  EXPECT_LT(at("target_shape: "), at("target_tail_shape_alignment: "));
  EXPECT_LT(at("target_tail_shape_alignment: "), at("projection: "));
  // The printed shape must equal a fresh computation, which needs the config above to be still in
  // scope.
  EXPECT_THAT(debug, HasSubstr("target_shape: " + base::debug_string(*s.target_shape())));

  // An empty object reports the four missing keys in one message.
  const std::string missing = base::from_json<Sequencer>("{}").error().message();
  for (const char* key : {"source_shape", "element_type", "projection", "target_tail_shape_alignment"})
    EXPECT_THAT(missing, HasSubstr(std::string(key) + ": missing field"));
  EXPECT_THAT(base::from_json<Sequencer>("[]").error().message(), HasSubstr("object"));
}

// Writes each axis as tag:size/stride with a space after it, so the expected texts end in a space.
// An axis without a tag prints as None.
std::string axes_text(const LoweredSequencer& lowered) {
  std::string out;
  for (const StridedAxis& a : lowered.axes) out += fmt::format("{}:{}/{} ", base::display_string(a.tag), a.size, a.stride);
  return out;
}

TEST(Sequencer, LowersTheProjectionToByteAxes) {
  using element::ElementKind;
  using element::ElementType;
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::vector<std::int64_t> strides;
    std::int64_t base;
    ElementKind kind;
    std::vector<AxisSelector> keep;
    std::uint64_t alignment;
    std::string axes;
    std::int64_t lowered_base;
    std::uint64_t merged;
  };
  const AxisSelector keep_b = AxisSelector::tag(tag("b"));
  // Sizes and strides turn into bytes through the element width. With Float32 and alignment 4,
  // stride 2 becomes 8, the 4 padding elements become 16 bytes and base 5 becomes 20. With 4-bit
  // elements, base -3 is -1.5 bytes and gives -1. The merged count covers the axes folded into the
  // innermost run: 2 for the dense 3 x 2 tail, 1 where keeping b leaves only c there.
  const Case cases[] = {
      // a dense tail of volume 6 padded to 8 elements
      {{3, 2}, {2, 1}, 0, ElementKind::RawInt8, {}, 4, "None:8/1 ", 0, 2},
      {{3, 2}, {2, 1}, 0, ElementKind::Float32, {}, 4, "None:32/1 ", 0, 2},
      // an empty tail gives exactly one alignment of elements
      {{4}, {2}, 5, ElementKind::Float32, {}, 4, "a:4/8 None:16/1 ", 20, 0},
      // a negative base of 4-bit elements rounds toward zero
      {{4}, {2}, -3, ElementKind::RawInt4, {}, 4, "a:4/1 None:2/1 ", -1, 0},
      // a kept tail axis keeps its tag and splits the merging
      {{4, 3, 2}, {6, 2, 1}, 0, ElementKind::RawInt8, {keep_b}, 8, "None:4/6 b:3/2 None:2/1 ", 0, 1},
      // a kept axis outside the tail leaves the tail whole
      {{4, 3, 2}, {6, 2, 1}, 0, ElementKind::RawInt8, {AxisSelector::index(0)}, 2, "a:4/6 b:3/2 None:2/1 ", 0, 1},
  };
  for (const Case& c : cases) {
    // The sequencer's own alignment stays 1 while lower() gets the case's value, so the results
    // show that lowering goes by its argument.
    Sequencer s = sequencer(64, c.sizes, c.strides, 1);
    s.projection.base = c.base;
    s.element_type = ElementType::plain(c.kind);
    const auto lowered = s.lower(c.keep, c.alignment);
    ASSERT_TRUE(lowered) << lowered.error().message();
    EXPECT_EQ(axes_text(*lowered), c.axes);
    EXPECT_EQ(lowered->base, c.lowered_base) << c.axes;
    EXPECT_EQ(lowered->merged_axis_count, c.merged) << c.axes;
  }

  const Sequencer s = sequencer(64, {4, 3, 2}, {6, 2, 1}, 1);
  const AxisSelector unknown[] = {AxisSelector::tag(tag("z"))};
  EXPECT_THAT(s.lower(unknown, 8).error().message(), HasSubstr("names no axis of the projection"));
  EXPECT_THAT(s.lower({}, 0).error().message(), HasSubstr("must not be 0"));
}

// Leading axes of size 1 may have any stride, as 99 and 7 do here. One between larger axes may
// not: stride 5 between 4/8 and 8/1 makes the projection non-contiguous, although the walk still
// covers elements 0 to 31 without a gap. An empty projection counts as contiguous.
TEST(Sequencer, ContiguousProjections) {
  EXPECT_TRUE(sequencer(64, {1, 1, 4, 8}, {99, 7, 8, 1}, 1).has_contiguous_projection());
  EXPECT_FALSE(sequencer(64, {4, 1, 8}, {8, 5, 1}, 1).has_contiguous_projection());
  EXPECT_TRUE(sequencer(64, {}, {}, 1).has_contiguous_projection());
  EXPECT_TRUE(sequencer(64, {1, 1}, {3, 9}, 1).has_contiguous_projection());
}

}  // namespace
}  // namespace npu::tu_ops
