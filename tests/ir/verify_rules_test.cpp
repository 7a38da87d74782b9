/*
 * Each test runs rule functions over small hand-built shapes and compares the rendered result, or
 * the failure message, with text or maps written out in full. The custom broadcast tests derive a
 * pattern from two buffer layouts and turn element strides into slice counts. The lowering tests
 * build per-label size and extent maps and follow chains of strides, while the slice tests cut
 * windows of quantization parameters and narrow axis sizes. Failures come in two forms: a result
 * carrying an error message, and a panic whose text is captured. Only the first broadcast test
 * installs a global chip configuration.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../multishape/helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/verify_rules.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/testing/panic.hpp"

namespace npu::ir {
namespace {

using axis::AxisIndex;
using axis::AxisTag;
using axis::StridedAxis;
using axis::TaggedAxis;
using element::QuantizationParameter;
using npu::testing::panic_message;
using shape::BufferShape;

// The value a product of sizes and strides is expected to stop at once it no longer fits 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The stride is part of the tag's identity, so ls("C", 1) and ls("C", 2) are different tags for
// the slice lookups further down.
AxisTag ls(std::string_view label, std::uint64_t stride) { return AxisTag::label_stride_of(label, stride); }
// Size comes before stride here: ta("p", 16, 4) is 16 steps of stride 4 and prints as p_4=16.
TaggedAxis ta(std::string_view label, std::uint64_t size, std::uint64_t stride = 1) {
  return TaggedAxis{ls(label, stride), size};
}

// Folds success and failure into one string so a single comparison covers both; the value of a
// successful result is dropped.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// -- Custom broadcast ---------------------------------------------------------

BufferShape layout(std::vector<TaggedAxis> partitioning, std::vector<TaggedAxis> in_slice,
                   std::uint64_t tail_alignment = 32, std::vector<TaggedAxis> tail = {ta("w", 32)}) {
  // The parts not set here stay empty and print as the two leading [] in the messages. With the
  // default tail both sides of a case agree on it, so a case reaches the later checks unless it
  // passes its own tail or alignment.
  BufferShape b;
  b.partitioning_shape.inner = std::move(partitioning);
  b.in_slice_shape.inner = std::move(in_slice);
  b.tail_shape.inner = std::move(tail);
  b.tail_shape_alignment = tail_alignment;
  return b;
}

// On a chip of 64 slices; each pattern is given by its debug form, a failure
// by its message.
TEST(CustomBroadcastKind, DerivesThePatternOrSaysWhyNot) {
  const std::string topology_of_b =
      "CustomBroadcast topology for matching input_shape([] | [] | [p_1=64] | [a_1=4] | [w_1=32](32)), "
      "output_shape([] | [] | [p_1=64] | [b_1=4] | [w_1=32](32)) does not exist";
  const std::string tails = "CustomBroadcast: input/output tail shape and alignment should be the same";
  // Both sides of the empty-axis case hold the same axis a of size 0, so this one text serves as
  // info and as other_info in the message.
  const std::string empty_a =
      "AccessInfo { orig_axis: Some(\"a\"), named_dummy_axis: None, is_tile: false, stride: 1, offset: 0, lpad: 0, "
      "valid_size: 0, rpad: 0, axis_class_stride: 1, axis_class: InSlice, sparse_axis: None }";
  struct Case {
    BufferShape input;
    BufferShape output;
    std::string expected;
  };
  // The partitionings multiply to 64, either directly or as 16 x 4. In the projection failure the
  // output's stride 6 does not line up with the input's split of a at 4. In the overflow case 2^32
  // x 2^32 is 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      // The same layout: the target is the input's partitioning, and the
      // in-slice axis a (inside one slice) is dropped.
      {layout({ta("p", 64)}, {ta("a", 4)}), layout({ta("p", 64)}, {ta("a", 4)}),
       "CustomBroadcast { target_partitioning_shape: [ Partitioning: [<>p_1=64<>] ] (1), "
       "in_slice_broadcast_axes: [ InSlice: [] ] (1) }"},
      // No in-slice axes (f = 1): the read of p keeps its stride of one
      // slice, neither dropped nor divided.
      {layout({ta("p", 64)}, {}), layout({ta("q", 64)}, {ta("p", 64)}),
       "CustomBroadcast { target_partitioning_shape: [ Partitioning: [<>q_1=64<>] ] (1), "
       "in_slice_broadcast_axes: [ InSlice: [<>p_1=64<>] ] (1) }"},
      {layout({ta("p", 64)}, {}), layout({ta("q", 64)}, {ta("p", 32)}),
       "CustomBroadcast { target_partitioning_shape: [ Partitioning: [<>q_1=64<>] ] (1), "
       "in_slice_broadcast_axes: [ InSlice: [<>p_1=32<>] ] (1) }"},
      // The inner four slices of p gathered into every slice.
      {layout({ta("p", 16, 4), ta("p", 4)}, {}),
       layout({ta("p", 16, 4), TaggedAxis{AxisTag::broadcast(), 4}}, {ta("p", 4)}),
       "CustomBroadcast { target_partitioning_shape: [ Partitioning: [<>p_4=16<>, <>#=4<>] ] (1), "
       "in_slice_broadcast_axes: [ InSlice: [<>p_1=4<>] ] (1) }"},
      // Tails that differ, in alignment only or in axes, fail first: the
      // output's in-slice axis a_6 would fail the projection.
      {layout({ta("a", 16, 4)}, {ta("a", 4)}), layout({ta("q", 64)}, {ta("a", 10, 6)}, 16), tails},
      {layout({ta("p", 64)}, {}), layout({ta("p", 64)}, {}, 32, {ta("w", 16)}), tails},
      {layout({ta("a", 16, 4)}, {ta("a", 4)}), layout({ta("q", 64)}, {ta("a", 10, 6)}),
       "Condition failed: `points.iter().tuple_windows().all(|(a, b)| b % a == 0)`"},
      {layout({ta("p", 64)}, {ta("a", 1ull << 32), ta("b", 1ull << 32)}), layout({ta("p", 64)}, {}),
       "CustomBroadcast: the in-slice volume of [a_1=4294967296, b_1=4294967296] overflows"},
      // An empty in-slice axis read by the output: the projection reports it.
      {layout({ta("p", 64)}, {ta("a", 0)}), layout({ta("p", 64)}, {ta("a", 0)}),
       "cannot project onto an axis of size 0: info: " + empty_a + ",\nother_info: " + empty_a},
      // Layouts the fetch network does not produce.
      {layout({ta("p", 64)}, {ta("a", 4)}), layout({ta("p", 64)}, {ta("b", 4)}), topology_of_b},
      {layout({ta("p", 64)}, {}), layout({ta("q", 64)}, {ta("z", 2)}),
       "CustomBroadcast topology for matching input_shape([] | [] | [p_1=64] | [] | [w_1=32](32)), "
       "output_shape([] | [] | [q_1=64] | [z_1=2] | [w_1=32](32)) does not exist"},
  };
  // The functions below receive only the two shapes, so the chip has to come from the global
  // configuration; this object must stay alive until the loop ends.
  config::ScopedGlobalConfig scope(config::embedded_config(config::ChipId::Sarovind));
  for (const Case& c : cases) {
    const std::string label = base::display_string(c.input) + " -> " + base::display_string(c.output);
    const auto kind = custom_broadcast_kind(c.input, c.output);
    EXPECT_EQ(kind ? base::debug_string(*kind) : kind.error().message(), c.expected) << label;
    // The verifier must agree with the derivation: it accepts the pairs for which a pattern
    // exists, and otherwise reports the very same message.
    EXPECT_EQ(outcome(verify_low_level_custom_broadcast(c.input, c.output)), kind ? "ok" : c.expected) << label;
  }
}

// An axis that steps over whole slices has its stride divided by the slice volume, and so has the
// offset. In the first case, with volume 4, strides 8 and 4 become 2 and 1 and offset 8 becomes 2,
// while strides 1 and -8 drop out.
TEST(CustomBroadcastKind, CountsWholeSlicesOfTheInput) {
  // Pairs are written stride first, then size. Axes are named a, b, c by position and their tags
  // all have stride 1, so the printed c_1=3:2 means size 3 walked with stride 2.
  const auto walk = [](std::vector<std::pair<std::int64_t, std::uint64_t>> strides_and_sizes, std::uint64_t offset) {
    shape::StridedShape s;
    for (std::size_t i = 0; i < strides_and_sizes.size(); ++i)
      s.axes.push_back(StridedAxis{ls(std::string(1, static_cast<char>('a' + i)), 1), strides_and_sizes[i].second,
                                   strides_and_sizes[i].first});
    s.offset = offset;
    return s;
  };
  struct Case {
    shape::StridedShape walk;
    std::uint64_t slice_volume;
    std::string expected;
  };
  // With volume 0, stride 0 is not below the volume and stays, whereas volume 1 removes it. Stride
  // 6 against volume 4 is large enough to stay but leaves a remainder of 2, so it fails; an offset
  // of 6 fails for the same reason even when the stride divides.
  const Case cases[] = {
      // Strides below the slice volume (and negative ones) leave; the rest
      // are counted in slices, largest first.
      {walk({{1, 4}, {4, 2}, {8, 3}, {-8, 2}}, 8), 4, "offset: 2, [c_1=3:2, b_1=2:1]"},
      {walk({{0, 2}, {1, 4}, {3, 5}}, 7), 1, "offset: 7, [c_1=5:3, b_1=4:1]"},
      // An empty in-slice axis divides nothing.
      {walk({{0, 2}, {-1, 4}, {3, 5}}, 7), 0, "offset: 7, [c_1=5:3, a_1=2:0]"},
      {walk({{4, 2}, {6, 3}}, 0), 4, "CustomBroadcast: stride 6 is not a multiple of the in-slice volume 4"},
      {walk({{4, 2}}, 6), 4, "CustomBroadcast: offset 6 is not a multiple of the in-slice volume 4"},
  };
  for (const Case& c : cases) {
    const auto r = whole_slice_walk(c.walk, c.slice_volume);
    EXPECT_EQ(r ? base::display_string(*r) : r.error().message(), c.expected) << base::display_string(c.walk);
  }
}

// -- Lowering -----------------------------------------------------------------

StridedAxis sa(AxisTag tag, std::uint64_t size) { return StridedAxis{std::move(tag), size, 1}; }

TEST(LoweringLabelMaps, LaterAxesWinAndUnitAxesLeave) {
  // W occurs twice, with sizes 2 and 5, and the map must end up with 5.
  const std::vector<StridedAxis> two_w = {sa(ls("W", 1), 2), sa(ls("H", 1), 3), sa(ls("W", 1), 5)};
  EXPECT_EQ(label_size_map(two_w), (LabelSizeMap{{"H", 3}, {"W", 5}}));
  EXPECT_EQ(nonunit_label_size_map(two_w), (LabelSizeMap{{"H", 3}, {"W", 5}}));
  // The broadcast tag has no label, yet this passes because an axis of size 1 is skipped before
  // its label is needed.
  const std::vector<StridedAxis> broadcast_first = {sa(AxisTag::broadcast(), 1), sa(ls("C", 1), 5)};
  EXPECT_EQ(nonunit_label_size_map(broadcast_first), (LabelSizeMap{{"C", 5}}));
  // Size 0 is left out as well as size 1, so nothing remains.
  EXPECT_EQ(nonunit_label_size_map(std::vector<StridedAxis>{sa(ls("C", 1), 0), sa(ls("N", 1), 1)}), LabelSizeMap{});

  struct Case {
    std::vector<TaggedAxis> axes;
    LabelSizeMap expected;
  };
  // An extent is size times stride: H with size 2 and stride 3 gives 6, and a tag made from label
  // text alone counts its plain size. An axis of size 1 still has an entry when its stride is 4,
  // but extents of 1 and 0 are left out.
  const Case extents[] = {
      {{ta("C", 1, 4)}, {{"C", 4}}},
      {{ta("C", 1)}, {}},
      {{ta("C", 0, 4)}, {}},
      {{TaggedAxis{AxisTag::from_label_text("W"), 6}, ta("H", 2, 3)}, {{"H", 6}, {"W", 6}}},
      {{ta("W", 3, 1ull << 32), ta("W", 1ull << 33, 1ull << 32)}, {{"W", kMax}}},  // 2^65 saturates
  };
  for (const Case& c : extents) EXPECT_EQ(label_extent_map(c.axes), c.expected) << base::debug_string(c.axes);

  // A tag without a label where one is required breaks the caller's check.
  const std::string unwrap = "called `Option::unwrap()` on a `None` value";
  // This map does not skip unit axes, so even a dummy of size 1 must have a label.
  EXPECT_EQ(panic_message([] { (void)label_size_map(std::vector<StridedAxis>{sa(AxisTag::dummy(), 1)}); }), unwrap);
  // Size 2 is needed here, because an unlabeled axis of size 1 would be skipped without a panic.
  EXPECT_EQ(panic_message([] { (void)nonunit_label_size_map(std::vector<StridedAxis>{sa(AxisTag::none(), 2)}); }),
            unwrap);
  EXPECT_EQ(panic_message([] { (void)label_extent_map(std::vector<TaggedAxis>{{AxisTag::broadcast(), 1}}); }),
            unwrap);
}

TEST(LoweringLabelMaps, GroupExtentsByBaseTag) {
  // The result is keyed by label, so the dummy and broadcast groups vanish instead of panicking,
  // whatever their size. For W, size 3 at stride 4 reaches 12; for C, 2^33 x 2^32 is 2^65 and
  // saturates.
  const BaseTagGroups groups = {
      {ls("W", 1), {ta("W", 4), ta("W", 3, 4)}},
      {AxisTag::from_label_text("H"), {TaggedAxis{AxisTag::from_label_text("H"), 7}}},
      {AxisTag::dummy(), {TaggedAxis{AxisTag::dummy(), 1ull << 40}}},
      {AxisTag::broadcast(), {TaggedAxis{AxisTag::broadcast(), 9}}},
      {ls("C", 1), {ta("C", 1ull << 33, 1ull << 32)}},
  };
  EXPECT_EQ(group_extent_map(groups), (LabelSizeMap{{"C", kMax}, {"H", 7}, {"W", 12}}));
}

TEST(LoweringStrideChains, DenseChainsPassAndTheFirstGapFails) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> strides_and_sizes;
    std::string expected;
  };
  // The running stride starts at 1, must equal each item's stride, and is then multiplied by that
  // item's size: 1 x 4 = 4 matches the next stride, and 4 x 3 = 12 is returned. An empty chain
  // returns the starting value.
  const Case cases[] = {
      {{{1, 4}, {4, 3}}, "12"},
      {{{1, 4}, {8, 3}}, "current_stride (4) != stride (8)"},
      {{{2, 4}}, "current_stride (1) != stride (2)"},
      {{}, "1"},
      // 2^32 x 2^32 saturates; wrapped to 0 it would let a stride of 0 pass.
      {{{1, 1ull << 32}, {1ull << 32, 1ull << 32}, {0, 2}}, "current_stride (18446744073709551615) != stride (0)"},
      {{{1, 1ull << 32}, {1ull << 32, 1ull << 32}}, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    std::vector<multishape::MultiShapeAxis> axes;
    // The axis is built with stride 1 when the case asks for 0; the 0 travels in the item's own
    // stride instead, which is the one the chain check compares.
    for (const auto& [stride, size] : c.strides_and_sizes)
      axes.push_back(multishape::testing::ax("W", stride == 0 ? 1 : stride, size));
    std::vector<LoweredItem> items;
    // Items point into the axes vector, so it must be complete before the first address is taken;
    // a later push_back could reallocate it and leave the pointers dangling.
    for (std::size_t i = 0; i < axes.size(); ++i) items.push_back({&axes[i], c.strides_and_sizes[i].first});
    const auto r = check_stride_chain(items, 1);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.expected);
  }
}

TEST(LoweringStrideChains, TagChainsSkipUnitAxes) {
  struct Case {
    std::vector<TaggedAxis> axes;
    std::string expected;
  };
  // Axes of size 1 or 0 are passed over whatever their stride, as with strides 7 and 99 here. A
  // tag made from label text alone is accepted as stride 1, so its size 2 makes 2 the next stride
  // expected.
  const Case cases[] = {
      {{ta("C", 1, 7), ta("C", 5, 1)}, "5"},
      {{ta("C", 4, 1), ta("C", 3, 4), ta("C", 0, 99)}, "12"},
      {{ta("C", 4, 1), ta("C", 3, 5)}, "current_stride (4) != axis.tag.stride() (5)"},
      {{TaggedAxis{AxisTag::from_label_text("C"), 2}, ta("C", 3, 4)}, "current_stride (2) != axis.tag.stride() (4)"},
      {{ta("C", 1ull << 32), ta("C", 1ull << 32, 1ull << 32), ta("C", 2, 0)},
       "current_stride (18446744073709551615) != axis.tag.stride() (0)"},
  };
  for (const Case& c : cases) {
    const auto r = check_tag_stride_chain(c.axes, 1);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.expected) << base::debug_string(c.axes);
  }
}

// -- Slices -------------------------------------------------------------------

std::vector<QuantizationParameter> numbered(std::size_t n) {
  // The minimum equals the parameter's index, so the minima of a run show which parameters were
  // picked.
  std::vector<QuantizationParameter> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<double>(i), static_cast<double>(i) + 0.5});
  return out;
}
shape::Shape sized(std::initializer_list<std::uint64_t> sizes) { return shape::Shape(shape::UnlabeledShape{sizes}); }
std::vector<double> mins(std::span<const QuantizationParameter> run) {
  std::vector<double> out;
  for (const auto& p : run) out.push_back(p.min);
  return out;
}

TEST(SliceQuantization, WindowsStartAtTheOffsetInsideEachBlock) {
  const auto params = numbered(6);
  // One axis: the input's six parameters, the slice keeping 3 from 2.
  const std::vector<AxisIndex> one = {AxisIndex{1}};
  // Offsets are looked up by axis number, not by position in the axis list, so axis 1 needs a
  // filler entry for axis 0 in front of its own 2.
  const std::vector<std::uint64_t> offsets_one = {0, 2};
  ParameterMap w = quantization_window_map(one, offsets_one, params, sized({1, 3}), sized({1, 6}));
  ASSERT_EQ(w.runs.size(), 1u);
  EXPECT_EQ(mins(w.runs.at(AxisIndex{1})), (std::vector<double>{2, 3, 4}));

  // Two axes: blocks of 2 and 4; axis 1's window starts after axis 0's block.
  const std::vector<AxisIndex> two = {AxisIndex{0}, AxisIndex{1}};
  // Axis 0 keeps 1 parameter from offset 1 of its block, which is index 1. Axis 1's block begins
  // at index 2, so offset 1 with 2 kept gives indices 3 and 4.
  const std::vector<std::uint64_t> offsets_two = {1, 1};
  w = quantization_window_map(two, offsets_two, params, sized({1, 2}), sized({2, 4}));
  EXPECT_EQ(mins(w.runs.at(AxisIndex{0})), (std::vector<double>{1}));
  EXPECT_EQ(mins(w.runs.at(AxisIndex{1})), (std::vector<double>{3, 4}));

  // The output carrying exactly those parameters compares equal; one NaN
  // among them never does, nor does a shorter run.
  std::vector<QuantizationParameter> kept = {params[1], params[3], params[4]};
  // The output's parameters are already packed, so its blocks are read back to back without
  // offsets: one entry for axis 0, then two for axis 1.
  EXPECT_EQ(quantization_block_map(two, kept, sized({1, 2})), w);
  EXPECT_EQ(base::debug_string(quantization_block_map(two, kept, sized({1, 2}))),
            "{AxisIndex(0): [QuantizationParameter { min: 1.0, max: 1.5 }], AxisIndex(1): [QuantizationParameter { "
            "min: 3.0, max: 3.5 }, QuantizationParameter { min: 4.0, max: 4.5 }]}");
  std::vector<QuantizationParameter> other = kept;
  // Only the maximum changes, which shows that equality looks at both bounds.
  other[2].max = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(quantization_block_map(two, other, sized({1, 2})), w);
  const ParameterMap with_nan = quantization_block_map(two, other, sized({1, 2}));
  // Even a map compared with itself is unequal once it holds a NaN, so equality must not take a
  // shortcut for identical objects.
  EXPECT_NE(with_nan, with_nan);
  // Asking for one entry on axis 1 leaves the third parameter unread; that does not abort, but the
  // shorter run makes the maps differ.
  EXPECT_NE(quantization_block_map(two, kept, sized({1, 1})), w);

  // Records that break the shape's invariants abort.
  const std::vector<std::uint64_t> short_offsets = {0};
  // The returned callable outlives this lambda's parameters, so offsets and kept are copied into
  // it; the rest is captured by reference from the test body. The parameter kept hides the vector
  // of the same name.
  const auto window = [&](std::span<const std::uint64_t> offsets, std::uint64_t kept) {
    return [&, offsets, kept] { (void)quantization_window_map(one, offsets, params, sized({1, kept}), sized({1, 6})); };
  };
  // The offsets hold an entry for axis 0 only, and axis 1 is looked up. In the next check the
  // window from 2 with 5 kept would end at 7, past the six parameters.
  EXPECT_EQ(panic_message(window(short_offsets, 3)), "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(panic_message(window(offsets_one, 5)), "range end index 7 out of range for slice of length 6");
  // Two blocks of 2 need four parameters where only three exist.
  EXPECT_EQ(panic_message([&] { (void)quantization_block_map(two, kept, sized({2, 2})); }),
            "range end index 4 out of range for slice of length 3");
}

TEST(SliceAxisSizes, SlicesNarrowTheirAxesInsideTheBounds) {
  const std::vector<TaggedAxis> axes = {ta("C", 8), ta("W", 1), ta("H", 6)};
  const auto sizes = [](std::uint64_t c, std::uint64_t w, std::uint64_t h) {
    return SlicedSizeMap{{ls("C", 1), c}, {ls("W", 1), w}, {ls("H", 1), h}};
  };
  struct Case {
    // A range is a start followed by a length, so {4, 4} covers 4 up to 8 and just fits an axis of
    // size 8.
    std::vector<TagRange> slices;
    std::optional<SlicedSizeMap> expected;  // none: the side's "invalid ... slice"
  };
  // Start plus length may equal the axis size but not exceed it: 5 + 4 = 9 fails on C. Ranges that
  // match no axis, or come second for the same tag, are not checked at all. In the last case kMax
  // - 1 + 4 would wrap to 2 and look valid, so the sum must be tested for overflow.
  const Case cases[] = {
      {{{ls("C", 1), {4, 4}}}, sizes(4, 1, 6)},
      {{{ls("C", 1), {0, 8}}, {ls("C", 1), {5, 4}}}, sizes(8, 1, 6)},  // the first entry counts
      {{{ls("N", 1), {7, 9}}, {ls("C", 2), {0, 1}}}, sizes(8, 1, 6)},  // no axis carries these tags
      {{{ls("H", 1), {5, 1}}}, sizes(8, 1, 1)},
      {{{ls("C", 1), {5, 4}}}, std::nullopt},
      {{{ls("H", 1), {0, 7}}}, std::nullopt},
      {{{ls("C", 1), {kMax - 1, 4}}}, std::nullopt},  // the window's end does not fit 64 bits
  };
  for (const Case& c : cases) {
    // Both sides follow the same bounds rule; the side changes only the message.
    for (const auto& [side, text] :
         {std::pair{SliceSide::Input, "invalid input slice"}, std::pair{SliceSide::Output, "invalid output slice"}}) {
      const auto r = sliced_axis_size_map(axes, c.slices, side);
      if (c.expected) {
        // The result is dereferenced on the next line, so a failure has to stop the test here.
        ASSERT_TRUE(r) << r.error().long_text();
        EXPECT_EQ(*r, *c.expected) << base::debug_string(c.slices);
      } else {
        EXPECT_EQ(outcome(r), text) << base::debug_string(c.slices);
      }
    }
  }

  // Unit entries leave, so an axis of size 1 and one sliced down to 1 never
  // make the two sides differ.
  SlicedSizeMap input = *sliced_axis_size_map(axes, std::vector<TagRange>{{ls("H", 1), {2, 1}}}, SliceSide::Input);
  // Before the cleanup the input holds C 8, W 1 and H 1 while the output holds C 8 and Z 0.
  // Removing entries of size 1 and of size 0 leaves just C on both sides.
  SlicedSizeMap output = *sliced_axis_size_map(std::vector<TaggedAxis>{ta("C", 8), ta("Z", 0)}, {}, SliceSide::Output);
  EXPECT_NE(input, output);
  drop_unit_entries(input);
  drop_unit_entries(output);
  EXPECT_EQ(input, output);
  EXPECT_EQ(input, (SlicedSizeMap{{ls("C", 1), 8}}));
}

}  // namespace
}  // namespace npu::ir
