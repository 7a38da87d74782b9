// The low-level contraction kind: its inputs, texts, tables and verifier arm.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/text_table.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/contraction/testing/mappings.hpp"
#include "npu/ir/graphviz.hpp"
#include "npu/ir/pretty_print.hpp"
#include "npu/ir/verify.hpp"
#include "npu/tu_ops/segment_info.hpp"
#include "npu/vector_ops/testing/programs.hpp"

namespace npu::ir::contraction_kind_tests {
namespace {

using namespace testing;
using contraction::TuContraction;
using contraction::testing::ax;
using element::ElementKind;
using element::ElementType;
using tensor::ZeroPointSource;

axis::AxisTag tag(std::string_view label, std::uint64_t stride = 1) { return axis::AxisTag::label_stride_of(label, stride); }
axis::TaggedAxis axis_of(std::string_view label, std::uint64_t size) { return {tag(label), size}; }

// Input 0, filter 1, output 2 over `mapping`.
kinds::LowLevelTuContraction contraction_op(TuContraction mapping = contraction::testing::spread_w_accumulate_k()) {
  // The ids are fixed, so tests that look tensors up need a map with entries 0, 1 and 2, as
  // matching_tensors builds. Everything else keeps its default: no register files, zero points,
  // slidings or padding. Each test sets only the field it is about.
  kinds::LowLevelTuContraction v;
  v.input = T(0);
  v.filter = T(1);
  v.output = T(2);
  *v.inner = std::move(mapping);
  return v;
}

// A tensor of a buffer shape with the partitioning and in-slice axes.
tensor::TensorLike lowered(std::vector<axis::TaggedAxis> partitioning, std::vector<axis::TaggedAxis> in_slice) {
  // Either list may be empty, which gives a shape with no axes in that part. The coverage cases
  // use this to drop one axis from one tensor while the rest stays valid.
  shape::BufferShape s;
  s.partitioning_shape.inner = std::move(partitioning);
  s.in_slice_shape.inner = std::move(in_slice);
  s.tail_shape_alignment = 1;
  return tensor::TensorLike(shape::Shape(std::move(s)), ElementType::plain(ElementKind::RawInt8));
}

// The tensors of `spread_w_accumulate_k`: the input varies along W and K,
// the filter along K, the output along W.
tensor::TensorMap matching_tensors() {
  // The sizes have to equal those in the mapping, W=64 and K=4, because the arm compares size as
  // well as tag. Tests insert again under an id from this map to replace that tensor.
  tensor::TensorMap map;
  map.insert(T(0), lowered({axis_of("W", 64)}, {axis_of("K", 4)}));
  map.insert(T(1), lowered({}, {axis_of("K", 4)}));
  map.insert(T(2), lowered({axis_of("W", 64)}, {}));
  return map;
}

// The arm's verdict (the dispatcher's shared checks left out).
std::string verdict(const tensor::TensorMap& tensors, const kinds::LowLevelTuContraction& v) {
  // Success and failure both become a string, so one table of cases can list either. Only the
  // outermost message is returned; a test that needs the cause calls verify_arm itself.
  const Operator o = op(v, "contraction");
  auto r = verify_arm(VerifyContext(tensors, o), v);
  return r ? "ok" : r.error().message();
}

// Each zero point held in a tensor is listed straight after the operand it belongs to, and the
// register files come last. A constant zero point adds no input, so the list stays 0, 1, 5, 6
// until both become tensors.
TEST(TuContractionKind, Inputs) {
  kinds::LowLevelTuContraction v = contraction_op();
  v.vrfs = Ts({5, 6});
  EXPECT_EQ(OperatorOption(v).inputs(), Ts({0, 1, 5, 6}));
  v.input_zero_point = ZeroPointSource(ZeroPointSource::Constant{3});
  EXPECT_EQ(OperatorOption(v).inputs(), Ts({0, 1, 5, 6}));
  v.input_zero_point = ZeroPointSource(ZeroPointSource::Tensor{T(3)});
  v.filter_zero_point = ZeroPointSource(ZeroPointSource::Tensor{T(4)});
  OperatorOption option(v);
  EXPECT_EQ(option.inputs(), Ts({0, 3, 1, 4, 5, 6}));
  EXPECT_EQ(option.outputs(), Ts({2}));
  // Setting a slot writes into the kind held by the option, including the ids nested in the zero
  // points. Adding 10 turns 3 into 13 and 4 into 14, and the order of the inputs stays as it was.
  for (const auto& slot : option.inputs_mut()) slot.set(T(slot.get().value + 10));
  const auto& renumbered = option.get<kinds::LowLevelTuContraction>();
  EXPECT_EQ(renumbered.input_zero_point, ZeroPointSource(ZeroPointSource::Tensor{T(13)}));
  EXPECT_EQ(renumbered.filter_zero_point, ZeroPointSource(ZeroPointSource::Tensor{T(14)}));
  EXPECT_EQ(option.inputs(), Ts({10, 13, 11, 14, 15, 16}));
}

TEST(TuContractionKind, TextsAndTables) {
  kinds::LowLevelTuContraction v = contraction_op();
  v.tail_padding = {0, 1};
  v.slidings = {{tag("H"), SlidingSizes{{1, 2, 3, 4}}}};
  // The display text carries the padding and the slidings but not the axis mapping, which is
  // checked through the detail tables below.
  EXPECT_EQ(OperatorOption(v).display(),
            "LowLevelTuContraction\ntail_padding: (0, 1)\nslidings: [(LabelStride { label: AxisTagLabel { inner: "
            "\"H\" }, stride: 1 }, (1, 2, 3, 4))]");
  // Rendered once here and reused for the graph dump below. That works because the mapping of v is
  // never edited in this test and equals the default one of a fresh contraction_op.
  const std::string table = v.inner->to_table().render(base::TableStyle::box());
  auto tables = OperatorOption(v).detail_tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].render(base::TableStyle::box()), table);
  *v.vector_ops = vector_ops::testing::chain_program(2);
  // The second table appears only now that a vector program is set; the mapping's table keeps the
  // first place.
  tables = OperatorOption(v).detail_tables();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[1].render(base::TableStyle::simple()), (*v.vector_ops)->to_table().render(base::TableStyle::simple()));

  // The Graphviz node carries the table; the text dump's details are it,
  // each line a comment.
  std::string node;
  ASSERT_TRUE(write_operator_node(OperatorNode{op(v), O(0), 0, nullptr}, node, "n").has_value());
  EXPECT_NE(node.find("shift_reuse_acc↓"), std::string::npos) << node;
  Graph g;
  g.tensors = matching_tensors();
  g.inputs = Ts({0, 1});
  g.outputs = Ts({2});
  // A fresh operator, not v: without padding, slidings or a vector program, the mapping table is
  // the only detail, and the text searched for below can be exact.
  add(g, contraction_op());
  const std::string dump = pretty_print(g);
  std::string details = "    # inner:\n";
  // The bound is inclusive so that the text after the last newline gets its line too. For
  // "ab\ncd", of size 5, the pieces are 0 to 2 and 3 to 5, and then at becomes 6 and the loop
  // stops. When find meets no newline it returns npos, which min cuts down to the size.
  for (std::size_t at = 0; at <= table.size();) {
    const std::size_t end = std::min(table.find('\n', at), table.size());
    details += "    # " + table.substr(at, end - at) + "\n";
    at = end + 1;
  }
  // Details and operator line are searched as one string, which also proves that the comment lines
  // stand directly above their operator.
  EXPECT_NE(dump.find(details + "    t2 = LowLevelTuContraction(t0, t1)\n"), std::string::npos) << dump;
}

