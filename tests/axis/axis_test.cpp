// Axis records: conversions, text forms and the re-tiling operations.
#include "npu/axis/axis.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace npu::axis {
namespace {

using namespace testing;

// 2^63 is one more than INT64_MAX: it fits an unsigned size or stride but no signed 64-bit value.
// The tests use it to reach failures that come from signedness rather than from the 64-bit width.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;
// Tests compare the whole abort text, so a value that does not fit a signed integer is told apart
// from an arithmetic overflow, which aborts with another message.
const std::string kUnwrapErr = "called `Result::unwrap()` on an `Err` value";

std::string error_text(const base::Error& e) { return e.message(); }

// ---------------------------------------------------------------------------
// Text forms

TEST(AxisRecord, TextFormsAreAlsoDebugForms) {
  // The first four rows go through display_string and the last two through debug_string, so a
  // change that lets the two forms drift apart fails here. The list row shows that the elements
  // keep the same form inside brackets.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {text(TaggedAxis{ls("W", 4), 8}), "W_4=8"},
      {text(DynamicTaggedAxis{lbl("W"), var("n")}), "W=n"},
      {text(StridedAxis{lbl("W"), 4, -1}), "W=4:-1"},
      {text(DynamicStridedAxis{AxisTag::dummy(), var("n"), c(1)}), "Dummy=(size: n, stride: 1)"},
      {base::debug_string(StridedAxis{AxisTag::none(), 2, 3}), "None=2:3"},
      {base::debug_string(std::vector<TaggedAxis>{{lbl("H"), 3}, {AxisTag::broadcast(), 1}}), "[H=3, Broadcast=1]"},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------
// Static and symbolic forms

TEST(AxisRecord, DynamicToStatic) {
  // A symbolic tag stride that is a constant becomes a plain label stride: W with stride c(2)
  // turns into W_2. Tag and size both have to be constant for this to succeed.
  auto a = DynamicTaggedAxis{sym("W", c(2)), c(4)}.to_static();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (TaggedAxis{ls("W", 2), 4}));

  auto symbolic_size = DynamicTaggedAxis{lbl("W"), var("s0")}.to_static();
  ASSERT_FALSE(symbolic_size.has_value());
  EXPECT_EQ(error_text(symbolic_size.error()), "SymExpr is not a constant");

  // A constant size can still fail, because -1 has no unsigned value. The cause is searched for in
  // the long text instead of being compared with the whole message.
  auto negative = DynamicTaggedAxis{lbl("W"), c(-1)}.to_static();
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().long_text().find("out of range integral type conversion attempted") != std::string::npos,
            true);

  // The tag is converted first.
  auto symbolic_stride = DynamicTaggedAxis{sym("W", var("k")), c(-1)}.to_static();
  ASSERT_FALSE(symbolic_stride.has_value());
  // A size of -1 gives the range error seen above, so this message can only come from the tag. It
  // pins the order in which the two parts are converted.
  EXPECT_EQ(error_text(symbolic_stride.error()), "SymExpr is not a constant");

  // Only size and stride must be constants here. The same tag stride k that stops the tagged
  // conversion above passes through untouched.
  auto strided = DynamicStridedAxis{sym("W", var("k")), c(4), c(-3)}.to_static();
  ASSERT_TRUE(strided.has_value());
  EXPECT_EQ(*strided, (StridedAxis{sym("W", var("k")), 4, -3}));  // the tag stays symbolic
  auto symbolic = DynamicStridedAxis{lbl("W"), c(4), var("s")}.to_static();
  ASSERT_FALSE(symbolic.has_value());
  EXPECT_EQ(error_text(symbolic.error()), "SymExpr is not a constant");
}

TEST(AxisRecord, StaticToDynamicAndBack) {
  // The sizes cover both ends of what survives the round trip: 0 and INT64_MAX, the largest size
  // that a signed constant can hold.
  for (const TaggedAxis& axis : {TaggedAxis{ls("W", 2), 7}, TaggedAxis{AxisTag::none(), 0},
                                 TaggedAxis{sparse("s", 1, "W", 1), INT64_MAX}}) {
    const DynamicTaggedAxis d = axis.to_dynamic();
    EXPECT_EQ(d.tag, axis.tag);
    EXPECT_EQ(d.size, c(static_cast<std::int64_t>(axis.size)));
    EXPECT_EQ(d.to_static(), axis);
  }
  // One past that limit the conversion aborts. It has no error result to return, so callers must
  // keep sizes at or below INT64_MAX.
  EXPECT_EQ(panic_message([] { (void)TaggedAxis{lbl("W"), kTwo63}.to_dynamic(); }), kUnwrapErr);
  EXPECT_EQ((StridedAxis{lbl("W"), 3, -2}.to_dynamic()), (DynamicStridedAxis{lbl("W"), c(3), c(-2)}));

  const std::vector<DynamicTaggedAxis> good = {{lbl("W"), c(1)}, {lbl("H"), c(2)}};
  EXPECT_EQ(to_static_axes(good), (std::vector<TaggedAxis>{{lbl("W"), 1}, {lbl("H"), 2}}));
  // The second and third axes are both bad, for different reasons. The expected text belongs to
  // the second, so the first failure in list order is the one returned.
  const std::vector<DynamicTaggedAxis> bad = {{lbl("W"), c(1)}, {lbl("H"), var("h")}, {lbl("C"), c(-1)}};
  auto r = to_static_axes(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "SymExpr is not a constant");
}

