// Strided axis lists: building and retagging, axis edits, byte layouts,
// extents and density, merging, access parameters and projections.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/display.hpp"
#include "npu/element/element_type.hpp"
#include "npu/isa/dma.hpp"
#include "npu/shape/norvops.hpp"
#include "npu/testing/panic.hpp"

namespace npu::shape::norvops {
namespace {

using namespace shape::testing;
using element::ElementKind;
using element::ElementType;
using npu::testing::panic_message;
using Sizes = std::vector<std::uint64_t>;
using Strides = std::vector<std::int64_t>;
using Axes = std::vector<StridedAxis>;

// Abort text expected where an edit needs an existing axis and its selector finds none.
constexpr const char* kNone = "called `Option::unwrap()` on a `None` value";

// The tag is none, which is not the same as broadcast: the merging tests rely on the two staying
// apart.
StridedAxis plain(std::uint64_t size, std::int64_t stride) { return StridedAxis{AxisTag::none(), size, stride}; }
// The label stride comes first and the memory stride last. For example lsa("W", 4, 3, 4) is W_4
// with size 3 and memory stride 4.
StridedAxis lsa(std::string_view label, std::uint64_t label_stride, std::uint64_t size, std::int64_t stride) {
  return StridedAxis{ls(label, label_stride), size, stride};
}
// Untagged axes of the sizes and strides.
Axes plain_axes(const Sizes& sizes, const Strides& strides) {
  Axes out;
  for (std::size_t i = 0; i < sizes.size(); ++i) out.push_back(plain(sizes[i], strides[i]));
  return out;
}
Sizes sizes_of(const Axes& axes) {
  Sizes out;
  for (const auto& a : axes) out.push_back(a.size);
  return out;
}
Strides strides_of(const Axes& axes) {
  Strides out;
  for (const auto& a : axes) out.push_back(a.stride);
  return out;
}
// Meant for axes whose tags carry a label stride, such as those made by lsa.
std::vector<std::uint64_t> label_strides_of(const Axes& axes) {
  std::vector<std::uint64_t> out;
  for (const auto& a : axes) out.push_back(a.tag.label_stride());
  return out;
}
std::string text_of(const Axes& axes) {
  std::string out;
  for (const auto& a : axes) out += base::display_string(a) + " ";
  return out;
}

// ---------------------------------------------------------------------------
// Building and retagging.

TEST(NorvopsBuild, ContiguousFormKeepsTagsInOrder) {
  // Strides are the products of the sizes further in: W gets 1, C gets 4 and N gets 3 x 4 = 12. No
  // axes give the default shape with offset 0.
  StridedShape s = shape_from_axis_sizes(tagged({ta("N", 2), ta("C", 3), ta("W", 4)}));
  EXPECT_EQ(s, (StridedShape{{sa("N", 2, 12), sa("C", 3, 4), sa("W", 4, 1)}, 0}));
  EXPECT_EQ(shape_from_axis_sizes(TaggedShape{}), StridedShape{});
}

TEST(NorvopsBuild, WithAxisTagsTakesEachFormOrFailsOnTheCount) {
  // Strides 5 and 1 and offset 7 are there to survive each retagging unchanged.
  const StridedShape two{{plain(2, 5), plain(5, 1)}, 7};
  // Tags are assigned by position. Tagging an axis as broadcast does not touch its stride, which
  // stays 1 here; zero_broadcast_strides is the separate step for that.
  auto from_list = with_axis_tags(two, std::vector<AxisTag>{lbl("A"), AxisTag::broadcast()});
  ASSERT_TRUE(from_list);
  EXPECT_EQ(*from_list, (StridedShape{{sa("A", 2, 5), StridedAxis{AxisTag::broadcast(), 5, 1}}, 7}));

  // The sizes of 9 are deliberately wrong for this shape: only the tags are taken, and sizes 2 and
  // 5 remain.
  const std::vector<TaggedAxis> tagged_axes{ta("H", 9), TaggedAxis{ls("W", 2), 9}};
  auto from_tagged = with_axis_tags(two, std::span<const TaggedAxis>(tagged_axes));
  ASSERT_TRUE(from_tagged);
  EXPECT_EQ(*from_tagged, (StridedShape{{sa("H", 2, 5), lsa("W", 2, 5, 1)}, 7}));

  // Entries are used in map order and their sizes 1 and 3 are ignored as well.
  auto from_labeled = with_axis_tags(two, LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, 3}}});
  ASSERT_TRUE(from_labeled);
  EXPECT_EQ(*from_labeled, (StridedShape{{sa("N", 2, 5), sa("C", 5, 1)}, 7}));

  const StridedShape three{{plain(2, 15), plain(3, 5), plain(5, 1)}, 0};
  auto short_list = with_axis_tags(three, std::vector<AxisTag>{lbl("A"), lbl("B")});
  ASSERT_FALSE(short_list);
  EXPECT_EQ(short_list.error().message(), "expected 3 tag(s) but got 2 tag(s)");
  EXPECT_EQ(with_axis_tags(three, LabeledShape{}).error().message(), "expected 3 tag(s) but got 0 tag(s)");
}

// ---------------------------------------------------------------------------
// Axis edits.

