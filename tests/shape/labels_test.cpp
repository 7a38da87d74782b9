// Layout-letter lookups in axis-size maps and axis lookups by tag and label.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/queries.hpp"

namespace npu::shape {
namespace {

using namespace testing;
using axis::LabelSet;

using multishape::AxisClass;
using multishape::MultiShapeAxis;
using multishape::MultiShapeAxisKind;

// Errors are rendered before the value is read. After that the static type picks the form: a plain
// count and an axis index become bare digits, and anything else goes through display_string.
// Expected strings in the tables can therefore mix successes and failures.
template <class T>
std::string outcome(const base::Result<T>& r) {
  if (!r) return "Err(" + r.error().message() + ")";
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return std::to_string(*r);
  } else if constexpr (std::is_same_v<T, axis::AxisIndex>) {
    return std::to_string(r->value);
  } else {
    return base::display_string(*r);
  }
}

// The outcome of a call, or "abort: " and the message.
template <class F>
std::string run(F&& f) {
  // Only base::Panic becomes text. Another exception type leaves this helper and fails the test,
  // so an "abort: " row cannot be met by an unrelated throw.
  try {
    return outcome(f());
  } catch (const base::Panic& p) {
    return "abort: " + p.message();
  }
}

// Each leaf carries label stride 1, so a lookup must ask for ls("W", 1). The bare lbl("W") used
// for the other fixtures is a different tag.
MultiShapeAxis leaf(std::string_view label, std::uint64_t size) {
  return MultiShapeAxis::axis(MultiShapeAxisKind::orig(), ls(label, 1), 0, size);
}

// The entry order is part of the value: Batch is position 0 and Channel position 1. The sizes
// differ, so a swap shows up as [3x1] against [1x3].
const AxisSizeMap nc{{Label::Batch, 1}, {Label::Channel, 3}};

TEST(AxisSizeMap, LookupsByLabel) {
  EXPECT_EQ(outcome(nc.size_of(Label::Channel)), "3");
  // The two lookups report a missing label differently: size_of gives the axis letter alone, while
  // size_in gives the full label name and the map.
  EXPECT_EQ(outcome(nc.size_of(Label::Width)), "Err(axis W does not exist.)");
  EXPECT_EQ(outcome(nc.size_in(Label::Batch)), "1");
  EXPECT_EQ(outcome(nc.size_in(Label::HeightOuter)), "Err(HeightOuter does not exist in [1x3] NxC.)");
}

TEST(AxisSizeMap, Transpose) {
  // The number of labels is checked before the labels themselves. Three labels for two entries
  // give the "cannot be transposed" error even though W is absent too, while C and W pass the
  // count and then fail on W.
  const std::vector<std::pair<LabelSet, std::string>> cases = {
      {LabelSet{Label::Channel, Label::Batch}, "[3x1] CxN"},
      {LabelSet{Label::Batch, Label::Channel}, "[1x3] NxC"},
      {LabelSet{Label::Channel}, "Err([1x3] NxC cannot be transposed [C])"},
      {LabelSet{Label::Channel, Label::Batch, Label::Width}, "Err([1x3] NxC cannot be transposed [C,N,W])"},
      {LabelSet{Label::Channel, Label::Width}, "Err(axis W does not exist.)"},
  };
  for (const auto& [order, expected] : cases) EXPECT_EQ(outcome(nc.transpose(order)), expected) << base::display_string(order);
  // The entry order is the new order, not the old one.
  EXPECT_NE(*nc.transpose(LabelSet{Label::Channel, Label::Batch}), nc);
}

// One fixture per searching kind; each names W at a known position.
Shape lookup_fixture(std::string_view kind) {
  // Tagged axes come before strided ones, so N is 0, H is 1 and W is 2. SplitDram puts S in front
  // of the same value, which moves W to 3.
  const DramShape dram{tagged({ta("N", 2)}), StridedShape{{sa("H", 3, 4), sa("W", 4, 1)}, 0}};
  // W occurs in two parts, at positions 4 and 5 when the parts are counted in order. The expected
  // 4 shows that the first match wins.
  if (kind == "Buffer") return Shape(BufferShape{tagged({ta("N", 2)}), tagged({ta("C", 4)}), tagged({ta("H", 3)}),
                                                 tagged({ta("C/i", 8), ta("W", 7)}), tagged({ta("W", 2)}), 32});
  // Empty parts take up no position: N, H and W are 0, 1 and 2 despite the gaps between them.
  if (kind == "Projection")
    return Shape(ProjectionShape{part({sa("N", 2, 64)}, 0), {}, part({sa("H", 2, 32)}, 0), {}, part({sa("W", 4, 1)}, 0), 8});
  if (kind == "BufferStrided")
    return Shape(BufferStridedShape{{}, part({sa("C", 2, 64)}, 0), {}, part({sa("W", 4, 1)}, 0), {}, 8});
  if (kind == "Split")
    return Shape(SplitShape{tagged({ta("S", 2)}), BufferShape{{}, {}, tagged({ta("H", 3)}), tagged({ta("W", 4)}), {}, 8}});
  if (kind == "Dram") return Shape(dram);
  if (kind == "SplitDram") return Shape(SplitDramShape{StridedShape{{sa("S", 2, 24)}, 0}, dram, {}});
  if (kind == "Strided") return Shape(StridedShape{{sa("C", 2, 8), sa("W", 8, 1)}, 0});
  if (kind == "DynamicTagged")
    return Shape(DynamicTaggedShape{{DynamicTaggedAxis{lbl("H"), var("h")}, DynamicTaggedAxis{lbl("W"), var("w")}}});
  // Map order Chip, InSlice; the in-slice class packs H and W after N.
  multishape::MultiShape m;
  // C is position 0 and N is 1. The packed axis counts through its leaves and not as an axis of
  // its own, so H is 2 and W is 3. A kind string not matched above also ends up here, so a
  // misspelt name would silently test this shape.
  m.shape[AxisClass::Chip] = {leaf("C", 2)};
  m.shape[AxisClass::InSlice] = {
      leaf("N", 1), MultiShapeAxis::packdram(multishape::PackedSubShape{1, {leaf("H", 2), leaf("W", 3)}, 1})};
  return Shape(std::move(m));
}

TEST(AxisIndexOfTag, SearchingKindsFollowAxisOrder) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"Buffer", "4"}, {"Projection", "2"}, {"BufferStrided", "1"}, {"Split", "2"},         {"Dram", "2"},
      {"SplitDram", "3"}, {"Strided", "1"}, {"DynamicTagged", "1"}, {"Multi", "3"},
  };
  for (const auto& [kind, expected] : cases) {
    const Shape shape = lookup_fixture(kind);
    // The tag has to equal the stored one, label stride included, hence the special case for the
    // leaves built with stride 1.
    const AxisTag w = kind == "Multi" ? ls("W", 1) : lbl("W");
    EXPECT_EQ(run([&] { return axis_index_of_tag(shape, w); }), expected) << kind;
    // Z is in no fixture, so the search runs through all the parts before it fails, and the error
    // prints the whole shape.
    EXPECT_EQ(run([&] { return axis_index_of_tag(shape, lbl("Z")); }),
              "Err(Z does not exist in " + base::display_string(shape) + ")")
        << kind;
  }
}

