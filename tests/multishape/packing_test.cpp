// Packing a stride range of one class, stream packing and its part list.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "npu/multishape/packing.hpp"
#include "transform_helpers.hpp"

namespace npu::multishape::packing_tests {
namespace {

using namespace testing;

constexpr auto kIn = AxisClass::InSlice;

// The class list after a call and the returned position, or the call's error
// followed by the class list it left.
std::string outcome(const base::Result<AliasHit>& r, const MultiShape& s) {
  // The class list is part of a failure's text because a failed call can leave changes behind,
  // such as the base marker that stays in one case of the table below.
  if (!r) return r.error().message() + " | " + base::display_string(s);
  return fmt::format("{} at {}", base::display_string(s), r->position);
}

// Looks for the labels that packing uses for its own boundary markers. They must not outlive a
// call that succeeds.
bool carries_reserved_label(const MultiShape& s) {
  for (const auto& [cls, axes] : s.shape) {
    for (const auto& a : axes) {
      for (std::string_view label : {pack_labels::kBaseInner, pack_labels::kLimitOuter, pack_labels::kPackRange}) {
        if (a.has_alias(label, true)) return true;
      }
    }
  }
  return false;
}

TEST(MultiShapePack, Table) {
  // Strides within a class count from the last axis outward, by size and not by tag. B covers the
  // strides 1 to 2 and A covers 2 to 8, even though A's tag stride is 2 for its own reasons of
  // labelling.
  const std::vector<MultiShapeAxis> ab = {ax("A", 2, 4), ax("B", 1, 2)};
  // In front of a B of size 2 these windows cover the strides 2 to 8, so a base of 4 falls inside
  // them, and an unslide cannot be cut.
  const MultiShapeAxis windows = unslide({ax("D", 1, 4)}, {1});
  struct Case {
    const char* name;
    std::vector<MultiShapeAxis> axes;
    std::uint64_t base;
    std::uint64_t limit;
    // When true, the range becomes one axis that carries both aliases. When false, the axes stay
    // separate and only the outermost gets an Outer alias, unless padding keeps the range from
    // being opened.
    bool whole;
    std::string expected;
  };
  // In the printed form <l> before an axis is its Outer alias and after it its Inner one. With X=8
  // and Y=2, X covers the strides 2 to 16: base 4 splits it into X_2=4, which is packed, and
  // X_1=2, which stays outside. Limit 8 instead leaves X_4=2 outside on the left, which makes the
  // position 1. With A=4 and B=3, base 2 does not divide B, so both are first joined to 12 and
  // that is cut into 6 and 2.
  const std::vector<Case> cases = {
      {"limit no multiple of base: nothing changes", ab, 8, 12, true,
       "limit_stride % base_stride (4) != 0 (0) | [ InSlice: [A_2=4, B_1=2] ] (0)"},
      {"boundaries on axis edges pack exactly A", ab, 2, 8, true, "[ InSlice: [<l>A_2=4<l>, B_1=2] ] (0) at 0"},
      {"a base cutting X leaves its inner part outside", {ax("X", 1, 8), ax("Y", 1, 2)}, 4, 16, true,
       "[ InSlice: [<l>X_2=4<l>, X_1=2, Y_1=2] ] (0) at 0"},
      {"a limit cutting an axis", {ax("X", 1, 8), ax("Y", 1, 2)}, 2, 8, true,
       "[ InSlice: [X_4=2, <l>X_1=4<l>, Y_1=2] ] (0) at 1"},
      {"an empty range: a padding axis before A", ab, 8, 8, true,
       "[ InSlice: [<l>[]=1<l>, A_2=4, B_1=2] ] (0) at 0"},
      {"a base cutting a pack splits it", {pack(0, {ax("A", 1, 2), ax("B", 1, 4)}, 0), ax("C", 1, 2)}, 4, 16, true,
       "[ InSlice: [<l>[A_1=2, B_2=2]=4<l>, B_1=2, C_1=2] ] (0) at 0"},
      // Boundaries no marker could show: the packed axis is cut at them (across
      // A and B, through a pack alias).
      {"no base marker: cut at the base stride", {ax("A", 1, 4), ax("B", 1, 3)}, 2, 12, true,
       "[ InSlice: [<l>*{_1}[A_1,B_1]_2=6<l>, *{_1}[A_1,B_1]_1=2] ] (0), "
       "packing: [*[A_1,B_1]{_1} -> [A_1=4, B_1=3]=12] at 0"},
      {"no limit marker: cut at the limit stride", {ax("A", 1, 4), ax("B", 1, 3)}, 1, 2, true,
       "[ InSlice: [*{_1}[A_1,B_1]_2=6, <l>*{_1}[A_1,B_1]_1=2<l>] ] (0), "
       "packing: [*[A_1,B_1]{_1} -> [A_1=4, B_1=3]=12] at 1"},
      {"a boundary cutting an unslide", {windows, ax("B", 1, 2)}, 4, 8, true,
       "cannot split unslide | [ InSlice: [" + base::display_string(windows) + ", B_1=2] ] (0)"},
      {"no axis reaches the limit: the base marker stays", {ax("A", 1, 3)}, 1, 2, true,
       "not_supported yet: align_up_required (true) != false (false) | "
       "[ InSlice: [A_1=3, <__base_inner__>[]=1] ] (0)"},
      // An empty class fails the limit search, or gains the base marker.
      {"an empty class", {}, 2, 4, true,
       "not_supported yet: align_up_required (true) != false (false) | [ InSlice: [] ] (0)"},
      {"an empty class at the unit stride: a labelled unit axis", {}, 1, 1, true,
       "[ InSlice: [<l>[]=1<l>] ] (0) at 0"},
      {"whole: both aliases on the packed axis", {ax("A", 1, 2), ax("B", 1, 4), ax("C", 1, 2)}, 2, 16, true,
       "[ InSlice: [<l>[A_1=2, B_1=4]=8<l>, C_1=2] ] (0) at 0"},
      {"not whole: Outer on the outermost packed axis", {ax("A", 1, 2), ax("B", 1, 4), ax("C", 1, 2)}, 2, 16,
       false, "[ InSlice: [<l>A_1=2, B_1=4, C_1=2] ] (0) at 0"},
      {"not whole over padding: Outer on the packed axis", {pack(0, {ax("A", 1, 3)}, 1), ax("C", 1, 2)}, 2, 8,
       false, "[ InSlice: [<l>[[A_1=3]+1]=4, C_1=2] ] (0) at 0"},
      {"the label carried outside the range wins", {aliased(ax("A", 1, 2), {inner_alias("l")}), ax("B", 1, 4),
                                                    ax("C", 1, 2)},
       2, 8, true, "[ InSlice: [A_1=2<l>, <l>B_1=4<l>, C_1=2] ] (0) at 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new shape for each case, since pack() changes the shape it is given.
    MultiShape s = shape_with({{kIn, tc.axes}});
    auto r = pack(s, kIn, tc.base, tc.limit, "l", tc.whole);
    EXPECT_EQ(outcome(r, s), tc.expected);
    if (r) {
      EXPECT_FALSE(carries_reserved_label(s));
      // The hit points into the class's own list, so it holds only until that list is changed.
      EXPECT_EQ(&r->axis, &s.shape.at(kIn)[r->position]);
    }
  }

  MultiShape s = shape_with({{kIn, ab}});
  // The divisibility check takes limit % base before anything is changed, so a base of 0 aborts
  // there and the shape printed next is still the old one.
  EXPECT_EQ(panic_message([&] { (void)pack(s, kIn, 0, 8, "l", true); }),
            "attempt to calculate the remainder with a divisor of zero");
  EXPECT_EQ(base::display_string(s), "[ InSlice: [A_2=4, B_1=2] ] (0)");
  // A class that the shape lacks is an error and is not created, even for the unit range 1 to 1,
  // which an existing empty class accepts.
  EXPECT_EQ(outcome(pack(s, AxisClass::Access, 1, 1, "l", true), s),
            "axis_class Access is not member of shape [ InSlice: [A_2=4, B_1=2] ] (0) | "
            "[ InSlice: [A_2=4, B_1=2] ] (0)");
}

TEST(MultiShapePack, StreamPackSteps) {
  // The runs and the resulting parts point to these axes and do not copy them, so the vector must
  // outlive both. The checks below compare addresses for that reason.
  const std::vector<MultiShapeAxis> axes = {ax("A", 1, 2), ax("B", 1, 3), ax("C", 1, 5)};
  std::vector<TagRun> runs(2);
  runs[0].run = {PositionedAxis{0, &axes[0]}, PositionedAxis{1, &axes[1]}};
  runs[0].factor = 3;
  runs[1].index = {7};  // not read
  runs[1].run = {PositionedAxis{2, &axes[2]}};
  runs[1].factor = 5;
  // The runs are laid end to end. A run's factor goes to its last axis and the ones before it get
  // 1: A gets 1, B gets 3, and C, alone in its run, gets 5.
  const auto parts = stream_pack_steps(runs);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].axis, &axes[0]);
  EXPECT_EQ(parts[0].inner_size, 1u);
  EXPECT_EQ(parts[1].axis, &axes[1]);
  EXPECT_EQ(parts[1].inner_size, 3u);
  EXPECT_EQ(parts[2].axis, &axes[2]);
  EXPECT_EQ(parts[2].inner_size, 5u);