TEST(NorvopsEdit, SplitAtAPositionInsertsTheOuterPartOrChangesNothing) {
  struct Case {
    std::size_t position;
    std::uint64_t inner;
    Sizes sizes;
    Strides strides;
  };
  // Splitting W=12 by 4 gives an outer size of 12 / 4 = 3 with stride 1 x 4, placed before the
  // inner 4. An outer part of size 1 is still inserted, as in the last row, where its stride is 12
  // x 2 = 24.
  const Case cases[] = {
      {1, 4, {2, 3, 4}, {12, 4, 1}},
      {1, 5, {2, 12}, {12, 1}},  // 12 is no multiple of 5
      {2, 4, {2, 12}, {12, 1}},  // past the list
      {0, 2, {1, 2, 12}, {24, 12, 1}},
  };
  for (const auto& c : cases) {
    // The split edits the list in place, so each row needs fresh axes.
    Axes axes{sa("H", 2, 12), sa("W", 12, 1)};
    split_axis_at(axes, c.position, c.inner);
    EXPECT_EQ(sizes_of(axes), c.sizes) << c.position << " by " << c.inner;
    EXPECT_EQ(strides_of(axes), c.strides) << c.position << " by " << c.inner;
  }
  // The label stride of the outer part is scaled along with its memory stride: W_1 of size 12
  // becomes W_4 of size 3 and W_1 of size 4.
  Axes labelled{lsa("W", 1, 12, 1)};
  split_axis_at(labelled, 0, 4);
  EXPECT_EQ(labelled, (Axes{lsa("W", 4, 3, 4), lsa("W", 1, 4, 1)}));
  // Size 0 is a multiple of 2, so it does not fall under the quiet no-change case; it aborts.
  Axes empty_axis{plain(0, 1)};
  EXPECT_EQ(panic_message([&] { split_axis_at(empty_axis, 0, 2); }),
            "assertion `left != right` failed\n  left: 0\n right: 0");
}

TEST(NorvopsEdit, SplitBySelectorGivesBothPartsOrNothing) {
  Axes axes{sa("H", 2, 12), sa("W", 12, 1)};
  // The result points into the edited list itself. Anything that later grows or reallocates the
  // vector leaves both pointers dangling, so use them before the next edit.
  auto parts = split_axis_by_selector(axes, AxisSelector::tag(lbl("W")), 4);
  ASSERT_TRUE(parts);
  EXPECT_EQ(&parts->outer, &axes[1]);
  EXPECT_EQ(&parts->inner, &axes[2]);
  EXPECT_EQ(sizes_of(axes), (Sizes{2, 3, 4}));

  // A tag that names no axis and an inexact division both give an empty result and leave the list
  // alone.
  EXPECT_FALSE(split_axis_by_selector(axes, AxisSelector::tag(lbl("C")), 2));
  EXPECT_FALSE(split_axis_by_selector(axes, AxisSelector::last(), 3));  // 4 is no multiple of 3
  EXPECT_EQ(sizes_of(axes), (Sizes{2, 3, 4}));
  // The end selector resolves to position 3, one past the last axis, and aborts here, although
  // split_axis_at accepts such a position and does nothing.
  EXPECT_EQ(panic_message([&] { (void)split_axis_by_selector(axes, AxisSelector::end(), 2); }),
            "index out of bounds: the len is 3 but the index is 3");
}

TEST(NorvopsEdit, SlideAxisMakesFrameAndWindowAxes) {
  // W=10 with a window of 3 has 10 - 3 + 1 = 8 frames. Both new axes keep the original stride, so
  // a step along either one moves by one element.
  Axes axes{sa("C", 4, 10), sa("W", 10, 1)};
  slide_axis(axes, AxisSelector::last(), 3);
  EXPECT_EQ(axes, (Axes{sa("C", 4, 10), sa("W/f", 8, 1), sa("W/w", 3, 1)}));

  // A window as large as the axis leaves one frame, and the untagged axis yields two untagged
  // ones.
  Axes untagged{plain(5, 2)};
  slide_axis(untagged, AxisSelector::index(0), 5);
  EXPECT_EQ(untagged, (Axes{plain(1, 2), plain(5, 2)}));

  Axes small{sa("W", 10, 1)};
  // The limit is size + 1 = 11, so 12 is the smallest window this assertion rejects.
  EXPECT_EQ(panic_message([&] { slide_axis(small, AxisSelector::index(0), 12); }),
            "assertion failed: window <= self.size + 1");
  // A missing tag and the end selector abort with different messages. The length of 1 in the
  // second shows that the failed calls before it added no axis.
  EXPECT_EQ(panic_message([&] { slide_axis(small, AxisSelector::tag(lbl("H")), 2); }), kNone);
  EXPECT_EQ(panic_message([&] { slide_axis(small, AxisSelector::end(), 2); }),
            "index out of bounds: the len is 1 but the index is 1");
}

TEST(NorvopsEdit, InsertLabeledAxisBeforeTheSelectedAxisOrAtTheEnd) {
  struct Case {
    AxisSelector selector;
    std::size_t position;
  };
  // The new axis takes the position of the selected one and pushes it inwards. A tag that names no
  // axis is no error here: it appends, just as the end selector does.
  const Case cases[] = {
      {AxisSelector::index(0), 0},
      {AxisSelector::tag(lbl("W")), 1},
      {AxisSelector::tag(lbl("C")), 2},  // names no axis
      {AxisSelector::end(), 2},
  };
  for (const auto& c : cases) {
    Axes axes{sa("H", 2, 8), sa("W", 8, 1)};
    insert_labeled_axis(axes, c.selector, 3, "G");
    ASSERT_EQ(axes.size(), 3u);
    // The inserted axis has stride 0, so its 3 steps all stay on the same element.
    EXPECT_EQ(axes[c.position], sa("G", 3, 0)) << text_of(axes);
  }
}

