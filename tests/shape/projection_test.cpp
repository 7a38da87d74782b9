// The projection of a stream MultiShape onto a RAM MultiShape, the strided
// layout of a MultiShape and the strided shape built on the projection.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../multishape/helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/projection.hpp"
#include "npu/shape/queries.hpp"
#include "npu/testing/panic.hpp"

namespace npu::shape {
namespace {

using multishape::AxisClass;
using multishape::MultiShapeAxis;
using multishape::MultiShapeAxisKind;
using multishape::testing::ax;
using multishape::testing::pack;
using multishape::testing::unslide;
using npu::testing::panic_message;

// A shape of one class holding the axes as given (no normalisation).
MultiShape one_class(std::vector<MultiShapeAxis> axes, AxisClass cls = AxisClass::InSlice) {
  // Axes are listed outermost first: in `{H 2, W 4}` W has stride 1 and H stride 4. The order
  // given therefore decides the steps the tests expect.
  MultiShape s;
  s.shape[cls] = std::move(axes);
  s.tail_alignment = 1;
  return s;
}

// The label `t` does not surface in a projection: a stream axis built here prints as `#_1` and
// walks with step 0.
MultiShapeAxis tile(std::uint64_t size) {
  return MultiShapeAxis::axis(MultiShapeAxisKind::tile(), AxisTag::label_stride_of("t", 1), 0, size);
}

// Padding only, of n positions.
MultiShapeAxis padding(std::uint64_t n) { return MultiShapeAxis::padding_axis(n); }

// Folds success and failure into one string, so a single comparison covers both. A projection
// reads `base:[key_stride=size:step, ...]`, where the step counts RAM positions: `3:[H_1=2:8]`
// starts at 3 and moves 8 positions for each H.
std::string text(const base::Result<StridedAxes>& r) {
  return r ? base::display_string(*r) : "Err(" + r.error().message() + ")";
}

// The stride boundary is fixed at 1 here; the tests that need another boundary go through
// `write_projection` or `ProjectionOptions::create` directly.
ProjectionOptions options_over(const MultiShape& ram, const MultiShape& stream, bool is_write, bool exclude_rpad) {
  return ProjectionOptions::create(ram, stream, is_write, 1, exclude_rpad);
}

// The fields left unset show their defaults in the expected text: `None`, `false` and 0.
// Projection errors embed this same form, so a change to it also breaks the error texts compared
// further down.
TEST(AccessInfo, DebugFormNamesTheFieldsInOrder) {
  AccessInfo info;
  info.orig_axis = "W";
  info.stride = 2;
  info.valid_size = 4;
  info.axis_class_stride = 8;
  info.axis_class = AxisClass::InSlice;
  EXPECT_EQ(base::debug_string(info),
            "AccessInfo { orig_axis: Some(\"W\"), named_dummy_axis: None, is_tile: false, stride: 2, offset: 0, "
            "lpad: 0, valid_size: 4, rpad: 0, axis_class_stride: 8, axis_class: InSlice, sparse_axis: None }");
}

// The stride of the partitioning class is the number of in-slice positions beneath it: 4 * 8 = 32
// when the tile counts, and 8 when the configuration gives the tile no stride.
TEST(ProjectionOptions, RamClassStridesLeaveTilesOutUnderTileAsStrideZero) {
  MultiShape ram;
  ram.shape[AxisClass::Partitioning] = {ax("N", 1, 2)};
  ram.shape[AxisClass::InSlice] = {tile(4), ax("C", 1, 8)};
  const MultiShape stream = one_class({ax("C", 1, 8)});
  // The trailing arguments are positional: writing, a stride boundary of 16, right padding
  // excluded. Each is read back below, so swapped parameters would show.
  ProjectionOptions plain = ProjectionOptions::create(ram, stream, true, 16, true);
  EXPECT_EQ(plain.ram_class_strides,
            (std::vector<std::pair<AxisClass, std::uint64_t>>{{AxisClass::Partitioning, 32}, {AxisClass::InSlice, 1}}));
  EXPECT_EQ(plain.stream_classes, std::vector<AxisClass>{AxisClass::InSlice});
  EXPECT_TRUE(plain.is_write && plain.exclude_rpad && !plain.keep_class && !plain.refresh_packing);
  EXPECT_EQ(plain.stride_boundary, 16U);
  EXPECT_FALSE(plain.ram_tile_as_stride_zero);

  // Set on the RAM shape alone, which is why the RAM flag turns true below while the stream flag
  // stays false.
  ram.calculation_buffer_config = multishape::CalculationBufferConfig::TileAsStrideZero;
  ProjectionOptions tiled = ProjectionOptions::create(ram, stream, false, 1, false);
  EXPECT_EQ(tiled.ram_class_strides,
            (std::vector<std::pair<AxisClass, std::uint64_t>>{{AxisClass::Partitioning, 8}, {AxisClass::InSlice, 1}}));
  EXPECT_TRUE(tiled.ram_tile_as_stride_zero);
  EXPECT_FALSE(tiled.stream_tile_as_stride_zero);
}

TEST(AccessInfos, RamPacksGiveTheirCombinedRecordBeforeTheirAxes) {
  // The pack takes 1 + 2 * 4 + 1 = 10 positions, which becomes the class stride of H outside it.
  // Inside, C steps over the 4 positions of W.
  const MultiShape ram = one_class({ax("H", 1, 2), pack(1, {ax("C", 1, 2), ax("W", 1, 4)}, 1)});
  const std::vector<std::pair<AxisClass, std::uint64_t>> strides{{AxisClass::InSlice, 1}};
  const std::vector<AxisClass> classes{AxisClass::InSlice};
  // Passing class strides asks for the RAM reading, in which a pack yields its combined record and
  // then one record per inner axis. `std::nullopt` further down asks for the stream reading.
  auto list = multi_shape::access_infos(ram, classes, strides, false);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::pair<std::string, std::uint64_t>> seen;  // (label, axis class stride)
  // A record without an original axis appears as `-`, so the list can be built without assuming
  // that the pack's own record has a label.
  for (const AccessInfo& i : list->infos) seen.emplace_back(i.orig_axis.value_or("-"), i.axis_class_stride);
  ASSERT_EQ(seen.size(), 4U);
  // H outside the pack of 1 + 8 + 1 positions; the pack's own record, then
  // its axes.
  EXPECT_EQ(seen[0], (std::pair<std::string, std::uint64_t>{"H", 10}));
  EXPECT_EQ(seen[1].second, 1U);
  EXPECT_EQ(seen[2], (std::pair<std::string, std::uint64_t>{"C", 4}));
  EXPECT_EQ(seen[3], (std::pair<std::string, std::uint64_t>{"W", 1}));
  // The padding sits on the combined record, at index 1 between H and C.
  EXPECT_EQ(list->infos[1].lpad, 1U);
  EXPECT_EQ(list->infos[1].rpad, 1U);
  // The pack's left padding moves the base.
  EXPECT_EQ(list->base, 1);

  // A stream reads its packs as one record.
  auto stream = multi_shape::access_infos(ram, classes, std::nullopt, false);
  ASSERT_TRUE(stream);
  // H and the pack: the separate records of C and W that the RAM reading added are absent.
  EXPECT_EQ(stream->infos.size(), 2U);
}

// The vector is edited in place. The record that stays lies between two of valid size 1, so
// removal is exercised both before and after it.
TEST(AccessInfos, DropUnitRecordsKeepsTheOthersInOrder) {
  std::vector<AccessInfo> infos(3);
  infos[0].valid_size = 1;
  infos[1].valid_size = 4;
  infos[1].orig_axis = "W";
  infos[2].valid_size = 1;
  multi_shape::drop_unit_access_infos(infos);
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_EQ(infos[0].orig_axis, "W");
}

// Each case projects one stream onto one RAM shape. `ax` takes label, stride, size and an optional
// offset, so `ax("W", 4, 2)` is the part of W that moves in steps of 4, twice.
TEST(Projection, EdgeCases) {
  struct Case {
    const char* what;
    MultiShape ram;
    MultiShape stream;
    bool is_write;
    // Left empty for the two cases whose errors embed whole records; the loop checks those by
    // their beginning and end instead.
    std::string expected;
  };
  // Some steps worked out: a RAM W of 8 serves `W_1=4` at step 1 and `W_4=2` at step 4. With RAM
  // `{padding 2, W 2}` and a stream naming W twice, the first takes the real axis at step 1 and
  // the second the padding at step 2. Padding of 8 beside a W of 64 has no room in the RAM:
  // reading accepts a step of 64 past the data, writing fails. A stream offset of 3 on W, whose
  // step is 1, gives base 3.
  const std::vector<Case> cases = {
      {"a key without RAM record walks nowhere, reading", one_class({ax("W", 1, 4)}),
       one_class({ax("H", 1, 2), ax("W", 1, 4)}), false, "0:[H_1=2:0, W_1=4:1]"},
      {"a key without RAM record walks nowhere, writing", one_class({ax("W", 1, 4)}),
       one_class({ax("H", 1, 2), ax("W", 1, 4)}), true, "0:[H_1=2:0, W_1=4:1]"},
      {"the RAM record is split to the stream's step", one_class({ax("W", 1, 8)}),
       one_class({ax("W", 1, 4), ax("W", 4, 2)}), false, "0:[W_1=4:1, W_4=2:4]"},
      {"a RAM UnSlide is read window by window", one_class({unslide({ax("H", 1, 2), ax("W", 1, 4)}, {4, 1})}),
       one_class({ax("W", 1, 4), ax("H", 1, 2)}), false, "0:[W_1=4:1, H_1=2:4]"},
      {"a stream UnSlide", one_class({ax("H", 1, 2), ax("W", 1, 4)}),
       one_class({unslide({ax("H", 1, 2), ax("W", 1, 4)}, {4, 1})}), false,
       "Err(is_stream (true) != false (false))"},
      {"a tile without label walks nowhere", one_class({ax("W", 1, 4)}), one_class({tile(4), ax("W", 1, 4)}),
       false, "0:[#_1=4:0, W_1=4:1]"},
      {"padding without dummy, reading", one_class({ax("W", 1, 64)}), one_class({padding(8), ax("W", 1, 64)}),
       false, "0:[dummy-InSlice-64_1=8:0, W_1=64:1]"},
      {"padding without dummy, writing", one_class({ax("W", 1, 64)}), one_class({padding(8), ax("W", 1, 64)}), true,
       "Err(failed to find dummy(8))"},
      {"padding walks in the RAM's right padding", one_class({pack(0, {ax("W", 1, 4)}, 4)}),
       one_class({padding(2), ax("W", 1, 4)}), true, "0:[dummy-InSlice-4_1=2:4, W_1=4:1]"},
      {"the second record of a key takes a dummy", one_class({padding(2), ax("W", 1, 2)}),
       one_class({ax("W", 1, 2), ax("W", 1, 2)}), false, "0:[W_1=2:1, W_1=2:2]"},
      {"a stream window inside the RAM's padding, reading", one_class({pack(0, {ax("W", 1, 4)}, 4)}),
       one_class({ax("W", 1, 2, 5)}), false, ""},
      {"a stream offset past the RAM's data, writing", one_class({pack(0, {ax("W", 1, 4)}, 4)}),
       one_class({ax("W", 1, 2, 5)}), true, ""},
      {"a packed stream axis walks the RAM axes packed the same way", one_class({ax("C", 1, 2), ax("W", 1, 4)}),
       one_class({pack(0, {ax("C", 1, 2), ax("W", 1, 4)}, 0)}), false, "0:[[C_1,W_1]_1=8:1]"},
      {"a stream offset moves the base", one_class({ax("H", 1, 2), ax("W", 1, 8)}),
       one_class({ax("H", 1, 2), ax("W", 1, 4, 3)}), false, "3:[H_1=2:8, W_1=4:1]"},
  };
  for (const Case& c : cases) {
    // Right padding stays in the sizes for these cases; its exclusion has a test of its own.
    const auto result =
        multi_shape::project(c.ram, c.stream, options_over(c.ram, c.stream, c.is_write, false));
    const std::string got = text(result);
    if (c.expected.empty()) {
      // The containment text, then the mended offset alignment.
      if (!c.is_write) {
        // `info` is the RAM record and `other_info` the stream's. The window ends at 5 + 2 = 7,
        // past the 4 valid positions. The pack reaches 8 with its padding, but the check counts
        // valid data.
        EXPECT_TRUE(got.starts_with("Err(info: AccessInfo { orig_axis: Some(\"W\")")) << c.what << ": " << got;
        EXPECT_TRUE(got.ends_with("\ninfo.offset(0) <= other_info.offset(5) && other_info.offset(5) + "
                                  "other_info.valid_size(2) <= info.offset(0) + info_size(4))"))
            << c.what << ": " << got;
      } else {
        // Writing fails in a different check, which compares the offset alone: 4 >= 5 - 0 does not
        // hold.
        EXPECT_TRUE(got.starts_with("Err(offset alignment passes the valid size: info: AccessInfo {")) << got;
        EXPECT_TRUE(got.ends_with("info.valid_size(4) >= other_info.offset(5) - info.offset(0))")) << got;
      }
      // Without this the empty `expected` would be compared with the error text just checked.
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// The stream pack adds one position of right padding, 16 + 1 = 17, against a RAM volume of 16. The
// volume check belongs to writing, so the same walk succeeds as a read.
TEST(Projection, WritingPastTheRamFails) {
  const MultiShape ram = one_class({ax("W", 1, 16)});
  const MultiShape stream = one_class({pack(0, {ax("W", 1, 16)}, 1)});
  const std::string got = text(multi_shape::write_projection(ram, stream, AxisClass::InSlice, 1));
  EXPECT_TRUE(got.starts_with("Err(projection cannot exceed ram_shape for write_projection. ram_volume(16) >= "
                              "projection_volume(17)\nram: "))
      << got;
  // The error also carries the stream shape and the finished projection, so the walk is computed
  // before the volumes are compared.
  EXPECT_NE(got.find("\nstream: " + base::display_string(stream) + "\n0:[W_1=17:1]"), std::string::npos) << got;
  // Reading the same walk is no error.
  EXPECT_EQ(text(multi_shape::read_projection(ram, stream, AxisClass::InSlice, 1)), "0:[W_1=17:1]");
}

TEST(Projection, RightPaddingLeftOutOfTheSizes) {
  // The pack spans 1 + 6 + 1 = 8 positions. Excluding right padding gives 7, not 6, because left
  // padding still counts. The base stays 0, as both sides have the same left padding.
  const MultiShape shape = one_class({pack(1, {ax("W", 1, 6)}, 1)});
  EXPECT_EQ(text(multi_shape::project(shape, shape, options_over(shape, shape, false, false))), "0:[W_1=8:1]");
  EXPECT_EQ(text(multi_shape::project(shape, shape, options_over(shape, shape, false, true))), "0:[W_1=7:1]");
}

TEST(Projection, ClassesAndStridesAsGiven) {
  MultiShape ram;
  ram.shape[AxisClass::Partitioning] = {ax("N", 1, 2)};
  ram.shape[AxisClass::InSlice] = {ax("C", 1, 8)};
  MultiShape stream;
  stream.shape[AxisClass::InSlice] = {ax("C", 1, 8), ax("N", 1, 2)};
  // N lies in the stream's in-slice class but in the RAM's partitioning class. With the class not
  // kept it is still found there, and takes that class's stride of 8.
  EXPECT_EQ(text(multi_shape::project_classes(ram, stream, {{AxisClass::Partitioning, 8}, {AxisClass::InSlice, 1}},
                                              {AxisClass::InSlice}, false, 1, false)),
            "0:[C_1=8:1, N_1=2:8]");
}

TEST(Projection, DummiesStayOnTheirSideOfTheBoundaryAndInTheirClass) {
  // The stream's padding (class stride 2) walks in the RAM's right padding
  // after W (4 valid steps of stride 1), unless the boundary 3 lies between.
  const MultiShape ram = one_class({pack(0, {ax("W", 1, 4)}, 4)});
  const MultiShape stream = one_class({padding(2), ax("W", 1, 2)});
  // The number in the dummy's name is the class stride of the stream's padding, 2 because it lies
  // over a W of 2. The step 4 is where the RAM's right padding begins.
  EXPECT_EQ(text(multi_shape::write_projection(ram, stream, AxisClass::InSlice, 1)),
            "0:[dummy-InSlice-2_1=2:4, W_1=2:1]");
  EXPECT_EQ(text(multi_shape::write_projection(ram, stream, AxisClass::InSlice, 3)), "Err(failed to find dummy(2))");

  // A dummy in another RAM class serves unless the class is kept.
  MultiShape two;
  // The in-slice W has no padding, so the spare positions are those after N. They begin at 2 steps
  // of stride 4, hence the step of 8 below.
  two.shape[AxisClass::Partitioning] = {pack(0, {ax("N", 1, 2)}, 2)};
  two.shape[AxisClass::InSlice] = {ax("W", 1, 4)};
  const MultiShape padded = one_class({padding(2), ax("W", 1, 4)});
  const auto with = [&](bool keep_class) {
    // The last argument is the one under test: keeping the class confines the search to the
    // in-slice class, where W leaves no room for 2 more positions.
    return text(multi_shape::project_classes(two, padded, {{AxisClass::Partitioning, 4}, {AxisClass::InSlice, 1}},
                                             {AxisClass::InSlice}, true, 1, keep_class));
  };
  EXPECT_EQ(with(false), "0:[dummy-InSlice-4_1=2:8, W_1=4:1]");
  EXPECT_EQ(with(true), "Err(failed to find dummy(2))");
}

TEST(Projection, SparseTagsCarryOver) {
  const AxisTag sparse =
      AxisTag::sparse_label_stride(axis::SparseAxis{axis::SparseAxisSymbol{"s"}, 4, 1}, axis::AxisTagLabel("W"), 1);
  const MultiShape shape =
      one_class({ax("H", 1, 2), MultiShapeAxis::axis(MultiShapeAxisKind::orig(), sparse, 0, 4)});
  auto r = multi_shape::read_projection(shape, shape, AxisClass::InSlice, 1);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->axes.size(), 2U);
  // The whole tag is compared, so losing the sparse symbol on the way through the projection would
  // fail here even with the right label and stride.
  EXPECT_EQ(r->axes[1].tag, sparse);
  EXPECT_EQ(r->axes[1].stride, 1);
  EXPECT_EQ(r->axes[0].tag, AxisTag::label_stride_of("H", 1));
  // H steps over the 4 positions of the sparse axis, just as it would over a plain one.
  EXPECT_EQ(r->axes[0].stride, 4);
}

// -- The strided layout of a MultiShape -------------------------------------------

std::string layout_text(const base::Result<StridedLayout>& r) {
  // The counterpart of `text` for layouts, using the debug form so that sizes, strides and offset
  // are named.
  return r ? base::debug_string(*r) : "Err(" + r.error().message() + ")";
}

// Partitioning axes over an in-slice tile that takes no stride: the RAM's
// partitioning stride leaves the tile out, the stream's does not, so the
// stream's left padding lies further out than the RAM's.
MultiShape negative_base_shape() {
  // With the tile left out, the RAM's partitioning stride is 1; the stream's is 4. One position of
  // left padding on each side then gives a base of 1 - 4 = -3, which does not fit an unsigned
  // offset.
  MultiShape s;
  s.shape[AxisClass::Partitioning] = {pack(1, {ax("N", 1, 2)}, 0)};
  s.shape[AxisClass::InSlice] = {tile(4)};
  // This setting makes the two strides differ. With the tile counted on both sides the left
  // paddings would cancel.
  s.calculation_buffer_config = multishape::CalculationBufferConfig::TileAsStrideZero;
  return s;
}

TEST(MultiShapeLayout, ProjectionOntoItself) {
  struct Case {
    const char* what;
    MultiShape shape;
    // Chooses how a nested pack is walked: as one axis of 2 * 4 = 8 positions, or by its inner
    // axes with strides 4 and 1.
    bool leaf;
    std::string expected;
  };
  // A pack contributes its padding to the size, 3 + 1 = 4. Left padding leaves the offset at 0,
  // because the shape is projected onto itself and both sides shift equally.
  const std::vector<Case> cases = {
      {"contiguous axes", one_class({ax("N", 1, 2), ax("C", 1, 3), ax("W", 1, 4)}), false,
       "StridedLayout { sizes: [2, 3, 4], strides: [12, 4, 1], offset: 0 }"},
      {"a padded pack", one_class({ax("H", 1, 2), pack(0, {ax("W", 1, 3)}, 1)}), false,
       "StridedLayout { sizes: [2, 4], strides: [4, 1], offset: 0 }"},
      {"a left-padded pack", one_class({ax("H", 1, 2), pack(1, {ax("W", 1, 3)}, 0)}), false,
       "StridedLayout { sizes: [2, 4], strides: [4, 1], offset: 0 }"},
      {"a nested pack, walked as one axis", one_class({ax("H", 1, 2), pack(0, {ax("C", 1, 2), ax("W", 1, 4)}, 0)}),
       false, "StridedLayout { sizes: [2, 8], strides: [8, 1], offset: 0 }"},
      {"a nested pack, walked by its leaves", one_class({ax("H", 1, 2), pack(0, {ax("C", 1, 2), ax("W", 1, 4)}, 0)}),
       true, "StridedLayout { sizes: [2, 2, 4], strides: [8, 4, 1], offset: 0 }"},
      {"a negative base", negative_base_shape(), false, "Err(TryFromIntError(()))"},
  };
  for (const Case& c : cases) EXPECT_EQ(layout_text(multi_shape::to_strided_layout(c.shape, c.leaf)), c.expected) << c.what;

  // The shape query aborts where the projection fails, and the fallible one
  // reports it.
  EXPECT_EQ(panic_message([] { (void)shape::to_strided_layout(Shape(negative_base_shape())); }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  // The fallible query returns the abort's own message as its error, so the `Result::unwrap()`
  // wording appears in both expectations.
  EXPECT_EQ(layout_text(try_to_strided_layout(Shape(negative_base_shape()))),
            "Err(called `Result::unwrap()` on an `Err` value: TryFromIntError(()))");
  // No elements: the walk of the empty axis would divide by its extent.
  EXPECT_EQ(layout_text(try_to_strided_layout(Shape(one_class({ax("H", 1, 3), ax("W", 1, 0)})))),
            "Err(attempt to divide by zero)");
  // The projection itself reports the empty axis it cannot measure.
  const auto empty = multi_shape::to_strided_layout(one_class({ax("W", 1, 0)}), false);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("cannot project onto an axis of size 0: info: AccessInfo { "
                                                  "orig_axis: Some(\"W\")"))
      << empty.error().message();
  EXPECT_EQ(shape::to_strided_layout(Shape(one_class({ax("H", 1, 3), ax("W", 1, 4)}))),
            (StridedLayout{{3, 4}, {4, 1}, 0}));
}

TEST(StridedShapeFromProjection, AxesAndOffset) {
  const MultiShape ram = one_class({ax("H", 1, 2), ax("W", 1, 8)});
  // The stream reorders the axes and starts W at 2. The result keeps the stream's order, while the
  // steps come from the RAM: W 1, H 8, offset 2 * 1 = 2.
  auto shape = strided_shape::from_projection(ram, one_class({ax("W", 1, 4, 2), ax("H", 1, 2)}));
  ASSERT_TRUE(shape) << shape.error().message();
  EXPECT_EQ(base::display_string(*shape), "offset: 2, [W_1=4:1, H_1=2:8]");
  // Projection errors pass through; a negative offset aborts.
  const auto unslid = strided_shape::from_projection(ram, one_class({unslide({ax("H", 1, 2)}, {1})}));
  ASSERT_FALSE(unslid);
  EXPECT_EQ(unslid.error().message(), "is_stream (true) != false (false)");
  EXPECT_TRUE(panic_message([] { (void)strided_shape::from_projection(negative_base_shape(), negative_base_shape()); })
                  .starts_with("called `Result::unwrap()` on an `Err` value"));
}

// A stream axis that finds its RAM axis empty (size 0, no padding) fails the
// projection with both records, whatever the stream's own size; a stream
// axis that stays inside a non-empty RAM axis projects, even when empty.
TEST(StridedShapeFromProjection, AnEmptyRamAxisIsReported) {
  // Builds the debug form of a record for axis `a`, with the valid size as the one variable.
  // Doubled braces are how `fmt` writes literal ones.
  const auto record = [](std::uint64_t valid_size) {
    return fmt::format("AccessInfo {{ orig_axis: Some(\"a\"), named_dummy_axis: None, is_tile: false, stride: 1, "
                       "offset: 0, lpad: 0, valid_size: {}, rpad: 0, axis_class_stride: 1, axis_class: InSlice, "
                       "sparse_axis: None }}",
                       valid_size);
  };
  // Both sides are empty, so containment holds (0 + 0 <= 0 + 0) and the walk gets as far as the
  // check for a RAM axis of size 0.
  const auto empty = strided_shape::from_projection(one_class({ax("p", 1, 2), ax("a", 1, 0)}), one_class({ax("a", 1, 0)}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "cannot project onto an axis of size 0: info: " + record(0) + ",\nother_info: " + record(0));
  // A larger stream axis fails the containment check first.
  const auto larger = strided_shape::from_projection(one_class({ax("a", 1, 0)}), one_class({ax("a", 1, 4)}));
  ASSERT_FALSE(larger);
  // The RAM record comes first and the stream's second: 0 + 4 <= 0 + 0 fails before the size of
  // the RAM axis is looked at.
  EXPECT_TRUE(larger.error().message().starts_with("info: " + record(0) + ",\nother_info: " + record(4)))
      << larger.error().message();
  const auto inside = strided_shape::from_projection(one_class({ax("a", 1, 4)}), one_class({ax("a", 1, 0)}));
  ASSERT_TRUE(inside) << inside.error().message();
  // The empty stream axis is kept, with size 0 and the RAM's step of 1, rather than dropped from
  // the shape.
  EXPECT_EQ(base::display_string(*inside), "offset: 0, [a_1=0:1]");
}

}  // namespace
}  // namespace npu::shape