TEST(AxisIndexOfTag, PerKindRules) {
  const Shape unlabeled(UnlabeledShape{{5, 6, 7}});
  const Shape labeled(LabeledShape{nc});
  // W is at positions 0 and 2 with different sizes, to show which one a repeated tag finds.
  const Shape twice(tagged({ta("W", 3), ta("H", 4), ta("W", 5)}));
  multishape::MultiShape sym;
  // The plain leaf precedes the symbolic one. Looking up W succeeds at position 0 before H is
  // reached, whereas looking up H aborts.
  sym.shape[AxisClass::InSlice] = {leaf("W", 2), MultiShapeAxis::sym_axis("H", c(1), var("h"))};
  const Shape symbolic_leaf(std::move(sym));
  const Shape dynamic_strided(DynamicStridedShape{{DynamicStridedAxis{lbl("W"), c(3), c(1)}}, 0});
  // The rows point at the shapes above, so those locals must outlive the table.
  struct Case {
    const Shape* shape;
    AxisTag tag;
    std::string expected;
  };
  // Unlabeled shapes read the label as an unsigned number and ignore its stride: "+1" is 1, but a
  // lone sign, a trailing space and 2^64 do not parse. Labeled shapes parse a layout letter first,
  // so X is an invalid string while W is valid but absent. Tagged shapes compare the whole tag, so
  // W_1 does not match W.
  const std::vector<Case> cases = {
      {&unlabeled, lbl("2"), "2"},
      {&unlabeled, lbl("+1"), "1"},
      {&unlabeled, ls("0", 4), "0"},
      {&unlabeled, lbl("3"), "Err(3 out of bounds for [5, 6, 7])"},
      {&unlabeled, lbl("x"), "Err(x should have a usize label)"},
      {&unlabeled, lbl("-1"), "Err(-1 should have a usize label)"},
      {&unlabeled, lbl("+"), "Err(+ should have a usize label)"},
      {&unlabeled, lbl("1 "), "Err(1  should have a usize label)"},
      {&unlabeled, lbl("18446744073709551616"), "Err(18446744073709551616 should have a usize label)"},
      {&unlabeled, AxisTag::dummy(), "abort: called `Option::unwrap()` on a `None` value"},
      {&labeled, lbl("C"), "1"},
      {&labeled, ls("N", 2), "0"},
      {&labeled, lbl("X"), "Err(Invalid axis string: X)"},
      {&labeled, lbl("W"), "Err(Width does not exist in [1x3] NxC.)"},
      {&twice, lbl("W"), "0"},
      {&twice, ls("W", 1), "Err(W_1 does not exist in [W=3, H=4, W=5])"},
      {&symbolic_leaf, ls("W", 1), "0"},
      {&symbolic_leaf, ls("H", 1), "abort: leaf_axes are not pack"},
      {&dynamic_strided, lbl("W"), "abort: not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape"},
  };
  for (const auto& [shape, tag, expected] : cases)
    EXPECT_EQ(run([&] { return axis_index_of_tag(*shape, tag); }), expected) << base::display_string(tag);
  // A scalar refuses the lookup outright, with an error that differs from the one for an index out
  // of bounds.
  const Shape scalar = Shape::wrapped_scalar();
  EXPECT_EQ(run([&] { return axis_index_of_tag(scalar, lbl("0")); }),
            "Err(indexing by tag not allowed for " + base::display_string(scalar) + ")");
}

