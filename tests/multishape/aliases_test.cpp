// Aliases and marks of single axes.
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace npu::multishape {
namespace {

using namespace testing;

using Aliases = std::vector<MultiShapeAlias>;
// The kind is part of an alias, so outer("x") and inner("x") are different values and one axis can
// carry both. An empty text is the mark that the mark setters add and remove.
MultiShapeAlias outer(std::string_view t) { return MultiShapeAlias::outer(t); }
MultiShapeAlias inner(std::string_view t) { return MultiShapeAlias::inner(t); }

// Assigns the list as given, with no sorting or dropping of duplicates, so a test can start from
// states that the builders would tidy up.
MultiShapeAxis with(MultiShapeAxis axis, Aliases aliases) {
  axis.aliases() = std::move(aliases);
  return axis;
}

TEST(MultiShapeAxisAliases, DedupSortsOuterFirstThenByText) {
  // Of the four entries the repeated outer("z") collapses, and kind is compared before text: outer
  // "z" still comes ahead of inner "a".
  auto a = with(sized(2), {inner("b"), outer("z"), inner("a"), outer("z")});
  a.dedup_aliases();
  EXPECT_EQ(a.aliases(), (Aliases{outer("z"), inner("a"), inner("b")}));
  // Byte order, a proper prefix first.
  auto b = with(sized(2), {outer("ab"), outer("a"), outer("B")});
  // Uppercase "B" is 0x42 and "a" is 0x61, so "B" sorts first.
  b.dedup_aliases();
  EXPECT_EQ(b.aliases(), (Aliases{outer("B"), outer("a"), outer("ab")}));
}

TEST(MultiShapeAxisAliases, Builders) {
  EXPECT_EQ(sized(2).with_only_outer_alias("x").with_only_outer_alias("x").aliases(), (Aliases{outer("x")}));
  // The inner alias survives with_only_outer_alias, and the outer one is listed first although it
  // was added second.
  EXPECT_EQ(sized(2).with_inner_alias("y").with_only_outer_alias("x").aliases(), (Aliases{outer("x"), inner("y")}));
  EXPECT_EQ(sized(2).with_outer_and_inner_alias("x").aliases(), (Aliases{outer("x"), inner("x")}));

  auto a = with(sized(2), {outer("x")});
  a.add_outer_and_inner_alias("x");
  EXPECT_EQ(a.aliases(), (Aliases{outer("x"), inner("x")}));

  // Marks are not copied between axes: both empty texts stay behind, and the outer names p, a
  // arrive sorted.
  auto other = with(sized(3), {outer(""), outer("p"), inner("q"), inner(""), outer("a")});
  EXPECT_EQ(sized(2).with_outer_aliases_of(other).aliases(), (Aliases{outer("a"), outer("p")}));
  EXPECT_EQ(sized(2).with_inner_aliases_of(other).aliases(), (Aliases{inner("q")}));
}

TEST(MultiShapeAxisAliases, Marks) {
  auto a = with(sized(2), {outer("n")});
  a.set_outer_mark(true);
  a.set_outer_mark(true);
  EXPECT_EQ(a.aliases(), (Aliases{outer("n"), outer("")}));  // appended, not re-sorted
  a.set_outer_mark(false);
  EXPECT_EQ(a.aliases(), (Aliases{outer("n")}));

  auto b = sized(2).with_inner_mark(true);
  EXPECT_TRUE(b.has_inner_mark());
  EXPECT_FALSE(std::move(b).with_inner_mark(false).has_inner_mark());

  // Both marks go behind the named alias, outer before inner, and repeating the call adds nothing.
  auto c = with(sized(2), {inner("m")}).with_marks(true).with_marks(true);
  EXPECT_EQ(c.aliases(), (Aliases{inner("m"), outer(""), inner("")}));
  EXPECT_EQ(std::move(c).with_marks(false).aliases(), (Aliases{inner("m")}));

  // The deep setter reaches axes packed in the sub-shape but stops at an unslide, so the axis in
  // its window stays unmarked.
  auto deep = pack(0, {sized(2), unslide({sized(2)}, {1})}, 0);
  deep.set_marks_deep(true);
  EXPECT_EQ(deep.aliases(), (Aliases{outer(""), inner("")}));
  EXPECT_EQ(deep.sub_shape_if()->axes[0].aliases(), (Aliases{outer(""), inner("")}));
  EXPECT_EQ(deep.sub_shape_if()->axes[1].windows_if()->axes[0].aliases(), Aliases{});
}

TEST(MultiShapeAxisAliases, RemovingAndClearing) {
  auto a = with(sized(2), {outer(""), outer("n"), inner("m")});
  a.clear_named_aliases();
  EXPECT_EQ(a.aliases(), (Aliases{outer("")}));

  auto window = with(sized(2), {outer("n")});
  auto deep = with(pack(0, {with(sized(2), {outer("n"), inner("n"), inner("k")}), unslide({window}, {1})}, 0),
                   {outer("n"), inner(""), inner("n")});
  auto d = deep;
  // Drops "n" of both kinds from the pack and its nested axes, while the one inside the window
  // keeps its own.
  d.remove_alias("n");
  EXPECT_EQ(d.aliases(), (Aliases{inner("")}));
  EXPECT_EQ(d.sub_shape_if()->axes[0].aliases(), (Aliases{inner("k")}));
  EXPECT_EQ(d.sub_shape_if()->axes[1].windows_if()->axes[0].aliases(), (Aliases{outer("n")}));
  auto e = deep;
  // An empty label removes nothing, so marks can't be dropped by this route.
  e.remove_alias("");
  EXPECT_EQ(e, deep);
  e.clear_named_aliases();
  EXPECT_EQ(e.aliases(), (Aliases{inner("")}));
  EXPECT_EQ(e.sub_shape_if()->axes[0].aliases(), Aliases{});
}

TEST(MultiShapeAxisAliases, HasAlias) {
  // The second argument of has_alias extends the search to packed axes, though not to windows; the
  // label "" finds marks.
  auto deep = pack(0, {with(sized(2), {inner("k"), outer("")})}, 0);
  EXPECT_FALSE(deep.has_alias("k", false));
  EXPECT_TRUE(deep.has_alias("k", true));
  EXPECT_FALSE(deep.has_alias("", false));
  EXPECT_TRUE(deep.has_alias("", true));
  EXPECT_FALSE(unslide({with(sized(2), {outer("w")})}, {1}).has_alias("w", true));
  EXPECT_TRUE(with(sized(2), {inner("q")}).has_alias("q", false));
}

}  // namespace
}  // namespace npu::multishape