TEST(NorvopsEdit, ScaleDownAxisScalesTheSelectedAxis) {
  Axes axes{sa("H", 2, 8), sa("W", 7, 1)};
  // The size is divided rounding up, so 7 by 2 becomes 4, and the stride doubles from 1 to 2. The
  // visited positions are 0, 2, 4 and 6.
  scale_down_axis(axes, AxisSelector::tag(lbl("W")), 2);
  EXPECT_EQ(axes, (Axes{sa("H", 2, 8), sa("W", 4, 2)}));
  EXPECT_EQ(panic_message([&] { scale_down_axis(axes, AxisSelector::tag(lbl("C")), 2); }), kNone);
}

TEST(NorvopsEdit, KeepAxisTagsClearsEveryOtherTag) {
  // All sizes and strides differ and the offset is not zero, so a change to anything but a tag is
  // noticed.
  const StridedShape s{{sa("N", 2, 60), sa("C", 3, 20), StridedAxis{AxisTag::broadcast(), 4, 0}, sa("W", 5, 1)}, 3};
  struct Case {
    std::vector<AxisSelector> kept;
    std::vector<bool> tagged;
  };
  // Counting from the back starts at 0 for the last axis, so from_back(1) is position 2, the
  // broadcast axis. Naming an axis twice is harmless.
  const Case cases[] = {
      {{}, {false, false, false, false}},
      {{AxisSelector::tag(lbl("C")), AxisSelector::last()}, {false, true, false, true}},
      {{AxisSelector::index(0), AxisSelector::index(0), AxisSelector::from_back(1)}, {true, false, true, false}},
  };
  for (const auto& c : cases) {
    StridedShape t = s;
    keep_axis_tags(t, c.kept);
    for (std::size_t i = 0; i < s.axes.size(); ++i) {
      EXPECT_EQ(t.axes[i].tag, c.tagged[i] ? s.axes[i].tag : AxisTag::none()) << i;
      EXPECT_EQ(t.axes[i].size, s.axes[i].size);
      EXPECT_EQ(t.axes[i].stride, s.axes[i].stride);
    }
    EXPECT_EQ(t.offset, 3u);
  }
  StridedShape t = s;
  // Each kept selector must name an axis. An absent tag and an index past the end abort with the
  // same text.
  EXPECT_EQ(panic_message([&] { keep_axis_tags(t, std::vector{AxisSelector::tag(lbl("H"))}); }), kNone);
  EXPECT_EQ(panic_message([&] { keep_axis_tags(t, std::vector{AxisSelector::index(4)}); }), kNone);
}

TEST(NorvopsEdit, ZeroBroadcastStrides) {
  Axes axes{StridedAxis{AxisTag::broadcast(), 4, 9}, sa("W", 4, 1)};
  // The function returns the very list it was given, edited in place, so calls can be chained.
  EXPECT_EQ(&zero_broadcast_strides(axes), &axes);
  EXPECT_EQ(strides_of(axes), (Strides{0, 1}));
}

// ---------------------------------------------------------------------------
// Byte layouts.

TEST(NorvopsBytes, StridesScaleToBitsTruncatingTowardZero) {
  struct Case {
    ElementKind kind;
    Strides before;
    std::uint64_t bits;
    Strides after;
  };
  // A stride becomes stride x bits / 8, cut toward zero: at 4 bits, -3 gives -12 / 8 = -1 and 1
  // gives 4 / 8 = 0. Rounding down would give -2 for the first.
  const Case cases[] = {
      {ElementKind::RawInt4, {-3, 6, 1}, 4, {-1, 3, 0}},
      {ElementKind::Int8, {-3, 6, 1}, 8, {-3, 6, 1}},
      {ElementKind::Float16, {5, -1}, 16, {10, -2}},
      {ElementKind::Float32, {5, 1}, 32, {20, 4}},
  };
  for (const auto& c : cases) {
    Axes axes;
    for (std::int64_t s : c.before) axes.push_back(plain(2, s));
    // Int8 goes through the quantized constructor and the others through the plain one, so both
    // forms of element type are covered.
    const ElementType type =
        c.kind == ElementKind::Int8 ? ElementType::quantized(c.kind, {}, {}) : ElementType::plain(c.kind);
    EXPECT_EQ(scale_strides_to_bits(axes, type), c.bits);
    EXPECT_EQ(strides_of(axes), c.after) << type.name();
  }
  // 2^61 x 32 is 2^66, which does not fit a signed 64-bit stride. The product aborts instead of
  // wrapping.
  Axes wide{plain(2, std::int64_t{1} << 61)};
  EXPECT_EQ(panic_message([&] { scale_strides_to_bits(wide, 32); }), "attempt to multiply with overflow");
  EXPECT_EQ(panic_message([&] { (void)scale_strides_to_bits(wide, ElementType::plain(ElementKind::RawInt5)); }),
            "size_in_bytes of i5 should not be used");
}