// A position past the 8-bit index fails rather than naming another axis.
TEST(AxisIndexOfTag, PositionBeyondTheIndexRange) {
  TaggedShape wide;
  // Each axis is labelled with its own position, so the tag looked up is also the index expected.
  // 300 axes reach past 255, the largest index that fits.
  for (int i = 0; i < 300; ++i) wide.inner.push_back(ta(std::to_string(i), 1));
  const Shape shape(wide);
  EXPECT_EQ(run([&] { return axis_index_of_tag(shape, lbl("255")); }), "255");
  EXPECT_EQ(run([&] { return axis_index_of_tag(shape, lbl("256")); }),
            "Err(out of range integral type conversion attempted)");
}

TEST(Labels, PerKind) {
  // Labels come out in axis order and without repeats: C/o and C stay apart as Co and C, but H/i
  // and H give a single H. A broadcast tag aborts because its text B is no layout letter, while a
  // tagged shape returns an ordinary error.
  const std::vector<std::pair<Shape, std::string>> cases = {
      {Shape(LabeledShape{nc}), "[N,C]"},
      {Shape(StridedShape{{sa("C/o", 2, 32), sa("W", 4, 8), sa("C", 8, 1)}, 0}), "[Co,W,C]"},
      {Shape(StridedShape{{sa("H/i", 2, 2), sa("H", 2, 1)}, 0}), "[H]"},
      {Shape(StridedShape{{StridedAxis{AxisTag::broadcast(), 2, 0}}, 0}),
       "abort: called `Result::unwrap()` on an `Err` value: Invalid axis string: B"},
      {Shape(tagged({ta("W", 3)})), "Err(AxisSizeMap cannot be retreived)"},
      {lookup_fixture("Dram"), "abort: not yet implemented"},
      {Shape(DynamicUnlabeledShape{{c(2)}}),
       "abort: not implemented: Unimplemented for DynamicShape kind, DynamicUnlabeledShape"},
  };
  for (const auto& [shape, expected] : cases) EXPECT_EQ(run([&] { return labels(shape); }), expected);
  const Shape strided(StridedShape{{sa("C", 2, 4), sa("W", 4, 1)}, 0});
  EXPECT_EQ(run([&] { return axis_index_of_label(strided, Label::Width); }), "1");
  EXPECT_EQ(run([&] { return axis_index_of_label(strided, Label::Height); }),
            "Err(Height does not exist in " + base::display_string(strided) + ".)");
  // With no labels to search, the error from collecting them is passed on and Height is never
  // named.
  EXPECT_EQ(run([&] { return axis_index_of_label(Shape(tagged({})), Label::Height); }),
            "Err(AxisSizeMap cannot be retreived)");
}

TEST(SymbolicSizeOfTag, SizeAtTheTagsPosition) {
  const Shape dynamic = lookup_fixture("DynamicTagged");
  EXPECT_EQ(run([&] { return symbolic_size_of_tag(dynamic, lbl("W")); }), "w");
  // A fixed size comes back as a constant expression, so a static shape answers the same call as a
  // dynamic one.
  EXPECT_EQ(run([&] { return symbolic_size_of_tag(Shape(UnlabeledShape{{5, 6}}), lbl("1")); }), "6");
  EXPECT_EQ(run([&] { return symbolic_size_of_tag(dynamic, lbl("C")); }),
            "Err(C does not exist in " + base::display_string(dynamic) + ")");
}

}  // namespace
}  // namespace npu::shape
