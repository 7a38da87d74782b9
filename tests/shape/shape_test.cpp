/*
 * Pins how a Shape, a union of record kinds, identifies, compares, copies, moves and prints
 * itself, and when a DramShape can become a plain StridedShape. The shapes come from the helpers:
 * every_kind() supplies the list that the kind, copy and move tests walk, and the fixtures give
 * single records that the equality and text tests use. Expected texts are compared character by
 * character, so a change to a fixture or a printer has to be matched here. The tests share no
 * state and can run in any order.
 */
#include "npu/shape/shape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"

namespace npu::shape {
namespace {

using namespace npu::shape::testing;

// The position in this list is the expected kind_index(), so every_kind() has to return its shapes
// in the same order. Inserting or moving a kind shifts each later index and needs the same edit
// here.
TEST(ShapeKinds, IndicesAndNamesFollowTheUnionOrder) {
  const std::vector<std::string> names = {
      "LabeledShape",       "UnlabeledShape",     "DynamicUnlabeledShape", "ProjectionShape", "BufferShape",
      "TaggedShape",        "DynamicTaggedShape", "StridedShape",          "DynamicStridedShape",
      "WrappedScalarShape", "BufferStridedShape", "MultiShape",            "SplitShape",      "DramShape",
      "SplitDramShape"};
  auto shapes = every_kind();
  // Stops the test on a length mismatch, because the loop indexes names by the position in shapes.
  ASSERT_EQ(shapes.size(), names.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    EXPECT_EQ(shapes[i].kind_name(), names[i]);
    EXPECT_EQ(shapes[i].kind_index(), i);
  }
  // Index 7 is StridedShape in the list above; record_if gives null when asked for another kind
  // instead of failing.
  EXPECT_NE(shapes[7].record_if<StridedShape>(), nullptr);
  EXPECT_EQ(shapes[7].record_if<TaggedShape>(), nullptr);
}

// Equal contents do not make two shapes equal: sizes 3 and 4 appear as unlabeled, dynamic and
// tagged axes, and the three differ. The same holds when there is nothing to compare, as with an
// empty TaggedShape against an empty DynamicTaggedShape.
TEST(ShapeEquality, KindDecidesFirst) {
  Shape unlabeled = UnlabeledShape{{3, 4}};
  EXPECT_NE(unlabeled, Shape(DynamicUnlabeledShape{{c(3), c(4)}}));
  EXPECT_NE(unlabeled, Shape(tagged({ta("W", 3), ta("H", 4)})));
  EXPECT_EQ(Shape::wrapped_scalar(), Shape::wrapped_scalar());
  EXPECT_NE(Shape::wrapped_scalar(), Shape(UnlabeledShape{}));
  EXPECT_EQ(Shape(TaggedShape{}), Shape(TaggedShape{}));
  EXPECT_NE(Shape(TaggedShape{}), Shape(DynamicTaggedShape{}));
  // Both records come from the same fixture template, so they have matching parts and the kind has
  // to tell them apart.
  auto p = strided_parts_fixture<ProjectionShape>();
  auto b = strided_parts_fixture<BufferStridedShape>();
  EXPECT_NE(Shape(p), Shape(b));
}

TEST(ShapeEquality, FieldByFieldWithoutTolerance) {
  // Entry order is part of the value: Batch then Channel differs from Channel then Batch with the
  // same sizes.
  EXPECT_NE(Shape(LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, 3}}}),
            Shape(LabeledShape{AxisSizeMap{{Label::Channel, 3}, {Label::Batch, 1}}}));
  EXPECT_EQ(Shape(LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, 3}}}),
            Shape(LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, 3}}}));

  StridedShape s = strided_fixture();
  StridedShape other_offset = s;
  other_offset.offset += 1;
  StridedShape other_sign = s;
  // The fixture's second axis is W=8:-16, so this makes the stride 16; equality has to look at the
  // sign and not just the magnitude.
  other_sign.axes[1].stride = -other_sign.axes[1].stride;
  EXPECT_NE(Shape(s), Shape(other_offset));
  EXPECT_NE(Shape(s), Shape(other_sign));

  auto p = strided_parts_fixture<ProjectionShape>();
  auto other_base = p;
  other_base.tail_shape.base = 1;
  auto other_alignment = p;
  // The fixture's alignment is 16, so a change in this one number, with each axis left as it was,
  // must already break equality.
  other_alignment.tail_shape_alignment = 8;
  EXPECT_NE(Shape(p), Shape(other_base));
  EXPECT_NE(Shape(p), Shape(other_alignment));

  SplitDramShape d{StridedShape{}, DramShape{}, {{AxisTagLabel("H"), 5}, {AxisTagLabel("W"), 7}}};
  SplitDramShape swapped = d;
  // Turns H=5, W=7 into W=7, H=5. The list is compared in order, not as a set.
  std::swap(swapped.valid_sizes[0], swapped.valid_sizes[1]);
  EXPECT_NE(Shape(d), Shape(swapped));
}

