// Constructors and identity queries of single axes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace npu::multishape {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// An axis needs a tag with a label and a stride, and a numeric stride must not be 0. The two rules
// abort with different messages, which tells them apart here.
TEST(MultiShapeAxisConstruction, AxisChecksTheTagStride) {
  EXPECT_THAT(panic_message([] { (void)MultiShapeAxis::axis(MultiShapeAxisKind::orig(), ls("W", 0), 0, 4); }),
              HasSubstr("assertion `left != right` failed"));
  // A bare label such as W is refused like the tags without a label, because axis() does not fill
  // in a stride of 1. pack_alias and from_strided_axis do.
  for (const AxisTag& tag : {AxisTag::from_label_text("W"), AxisTag::none(), AxisTag::broadcast(), AxisTag::dummy()}) {
    SCOPED_TRACE(base::display_string(tag));
    EXPECT_EQ(panic_message([&] { (void)MultiShapeAxis::axis(MultiShapeAxisKind::orig(), tag, 0, 4); }),
              "assertion failed: tag.has_label_stride()");
  }
  // A symbolic stride passes the check, and the tag, offset and size are stored as given.
  auto symbolic = MultiShapeAxis::axis(MultiShapeAxisKind::tile(), AxisTag::label_symbolic_stride("W", var("n")), 1, 4);
  const auto& body = *symbolic.get_if<MultiShapeAxis::Axis>();
  EXPECT_TRUE(body.kind.is_tile());
  EXPECT_EQ(body.axis, (OffsetAxis{AxisTag::label_symbolic_stride("W", var("n")), 1, 4}));
  EXPECT_TRUE(body.aliases.empty());
}

// A constant stride expression becomes a plain numeric stride in the tag, so c(4) gives C_4. Any
// other expression is kept in a symbolic tag. The offset starts at 0 in both cases.
TEST(MultiShapeAxisConstruction, SymAxisTagFollowsTheStride) {
  auto constant = MultiShapeAxis::sym_axis("C", c(4), var("n"));
  const auto& a = constant.get_if<MultiShapeAxis::SymAxis>()->axis;
  EXPECT_EQ(a.tag, ls("C", 4));
  EXPECT_EQ(a.offset, c(0));
  EXPECT_EQ(a.size, var("n"));

  auto symbolic = MultiShapeAxis::sym_axis("C", var("s"), c(3));
  const auto& b = symbolic.get_if<MultiShapeAxis::SymAxis>()->axis;
  EXPECT_EQ(b.tag, AxisTag::label_symbolic_stride("C", var("s")));
  EXPECT_EQ(b.offset, c(0));

  EXPECT_THAT(panic_message([] { (void)MultiShapeAxis::sym_axis("C", c(0), c(3)); }),
              HasSubstr("assertion `left != right` failed"));
  // Only the fact of the abort is fixed here, not its text: panic_message gives "<no abort>" when
  // the call returns normally.
  EXPECT_NE(panic_message([] { (void)MultiShapeAxis::sym_axis("C", c(-2), c(3)); }), "<no abort>");
}