TEST(NorvopsBytes, ByteLayoutAddsAByteAxisOrPacksTheInnermostAxis) {
  // Strides and offset are multiplied by 4 bytes, so 2 becomes 8, and a contiguous axis of 4 is
  // appended for the bytes of one element.
  StridedShape f32{{plain(3, 5), plain(5, 1)}, 2};
  to_byte_layout(f32, ElementType::plain(ElementKind::Float32));
  EXPECT_EQ(f32, (StridedShape{{plain(3, 20), plain(5, 4), plain(4, 1)}, 8}));

  // Below a byte no axis is added; the innermost one is packed instead. Its 6 elements of 4 bits
  // fill 3 bytes and its stride is 1, although 1 x 4 / 8 alone would have cut it to 0. The offset
  // goes from 4 to 2.
  StridedShape i4{{plain(3, 6), plain(6, 1)}, 4};
  to_byte_layout(i4, ElementType::plain(ElementKind::RawInt4));
  EXPECT_EQ(i4, (StridedShape{{plain(3, 3), plain(3, 1)}, 2}));

  // The byte axis is added even when an element is one byte, so a caller can count on one more
  // axis for whole-byte types.
  StridedShape bytes{{plain(3, 1)}, 5};
  to_byte_layout(bytes, 8);
  EXPECT_EQ(bytes, (StridedShape{{plain(3, 1), plain(1, 1)}, 5}));

  struct Abort {
    StridedShape shape;
    std::uint64_t bits;
    std::string text;
  };
  // Widths must be whole bytes or pack evenly: 3 elements of 4 bits are 12 bits, which is not a
  // whole number of bytes. Packing also needs an axis to pack. A width of 0 would pass both
  // remainder checks, hence its own assertion. The last row overflows in the offset, since 2^62 x
  // 8 is 2^65.
  const Abort aborts[] = {
      {{{plain(3, 1)}, 0}, 12, "assertion failed: bits % 8 == 0"},
      {{{}, 0}, 4, "assertion failed: !axes.is_empty()"},
      {{{plain(3, 1)}, 0}, 4, "assertion failed: last_axis.size * bits % 8 == 0"},
      {{{plain(3, 1)}, 0}, 0, "assertion failed: bits != 0"},
      {{{plain(3, 1)}, std::uint64_t{1} << 62}, 8, "attempt to multiply with overflow"},
  };
  for (const auto& a : aborts) {
    StridedShape s = a.shape;
    EXPECT_EQ(panic_message([&] { to_byte_layout(s, a.bits); }), a.text) << a.bits;
  }
}

// ---------------------------------------------------------------------------
// Extent and density.

TEST(NorvopsPowerOfTwo, TagsOfTheFactorsOfTwo) {
  // Debug strings are compared so that a failure shows the label and its stride.
  const auto strides = [](std::vector<TaggedAxis> axes) {
    std::vector<std::string> out;
    for (const AxisTag& tag : power_of_two_axis_tags(axes)) out.push_back(base::debug_string(tag));
    return out;
  };
  // Size 8 has three factors of two, so W_3 gives three tags from the outermost inwards: 3 x 4, 3
  // x 2 and 3 x 1.
  const std::vector<std::string> w12_6_3 = {base::debug_string(ls("W", 12)), base::debug_string(ls("W", 6)),
                                            base::debug_string(ls("W", 3))};
  EXPECT_EQ(strides({TaggedAxis{ls("W", 3), 8}}), w12_6_3);
  const std::vector<std::string> w6_3(w12_6_3.begin() + 1, w12_6_3.end());
  // 12 is 4 x 3: only the two factors of two give tags, and the remaining 3 is dropped.
  EXPECT_EQ(strides({TaggedAxis{ls("W", 3), 12}}), w6_3);
  // Other tags repeat; an odd size gives nothing; axes keep their order.
  const std::string c = base::debug_string(lbl("C"));
  EXPECT_EQ(strides({ta("C", 4), ta("H", 3), TaggedAxis{ls("W", 3), 2}}),
            (std::vector<std::string>{c, c, base::debug_string(ls("W", 3))}));
  // Zero can be halved without end, so the count stops at the 64 bits of the size.
  EXPECT_EQ(power_of_two_axis_tags(std::vector<TaggedAxis>{ta("C", 0)}).size(), 64u);
  // An odd size aborts when the tag has a label stride, although H=3 with a plain tag simply gives
  // no tags.
  EXPECT_EQ(panic_message([] { (void)power_of_two_axis_tags(std::vector<TaggedAxis>{TaggedAxis{ls("W", 3), 5}}); }),
            "assertion failed: a label-stride axis of even size");
  // With size 0 the 64 factors would need label strides up to 3 x 2^63, which is past 64 bits.
  EXPECT_EQ(panic_message([] { (void)power_of_two_axis_tags(std::vector<TaggedAxis>{TaggedAxis{ls("W", 3), 0}}); }),
            "attempt to multiply with overflow");
}

TEST(NorvopsExtent, SpanOfTheLayoutOrAnAbort) {
  // The extent is one more than the last reachable position: 1 x 10 + 2 x 1 + 1 = 13. An axis of
  // size 1 or of stride 0 adds nothing, and no axes leave the single element.
  EXPECT_EQ(strided_extent(plain_axes({2, 3}, {10, 1})), 13u);
  EXPECT_EQ(strided_extent({}), 1u);
  EXPECT_EQ(strided_extent(plain_axes({1, 4}, {1000, 0})), 1u);
  EXPECT_EQ(panic_message([] { (void)strided_extent(plain_axes({2, 3}, {-10, 1})); }),
            "stride shouldn't be negative: TryFromIntError(())");
  // An empty axis has no last position, so it aborts, and the message names the axis.
  EXPECT_EQ(panic_message([] { (void)strided_extent(Axes{sa("W", 0, 1)}); }),
            "strided_extent of an axis of size 0: W=0:1");
  // 4 x 2^62 is 2^64, so the product of a single axis already overflows.
  EXPECT_EQ(panic_message([] { (void)strided_extent(plain_axes({5}, {std::int64_t{1} << 62})); }),
            "attempt to multiply with overflow");
  // Here each axis contributes 2 x 2^62 = 2^63, which fits. Only the sum of the two overflows, so
  // it is the addition that aborts.
  constexpr std::int64_t kQuarter = std::int64_t{1} << 62;
  EXPECT_EQ(panic_message([] { (void)strided_extent(plain_axes({3, 3}, {kQuarter, kQuarter})); }),
            "attempt to add with overflow");
}