TEST(ShapeCopy, IsDeepAndEqual) {
  for (const Shape& shape : every_kind()) {
    Shape copy = shape;
    EXPECT_EQ(copy, shape) << base::debug_string(shape);
  }
  LabeledShape labeled{AxisSizeMap{{Label::Width, 8}, {Label::Batch, 1}}};
  Shape original = labeled;
  Shape copy = original;
  // Width is already present, so the insert overwrites 8 with 9 in the copy alone. If the copy
  // shared its map with the original, the next check would see 9 there too.
  std::get<kinds::LabeledShape>(copy.as_variant()).inner.axis_size_map.insert(Label::Width, 9);
  EXPECT_EQ(original, Shape(labeled));
  EXPECT_NE(copy, original);
}

// The large kinds are held out of line: a copy owns its record, and a shape
// moved from stays usable (those kinds leave it an empty LabeledShape).
TEST(ShapeCopy, BoxedKindsCopyTheirRecordAndLeaveAUsableShapeWhenMoved) {
  BufferShape record;
  record.tail_shape_alignment = 8;
  Shape original = record;
  Shape copy = original;
  // Writes through the copy's own record: 16 here must leave the original at 8, which fails if two
  // shapes point at one boxed record.
  copy.get<kinds::BufferShape>().inner.tail_shape_alignment = 16;
  EXPECT_EQ(original, Shape(record));
  EXPECT_NE(copy, original);

  for (const Shape& shape : every_kind()) {
    SCOPED_TRACE(base::debug_string(shape));
    // Lists the kinds held out of line. A kind that changes its storage has to be added or removed
    // here, since the expected state after a move depends on it.
    const bool boxed = shape.is<kinds::ProjectionShape>() || shape.is<kinds::BufferShape>() ||
                       shape.is<kinds::BufferStridedShape>() || shape.is<kinds::MultiShape>() ||
                       shape.is<kinds::SplitShape>() || shape.is<kinds::DramShape>() ||
                       shape.is<kinds::SplitDramShape>();
    // The loop variable is const, so a separate copy is needed as something to move from, and
    // shape stays as the reference value.
    Shape from = shape;
    Shape moved = std::move(from);
    EXPECT_EQ(moved, shape);
    if (boxed) {
      // Reading a moved-from shape is the point here: the boxed kinds promise a definite state, so
      // the full value can be compared.
      EXPECT_EQ(from, Shape(LabeledShape{}));
    } else {
      // For the kinds held inline only the index is checked, because the contents left in a
      // moved-from record are not something to rely on.
      EXPECT_EQ(from.kind_index(), shape.kind_index());
    }
    Shape again = from;  // copies and prints
    EXPECT_EQ(again, from);
    EXPECT_FALSE(base::debug_string(from).empty());

    // Move assignment has to replace a value that already exists, unlike move construction above,
    // so it gets its own target and source and the same checks.
    Shape assigned;
    Shape source = shape;
    assigned = std::move(source);
    EXPECT_EQ(assigned, shape);
    if (boxed) {
      EXPECT_EQ(source, Shape(LabeledShape{}));
    } else {
      EXPECT_EQ(source.kind_index(), shape.kind_index());
    }
  }
}

