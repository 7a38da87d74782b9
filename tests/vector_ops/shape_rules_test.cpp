/*
 * Checks broadcast_shapes, broadcast_hardware_shapes and reduce_shape, mostly through tables of
 * operands and expected results. The small builders make tagged, symbolic, in-slice and buffer
 * shapes, and outcome turns a result or its error into one string, so a single comparison covers
 * success and failure alike. Expected shapes go through the same debug text as the actual ones,
 * which makes axis order, tags and shape kind count as far as that text shows them. The reduction
 * test also needs a global chip configuration in force while its rows run.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/base/display.hpp"
#include "npu/multishape/edits.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/shape.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/vector_ops/type_checker.hpp"

namespace npu::vector_ops {
namespace {

using axis::AxisTag;
using axis::DynamicTaggedAxis;
using axis::TaggedAxis;
using multishape::AxisClass;
using multishape::MultiShape;
using shape::Shape;
using symbolic::SymExpr;

// Plain labels for broadcasts; a label stride of 1 for reductions, which
// read tagged shapes through their MultiShape form and give such tags back.
TaggedAxis ax(const char* label, std::uint64_t size) { return TaggedAxis{AxisTag::from_label_text(label), size}; }
TaggedAxis ax1(const char* label, std::uint64_t size) { return TaggedAxis{AxisTag::label_stride_of(label, 1), size}; }
Shape tshape(std::vector<TaggedAxis> axes) { return Shape(shape::TaggedShape{std::move(axes)}); }
// Sizes are expressions, so one shape can mix a fixed size such as constant(2) with a variable
// such as s(). The tags are plain label tags, as from ax.
Shape dynamic(std::vector<std::pair<const char*, SymExpr>> axes) {
  shape::DynamicTaggedShape out;
  for (auto& [label, size] : axes) out.inner.push_back(DynamicTaggedAxis{AxisTag::from_label_text(label), size});
  return Shape(std::move(out));
}
// Puts the whole axis list into the InSlice class, which gives the hardware shapes that
// broadcasting compares by projection rather than axis by axis.
MultiShape in_slice(std::vector<TaggedAxis> axes) {
  return multishape::from_tagged_axes(std::move(axes), false, AxisClass::InSlice);
}
// Only the partitioning and slice lists vary; the other parts are fixed, so two buffers built here
// can differ in nothing but those two lists.
shape::BufferShape buffer(std::vector<TaggedAxis> partitioning, std::vector<TaggedAxis> slice) {
  return shape::BufferShape{{}, {}, shape::TaggedShape{std::move(partitioning)}, shape::TaggedShape{std::move(slice)},
                            {}, 1};
}
// Builds a new expression on each call, yet two calls agree because the name is the same. The rows
// rely on this when they expect the W=s of an operand back in the result.
SymExpr s() { return SymExpr::var("s"); }

// The shape, or the report's message.
template <class T>
std::string outcome(const base::Result<T>& r) {
  // The prefix keeps a failure from being mistaken for a shape's text, and the expected strings
  // carry the same prefix.
  if (!r) return "error: " + r.error().message();
  // The choice must be made at compile time, because the members shape and partitioning_positions
  // are read only from a ReducedShape and need not exist on another T. A reduction that records no
  // position ends in " at []".
  if constexpr (std::is_same_v<T, ReducedShape>) {
    return base::debug_string(r->shape) + " at " + base::debug_string(r->partitioning_positions);
  } else {
    return base::debug_string(*r);
  }
}

TEST(BroadcastShapes, MatchesAxesByTagAndDecidesHardwareShapesByTheirProjections) {
  const Shape w4 = tshape({ax("W", 4)});
  const MultiShape a4 = in_slice({ax1("A", 4)});
  // Same size as a4 but another label, so neither shape covers the other and the pair has no
  // broadcast.
  const MultiShape b4 = in_slice({ax1("B", 4)});
  const MultiShape a4c2 = in_slice({ax1("A", 4), ax1("C", 2)});
  const MultiShape a4_dummy = in_slice({ax1("A", 4), ax1("dummy0", 2)});
  const Shape unlabeled(shape::UnlabeledShape{{4}});
  // p2 and p4 share the slice C=4 and differ only in the partitioning size, 2 against 4. Neither
  // size is 1, so nothing can stretch and the pair is rejected.
  const shape::BufferShape p2 = buffer({ax("P", 2)}, {ax("C", 4)});
  const shape::BufferShape p4 = buffer({ax("P", 4)}, {ax("C", 4)});
  struct Case {
    Shape lhs;
    Shape rhs;
    // Decides which half of the row is used: when it is set, error is ignored.
    std::optional<Shape> shape;  // none: `error` is the message
    std::string error;
  };
  // In the first row H is matched by tag and its size 1 stretches to 3, while W=4 is kept from the
  // left, giving [W=4, H=3]. W=4 against H=3 fails because neither list contains the other's axis,
  // and W=4 against W=3 fails on size. Two broadcast-tagged axes of size 1 come back as a single
  // one. For symbolic sizes a constant 1 stretches to s, but s and t are different variables and
  // do not match.
  const Case cases[] = {
      {tshape({ax("W", 4), ax("H", 1)}), tshape({ax("H", 3)}), tshape({ax("W", 4), ax("H", 3)}), ""},
      {w4, tshape({ax("H", 3)}), std::nullopt, "one shape should include all axes in other shape"},
      {w4, tshape({ax("W", 3)}), std::nullopt, "shape should be compatible(lhs: [W=4], rhs: [W=3])"},
      // Equal lengths keep the left order; a longer right list its own.
      {tshape({ax("W", 2), ax("H", 3)}), tshape({ax("H", 3), ax("W", 2)}), tshape({ax("W", 2), ax("H", 3)}), ""},
      {tshape({ax("H", 3)}), tshape({ax("W", 2), ax("H", 1)}), tshape({ax("W", 2), ax("H", 3)}), ""},
      {tshape({TaggedAxis{AxisTag::broadcast(), 1}, TaggedAxis{AxisTag::broadcast(), 1}, ax("W", 4)}), w4,
       tshape({TaggedAxis{AxisTag::broadcast(), 1}, ax("W", 4)}), ""},
      // A scalar side gives the other side, whatever its kind.
      {w4, tshape({}), w4, ""},
      {tshape({ax("H", 1), ax("C", 1)}), w4, w4, ""},
      {Shape(a4), tshape({}), Shape(a4), ""},
      {tshape({}), Shape::wrapped_scalar(), Shape::wrapped_scalar(), ""},
      {Shape(a4), unlabeled, std::nullopt,
       "tensor shape(" + base::display_string(Shape(a4)) + ") can not be converted into tagged shape."},
      // Hardware shapes.
      {Shape(a4), Shape(b4), std::nullopt,
       "unable to calculate broadcasted shape(lhs: " + base::display_string(a4) + ", rhs: " +
           base::display_string(b4) + ")"},
      {Shape(a4c2), Shape(a4), Shape(a4c2), ""},
      {Shape(a4), Shape(a4c2), Shape(a4c2), ""},
      // A broadcast entry of a dummy label is not real.
      {Shape(a4), Shape(a4_dummy), Shape(a4_dummy), ""},
      {Shape(a4c2), Shape(a4_dummy), Shape(a4c2), ""},
      {Shape(p2), Shape(p4), std::nullopt,
       "shape should be compatible(lhs: " + base::display_string(p2) + ", rhs: " + base::display_string(p4) + ")"},
      {Shape(p2), Shape(buffer({ax("P", 2)}, {ax("C", 4), ax("D", 2)})),
       Shape(buffer({ax("P", 2)}, {ax("C", 4), ax("D", 2)})), ""},
      // Symbolic sizes.
      {dynamic({{"W", SymExpr::constant(1)}, {"H", SymExpr::constant(2)}}), dynamic({{"W", s()}, {"H", SymExpr::constant(2)}}),
       dynamic({{"W", s()}, {"H", SymExpr::constant(2)}}), ""},
      {dynamic({{"W", s()}}), dynamic({{"W", SymExpr::var("t")}}), std::nullopt,
       "shape should be compatible(lhs: Dynamic[W=s], rhs: Dynamic[W=t])"},
      {dynamic({{"W", SymExpr::constant(1)}}), dynamic({{"W", s()}}), dynamic({{"W", s()}}), ""},
  };
  for (const Case& c : cases) {
    // All rows share one assertion, so the trace is what tells which pair failed.
    SCOPED_TRACE(base::debug_string(c.lhs) + " with " + base::debug_string(c.rhs));
    const auto r = broadcast_shapes(c.lhs, c.rhs);
    EXPECT_EQ(outcome(r), c.shape ? base::debug_string(*c.shape) : "error: " + c.error);
  }
}

// Both operands are given in component form, and the result must equal rhs in that same form
// instead of being folded back into a buffer shape. The slice axis D=2 is missing from lhs and is
// taken from rhs.
TEST(BroadcastShapes, ProjectionShapesComeBackAsProjectionShapes) {
  const shape::BufferShape wide = buffer({ax("P", 2)}, {ax("C", 4), ax("D", 2)});
  const Shape lhs(shape::buffer_shape::into_component_shapes(buffer({ax("P", 2)}, {ax("C", 4)})));
  // Converts a copy, since wide itself is still needed as operand and expected value of the last
  // check.
  const Shape rhs(shape::buffer_shape::into_component_shapes(shape::BufferShape(wide)));
  EXPECT_EQ(outcome(broadcast_shapes(lhs, rhs)), base::debug_string(rhs));
  // Calls the hardware entry directly with buffer shapes, so the expected text is that of a bare
  // BufferShape and not of a Shape around it.
  EXPECT_EQ(outcome(broadcast_hardware_shapes(buffer({ax("P", 2)}, {ax("C", 4)}), wide)), base::debug_string(wide));
}

TEST(ReduceShape, ReducesByPositionOrLabelAndGivesTheOperandsKindBack) {
  // Four slices, for the buffer shape of four partitions.
  config::Config four_slices = config::embedded_config(config::ChipId::SarovindS);
  // One chip with one cluster of four slices matches the partitioning P=2 times Q=2 in the buffer
  // row.
  four_slices.num_chips = 1;
  four_slices.num_clusters = 1;
  four_slices.num_slices = 4;
  // Must stay a named local: a temporary would be destroyed at the end of its statement, before
  // the rows are built and reduced.
  const config::ScopedGlobalConfig scope(four_slices);
  const Shape w8c4 = tshape({ax1("W", 8), ax1("C", 4)});
  const auto tag = [](std::vector<axis::AxisTagLabel> labels) { return ReduceAxes(ReduceAxes::Tag{std::move(labels)}); };
  const auto position = [](std::vector<std::uint64_t> p) { return ReduceAxes(ReduceAxes::Position{std::move(p)}); };
  const Shape sym = dynamic({{"W", s()}, {"C", SymExpr::constant(4)}});
  struct Case {
    Shape shape;
    ReduceAxes axes;
    // Hides the function outcome only inside Case; the loop below still calls the function.
    std::string outcome;
  };
  // Reducing [W=8, C=4] by label C drops the axis and leaves [W=8], while reducing by position 1
  // keeps it with size 1 and gives [W=8, C=1]. Position 3 fails on three axes because the valid
  // positions are 0 to 2. In the buffer row C leaves the slice, but Q stays in the partitioning
  // and its index 1 within [P, Q] is reported, hence "at [1]". The symbolic shape can lose C by
  // label, but position 0 would need a new size for W=s and fails.
  const Case cases[] = {
      {w8c4, tag({"C"}), base::debug_string(tshape({ax1("W", 8)})) + " at []"},
      {w8c4, position({1}), base::debug_string(tshape({ax1("W", 8), ax1("C", 1)})) + " at []"},
      {tshape({ax1("W", 8), ax1("C", 4), ax1("H", 2)}), position({3}), "error: undefined axis to reduce"},
      {tshape({}), position({}), "error: undefined axis to reduce"},
      {w8c4, tag({"H"}), "error: undefined axis to reduce"},
      // Partitioning axes stay, their positions recorded; InSlice ones go.
      {Shape(buffer({ax("P", 2), ax("Q", 2)}, {ax("C", 4), ax("W", 8)})), tag({"Q", "C"}),
       base::debug_string(Shape(buffer({ax1("P", 2), ax1("Q", 2)}, {ax1("W", 8)}))) + " at [1]"},
      {sym, tag({"C"}),
       base::debug_string(Shape(shape::DynamicTaggedShape{{DynamicTaggedAxis{AxisTag::label_stride_of("W", 1), s()}}})) +
           " at []"},
      // A kind without MultiShape form, and an axis whose size cannot be set.
      {Shape::wrapped_scalar(), position({}),
       "error: shape " + base::display_string(Shape::wrapped_scalar()) + " is not convertible with BufferShape"},
      {sym, position({0}), "error: axis " + base::display_string(multishape::from_dynamic_tagged_axes(
                                                 {DynamicTaggedAxis{AxisTag::from_label_text("W"), s()}}, false,
                                                 AxisClass::InSlice)
                                                 .shape.begin()
                                                 ->second.front()) +
                               " to reduce has no size to set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::debug_string(c.shape) + " over " + base::debug_string(c.axes));
    EXPECT_EQ(outcome(reduce_shape(c.shape, c.axes)), c.outcome);
  }
}

}  // namespace
}  // namespace npu::vector_ops