class TuContractionArm : public ::testing::Test {
 protected:
  // As a fixture member, the configuration is in place before each test body starts and is
  // released after it ends.
  config::ScopedGlobalConfig chip{config::embedded_config(config::ChipId::Sarovind)};
};

// Each case edits a valid mapping and its tensors, then names the exact verdict. Most cases break
// one agreement between the two; the "ok" cases mark what the arm tolerates.
TEST_F(TuContractionArm, Coverage) {
  const auto x_debug = [](const contraction::TuContractionAxis& a) { return base::debug_string(a); };
  struct Case {
    std::string name;
    std::function<void(TuContraction&, tensor::TensorMap&)> edit;
    std::string expected;
  };
  const TuContraction base_mapping = contraction::testing::spread_w_accumulate_k();
  // Copies of the unedited W and K axes, used to build the expected messages; the cases themselves
  // change other copies.
  const auto w = base_mapping.slice.axes[0];
  const auto k = base_mapping.acc.axes[0];
  const Case cases[] = {
      {"matching", [](TuContraction&, tensor::TensorMap&) {}, "ok"},
      {"mapping rules", [](TuContraction& c, tensor::TensorMap&) { c.slice.axes[0].size = 32; },
       "invalid partitioning axes"},
      {"input lacks W", [](TuContraction&, tensor::TensorMap& t) { t.insert(T(0), lowered({}, {axis_of("K", 4)})); },
       "TuContractionAxis: " + x_debug(w) + " does not contained in lowered input shape"},
      {"filter lacks K", [](TuContraction&, tensor::TensorMap& t) { t.insert(T(1), lowered({}, {})); },
       "TuContractionAxis: " + x_debug(k) + " does not contained in lowered filter shape"},
      {"output lacks W", [](TuContraction&, tensor::TensorMap& t) { t.insert(T(2), lowered({}, {})); },
       "TuContractionAxis: " + x_debug(w) + " does not contained in lowered output shape"},
      {"size differs", [](TuContraction&, tensor::TensorMap& t) {
         // K is present but with size 8 where the mapping has 4. The arm reports this as a missing
         // axis, not as a separate size error.
         t.insert(T(0), lowered({axis_of("W", 64)}, {axis_of("K", 8)}));
       }, "TuContractionAxis: " + x_debug(k) + " does not contained in lowered input shape"},
      // A window axis need not be in the input, but is in the filter.
      {"window in the filter",
       [](TuContraction& c, tensor::TensorMap& t) {
         // The window axis has size 3 in both the mapping and the filter. The next case adds it to
         // the mapping alone, and the message then names the filter, although the input lacks the
         // axis as well.
         c.acc.axes.push_back(ax("H/w", 1, 3, "c"));
         t.insert(T(1), lowered({}, {axis_of("K", 4), axis_of("H/w", 3)}));
       },
       "ok"},
      {"window not in the filter", [](TuContraction& c, tensor::TensorMap&) { c.acc.axes.push_back(ax("H/w", 1, 3, "c")); },
       "TuContractionAxis: " + x_debug(ax("H/w", 1, 3, "c")) + " does not contained in lowered filter shape"},
      // Tiled three ways, though every tensor holds it.
      {"tiled three ways",
       [](TuContraction& c, tensor::TensorMap& t) {
         c.gat.axes = {ax("G", 1, 1, "ifc")};
         t.insert(T(0), lowered({axis_of("W", 64), axis_of("G", 1)}, {axis_of("K", 4)}));
       },
       "Given axis (" + x_debug(ax("G", 1, 1, "ifc")) + ") doest not exist in any input, filter, output ShapeTemplate"},
      {"scalar axis",
       [](TuContraction&, tensor::TensorMap& t) {
         // The mapping has no such axis, yet the output passes. An ordinary unknown axis is
         // refused, as X/f shows after the loop.
         t.insert(T(2), lowered({axis_of("W", 64)}, {axis_of("__scalar__", 1)}));
       },
       "ok"},
  };
  for (const Case& c : cases) {
    // Fresh copies for every case, so that no edit reaches the next one.
    TuContraction mapping = base_mapping;
    tensor::TensorMap tensors = matching_tensors();
    c.edit(mapping, tensors);
    EXPECT_EQ(verdict(tensors, contraction_op(mapping)), c.expected) << c.name;
  }

  // An axis of a tensor that neither the table nor a window accounts for.
  tensor::TensorMap tensors = matching_tensors();
  // The opposite direction from the cases above: here the tensor has an axis the mapping lacks.
  // The message gives its tag and size and then prints the whole mapping.
  tensors.insert(T(1), lowered({}, {axis_of("K", 4), axis_of("X/f", 2)}));
  kinds::LowLevelTuContraction v = contraction_op();
  EXPECT_EQ(verdict(tensors, v),
            "Shape Axis: " + base::debug_string(tag("X/f")) + "=2 does not contained in TuContraction table.\n" +
                base::display_string(*v.inner));
  // A sliding window over X accounts for it.
  v.slidings = {{tag("X"), SlidingSizes{{2, 1, 1, 0}}}};
  // The sliding is declared over X, while the tensor's axis is X/f; the mapping is the same as in
  // the refused check.
  EXPECT_EQ(verdict(tensors, v), "ok");
}

