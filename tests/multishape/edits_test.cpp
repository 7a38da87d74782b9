// Lookups and edits by alias label, edits by position, and the construction
// from (class, axes) pairs.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "npu/multishape/edits.hpp"
#include "npu/multishape/access.hpp"
#include "transform_helpers.hpp"

namespace npu::multishape::edit_tests {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// The class that the edits act on. Cases for an absent class pass AxisClass::Access instead, which
// their shapes lack.
constexpr auto kIn = AxisClass::InSlice;

// These overloads fold success and failure into one string, so a table row needs a single expected
// text for either outcome.
std::string text(const base::Result<PositionedAxis>& r) {
  if (!r) return r.error().message();
  return fmt::format("{} at {}", base::display_string(*r->axis), r->position);
}
std::string text(const base::Result<AliasHit>& r) {
  if (!r) return r.error().message();
  return fmt::format("{} at {}", base::display_string(r->axis), r->position);
}
std::string text(const base::Result<DeepIndex>& r) {
  if (!r) return r.error().message();
  return fmt::format("[{}]", fmt::join(*r, ","));
}
// The shape after an edit, or the edit's error.
std::string after(const base::Result<void>& r, const MultiShape& s) {
  // The shape is bound by reference and printed only here, after the edit has run. In after(op(s),
  // s) the order in which the arguments are evaluated therefore doesn't matter.
  return r ? base::display_string(s) : r.error().message();
}

TEST(MultiShapeEdits, LookupsByLabel) {
  // "x" on the outer of two top-level axes and on an axis packed in a third;
  // "p" only inside the pack; "o" as an Outer alias of one axis and an Inner
  // alias of a later one.
  MultiShape s = shape_with({{kIn,
                              {aliased(ax("A", 1, 2), {outer_alias("o")}),
                               pack(0, {ax("B", 2, 2), aliased(ax("C", 1, 2), {inner_alias("p"), outer_alias("x")})}, 0),
                               aliased(ax("D", 1, 3), {outer_alias("x")}), aliased(ax("E", 1, 5), {inner_alias("o")}),
                               aliased(ax("F", 1, 7), {inner_alias("x")})}}});
  struct Case {
    const char* name;
    std::function<std::string(MultiShape&)> op;
    std::string expected;
  };
  // In the expected texts an outer alias stands in front of the axis, as in <x>D, and an inner one
  // behind it, as in C<p>. The deep lookup returns the top-level axis that holds the carrier, so
  // "x" gives the pack at 1. The deep index tries the whole top level first, so the same label
  // gives [2] and not [1,1]. An absent class counts as not found here, while the edits below
  // report the class itself.
  const std::vector<Case> cases = {
      {"the outer of two", [](auto& m) { return text(find_axis_by_alias(m, kIn, "x")); }, "<x>D_1=3 at 2"},
      {"either alias kind", [](auto& m) { return text(find_axis_by_alias(m, kIn, "o")); }, "<o>A_1=2 at 0"},
      {"only packed: not a top-level carrier", [](auto& m) { return text(find_axis_by_alias(m, kIn, "p")); },
       "cannot find p"},
      {"deep: the top-level pack", [](auto& m) { return text(find_axis_by_alias_deep(m, kIn, "p")); },
       "[B_2=2, <x>C_1=2<p>]=4 at 1"},
      {"deep: the first carrier, packed or not", [](auto& m) { return text(find_axis_by_alias_deep(m, kIn, "x")); },
       "[B_2=2, <x>C_1=2<p>]=4 at 1"},
      {"deep index of a packed axis", [](auto& m) { return text(find_alias_deep_index(m, kIn, "p")); }, "[1,1]"},
      {"deep index: top level before nested", [](auto& m) { return text(find_alias_deep_index(m, kIn, "x")); },
       "[2]"},
      {"deep index: none", [](auto& m) { return text(find_alias_deep_index(m, kIn, "q")); }, "cannot find q"},
      {"an absent class", [](auto& m) { return text(find_axis_by_alias(m, AxisClass::Access, "x")); },
       "cannot find x"},
      {"an absent class, deep", [](auto& m) { return text(find_axis_by_alias_deep(m, AxisClass::Access, "x")); },
       "cannot find x"},
      {"an absent class, deep index", [](auto& m) { return text(find_alias_deep_index(m, AxisClass::Access, "x")); },
       "cannot find x"},
  };
  const MultiShape before = s;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.op(s), tc.expected);
  }
  // The cases receive a mutable shape, so this comparison is what shows that no lookup changes it.
  EXPECT_EQ(s, before);
  // This lookup signals a miss with a null axis instead of an error, so callers must test the
  // pointer before using it.
  EXPECT_EQ(position_of_alias(s, kIn, "q").axis, nullptr);
  auto hit = find_axis_by_alias_deep(s, kIn, "p");
  ASSERT_TRUE(hit.has_value());
  // The hit refers to the packing inside the shape and must not be used after the shape is gone.
  EXPECT_EQ(&hit->packing, &s.packing);
}

