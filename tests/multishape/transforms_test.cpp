// Slicing, padding, reshaping, striding and splitting of single axes, pack
// aliases, and the normal form of axis lists.
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transform_helpers.hpp"

namespace npu::multishape::transform_tests {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// Runs the operations that rewrite an axis, from slicing and padding to merging, unpacking,
// striding and splitting, and compares the printed result. Most operations change the axis in
// place and either return a leftover or an error, so the loops copy the axis out of the const
// table first. Cuts that do not fall on an axis boundary need a packing: the whole axis is stored
// there as an entry and an alias refers to part of it. Normalising goes the other way and takes
// resolvable entries out again. The last tests cover axis lists and the upkeep of the packing map
// itself.
std::string str(const MultiShapeAxis& axis) { return base::display_string(axis); }
std::string str(const std::vector<MultiShapeAxis>& axes) {
  std::string out;
  for (const auto& a : axes) {
    // The separator goes between axes only, so an empty list prints as an empty string, which
    // several tables expect.
    if (!out.empty()) out += " | ";
    out += str(a);
  }
  return out;
}

// Added to a nonzero start, this length wraps round, so the slice has to cap it without computing
// the end first.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Slicing, padding, alignment.

TEST(MultiShapeAxisSlice, KeepsTheRange) {
  struct Case {
    const char* name;
    MultiShapeAxis axis;
    std::uint64_t start, length;
    std::string expected;
  };
  // A plain axis is cut at its end: offset 2+3=5 and at most 8-3=5 elements. A padded axis instead
  // grows its right padding to reach the requested length: starting at 4 skips the 2 of padding
  // and 2 of data, leaving 8 of data and 12 of padding for 20. When the range lines up with the
  // inner axis, only the outer one is cut, here 8/8=1 for the offset and 16/8=2 for the size.
  const std::vector<Case> cases = {
      {"inside", ax("x", 1, 8, 2), 3, 4, "x_1=(5,4)"},
      {"past the end is cut at the end", ax("x", 1, 8, 2), 3, 20, "x_1=(5,5)"},
      {"a length that wraps is cut at the end", ax("x", 1, 8, 2), 3, kMax, "x_1=(5,5)"},
      {"padded axis inside", pack(2, {ax("x", 1, 10)}, 3), 1, 5, "[1+[x_1=4]]=5"},
      {"padded axis past the end", pack(2, {ax("x", 1, 10)}, 3), 4, 20, "[[x_1=(2,8)]+12]=20"},
      {"inner axis covered whole", pack(0, {ax("a", 8, 4), ax("b", 1, 8)}, 0), 8, 16, "[a_8=(1,2), b_1=8]=16"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MultiShapeAxis axis = tc.axis;
    ASSERT_EQ(error_of(axis.slice(nullptr, tc.start, tc.length)), "<ok>");
    EXPECT_EQ(str(axis), tc.expected);
  }
}

TEST(MultiShapeAxisSlice, CutsThroughPackedAxesWithAPacking) {
  Packing packing;
  // Start 4 and length 8 are not multiples of the inner size 8, so neither axis can be cut alone.
  // The whole list of size 32 moves into the packing, and an alias with offset 4 and size 8 takes
  // its place.
  MultiShapeAxis axis = pack(0, {ax("a", 8, 4), ax("b", 1, 8)}, 0);
  ASSERT_EQ(error_of(axis.slice(&packing, 4, 8)), "<ok>");
  EXPECT_EQ(str(axis), "[*{_1}[a_8,b_1]_1=(4,8)]=8");
  ASSERT_EQ(packing.map.size(), 1u);
  EXPECT_EQ(str(packing.map.begin()->second), "[a_8=4, b_1=8]=32");

  // The same cut with no packing has nowhere to store the list and is refused.
  MultiShapeAxis bare = pack(0, {ax("a", 8, 4), ax("b", 1, 8)}, 0);
  EXPECT_EQ(error_of(bare.slice(nullptr, 4, 8)), "packing.is_some() (false) != true (true)");
}

TEST(MultiShapeAxisSlice, Refusals) {
  struct Case {
    const char* name;
    MultiShapeAxis axis;
    std::uint64_t start, length;
    std::string error;
  };
  // Some data must remain after cutting both ends. A start of 8 already removes all 8 elements,
  // and a length of 0 at start 2 removes 2 on the left and 6 on the right.
  const std::vector<Case> cases = {
      {"nothing left", ax("x", 1, 8, 2), 8, 1, "valid_size(8) > offset_diff(8) + right_offset_diff(0)"},
      {"empty length", ax("x", 1, 8), 2, 0, "valid_size(8) > offset_diff(2) + right_offset_diff(6)"},
      {"unslid axis", unslide({sized(4)}, {1}), 0, 2, "do not slice unslide"},
      {"a range inside an empty packed list", pack(0, {}, 3), 1, 2, "noop_slice (false) != true (true)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MultiShapeAxis axis = tc.axis;
    EXPECT_EQ(error_of(axis.slice(nullptr, tc.start, tc.length)), tc.error);
  }
}

TEST(MultiShapeAxisSlice, SymbolicAxisMovesItsOffset) {
  MultiShapeAxis axis = MultiShapeAxis::sym_axis("C", c(1), c(10));
  ASSERT_EQ(error_of(axis.slice(nullptr, 2, 5)), "<ok>");
  // The fields are read directly because they are expressions, and the check asks whether each one
  // is the given constant.
  const auto& sym = axis.get_if<MultiShapeAxis::SymAxis>()->axis;
  EXPECT_TRUE(sym.offset.is_const_value(2));
  EXPECT_TRUE(sym.size.is_const_value(5));
}

TEST(MultiShapeAxisPad, PadAndAlign) {
  struct Case {
    const char* name;
    MultiShapeAxis axis;
    std::function<void(MultiShapeAxis&)> op;
    std::string expected;
  };
  // Padding a plain axis wraps it in a pack, while a packed axis just gets larger margins: 1+2=3
  // and 1+3=4 around 4 make 11. Aligning only adds on the right, so 12 becomes 16 by 4 more, and
  // an aligned axis is not wrapped at all.
  const std::vector<Case> cases = {
      {"no padding leaves the axis unwrapped", ax("x", 1, 4), [](auto& a) { a.pad(0, 0); }, "x_1=4"},
      {"padding wraps the axis, aliases stay inside", aliased(ax("x", 1, 4), {outer_alias("n")}),
       [](auto& a) { a.pad(1, 0); }, "[1+[<n>x_1=4]]=5"},
      {"padding adds to a packed axis", pack(1, {ax("x", 1, 4)}, 1), [](auto& a) { a.pad(2, 3); },
       "[3+[x_1=4]+4]=11"},
      {"align 12 to 8", ax("x", 1, 12), [](auto& a) { a.align_up(8); }, "[[x_1=12]+4]=16"},
      {"align a packed axis", pack(0, {ax("x", 1, 12)}, 0), [](auto& a) { a.align_up(8); }, "[[x_1=12]+4]=16"},
      {"aligned already", ax("x", 1, 16), [](auto& a) { a.align_up(8); }, "x_1=16"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MultiShapeAxis axis = tc.axis;
    tc.op(axis);
    EXPECT_EQ(str(axis), tc.expected);
    // Aliases belong to the data and not to the padding, so a new wrapper must not pick them up.
    if (axis.is_packdram()) {
      EXPECT_TRUE(axis.aliases().empty());
    }
  }
  // Only the fact that a zero alignment aborts is pinned, not the message.
  EXPECT_NE(panic_message([] {
              auto a = ax("x", 1, 4);
              a.align_up(0);
            }),
            "<no abort>");
}

// ---------------------------------------------------------------------------
// Reshaping.

TEST(MultiShapeAxisReshape, Collapse) {
  struct Case {
    const char* name;
    MultiShapeAxis axis;
    std::string expected;
  };
  // Nested margins add up per side, 1+2=3 on the left and 0+3=3 on the right. A pack around one
  // axis goes away and hands its aliases inwards, but if both levels carry aliases the pack stays,
  // since merging would mix two sets that sit at different levels.
  const std::vector<Case> cases = {
      {"nested pads add up", pack(1, {pack(2, {ax("A", 1, 4)}, 0)}, 3), "[3+[A_1=4]+3]=10"},
      {"the aliases move to the axis", aliased(pack(0, {ax("A", 1, 4)}, 0), {outer_alias("n")}), "<n>A_1=4"},
      {"both carry aliases", aliased(pack(0, {aliased(ax("A", 1, 4), {inner_alias("m")})}, 0), {outer_alias("n")}),
       "<n>[A_1=4<m>]=4"},
      {"two axes stay packed", pack(0, {ax("A", 4, 2), ax("B", 1, 4)}, 0), "[A_4=2, B_1=4]=8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MultiShapeAxis axis = tc.axis;
    axis.collapse();
    EXPECT_EQ(str(axis), tc.expected);
  }
  MultiShapeAxis a = aliased(ax("A", 1, 4), {outer_alias("n")});
  a.add_lpad(2);
  EXPECT_EQ(str(a), "[2+[<n>A_1=4]]=6");
}

TEST(MultiShapeAxisReshape, PaddingAxis) {
  // An empty pack already counts as size 1, so a padding axis of size n holds n-1 units of
  // padding. That leaves no valid form for size 0.
  EXPECT_EQ(MultiShapeAxis::padding_axis(4), pack(0, {}, 3));
  EXPECT_EQ(MultiShapeAxis::padding_axis(1), pack(0, {}, 0));
  EXPECT_EQ(MultiShapeAxis::padding_axis(4).valid_size(), 1u);
  EXPECT_THAT(panic_message([] { (void)MultiShapeAxis::padding_axis(0); }),
              HasSubstr("valid_size(1) > offset_diff(0) + right_offset_diff(1)"));
}

TEST(MultiShapeAxisReshape, TryMerge) {
  struct Case {
    const char* name;
    MultiShapeAxis outer_axis, inner_axis;
    std::string outer_after;
    std::string given_back;  // empty: merged
  };
  // Two parts merge if the inner stride times the inner size equals the outer stride: 4*4=16 fits,
  // 4*5=20 does not. The merged axis takes the inner stride and scales offset and size by 4,
  // giving offset 4 and size 12. Margins scale the same way, so an empty pack of 1 and 2 around W
  // of size 4 gets 4 and 8. An alias on the facing edge blocks the merge, as its boundary would
  // vanish.
  const std::vector<Case> cases = {
      {"parts of one dimension", ax("H", 16, 3, 1), ax("H", 4, 4), "H_4=(4,12)", ""},
      {"sizes that do not line up", ax("H", 16, 3, 1), ax("H", 4, 5), "H_16=(1,3)", "H_4=5"},
      {"different labels", ax("H", 4, 3), ax("W", 1, 4), "H_4=3", "W_1=4"},
      {"a unit inner axis is absorbed with its aliases", ax("H", 4, 3), aliased(ax("W", 1, 1), {inner_alias("i")}),
       "H_4=3<i>", ""},
      {"a unit outer axis gives way", aliased(ax("W", 8, 1), {outer_alias("o")}), ax("H", 1, 4), "<o>H_1=4", ""},
      {"never across an inner alias", aliased(ax("H", 4, 3), {inner_alias("")}), ax("H", 1, 4), "H_4=3<>", "H_1=4"},
      {"never across an outer alias", ax("H", 4, 3), aliased(ax("H", 1, 4), {outer_alias("o")}), "H_4=3", "<o>H_1=4"},
      {"a padding-only packed axis takes the axis in", pack(1, {}, 2), ax("W", 1, 4), "[4+[W_1=4]+8]=16", ""},
      {"a packed axis merges with its single axis", pack(1, {ax("H", 4, 2)}, 0), ax("H", 1, 4),
       "[4+[H_1=8]]=12", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Packing packing;
    MultiShapeAxis outer_axis = tc.outer_axis;
    // The return value is the inner axis handed back when no merge was possible. An empty optional
    // means the outer axis has absorbed it.
    auto rest = outer_axis.try_merge(tc.inner_axis, packing);
    EXPECT_EQ(str(outer_axis), tc.outer_after);
    EXPECT_EQ(rest ? str(*rest) : "", tc.given_back);
  }
}

TEST(MultiShapeAxisReshape, ProductsThatWouldWrapAbort) {
  // Multiplied by the inner size 4, this gives 2^64, one more than the 64-bit range can hold.
  constexpr std::uint64_t big = std::uint64_t{1} << 62;
  const std::vector<std::pair<MultiShapeAxis, MultiShapeAxis>> cases = {
      {ax("H", 16, big, 1), ax("H", 4, 4)},  // the merged size
      {pack(big, {}, 0), ax("W", 1, 4)},     // the absorbed margin
  };
  for (const auto& [outer_axis, inner_axis] : cases) {
    SCOPED_TRACE(str(outer_axis));
    EXPECT_EQ(panic_message([&] {
                Packing packing;
                MultiShapeAxis o = outer_axis;
                (void)o.try_merge(inner_axis, packing);
              }),
              "attempt to multiply with overflow");
  }
}

TEST(MultiShapeAxisReshape, Unpack) {
  struct Case {
    const char* name;
    MultiShapeAxis axis;
    std::string expected;
  };
  // The innermost axis is peeled off while its size divides both margins: 4 and 2 divided by B's 2
  // give 2 and 1. A of size 3 then stays packed, as 3 does not divide 2. Unnamed marks do not hold
  // a pack together: the outer one goes onto both axes and the inner one only onto the last. A
  // named alias refers to the whole pack, so it keeps it.
  const std::vector<Case> cases = {
      {"peels the inner axis while the pads divide", pack(4, {ax("A", 2, 3), ax("B", 1, 2)}, 2),
       "[2+[A_2=3]+1]=6 | B_1=2"},
      {"marks spread over the axes", aliased(pack(0, {ax("A", 2, 3), ax("B", 1, 2)}, 0), {outer_alias(""), inner_alias("")}),
       "<>A_2=3 | <>B_1=2<>"},
      {"a named alias keeps the pack", aliased(pack(0, {ax("A", 1, 3)}, 0), {outer_alias("n")}), "<n>[A_1=3]=3"},
      {"an lpad that does not divide", pack(1, {ax("A", 1, 3)}, 3), "[1+[A_1=3]+3]=7"},
      {"an empty pack without margins", pack(0, {}, 0), ""},
      {"a plain axis", ax("A", 1, 3), "A_1=3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(str(MultiShapeAxis::unpack(tc.axis)), tc.expected);
  }
}

TEST(MultiShapeAxisReshape, SplitOffPadding) {
  // The total of 12 is a multiple of the data size 4, so the padding becomes an outer axis of
  // 12/4=3, one part data and two parts padding. With 6 units of padding the total is 10, which 4
  // does not divide, and the pack is returned unchanged.
  auto split = MultiShapeAxis::split_off_padding(pack(0, {ax("A", 1, 4)}, 8), nullptr);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(str(*split), "[[]+2]=3 | A_1=4");
  auto kept = MultiShapeAxis::split_off_padding(pack(0, {ax("A", 1, 4)}, 6), nullptr);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(str(*kept), "[[A_1=4]+6]=10");
  // The data size is the divisor, so an axis of size 0 aborts.
  EXPECT_EQ(panic_message([] { (void)MultiShapeAxis::split_off_padding(ax("A", 1, 0), nullptr); }),
            "attempt to divide by zero");
}

// ---------------------------------------------------------------------------
// Pack aliases and normalisation.

TEST(MultiShapeAxisPackAlias, Resolvable) {
  Packing packing;
  // The entry has size 2*4=8. An alias resolves only if it covers the entry whole, with its own
  // stride equal to the packed stride: size 6 is too short, and stride 2 over packed stride 1
  // gives a factor of 2.
  packing.map.emplace(ls("P", 1), pack(0, {ax("A", 4, 2), ax("B", 1, 4)}, 0));
  EXPECT_TRUE(alias_axis("P", 1, 1, 8).is_resolvable_pack_alias(packing));
  EXPECT_FALSE(alias_axis("P", 1, 1, 6).is_resolvable_pack_alias(packing));
  EXPECT_FALSE(alias_axis("P", 1, 2, 8).is_resolvable_pack_alias(packing));  // factor 2
  EXPECT_FALSE(alias_axis("Q", 1, 1, 8).is_resolvable_pack_alias(packing));
  EXPECT_FALSE(ax("P", 1, 8).is_resolvable_pack_alias(packing));

  MultiShapeAxis short_alias = alias_axis("P", 1, 1, 6);
  // Normalising leaves an alias that cannot be resolved as it is, and its entry has to stay for it
  // to refer to.
  short_alias.normalize(packing);
  EXPECT_EQ(str(short_alias), "*{_1}P_1=6");
  EXPECT_EQ(packing.map.size(), 1u);
}

TEST(MultiShapeAxisPackAlias, ResolutionTakesTheEntry) {
  Packing packing;
  // The entry has 2 units of left padding and 4 of data. The alias's offset 2 and size 4 cover
  // exactly the data, so it resolves although the entry's total size is 6.
  packing.map.emplace(ls("P", 1), pack(2, {ax("A", 1, 4)}, 0));
  MultiShapeAxis axis = aliased(alias_axis("P", 1, 1, 4, 2), {outer_alias("n")});
  ASSERT_TRUE(axis.is_resolvable_pack_alias(packing));
  axis.normalize(packing);
  EXPECT_EQ(str(axis), "<n>A_1=4");
  // Resolving moves the entry into the axis, so the packing no longer holds it.
  EXPECT_TRUE(packing.map.empty());
}

TEST(MultiShapeAxisPackAlias, ContainsAndLeafTags) {
  // The alias is placed inside windows inside a pack, so the search has to walk through both. It
  // compares the packed stride 2, not the axis's own stride 4, and does not take a plain axis for
  // an alias.
  MultiShapeAxis nested = pack(0, {ax("A", 4, 2), unslide({alias_axis("P", 2, 4, 3)}, {1})}, 0);
  EXPECT_TRUE(nested.contains_pack_alias_of(ls("P", 2)));
  EXPECT_FALSE(nested.contains_pack_alias_of(ls("P", 4)));
  EXPECT_FALSE(nested.contains_pack_alias_of(ls("A", 4)));

  Packing packing;
  auto [tags, valid] = pack(0, {ax("C", 4, 4), ax("W", 1, 4)}, 0).leaf_tags(packing);
  EXPECT_EQ(tags, (std::vector<AxisTag>{ls("C", 4), ls("W", 1)}));
  EXPECT_EQ(valid, 16u);

  packing.map.emplace(ls("P", 1), pack(0, {ax("C", 4, 4), ax("W", 1, 4)}, 0));
  // No entry has the key P_2, but the one at P_1 with the smaller stride is found. The tags and
  // the valid size 16 come from that entry, not from the alias's own size 3.
  auto through = alias_axis("P", 2, 2, 3).leaf_tags(packing);
  EXPECT_EQ(through.first, (std::vector<AxisTag>{ls("C", 4), ls("W", 1)}));
  EXPECT_EQ(through.second, 16u);
  // Without an entry to look into, the alias itself is the leaf and reports its packed tag.
  auto missing = alias_axis("Q", 2, 2, 3).leaf_tags(packing);
  EXPECT_EQ(missing.first, std::vector<AxisTag>{ls("Q", 2)});
}

TEST(MultiShapeAxisPackAlias, UnSlideFactorisation) {
  struct Case {
    const char* name;
    MultiShapeAxis axis;
    std::string expected;
  };
  // Windows turn into ordinary packed axes when the inner one fills the outer stride: B has 4
  // steps of 1 and A moves by 4, so the extent 1+4*4+3*1=20 equals 5*4. The order in which the
  // windows are listed does not matter. An inner mark on the axis keeps the windows as they are,
  // and no windows at all become an empty pack of size 1.
  const std::vector<Case> cases = {
      {"the dense inner window", unslide({ax("A", 1, 5), ax("B", 1, 4)}, {4, 1}),
       "[[[]=1, A_1=5]=5, B_1=4]=20"},
      {"the same windows the other way round", unslide({ax("B", 1, 4), ax("A", 1, 5)}, {1, 4}),
       "[[[]=1, A_1=5]=5, B_1=4]=20"},
      {"an inner mark stops it", aliased(unslide({ax("A", 1, 5), ax("B", 1, 4)}, {4, 1}), {inner_alias("")}),
       "$[(A_1=5:4)+(B_1=4:1)\n]=20<>"},
      {"no windows", unslide({}, {}), "[]=1"},
      // B first, then A (the shortened window, stride 1 against C's 6 / 3),
      // then C: the extent 1 + 5 * 1 + 3 * 6 stays.
      {"a packed window gives its innermost axis",
       unslide({pack(0, {ax("A", 3, 2), ax("B", 1, 3)}, 0), ax("C", 1, 4)}, {1, 6}),
       "[[[[]=1, C_1=4]=4, A_3=2]=8, B_1=3]=24"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Packing packing;
    MultiShapeAxis axis = tc.axis;
    axis.normalize(packing);
    EXPECT_EQ(str(axis), tc.expected);
  }
  EXPECT_EQ(panic_message([] {
              Packing packing;
              // The zero-sized window with stride 0 drives the factorisation into a division by
              // zero.
              auto a = unslide({ax("A", 1, 5), ax("B", 1, 0)}, {4, 0});
              a.normalize(packing);
            }),
            "attempt to divide by zero");
}

// ---------------------------------------------------------------------------
// Striding and splitting.

TEST(MultiShapeAxisStride, StrideBy) {
  struct Case {
    const char* name;
    MultiShapeAxis axis;
    std::uint64_t stride;
    bool drop_inner, with_packing;
    std::string axis_after, inside;
  };
  // Striding keeps every fourth element in the axis and returns the part inside one step. With
  // offset 2 only a step of 2 comes off cleanly, so the other factor of 2 has to come out of a
  // packed entry or be dropped. In the three-axis case C covers 2 of the 4, and the remaining 2
  // does not divide B's 3, so A and B are packed together as 6 and cut into 3 outside and 2
  // inside.
  const std::vector<Case> cases = {
      {"stride 1 changes nothing", ax("W", 1, 16), 1, false, false, "W_1=16", ""},
      {"the axis takes the whole stride", ax("W", 1, 16), 4, false, false, "W_4=4", "W_1=4"},
      {"the rest of the stride is packed", ax("W", 1, 16, 2), 4, false, true, "*{_2}W_4=4",
       "*{_2}W_2=2 | W_1=2"},
      {"the rest of the stride is dropped", ax("W", 1, 16, 2), 4, true, false, "W_4=4", "W_1=2"},
      {"a packed axis strides its inner axes", pack(0, {ax("A", 4, 2), ax("B", 1, 4)}, 4), 4, false, false,
       "[[A_4=2]+1]=3", "B_1=4"},
      {"inner axes cut together are packed", pack(0, {ax("A", 6, 2), ax("B", 2, 3), ax("C", 1, 2)}, 0), 4, false,
       true, "[*{_1}[A_6,B_2]_2=3]=3", "*{_1}[A_6,B_2]_1=2 | C_1=2"},
      {"dropped through a packed axis", pack(0, {ax("W", 1, 16, 2)}, 0), 4, true, false, "[W_4=4]=4", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Packing packing;
    MultiShapeAxis axis = tc.axis;
    // A null packing is passed on purpose in the rows that must succeed without one.
    auto inside = axis.stride_by(tc.with_packing ? &packing : nullptr, tc.stride, tc.drop_inner);
    ASSERT_TRUE(inside.has_value()) << inside.error().message();
    EXPECT_EQ(str(axis), tc.axis_after);
    EXPECT_EQ(str(*inside), tc.inside);
  }
  Packing packing;
  MultiShapeAxis axis = ax("W", 1, 16, 2);
  ASSERT_TRUE(axis.stride_by(&packing, 4, false).has_value());
  ASSERT_EQ(packing.map.size(), 1u);
  EXPECT_EQ(packing.map.begin()->first, ls("W", 2));
  // The stored entry is the axis after the clean step of 2: offset 2/2=1 and size 16/2=8, filed
  // under its tag W_2.
  EXPECT_EQ(str(packing.map.begin()->second), "W_2=(1,8)");
}

TEST(MultiShapeAxisStride, Refusals) {
  // This is the row from the table that needs a packing, now without one and without permission to
  // drop the rest, so it becomes an error and not a silent loss.
  MultiShapeAxis needs_packing = ax("W", 1, 16, 2);
  EXPECT_EQ(needs_packing.stride_by(nullptr, 4, false).error().message(), "packing.is_some() (false) != true (true)");
  MultiShapeAxis windows = unslide({sized(4)}, {1});
  EXPECT_EQ(windows.stride_by(nullptr, 2, false).error().message(), "cannot stride UnSlide");
  EXPECT_EQ(panic_message([] {
              auto s = MultiShapeAxis::sym_axis("C", c(1), c(8));
              (void)s.stride_by(nullptr, 2, false);
            }),
            "not implemented: stride SymAxis doesnt implemented yet");
  EXPECT_EQ(panic_message([] {
              auto empty = ax("W", 1, 0);
              (void)empty.stride_by(nullptr, 0, false);
            }),
            "attempt to divide by zero");
  EXPECT_EQ(panic_message([] {
              // The new stride would be 2^62*8, far beyond 64 bits.
              auto huge = ax("W", std::uint64_t{1} << 62, 16);
              (void)huge.stride_by(nullptr, 8, false);
            }),
            "attempt to multiply with overflow");
}

TEST(MultiShapeAxisSplit, Split) {
  struct Case {
    const char* name;
    MultiShapeAxis axis;
    std::uint64_t inner_size;
    std::optional<AxisTagLabel> outer_label, inner_label;
    std::string outer_part, inner_part;
  };
  // One alias of each kind, to show where they end up: outer ones go with the outer part, inner
  // ones with the inner part. The empty labels are added last, yet print first.
  const auto named = aliased(ax("W", 1, 12), {outer_alias("o"), inner_alias("i"), outer_alias(""), inner_alias("")});
  // Splitting by 1 or by the whole size still yields two parts, one of them an empty pack of size
  // 1 that carries its side's aliases. The two optional labels name the cut itself, so the outer
  // label is an inner alias of the outer part and the inner label an outer alias of the inner
  // part. In the padded row the data fits into the first 4 of 8, so the outer part is padding
  // only.
  const std::vector<Case> cases = {
      {"by 1", named, 1, {}, {}, "<, o>W_1=12", "[]=1<, i>"},
      {"by the whole size", named, 12, {}, {}, "<, o>[]=1", "W_1=12<, i>"},
      {"both labels name the cut", ax("W", 1, 12), 4, AxisTagLabel("out"), AxisTagLabel("in"), "W_4=3<out>",
       "<in>W_1=4"},
      {"all data in the first part", pack(0, {ax("A", 1, 3)}, 5), 4, {}, {}, "[[]+1]=2", "[[A_1=3]+1]=4"},
      {"a general cut", named, 4, {}, {}, "<, o>W_4=3", "W_1=4<, i>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MultiShapeAxis axis = tc.axis;
    // The call returns the outer part and leaves the inner part in the axis, so both have to be
    // checked.
    auto outer_part = axis.split(tc.inner_size, nullptr, {}, tc.outer_label, tc.inner_label);
    ASSERT_TRUE(outer_part.has_value()) << outer_part.error().message();
    EXPECT_EQ(str(*outer_part), tc.outer_part);
    EXPECT_EQ(str(axis), tc.inner_part);
  }
  MultiShapeAxis axis = ax("W", 1, 12);
  EXPECT_EQ(axis.split(5, nullptr, {}, {}, {}).error().message(), "self.size(12) % inner_size(5) == 0");
  MultiShapeAxis windows = unslide({sized(4)}, {1});
  EXPECT_EQ(windows.split(2, nullptr, {}, {}, {}).error().message(), "cannot split unslide");
  EXPECT_EQ(panic_message([] {
              auto a = ax("W", 1, 12);
              (void)a.split(0, nullptr, {}, {}, {});
            }),
            "attempt to calculate the remainder with a divisor of zero");
  // Names on the drop list are removed during the split, so only p is left on the outer part.
  std::vector<std::string> drop = {"o"};
  MultiShapeAxis dropped = aliased(ax("W", 1, 12), {outer_alias("o"), outer_alias("p")});
  auto outer_part = dropped.split(12, nullptr, drop, {}, {});
  EXPECT_EQ(str(*outer_part), "<p>[]=1");
}

TEST(MultiShapeAxisStride, MarkPackAliases) {
  Packing packing;
  // A at stride 8 lies above the entry's stride 2 and is marked as an alias of it. A at stride 1
  // lies below it and B has another label, so both stay plain.
  packing.map.emplace(ls("A", 2), ax("A", 2, 4));
  MultiShapeAxis axis = pack(0, {ax("A", 8, 2), ax("A", 1, 2), ax("B", 4, 2)}, 0);
  axis.mark_pack_aliases(packing);
  EXPECT_EQ(str(axis), "[*{_2}A_8=2, A_1=2, B_4=2]=8");
}

// ---------------------------------------------------------------------------
// Lists: merge-and-append and unpacking.

TEST(AxisLists, MergeAppend) {
  Packing packing;
  // Nothing joined to nothing is fine, but a non-empty inner list needs an outer axis to start
  // merging into, so the next call aborts.
  EXPECT_TRUE(merge_append_axes({}, {}, packing).empty());
  EXPECT_NE(panic_message([] {
              Packing p;
              (void)merge_append_axes({}, {ax("A", 1, 2)}, p);
            }),
            "<no abort>");
  // The inner axes are merged one at a time into the last axis so far. The unit W is absorbed
  // first, which brings H_1=4 next to H_4=3 and makes 12, and the last W cannot merge and is
  // appended.
  auto joined = merge_append_axes({ax("H", 4, 3)}, {ax("W", 1, 1), ax("H", 1, 4), ax("W", 1, 2)}, packing);
  EXPECT_EQ(str(joined), "H_1=12 | W_1=2");
}

TEST(AxisLists, UnpackAxesGivesTheNormalForm) {
  Packing packing;
  packing.map.emplace(ls("P", 1), pack(0, {ax("H", 4, 2), ax("H", 1, 4)}, 0));
  packing.map.emplace(ls("Q", 1), ax("Q", 1, 9));
  // Each kind of clutter occurs once: unit axes at both ends, a pack that can be flattened and an
  // alias that can be resolved. Parts of the same label are merged afterwards, so C becomes 2*8=16
  // and H becomes 2*4=8.
  std::vector<MultiShapeAxis> axes = {ax("U", 1, 1), pack(0, {ax("C", 8, 2), ax("C", 1, 8)}, 0),
                                      alias_axis("P", 1, 1, 8), ax("W", 1, 1)};
  unpack_axes(axes, packing);
  EXPECT_EQ(str(axes), "C_1=16 | H_1=8");
  // The resolved entry is gone; the one no alias named stays (pruning is the
  // shape's business).
  EXPECT_EQ(packing.map.size(), 1u);
  EXPECT_TRUE(packing.map.contains(ls("Q", 1)));
}

// ---------------------------------------------------------------------------
// Packing upkeep.

TEST(PackingUpkeep, RegisterAndNearestEntry) {
  Packing packing;
  auto key = packing.register_axis(ax("H", 4, 3));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, ls("H", 4));
  // Registering the same axis again returns the same key and adds nothing. Different contents
  // under that key are an error, since existing aliases would then mean something else.
  EXPECT_EQ(*packing.register_axis(ax("H", 4, 3)), ls("H", 4));
  EXPECT_EQ(packing.map.size(), 1u);
  auto clash = packing.register_axis(ax("H", 4, 5));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message(), "prev (H_4=3) != &sub_shape (H_4=5)");

  Packing strides;
  // The nearest entry has the same label and the largest stride below the one asked for, so 8
  // finds 4. An entry with a larger stride never serves, which is why 1 finds nothing here and 8
  // finds nothing when only 16 is present.
  for (std::uint64_t s : {2, 4, 16}) strides.map.emplace(ls("X", s), ax("X", s, 2));
  strides.map.emplace(ls("Y", 1), ax("Y", 1, 2));
  EXPECT_EQ(strides.nearest_entry(ls("X", 8)), ls("X", 4));
  EXPECT_EQ(strides.nearest_entry(ls("X", 1)), std::nullopt);
  Packing only16;
  only16.map.emplace(ls("X", 16), ax("X", 16, 2));
  EXPECT_EQ(only16.nearest_entry(ls("X", 8)), std::nullopt);
}

TEST(PackingUpkeep, Reregister) {
  Packing packing;
  packing.map.emplace(ls("P", 16), pack(0, {ax("H", 4, 3)}, 0));
  packing.map.emplace(ls("R", 1), pack(0, {ax("A", 2, 2), ax("B", 1, 2)}, 0));
  // The entry is a pack around a single axis, so it can be filed under that axis's own tag. It is
  // stored there without the pack, and the new key is returned so that aliases can be pointed to
  // it.
  auto moved = packing.reregister(ls("P", 16));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, ls("H", 4));
  EXPECT_FALSE(packing.map.contains(ls("P", 16)));
  EXPECT_EQ(str(packing.map.at(ls("H", 4))), "H_4=3");
  auto other = packing.reregister(ls("R", 1));
  ASSERT_TRUE(other.has_value());
  // There are two levels to the result: the call succeeded, but two axes offer no single tag to
  // move to, so the key inside is empty.
  EXPECT_EQ(*other, std::nullopt);
  EXPECT_NE(panic_message([&] { (void)packing.reregister(ls("Z", 1)); }), "<no abort>");
}


}  // namespace
}  // namespace npu::multishape::transform_tests
