// Printed form, equality and ordering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace npu::multishape {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Pins the printed form of shapes and axes, and the rules for comparing them. The helper builds a
// shape from class and axis pairs in the order given, which matters because class order takes part
// in equality. Printing and comparing differ on purpose in these tests: the tail alignment and the
// calculation buffer setting show up in the text but do not make two shapes unequal. Symbolic axes
// also have an ordering, checked last.
MultiShape shape_of(std::vector<std::pair<AxisClass, std::vector<MultiShapeAxis>>> classes,
                    std::uint64_t tail_alignment = 0) {
  MultiShape s;
  for (auto& [cls, axes] : classes) s.shape.insert_or_assign(cls, std::move(axes));
  s.tail_alignment = tail_alignment;
  return s;
}

TEST(MultiShapeText, GoldenShapes) {
  // With no classes the joined list is empty, so the two spaces inside the brackets are exactly
  // the padding next to each bracket.
  EXPECT_EQ(base::display_string(MultiShape{}), "[  ] (0)");
  auto s = shape_of({{AxisClass::InSlice, {ax("C", 1, 8), ax("W", 8, 4, 2)}}, {AxisClass::Access, {}}}, 32);
  EXPECT_EQ(base::display_string(s), "[ InSlice: [C_1=8, W_8=(2,4)] | Access: [] ] (32)");
  // The debug form is the printed form.
  EXPECT_EQ(base::debug_string(s), "[ InSlice: [C_1=8, W_8=(2,4)] | Access: [] ] (32)");
}

TEST(MultiShapeText, PackingAndCalculationBufferFollowTheTailAlignment) {
  // The alias is built from the packed tag C_8 and a factor of 2, so it prints with stride 8*2=16
  // and keeps the packed stride 8 in braces.
  auto s = shape_of({{AxisClass::Chip, {MultiShapeAxis::pack_alias(ls("C", 8), 2, 0, 2)}}}, 16);
  // W goes in before C, but the expected text lists C first: entries print in tag order, not in
  // the order of insertion.
  s.packing.map.emplace(ls("W", 1), ax("W", 1, 3));
  s.packing.map.emplace(ls("C", 8), pack(0, {ax("C", 8, 2), ax("C", 1, 8)}, 0));
  s.calculation_buffer_config = CalculationBufferConfig::TileAsStrideZero;
  EXPECT_EQ(base::display_string(s),
            "[ Chip: [*{_8}C_16=2] ] (16), packing: [*C{_8} -> [C_8=2, C_1=8]=16, *W{_1} -> W_1=3], "
            "calc_buffer: TileAsStrideZero");
  s.packing.map.clear();
  EXPECT_EQ(base::display_string(s), "[ Chip: [*{_8}C_16=2] ] (16), calc_buffer: TileAsStrideZero");
}

TEST(MultiShapeText, Axes) {
  auto tile = MultiShapeAxis::axis(MultiShapeAxisKind::tile(), ls("#", 1), 3, 5);
  auto aliased = ax("H", 2, 4);
  // Outer aliases print before the axis and inner ones after it, so the mixed order given here
  // comes out as a and c in front and b behind.
  aliased.aliases() = {MultiShapeAlias::outer("a"), MultiShapeAlias::inner("b"), MultiShapeAlias::outer("c")};
  SymOffsetAxis shifted{ls("C", 1), var("k"), var("n")};
  // A few forms leave things out. A tile axis prints only its size, dropping the offset 3, and an
  // offset of zero is not shown. The number after a pack is its full size, as in 1+4+3=8. The
  // window text contains a real line break before its closing bracket, and its size is
  // 1+2*2+1*1=6.
  const std::vector<std::pair<MultiShapeAxis, std::string>> cases = {
      {pack(0, {ax("W", 8, 4), ax("C", 1, 8)}, 0), "[W_8=4, C_1=8]=32"},
      {pack(1, {ax("W", 1, 4)}, 3), "[1+[W_1=4]+3]=8"},
      {pack(0, {}, 1), "[[]+1]=2"},
      {pack(2, {}, 0), "[2+[]]=3"},
      {MultiShapeAxis::axis(MultiShapeAxisKind::pack_alias(16), ls("C", 64), 0, 4), "*{_16}C_64=4"},
      {tile, "#=5"},
      {aliased, "<a, c>H_2=4<b>"},
      {unslide({ax("H", 1, 3), ax("H", 1, 2)}, {2, 1}), "$[(H_1=3:2)+(H_1=2:1)\n]=6"},
      {MultiShapeAxis::sym_axis("C", c(1), var("n")), "dyn_C_1=n"},
      {MultiShapeAxis(MultiShapeAxis::SymAxis{MultiShapeAxisKind::tile(), shifted, {}}), "#dyn_C_1=(k,n)"},
      {MultiShapeAxis::sym_axis("#", c(1), var("n")), "dyn_=n"},
  };
  for (const auto& [axis, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base::display_string(axis), text);
  }
}

