/*
 * Checks the output shape, element type and tensor that a pass derives from its input and its
 * nodes. ve_pass_shape gives the shape after one operation, ve_pass_axes handles the axes of a
 * local reduction, and the VePass methods follow the nodes or prefer a declared output. Ordinary
 * failures come back as messages in a result, while some combinations abort and are caught by
 * panic_message. The fixture sets ve_max_access_width to 8, so the expected values do not hang on
 * the surrounding configuration.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/config/config.hpp"
#include "npu/testing/panic.hpp"
#include "npu/ve_passes/testing/passes.hpp"
#include "npu/ve_passes/ve_pass.hpp"

namespace npu::ve_passes {
namespace {

using element::ElementKind;
using multishape::AxisClass;
using testing::ax;
using testing::shape_with;
using vector_ops::SplitConcatMode;

// The hardware configuration with lanes of eight elements.
class VePassShapes : public ::testing::Test {
 protected:
  VePassShapes() : scope_(eight_lanes()) {}

 private:
  // Static because it runs in the initializer of scope_, before the fixture is complete. It starts
  // from a copy of the current configuration, so only the access width differs.
  static config::Config eight_lanes() {
    config::Config c = config::global_config();
    c.ve_max_access_width = 8;
    return c;
  }
  // gtest constructs a new fixture for each test, so each one installs its own altered
  // configuration.
  config::ScopedGlobalConfig scope_;
};

VePassNode node(VePassOp op) { return VePassNode{AluId{0}, std::move(op), {}}; }
// Nodes are added in the order of ops, which matters because each later node works on what the
// earlier ones produced. All get the same ALU id and no branches.
VePass pass_over(MultiShape shape, std::vector<VePassOp> ops, ElementKind kind = ElementKind::Float32) {
  VePass p;
  p.input_shape = std::move(shape);
  // A quantized kind needs quantization info and gets a default one; other kinds are built as
  // plain types.
  p.input_element_type = element::is_quantized_kind(kind) ? ElementType::quantized(kind, element::QuantizationInfo{})
                                                           : ElementType::plain(kind);
  for (auto& op : ops) p.nodes.push_back(node(std::move(op)));
  return p;
}
MultiShape c64() { return shape_with({{AxisClass::InSlice, {ax("C", 1, 64)}}}); }

// Puts a shape's text or an error message in one string, so a table needs a single column for
// both.
std::string outcome(const base::Result<MultiShape>& r) { return r ? base::display_string(*r) : r.error().message(); }

TEST_F(VePassShapes, ShapeOfOneNode) {
  // The expected shapes come from the packing helpers themselves. The cases therefore check which
  // packing Split and Concat apply, not what the packing does in detail.
  MultiShape fp_way = c64();
  ASSERT_TRUE(pack_ve_fp_way(fp_way));
  MultiShape way = c64();
  ASSERT_TRUE(pack_ve_way(way));
  // Names C, an axis that the input does have, and still leaves the shape unchanged: in Snoop mode
  // the reduction passes its input through.
  const VePassOp reduce_snoop(VePassOp::LocalReduce{{vector_ops::LocalReduceOp::LocalReduceAddF},
                                                    {AxisTagLabel("C")}, true, vector_ops::StoreMode::Snoop});
  // The mode decides whether an axis is made or must already exist. A buffering Split packs c64()
  // into the ve_fp_way form, but a bypass Split looks for ve_way in the input and fails. Concat
  // goes the other way: bypass needs ve_fp_way, and buffering turns that form into the ve_way
  // form. Filter looks for a group only when its first flag is set.
  const struct {
    VePassOp op;
    MultiShape in;
    std::string expected;
  } cases[] = {
      {VePassOp(VePassOp::Binary{vector_ops::BinaryOp::AddF, {0, 1}}), c64(), base::display_string(c64())},
      {VePassOp(VePassOp::WriteVrf{}), c64(), base::display_string(c64())},
      {VePassOp(VePassOp::Filter{false, true}), c64(), base::display_string(c64())},
      {reduce_snoop, c64(), base::display_string(c64())},
      {VePassOp(VePassOp::Split{SplitConcatMode::Buffering}), c64(), base::display_string(fp_way)},
      {VePassOp(VePassOp::Split{SplitConcatMode::Bypass}), c64(), "cannot find ve_way"},
      {VePassOp(VePassOp::Filter{true, false}), c64(), "cannot find group"},
      {VePassOp(VePassOp::Concat{SplitConcatMode::Bypass}), c64(), "cannot find ve_fp_way"},
      {VePassOp(VePassOp::Concat{SplitConcatMode::Buffering}), fp_way, base::display_string(way)},
  };
  for (const auto& c : cases) {
    auto r = ve_pass_shape(c.op, c.in, false);
    EXPECT_EQ(outcome(r), c.expected) << base::display_string(c.op);
  }
  // Guards the table above: if packing left c64() as it was, the buffering Split case would pass
  // without any splitting.
  EXPECT_NE(base::display_string(fp_way), base::display_string(c64()));
}

// These combinations abort and give no error result, so a caller cannot handle them through the
// returned value.
TEST_F(VePassShapes, AbortsOfTheUnbuiltCases) {
  using npu::testing::panic_message;
  // With both flags set the filter needs a last axis, which an empty shape does not have.
  EXPECT_EQ(panic_message([] { (void)ve_pass_shape(VePassOp(VePassOp::Filter{true, true}), MultiShape{}, false); }),
            "Sholud have last axis");
  const VePassOp two_ops(VePassOp::LocalReduce{{vector_ops::LocalReduceOp::LocalReduceAddF, vector_ops::LocalReduceOp::LocalReduceMaxF},
                                               {}, true, vector_ops::StoreMode::Blocking});
  EXPECT_EQ(panic_message([&] { (void)ve_pass_shape(two_ops, c64(), false); }), "not yet implemented");
  const VePassOp no_broadcast(VePassOp::GlobalReduce{vector_ops::GlobalReduceOp::GlobalReduceAddF, 4, false});
  EXPECT_EQ(panic_message([&] { (void)ve_pass_shape(no_broadcast, c64(), false); }), "not yet implemented");
}

TEST_F(VePassShapes, OutputShapesTypesAndTensors) {
  // Without nodes: the input shape in normal form, whatever its type.
  VePass bare = pass_over(shape_with({{AxisClass::InSlice, {ax("C", 1, 8), ax("C", 8, 8)}}}), {});
  bare.input_element_type = ElementType::quantized(ElementKind::Int8, element::QuantizationInfo{});
  MultiShape normal = bare.input_shape;
  // canonicalize works in place, so it is applied to a copy and the pass keeps the shape it was
  // given, with C in two parts.
  ASSERT_TRUE(normal.canonicalize());
  EXPECT_EQ(outcome(bare.infer_output_shape()), base::display_string(normal));
  EXPECT_EQ(base::debug_string(*bare.output_element_type_or_derived()), base::debug_string(bare.input_element_type));
  // The call succeeds with an empty optional inside: having no register tensor to write is not an
  // error.
  EXPECT_EQ(bare.output_vrf_tensor()->has_value(), false);

  // A declared shape and type win over the nodes.
  VePass declared = pass_over(c64(), {VePassOp(VePassOp::Split{SplitConcatMode::Bypass})});
  // Shows that the nodes alone fail, so the success after output_shape is set must come from the
  // declared shape.
  EXPECT_EQ(outcome(declared.output_shape_or_derived()), "cannot find ve_way");
  declared.output_shape = shape_with({{AxisClass::InSlice, {ax("W", 1, 3)}}});
  EXPECT_EQ(outcome(declared.output_shape_or_derived()), base::display_string(*declared.output_shape));

  // The type is carried through the nodes in order. Int32 leaves a lone WriteVrf as RawInt32,
  // while AddF gives Float32 even from Int32. FxpToFp turns RawInt32 into Float32, and the Filter
  // after it keeps that. Float16 is refused even though its only node does no arithmetic.
  const struct {
    ElementKind in;
    std::vector<VePassOp> ops;
    std::string expected;
  } types[] = {
      {ElementKind::Float16, {VePassOp(VePassOp::WriteVrf{})}, "not supported"},
      {ElementKind::Int32, {VePassOp(VePassOp::Binary{vector_ops::BinaryOp::AddF, {}})}, "Float32"},
      {ElementKind::Int32, {VePassOp(VePassOp::WriteVrf{})}, "RawInt32"},
      {ElementKind::Float32, {VePassOp(VePassOp::FpToFxp{8}), VePassOp(VePassOp::Binary{vector_ops::BinaryOp::MaxI, {}})},
       "RawInt32"},
      {ElementKind::RawInt32, {VePassOp(VePassOp::FxpToFp{8}), VePassOp(VePassOp::Filter{})}, "Float32"},
      {ElementKind::Float32, {VePassOp(VePassOp::FpToFxp{8}), VePassOp(VePassOp::FxpToFp{8}),
                              VePassOp(VePassOp::Unary{vector_ops::UnaryOp::Exp})}, "Float32"},
  };
  for (const auto& t : types) {
    auto r = pass_over(c64(), t.ops, t.in).output_element_type_or_derived();
    EXPECT_EQ(r ? base::debug_string(*r) : r.error().message(), t.expected);
  }

  VePass to_cache = pass_over(c64(), {VePassOp(VePassOp::WriteCache{})});
  EXPECT_FALSE(to_cache.output_vrf_tensor()->has_value());
  VePass to_vrf = pass_over(c64(), {VePassOp(VePassOp::WriteVrf{})});
  auto vrf = to_vrf.output_vrf_tensor();
  // Both levels are tested before the double dereference below: the call must succeed and the
  // optional inside must be filled.
  ASSERT_TRUE(vrf && vrf->has_value());
  EXPECT_EQ((*vrf)->buffer_type, shape::BufferType::Vrf);
  EXPECT_EQ(base::debug_string((*vrf)->element_type), "Float32");
  // The Split fails while the shape is being derived, so its error is returned even though a
  // WriteVrf follows.
  VePass failing = pass_over(c64(), {VePassOp(VePassOp::Split{SplitConcatMode::Bypass}), VePassOp(VePassOp::WriteVrf{})});
  EXPECT_EQ(failing.output_vrf_tensor().error().message(), "cannot find ve_way");
}

TEST_F(VePassShapes, LocalReductionOverNamedAxes) {
  using multishape::MultiShapeAxis;
  // Gives an axis the ve_fp_way alias that the reduction looks for; the case with a bare C fails
  // for lack of it. The axis is taken by value so that it can be moved into the call.
  const auto fp = [](MultiShapeAxis a) { return std::move(a).with_only_outer_alias(AxisTagLabel("ve_fp_way")); };
  const MultiShapeAxis padded = MultiShapeAxis::packdram(multishape::PackedSubShape{0, {ax("W", 1, 2)}, 1});
  const MultiShapeAxis pack_alias = MultiShapeAxis::axis(multishape::MultiShapeAxisKind::pack_alias(4),
                                                         axis::AxisTag::label_stride_of("P", 1), 0, 2);
  // Expected with and without an original shape: unlike padding, a pack alias on the reduced axis
  // is refused either way.
  const std::string pack_alias_text =
      "cannot reduce pack alias: !reduce_axes.contains(&x.axis_label()) || !x.is_pack_alias() (false) != true (true)";
  // What remains once W is reduced away: C alone, with its alias kept.
  const MultiShape kept = shape_with({{AxisClass::InSlice, {fp(ax("C", 1, 4))}}});
  // Reducing the tagged C while the W after it stays is refused as a mixture of reduced and kept
  // axes. In the last row 8 x 2 x 4 / 4 = 16 elements lie inside R, twice the limit. W of 16
  // passes in the row before it because it stands outside R.
  const struct {
    std::vector<MultiShapeAxis> axes;
    std::string_view label;
    bool has_original_shape;
    std::string expected;
  } cases[] = {
      {{padded, fp(ax("C", 1, 4))}, "W", false, "reduce axis should not have padding"},
      // With an original shape the reduce axis takes its padding in.
      {{padded, fp(ax("C", 1, 4))}, "W", true, base::display_string(kept)},
      {{pack_alias, fp(ax("C", 1, 4))}, "P", false, pack_alias_text},
      {{pack_alias, fp(ax("C", 1, 4))}, "P", true, pack_alias_text},
      {{fp(ax("C", 1, 4)), ax("W", 4, 2)}, "C", false, "is_all_reduce_or_non_reduce (false) != true (true)"},
      {{ax("C", 1, 4)}, "C", false, "cannot find ve_fp_way"},
      {{ax("R", 1, 3), ax("W", 1, 8), fp(ax("C", 1, 4))}, "R", false,
       base::display_string(shape_with({{AxisClass::InSlice, {ax("W", 1, 8), fp(ax("C", 1, 4))}}}))},
      // Inside the reduced axis the accumulators hold W x C / 4 elements: 8
      // pass, 9 do not; axes outside the first reduced one do not count.
      {{ax("R", 1, 3), ax("W", 1, 9), fp(ax("C", 1, 4))}, "R", false,
       "non_reduce_volume_before_pop(9) <= acc_max_size(8)"},
      {{ax("W", 1, 16), ax("R", 1, 3), fp(ax("C", 1, 4))}, "R", false,
       base::display_string(shape_with({{AxisClass::InSlice, {ax("W", 1, 16), fp(ax("C", 1, 4))}}}))},
      {{ax("R", 1, 3), ax("W", 1, 8), ax("V", 1, 2), fp(ax("C", 1, 4))}, "R", false,
       "non_reduce_volume_before_pop(16) <= acc_max_size(8)"},
  };
  for (const auto& c : cases) {
    const MultiShape in = shape_with({{AxisClass::InSlice, c.axes}});
    const std::vector<AxisTagLabel> reduce{AxisTagLabel(c.label)};
    EXPECT_EQ(outcome(ve_pass_axes(in, reduce, c.has_original_shape)), c.expected) << base::display_string(in);
    // The same reduction as a node with one operation in Blocking mode. It must give the same
    // shape or the same error as the direct call, so ve_pass_shape adds nothing of its own here.
    const VePassOp op(VePassOp::LocalReduce{{vector_ops::LocalReduceOp::LocalReduceAddF}, reduce, true,
                                            vector_ops::StoreMode::Blocking});
    EXPECT_EQ(outcome(ve_pass_shape(op, in, c.has_original_shape)), c.expected);
  }
}

}  // namespace
}  // namespace npu::ve_passes