  // Without a last axis there is nothing to carry the factor, so an empty run aborts.
  runs[1].run.clear();
  EXPECT_EQ(panic_message([&] { (void)stream_pack_steps(runs); }), "called `Option::unwrap()` on a `None` value");
}

TEST(MultiShapePack, StreamPack) {
  const std::vector<MultiShapeAxis> cw = {ax("C", 1, 2), ax("W", 1, 4)};
  // The tags run from outer to inner, in the order in which the axes must lie next to each other
  // in the class.
  const std::vector<AxisTag> tags = {ls("C", 1), ls("W", 1)};
  const std::string label = "stream_pack(" + base::display_string(pack(0, cw, 0).packing_key()) + ")";
  struct Case {
    const char* name;
    std::vector<MultiShapeAxis> axes;
    std::vector<AxisTag> tags;
    std::uint64_t size;
    // When true, the given size has to fit the run that the tags describe. When false, an unfit
    // size is replaced by the run's own extent, so 6 ends up as 2 * 4 = 8.
    bool check;
    std::string expected;
  };
  const std::string packed = fmt::format("[ InSlice: [<{0}>[C_1=2, W_1=4]=8<{0}>] ] (0) at 0", label);
  // With H between them, C starts at stride 3 * 4 = 12 while W ends at 4, and that gap is the
  // error. Tag C_2 on the axis C_1=4 leaves an inner factor of 2, which a part that is not the
  // innermost may not have. The failing cases here leave the class list as it was.
  const std::vector<Case> cases = {
      {"C and W into one axis", cw, tags, 8, true, packed},
      {"a size that does not divide the run, checked", cw, tags, 6, true,
       "invalid custom size 6 | [ InSlice: [C_1=2, W_1=4] ] (0)"},
      {"unchecked: the run's extent is the limit", cw, tags, 6, false, packed},
      {"runs apart", {ax("C", 1, 2), ax("H", 1, 3), ax("W", 1, 4)}, tags, 8, true,
       "*x_stride (12) != y.size() * *y_stride (4) | [ InSlice: [C_1=2, H_1=3, W_1=4] ] (0)"},
      {"an outer part cut by a factor", {ax("C", 1, 4), ax("W", 1, 4)}, {ls("C", 2), ls("W", 1)}, 8, true,
       "*inner_size (2) != 1 (1) | [ InSlice: [C_1=4, W_1=4] ] (0)"},
      {"an absent tag", cw, {ls("C", 1), ls("Q", 1)}, 8, true,
       "cannot find tag Q_1 | [ InSlice: [C_1=2, W_1=4] ] (0)"},
      {"size 1 labels the existing axis", cw, {ls("W", 1)}, 1, true,
       fmt::format("[ InSlice: [C_1=2, <{0}>W_1=4<{0}>] ] (0) at 1", label)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MultiShape s = shape_with({{kIn, tc.axes}});
    auto r = stream_pack(s, kIn, tc.tags, label, tc.size, tc.check);
    EXPECT_EQ(outcome(r, s), tc.expected);
  }

  // The packed span is a checked product.
  MultiShape big = shape_with({{kIn, cw}});
  // C lies outside W and so starts at stride 4, and 4 * 2^63 does not fit in 64 bits. The call
  // aborts here and does not return an error.
  EXPECT_EQ(panic_message([&] { (void)stream_pack(big, kIn, std::vector{ls("C", 1)}, "s", std::uint64_t{1} << 63, true); }),
            "attempt to multiply with overflow");

  // Size 1 over one part takes the first equal axis in map order, here in
  // another class.
  MultiShape two = shape_with({{AxisClass::Partitioning, {ax("W", 1, 4)}}, {kIn, cw}});
  auto r = stream_pack(two, kIn, std::vector{ls("W", 1)}, "s", 1, true);
  EXPECT_EQ(outcome(r, two), "[ Partitioning: [<s>W_1=4<s>] | InSlice: [C_1=2, W_1=4] ] (0) at 0");
  ASSERT_TRUE(r.has_value());
  // The position counts within the class where the axis was found, here Partitioning, so it must
  // not be used as an index into the class that was asked for.
  EXPECT_EQ(&r->axis, &two.shape.at(AxisClass::Partitioning)[0]);
}

TEST(MultiShapePack, StreamPackAll) {
  const std::vector<MultiShapeAxis> cw = {ax("C", 1, 2), ax("W", 1, 4)};
  const std::vector<AxisClass> classes = {AxisClass::Access, kIn};
  // Rebuilds the label that stream_pack_all gives to a packed axis. It is made from the packing
  // key alone, so padding does not show in it.
  auto label_of = [](const MultiShapeAxis& a) {
    return "stream_pack(" + base::display_string(a.packing_key()) + ")";
  };

  // No packed stream axes: nothing changes.
  MultiShape ram = shape_with({{kIn, cw}});
  const MultiShape before = ram;
  // The pack around W alone does not count as a packed stream axis either, as it joins nothing and
  // has no padding.
  ASSERT_EQ(error_of(stream_pack_all(ram, shape_with({{kIn, {ax("C", 1, 2), pack(0, {ax("W", 1, 4)}, 0)}}}), classes)),
            "<ok>");
  EXPECT_EQ(ram, before);

  // A packed stream axis without padding: packed at its size; the absent class
  // Access fails and is dropped.
  const MultiShapeAxis whole = pack(0, cw, 0);
  ASSERT_EQ(error_of(stream_pack_all(ram, shape_with({{kIn, {whole}}}), classes)), "<ok>");
  EXPECT_EQ(base::display_string(ram),
            fmt::format("[ InSlice: [<{0}>[C_1=2, W_1=4]=8<{0}>] ] (0)", label_of(whole)));

  // Padding after the data: the first attempt packs C and W at size 8 with
  // another right margin, is undone, and the retry packs the valid size 4.
  const MultiShapeAxis padded = pack(0, {ax("C", 1, 2), ax("W", 1, 2)}, 4);
  MultiShape margins = shape_with({{kIn, cw}});
  ASSERT_EQ(error_of(stream_pack_all(margins, shape_with({{kIn, {padded}}}), classes)), "<ok>");
  // At size 4 the range covers the strides 1 to 4, which W fills alone. W is labelled in place and
  // C stays outside, though the label still names both axes.
  EXPECT_EQ(base::display_string(margins),
            fmt::format("[ InSlice: [C_1=2, <{0}>W_1=4<{0}>] ] (0)", label_of(padded)));

  // Packing values come first, in key order, then the classes' packed axes;
  // a failing one ends nothing.
  MultiShape stream = shape_with({{kIn, {pack(0, {ax("H", 1, 3), ax("Q", 1, 2)}, 0), whole}}});
  stream.packing.map.emplace(ls("W", 1), ax("W", 1, 4));
  MultiShape order = shape_with({{kIn, cw}});
  ASSERT_EQ(error_of(stream_pack_all(order, stream, classes)), "<ok>");
  const std::string w = label_of(ax("W", 1, 4));
  // W was labelled on its own before the class axes were handled, so its alias now sits inside the
  // pack of C and W.
  EXPECT_EQ(base::display_string(order),
            fmt::format("[ InSlice: [<{0}>[C_1=2, <{1}>W_1=4<{1}>]=8<{0}>] ] (0)", label_of(whole), w));
}

}  // namespace
}  // namespace npu::multishape::packing_tests