// Folding multiplies the label stride by the axis stride and drops the latter. A plain label
// counts as stride 1, so H with stride 8 becomes H_8, and W_3 with stride 4 becomes W_12. The size
// does not change.
TEST(AxisRecord, StrideFoldsIntoTheTag) {
  auto check = [](const StridedAxis& axis, const std::optional<TaggedAxis>& tagged) {
    SCOPED_TRACE(text(axis));
    EXPECT_EQ(axis.to_tagged_axis(), tagged);
  };
  check({lbl("H"), 5, 8}, TaggedAxis{ls("H", 8), 5});
  // Label strides are unsigned, so a negative axis stride has no tagged form and the result is
  // empty rather than an abort.
  check({lbl("H"), 5, -1}, std::nullopt);
  check({ls("W", 3), 2, 4}, TaggedAxis{ls("W", 12), 2});
  // A constant symbolic stride folds like a number and comes out as a plain label stride. An
  // unknown n or a negative constant, in the next two checks, gives no result.
  check({sym("W", c(3)), 2, 4}, TaggedAxis{ls("W", 12), 2});
  check({sym("W", var("n")), 2, 4}, std::nullopt);
  check({sym("W", c(-3)), 2, 4}, std::nullopt);
  // Only the label stride takes part: 3 * 5 = 15, while the sparse axis keeps its own stride of 2.
  check({sparse("s", 2, "W", 3), 2, 5}, TaggedAxis{sparse("s", 2, "W", 15), 2});
  // Without a label there is nothing to multiply, so the stride is simply lost, even a stride of 0
  // on a broadcast axis.
  check({AxisTag::none(), 2, 5}, TaggedAxis{AxisTag::none(), 2});
  check({AxisTag::broadcast(), 2, 0}, TaggedAxis{AxisTag::broadcast(), 2});
  check({ls("W", kTwo63), 2, 2}, std::nullopt);  // beyond 64 bits
}

// ---------------------------------------------------------------------------
// Split and coarsen

TEST(StridedAxisSplit, Cases) {
  // split(4) narrows the axis in place to the inner part and returns the outer one: size 12 / 4 =
  // 3 at stride 1 * 4 = 4. A plain label cannot show a stride, so the parts are told apart by the
  // suffixes /i and /o.
  StridedAxis a{lbl("W"), 12, 1};
  EXPECT_EQ(a.split(4), (StridedAxis{lbl("W/o"), 3, 4}));
  EXPECT_EQ(a, (StridedAxis{lbl("W/i"), 4, 1}));

  // With a label stride no suffix is needed: the inner part keeps W_2 and the outer part gets 2 *
  // 4 = 8.
  StridedAxis b{ls("W", 2), 12, 1};
  EXPECT_EQ(b.split(4), (StridedAxis{ls("W", 8), 3, 4}));
  EXPECT_EQ(b, (StridedAxis{ls("W", 2), 4, 1}));

  // 12 leaves a remainder of 2 when divided by 5, so there is no outer part and the axis must stay
  // as it was.
  StridedAxis c5{lbl("W"), 12, 1};
  EXPECT_EQ(c5.split(5), std::nullopt);
  EXPECT_EQ(c5, (StridedAxis{lbl("W"), 12, 1}));

  // An untagged axis leaves both parts untagged, and the sign of the stride carries over: -2 * 3 =
  // -6.
  StridedAxis negative{AxisTag::none(), 6, -2};
  EXPECT_EQ(negative.split(3), (StridedAxis{AxisTag::none(), 2, -6}));
  EXPECT_EQ(negative, (StridedAxis{AxisTag::none(), 3, -2}));

  StridedAxis huge{lbl("W"), kTwo63, 1};
  EXPECT_EQ(huge.split(kTwo63), std::nullopt);  // the inner size must fit a signed value
  EXPECT_EQ(huge.size, kTwo63);
}