// The new tag stride is the old stride times the second argument, 8 * 3 = 24, while the kind
// remembers the stride before scaling, 8.
TEST(MultiShapeAxisConstruction, PackAliasScalesTheStride) {
  auto a = MultiShapeAxis::pack_alias(ls("C", 8), 3, 1, 2);
  EXPECT_EQ(a, MultiShapeAxis(MultiShapeAxis::Axis{MultiShapeAxisKind::pack_alias(8), OffsetAxis{ls("C", 24), 1, 2}, {}}));
  // A bare label counts as stride 1, so the packed stride is 1 and the scaled one 1 * 3 = 3.
  auto b = MultiShapeAxis::pack_alias(AxisTag::from_label_text("C"), 3, 0, 2);
  EXPECT_EQ(b.kind(), MultiShapeAxisKind::pack_alias(1));
  EXPECT_EQ(b.tag(), ls("C", 3));
  EXPECT_EQ(panic_message([] { (void)MultiShapeAxis::pack_alias(AxisTag::none(), 3, 0, 2); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(MultiShapeAxisIdentity, LabelStrideTagByVariant) {
  auto inner = ax("W", 4, 5, 2);
  // A pack around one axis reports that axis: offset 2 and size 5 come from W, and the padding of
  // 2 and 1 is not counted. The nested pack below gives the same answer.
  EXPECT_EQ(pack(2, {inner}, 1).label_stride_tag(), (OffsetAxis{ls("W", 4), 2, 5}));
  EXPECT_EQ(pack(0, {pack(1, {inner}, 1)}, 0).label_stride_tag(), (OffsetAxis{ls("W", 4), 2, 5}));

  // With no axes there is no label to report, so the tag is a dummy and the size takes in the
  // padding: 2 + 1 + 3 = 6.
  EXPECT_EQ(pack(2, {}, 3).label_stride_tag(), (OffsetAxis{ls("dummy", 1), 0, 6}));
  // Several axes share one combined label that lists their tags from outer to inner. Its stride is
  // 1, its offset 0 and its size the product 2 * 3 = 6.
  EXPECT_EQ(pack(0, {ax("H", 1, 2), ax("W", 1, 3)}, 0).label_stride_tag(), (OffsetAxis{ls("[H_1,W_1]", 1), 0, 6}));

  // Window tags merge into the smaller stride; the extent is the un-slid one.
  auto u = unslide({ax("H", 4, 3), ax("H", 1, 2)}, {2, 1});
  // The tag strides 4 and 1 merge to 1. The extent is (3 - 1) * 2 + (2 - 1) * 1 + 1 = 6, from the
  // window sizes 3 and 2 and the window strides 2 and 1.
  EXPECT_EQ(u.label_stride_tag(), (OffsetAxis{ls("H", 1), 0, 6}));
  EXPECT_EQ(panic_message([] { (void)unslide({}, {}).label_stride_tag(); }),
            "index out of bounds: the len is 0 but the index is 0");
  // Windows merge only under one label, so H and W together have no answer and the call aborts.
  EXPECT_EQ(panic_message([] { (void)unslide({ax("H", 1, 2), ax("W", 1, 2)}, {1, 1}).label_stride_tag(); }),
            "called `Option::unwrap()` on a `None` value");

  // The result holds plain numbers, so a symbolic axis can answer only when its size is a
  // constant: 7 works and n aborts.
  auto s = MultiShapeAxis::sym_axis("C", c(2), c(7));
  EXPECT_EQ(s.label_stride_tag(), (OffsetAxis{ls("C", 2), 0, 7}));
  EXPECT_NE(panic_message([] { (void)MultiShapeAxis::sym_axis("C", c(2), var("n")).label_stride_tag(); }),
            "<no abort>");
}

TEST(MultiShapeAxisIdentity, TagLabelOffsetAndStride) {
  // The left padding of 1 does not shift the offset, which stays the inner axis's own 3.
  auto a = pack(1, {ax("W", 8, 4, 3)}, 0);
  EXPECT_EQ(a.tag(), ls("W", 8));
  EXPECT_EQ(a.label(), AxisTagLabel("W"));
  EXPECT_EQ(a.offset(), 3u);
  EXPECT_EQ(a.tag_stride(), 8u);
  // A symbolic axis keeps its own tag; a symbolic tag stride counts as 1.
  auto s = MultiShapeAxis::sym_axis("C", var("s"), var("n"));
  EXPECT_EQ(s.tag(), AxisTag::label_symbolic_stride("C", var("s")));
  EXPECT_EQ(MultiShapeAxis::axis(MultiShapeAxisKind::orig(), AxisTag::label_symbolic_stride("C", var("s")), 0, 2)
                .tag_stride(),
            1u);
}

TEST(MultiShapeAxisIdentity, SingleInnerAxisAndKind) {
  // The search goes down through nested packs as long as each holds exactly one axis, and kind()
  // then reports the kind found at the bottom.
  auto a = pack(0, {pack(2, {MultiShapeAxis::axis(MultiShapeAxisKind::tile(), ls("W", 1), 0, 3)}, 0)}, 1);
  auto found = a.single_inner_axis();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->first->is_tile());
  EXPECT_EQ(found->second->size, 3u);
  EXPECT_EQ(a.kind(), MultiShapeAxisKind::tile());

  // The pointer leads into the nested axis itself, not to a copy, so the write shows up in
  // offset() of the outer pack.
  a.inner_offset_axis_mut()->offset = 5;
  EXPECT_EQ(a.offset(), 5u);

  // A symbolic axis, a pack of two axes and an unslide, even with a single window, have no single
  // inner axis. The queries then answer with an empty optional, or with a null pointer in the case
  // of inner_offset_axis_mut().
  EXPECT_FALSE(MultiShapeAxis::sym_axis("C", c(1), c(2)).kind().has_value());
  EXPECT_FALSE(pack(0, {sized(2), sized(3)}, 0).kind().has_value());
  EXPECT_FALSE(unslide({sized(2)}, {1}).single_inner_axis().has_value());
  EXPECT_EQ(pack(0, {sized(2), sized(3)}, 0).inner_offset_axis_mut(), nullptr);
}

TEST(MultiShapeAxisIdentity, PackAliasTag) {
  // The tag asked for below uses the packed stride 4 from the kind, not the axis's own stride 12.
  // An Orig axis, or a pack of two aliases, has no such tag.
  auto alias = MultiShapeAxis::axis(MultiShapeAxisKind::pack_alias(4), ls("H", 12), 0, 3);
  EXPECT_EQ(pack(0, {pack(0, {alias}, 0)}, 0).pack_alias_tag(), ls("H", 4));
  EXPECT_EQ(pack(0, {alias, alias}, 0).pack_alias_tag(), std::nullopt);
  EXPECT_EQ(ax("H", 1, 3).pack_alias_tag(), std::nullopt);
}

TEST(MultiShapeAxisIdentity, PackingKeys) {
  // The key of a pack around one axis is that axis's tag, whatever the padding. Packs that hold
  // nothing but padding at any depth share the dummy key, so such keys do not tell paddings apart.
  EXPECT_EQ(pack(0, {ax("W", 2, 3)}, 1).packing_key(), ls("W", 2));
  EXPECT_EQ(pack(0, {pack(1, {}, 0), pack(0, {pack(0, {}, 2)}, 0)}, 0).packing_key(), ls("dummy", 1));
  // Padding-only axes are left out of the list label.
  EXPECT_EQ(pack(0, {ax("H", 1, 2), pack(1, {}, 0), ax("W", 1, 3)}, 0).packing_key(), ls("[H_1,W_1]", 1));
  // Windows with one label take the smaller of their strides, here 2 out of 4 and 2.
  EXPECT_EQ(unslide({ax("H", 4, 3), ax("H", 2, 2)}, {1, 1}).packing_key(), ls("H", 2));
  EXPECT_EQ(MultiShapeAxis::sym_axis("C", var("s"), c(2)).packing_key(), AxisTag::label_symbolic_stride("C", var("s")));
  EXPECT_EQ(panic_message([] { (void)unslide({}, {}).packing_key(); }),
            "index out of bounds: the len is 0 but the index is 0");

  // Holds when no real axis is found at any depth, only packs and their padding. An empty list
  // therefore passes.
  EXPECT_TRUE(all_pack({}));
  EXPECT_TRUE(all_pack({pack(0, {pack(1, {}, 1)}, 0)}));
  EXPECT_FALSE(all_pack({pack(0, {sized(2)}, 0)}));
}

TEST(MultiShapeAxisConstruction, FromStridedAxis) {
  struct Case {
    axis::StridedAxis strided;
    bool tile;
    AxisTag tag;
  };
  // The third number decides the kind: 0 makes a tile, and anything else, negative values
  // included, does not. It is not carried into the axis, whose offset is 0. A bare label or a
  // symbolic stride becomes stride 1, and a sparse tag keeps its stride 4.
  const std::vector<Case> cases = {
      {{AxisTag::from_label_text("W"), 8, 0}, true, ls("W", 1)},
      {{ls("C", 16), 4, 64}, false, ls("C", 16)},
      {{ls("C", 16), 4, -2}, false, ls("C", 16)},
      {{AxisTag::label_symbolic_stride("H", var("n")), 3, 5}, false, ls("H", 1)},
      {{AxisTag::sparse_label_stride(axis::SparseAxis{}, "S", 4), 2, 1}, false, ls("S", 4)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(base::display_string(tc.strided.tag));
    // With marks the axis carries an Outer and then an Inner alias; without it the list stays
    // empty. The kind, tag and size do not depend on it.
    for (bool marks : {false, true}) {
      const MultiShapeAxis a = MultiShapeAxis::from_strided_axis(tc.strided, marks);
      const auto* body = a.get_if<MultiShapeAxis::Axis>();
      ASSERT_NE(body, nullptr);
      EXPECT_EQ(body->kind.is_tile(), tc.tile);
      EXPECT_EQ(body->axis, (OffsetAxis{tc.tag, 0, tc.strided.size}));
      const std::vector<MultiShapeAlias> expected_aliases =
          marks ? std::vector<MultiShapeAlias>{MultiShapeAlias::outer(""), MultiShapeAlias::inner("")}
                : std::vector<MultiShapeAlias>{};
      EXPECT_EQ(body->aliases, expected_aliases);
    }
  }
  // Tags without a label cannot become a labelled axis, so the call aborts instead of making up a
  // name.
  for (const AxisTag& tag : {AxisTag::broadcast(), AxisTag::dummy(), AxisTag::none()}) {
    EXPECT_EQ(panic_message([&] { (void)MultiShapeAxis::from_strided_axis({tag, 2, 1}, true); }),
              "called `Option::unwrap()` on a `None` value");
  }
  EXPECT_THAT(panic_message([] { (void)MultiShapeAxis::from_strided_axis({ls("W", 0), 2, 1}, false); }),
              HasSubstr("assertion `left != right` failed"));
}

}  // namespace
}  // namespace npu::multishape
