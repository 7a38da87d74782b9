// The loop operator: stored form, texts, held graphs and the memory maps.
#include "npu/ir/split_operation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/testing/serial.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using shape::BufferType;

tensor::TensorLike tensor_in(BufferType memory) {
  tensor::TensorLike t;
  t.buffer_type = memory;
  return t;
}

// A body reading tensor 0 and writing tensor 1 with one operator; the
// operator is lowered or not, and the tensors live in `memory`.
Graph body(bool lowered, BufferType memory = BufferType::Sram) {
  Graph g = lowered ? graph_of(Ts({0}), Ts({1}), {low_slice(0, 1)})
                    : graph_of(Ts({0}), Ts({1}), {noop(0, 1)});
  g.tensors.insert(T(0), tensor_in(memory));
  g.tensors.insert(T(1), tensor_in(memory));
  return g;
}

shape::TaggedShape loop_wc() {
  return shape::TaggedShape{{axis::TaggedAxis::with_label_stride("W", 1, 4), axis::TaggedAxis::with_label_stride("C", 1, 2)}};
}

SplitOperation seq_of(std::vector<Graph> steps) {
  split_op::Seq seq{loop_wc(), {{0}}, {}};
  for (auto& g : steps) seq.inner.push_back(GraphWithSource{std::move(g), {GraphSource(base::Newtype<"External", std::uint64_t>{0})}});
  return SplitOperation(std::move(seq));
}

// One operation of every variant, each body its own graph.
std::vector<SplitOperation> every_variant() {
  return {
      SplitOperation(split_op::Repeat{{body(true), body(true)}, {{1, {axis::AxisIndex{0}, axis::AxisIndex{2}}}},
                                      {{axis::AxisIndex{0}, {2, 2}}}}),
      SplitOperation(split_op::Chain{body(true)}),
      SplitOperation(split_op::Contraction{body(true), ContractionMode::Group}),
      SplitOperation(split_op::Reshape{}),
      SplitOperation(split_op::Split{}),
      SplitOperation(split_op::Join{}),
      seq_of({body(true), body(false)}),
      SplitOperation(split_op::Fold{loop_wc(), {{1}}, body(false)}),
  };
}

struct ReadCase {
  std::string json;
  std::string expected;  // the variant read, or the error text
};

TEST(SplitOperation, StoredFormReadsByTheCommonUnionRules) {
  const std::string graph = base::to_json(body(true));
  const std::string loop = base::to_json(loop_wc());
  const std::vector<ReadCase> cases = {
      {R"("Reshape")", "Reshape"},
      {R"("Join")", "Join"},
      {R"("Seq")", "missing enum variant content"},
      {R"("Loop")", "unknown enum variant"},
      {"3", "invalid value (enum variant expected)"},
      {R"({"Chain":{"inner":)" + graph + R"(},"Seq":{}})", "Chain"},
      {R"({"Seq":{"outer_loop":)" + loop + R"(,"tiled_loop_indices":[[0]],"inner":[{"sources":[]}]}})",
       "field errors (inner: field errors (inner: missing field))"},
      {R"({"Contraction":{"inner":)" + graph + R"(,"mode":{"Group":0}}})", "Contraction"},
      {R"({"Contraction":{"inner":)" + graph + R"(}})", "field errors (mode: missing field)"},
      {R"({"Repeat":{"graphs":[],"input_broadcasts":[[1,[0,2]]],"slice":[[0,[-1]]]}})",
       "field errors (slice: value is out of bounds)"},
  };
  for (const auto& c : cases) {
    const auto r = npu::testing::read<SplitOperation>(c.json);
    const std::string got = r ? std::string(SplitOperation::variant_names[r->index()]) : r.error().text();
    EXPECT_EQ(got, c.expected) << c.json;
  }
  const auto group = npu::testing::read<SplitOperation>(cases[7].json);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->get<split_op::Contraction>().mode, ContractionMode::Group);
  // A field-less variant writes its bare name; a contraction always its mode.
  EXPECT_EQ(base::to_json(SplitOperation(split_op::Split{})), R"("Split")");
  EXPECT_NE(base::to_json(SplitOperation(split_op::Contraction{body(true), ContractionMode::Fold})).find(R"("mode":"Fold")"),
            std::string::npos);
}

TEST(SplitOperation, EveryVariantInsideAnOperatorReadsBackEqual) {
  std::vector<SplitOperation> ops = every_variant();
  ops.push_back(seq_of({}));
  ops.push_back(SplitOperation(split_op::Repeat{}));
  for (const auto& operation : ops) {
    const OperatorOption op(kinds::SplitOperation{Ts({0}), Ts({1}), operation});
    const std::string text = base::to_json(op);
    const auto back = npu::testing::read<OperatorOption>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, op) << text;
  }
}