TEST(StridedAxisSplit, Aborts) {
  // An empty axis is refused here by an assertion, while the tagged form below splits a size of 0.
  EXPECT_EQ(panic_message([] { StridedAxis{lbl("W"), 0, 1}.split(4); }),
            "assertion `left != right` failed\n  left: 0\n right: 0");
  EXPECT_EQ(panic_message([] { StridedAxis{lbl("W"), 4, 1}.split(0); }),
            "attempt to calculate the remainder with a divisor of zero");
  // The outer stride INT64_MAX * 2 overflows. The axis is declared outside the lambda so that it
  // can be inspected after the abort, which shows that the products are formed before anything is
  // written.
  StridedAxis overflow{ls("W", 1), 4, INT64_MAX};
  EXPECT_EQ(panic_message([&] { overflow.split(2); }), "attempt to multiply with overflow");
  EXPECT_EQ(overflow, (StridedAxis{ls("W", 1), 4, INT64_MAX}));  // unchanged
}

TEST(TaggedAxisSplit, Cases) {
  // 0 is divisible by 4, so the outer part has size 0 and the inner part still gets the full size
  // 4. The product of the two sizes remains 0.
  TaggedAxis zero{lbl("W"), 0};
  EXPECT_EQ(zero.split(4), (TaggedAxis{lbl("W/o"), 0}));
  EXPECT_EQ(zero, (TaggedAxis{lbl("W/i"), 4}));

  // A tagged axis has no stride of its own, so the step of the outer part goes into the label: 3 *
  // 2 = 6, with 8 / 2 = 4 elements.
  TaggedAxis b{ls("H", 3), 8};
  EXPECT_EQ(b.split(2), (TaggedAxis{ls("H", 6), 4}));
  EXPECT_EQ(b, (TaggedAxis{ls("H", 3), 2}));

  TaggedAxis c3{ls("H", 3), 8};
  EXPECT_EQ(c3.split(3), std::nullopt);
  EXPECT_EQ(c3, (TaggedAxis{ls("H", 3), 8}));
  EXPECT_EQ(panic_message([] { TaggedAxis{lbl("W"), 4}.split(0); }),
            "attempt to calculate the remainder with a divisor of zero");
}

TEST(StridedAxisScaleDown, Cases) {
  // Scaling by 4 keeps every fourth element. The size rounds up, since positions 0, 4 and 8 of 10
  // remain, giving 3, and the stride grows to 3 * 4 = 12. The tag is not scaled.
  StridedAxis a{ls("W", 1), 10, 3};
  a.scale_down(4);
  EXPECT_EQ(a, (StridedAxis{ls("W", 1), 3, 12}));
  StridedAxis b{ls("W", 1), 10, 3};
  b.scale_down(1);
  EXPECT_EQ(b, (StridedAxis{ls("W", 1), 10, 3}));
  // The division by zero aborts before size or stride is written, so the axis keeps its old value.
  StridedAxis zero{ls("W", 1), 10, 3};
  EXPECT_EQ(panic_message([&] { zero.scale_down(0); }), "attempt to divide by zero");
  EXPECT_EQ(zero, (StridedAxis{ls("W", 1), 10, 3}));
  // The factor also multiplies a signed stride, so 2^63 fails in the conversion to signed and not
  // in the division.
  EXPECT_EQ(panic_message([] { StridedAxis{ls("W", 1), 10, 3}.scale_down(kTwo63); }), kUnwrapErr);
}

// ---------------------------------------------------------------------------
// Merge with the next-outer axis

TEST(StridedAxisMerge, Cases) {
  struct Case {
    StridedAxis inner, outer;
    std::uint64_t limit;
    std::optional<StridedAxis> merged;  // none: false, nothing changed
  };
  // A merge needs an outer stride equal to inner size * inner stride, tags that continue each
  // other in the same way, and a size product within the limit. In the first row 4 * 1 = 4 matches
  // both the stride and W_4, and 4 * 8 = 32 just reaches the limit; 31 refuses it. In the last row
  // both strides are 0 and the labels continue, so the overflowing product alone stops the merge.
  const std::vector<Case> cases = {
      {{ls("W", 1), 4, 1}, {ls("W", 4), 8, 4}, 32, StridedAxis{ls("W", 1), 32, 1}},
      {{ls("W", 1), 4, 1}, {ls("W", 4), 8, 4}, 31, std::nullopt},
      {{ls("W", 1), 4, 1}, {ls("W", 4), 8, 5}, 32, std::nullopt},
      {{ls("W", 1), 4, 1}, {ls("W", 8), 8, 4}, 32, std::nullopt},  // label strides do not continue
      {{lbl("H/w"), 3, 1}, {lbl("H/f"), 6, 1}, 1000, std::nullopt},
      {{lbl("H/w"), 3, 1}, {lbl("H/f"), 6, 3}, 1000, StridedAxis{lbl("H/f+H/w"), 18, 1}},
      {{lbl("W"), 3, 1}, {ls("W", 3), 6, 3}, 1000, std::nullopt},           // the tags are not compatible
      {{AxisTag::none(), 3, 2}, {AxisTag::none(), 5, 6}, 15, StridedAxis{AxisTag::none(), 15, 2}},
      {{sparse("s", 1, "W", 1), 2, 1}, {sparse("s", 1, "W", 2), 2, 2}, 4, StridedAxis{sparse("s", 1, "W", 1), 4, 1}},
      {{ls("W", 1), kTwo63, 0}, {ls("W", kTwo63), 4, 0}, UINT64_MAX, std::nullopt},  // size product overflows
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(text(k.inner) + " with " + text(k.outer));
    StridedAxis inner = k.inner;
    const bool merged = inner.try_merge_outer(k.outer, k.limit);
    EXPECT_EQ(merged, k.merged.has_value());
    EXPECT_EQ(inner, k.merged.value_or(k.inner));
  }
}