TEST(NorvopsDensity, DenseAfterLeadingUnitsAndContiguousSuffix) {
  struct Case {
    Sizes sizes;
    Strides strides;
    bool dense_after_units;
    std::size_t suffix_start;
  };
  // The suffix is the run of innermost axes that ends in stride 1, and suffix_start equals the
  // axis count if there is none. With sizes 2, 3, 4 and strides 100, 4, 1 the inner two fit
  // because 4 = 4 x 1, but the outer stride would have to be 12, so the suffix starts at 1.
  const Case cases[] = {
      {{1, 4, 5}, {7, 5, 1}, true, 1},
      {{4, 1, 5}, {5, 9, 1}, false, 2},  // the unit axis in the middle takes part
      {{2, 3, 4}, {100, 4, 1}, false, 1},
      {{2, 3, 4}, {12, 4, 1}, true, 0},
      {{2, 3, 4}, {24, 8, 2}, true, 3},  // innermost stride 2: density holds, no contiguous suffix
      {{}, {}, true, 0},
      {{6}, {3}, true, 1},
  };
  for (const auto& c : cases) {
    const Axes axes = plain_axes(c.sizes, c.strides);
    EXPECT_EQ(is_dense_after_leading_units(axes), c.dense_after_units) << text_of(axes);
    EXPECT_EQ(contiguous_suffix_start(axes), c.suffix_start) << text_of(axes);
  }
}

TEST(NorvopsDensity, SparseAxesEnd) {
  const AxisTag sparse = AxisTag::sparse_label_stride(axis::SparseAxis{{"s"}, 4, 1}, "W", 1);
  // The result is one past the last sparse axis, so a dense axis before it is counted in. Without
  // a sparse axis it is 0.
  EXPECT_EQ(sparse_axes_end(Axes{sa("H", 2, 8), StridedAxis{sparse, 4, 2}, sa("W", 2, 1)}), 2u);
  EXPECT_EQ(sparse_axes_end(Axes{StridedAxis{sparse, 4, 2}, StridedAxis{sparse, 4, 1}}), 2u);
  EXPECT_EQ(sparse_axes_end(Axes{sa("H", 2, 8)}), 0u);
}

TEST(NorvopsDensity, ContiguousChunkIsTheShortestAlignedDenseRun) {
  struct Case {
    Strides strides;
    std::uint64_t alignment;
    std::size_t outer_count;  // the first axes outside the chunk
  };
  // Sizes are 8, 4, 2. The chunk grows from the innermost axis until its size is a multiple of the
  // alignment: for 8 it takes 2, then 2 x 4 = 8, and leaves one axis outside. For 3 no size on the
  // way fits, so the whole dense run of 64 is taken.
  const Case cases[] = {
      {{8, 2, 1}, 8, 1},
      {{8, 2, 1}, 3, 0},
      {{8, 2, 1}, 2, 2},
      {{16, 4, 2}, 8, 3},   // innermost stride 2: no chunk
      {{100, 2, 1}, 64, 1},  // the run stops at the first pair that is not dense
  };
  for (const auto& c : cases) {
    const Axes axes = plain_axes({8, 4, 2}, c.strides);
    const ChunkSplit split = split_contiguous_chunk(axes, c.alignment);
    // Both halves keep the original order, and each axis lands in exactly one of them.
    const auto cut = axes.begin() + static_cast<std::ptrdiff_t>(c.outer_count);
    EXPECT_EQ(split, (ChunkSplit{{axes.begin(), cut}, {cut, axes.end()}})) << text_of(axes) << c.alignment;
  }
  EXPECT_EQ(split_contiguous_chunk({}, 8), ChunkSplit{});
  // A single axis is taken without computing a remainder, so alignment 0 goes unnoticed. With two
  // axes the remainder is needed and the call aborts.
  EXPECT_EQ(split_contiguous_chunk(plain_axes({5}, {1}), 0), (ChunkSplit{{}, plain_axes({5}, {1})}));
  EXPECT_EQ(panic_message([] { (void)split_contiguous_chunk(plain_axes({4, 2}, {2, 1}), 0); }),
            "attempt to calculate the remainder with a divisor of zero");
}

// ---------------------------------------------------------------------------
// Merging.

TEST(NorvopsMerge, MergeAxisRangeDropsUnitAxesAndJoinsDensePairs) {
  struct Case {
    bool merge;
    std::optional<std::uint64_t> max;
    Sizes sizes;
    Strides strides;
  };
  // The unit axis is dropped in each row, even with merging off, so its stride of 100 cannot block
  // the join of 4:8 and 8:1. The limit is inclusive: 32 allows the merged size of 32, while 16
  // prevents it.
  const Case cases[] = {
      {true, std::nullopt, {32}, {1}},
      {true, 16, {4, 8}, {8, 1}},
      {false, std::nullopt, {4, 8}, {8, 1}},
      {true, 32, {32}, {1}},
  };
  for (const auto& c : cases) {
    Axes axes = plain_axes({4, 1, 8}, {8, 100, 1});
    merge_axis_range(axes, 0, 3, c.merge, c.max);
    EXPECT_EQ(sizes_of(axes), c.sizes);
    EXPECT_EQ(strides_of(axes), c.strides);
  }
  // Only the range is rewritten.
  Axes axes = plain_axes({2, 4, 1, 8, 3}, {1000, 8, 100, 1, 7});
  // The range is half open: positions 1 to 3 become one axis, and the outer 2 and inner 3 stay as
  // they are.
  merge_axis_range(axes, 1, 4, true);
  EXPECT_EQ(axes, plain_axes({2, 32, 3}, {1000, 1, 7}));
  // An empty range changes nothing.
  merge_axis_range(axes, 1, 1, true);
  EXPECT_EQ(axes, plain_axes({2, 32, 3}, {1000, 1, 7}));
  // Ranges are checked as slices are: first that the start does not pass the end, then that the
  // end lies within the list.
  EXPECT_EQ(panic_message([&] { merge_axis_range(axes, 2, 1, true); }), "slice index starts at 2 but ends at 1");
  EXPECT_EQ(panic_message([&] { merge_axis_range(axes, 0, 4, true); }),
            "range end index 4 out of range for slice of length 3");
}

