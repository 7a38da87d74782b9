// The stored form of a graph and the conversions to and from it.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"

#include "fixture.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/serialized_graph.hpp"

namespace npu::ir {
namespace {

using base::to_json;
using testing::noop;
using testing::O;
using testing::T;
using testing::Ts;

tensor::TensorLike stored_graph_tensor() {
  return tensor::TensorLike::from_shape(tensor::Shape(shape::UnlabeledShape{{2}}),
                                        element::ElementType::plain(element::ElementKind::RawUint8));
}

// A graph with operators 0, 2 and 5 (1, 3 and 4 removed) and next index 6.
Graph graph_with_holes() {
  // The Noop(9, 9) entries only take up indexes 1, 3 and 4 until the next line removes them. What
  // stays is a chain: operator 0 takes tensor 0 to 1, operator 2 takes 1 to 2, and operator 5
  // takes 2 to 3.
  Graph g = testing::graph_of(Ts({0}), Ts({3}), {noop(0, 1), noop(9, 9), noop(1, 2), noop(9, 9), noop(9, 9), noop(2, 3)});
  for (auto n : {1, 3, 4}) g.operators.remove(O(n));
  for (auto n : {0, 1, 2, 3}) g.tensors.insert(T(n), stored_graph_tensor());
  // Removing from the group does not reach the graph's two maps, so both are built again from the
  // three operators left.
  g.producer_map = build_producer_map(g.operators);
  g.rebuild_consumer_map();
  return g;
}

// Gives one string for either outcome, so a table can mix accepted and refused texts. An accepted
// graph is written out again, which shows what the reader kept.
std::string stored_outcome(std::string_view text) {
  auto r = npu::testing::read<Graph>(text);
  if (r) return "read " + to_json(*r);
  return r.error().text();
}

TEST(StoredGraph, OperatorKeysAndNextIndexSurvive) {
  Graph g = graph_with_holes();
  std::string text = to_json(g);
  // The keys are the operators' indexes with their gaps, not positions 0 to 2, and the counter is
  // stored next to them.
  std::string ops = R"("operators":{"operators":{"0":{"name":"op","option":{"Noop":{"input":0,"output":1}}},)"
                    R"("2":{"name":"op","option":{"Noop":{"input":1,"output":2}}},)"
                    R"("5":{"name":"op","option":{"Noop":{"input":2,"output":3}}}},"next_operator_index":6})";
  EXPECT_NE(text.find(ops), std::string::npos) << text;
  // Searching backwards from position 0 can match only there, so this is a test of the prefix.
  EXPECT_EQ(text.rfind(R"({"tensors":{"inner":{"0":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(},"inputs":[0],"outputs":[3],"operators":)"), std::string::npos) << text;
  // 21 is the length of the expected ending, so this pins `hidden_outputs` as the last field.
  EXPECT_EQ(text.substr(text.size() - 21), R"(,"hidden_outputs":[]})");

  auto back = npu::testing::read<Graph>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, g);
  EXPECT_EQ(back->operators.next_operator_index(), O(6));
  EXPECT_EQ(to_json(*back), text);
  // Neither map is in the text; these lookups work only because reading builds them again.
  EXPECT_EQ(back->producer(T(3)), O(5));
  EXPECT_EQ(back->consumers(T(1)), std::vector<OperatorIndex>{O(2)});
  // Writing leaves the graph whole.
  EXPECT_EQ(g, graph_with_holes());
}

TEST(StoredGraph, EmptyGraph) {
  EXPECT_EQ(to_json(Graph()),
            R"({"tensors":{"inner":{}},"inputs":[],"outputs":[],"operators":{"operators":{},"next_operator_index":0},)"
            R"("hidden_outputs":[]})");
  EXPECT_EQ(to_json(SerializedGraph()), to_json(Graph()));
}

TEST(StoredGraph, ToSerializedMovesTheFiveFields) {
  Graph g = graph_with_holes();
  // to_serialized consumes the graph it is called on, so a copy is given up and `g` stays whole to
  // compare with.
  Graph copy = g;
  SerializedGraph stored = std::move(copy).to_serialized();
  EXPECT_EQ(stored.tensors, g.tensors);
  EXPECT_EQ(stored.inputs, g.inputs);
  EXPECT_EQ(stored.outputs, g.outputs);
  EXPECT_EQ(stored.operators, g.operators);
  // `hidden_outputs` has no check of its own above; comparing the JSON covers it.
  EXPECT_EQ(to_json(stored), to_json(g));
  Graph rebuilt = Graph::from_serialized(std::move(stored));
  EXPECT_EQ(rebuilt, g);
  EXPECT_TRUE(rebuilt.checkpoints.empty());
}

TEST(StoredGraph, CheckpointedGraphAborts) {
  Graph g = graph_with_holes();
  // A single empty checkpoint counts. The stored form has no field for checkpoints, so converting
  // such a graph would lose them without a word; both the conversion and to_json abort instead.
  g.checkpoints.emplace_back();
  EXPECT_EQ(npu::testing::panic_message([&] { (void)std::move(g).to_serialized(); }),
            "assertion failed: !self.checkpointed()");
  Graph h = graph_with_holes();
  h.checkpoints.emplace_back();
  EXPECT_EQ(npu::testing::panic_message([&] { (void)to_json(h); }), "assertion failed: !self.checkpointed()");
}

TEST(StoredGraph, ReadingRebuildsTheIndexes) {
  // Operators 2 and 5 both write tensor 7: the higher index is its producer.
  // Operator 9 is registered nowhere but read back valid by the walk.
  std::string text =
      R"({"tensors":{"inner":{}},"inputs":[0],"outputs":[7],"operators":{"operators":{)"
      R"("5":{"name":"b","option":{"Noop":{"input":0,"output":7}}},)"
      R"("2":{"name":"a","option":{"Noop":{"input":0,"output":7}}}},"next_operator_index":9},"hidden_outputs":[]})";
  auto g = npu::testing::read<Graph>(text);
  ASSERT_TRUE(g.has_value()) << g.error().text();
  EXPECT_EQ(g->producer(T(7)), O(5));
  // Operator 2 reads tensor 0 as well but is missing here: tensor 7 is credited to 5, so operator
  // 2 is the producer of nothing that leads to an output.
  EXPECT_EQ(g->consumers(T(0)), std::vector<OperatorIndex>{O(5)});
  // Stored order is kept, 5 before 2, with no sorting by key; otherwise the text below could not
  // come back unchanged.
  EXPECT_EQ(g->operators.operators().begin()->first, O(5));
  EXPECT_EQ(to_json(*g), text);
}

TEST(StoredGraph, ReaderCases) {
  // Several broken fields are gathered into one message instead of stopping at the first, and the
  // last case nests them, with the bad key `x` one level further down. There, -1 is out of bounds
  // in `outputs`, while 18446744073709551616, which is 2^64 and one past the largest 64-bit value,
  // is an unsupported conversion.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"([])", "invalid value (object expected)"},
      {R"({"tensors":{"inner":{}},"inputs":[],"outputs":[],"operators":{"operators":{},"next_operator_index":0}})",
       "field errors (hidden_outputs: missing field)"},
      {R"({"tensors":{"inner":{}},"outputs":[],"hidden_outputs":[]})",
       "field errors (inputs: missing field, operators: missing field)"},
      {R"({"tensors":{"inner":{}},"inputs":{},"outputs":[-1],"operators":{"operators":{},"next_operator_index":0},"hidden_outputs":[]})",
       "field errors (inputs: invalid value (array expected), outputs: value is out of bounds)"},
      {R"({"tensors":[],"inputs":[],"outputs":[],"operators":{"operators":{"x":{}},"next_operator_index":0},"hidden_outputs":[18446744073709551616]})",
       "field errors (tensors: invalid value (object expected), operators: field errors (operators: invalid value (key expected)), "
       "hidden_outputs: conversion not supported)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(stored_outcome(text), expected) << text;
  // Unknown keys are ignored.
  EXPECT_EQ(stored_outcome(R"({"extra":1,"tensors":{"inner":{}},"inputs":[],"outputs":[],"operators":{"operators":{},"next_operator_index":0},"hidden_outputs":[]})"),
            "read " + to_json(Graph()));
}

// A stored kind the tensor queries cannot take is refused on reading, on the
// field that breaks it, wherever it stands: reading a graph lists every
// operator's inputs and outputs, and the bytes come from outside.
TEST(StoredGraph, KindsTheQueriesCannotTakeAreRefused) {
  // As the inner graph of a Repeat this is refused: it has no inputs, and a chunk size of zero
  // comes of that. `one_input` differs only in its single input and is accepted.
  const std::string empty = R"({"tensors":{"inner":{}},"inputs":[],"outputs":[],)"
                            R"("operators":{"operators":{},"next_operator_index":0},"hidden_outputs":[]})";
  const std::string one_input = R"({"tensors":{"inner":{}},"inputs":[0],"outputs":[],)"
                                R"("operators":{"operators":{},"next_operator_index":0},"hidden_outputs":[]})";
  // Puts an option into operator 0 of an otherwise fixed graph. The helpers nest, so a Repeat can
  // sit in a graph inside a SubGraph.
  auto graph = [](const std::string& option) {
    return R"({"tensors":{"inner":{}},"inputs":[0],"outputs":[1],"operators":{"operators":{"0":{"name":"op","option":)" +
           option + R"(}},"next_operator_index":1},"hidden_outputs":[]})";
  };
  auto repeat = [](const std::string& inner) {
    return R"({"Repeat":{"inputs":[0],"outputs":[1],"inner":)" + inner + R"(,"repeat_count":2,"inner_sparsities":[]}})";
  };
  auto spec = [](const std::string& inner) {
    return R"({"SarovindCommandSpec":{"trf_mode":null,"inner":)" + inner + "}}";
  };
  const std::string noop = R"({"Noop":{"input":0,"output":1}})";
  const std::string in_option = "field errors (operators: field errors (operators: field errors (0: field errors (option: ";
  const std::string sub_graph_of_repeat =
      R"({"SubGraph":{"inputs":[0],"outputs":[1],"inner":)" + graph(repeat(empty)) + R"(,"subgraph_id":null}})";
  // The closing brackets follow the depth: `in_option` opens four and the inner error a fifth, so
  // five close. The SubGraph case opens four more for the outer path, nine in all.
  const std::pair<std::string, std::string> cases[] = {
      {graph(repeat(empty)), in_option + "field errors (inner: chunk size must be non-zero)))))"},
      // Inside a SubGraph's inner graph: the SubGraph's reader names its field.
      {graph(sub_graph_of_repeat),
       "field errors (operators: field errors (operators: field errors (option: field errors (inner: " + in_option +
           "field errors (inner: chunk size must be non-zero)))))))))"},
      {graph(spec(noop)), in_option + "field errors (inner: inner must be SarovindCommand)))))"},
      {graph(spec(spec(noop))), in_option + "field errors (inner: inner must be SarovindCommand)))))"},
      {graph(repeat(one_input)), "read " + graph(repeat(one_input))},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(stored_outcome(text), expected) << text;
}

TEST(StoredGraph, GraphValuedFieldsNestTheStoredForm) {
  kinds::SubGraph sub;
  sub.inputs = Ts({0});
  sub.outputs = Ts({1});
  *sub.inner = graph_with_holes();
  kinds::Repeat repeat;
  repeat.inputs = Ts({1});
  repeat.outputs = Ts({2});
  repeat.repeat_count = 3;
  // The inner graph needs an input; with none, the Repeat would be refused when the text is read
  // back below.
  repeat.inner->inputs = Ts({0});
  Graph outer = testing::graph_of(Ts({0}), Ts({2}), {OperatorOption(std::move(sub)), OperatorOption(std::move(repeat))});
  outer.rebuild_consumer_map();
  std::string text = to_json(outer);
  auto back = npu::testing::read<Graph>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, outer);
  EXPECT_EQ(to_json(*back), text);
  auto inner = back->operators.operator_at(O(0)).option.inner_graphs();
  ASSERT_EQ(inner.size(), 1u);
  // Graphs inside options get their maps rebuilt too: the producer of tensor 3 is found under its
  // index 5.
  EXPECT_EQ(inner[0]->producer(T(3)), O(5));
}

}  // namespace
}  // namespace npu::ir
