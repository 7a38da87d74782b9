/*
 * Pins how axis tags are inspected, derived, merged, compared, ordered, hashed and printed, along
 * with the labels and layout letters they are built from. Most tests loop over a table of rows,
 * each holding inputs and the expected result. The short builders `lbl`, `ls`, `sym` and `sparse`
 * make plain, integer-strided, symbolic-strided and sparse tags, and `panic_message` turns an
 * abort into text that can be compared. `one_of_each_kind` feeds the tests that must hold for
 * every kind. Exact texts and hash values are fixed here, so changing a format or the order in
 * which fields are hashed shows up as a failure.
 */
#include "npu/axis/axis_tag.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace npu::axis {
namespace {

using namespace testing;

// The tags of every kind, in the order of their kinds.
std::vector<AxisTag> one_of_each_kind() {
  // Position matters: the entry at i must have kind index i, and the hash set test expects seven
  // distinct tags. A new kind has to be inserted at its declared position, and that count raised
  // with it.
  return {AxisTag::none(), lbl("W"), ls("W", 4), sym("W", var("n")), sparse("s", 1, "W", 4), AxisTag::broadcast(),
          AxisTag::dummy()};
}

// ---------------------------------------------------------------------------
// Inspection

TEST(AxisTag, AccessorsOfEveryKind) {
  struct Case {
    AxisTag tag;
    std::optional<std::string> label;
    std::uint64_t label_stride;
    std::string text;
    std::optional<SymExpr> sym_stride;
  };
  // `text` leaves the stride out, so a stride of 8 on `H` still gives `H`, and the kinds without a
  // label give a fixed letter or nothing. `label_stride` falls back to 1 wherever there is no
  // integer stride, even for the symbolic stride `n`. `sym_stride` is absent for a plain label
  // rather than a constant 1.
  const std::vector<Case> cases = {
      {AxisTag::none(), std::nullopt, 1, "", std::nullopt},
      {lbl("W/o"), "W/o", 1, "W/o", std::nullopt},
      {ls("H", 8), "H", 8, "H", c(8)},
      {sym("C", var("n")), "C", 1, "C", var("n")},
      {sparse("s", 2, "W", 4), "W", 4, "W", c(4)},
      {AxisTag::broadcast(), std::nullopt, 1, "B", std::nullopt},
      {AxisTag::dummy(), std::nullopt, 1, "D", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(base::debug_string(k.tag));
    EXPECT_EQ(k.tag.carries_label(), k.label.has_value());
    // `label` aborts on a tag without one, so it is read only when the row expects a label.
    if (k.label) {
      EXPECT_EQ(k.tag.label().text(), *k.label);
    }
    EXPECT_EQ(k.tag.label_stride(), k.label_stride);
    EXPECT_EQ(k.tag.text(), k.text);
    EXPECT_EQ(k.tag.sym_stride(), k.sym_stride);
  }
}

TEST(AxisTag, KindsFollowDeclarationOrder) {
  const auto tags = one_of_each_kind();
  // The position in the list doubles as the expected index, which ties the fixture to the
  // declaration order of the kinds. That index is also the first word fed to the hash, so
  // reordering kinds changes stored hash values too.
  for (std::size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(tags[i].index(), i);
  EXPECT_EQ(base::enum_name(tags[3].kind()), "LabelSymbolicStride");
}

TEST(AxisTag, LabelAbortsWithoutLabel) {
  for (const AxisTag& tag : {AxisTag::none(), AxisTag::broadcast(), AxisTag::dummy()}) {
    EXPECT_EQ(panic_message([&] { (void)tag.label(); }), "called `Option::unwrap()` on a `None` value");
  }
}

TEST(AxisTag, StridesOfTwoToTheSixtyThreeAbortInSymbolicForms) {
  // 2^63 is the first value that a signed 64-bit symbolic constant cannot hold. The conversion
  // must abort instead of turning negative, while 2^63 - 1 still converts to `INT64_MAX`.
  const std::uint64_t big = std::uint64_t{1} << 63;
  const std::string unwrap_err = "called `Result::unwrap()` on an `Err` value";
  EXPECT_EQ(panic_message([&] { (void)ls("W", big).sym_stride(); }), unwrap_err);
  EXPECT_EQ(panic_message([&] { (void)sym("W", c(1)).with_stride(big); }), unwrap_err);
  EXPECT_EQ(ls("W", big - 1).sym_stride(), c(INT64_MAX));
  EXPECT_EQ(ls("W", big).with_stride(big), ls("W", big));  // no symbolic stride involved
}

TEST(AxisTag, IntegerStrideOfStridedKindsOnly) {
  EXPECT_EQ(ls("W", 3).stride(), 3u);
  EXPECT_EQ(sparse("s", 1, "W", 5).stride(), 5u);
  // Only the fact of the abort is pinned here, not its message. A plain label has a `label_stride`
  // of 1 but no stride of its own to return.
  EXPECT_NE(panic_message([] { (void)lbl("W").stride(); }), "<no abort>");
}

TEST(AxisTag, LabelTextTests) {
  struct Case {
    AxisTag tag;
    bool window, sliding, scalar;
  };
  // Window means a label ending in `/w`, and sliding means one ending in `/w` or `/f`. The slash
  // is required, so `w` alone is neither, while an empty base as in `/w` is accepted. Scalar is a
  // prefix test: `__scalar__0` passes and `__scalar_`, one underscore short, does not.
  const std::vector<Case> cases = {
      {lbl("H/w"), true, true, false},         {ls("H/f", 2), false, true, false},
      {lbl("/w"), true, true, false},          {lbl("w"), false, false, false},
      {lbl("__scalar__"), false, false, true}, {ls("__scalar__0", 1), false, false, true},
      {lbl("__scalar_"), false, false, false}, {AxisTag::none(), false, false, false},
      {AxisTag::dummy(), false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(text(k.tag));
    EXPECT_EQ(k.tag.is_window_tag(), k.window);
    EXPECT_EQ(k.tag.is_sliding_tag(), k.sliding);
    EXPECT_EQ(k.tag.is_scalar_tag(), k.scalar);
  }
  // The whole label is compared, suffix included. Tags without a label match no text here, neither
  // the empty string nor the `B` that `text` returns for a broadcast tag.
  EXPECT_TRUE(sym("W", c(1)).has_label_text("W"));
  EXPECT_FALSE(ls("W", 1).has_label_text("W/o"));
  EXPECT_FALSE(AxisTag::none().has_label_text(""));
  EXPECT_FALSE(AxisTag::broadcast().has_label_text("B"));
}

TEST(AxisTagLabel, DummyAndBaseLabel) {
  // The dummy check is a case-sensitive prefix test, so a label with more text after `dummy` still
  // counts.
  EXPECT_TRUE(AxisTagLabel("dummy").is_dummy());
  EXPECT_TRUE(AxisTagLabel("dummy-InSlice-64").is_dummy());
  EXPECT_FALSE(AxisTagLabel("dumm").is_dummy());
  EXPECT_FALSE(AxisTagLabel("Dummy").is_dummy());
  // The base is everything before the first slash: `C/i/f` gives `C`, not `C/i`. A plus sign does
  // not cut, and a leading slash leaves an empty base.
  EXPECT_EQ(AxisTagLabel("C/i/f").base_label(), "C");
  EXPECT_EQ(AxisTagLabel("W+H").base_label(), "W+H");
  EXPECT_EQ(AxisTagLabel("/o").base_label(), "");
}

TEST(AxisTagLabel, PositionLabelsAndAnonymousLabels) {
  EXPECT_EQ(axis_label_of_index(0).text(), "0");
  // 9 and 10 straddle the step from one digit to two, and the 64-bit maximum gives the longest
  // text a position can have, twenty digits.
  EXPECT_EQ(axis_label_of_index(9), AxisTagLabel(std::string("9")));
  EXPECT_EQ(axis_label_of_index(10), AxisTagLabel(std::string("10")));
  EXPECT_EQ(axis_label_of_index(UINT64_MAX).text(), "18446744073709551615");
  // Short labels live in place: building position tags allocates no text.
  EXPECT_FALSE(axis_label_of_index(9).inner.on_heap());
  EXPECT_FALSE(AxisTag::from_layout(Label::GroupOuter).label().inner.on_heap());

  EXPECT_EQ(anonymous_label(LabelOrigin::CHIP, 0), "anonymCHIP(0)");
  EXPECT_EQ(anonymous_label(LabelOrigin::from_tagged_shape, 12), "anonymfrom_tagged_shape(12)");
}

TEST(Label, LettersAndOriginWords) {
  const std::vector<std::pair<Label, std::string>> letters = {
      {Label::Width, "W"},       {Label::Height, "H"},       {Label::Channel, "C"},      {Label::Batch, "N"},
      {Label::Group, "G"},       {Label::WidthOuter, "Wo"},  {Label::HeightOuter, "Ho"}, {Label::ChannelOuter, "Co"},
      {Label::BatchOuter, "No"}, {Label::GroupOuter, "Go"},
  };
  for (const auto& [label, letter_text] : letters) {
    EXPECT_EQ(text(label), letter_text);
    // An outer layout letter becomes a plain label such as `Wo`, not `W/o`. The two are unrelated
    // to the label functions, which split at slashes only.
    EXPECT_EQ(AxisTag::from_layout(label), lbl(letter_text));
  }
  EXPECT_EQ(base::debug_string(Label::ChannelOuter), "ChannelOuter");

  // The order must follow the declaration of `LabelOrigin`, because the loop below casts each list
  // index to an enumerator. The words also end up inside anonymous labels, so their spelling and
  // case count.
  const std::vector<std::string> words = {"SPLIT",
                                          "CHIP",
                                          "CL",
                                          "P",
                                          "H",
                                          "T",
                                          "merge_range",
                                          "from_tagged_shape",
                                          "self_projection",
                                          "gather",
                                          "set_conversion",
                                          "fill_padding_last_axis",
                                          "fill_padding_last_axis_valid_count_axis",
                                          "align_up",
                                          "dma",
                                          "dma_tail",
                                          "reshape",
                                          "broadcast",
                                          "dummy"};
  // A fatal assertion: if the counts differ, the test stops here before an index is cast to an
  // enumerator that does not exist.
  ASSERT_EQ(npu_enum_names(std::type_identity<LabelOrigin>{}).size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(text(static_cast<LabelOrigin>(i)), words[i]);
  EXPECT_EQ(sizeof(LabelOrigin), 1u);
}

// ---------------------------------------------------------------------------
// Derivations

TEST(AxisTag, WithStride) {
  EXPECT_EQ(lbl("W/o").with_stride(4), ls("W", 4));  // the suffix goes
  // The kinds that already carry a stride keep their label whole and replace only the stride. A
  // symbolic tag stays symbolic and takes the constant 3 in place of `n`. A sparse tag changes its
  // label stride from 1 to 8 but keeps the 2 of its sparse axis.
  EXPECT_EQ(ls("W/o", 2).with_stride(4), ls("W/o", 4));
  EXPECT_EQ(sym("H", var("n")).with_stride(3), sym("H", c(3)));
  EXPECT_EQ(sparse("s", 2, "W/i", 1).with_stride(8), sparse("s", 2, "W/i", 8));
  for (const AxisTag& tag : {AxisTag::none(), AxisTag::broadcast(), AxisTag::dummy()}) {
    // Without a label there is nothing to attach a stride to, and the result is empty rather than
    // an abort.
    EXPECT_EQ(tag.with_stride(4), std::nullopt);
  }
}

TEST(AxisTag, WithLabelFrameAndWindow) {
  // The label is swapped whole, while the stride, symbolic stride or sparse axis is carried over
  // unchanged.
  EXPECT_EQ(ls("H", 2).with_label("X"), ls("X", 2));
  EXPECT_EQ(sym("H", var("n")).with_label("X"), sym("X", var("n")));
  EXPECT_EQ(sparse("s", 2, "H", 3).with_label("X"), sparse("s", 2, "X", 3));
  EXPECT_EQ(lbl("H").frame_tag(), lbl("H/f"));
  EXPECT_EQ(lbl("H").window_tag(), lbl("H/w"));
  // The suffix is appended to the full label, not to its base, so `H/i` becomes `H/i/f`.
  EXPECT_EQ(ls("H/i", 4).frame_tag(), ls("H/i/f", 4));
  EXPECT_EQ(sparse("s", 1, "W", 2).window_tag(), sparse("s", 1, "W/w", 2));
  for (const AxisTag& tag : {AxisTag::none(), AxisTag::broadcast(), AxisTag::dummy()}) {
    EXPECT_EQ(tag.with_label("X"), std::nullopt);
    EXPECT_EQ(tag.frame_tag(), std::nullopt);
    EXPECT_EQ(tag.window_tag(), std::nullopt);
  }
}

TEST(AxisTag, BaseTag) {
  // The label is cut at its first slash and the stride goes back to 1, in symbolic form for a
  // symbolic tag. The stride of the sparse axis, 2 in the last labelled case, belongs to another
  // axis and stays. Tags without a label come back as they are, where `with_label` gives an empty
  // result.
  EXPECT_EQ(ls("C/i/f", 8).base_tag(), ls("C", 1));
  EXPECT_EQ(lbl("W/o/i").base_tag(), lbl("W"));
  EXPECT_EQ(sym("H/f", var("n")).base_tag(), sym("H", c(1)));
  EXPECT_EQ(sparse("s", 2, "W/o", 16).base_tag(), sparse("s", 2, "W", 1));
  EXPECT_EQ(AxisTag::broadcast().base_tag(), AxisTag::broadcast());
  EXPECT_EQ(AxisTag::none().base_tag(), AxisTag::none());
}

TEST(AxisTag, SplitTags) {
  // The pair is outer first, then inner, and the argument is the size of the inner part. Plain
  // labels are told apart by suffix. Strided ones keep their label, and the outer stride is
  // multiplied: 3 * 4 = 12, with the inner left at 3.
  EXPECT_EQ(lbl("W").split_tags(4), std::pair(lbl("W/o"), lbl("W/i")));
  EXPECT_EQ(ls("W", 3).split_tags(4), std::pair(ls("W", 12), ls("W", 3)));
  EXPECT_EQ(sparse("s", 2, "W", 3).split_tags(4), std::pair(sparse("s", 2, "W", 12), sparse("s", 2, "W", 3)));
  // A symbolic stride is not multiplied. These kinds return the same tag for both halves, so the
  // caller cannot tell outer from inner by tag.
  for (const AxisTag& tag : {sym("W", var("n")), AxisTag::none(), AxisTag::broadcast(), AxisTag::dummy()}) {
    EXPECT_EQ(tag.split_tags(4), std::pair(tag, tag));
  }
  // 2^62 * 4 is 2^64, which would wrap to a stride of 0 in 64 bits, so the multiplication must
  // abort.
  EXPECT_EQ(panic_message([] { (void)ls("W", std::uint64_t{1} << 62).split_tags(4); }),
            "attempt to multiply with overflow");
}

TEST(AxisTag, Merge) {
  struct Case {
    AxisTag outer, inner;
    std::optional<AxisTag> merged;
  };
  // A frame and window pair joins with a plus sign in argument order, but only when the strides
  // agree. Equal labels with strides 8 and 2 merge to the inner stride, 2. Two plain labels join
  // whatever their texts. `None` is neutral on either side, yet two symbolic tags refuse even when
  // equal. Sparse tags must also agree on symbol and sparse stride, and different kinds do not
  // merge unless one is `None`.
  const std::vector<Case> cases = {
      {ls("H/f", 1), ls("H/w", 1), ls("H/f+H/w", 1)},
      {ls("H/w", 1), ls("H/f", 1), ls("H/w+H/f", 1)},
      {ls("H/f", 1), ls("H/w", 2), std::nullopt},
      {ls("W", 8), ls("W", 2), ls("W", 2)},
      {ls("W", 8), ls("H", 8), std::nullopt},
      {lbl("a"), AxisTag::none(), lbl("a")},
      {AxisTag::none(), lbl("b"), lbl("b")},
      {AxisTag::none(), AxisTag::none(), AxisTag::none()},
      {sym("W", c(2)), AxisTag::none(), sym("W", c(2))},
      {sym("W", c(2)), sym("W", c(2)), std::nullopt},
      {lbl("W/o"), lbl("W/i"), lbl("W/o+W/i")},
      {lbl("W"), lbl("H"), lbl("W+H")},
      {lbl("W"), ls("W", 1), std::nullopt},
      {sparse("s", 1, "W", 8), sparse("s", 1, "W", 2), sparse("s", 1, "W", 2)},
      {sparse("s", 1, "W", 8), sparse("t", 1, "W", 2), std::nullopt},
      {sparse("s", 1, "W", 8), sparse("s", 2, "W", 2), std::nullopt},
      {sparse("s", 1, "W", 8), ls("W", 2), std::nullopt},
      {AxisTag::broadcast(), AxisTag::broadcast(), AxisTag::broadcast()},
      {AxisTag::dummy(), AxisTag::dummy(), AxisTag::dummy()},
      {AxisTag::broadcast(), AxisTag::dummy(), std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(text(k.outer) + " + " + text(k.inner));
    EXPECT_EQ(AxisTag::merge(k.outer, k.inner), k.merged);
  }
}

// ---------------------------------------------------------------------------
// Comparisons

TEST(AxisTag, EqualityIsStructural) {
  const auto tags = one_of_each_kind();
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // Comparing every pair, including each tag with itself, shows that kinds sharing the label `W`
    // and stride 4 still differ.
    for (std::size_t j = 0; j < tags.size(); ++j) EXPECT_EQ(tags[i] == tags[j], i == j) << i << " " << j;
  }
  EXPECT_NE(ls("W", 4), ls("W", 2));
  EXPECT_NE(sym("W", var("n")), sym("W", var("m")));
  EXPECT_NE(sparse("s", 1, "W", 4, 8), sparse("s", 1, "W", 4, 9));  // valid_length counts
  // A long (heap) label equals the same text built another way.
  const std::string long_text = "a-label-longer-than-fifteen";
  EXPECT_EQ(lbl(long_text), AxisTag::from_label(AxisTagLabel(std::string(long_text))));
}

TEST(AxisTag, MergeCompatibility) {
  // This predicate is not a forecast of what `AxisTag::merge` returns. It accepts sparse tags with
  // different symbols and equal symbolic tags, both of which `merge` turns down, and it rejects
  // the plain labels `W` and `H`, which `merge` joins. Changing one function does not call for the
  // same change in the other.
  EXPECT_TRUE(lbl("W/o").can_merge_with(lbl("W/i")));
  EXPECT_FALSE(lbl("W+H").can_merge_with(lbl("W")));
  EXPECT_FALSE(lbl("W").can_merge_with(lbl("H")));
  EXPECT_TRUE(ls("W", 1).can_merge_with(ls("W", 4)));
  EXPECT_FALSE(ls("W", 1).can_merge_with(ls("W/o", 1)));
  EXPECT_TRUE(sparse("s", 1, "W", 1).can_merge_with(sparse("t", 2, "W", 4)));
  EXPECT_FALSE(ls("W", 1).can_merge_with(lbl("W")));
  EXPECT_FALSE(sym("W", c(1)).can_merge_with(sym("W", c(2))));
  EXPECT_TRUE(sym("W", c(1)).can_merge_with(sym("W", c(1))));
  EXPECT_TRUE(AxisTag::none().can_merge_with(AxisTag::none()));
}

TEST(AxisTag, LabelRelations) {
  // Integer-strided and sparse tags are compared by label alone, ignoring their strides. A plain
  // label is never matched with a strided one here, and symbolic tags with different strides do
  // not match.
  EXPECT_TRUE(ls("W", 1).same_label(sparse("s", 1, "W", 4)));
  EXPECT_TRUE(lbl("W").same_label(lbl("W")));
  EXPECT_FALSE(lbl("W").same_label(ls("W", 1)));
  EXPECT_FALSE(ls("W", 1).same_label(ls("W/o", 1)));
  EXPECT_FALSE(sym("W", c(1)).same_label(sym("W", c(2))));

  EXPECT_TRUE(ls("W/o", 1).same_base_label(sparse("s", 1, "W/i", 4)));
  EXPECT_TRUE(lbl("W/o").same_base_label(lbl("W")));
  EXPECT_FALSE(lbl("W").same_base_label(ls("W", 1)));

  // The relation is one-way in kind as well as in text. A plain label may be a prefix of a strided
  // one, but not the reverse, and a strided tag is no prefix of a sparse one. Between two sparse
  // tags the symbol and the strides play no part.
  EXPECT_TRUE(lbl("W").is_label_prefix_of(lbl("W/o")));
  EXPECT_TRUE(lbl("W").is_label_prefix_of(ls("W/o", 2)));
  EXPECT_FALSE(ls("W", 1).is_label_prefix_of(lbl("W/o")));
  EXPECT_TRUE(ls("W", 1).is_label_prefix_of(ls("W/o/i", 4)));
  EXPECT_FALSE(ls("W", 1).is_label_prefix_of(sparse("s", 1, "W/o", 1)));
  EXPECT_TRUE(sparse("s", 1, "W", 1).is_label_prefix_of(sparse("t", 1, "W/o", 1)));
  EXPECT_FALSE(lbl("W/o").is_label_prefix_of(lbl("W")));

  // Either order counts and the strides may differ, here 1 and 2, whereas `merge` needs them
  // equal. Both tags must be of the same kind and share their base, and symbolic tags do not
  // qualify.
  EXPECT_TRUE(lbl("H/f").is_frame_window_pair(lbl("H/w")));
  EXPECT_TRUE(ls("H/w", 1).is_frame_window_pair(ls("H/f", 2)));
  EXPECT_FALSE(lbl("H/f").is_frame_window_pair(ls("H/w", 1)));
  EXPECT_FALSE(lbl("H/f").is_frame_window_pair(lbl("W/w")));
  EXPECT_FALSE(sym("H/f", c(1)).is_frame_window_pair(sym("H/w", c(1))));
}

TEST(AxisTag, Continues) {
  EXPECT_TRUE(lbl("W").continues(TaggedAxis{lbl("W"), 7}));
  EXPECT_FALSE(lbl("W").continues(TaggedAxis{lbl("H"), 7}));
  // The second member of `TaggedAxis` is the size of the inner axis. An outer stride continues it
  // when it equals inner stride times size: 4 * 8 = 32 fits, 16 does not. Equal tags continue each
  // other without that sum.
  EXPECT_TRUE(ls("W", 32).continues(TaggedAxis{ls("W", 4), 8}));
  EXPECT_FALSE(ls("W", 16).continues(TaggedAxis{ls("W", 4), 8}));
  EXPECT_TRUE(ls("W", 4).continues(TaggedAxis{ls("W", 4), 8}));  // equal tags
  // 2^63 * 2 is 2^64, which wraps to 0 in 64 bits and would then match the outer stride of 0.
  EXPECT_FALSE(ls("W", 0).continues(TaggedAxis{ls("W", std::uint64_t{1} << 63), 2}));  // no wrapping
  EXPECT_TRUE(AxisTag::broadcast().continues(TaggedAxis{AxisTag::broadcast(), 3}));
  // The numbers would fit, 4 * 8 = 32, but the stride rule is not applied to sparse tags.
  EXPECT_FALSE(sparse("s", 1, "W", 32).continues(TaggedAxis{sparse("s", 1, "W", 4), 8}));
}

TEST(LabelText, Relations) {
  struct Case {
    std::string a, b;
    bool prefix;
  };
  // Prefixes are matched by whole slash-separated parts, not by characters: `Wo` and `W+H` start
  // with the letter W but do not extend the label `W`. Equal texts count as prefixes, two empty
  // ones included.
  for (const Case& k : std::vector<Case>{{"W", "W/o/i", true},
                                         {"W/i", "W/o", false},
                                         {"W", "W", true},
                                         {"W/o", "W", false},
                                         {"W", "Wo", false},
                                         {"W", "W+H", false},
                                         {"", "", true}}) {
    EXPECT_EQ(label_is_prefix(k.a, k.b), k.prefix) << k.a << " " << k.b;
  }
  EXPECT_TRUE(labels_share_base("W/o", "W/i"));
  // A joined label has no single base, so it does not share one even with itself. This is also why
  // `can_merge_with` turns down `W+H`.
  EXPECT_FALSE(labels_share_base("W+H", "W+H"));
  EXPECT_EQ(merged_label_text("H/f", "H/w"), "H/f+H/w");
  EXPECT_TRUE(labels_are_frame_window_pair("C/f", "C/w"));
  // One side must be the frame and the other the window; two frames are no pair. Bare `f` and `w`
  // fail because the suffix includes the slash.
  EXPECT_FALSE(labels_are_frame_window_pair("C/f", "C/f"));
  EXPECT_FALSE(labels_are_frame_window_pair("f", "w"));
}

// ---------------------------------------------------------------------------
// Order and hash

TEST(AxisTag, TotalOrder) {
  // Each list is strictly increasing.
  const std::vector<std::vector<AxisTag>> chains = {
      {AxisTag::none(), lbl("Z"), ls("A", 1)},
      {lbl("W"), lbl("Wo")},
      {ls("W", 2), ls("W", 10)},
      {ls("C", 2), ls("C", 16), ls("Co", 1)},
      {lbl("W"), ls("A", 1)},
      {sparse("s", 9, "W", 9), AxisTag::broadcast(), AxisTag::dummy()},
      {sym("W", c(5)), sym("W", var("a")), sym("X", c(0))},
      {sparse("a", 9, "Z", 9, 9), sparse("b", 1, "A", 1, 1)},      // symbol first
      {sparse("s", 9, "Z", 9, 1), sparse("s", 1, "A", 1, 2)},      // then valid_length
      {sparse("s", 1, "Z", 9, 1), sparse("s", 2, "A", 1, 1)},      // then the sparse stride
      {sparse("s", 1, "A", 9, 1), sparse("s", 1, "B", 1, 1)},      // then the label
      {lbl(std::string("a")), lbl(std::string("\x80"))},           // unsigned bytes
  };
  // The kind decides first, so a plain `Z` sorts below a strided `A`. Within the strided kind the
  // label comes before the stride, which puts `C` at 16 below `Co` at 1, and strides compare as
  // numbers, 2 before 10. The symbolic rows show the label first, then constants below variables.
  for (const auto& chain : chains) {
    // Only neighbours are compared, in both directions. Writing the bound as `i + 1 < size` avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      SCOPED_TRACE(text(chain[i]) + " < " + text(chain[i + 1]));
      EXPECT_EQ(AxisTag::cmp(chain[i], chain[i + 1]), std::strong_ordering::less);
      EXPECT_EQ(AxisTag::cmp(chain[i + 1], chain[i]), std::strong_ordering::greater);
    }
  }
  // Comparing with a fresh copy keeps the result from resting on both sides being the same object.
  for (const AxisTag& tag : one_of_each_kind()) EXPECT_EQ(AxisTag::cmp(tag, AxisTag(tag)), std::strong_ordering::equal);
  // Dummy above every labelled tag, None below every other tag.
  for (const AxisTag& tag : one_of_each_kind()) {
    if (!tag.is_dummy()) {
      EXPECT_LT(tag, AxisTag::dummy());
    }
    if (!tag.is_none()) {
      EXPECT_GT(tag, AxisTag::none());
    }
  }
}

TEST(AxisTag, OrderedMapIteratesInTagOrder) {
  // The map depends on the order being strict and consistent with equality. Keys come out with
  // `W_2` before `W_10`, which sorting the printed texts would reverse.
  std::map<AxisTag, int> m;
  for (const AxisTag& tag : {AxisTag::dummy(), ls("W", 10), lbl("W"), ls("W", 2), AxisTag::none()}) m[tag] = 0;
  std::vector<std::string> keys;
  for (const auto& [tag, value] : m) keys.push_back(text(tag));
  EXPECT_EQ(keys, (std::vector<std::string>{"None", "W", "W_2", "W_10", "Dummy"}));
}

TEST(AxisTag, HashFeedsTheWordsOfItsFields) {
  // Words fed, h = (rotl(h, 5) ^ w) * 0x517cc1b727220a95 from 0:
  struct Case {
    AxisTag tag;
    std::uint64_t hash;
  };
  // `None` feeds the word 0 into a state of 0 and so hashes to 0. `Broadcast` feeds only 5, which
  // makes its hash 5 times the multiplier, modulo 2^64. In the longer rows the order of fields and
  // the 0xff closing each text affect the result, and a sparse tag feeds its valid length before
  // its sparse stride.
  const std::vector<Case> cases = {
      {AxisTag::none(), 0x0},                       // 0
      {AxisTag::broadcast(), 0x976fc893c3aa34e9},  // 5
      {AxisTag::dummy(), 0xe8ec8a4aeacc3f7e},      // 6
      {lbl("W"), 0x668eb66d8e48a110},              // 1, 'W', 0xff
      {ls("W/o", 4), 0x4e6c0fa904bd8a19},          // 2, 'W', '/', 'o', 0xff, 4
      // 1, "abcdefgh" as one word, "ijkl" as one word, 'm', 0xff
      {lbl("abcdefghijklm"), 0xd9822813101d4e08},
      // 3, 'W', 0xff, then BinOp 2, Add 0, Var 1, 'n', 0xff, Const 0, 2
      {sym("W", SymExpr::binop(symbolic::BinOpKind::Add, var("n"), c(2))), 0xccae30104d77dc96},
      // 3, 'H', 0xff, Const 0, -1 as its 64-bit pattern
      {sym("H", c(-1)), 0x63b8cac03bcede37},
      // 4, 's', 0xff, valid_length 3, sparse stride 2, 'W', 0xff, stride 4
      {sparse("s", 2, "W", 4, 3), 0xdedef41d8a8a4e1a},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(text(k.tag));
    EXPECT_EQ(k.tag.hash(), k.hash);
    // The three ways to obtain a hash must agree, so that containers using different hashers see
    // the same value.
    EXPECT_EQ(AxisTagHash{}(k.tag), k.hash);
    EXPECT_EQ(std::hash<AxisTag>{}(k.tag), k.hash);
  }
  // Feeding the hasher by hand must reproduce the tag's hash: 1 is the kind index of a plain
  // label, and `write_text` adds the closing 0xff itself.
  TagHasher h;
  h.write_word(1);
  h.write_text("W");
  EXPECT_EQ(h.finish(), lbl("W").hash());
}

TEST(AxisTag, HashSetsFindEqualTags) {
  std::unordered_set<AxisTag, AxisTagHash> set;
  for (const AxisTag& tag : one_of_each_kind()) set.insert(tag);
  // All seven tags must stay separate entries, although several share the label `W`. The lookups
  // then use copies, so a match depends on content, not on identity.
  EXPECT_EQ(set.size(), 7u);
  for (const AxisTag& tag : one_of_each_kind()) EXPECT_TRUE(set.contains(AxisTag(tag)));
  EXPECT_FALSE(set.contains(ls("W", 5)));
}

// ---------------------------------------------------------------------------
// Copies and moves

TEST(AxisTag, CopiesAreDeepAndMovedFromTagsAreNone) {
  // A sparse tag with a long label exercises both the separately held record and heap text, the
  // parts a shallow copy would share.
  AxisTag original = sparse("s", 2, "a-label-longer-than-fifteen", 4);
  AxisTag copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_NE(copy.sparse_if(), original.sparse_if());  // its own record
  AxisTag moved = std::move(original);
  EXPECT_EQ(moved, copy);
  EXPECT_TRUE(original.is_none());  // NOLINT: the moved-from state is specified
  // Assigning into a moved-from tag must restore it fully, and move assignment leaves its source
  // as `None` just as move construction does.
  original = std::move(moved);
  EXPECT_TRUE(moved.is_none());  // NOLINT
  EXPECT_EQ(original, copy);
  AxisTag& same = original;  // through a reference, so no compiler warns
  original = same;           // self-assignment keeps the value
  EXPECT_EQ(original, copy);
  // Caps the tag at a label, a symbolic stride and eight more bytes. A larger field stored in
  // place would make this fail.
  EXPECT_LE(sizeof(AxisTag), sizeof(AxisTagLabel) + sizeof(SymExpr) + 8);
}

// ---------------------------------------------------------------------------
// Tag lists and texts

TEST(AxisTag, FindCoveringTag) {
  // The two equal entries at positions 1 and 2 make the tie rule visible. Results are compared by
  // address, since the function returns a pointer into the caller's list, valid only while that
  // list is unchanged.
  const std::vector<AxisTag> candidates = {ls("W", 1), ls("W", 4), ls("W", 4), ls("W", 16), ls("H", 2)};
  // The largest label stride not above 8; the later of the two equal ones.
  EXPECT_EQ(find_covering_tag(candidates, ls("W", 8)), &candidates[2]);
  EXPECT_EQ(find_covering_tag(candidates, ls("W", 100)), &candidates[3]);
  // Candidates are matched by label text and label stride, so a plain `W` finds a strided one. Its
  // label stride is 1, which leaves only the first candidate.
  EXPECT_EQ(find_covering_tag(candidates, lbl("W")), &candidates[0]);  // label stride 1
  EXPECT_EQ(find_covering_tag(candidates, ls("C", 8)), nullptr);
  EXPECT_EQ(find_covering_tag({}, ls("C", 8)), nullptr);

  std::map<AxisTag, int> packing = {{ls("W", 1), 0}, {ls("W", 4), 1}};
  // The explicit reference return type matters: with a deduced one the lambda would return a copy
  // of the key, and the pointer handed back would dangle.
  const AxisTag* found = find_covering_tag_in(packing, ls("W", 8), [](const auto& entry) -> const AxisTag& {
    return entry.first;
  });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(packing.at(*found), 1);

  // The first candidate already fits exactly, yet the call aborts, so the label of the later
  // `None` is read as well. Lists passed in must hold labelled tags only.
  const std::vector<AxisTag> with_none = {ls("W", 1), AxisTag::none()};
  EXPECT_EQ(panic_message([&] { (void)find_covering_tag(with_none, ls("W", 1)); }),
            "called `Option::unwrap()` on a `None` value");
  // An empty list gives a null pointer for a labelled tag but aborts here, because the label of
  // the wanted tag is needed even with nothing to search.
  EXPECT_EQ(panic_message([&] { (void)find_covering_tag({}, AxisTag::dummy()); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(AxisTag, PackingEntryText) {
  // The entry prints the full label and the label stride, so a plain label shows `_1`. A tag
  // without a label cannot be a packing key and aborts.
  EXPECT_EQ(packing_entry_text(ls("W", 4), "Split(2)"), "*W{_4} -> Split(2)");
  EXPECT_EQ(packing_entry_text(lbl("H/o"), "x"), "*H/o{_1} -> x");
  EXPECT_EQ(panic_message([] { (void)packing_entry_text(AxisTag::broadcast(), "x"); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(AxisTag, DisplayOfEveryKind) {
  // An integer stride follows the label after an underscore, even for sparse tags. The sparse axis
  // comes first, separated by a dollar sign, and shows its own stride only when it is not 1:
  // `s$W_4` against `s/2$W_4`.
  const std::vector<std::pair<AxisTag, std::string>> cases = {
      {AxisTag::none(), "None"},
      {lbl("W/o"), "W/o"},
      {ls("W", 4), "W_4"},
      {sym("W", var("n")), "sym_W_n"},
      {sym("W", SymExpr::binop(symbolic::BinOpKind::Mul, c(2), var("n"))), "sym_W_(2 * n)"},
      {sparse("s", 1, "W", 4), "s$W_4"},
      {sparse("s", 2, "W", 4), "s/2$W_4"},
      {AxisTag::broadcast(), "Broadcast"},
      {AxisTag::dummy(), "Dummy"},
  };
  for (const auto& [tag, expected] : cases) {
    EXPECT_EQ(text(tag), expected);
    EXPECT_EQ(fmt::format("{}", tag), expected);
  }
  // The valid length, 9, is not printed. Tags that differ only in it read the same here but are
  // not equal; the debug form tells them apart.
  EXPECT_EQ(text(sparse_axis("s", 9, 3)), "s/3");
  EXPECT_EQ(text(AxisTagLabel("H/f")), "H/f");
}

TEST(AxisTag, DebugOfEveryKind) {
  // The debug form spells out each nested record. Symbolic and sparse tags repeat the kind name
  // inside an `inner` field, while the integer-strided kind lists its fields directly.
  const std::vector<std::pair<AxisTag, std::string>> cases = {
      {AxisTag::none(), "None"},
      {lbl("W"), "Label { inner: AxisTagLabel { inner: \"W\" } }"},
      {ls("W", 4), "LabelStride { label: AxisTagLabel { inner: \"W\" }, stride: 4 }"},
      {sym("W", var("n")),
       "LabelSymbolicStride { inner: LabelSymbolicStride { label: AxisTagLabel { inner: \"W\" }, stride: "
       "Var(\"n\") } }"},
      {sparse("s", 2, "W", 4, 3),
       "SparseLabelStride { inner: SparseLabelStride { sparse_axis: SparseAxis { symbol: SparseAxisSymbol { "
       "inner: \"s\" }, valid_length: 3, stride: 2 }, label: AxisTagLabel { inner: \"W\" }, stride: 4 } }"},
      {AxisTag::broadcast(), "Broadcast"},
      {AxisTag::dummy(), "Dummy"},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(base::debug_string(tag), expected);
  EXPECT_EQ(base::debug_string_alt(lbl("W")),
            "Label {\n    inner: AxisTagLabel {\n        inner: \"W\",\n    },\n}");
}

// Layout letters from texts: every letter, the split-axis aliases, and the
// texts that are no letter.
TEST(Label, ParseTable) {
  // Matching is exact and case-sensitive, so `w` and `Wox` fail. The slash aliases exist for `H`
  // and `C` but not for `W`. A bare `G` parses to `GroupOuter`, although `Label::Group` prints as
  // `G` too, so printing and parsing are not inverses for that letter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"W", "Width"},          {"H", "Height"},         {"C", "Channel"},         {"N", "Batch"},
      {"Wo", "WidthOuter"},    {"Ho", "HeightOuter"},   {"Co", "ChannelOuter"},   {"No", "BatchOuter"},
      {"Go", "GroupOuter"},    {"G", "GroupOuter"},     {"H/o", "HeightOuter"},   {"H/i", "Height"},
      {"C/o", "ChannelOuter"}, {"C/i", "Channel"},      {"X/y", "Err(Invalid axis string: X/y)"},
      {"W/o", "Err(Invalid axis string: W/o)"},         {"", "Err(Invalid axis string: )"},
      {"w", "Err(Invalid axis string: w)"},             {"Wox", "Err(Invalid axis string: Wox)"},
  };
  for (const auto& [input, expected] : cases) {
    const auto r = parse_label(input);
    // Success and failure are folded into one string, so a single column of the table covers both.
    // The error message repeats the input in full, even when it is empty.
    EXPECT_EQ(r ? std::string(base::enum_name(*r)) : "Err(" + r.error().message() + ")", expected) << input;
  }
}

TEST(LabelSet, KeepsFirstInsertionAndPrints) {
  LabelSet set{Label::Batch, Label::Channel};
  // A duplicate is refused with false and leaves the earlier entry where it was. Positions count
  // from 0 in insertion order, giving N 0, C 1 and Go 2, and an absent label has no position.
  EXPECT_FALSE(set.insert(Label::Batch));
  EXPECT_TRUE(set.insert(Label::GroupOuter));
  EXPECT_EQ(text(set), "[N,C,Go]");
  EXPECT_EQ(set.position(Label::GroupOuter), 2u);
  EXPECT_EQ(set.position(Label::Width), std::nullopt);
  EXPECT_EQ(text(LabelSet{}), "[]");
}

}  // namespace
}  // namespace npu::axis