TEST(SplitOperation, DisplayAndDebugForms) {
  const auto ops = every_variant();
  const std::vector<std::string> texts = {
      "SplitOperation::Repeat\n                    num_graphs: 2\n                    input_broadcasts: [(1, "
      "[AxisIndex(0), AxisIndex(2)])]\n                    slice: [(AxisIndex(0), [2, 2])]\n                ",
      "SplitOperation::Chain",
      "SplitOperation::Contraction\n                    mode: Group\n                ",
      "SplitOperation::Reshape",
      "SplitOperation::Split",
      "SplitOperation::Join",
      "SplitOperation::Seq",
      "SplitOperation::Fold",
  };
  ASSERT_EQ(ops.size(), texts.size());
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(base::display_string(ops[i]), texts[i]);
  EXPECT_EQ(base::display_string(SplitOperation(split_op::Repeat{{body(true)}, {}, {}})),
            "SplitOperation::Repeat\n                    num_graphs: 1\n                    input_broadcasts: "
            "[]\n                    slice: []\n                ");
  // The operator's text wraps the operation and ends the line.
  EXPECT_EQ(OperatorOption(kinds::SplitOperation{Ts({0}), Ts({1}), SplitOperation(split_op::Join{})}).display(),
            "SplitOperation: SplitOperation::Join\n");
  // The loops show their axes as tag=size; the sources as variant(number).
  const std::string seq = base::debug_string(ops[6]);
  EXPECT_EQ(seq.rfind("Seq { outer_loop: [W_1=4, C_1=2], tiled_loop_indices: [[0]], inner: [GraphWithSource { inner: ", 0), 0u)
      << seq;
  EXPECT_NE(seq.find("sources: [External(0)] }"), std::string::npos) << seq;
  EXPECT_EQ(base::debug_string(ops[7]).rfind("Fold { fold_loop: [W_1=4, C_1=2], tiled_loop_indices: [[1]], inner: Graph", 0),
            0u);
  EXPECT_EQ(base::debug_string(ops[4]), "Split");
  EXPECT_EQ(loop_text(loop_wc()), "[W_1=4, C_1=2]");
}

TEST(SplitOperation, HeldGraphsAndLowering) {
  const auto ops = every_variant();
  const std::vector<std::size_t> counts = {2, 1, 1, 0, 0, 0, 2, 1};
  const std::vector<bool> lowered = {true, true, true, true, true, true, false, false};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    OperatorOption op(kinds::SplitOperation{Ts({0}), Ts({1}), ops[i]});
    EXPECT_EQ(op.inner_graphs().size(), counts[i]) << i;
    EXPECT_EQ(op.inner_operators().size(), counts[i]) << i;
    EXPECT_EQ(op.is_lowered(), lowered[i]) << i;
  }
  // The steps of a Seq in order, the mutable walk reaching the same graphs.
  OperatorOption seq(kinds::SplitOperation{Ts({0}), Ts({1}), ops[6]});
  const auto& steps = seq.get<kinds::SplitOperation>().operation->get<split_op::Seq>().inner;
  EXPECT_EQ(seq.inner_graphs(), (std::vector<const Graph*>{&steps[0].inner, &steps[1].inner}));
  EXPECT_EQ(seq.inner_operators().front(), &steps[0].inner);
}

TEST(SplitOperation, MemoryMapsFollowTheBodyGraph) {
  struct Case {
    std::string what;
    SplitOperation operation;
    BufferType input, output;
  };
  Graph in_vrf = body(true, BufferType::Vrf);
  Graph in_dram = body(false, BufferType::Dram);
  const std::vector<Case> cases = {
      // The first graph decides; the lowered slice reads Sram, the output lives in Vrf.
      {"Repeat", SplitOperation(split_op::Repeat{{in_vrf, in_dram}, {}, {}}), BufferType::Sram, BufferType::Vrf},
      {"Chain", SplitOperation(split_op::Chain{in_dram}), BufferType::Dram, BufferType::Dram},
      {"Seq", seq_of({in_dram, in_vrf}), BufferType::Dram, BufferType::Dram},
      {"Fold", SplitOperation(split_op::Fold{loop_wc(), {}, in_vrf}), BufferType::Sram, BufferType::Vrf},
      {"Split", SplitOperation(split_op::Split{}), BufferType::Sram, BufferType::Sram},
      // Loops without bodies answer as having none, so the verifier can report them.
      {"Repeat without graphs", SplitOperation(split_op::Repeat{}), BufferType::Sram, BufferType::Sram},
      {"Seq without steps", seq_of({}), BufferType::Sram, BufferType::Sram},
  };
  for (const auto& c : cases) {
    // Two outputs against one body output: pairing stops at the shorter list.
    OperatorOption op(kinds::SplitOperation{Ts({5}), Ts({6, 7}), c.operation});
    const auto inputs = op.try_input_tensor_set();
    const auto outputs = op.try_output_tensor_set();
    ASSERT_TRUE(inputs && outputs) << c.what;
    EXPECT_EQ(inputs->at(T(5)), c.input) << c.what;
    EXPECT_EQ(outputs->at(T(6)), c.output) << c.what;
    const bool has_body = c.operation.body_graph() != nullptr;
    EXPECT_EQ(outputs->contains(T(7)), !has_body) << c.what;
  }
}

}  // namespace
}  // namespace npu::ir
