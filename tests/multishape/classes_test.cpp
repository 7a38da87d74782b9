// Class access, packing upkeep and the normal form of classes.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transform_helpers.hpp"

namespace npu::multishape::class_tests {
namespace {

using namespace testing;

TEST(MultiShapeClasses, LookupAndTheClassError) {
  MultiShape s = shape_with({{AxisClass::Access, {ax("A", 1, 2)}}});
  // No axis refers to this entry, and a merge that succeeds would prune it. Its survival at the
  // end shows that the failing calls return before they touch the packing.
  s.packing.map.emplace(ls("P", 1), ax("P", 1, 3));
  const MultiShape before = s;
  EXPECT_EQ(s.axes(AxisClass::Access).size(), 1u);
  EXPECT_TRUE(s.axes(AxisClass::InSlice).empty());
  auto entry = s.class_entry(AxisClass::Access);
  ASSERT_TRUE(entry.has_value());
  // Comparing addresses proves that the entry refers to the shape's own list and packing, not to
  // copies.
  EXPECT_EQ(&entry->axes, &s.shape.at(AxisClass::Access));
  EXPECT_EQ(&entry->packing, &s.packing);

  // The text prints the whole shape, tail alignment in parentheses and packing included, so it
  // must be built before anything is changed.
  const std::string error = "axis_class InSlice is not member of shape [ Access: [A_1=2] ] (0), packing: [*P{_1} -> P_1=3]";
  EXPECT_EQ(s.class_entry(AxisClass::InSlice).error().message(), error);
  EXPECT_EQ(error_of(s.merge_range(AxisClass::InSlice, PositionRange::half_open(0, 1))), error);
  EXPECT_EQ(error_of(s.merge_around(AxisClass::InSlice, 0)), error);
  EXPECT_EQ(error_of(s.normalize_class(AxisClass::InSlice)), error);
  EXPECT_EQ(error_of(s.split_off_paddings(AxisClass::InSlice)), error);
  EXPECT_EQ(error_of(s.resolve_pack_aliases(AxisClass::InSlice)), error);
  EXPECT_EQ(s, before);
  EXPECT_EQ(s.packing, before.packing);
}

TEST(MultiShapeClasses, MergeRanges) {
  // Two neighbours with the same label join when the outer stride equals the inner stride times
  // the inner size. H_16=2 and H_4=4 fit, as 16 = 4 * 4, and give H_4=8; W_4=3 and W_1=4 give
  // W_1=12.
  const std::vector<MultiShapeAxis> axes = {ax("H", 16, 2), ax("H", 4, 4), ax("W", 4, 3), ax("W", 1, 4)};
  struct Case {
    const char* name;
    std::function<base::Result<void>(MultiShape&)> op;
    std::string expected;
  };
  // Only pairs inside the range are tried. Around 0 that is the H pair, around 3 the W pair, and 1
  // to 2 holds H_4 and W_4, whose labels differ. A range beyond the four axes is accepted and does
  // nothing.
  const std::vector<Case> cases = {
      {"around the first position", [](auto& s) { return s.merge_around(AxisClass::InSlice, 0); },
       "[ InSlice: [H_4=8, W_4=3, W_1=4] ] (0)"},
      {"around the last position", [](auto& s) { return s.merge_around(AxisClass::InSlice, 3); },
       "[ InSlice: [H_16=2, H_4=4, W_1=12] ] (0)"},
      {"an inclusive range", [](auto& s) { return s.merge_range(AxisClass::InSlice, PositionRange::inclusive(1, 2)); },
       "[ InSlice: [H_16=2, H_4=4, W_4=3, W_1=4] ] (0)"},
      {"the whole class", [](auto& s) { return s.normalize_class(AxisClass::InSlice); },
       "[ InSlice: [H_4=8, W_1=12] ] (0)"},
      {"past the end", [](auto& s) { return s.merge_range(AxisClass::InSlice, PositionRange::half_open(7, 9)); },
       "[ InSlice: [H_16=2, H_4=4, W_4=3, W_1=4] ] (0)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MultiShape s = shape_with({{AxisClass::InSlice, axes}});
    s.packing.map.emplace(ls("P", 1), ax("P", 1, 3));
    ASSERT_EQ(error_of(tc.op(s)), "<ok>");
    EXPECT_EQ(base::display_string(s), tc.expected);  // the unreferenced entry is pruned
  }
  // A range whose start lies after its end aborts instead of returning an error. The check accepts
  // whatever message comes with the abort.
  EXPECT_NE(panic_message([&] {
              MultiShape s = shape_with({{AxisClass::InSlice, axes}});
              (void)s.merge_range(AxisClass::InSlice, PositionRange::half_open(3, 1));
            }),
            "<no abort>");
}

TEST(MultiShapeClasses, PruningKeepsWhatAxesReferTo) {
  // alias_axis takes the label, the stride of the packing key, the axis's own stride and the size.
  // This axis therefore refers to P at 2, not at 4.
  MultiShape s = shape_with({{AxisClass::Split, {}},
                             {AxisClass::InSlice, {pack(0, {alias_axis("P", 2, 4, 3), ax("W", 1, 4)}, 1)}}});
  s.packing.map.emplace(ls("P", 2), ax("P", 2, 9));
  s.packing.map.emplace(ls("P", 4), ax("P", 4, 9));
  s.packing.map.emplace(ls("Q", 2), ax("Q", 2, 9));
  // The normalised class is empty, yet pruning looks through the whole shape: the reference packed
  // inside InSlice saves P at 2, and the other two entries go.
  ASSERT_EQ(error_of(s.normalize_class(AxisClass::Split)), "<ok>");
  EXPECT_TRUE(s.references_pack_key(ls("P", 2)));
  EXPECT_FALSE(s.references_pack_key(ls("P", 4)));
  ASSERT_EQ(s.packing.map.size(), 1u);
  EXPECT_TRUE(s.packing.map.contains(ls("P", 2)));
  EXPECT_TRUE(s.shape.at(AxisClass::Split).empty());
}

TEST(MultiShapeClasses, ResolvePackAliasesRenamesAfterReKeying) {
  MultiShape s = shape_with({{AxisClass::InSlice, {aliased(alias_axis("P", 16, 64, 2), {outer_alias("")}), ax("C", 1, 5)}}});
  s.packing.map.emplace(ls("P", 16), aliased(pack(0, {ax("X", 4, 3)}, 0), {inner_alias("")}));
  // The entry for P at 16 unwraps to X_4=3, so its key becomes X at 4. The axis has stride 64 = 4
  // * 16, which turns into 4 * 4 = 16 in units of X, and its size stays 2. The marks on the axis
  // and on the entry are gone afterwards.
  ASSERT_EQ(error_of(s.resolve_all_pack_aliases()), "<ok>");
  EXPECT_EQ(base::display_string(s), "[ InSlice: [*{_4}X_16=2, C_1=5] ] (0), packing: [*X{_4} -> X_4=3]");
}

TEST(MultiShapeClasses, SplitOffPaddings) {
  // The padded size is 4 + 8 = 12, three times the size of A. The padding moves to an outer axis
  // of size 1 + 2 = 3, leaving A_1=4 whole.
  MultiShape s = shape_with({{AxisClass::InSlice, {pack(0, {ax("A", 1, 4)}, 8), ax("B", 1, 3)}}});
  ASSERT_EQ(error_of(s.split_off_paddings(AxisClass::InSlice)), "<ok>");
  EXPECT_EQ(base::display_string(s), "[ InSlice: [[[]+2]=3, A_1=4, B_1=3] ] (0)");
}

TEST(MultiShapeClasses, CanonicalFormIsStable) {
  MultiShape s = shape_with(
      {{AxisClass::Partitioning, {aliased(ax("H", 16, 2), {outer_alias("tile")}), aliased(ax("H", 4, 4), {inner_alias("")})}},
       {AxisClass::InSlice,
        {pack(0, {ax("C", 8, 2), ax("C", 1, 8)}, 0), alias_axis("P", 1, 1, 4), pack(0, {ax("W", 1, 4)}, 4)}}});
  s.packing.map.emplace(ls("P", 1), pack(0, {ax("H", 3, 2), ax("H", 1, 3)}, 0));
  s.packing.map.emplace(ls("Z", 1), ax("Z", 1, 2));
  // Joins both H axes and drops "tile" but keeps the inner mark, unwraps the C pack into C_1=16,
  // and prunes Z. The padded W pack stays, as does the list inside the packing entry, where H_3=2
  // and H_1=3 are not joined.
  ASSERT_EQ(error_of(s.canonicalize()), "<ok>");
  EXPECT_EQ(base::display_string(s),
            "[ Partitioning: [H_4=8<>] | InSlice: [C_1=16, *{_1}P_1=4, [[W_1=4]+4]=8] ] (0), "
            "packing: [*P{_1} -> [H_3=2, H_1=3]=6]");
  // The second pass runs on the shape read back from JSON, so the normal form has to survive
  // serialisation as well as a repeated call.
  MultiShape back = read_ok<MultiShape>(base::to_json(s));
  EXPECT_EQ(back, s);
  MultiShape again = back;
  ASSERT_EQ(error_of(again.canonicalize()), "<ok>");
  EXPECT_EQ(again, back);
}

}  // namespace
}  // namespace npu::multishape::class_tests