TEST(MultiShapeEdits, FindAxisByAliasLabelWalksEntriesInOrder) {
  // Over the class's lists in pre-order it names what the deep index names.
  const MultiShape s = shape_with(
      {{kIn,
        {aliased(ax("A", 1, 2), {outer_alias("o")}),
         pack(0, {ax("B", 2, 2), aliased(ax("C", 1, 2), {inner_alias("p"), outer_alias("x")})}, 0),
         aliased(ax("D", 1, 3), {outer_alias("x")})}}});
  // Each entry pairs a list with the index path that leads to it. The top-level list comes before
  // the one in the pack, which is why "x" resolves to D at [2] and not to C at [1,1].
  const auto lists = sub_shapes_with_indices(s, kIn);
  for (const char* label : {"o", "p", "x", "q"}) {
    SCOPED_TRACE(label);
    const auto hit = find_axis_by_alias_label(lists, label);
    const auto index = alias_deep_index(s, kIn, label);
    // Has to be an ASSERT: index is dereferenced below on the strength of hit alone, so the two
    // must agree on whether there is a match.
    ASSERT_EQ(hit.has_value(), index.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->index, *index);
    EXPECT_EQ(hit->axis, *axis_at(s, kIn, *index));
  }
  // Each entry's index path is extended by the position; an earlier entry
  // wins over a later one whatever their paths.
  const std::vector<MultiShapeAxis> first = {ax("E", 1, 5), aliased(ax("F", 1, 7), {inner_alias("y")})};
  const std::vector<MultiShapeAxis> second = {aliased(ax("G", 1, 3), {outer_alias("y")}),
                                              aliased(ax("H", 1, 3), {outer_alias("z")})};
  // "y" is at position 1 of the list with path {4, 2}, giving {4, 2, 1}, although the second list
  // has it at position 0. "z" is at position 1 of the list with an empty path, giving {1}.
  const std::vector<IndexedAxisList> entries = {{{4, 2}, first}, {{}, second}};
  const auto y = find_axis_by_alias_label(entries, "y");
  ASSERT_TRUE(y.has_value());
  EXPECT_THAT(y->index, ElementsAre(4, 2, 1));
  // The entries view the caller's vectors and the hit points into them, so both vectors have to
  // outlive the result.
  EXPECT_EQ(y->axis, &first[1]);
  const auto z = find_axis_by_alias_label(entries, "z");
  ASSERT_TRUE(z.has_value());
  EXPECT_THAT(z->index, ElementsAre(1));
  // "E" is the label of an axis, not an alias, and the search looks at aliases only.
  EXPECT_FALSE(find_axis_by_alias_label(entries, "E").has_value());
  EXPECT_FALSE(find_axis_by_alias_label({}, "y").has_value());
}