TEST(MultiShapeText, BrokenAxesAbort) {
  // A dummy tag has no label to print, and the broadcast tag used as a packing key below fails in
  // the same way.
  MultiShapeAxis unlabelled(MultiShapeAxis::Axis{MultiShapeAxisKind::orig(), OffsetAxis{AxisTag::dummy(), 0, 3}, {}});
  EXPECT_EQ(panic_message([&] { (void)base::display_string(unlabelled); }),
            "called `Option::unwrap()` on a `None` value");
  EXPECT_THAT(panic_message([] { (void)base::display_string(unslide({sized(2)}, {})); }),
              HasSubstr("assertion `left == right` failed"));
  MultiShape s;
  s.packing.map.emplace(AxisTag::broadcast(), sized(2));
  EXPECT_EQ(panic_message([&] { (void)base::display_string(s); }), "called `Option::unwrap()` on a `None` value");
}

TEST(MultiShapeEquality, IgnoresTailAlignmentAndCalculationBuffer) {
  auto a = shape_of({{AxisClass::InSlice, {ax("C", 1, 8)}}, {AxisClass::Access, {}}}, 32);
  auto b = a;
  b.tail_alignment = 64;
  b.calculation_buffer_config = CalculationBufferConfig::TileAsStrideZero;
  EXPECT_EQ(a, b);

  // The contents are the same and only the order of the classes differs, which is enough to make
  // the shapes unequal.
  auto reordered = shape_of({{AxisClass::Access, {}}, {AxisClass::InSlice, {ax("C", 1, 8)}}}, 32);
  EXPECT_NE(a, reordered);

  auto other_packing = a;
  other_packing.packing.map.emplace(ls("C", 1), sized(2));
  EXPECT_NE(a, other_packing);

  // A class with an empty axis list is not the same as an absent class.
  auto missing_class = shape_of({{AxisClass::InSlice, {ax("C", 1, 8)}}}, 32);
  EXPECT_NE(a, missing_class);
}

TEST(MultiShapeEquality, AxesCompareFieldByField) {
  EXPECT_EQ(pack(1, {ax("W", 1, 4)}, 3), pack(1, {ax("W", 1, 4)}, 3));
  EXPECT_NE(pack(1, {ax("W", 1, 4)}, 3), pack(1, {ax("W", 1, 4)}, 2));
  // Equality is structural: a pack without padding around one axis differs from that axis,
  // although both have size 4.
  EXPECT_NE(pack(0, {ax("W", 1, 4)}, 0), ax("W", 1, 4));
  EXPECT_NE(MultiShapeAxis::axis(MultiShapeAxisKind::pack_alias(2), ls("W", 4), 0, 4),
            MultiShapeAxis::axis(MultiShapeAxisKind::pack_alias(4), ls("W", 4), 0, 4));
  EXPECT_NE(unslide({sized(2)}, {1}), unslide({sized(2)}, {2}));
  EXPECT_NE(ax("W", 1, 4).with_inner_alias("a"), ax("W", 1, 4).with_only_outer_alias("a"));
  EXPECT_EQ(MultiShapeAxis::sym_axis("C", c(1), var("n")), MultiShapeAxis::sym_axis("C", c(1), var("n")));
  // Symbolic sizes compare by expression, so a different variable name is a different axis.
  EXPECT_NE(MultiShapeAxis::sym_axis("C", c(1), var("n")), MultiShapeAxis::sym_axis("C", c(1), var("m")));
}

TEST(SymOffsetAxisOrder, TagsThenOffsetsThenSizes) {
  SymOffsetAxis a{ls("C", 1), c(0), c(4)};
  SymOffsetAxis b{ls("C", 1), c(0), c(8)};
  SymOffsetAxis d{ls("D", 1), c(0), c(2)};
  EXPECT_EQ(SymOffsetAxis::cmp(a, b), std::strong_ordering::less);
  EXPECT_EQ(SymOffsetAxis::cmp(b, a), std::strong_ordering::greater);
  EXPECT_EQ(SymOffsetAxis::cmp(a, a), std::strong_ordering::equal);
  // The tag decides before the size: b has size 8 and d only 2, yet C sorts before D.
  EXPECT_EQ(SymOffsetAxis::cmp(b, d), std::strong_ordering::less);
  // Both symbolic comparisons must be decidable, even when the tags differ.
  SymOffsetAxis k{ls("C", 1), var("k"), c(4)};
  SymOffsetAxis m{ls("E", 1), var("m"), c(2)};
  EXPECT_EQ(panic_message([&] { (void)SymOffsetAxis::cmp(k, m); }), "called `Option::unwrap()` on a `None` value");
  SymOffsetAxis n{ls("C", 1), c(0), var("n")};
  EXPECT_EQ(panic_message([&] { (void)SymOffsetAxis::cmp(n, m); }), "called `Option::unwrap()` on a `None` value");
}

}  // namespace
}  // namespace npu::multishape