TEST(StridedAxisMerge, TagsWithoutMergedTagAbort) {
  // Compatible by label, but sparse axes differ: no merged tag.
  StridedAxis inner{sparse("s", 1, "W", 1), 2, 1};
  // The stride 2 * 1 = 2 continues on both the axis and the label, and 4 elements are within the
  // limit. The merge therefore gets as far as asking for a merged tag, and aborts instead of
  // returning false.
  const StridedAxis outer{sparse("t", 1, "W", 2), 2, 2};
  EXPECT_EQ(panic_message([&] { inner.try_merge_outer(outer, 100); }), "called `Option::unwrap()` on a `None` value");
  // Symbolic tags end the same way even with constant strides, so they must be made static before
  // merging.
  StridedAxis symbolic{sym("W", c(1)), 2, 1};
  EXPECT_EQ(panic_message([&] { symbolic.try_merge_outer(StridedAxis{sym("W", c(1)), 2, 2}, 100); }),
            "called `Option::unwrap()` on a `None` value");
}

// ---------------------------------------------------------------------------
// Sliding windows and cuts

TEST(StridedAxisWindow, Unfold) {
  // A window of 3 over 10 elements has 10 - 3 + 1 = 8 start positions. Frame and window share the
  // old stride, because moving the window by one moves each element by one. Both tags are read
  // before the call, since it replaces the tag of the axis.
  StridedAxis axis{lbl("H"), 10, 1};
  const AxisTag frame = *axis.tag.frame_tag();
  const AxisTag window = *axis.tag.window_tag();
  EXPECT_EQ(axis.unfold_window(3, frame, window), (StridedAxis{lbl("H/w"), 3, 1}));
  EXPECT_EQ(axis, (StridedAxis{lbl("H/f"), 8, 1}));

  // A window one longer than the axis is the last one accepted: 4 + 1 - 5 = 0 frames remain. One
  // more, as below, would make the count negative and aborts.
  StridedAxis whole{AxisTag::none(), 4, 2};
  EXPECT_EQ(whole.unfold_window(5, AxisTag::none(), AxisTag::none()), (StridedAxis{AxisTag::none(), 5, 2}));
  EXPECT_EQ(whole.size, 0u);
  StridedAxis small{AxisTag::none(), 4, 2};
  EXPECT_EQ(panic_message([&] { small.unfold_window(6, AxisTag::none(), AxisTag::none()); }),
            "assertion failed: window <= self.size + 1");
}