TEST(NorvopsMerge, MergeAxesRespectsBarriersTagsAndDensity) {
  const AxisTag b = AxisTag::broadcast();
  struct Case {
    const char* what;
    Axes axes;
    std::vector<AxisSelector> barriers;
    Axes merged;
  };
  // Two neighbours join if their tags are compatible, the outer stride equals the inner size times
  // the inner stride, and the product stays in the limit. So 13 against 3 x 4 = 12 does not join,
  // and neither does W_16 before W_1 of size 8, which needs W_8. 256 x 512 is held back although
  // its stride fits and no limit is passed. Barrier positions count in the list as passed in:
  // index 4 is still C although a unit axis before it is dropped.
  const Case cases[] = {
      {"labelled barrier in the middle", {plain(2, 12), sa("C", 3, 4), plain(4, 1)}, {AxisSelector::tag(lbl("C"))},
       {plain(2, 12), sa("C", 3, 4), plain(4, 1)}},
      {"barrier that names no axis", {plain(2, 12), plain(3, 4), plain(4, 1)}, {AxisSelector::tag(lbl("H"))},
       {plain(24, 1)}},
      {"end and duplicates are no axis", {plain(2, 12), plain(3, 4), plain(4, 1)},
       {AxisSelector::end(), AxisSelector::index(1), AxisSelector::index(1)}, {plain(2, 12), plain(3, 4), plain(4, 1)}},
      {"broadcast beside untagged", {StridedAxis{b, 2, 0}, plain(3, 0), plain(4, 0)}, {},
       {StridedAxis{b, 2, 0}, plain(12, 0)}},
      {"not dense", {plain(2, 13), plain(3, 4), plain(4, 1)}, {}, {plain(2, 13), plain(12, 1)}},
      {"a tagged axis inside an untagged run",
       {plain(2, 8), plain(4, 2), sa("C", 2, 1), plain(1, 5), plain(3, 7), plain(2, 1)},
       {},
       {plain(8, 2), sa("C", 2, 1), plain(3, 7), plain(2, 1)}},
      {"merged size limit", {plain(256, 512), plain(256, 2), plain(2, 1)}, {}, {plain(256, 512), plain(512, 1)}},
      {"label strides continue", {lsa("W", 8, 2, 8), lsa("W", 1, 8, 1)}, {}, {lsa("W", 1, 16, 1)}},
      {"label strides do not continue", {lsa("W", 16, 2, 8), lsa("W", 1, 8, 1)}, {},
       {lsa("W", 16, 2, 8), lsa("W", 1, 8, 1)}},
      {"runs on both sides of a barrier",
       {plain(2, 7), plain(3, 2), plain(1, 0), plain(2, 1), sa("C", 5, 7), plain(2, 2), plain(2, 1)},
       {AxisSelector::index(4)},
       {plain(2, 7), plain(6, 1), sa("C", 5, 7), plain(4, 1)}},
  };
  for (const auto& c : cases) {
    StridedShape s{c.axes, 9};
    // Barriers that name no axis, repeat one or mean the end are tolerated here, unlike in
    // keep_axis_tags, which aborts on a missing axis.
    merge_axes(s, true, c.barriers);
    EXPECT_EQ(s.axes, c.merged) << c.what << ": " << text_of(s.axes);
    EXPECT_EQ(s.offset, 9u);
  }
}

TEST(NorvopsMerge, UntaggedRunsMergeByExactProducts) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // These rows use untagged axes only, so strides, sizes and the limit alone decide. The second
  // row shows the limit at work: 3 x 2 = 6 is reached, the next 2 would make 12, and so a new run
  // begins with it.
  struct Case {
    const char* what;
    Axes axes;
    std::optional<std::uint64_t> max;
    Axes merged;
  };
  const Case cases[] = {
      {"unit axes inside a run", {plain(3, 4), plain(2, 2), plain(1, 9), plain(1, 2), plain(2, 1)}, std::nullopt,
       {plain(12, 1)}},
      {"a run stops at the limit and starts again", {plain(3, 4), plain(2, 2), plain(2, 1), plain(3, 0), plain(2, 0)},
       6, {plain(6, 2), plain(2, 1), plain(6, 0)}},
      // 2^62 x 4 wraps to 0, the outer stride, but is no exact product.
      {"a stride product past 64 bits", {plain(3, 0), plain(4, std::int64_t{1} << 62)}, std::nullopt,
       {plain(3, 0), plain(4, std::int64_t{1} << 62)}},
      // -1 x 2^63 is exactly the smallest stride; the merged size is 0.
      {"a size of 2^63", {plain(0, kMin), plain(kHalf, -1)}, std::nullopt, {plain(0, -1)}},
      {"an empty axis is kept and merges", {plain(2, 0), plain(0, 7), plain(3, 9)}, std::nullopt,
       {plain(0, 7), plain(3, 9)}},
      // After the empty axis the merged size is 0 whatever follows; -5 x
      // (2^64 - 1) is still no exact product of 5.
      {"a size of 2^64 - 1 after an empty axis", {plain(2, 0), plain(0, 5), plain(kMax, -5)}, std::nullopt,
       {plain(0, 5), plain(kMax, -5)}},
      {"a first size of 2^63", {plain(kHalf, 0), plain(0, 3)}, std::nullopt, {plain(0, 3)}},
      {"a merged size of 2^63 within the largest limit", {plain(kHalf >> 24, 1 << 24), plain(1 << 24, 1)}, kMax,
       {plain(kHalf, 1)}},
      {"a merged size of 2^63 past a limit of 2^63 - 1", {plain(kHalf >> 24, 1 << 24), plain(1 << 24, 1)},
       kHalf - 1, {plain(kHalf >> 24, 1 << 24), plain(1 << 24, 1)}},
      {"unit axes with the stride they continue", {plain(3, 4), plain(1, 4), plain(4, 1), plain(1, 1)}, std::nullopt,
       {plain(12, 1)}},
      {"a last unit axis with another stride", {plain(3, 4), plain(4, 1), plain(1, 7)}, std::nullopt, {plain(12, 1)}},
      {"negative strides", {plain(2, -4), plain(2, -2), plain(2, -1)}, std::nullopt, {plain(8, -1)}},
  };
  for (const auto& c : cases) {
    StridedShape s{c.axes, 0};
    // The address is taken after the copy and before the merge, so it catches a merge that builds
    // a new vector instead of compacting this one.
    const StridedAxis* const block = s.axes.data();
    merge_axes(s, true, {}, c.max);
    EXPECT_EQ(s.axes, c.merged) << c.what << ": " << text_of(s.axes);
    // Merged where the axes were.
    EXPECT_EQ(s.axes.data(), block) << c.what;
  }
}