// Inserting a label that is present replaces its size and keeps its position: Channel goes from 3
// to 4 at index 0 and Batch stays at index 1. find returns that position, not the size, and
// nullopt for an absent label.
TEST(AxisSizeMap, KeepsEntryOrderAndReplacesInPlace) {
  AxisSizeMap m{{Label::Channel, 3}, {Label::Batch, 1}};
  m.insert(Label::Channel, 4);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0], (AxisSizeMap::Entry{Label::Channel, 4}));
  EXPECT_EQ(m.find(Label::Batch), 1u);
  EXPECT_EQ(m.find(Label::Width), std::nullopt);
}

// One shape with its two expected texts: debug for base::debug_string, display for
// base::display_string.
struct TextCase {
  Shape shape;
  std::string debug;
  std::string display;
};

// Debug wraps the record in its kind name, while display prints the contents alone. A labeled
// shape displays its sizes and then its labels, each joined by x, so an empty one leaves "[] "
// with the trailing space. Dynamic kinds are marked with "Dynamic" in display, since their axes
// could otherwise read like those of the fixed kinds.
TEST(ShapeText, DebugAndDisplayForms) {
  const std::vector<TextCase> cases = {
      {LabeledShape{AxisSizeMap{{Label::Batch, 1}, {Label::Channel, 3}, {Label::Height, 224}, {Label::Width, 224}}},
       "LabeledShape { inner: LabeledShape { axis_size_map: AxisSizeMap { inner: {Batch: 1, Channel: 3, Height: "
       "224, Width: 224} } } }",
       "[1x3x224x224] NxCxHxW"},
      {LabeledShape{AxisSizeMap{{Label::WidthOuter, 2}, {Label::Group, 5}}},
       "LabeledShape { inner: LabeledShape { axis_size_map: AxisSizeMap { inner: {WidthOuter: 2, Group: 5} } } }",
       "[2x5] WoxG"},
      {LabeledShape{}, "LabeledShape { inner: LabeledShape { axis_size_map: AxisSizeMap { inner: {} } } }", "[] "},
      {tagged({ta("W", 3), ta("H", 4)}), "TaggedShape { inner: [W=3, H=4] }", "[W=3, H=4]"},
      {StridedShape{{sa("C", 16, 1), sa("W", 8, 16)}, 0}, "StridedShape { inner: offset: 0, [C=16:1, W=8:16] }",
       "offset: 0, [C=16:1, W=8:16]"},
      {StridedShape{{}, 5}, "StridedShape { inner: offset: 5, [] }", "offset: 5, []"},
      {StridedShape{{sa("W", 4, -1)}, 0}, "StridedShape { inner: offset: 0, [W=4:-1] }", "offset: 0, [W=4:-1]"},
      {DynamicStridedShape{{DynamicStridedAxis{lbl("W"), var("n"), c(1)}}, 0},
       "DynamicStridedShape { inner: DynamicStridedShape { axes: [W=(size: n, stride: 1)], offset: 0 } }",
       "offset: 0, Dynamic[W=(size: n, stride: 1)]"},
      {UnlabeledShape{{3, 4}}, "UnlabeledShape { inner: [3, 4] }", "[3, 4]"},
      {UnlabeledShape{}, "UnlabeledShape { inner: [] }", "[]"},
      {DynamicUnlabeledShape{}, "DynamicUnlabeledShape { inner: [] }", "Dynamic[]"},
      {DynamicUnlabeledShape{{var("n"), c(3)}},
       "DynamicUnlabeledShape { inner: [" + base::debug_string(var("n")) + ", " + base::debug_string(c(3)) + "] }",
       "Dynamic[n, 3]"},
      {DynamicTaggedShape{{DynamicTaggedAxis{lbl("W"), var("n")}}}, "DynamicTaggedShape { inner: [W=n] }",
       "Dynamic[W=n]"},
      {Shape::wrapped_scalar(), "WrappedScalarShape", "WrappedScalarShape"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(base::debug_string(tc.shape), tc.debug);
    EXPECT_EQ(base::display_string(tc.shape), tc.display);
  }
}

// The conversion returns the axes within the chip, and so succeeds only if nothing is lost across
// chips: the volume is 1 or each inter-chip axis is a dummy. No axes count as volume 1, and a
// dummy axis may have size 2.
TEST(DramShape, ToStridedShapeNeedsOneChipOrDummyAxes) {
  const StridedShape intra = strided_fixture();
  EXPECT_EQ(DramShape(tagged({ta("N", 1), ta("C", 1)}), intra).to_strided_shape(), intra);
  EXPECT_EQ(DramShape(tagged({}), intra).to_strided_shape(), intra);
  EXPECT_EQ(DramShape(tagged({TaggedAxis{AxisTag::dummy(), 2}}), intra).to_strided_shape(), intra);
  // 3 * 12297829382473034411 wraps around to 1 in 64 bits: still two axes
  // across chips.
  auto wide = DramShape(tagged({ta("N", 3), ta("C", 12297829382473034411ULL)}), intra).to_strided_shape();
  // The exact product is 2 * 2^64 + 1, so a volume check done in plain 64-bit arithmetic would
  // take this for a single chip and drop both axes.
  ASSERT_FALSE(wide);
  auto r = DramShape(tagged({ta("N", 2)}), intra).to_strided_shape();
  ASSERT_FALSE(r);
  // The text is compared whole, including the line break inside the quoted condition.
  EXPECT_EQ(r.error().message(),
            "Condition failed: `self.inter_chip_axes.volume() == 1 ||\nself.inter_chip_axes.iter().all(|x| "
            "x.tag.is_dummy())`");
}

// Records open one level of four spaces per nesting and end each field with a comma. A tagged axis
// list stays on one line, whereas the dynamic strided record is spread out field by field.
TEST(ShapeText, AlternateDebugForm) {
  EXPECT_EQ(base::debug_string_alt(Shape(tagged({ta("W", 3), ta("H", 4)}))),
            "TaggedShape {\n    inner: [W=3, H=4],\n}");
  EXPECT_EQ(base::debug_string_alt(Shape(DynamicStridedShape{{}, 2})),
            "DynamicStridedShape {\n    inner: DynamicStridedShape {\n        axes: [],\n        offset: 2,\n    },\n}");
}

TEST(ShapeText, HardwareLevelForms) {
  // The five parts run from chip to tail, separated by bars, with the tail alignment in
  // parentheses. An empty part still prints as [], so a default BufferShape keeps its four bars.
  const std::string buffer = "[N=2] | [C=4] | [H=3, C/i=16] | [W=7] | [C_2=8](32)";
  EXPECT_EQ(base::display_string(Shape(buffer_fixture())), buffer);
  EXPECT_EQ(base::debug_string(Shape(buffer_fixture())), "BufferShape { inner: " + buffer + " }");
  EXPECT_EQ(base::display_string(BufferShape{}), "[] | [] | [] | [] | [](0)");

  const std::string projection =
      "0:[N=2:4096] | 0:[C=4:1024] | 0:[H=3:256] | 5:[W=7:16, C_2=2:-8] | 0:[C/i=8:1](16)";
  EXPECT_EQ(base::display_string(Shape(strided_parts_fixture<ProjectionShape>())), projection);
  EXPECT_EQ(base::debug_string(Shape(strided_parts_fixture<ProjectionShape>())),
            "ProjectionShape { inner: " + projection + " }");

  // Display gives the partitioning, in-slice and tail parts a line each and names the alignment,
  // unlike the one-line projection form above.
  EXPECT_EQ(base::display_string(strided_parts_fixture<BufferStridedShape>()),
            "BufferStridedShape\n0:[H=3:256]\n5:[W=7:16, C_2=2:-8]\n0:[C/i=8:1]\ntail_shape_alignment: 16");

  // The split axes go in front of the buffer's own text, joined by the same bar.
  const std::string split = "[H/o=2] | [N=2] | [C=4] | [H=3, C/i=16] | [W=7] | [C_2=8](32)";
  EXPECT_EQ(base::display_string(Shape(SplitShape{tagged({ta("H/o", 2)}), buffer_fixture()})), split);
  EXPECT_EQ(base::debug_string(Shape(SplitShape{tagged({ta("H/o", 2)}), buffer_fixture()})),
            "SplitShape { inner: " + split + " }");

  const std::string dram =
      "DramShape { inter_chip_axes: [N=2], intra_chip_axes: offset: 128, [C=16:1, W=8:-16] }";
  DramShape d{tagged({ta("N", 2)}), strided_fixture()};
  EXPECT_EQ(base::display_string(d), dram);
  EXPECT_EQ(base::debug_string(Shape(d)), "DramShape { inner: " + dram + " }");

  SplitDramShape sd{StridedShape{{sa("H/o", 2, 4)}, 3}, d, {{AxisTagLabel("H"), 5}}};
  // The valid size H=5 shows up in neither text, although valid sizes count in equality, so two
  // unequal shapes can print alike.
  EXPECT_EQ(base::display_string(Shape(sd)), "offset: 3, [H/o=2:4] | " + dram);
  EXPECT_EQ(base::debug_string(Shape(sd)), "SplitDramShape { inner: offset: 3, [H/o=2:4] | " + dram + " }");
}

// The expected text is taken from the record's own printer, so this checks only that Shape
// forwards to it and adds the wrapper, not what the form looks like.
TEST(ShapeText, MultiShapeUsesItsPrintedForm) {
  const auto m = multi_shape_fixture();
  const std::string printed = base::display_string(m);
  EXPECT_EQ(base::display_string(Shape(m)), printed);
  EXPECT_EQ(base::debug_string(Shape(m)), "MultiShape { inner: " + printed + " }");
}

TEST(ShapeText, StridedAxesTable) {
  // Rows are tag, size and stride, and each column is as wide as its widest cell: "16" sets two
  // places for W. The 5 passed to part is not shown.
  EXPECT_EQ(strided_axes_table(part({sa("W", 7, 16), StridedAxis{ls("C", 2), 2, -8}}, 5)),
            "┌────┬─────┐\n"
            "│ W  │ C_2 │\n"
            "├────┼─────┤\n"
            "│ 7  │ 2   │\n"
            "├────┼─────┤\n"
            "│ 16 │ -8  │\n"
            "└────┴─────┘");
}

TEST(ShapeText, BufferStridedShapeDebugTable) {
  // One row per part, chip to tail, each holding the part's own table; the
  // outer frame is drawn in blanks.
  BufferStridedShape s;
  // Only the third and fourth of the five parts get axes; the others are drawn as frames without
  // columns.
  s.partitioning_shape = part({sa("H", 2, 8)}, 0);
  s.in_slice_shape = part({sa("W", 7, 1)}, 3);
  s.tail_shape_alignment = 4;
  // Lines below the title are padded to nine columns, the width of the widest table plus its
  // margins, so the trailing blanks matter. Neither the 3 passed to part nor the alignment 4
  // appears in this form.
  EXPECT_EQ(base::debug_string(s),
            "BufferStridedShape\n"
            "         \n"
            "  ┌┐     \n"
            "  ││     \n"
            "  ├┤     \n"
            "  ││     \n"
            "  ├┤     \n"
            "  ││     \n"
            "  └┘     \n"
            "         \n"
            "  ┌┐     \n"
            "  ││     \n"
            "  ├┤     \n"
            "  ││     \n"
            "  ├┤     \n"
            "  ││     \n"
            "  └┘     \n"
            "         \n"
            "  ┌───┐  \n"
            "  │ H │  \n"
            "  ├───┤  \n"
            "  │ 2 │  \n"
            "  ├───┤  \n"
            "  │ 8 │  \n"
            "  └───┘  \n"
            "         \n"
            "  ┌───┐  \n"
            "  │ W │  \n"
            "  ├───┤  \n"
            "  │ 7 │  \n"
            "  ├───┤  \n"
            "  │ 1 │  \n"
            "  └───┘  \n"
            "         \n"
            "  ┌┐     \n"
            "  ││     \n"
            "  ├┤     \n"
            "  ││     \n"
            "  ├┤     \n"
            "  ││     \n"
            "  └┘     \n"
            "         ");
  EXPECT_EQ(base::debug_string(Shape(s)), "BufferStridedShape { inner: " + base::debug_string(s) + " }");
}

}  // namespace
}  // namespace npu::shape