TEST(StridedAxisSplitAround, Cases) {
  struct Case {
    StridedAxis a, b;
    // The outer part comes first, then the inner part. Both keep the tag of a, even when b has
    // another kind of tag with the same label.
    std::optional<std::pair<StridedAxis, StridedAxis>> parts;
  };
  // With q = b.stride / a.stride, the inner part has q elements at a's stride, and the outer part
  // has a.size / (q * b.size) elements at a.stride * q * b.size. First row: q = 2, the extent is 2
  // * 2 = 4, so the outer part is 8 / 4 = 2 elements at stride 4. Two negative strides give a
  // positive q and are accepted.
  const std::vector<Case> cases = {
      {{lbl("W"), 8, 1}, {lbl("W"), 2, 2}, std::pair(StridedAxis{lbl("W"), 2, 4}, StridedAxis{lbl("W"), 2, 1})},
      {{lbl("W"), 8, 1}, {lbl("W"), 3, 2}, std::nullopt},  // extent 6 does not divide 8
      {{lbl("W"), 8, 1}, {lbl("H"), 2, 2}, std::nullopt},
      {{ls("W", 1), 8, 2}, {sparse("s", 1, "W", 4), 2, 4},
       std::pair(StridedAxis{ls("W", 1), 2, 8}, StridedAxis{ls("W", 1), 2, 2})},
      {{lbl("W"), 8, 2}, {lbl("W"), 2, 3}, std::nullopt},   // 3 is not a multiple of 2
      {{lbl("W"), 8, 2}, {lbl("W"), 2, -4}, std::nullopt},  // negative quotient
      {{lbl("W"), 8, -1}, {lbl("W"), 2, -2}, std::pair(StridedAxis{lbl("W"), 2, -4}, StridedAxis{lbl("W"), 2, -1})},
      {{lbl("W"), kTwo63, 1}, {lbl("W"), 2, 2}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(text(k.a) + " around " + text(k.b));
    EXPECT_EQ(k.a.split_around(k.b), k.parts);
  }
  // The stride of a divides the stride of b, and the extent built from b's size divides a's size.
  // A zero in either place therefore aborts, where other mismatches return nothing.
  const std::string zero = "attempt to calculate the remainder with a divisor of zero";
  EXPECT_EQ(panic_message([] { (void)StridedAxis{lbl("W"), 8, 0}.split_around(StridedAxis{lbl("W"), 2, 2}); }),
            zero);
  EXPECT_EQ(panic_message([] { (void)StridedAxis{lbl("W"), 8, 1}.split_around(StridedAxis{lbl("W"), 0, 2}); }),
            zero);
}

TEST(TaggedAxisSplitAround, Cases) {
  using Parts = std::array<TaggedAxis, 2>;
  // Here the label strides play the part of the axis strides. W_4 lies 4 steps into W_1, so the
  // inner part is 4 elements of W_1; the outer part starts at 4 * 4 = 16 and has 64 / 16 = 4
  // elements.
  EXPECT_EQ((TaggedAxis{ls("W", 1), 64}.split_around(TaggedAxis{ls("W", 4), 4})),
            (Parts{TaggedAxis{ls("W", 16), 4}, TaggedAxis{ls("W", 1), 4}}));
  EXPECT_EQ((TaggedAxis{ls("W", 2), 32}.split_around(TaggedAxis{ls("W", 8), 2})),
            (Parts{TaggedAxis{ls("W", 16), 4}, TaggedAxis{ls("W", 2), 4}}));
  EXPECT_EQ((TaggedAxis{ls("W", 1), 64}.split_around(TaggedAxis{ls("H", 4), 4})), std::nullopt);
  // A plain label is not taken as stride 1 here, unlike in to_tagged_axis.
  EXPECT_EQ((TaggedAxis{lbl("W"), 64}.split_around(TaggedAxis{ls("W", 4), 4})), std::nullopt);
  EXPECT_EQ((TaggedAxis{ls("W", 1), 64}.split_around(TaggedAxis{ls("W", kTwo63), 1})), std::nullopt);
  // The inner part would have 3 elements and the extent would be 3 * 4 = 12, which does not divide
  // 64.
  EXPECT_EQ((TaggedAxis{ls("W", 1), 64}.split_around(TaggedAxis{ls("W", 3), 4})), std::nullopt);
}

// An empty list and no list mean different things: the first says that o covers r completely, the
// second that o cannot be cut out of r.
TEST(TaggedAxisCarve, PiecesLeftAroundTheOtherAxis) {
  using Pieces = std::optional<std::vector<TaggedAxis>>;
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    std::string what;
    TaggedAxis r, o;
    Pieces pieces;
  };
  // The pieces are listed inner first, the reverse of split_around, and a piece of size 1 is left
  // out. Taking W_1 of size 2 from W_1 of size 8 leaves 8 / 2 = 4 elements at W_2, because the
  // inner piece would be 1. Zero strides and sizes give no result here instead of aborting.
  const Case cases[] = {
      {"inner and outer pieces", {ls("W", 1), 64}, {ls("W", 4), 4}, std::vector{TaggedAxis{ls("W", 1), 4}, TaggedAxis{ls("W", 16), 4}}},
      {"r at a stride of its own", {ls("W", 2), 32}, {ls("W", 8), 2}, std::vector{TaggedAxis{ls("W", 2), 4}, TaggedAxis{ls("W", 16), 4}}},
      {"o at r's stride leaves the outer piece", {ls("W", 1), 8}, {ls("W", 1), 2}, std::vector{TaggedAxis{ls("W", 2), 4}}},
      {"o at r's end leaves the inner piece", {ls("W", 1), 8}, {ls("W", 4), 2}, std::vector{TaggedAxis{ls("W", 1), 4}}},
      {"r by itself leaves nothing over", {ls("C", 3), 5}, {ls("C", 3), 5}, std::vector<TaggedAxis>{}},
      {"labels differ", {ls("W", 1), 64}, {ls("H", 4), 4}, std::nullopt},
      {"a plain label", {lbl("W"), 64}, {ls("W", 4), 4}, std::nullopt},
      {"o's stride not a multiple", {ls("W", 2), 32}, {ls("W", 3), 4}, std::nullopt},
      {"r's extent not a multiple", {ls("W", 1), 64}, {ls("W", 4), 5}, std::nullopt},
      {"zero stride of r", {ls("W", 0), 8}, {ls("W", 4), 2}, std::nullopt},
      {"zero stride of o", {ls("W", 1), 8}, {ls("W", 0), 2}, std::nullopt},
      {"zero size of o", {ls("W", 1), 8}, {ls("W", 2), 0}, std::nullopt},
      {"zero size of r", {ls("W", 1), 0}, {ls("W", 2), 2}, std::nullopt},
      {"extent beyond 64 bits", {ls("W", 2), kMax}, {ls("W", 2), 1}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.carve(c.o), c.pieces) << c.what;
}

TEST(StridedAxisSlice, NarrowsOrAborts) {
  // Slicing keeps 7 - 2 = 5 elements at the same stride. The begin is not stored in the axis, so a
  // caller that needs the offset has to keep it.
  StridedAxis axis{lbl("W"), 10, 3};
  axis.slice(2, 7);
  EXPECT_EQ(axis, (StridedAxis{lbl("W"), 5, 3}));
  // The ranges begin at the end, are empty, run backwards or pass the end. An empty range is
  // refused too, so begin < end <= size must hold.
  for (auto [begin, end] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 6}, {0, 0}, {4, 3}, {1, 7}}) {
    StridedAxis s{lbl("W"), 5, 3};
    EXPECT_EQ(panic_message([&] { s.slice(begin, end); }), fmt::format("cannot slice W=5:3 by {}..{}", begin, end));
  }
}