TEST(NorvopsMerge, ManyBarriersKeepEveryBarrierAndMergeEachRun) {
  // Each run: a barrier of size 3 and 7 axes of size 2 that continue it
  // exactly (memory and label strides), all of one label per run; without
  // the barrier the whole run would merge into one axis. The barriers are
  // named by position and by tag.
  constexpr std::size_t kRuns = 300;
  StridedShape s;
  std::vector<AxisSelector> by_index, by_tag;
  for (std::size_t r = 0; r < kRuns; ++r) {
    const std::string label = "R" + std::to_string(r);
    by_index.push_back(AxisSelector::index(s.axes.size()));
    // The seven inner axes make 2^7 = 128 elements of stride 1, so a barrier with stride 128
    // continues them exactly. Only being a barrier keeps it apart.
    const StridedAxis barrier = lsa(label, 128, 3, 128);
    by_tag.push_back(AxisSelector::tag(barrier.tag));
    s.axes.push_back(barrier);
    for (int k = 6; k >= 0; --k) s.axes.push_back(lsa(label, std::uint64_t{1} << k, 2, std::int64_t{1} << k));
  }
  // Control case: the one selector names no axis, so each run collapses to a single axis of 3 x
  // 128 = 384. Runs never join each other, because their labels differ.
  StridedShape whole = s;
  const AxisTag unknown = lbl("none");
  merge_axes(whole, true, std::vector{AxisSelector::tag(unknown)});
  EXPECT_EQ(whole.axes.size(), kRuns);
  for (const auto* barriers : {&by_index, &by_tag}) {
    StridedShape t = s;
    merge_axes(t, true, *barriers);
    // This has to stop the test on failure, since the loop below reads position 2r + 1 without a
    // bounds check.
    ASSERT_EQ(t.axes.size(), 2 * kRuns);
    for (std::size_t r = 0; r < kRuns; ++r) {
      const std::string label = "R" + std::to_string(r);
      EXPECT_EQ(t.axes[2 * r], lsa(label, 128, 3, 128)) << r;
      EXPECT_EQ(t.axes[2 * r + 1], lsa(label, 1, 128, 1)) << r;
    }
  }
}

// ---------------------------------------------------------------------------
// Access parameters.