TEST(MultiShapeEdits, EditsByLabel) {
  const std::vector<MultiShapeAxis> axes = {
      aliased(ax("W", 8, 2), {outer_alias("x")}),
      pack(0, {aliased(ax("W", 2, 2), {outer_alias("x")}), ax("W", 1, 2)}, 0), ax("C", 1, 3)};
  struct Case {
    const char* name;
    std::function<base::Result<void>(MultiShape&)> op;
    std::string expected;
  };
  // Removing "x" lets the packed W_2=2 and W_1=2 join as W_1=4; W_8 stays apart because joining
  // would need a stride of 1 * 4 = 4. Padding gives 1 + 2 + 2 = 5 and leaves the neighbouring pack
  // as it was. Slicing takes an offset and a size, then merges around the axis, which also
  // dissolves that pack into W_1=4 with its outer alias kept.
  const std::vector<Case> cases = {
      {"remove, merging at the positions noted first", [](auto& m) { return remove_alias(m, kIn, "x"); },
       "[ InSlice: [W_8=2, W_1=4, C_1=3] ] (0)"},
      {"remove a label no axis carries", [](auto& m) { return remove_alias(m, kIn, "q"); },
       "[ InSlice: [<x>W_8=2, [<x>W_2=2, W_1=2]=4, C_1=3] ] (0)"},
      {"remove from an absent class", [](auto& m) { return remove_alias(m, AxisClass::Access, "x"); },
       "axis_class Access is not member of shape [ InSlice: [<x>W_8=2, [<x>W_2=2, W_1=2]=4, C_1=3] ] (0)"},
      {"pad the first carrier", [](auto& m) { return pad_axis_by_alias(m, kIn, "x", 1, 2); },
       "[ InSlice: [[1+[<x>W_8=2]+2]=5, [<x>W_2=2, W_1=2]=4, C_1=3] ] (0)"},
      {"pad: no carrier", [](auto& m) { return pad_axis_by_alias(m, kIn, "q", 1, 2); }, "cannot find q"},
      {"slice, then merge", [](auto& m) { return slice_axis_by_alias(m, kIn, "x", 1, 1); },
       "[ InSlice: [<x>W_8=(1,1), <x>W_1=4, C_1=3] ] (0)"},
      {"slice: no carrier", [](auto& m) { return slice_axis_by_alias(m, kIn, "q", 0, 1); }, "cannot find q"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh shape, because most of the edits change it.
    MultiShape s = shape_with({{kIn, axes}});
    EXPECT_EQ(after(tc.op(s), s), tc.expected);
  }

  // The merges come at the positions noted before any merge: after the one
  // at 0 the list is shorter, and the one at 2 takes in the E parts.
  MultiShape shifted = shape_with({{kIn,
                                    {aliased(ax("W", 8, 2), {outer_alias("x")}), ax("W", 4, 2),
                                     aliased(ax("D", 1, 5), {outer_alias("x")}), ax("E", 2, 3), ax("E", 1, 2)}}});
  // The carriers sit at 0 and 2. The first merge makes W_4=4 out of two axes, so index 2 then
  // names E_2=3 instead of D, and that joins E_1=2 as E_1=6. A merge around D itself would have
  // left the E parts separate.
  ASSERT_EQ(error_of(remove_alias(shifted, kIn, "x")), "<ok>");
  EXPECT_EQ(base::display_string(shifted), "[ InSlice: [W_4=4, D_1=5, E_1=6] ] (0)");

  // Carried at the top level and inside it: both go, with one merge there.
  MultiShape nested = shape_with(
      {{kIn, {ax("H", 8, 2), aliased(pack(0, {aliased(ax("H", 4, 2), {inner_alias("y")})}, 0), {outer_alias("y")}),
              ax("H", 1, 4), ax("C", 1, 3)}}});
  // With both aliases gone the one-axis pack unwraps to H_4=2. The strides then chain, 8 = 4 * 2
  // and 4 = 1 * 4, and the sizes multiply to 2 * 2 * 4 = 16.
  ASSERT_EQ(error_of(remove_alias(nested, kIn, "y")), "<ok>");
  EXPECT_EQ(base::display_string(nested), "[ InSlice: [H_1=16, C_1=3] ] (0)");

  MultiShape taken = shape_with({{kIn, axes}});
  // Takes one carrier per call, top level first, and returns it with its alias and its deep index.
  // Once W_8 is out, the pack moves from 1 to 0, so the second call reports [0,0]. The third finds
  // no carrier left and returns an error.
  auto t = take_axis_by_alias(taken, kIn, "x");
  ASSERT_TRUE(t.has_value());
  EXPECT_THAT(t->first, ElementsAre(0u));
  EXPECT_EQ(base::display_string(t->second), "<x>W_8=2");
  t = take_axis_by_alias(taken, kIn, "x");
  ASSERT_TRUE(t.has_value());
  EXPECT_THAT(t->first, ElementsAre(0u, 0u));
  EXPECT_EQ(base::display_string(taken), "[ InSlice: [[W_1=2]=2, C_1=3] ] (0)");  // no merge
  EXPECT_EQ(take_axis_by_alias(taken, kIn, "x").error().message(), "cannot find x");
}

TEST(MultiShapeEdits, InsertAndSplit) {
  const std::vector<MultiShapeAxis> axes = {ax("A", 8, 2), pack(0, {ax("B", 4, 4), ax("C", 1, 4)}, 0)};
  const std::vector<std::string> drop = {"d"};
  struct Case {
    const char* name;
    std::function<base::Result<void>(MultiShape&)> op;
    std::string expected;
  };
  // An insertion index may equal the length, which appends. Inserting N_1=3 into the pack raises
  // its size from 16 to 48. In a split the two labels face the cut: "o" becomes an inner alias of
  // the outer part and "i" an outer alias of the inner part. Splitting by 1 leaves an empty pack
  // of size 1 as the inner part. Splitting B_4=4 by 2 gives B_8=2 and B_4=2, which are not merged
  // back.
  const std::vector<Case> cases = {
      {"insert at the front", [](auto& m) { return insert_axis_at(m, kIn, 0, ax("N", 1, 3)); },
       "[ InSlice: [N_1=3, A_8=2, [B_4=4, C_1=4]=16] ] (0)"},
      {"insert at the end appends", [](auto& m) { return insert_axis_at(m, kIn, std::uint64_t{2}, ax("N", 1, 3)); },
       "[ InSlice: [A_8=2, [B_4=4, C_1=4]=16, N_1=3] ] (0)"},
      {"insert into a pack", [](auto& m) { return insert_axis_at(m, kIn, DeepIndex{1, 1}, ax("N", 1, 3)); },
       "[ InSlice: [A_8=2, [B_4=4, N_1=3, C_1=4]=48] ] (0)"},
      {"insert into an absent class", [](auto& m) { return insert_axis_at(m, AxisClass::Access, 0, ax("N", 1, 3)); },
       "axis_class Access is not member of shape [ InSlice: [A_8=2, [B_4=4, C_1=4]=16] ] (0)"},
      {"split by 1 with both labels",
       [&](auto& m) { return split_axis_at(m, kIn, DeepIndex{0}, 1, drop, AxisTagLabel("o"), AxisTagLabel("i")); },
       "[ InSlice: [A_8=2<o>, <i>[]=1, [B_4=4, C_1=4]=16] ] (0)"},
      {"split a packed axis",
       [&](auto& m) { return split_axis_at(m, kIn, DeepIndex{1, 0}, 2, drop, std::nullopt, std::nullopt); },
       "[ InSlice: [A_8=2, [B_8=2, B_4=2, C_1=4]=16] ] (0)"},
      {"split: the size is no multiple",
       [&](auto& m) { return split_axis_at(m, kIn, DeepIndex{1}, 3, drop, std::nullopt, std::nullopt); },
       "self.size(16) % inner_size(3) == 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MultiShape s = shape_with({{kIn, axes}});
    EXPECT_EQ(after(tc.op(s), s), tc.expected);
  }

  MultiShape eight = shape_with({{kIn, {ax("W", 1, 8)}}});
  // The inner part keeps stride 1 and takes size 2; the outer part gets stride 1 * 2 = 2 and size
  // 8 / 2 = 4.
  ASSERT_EQ(error_of(split_axis_at(eight, kIn, DeepIndex{0}, 2, drop, AxisTagLabel("o"), AxisTagLabel("i"))), "<ok>");
  EXPECT_EQ(base::display_string(eight), "[ InSlice: [W_2=4<o>, <i>W_1=2] ] (0)");

  MultiShape twelve = shape_with({{kIn, {ax("W", 1, 12), unslide({ax("D", 1, 3)}, {1})}}});
  const MultiShape before = twelve;
  EXPECT_EQ(error_of(split_axis_at(twelve, kIn, DeepIndex{0}, 5, drop, std::nullopt, std::nullopt)),
            "self.size(12) % inner_size(5) == 0");
  // An unslide is refused even for an inner size of 1, which divides every size, so the refusal
  // depends on the kind of axis and not on the remainder.
  EXPECT_EQ(error_of(split_axis_at(twelve, kIn, DeepIndex{1}, 1, drop, std::nullopt, std::nullopt)),
            "cannot split unslide");
  // Both failed splits must leave the shape exactly as it was.
  EXPECT_EQ(twelve, before);

  // A bad insertion position aborts and doesn't come back as an error. The index is unsigned, so
  // -1 wraps to 2^64 - 1 before it is compared with the length.
  EXPECT_EQ(panic_message([&] { (void)insert_axis_at(twelve, kIn, -1, ax("N", 1, 3)); }),
            "insertion index (is 18446744073709551615) should be <= len (is 2)");
  EXPECT_EQ(panic_message([&] { (void)insert_axis_at(twelve, kIn, std::uint64_t{3}, ax("N", 1, 3)); }),
            "insertion index (is 3) should be <= len (is 2)");
  // The last element of a deep index is the position to insert at; an empty index has none, hence
  // the abort.
  EXPECT_EQ(panic_message([&] { (void)insert_axis_at(twelve, kIn, DeepIndexView{}, ax("N", 1, 3)); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(MultiShapeEdits, EditsByPosition) {
  // Carries a mark, a named outer and a named inner alias together. In the expected texts the mark
  // is the empty entry before the comma in "<, o>".
  const auto old = aliased(ax("A", 4, 2), {outer_alias(""), outer_alias("o"), inner_alias("i")});
  const std::vector<MultiShapeAxis> axes = {old, ax("A", 1, 4), ax("C", 1, 3), ax("C", 1, 3)};
  struct Case {
    const char* name;
    std::function<base::Result<void>(MultiShape&)> op;
    std::string expected;
  };
  // Replacing with the last argument true carries over the named alias "o" but not the mark, and
  // "i", which both axes have, appears once. The splice puts A_2=2 and C_3=1 in place of A_1=4,
  // and C_3=1 is then absorbed by the next C_1=3, since 3 = 1 * 3. Removal by value takes out both
  // equal C axes. Rewriting treats an absent class as a list of length 0, unlike the other edits,
  // which name the class in their error.
  const std::vector<Case> cases = {
      {"slice, then merge around it", [](auto& m) { return slice_axis_at(m, kIn, DeepIndex{1}, 0, 2); },
       "[ InSlice: [<, o>A_4=2<i>, A_1=2, C_1=3, C_1=3] ] (0)"},
      {"slice: an empty index", [](auto& m) { return slice_axis_at(m, kIn, DeepIndexView{}, 0, 2); },
       "deep_index.is_empty() (true) != false (false)"},
      {"replace keeping the named aliases",
       [](auto& m) { return replace_axis_at(m, kIn, 0, aliased(ax("N", 1, 5), {inner_alias("i")}), true); },
       "[ InSlice: [<o>N_1=5<i>, A_1=4, C_1=3, C_1=3] ] (0)"},
      {"replace without aliases", [](auto& m) { return replace_axis_at(m, kIn, 0, ax("N", 1, 5), false); },
       "[ InSlice: [N_1=5, A_1=4, C_1=3, C_1=3] ] (0)"},
      {"replace in an absent class", [](auto& m) { return replace_axis_at(m, AxisClass::Access, 0, ax("N", 1, 5), false); },
       "axis_class Access is not member of shape [ InSlice: [<, o>A_4=2<i>, A_1=4, C_1=3, C_1=3] ] (0)"},
      {"rewrite", [](auto& m) { return rewrite_axis_at(m, kIn, 2); },
       "[ InSlice: [<, o>A_4=2<i>, A_1=4, C_1=3, C_1=3] ] (0)"},
      {"rewrite past the end", [](auto& m) { return rewrite_axis_at(m, kIn, 4); },
       "index out of bounds: the len is 4 but the index is 4"},
      {"rewrite in an absent class", [](auto& m) { return rewrite_axis_at(m, AxisClass::Access, 0); },
       "index out of bounds: the len is 0 but the index is 0"},
      {"remove both occurrences", [](auto& m) { return remove_axes(m, kIn, std::vector{ax("C", 1, 3)}); },
       "[ InSlice: [<, o>A_4=2<i>, A_1=4] ] (0)"},
      {"remove from an absent class",
       [](auto& m) { return remove_axes(m, AxisClass::Access, std::vector{ax("C", 1, 3)}); },
       "axis_class Access is not member of shape [ InSlice: [<, o>A_4=2<i>, A_1=4, C_1=3, C_1=3] ] (0)"},
      {"splice, merging the new axes and the next",
       [](auto& m) { return splice_axes_at(m, kIn, DeepIndexView{}, 1, 2, std::vector{ax("A", 2, 2), ax("C", 3, 1)}); },
       "[ InSlice: [<, o>A_4=2<i>, A_2=2, C_1=3, C_1=3] ] (0)"},
      {"splice into an absent class",
       [](auto& m) { return splice_axes_at(m, AxisClass::Access, DeepIndexView{}, 0, 0, {}); },
       "axis_class Access is not member of shape [ InSlice: [<, o>A_4=2<i>, A_1=4, C_1=3, C_1=3] ] (0)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MultiShape s = shape_with({{kIn, axes}});
    EXPECT_EQ(after(tc.op(s), s), tc.expected);
  }

  // Into a nested list: only the top-level axis that holds it is merged.
  MultiShape nested = shape_with({{kIn, {pack(0, {ax("B", 2, 2)}, 0), ax("C", 3, 2), ax("C", 1, 3)}}});
  // The empty range 1 to 1 inserts without removing anything. The pack's B_2=2 and B_1=2 join and
  // unwrap to B_1=4, while C_3=2 and C_1=3, which could form C_1=6, are left alone.
  ASSERT_EQ(error_of(splice_axes_at(nested, kIn, DeepIndex{0}, 1, 1, std::vector{ax("B", 1, 2)})), "<ok>");
  EXPECT_EQ(base::display_string(nested), "[ InSlice: [B_1=4, C_3=2, C_1=3] ] (0)");
  // Invalid ranges abort, in contrast to the absent class above, which is returned as an error.
  // The length of 3 in the second message counts the list after the splice.
  EXPECT_EQ(panic_message([&] { (void)splice_axes_at(nested, kIn, DeepIndexView{}, 2, 1, {}); }),
            "slice index starts at 2 but ends at 1");
  EXPECT_EQ(panic_message([&] { (void)splice_axes_at(nested, kIn, DeepIndexView{}, 0, 4, {}); }),
            "range end index 4 out of range for slice of length 3");
}

TEST(MultiShapeEdits, Construction) {
  MultiShape empty = from_classes({});
  EXPECT_TRUE(empty.shape.empty());
  // Shapes built from classes start with a tail alignment of 8 even when there are no classes at
  // all.
  EXPECT_EQ(empty.tail_alignment, 8u);
  EXPECT_EQ(empty.calculation_buffer_config, CalculationBufferConfig::NoConfig);
  MultiShape marked_empty = from_classes_marked({});
  EXPECT_TRUE(marked_empty.shape.empty());
  EXPECT_EQ(marked_empty.tail_alignment, 8u);

  // A repeated class keeps its first position and its last list; each class
  // is normalised.
  MultiShape s = from_classes({{kIn, {ax("Z", 1, 9)}}, {AxisClass::Access, {ax("A", 1, 3)}},
                               {kIn, {ax("W", 4, 2), ax("W", 1, 4)}}});
  // The Z list is discarded outright, not joined with the later one, and InSlice still comes
  // before Access. The W axes join because 4 = 1 * 4, giving size 2 * 4 = 8.
  EXPECT_EQ(base::display_string(s), "[ InSlice: [W_1=8] | Access: [A_1=3] ] (8)");

  // Marked axes stay apart, nested ones marked too.
  MultiShape m = from_classes_marked({{kIn, {ax("W", 4, 2), ax("W", 1, 4), pack(0, {ax("H", 1, 2)}, 1)}}});
  const auto& list = m.shape.at(kIn);
  // Without marks W_4=2 and W_1=4 would join as W_1=8 and leave two axes, so a count of three
  // shows that the marks hold them apart.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& a : list) {
    SCOPED_TRACE(base::display_string(a));
    EXPECT_TRUE(a.has_inner_mark());
    EXPECT_TRUE(a.has_alias("", false));
    EXPECT_THAT(a.aliases(), ElementsAre(outer_alias(""), inner_alias("")));
  }
  // The padded pack's own marks were checked in the loop; this looks at the H axis inside it.
  EXPECT_THAT(list[2].sub_shape_if()->axes.front().aliases(), ElementsAre(outer_alias(""), inner_alias("")));
}

TEST(MultiShapeEdits, AdoptPacking) {
  MultiShape s = shape_with({{kIn, {ax("P", 2, 3), pack(0, {ax("P", 4, 2)}, 1), ax("Q", 1, 5)}}});
  // No axis refers to R. The entry is here to show that adopting a packing neither prunes it nor,
  // when the other packing is empty, alters it.
  s.packing.map.emplace(ls("R", 1), ax("R", 1, 7));
  const MultiShape before = s;
  adopt_packing(s, Packing{});
  EXPECT_EQ(s, before);

  Packing other;
  other.map.emplace(ls("P", 1), pack(0, {ax("X", 1, 2), ax("Y", 1, 3)}, 0));
  other.map.emplace(ls("R", 1), ax("R", 1, 9));
  adopt_packing(s, other);
  // Axes labelled P turn into aliases of the key P at 1, also inside the padded pack, and keep
  // their own strides 2 and 4 and their sizes. Q has no entry and stays plain. For R, present on
  // both sides, the adopted value 9 replaces 7.
  EXPECT_EQ(base::display_string(s),
            "[ InSlice: [*{_1}P_2=3, [[*{_1}P_4=2]+1]=3, Q_1=5] ] (0), packing: [*P{_1} -> [X_1=2, Y_1=3]=6, "
            "*R{_1} -> R_1=9]");
}

TEST(MultiShapeConversions, TagConversionsByTag) {
  using axis::LabelOrigin;
  using axis::TaggedAxis;
  struct Case {
    AxisTag tag;
    std::string axis;
  };
  // An axis without a tag gets a label made from the origin and the index, here CL and 1. A dummy
  // of size 4 becomes an empty pack of size 1 with 3 of padding.
  const std::vector<Case> cases = {
      {AxisTag::none(), "anonymCL(1)_1=4"},
      {AxisTag::from_label_text("W"), "W_1=4"},
      {ls("W", 2), "W_2=4"},
      {AxisTag::broadcast(), "#=4"},
      {AxisTag::dummy(), "[[]+3]=4"},
  };
  for (const Case& c : cases) {
    const MultiShapeAxis a = from_tag_conversion(LabelOrigin::CL, 1, TaggedAxis{c.tag, 4});
    EXPECT_EQ(base::display_string(a), c.axis) << base::display_string(c.tag);
    EXPECT_TRUE(a.aliases().empty());
  }
  EXPECT_EQ(from_tag_conversion(LabelOrigin::CL, 0, TaggedAxis{AxisTag::broadcast(), 4}).kind(),
            std::optional(MultiShapeAxisKind::tile()));
  // A symbolic stride aborts in this conversion, even though the size is a plain number.
  EXPECT_EQ(panic_message([] {
              (void)from_tag_conversion(LabelOrigin::P, 0, TaggedAxis{AxisTag::label_symbolic_stride("W", var("s")), 4});
            }),
            "not yet implemented");

  // A symbolic size yields a symbolic axis, with the same kind of made-up label when the tag is
  // missing. The constant 3 below goes through the same function and keeps its tag W at 4.
  const MultiShapeAxis sym = from_dynamic_tag_conversion(LabelOrigin::P, 2, axis::DynamicTaggedAxis{AxisTag::none(), var("n")});
  EXPECT_TRUE(sym.is_sym_axis());
  EXPECT_EQ(sym.label(), axis::AxisTagLabel("anonymP(2)"));
  EXPECT_EQ(from_dynamic_tag_conversion(LabelOrigin::P, 0, axis::DynamicTaggedAxis{ls("W", 4), c(3)}).tag(), ls("W", 4));
  const std::vector<std::pair<AxisTag, std::string>> refused = {
      {AxisTag::dummy(), "not implemented: dummy axis is not supported in axis of symbolic"},
      {AxisTag::sparse_label_stride(axis::SparseAxis{}, "W", 1),
       "not implemented: sparse_label_stride is not supported in axis of symbolic"},
      {AxisTag::broadcast(), "not implemented: broadcast is not supported in axis of symbolic"},
  };
  // The size is the constant 2 in each row, so it is the tag alone that causes the abort.
  for (const auto& [tag, message] : refused)
    EXPECT_EQ(panic_message([&] { (void)from_dynamic_tag_conversion(LabelOrigin::P, 0, axis::DynamicTaggedAxis{tag, c(2)}); }),
              message);
}

TEST(MultiShapeConversions, OneClassFromTaggedAndStridedAxes) {
  using axis::TaggedAxis;
  const std::vector<TaggedAxis> axes = {TaggedAxis{ls("W", 4), 2}, TaggedAxis{ls("W", 1), 4}};
  // Plain: normalisation joins the two W axes; marked: they stay apart.
  const MultiShape plain = from_tagged_axes(axes, true, kIn);
  // 4 = 1 * 4, so the two join into size 2 * 4 = 8. The tail alignment is 1 here, against 8 for
  // shapes built from classes or from strided axes.
  EXPECT_EQ(base::display_string(plain), "[ InSlice: [W_1=8] ] (1)");
  const MultiShape marked = from_tagged_axes(axes, false, kIn);
  ASSERT_EQ(marked.shape.at(kIn).size(), 2u);
  for (const auto& a : marked.shape.at(kIn)) EXPECT_THAT(a.aliases(), ElementsAre(outer_alias(""), inner_alias("")));
  EXPECT_EQ(marked.tail_alignment, 1u);
  const MultiShape dynamic = from_dynamic_tagged_axes({axis::DynamicTaggedAxis{AxisTag::none(), var("n")}}, true, kIn);
  // The untagged axis takes its label from this conversion's own origin and its position 0 in the
  // list.
  EXPECT_EQ(dynamic.shape.at(kIn).front().label(), axis::AxisTagLabel("anonymfrom_tagged_shape(0)"));

  const std::vector<axis::StridedAxis> strided = {axis::StridedAxis{ls("H", 1), 3, 0},
                                                  axis::StridedAxis{ls("W", 1), 4, 1}};
  const MultiShape s = strided_shape_to_multi_shape(strided, false);
  EXPECT_EQ(classes(s), std::vector<AxisClass>{kIn});
  EXPECT_EQ(s.tail_alignment, 8u);
  EXPECT_EQ(s.calculation_buffer_config, CalculationBufferConfig::TileAsStrideZero);
  ASSERT_EQ(s.shape.at(kIn).size(), 2u);
  // H has 0 in its third field and becomes a tile axis. The two axes stay separate in the InSlice
  // class.
  EXPECT_EQ(s.shape.at(kIn).front().kind(), std::optional(MultiShapeAxisKind::tile()));
  // Unlike the tagged conversions, this one makes up no label for an axis without a tag: it
  // aborts.
  EXPECT_EQ(panic_message([] {
              (void)strided_shape_to_multi_shape(std::vector<axis::StridedAxis>{{AxisTag::none(), 2, 1}}, true);
            }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(MultiShapeConversions, LeafTaggedAxes) {
  const std::vector<MultiShapeAxis> axes = {pack(1, {ax("A", 1, 2), pack(0, {ax("B", 1, 3)}, 0)}, 2), pack(0, {}, 3),
                                            ax("D", 1, 5)};
  std::vector<std::string> texts;
  // Packs are flattened in order at every depth, and the paddings 1 and 2 around A and B leave no
  // trace. A pack with no axes has nothing to descend into, so it comes out as one dummy leaf of
  // size 1 + 3 = 4.
  for (const auto& a : leaf_tagged_axes(axes)) texts.push_back(base::display_string(a));
  EXPECT_EQ(fmt::format("{}", fmt::join(texts, ", ")), "A_1=2, B_1=3, Dummy=4, D_1=5");
}

TEST(Substitutions, ReducibleAxesAndSubstitutedAxes) {
  std::uint64_t counter = 2;
  const std::vector<MultiShapeAxis> from = {ax("A", 1, 5), pack(1, {ax("B", 1, 5)}, 1)};
  // Each source axis is given a new label numbered from the counter and keeps only its total size:
  // 5 for A, and 1 + 5 + 1 = 7 for the padded pack. The counter is advanced in place from 2 to 4,
  // so a later call with the same counter gets new numbers.
  const auto reducible = reducible_axes(from, counter);
  std::vector<std::string> texts;
  for (const auto& a : reducible) texts.push_back(base::display_string(a));
  EXPECT_EQ(fmt::format("{}", fmt::join(texts, ", ")), "REDUCIBLE<2>_1=5, REDUCIBLE<3>_1=7");
  EXPECT_EQ(counter, 4U);

  // An axis differing only in offset is left as it is.
  std::vector<MultiShapeAxis> axes = {ax("A", 1, 5), ax("A", 1, 5, 1)};
  // An axis is replaced only where it equals the key as a whole, so the second one, with offset 1,
  // does not match.
  substitute_axes(axes, {{ax("A", 1, 5), reducible[0]}});
  EXPECT_EQ(axes[0], reducible[0]);
  EXPECT_EQ(axes[1], ax("A", 1, 5, 1));
}

}  // namespace
}  // namespace npu::multishape::edit_tests