// ---------------------------------------------------------------------------
// Selection and lookup

TEST(AxisSelector, Resolve) {
  const std::vector<StridedAxis> axes = {{lbl("N"), 1, 12}, {lbl("H"), 3, 4}, {lbl("W"), 4, 1}};
  const std::vector<StridedAxis> empty;
  struct Case {
    AxisSelector selector;
    AxisSelection on_three, on_empty;
  };
  // from_back counts from the last axis, so 0 means the same as last(). UINT64_MAX checks that the
  // subtraction does not wrap into a valid position. end() is one past the last axis, which is
  // valid even for an empty list.
  const std::vector<Case> cases = {
      {AxisSelector::index(2), {true, 2}, {false, 0}},
      {AxisSelector::index(3), {false, 0}, {false, 0}},
      {AxisSelector::tag(lbl("H")), {true, 1}, {false, 0}},
      {AxisSelector::tag(ls("H", 1)), {false, 0}, {false, 0}},
      {AxisSelector::last(), {true, 2}, {false, 0}},
      {AxisSelector::from_back(0), {true, 2}, {false, 0}},
      {AxisSelector::from_back(2), {true, 0}, {false, 0}},
      {AxisSelector::from_back(3), {false, 0}, {false, 0}},
      {AxisSelector::from_back(UINT64_MAX), {false, 0}, {false, 0}},
      {AxisSelector::end(), {true, 3}, {true, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(base::debug_string(k.selector));
    EXPECT_EQ(k.selector.resolve(axes).valid, k.on_three.valid);
    // The position is compared only for a valid selection; callers should look at valid first.
    if (k.on_three.valid) {
      EXPECT_EQ(k.selector.resolve(axes).position, k.on_three.position);
    }
    EXPECT_EQ(k.selector.resolve(empty).valid, k.on_empty.valid);
    if (k.on_empty.valid) {
      EXPECT_EQ(k.selector.resolve(empty).position, k.on_empty.position);
    }
  }
  const std::vector<TaggedAxis> tagged = {{lbl("H"), 3}, {lbl("W"), 4}};
  EXPECT_EQ(AxisSelector::tag(lbl("W")).resolve(tagged), (AxisSelection{true, 1}));
}

TEST(AxisLists, PositionOfTagAcrossLists) {
  const std::vector<TaggedAxis> chip = {{lbl("A"), 1}};
  const std::vector<TaggedAxis> empty;
  const std::vector<TaggedAxis> tail = {{lbl("B"), 2}, {lbl("W"), 4}, {lbl("W"), 8}};
  // Positions count through the lists as if they were joined, and an empty list adds nothing: A is
  // 0, B is 1, and the first W is 2. The second W at 3 is not reported.
  EXPECT_EQ(position_of_tag<TaggedAxis>({chip, empty, tail}, lbl("W")), (AxisSelection{true, 2}));
  EXPECT_EQ(position_of_tag<TaggedAxis>({chip, empty, tail}, lbl("A")), (AxisSelection{true, 0}));
  EXPECT_FALSE(position_of_tag<TaggedAxis>({chip, empty, tail}, ls("W", 1)).valid);
}

TEST(AxisLists, InsertPositionOfTagAddsTheFirstMatch) {
  const std::vector<StridedAxis> axes = {{lbl("N"), 2, 12}, {lbl("W"), 3, 4}, {lbl("W"), 4, 1}};
  // The set starts with an unrelated 7 to show that positions are added and nothing already there
  // is removed.
  std::unordered_set<std::uint64_t> positions = {7};
  insert_position_of_tag(std::nullopt, axes, positions);
  EXPECT_EQ(positions, (std::unordered_set<std::uint64_t>{7}));
  insert_position_of_tag(lbl("W"), axes, positions);
  insert_position_of_tag(lbl("N"), axes, positions);
  // Asking for W again finds position 1 again; it does not move on to the second W at position 2.
  insert_position_of_tag(lbl("W"), axes, positions);
  EXPECT_EQ(positions, (std::unordered_set<std::uint64_t>{0, 1, 7}));
  // No tag at all is a no-op, but a tag that is not in the list aborts.
  EXPECT_EQ(panic_message([&] { insert_position_of_tag(ls("W", 2), axes, positions); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(AxisLists, Equality) {
  const std::vector<TaggedAxis> a = {{lbl("W"), 4}, {ls("H", 2), 3}};
  std::vector<TaggedAxis> b = a;
  EXPECT_TRUE(tagged_axes_eq(a, b));
  b[1].size = 4;
  EXPECT_FALSE(tagged_axes_eq(a, b));
  // A shorter list that agrees as far as it goes is still unequal, so the lengths have to be
  // compared as well.
  EXPECT_FALSE(tagged_axes_eq(a, std::span(a).first(1)));
  EXPECT_TRUE(strided_axes_eq(std::vector<StridedAxis>{{lbl("W"), 4, -1}}, std::vector<StridedAxis>{{lbl("W"), 4, -1}}));
  EXPECT_FALSE(strided_axes_eq(std::vector<StridedAxis>{{lbl("W"), 4, -1}}, std::vector<StridedAxis>{{lbl("W"), 4, 1}}));
  EXPECT_TRUE(dynamic_tagged_axes_eq(std::vector<DynamicTaggedAxis>{{lbl("W"), var("n")}},
                                     std::vector<DynamicTaggedAxis>{{lbl("W"), var("n")}}));
  EXPECT_FALSE(dynamic_tagged_axes_eq(std::vector<DynamicTaggedAxis>{{lbl("W"), var("n")}},
                                      std::vector<DynamicTaggedAxis>{{lbl("W"), var("m")}}));
  EXPECT_TRUE(tagged_axes_eq({}, {}));
}

TEST(AxisLists, ReferenceEqualityComparesTagVariantsAndSizes) {
  const TaggedAxis w4{lbl("W"), 4};
  const TaggedAxis h4{lbl("H"), 4};
  // These two carry no label and have the same size, so only a comparison of the tag variant can
  // tell them apart.
  const TaggedAxis dummy4{AxisTag::dummy(), 4};
  const TaggedAxis broadcast4{AxisTag::broadcast(), 4};
  using Refs = std::vector<const TaggedAxis*>;
  struct Case {
    Refs a, b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{&w4, &h4}, {&w4, &h4}, true},
      {{&w4}, {&w4, &h4}, false},            // a prefix is not equal
      {{&w4, &h4}, {&w4, &w4}, false},
      {{&dummy4}, {&broadcast4}, false},     // same size, other variant
  };
  for (const auto& c : cases) EXPECT_EQ(tagged_axis_refs_eq(c.a, c.b), c.equal);
}

TEST(AxisLists, SymbolicVolumeIsOneSimplifiedProduct) {
  // The product over no axes is 1, the neutral value, and not 0.
  EXPECT_EQ(dynamic_tagged_axes_volume({}), c(1));
  const std::vector<DynamicTaggedAxis> consts = {{lbl("W"), c(2)}, {lbl("H"), c(3)}};
  EXPECT_EQ(dynamic_tagged_axes_volume(consts), c(6));
  // The constants on both sides of n have to be gathered into one factor, 2 * 3 = 6, for the
  // result to equal n * 6.
  const std::vector<DynamicTaggedAxis> mixed = {{lbl("W"), c(2)}, {lbl("H"), var("n")}, {lbl("C"), c(3)}};
  EXPECT_EQ(dynamic_tagged_axes_volume(mixed), var("n") * c(6));
}

TEST(AxisLists, BuildersFromSizesAndLetters) {
  std::vector<TaggedAxis> out = {{AxisTag::dummy(), 1}};
  const std::vector<std::uint64_t> sizes = {5, 6, 7};
  // Each label is the decimal text of a running number that starts at 8, so it grows to two
  // characters at 10. The axes are appended and the existing one stays in front.
  tagged_axes_from_sizes(out, 8, sizes);
  EXPECT_EQ(out, (std::vector<TaggedAxis>{{AxisTag::dummy(), 1}, {ls("8", 1), 5}, {ls("9", 1), 6}, {ls("10", 1), 7}}));

  std::vector<DynamicTaggedAxis> dynamic;
  const std::vector<SymExpr> sym_sizes = {var("n"), c(2)};
  dynamic_tagged_axes_from_sizes(dynamic, 0, sym_sizes);
  EXPECT_EQ(dynamic, (std::vector<DynamicTaggedAxis>{{ls("0", 1), var("n")}, {ls("1", 1), c(2)}}));

  const std::vector<std::pair<Label, std::uint64_t>> layout = {{Label::Batch, 1}, {Label::ChannelOuter, 2}};
  EXPECT_EQ(tagged_axes_from_layout(layout), (std::vector<TaggedAxis>{{lbl("N"), 1}, {lbl("Co"), 2}}));

  EXPECT_EQ(TaggedAxis::with_label_stride("W", 4, 3), (TaggedAxis{ls("W", 4), 3}));
  // The stride comes before the size in this builder, and it must fit a signed value, although the
  // tag itself can be made with 2^63 through ls.
  EXPECT_EQ(panic_message([] { (void)TaggedAxis::with_label_stride("W", kTwo63, 3); }), kUnwrapErr);
}

TEST(AxisLists, GroupByLabel) {
  // Axes are grouped by label text alone, so W_1 and W_4 share a group, in list order.
  auto groups = group_tagged_axes_by_label({{ls("W", 1), 4}, {lbl("H"), 3}, {ls("W", 4), 2}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups.at(AxisTagLabel("W")), (std::vector<TaggedAxis>{{ls("W", 1), 4}, {ls("W", 4), 2}}));
  EXPECT_EQ(groups.at(AxisTagLabel("H")), (std::vector<TaggedAxis>{{lbl("H"), 3}}));
  EXPECT_TRUE(group_tagged_axes_by_label({}).empty());
  // A tag without a label belongs to no group and aborts rather than being skipped.
  EXPECT_EQ(panic_message([] { (void)group_tagged_axes_by_label({{AxisTag::broadcast(), 2}}); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(RunningProducts, ContiguousStrides) {
  // The sizes are multiplied from the back onto the last product, and the second argument says how
  // many leading sizes to leave out. For {2, 3, 4} the seed 1 is followed by 4 and 12; reversing
  // gives the strides 12, 4, 1.
  auto strides = [](std::vector<std::uint64_t> sizes) {
    auto out = append_running_products(sizes, 1, {1});
    // With no sizes the seed would remain as the stride of an axis that does not exist.
    if (sizes.empty()) out.clear();
    std::reverse(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(strides({2, 3, 4}), (std::vector<std::uint64_t>{12, 4, 1}));
  EXPECT_EQ(strides({5}), (std::vector<std::uint64_t>{1}));
  // Leaving out more sizes than there are appends nothing and is not an error.
  EXPECT_EQ(append_running_products(std::vector<std::uint64_t>{2, 3}, 5, {7}), (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(panic_message([] { (void)append_running_products(std::vector<std::uint64_t>{2}, 0, {}); }),
            "called `Option::unwrap()` on a `None` value");
  // Products beyond 64 bits are a failure, not a wrapped stride.
  const std::vector<std::uint64_t> huge{1ULL << 40, 1ULL << 40};
  EXPECT_EQ(panic_message([&] { (void)append_running_products(huge, 0, {1}); }), "attempt to multiply with overflow");
  std::vector<std::uint64_t> products{1};
  // The try form reports the overflow by returning false, but it keeps the products appended
  // before it. The vector is not rolled back.
  EXPECT_FALSE(try_append_running_products(huge, 0, products));
  EXPECT_EQ(products, (std::vector<std::uint64_t>{1, 1ULL << 40}));
}

TEST(SortTaggedAxesByStride, StableLargestFirst) {
  // b and c share the label stride 8, so only a stable sort keeps b first. The sparse tag is
  // ordered by its label stride of 8, not by its sparse stride of 1.
  std::vector<TaggedAxis> axes = {{ls("a", 1), 1}, {ls("b", 8), 2}, {sparse("s", 1, "c", 8), 3}, {ls("d", 64), 4}};
  sort_tagged_axes_by_stride(axes);
  std::string order;
  for (const auto& a : axes) order += text(a.tag) + " ";
  EXPECT_EQ(order, "d_64 b_8 " + text(sparse("s", 1, "c", 8)) + " a_1 ");
  for (AxisTag other : {AxisTag::broadcast(), AxisTag::dummy(), lbl("x")}) {
    std::vector<TaggedAxis> with_other = {{ls("a", 1), 1}, {other, 2}};
    const auto before = with_other;
    // Any abort text is accepted here. The comparison after it shows that a tag without a label
    // stride stops the sort before an axis is moved.
    EXPECT_NE(panic_message([&] { sort_tagged_axes_by_stride(with_other); }), "<no abort>");
    EXPECT_EQ(with_other, before);
  }
}

}  // namespace
}  // namespace npu::axis