TEST(NorvopsAccess, SequencerFormChecksAxesThenOffsetThenStrides) {
  const std::uint64_t too_far = std::uint64_t{1} << 32;
  // Nine axes and an offset of 2^32 are both unacceptable to the 32-bit form. The payload on the
  // error shows that the axis count is reported first.
  StridedShape nine{plain_axes({2, 2, 2, 2, 2, 2, 2, 2, 2}, {1, 1, 1, 1, 1, 1, 1, 1, 1}), too_far};
  auto r = to_access_params<std::uint32_t>(nine);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find_payload<isa::InsufficientSequencerEntries>()) << r.error().message();

  // Offset and stride failures share one message. First both are out of range; then the offset
  // drops to 2^32 - 1, the largest that fits, so the stride of 2^40 must be what fails.
  StridedShape far{plain_axes({2}, {std::int64_t{1} << 40}), too_far};
  EXPECT_EQ(to_access_params<std::uint32_t>(far).error().message(), "out of range integral type conversion attempted");
  far.offset = too_far - 1;
  EXPECT_EQ(to_access_params<std::uint32_t>(far).error().message(), "out of range integral type conversion attempted");

  StridedShape s{{sa("H", 3, 40), sa("W", 4, -2)}, 17};
  auto p = to_access_params<std::uint32_t>(s);
  ASSERT_TRUE(p) << p.error().message();
  // Levels run from the innermost axis outwards, the reverse of the shape, so W comes before H.
  // Unused levels get limit 1 and stride 0, and a negative stride is accepted.
  EXPECT_EQ(p->iteration.limits, (std::array<isa::Limit, 8>{4, 3, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(p->indexer.strides, (std::array<std::int32_t, 8>{-2, 40, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(p->indexer.base, 17u);
}

TEST(NorvopsAccess, DmaFormMergesFirst) {
  // The template argument selects the form. With a 64-bit base the axes are merged first, so 2 x 3
  // x 4 becomes one level of 24, and an offset of 2^40 is allowed.
  StridedShape dense{{sa("N", 2, 12), sa("C", 3, 4), sa("W", 4, 1)}, std::uint64_t{1} << 40};
  auto p = to_access_params<std::uint64_t>(dense);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->iteration.limits, (std::array<isa::Limit, 8>{24, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(p->indexer.strides, (std::array<std::int32_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(p->indexer.base, std::uint64_t{1} << 40);
  // Nine axes that merge into one fit the eight levels.
  StridedShape nine{plain_axes({2, 2, 2, 2, 2, 2, 2, 2, 2}, {256, 128, 64, 32, 16, 8, 4, 2, 1}), 0};
  // The same nine axes succeed in one form and fail in the other, because the 32-bit form does not
  // merge and needs a level for each axis.
  EXPECT_TRUE(to_access_params<std::uint64_t>(nine));
  EXPECT_FALSE(to_access_params<std::uint32_t>(nine));
}

// ---------------------------------------------------------------------------
// Projections.

TEST(NorvopsProjection, AlignToUnitAxisSplitsTheCoveringAxis) {
  // The unit W_4 of size 2 covers label positions from 4 up to 8, so W_1 of size 16 is cut at both
  // ends: 4 inside, 2 for the unit and 16 / 8 = 2 outside.
  Axes w{lsa("W", 1, 16, 1)};
  ASSERT_TRUE(align_to_unit_axis(w, lsa("W", 4, 2, 0)));
  EXPECT_EQ(sizes_of(w), (Sizes{2, 2, 4}));
  EXPECT_EQ(label_strides_of(w), (std::vector<std::uint64_t>{8, 4, 1}));

  struct Case {
    const char* what;
    Axes projection;
    StridedAxis unit;
    std::string error;  // empty: succeeds
    Axes after;
  };
  // A label without a match counts as success and changes nothing, and so does a unit that is
  // already an axis. When the unit starts at the axis itself one cut is enough: 6 by 3 gives W_3
  // of size 2 and W_1 of size 3. On an error the axes stay as they were.
  const Case cases[] = {
      {"no axis of the label", {lsa("H", 1, 16, 1)}, lsa("W", 4, 2, 0), "", {lsa("H", 1, 16, 1)}},
      {"no axes", {}, lsa("W", 4, 2, 0), "", {}},
      {"unit already an axis", {lsa("W", 4, 2, 4), lsa("W", 1, 4, 1)}, lsa("W", 4, 2, 0), "",
       {lsa("W", 4, 2, 4), lsa("W", 1, 4, 1)}},
      {"same stride, shorter unit", {lsa("W", 1, 6, 1)}, lsa("W", 1, 3, 0), "", {lsa("W", 3, 2, 3), lsa("W", 1, 3, 1)}},
      {"not a multiple", {lsa("W", 4, 8, 1)}, lsa("W", 6, 2, 0), "cannot exactly div 6 / 4", {lsa("W", 4, 8, 1)}},
      {"unit without a label", {lsa("W", 1, 16, 1)}, StridedAxis{AxisTag::broadcast(), 2, 0},
       "unit_axis should be LabelStride", {lsa("W", 1, 16, 1)}},
  };
  for (const auto& c : cases) {
    Axes axes = c.projection;
    auto r = align_to_unit_axis(axes, c.unit);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.what;
    EXPECT_EQ(axes, c.after) << c.what << ": " << text_of(axes);
  }
}

TEST(NorvopsProjection, ProjectStridesGivesSourceMemoryStrides) {
  // W_2 moves two steps along W_1, whose memory stride is 3, which gives 2 x 3 = 6. The broadcast
  // stride is reset from 7 to 0, and X, which the source lacks, keeps its own 9.
  const StridedShape source{{lsa("W", 1, 8, 3)}, 5};
  StridedShape projection{{lsa("W", 2, 4, 0), StridedAxis{AxisTag::broadcast(), 3, 7}, sa("X", 2, 9)}, 0};
  ASSERT_TRUE(project_strides(projection, source));
  EXPECT_EQ(strides_of(projection.axes), (Strides{6, 0, 9}));
  EXPECT_EQ(sizes_of(projection.axes), (Sizes{4, 3, 2}));

  // A source axis the projection lacks is aligned to first: C_4 splits C_1.
  const StridedShape two{{lsa("C", 4, 4, 10), lsa("C", 1, 4, 1)}, 0};
  // The placeholder stride of 0 is replaced after the split: C_4 takes 10 and C_1 takes 1 from the
  // matching source axes. One axis could not express both strides.
  StridedShape c16{{lsa("C", 1, 16, 0)}, 0};
  ASSERT_TRUE(project_strides(c16, two));
  EXPECT_EQ(c16.axes, (Axes{lsa("C", 4, 4, 10), lsa("C", 1, 4, 1)}));
}

TEST(NorvopsProjection, ProjectionAxisMeetingTwoSourceAxesFails) {
  // W_1 of size 4 cannot be split by 3, and covers positions 0 to 3: it
  // meets both W_1 of size 3 and W_3.
  const StridedShape source{{lsa("W", 1, 3, 1), lsa("W", 3, 2, 100)}, 3};
  StridedShape projection{{lsa("W", 1, 4, 0)}, 0};
  // W_3 of the source begins at position 3, the last one the projection axis covers, so no single
  // memory stride fits. The message prints both shapes with their offsets, and its indentation is
  // part of the expected text.
  auto r = project_strides(projection, source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Intersection of each axis with original shape should be unique\n"
            "            projection: 0:[W_1=4:0]\n"
            "            original_shape: 3:[W_1=3:1, W_3=2:100]");
}

}  // namespace
}  // namespace npu::shape::norvops