TEST_F(TuContractionArm, ShapesAndClusters) {
  // A tensor that is no buffer shape.
  tensor::TensorMap tensors = matching_tensors();
  // Replaces the filter only, so the input and output still convert.
  tensors.insert(T(1), tensor::TensorLike(shape::Shape(shape::BufferStridedShape{}), ElementType::plain(ElementKind::RawInt8)));
  const Operator o = op(contraction_op());
  // Called directly because the check on long_text needs the whole error, which verdict drops.
  auto r = verify_arm(VerifyContext(tensors, o), contraction_op());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TensorShape should be convertible to BufferShape");
  EXPECT_NE(r.error().long_text().find("Caused by:\n    shape "), std::string::npos) << r.error().long_text();

  kinds::LowLevelTuContraction v = contraction_op();
  v.tail_padding = {0, 1};
  EXPECT_EQ(verdict(matching_tensors(), v), "ok");
  // Two clusters refuse tail padding before any tensor is looked up.
  config::ScopedGlobalConfig pe8(*config::config_by_npu_id("sarovind-8pe"));
  // The inner configuration is now the one in force until the test ends. The padding of (0, 1)
  // accepted just above is refused under it.
  v.inner->pe.axes = {ax("N", 1, 4, "f")};
  // The map is empty on purpose. If tensors were looked up first, the message would be the one
  // expected below.
  EXPECT_EQ(verdict(tensor::TensorMap(), v),
            "tail padding((0, 1)) is not yet supported in multi-cluster: tail_padding ((0, 1)) != (0, 0) ((0, 0))");
  v.tail_padding = {0, 0};
  // With zero padding the arm gets as far as the lookup and stops at the input, id 0.
  EXPECT_EQ(verdict(tensor::TensorMap(), v), "no tensor exists for 0");
}

TEST_F(TuContractionArm, ValidatesInItsGraph) {
  // Goes through graph construction instead of calling the arm, so the kind must also pass
  // whatever from_parts checks. The error text is read only when the expectation fails.
  std::vector<Operator> operators{op(contraction_op(), "contraction")};
  auto g = Graph::from_parts(matching_tensors(), Ts({0, 1}), Ts({2}), std::move(operators));
  EXPECT_TRUE(g.has_value()) << g.error().long_text();
}

}  // namespace
}  // namespace npu::ir::contraction_kind_tests
