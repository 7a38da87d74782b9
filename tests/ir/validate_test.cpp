// Graph validation: one fixture per failing check, and the dispatcher's
// shared checks, arms and context text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "npu/base/error_context.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/aten/aten_ops.hpp"
#include "npu/ir/verify.hpp"
#include "npu/testing/panic.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using element::ElementKind;
using element::ElementType;
using npu::testing::panic_message;
using tensor::TensorLike;

// The tensor carries no data. The "output from nowhere" and "7" rows depend on that, since a
// buffer would turn both into passing graphs.
TensorLike typed(std::vector<std::uint64_t> sizes, ElementKind kind) {
  return TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{std::move(sizes)}), ElementType::plain(kind));
}
TensorLike f32(std::vector<std::uint64_t> sizes) { return typed(std::move(sizes), ElementKind::Float32); }
// The buffer is 8 zero bytes whatever the shape. That is exact for f32 [2] (2 x 4 bytes). The [2,
// 3] tensor 4 of ArmsOfTheBuiltKinds needs 24 bytes by its shape and gets the same 8, enough to
// fail a check that wants an empty buffer.
TensorLike with_data(TensorLike t) {
  t.buffer = tensor::Buffer::from_vec(std::vector<std::uint8_t>(8, 0));
  return t;
}

// Builds a graph with tensors and no operators; callers add those afterwards. Nothing is checked
// here, so `inputs` and `outputs` may name absent tensors, which the missing-input and
// missing-output rows use.
Graph with_tensors(std::vector<TensorLike> tensors, std::vector<tensor::TensorIndex> inputs,
                   std::vector<tensor::TensorIndex> outputs) {
  Graph g;
  // A tensor's index is its position in the vector, so a list of three gives tensors 0, 1 and 2,
  // and index 9 is absent from every fixture built here.
  for (std::size_t i = 0; i < tensors.size(); ++i) g.tensors.insert(T(i), std::move(tensors[i]));
  g.inputs = std::move(inputs);
  g.outputs = std::move(outputs);
  return g;
}

// Returns the outermost message only. Where the reason sits in the causes, as for a failed
// operator, a test has to read `cause_messages()` itself.
std::string failure(const Graph& g) {
  auto r = g.validate();
  return r.has_value() ? std::string("passed") : r.error().message();
}

// The outer lists index the outer graph's tensors and `inner` has its own numbering. The two sides
// are paired by position, so outer input 9 may stand for inner input 0.
kinds::SubGraph subgraph(std::vector<tensor::TensorIndex> inputs, std::vector<tensor::TensorIndex> outputs,
                         Graph inner) {
  kinds::SubGraph v;
  v.inputs = std::move(inputs);
  v.outputs = std::move(outputs);
  v.inner = std::move(inner);
  return v;
}

// Each row breaks one rule and leaves the checks that run before it satisfied, because validation
// returns a single failure and an earlier one would hide the rule under test. The rows marked
// "passed" show the nearest graph that is still accepted.
TEST(GraphValidate, EachCheckHasItsFixture) {
  struct Case {
    std::string what;
    Graph graph;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", Graph(), "passed"});
  cases.push_back({"missing input", with_tensors({}, Ts({9}), {}), "input tensor 9 not contained in the graph."});
  cases.push_back({"missing output", with_tensors({}, {}, Ts({9})), "output tensor 9 not contained in the graph."});
  // Tensor 0 exists but nothing writes it, it holds no data and it is no graph input. The next two
  // rows each grant one of the exemptions named in the message, and the graph passes.
  cases.push_back({"output from nowhere", with_tensors({f32({2})}, {}, Ts({0})),
                   "graph output tensor 0 should have a producer or a buffer, or should be a graph input itself."});
  cases.push_back({"output that is an input", with_tensors({f32({2})}, Ts({0}), Ts({0})), "passed"});
  cases.push_back({"output holding data", with_tensors({with_data(f32({2}))}, {}, Ts({0})), "passed"});
  {
    // The same lone tensor fails as an ordinary output in "output from nowhere". As a hidden
    // output it passes, because hidden outputs only have to exist.
    Graph g = with_tensors({f32({2})}, {}, {});
    g.hidden_outputs = Ts({0});
    cases.push_back({"hidden output need not be produced", std::move(g), "passed"});
    // This graph has no tensors at all, so index 9 fails the one check that hidden outputs do get.
    Graph h;
    h.hidden_outputs = Ts({9});
    cases.push_back({"missing hidden output", std::move(h), "hidden_output tensor 9 not contained in the graph."});
  }
  {
    // The subgraph writes 1 and 2; 2's producer entry names operator 1.
    // An inner graph with a high-level operator: the subgraph is not lowered.
    Graph inner = with_tensors({f32({2}), f32({2}), f32({2})}, Ts({0}), Ts({1, 2}));
    add(inner, noop(0, 1));
    Graph g = with_tensors({f32({2}), f32({2}), f32({2})}, Ts({0}), Ts({1}));
    add(g, subgraph(Ts({0}), Ts({1, 2}), inner));
    // The operator goes straight into the operator list and the producer entry is then set by
    // hand. Operators 0 and 1 now both write tensor 2 while the map can name only one of them.
    // Operator 0 finds operator 1 in its place, and that is the producer the message prints.
    g.operators.insert(op(noop(0, 2)));
    g.producer_map[T(2)] = O(1);
    cases.push_back({"5b", std::move(g), "tensor#2 has a invalid producer(Some(OperatorIndex(1)))."});
  }
  {
    Graph g = with_tensors({f32({2}), f32({2}), f32({2})}, Ts({0}), Ts({1, 2}));
    add(g, noop(0, 1));
    add(g, noop(0, 2));
    // Operators 0 and 1 both read tensor 0, but the entry is cut down to operator 0. Operator 1
    // then looks for itself in the list and is missing; the message prints the list as stored.
    g.consumer_map[T(0)] = {O(0)};
    g.forget_consumer_positions();
    cases.push_back({"5c", std::move(g), "tensor#0 of operator#1 has a invalid consumer([OperatorIndex(0)])."});
  }
  {
    Graph g = with_tensors({f32({2}), f32({2}), f32({2})}, Ts({0}), Ts({1}));
    add(g, noop(0, 1));
    add(g, noop(0, 2));
    // Operator 1 reads tensor 0 once but is now listed twice, making the entry [0, 1, 1]. The
    // expected message shows [0, 1], one entry fewer than is stored, so it does not print the raw
    // map entry.
    g.consumer_map[T(0)].push_back(O(1));
    cases.push_back({"6a", std::move(g),
                     "tensor#0 of operator#1 has a invalid consumer([OperatorIndex(0), OperatorIndex(1)])."});
  }
  {
    Graph g = with_tensors({f32({2})}, {}, {});
    // The outer graph is in order, since the subgraph writes its only tensor. What is broken is
    // the inner graph: its output 0 has no producer, no data and no input role. The outer
    // validation has to look inside the operator to notice.
    add(g, subgraph({}, Ts({0}), with_tensors({f32({2})}, {}, Ts({0}))));
    cases.push_back({"6b", std::move(g), "operator#0 should be invalid"});
  }
  {
    // Tensor 0 is read but never written, is not declared as an input and has no buffer. The
    // second graph differs only in giving that tensor data, which makes it a constant and a legal
    // source.
    Graph g = with_tensors({f32({2}), f32({2})}, {}, Ts({1}));
    add(g, noop(0, 1));
    cases.push_back({"7", std::move(g), "graph source 0 is neither an input nor does it has a valid buffer."});
    Graph c = with_tensors({with_data(f32({2})), f32({2})}, {}, Ts({1}));
    add(c, noop(0, 1));
    cases.push_back({"7 with data", std::move(c), "passed"});
  }
  {
    // Operator 0 turns tensor 0 into 1 and operator 1 turns 1 back into 0. Every tensor has a
    // producer, so the source check has nothing to report and the cycle check is reached.
    Graph g = with_tensors({f32({2}), f32({2})}, {}, {});
    add(g, noop(0, 1));
    add(g, noop(1, 0));
    cases.push_back({"8", std::move(g), "graph should be acyclic"});
    // The shortest possible cycle: one operator that is its own predecessor.
    Graph self = with_tensors({f32({2})}, {}, {});
    add(self, noop(0, 0));
    cases.push_back({"8 reading its own output", std::move(self), "graph should be acyclic"});
  }
  {
    // Operators stored against their order: the walk from the first goes
    // down the whole chain, the later ones meet finished operators.
    Graph g = with_tensors({f32({2}), f32({2}), f32({2}), f32({2}), f32({2})}, Ts({0}), Ts({4}));
    // Adds 3->4, 2->3, 1->2 and 0->1 in that order, so operator 0 depends on operator 1, and so on
    // down to operator 3. The counter is unsigned, so the loop has to stop at 0 before `t - 1`
    // could wrap.
    for (std::uint64_t t = 4; t > 0; --t) add(g, noop(t - 1, t));
    cases.push_back({"8 chain stored backwards", std::move(g), "passed"});
    // 3 <- 2 <- 1 <- 2: the cycle lies behind the first operator's path.
    Graph behind = with_tensors({f32({2}), f32({2}), f32({2}), f32({2}), f32({2})}, {}, {});
    // Operators 2 (1->2) and 3 (2->1) form the cycle, while operators 0 and 1 only depend on it. A
    // search that asked merely whether it came back to its starting operator would miss this when
    // starting from operator 0.
    add(behind, noop(3, 4));
    add(behind, noop(2, 3));
    add(behind, noop(1, 2));
    add(behind, noop(2, 1));
    cases.push_back({"8 cycle behind a chain", std::move(behind), "graph should be acyclic"});
  }
  // All rows share this one expectation and a failing row does not stop the loop, so the `what`
  // label is the only way to tell which fixture broke.
  for (const auto& c : cases) EXPECT_EQ(failure(c.graph), c.message) << c.what;
}

TEST(GraphValidate, QuantizationAndOperatorFailuresCarryTheirContext) {
  // Two parameter ranges and an empty axis list. Without an axis the record counts as per-tensor,
  // which allows one range only.
  element::QuantizationInfo two{{{-1.0, 1.0}, {-2.0, 2.0}}, {}};
  Graph q = with_tensors({TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{{2}}),
                                                 ElementType::quantized(ElementKind::Uint8, two))},
                         {}, {});
  auto r = q.validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "tensor 0 failed to pass the validity check");
  ASSERT_NE(r.error().payload<base::ErrorContext>(), nullptr);
  EXPECT_EQ(r.error().payload<base::ErrorContext>()->msg.kind_number(), 4u);
  ASSERT_EQ(r.error().cause_messages().size(), 1u);
  // Only the two ends of the message are compared, which leaves the printed form of the parameters
  // between them open. The full text is streamed out if the match fails.
  EXPECT_TRUE(r.error().cause_messages()[0].starts_with("per-tensor quantization(")) << r.error().long_text();
  EXPECT_TRUE(r.error().cause_messages()[0].ends_with(") should have a single parameter"));
  // Per-axis records pass whatever their parameter count.
  element::QuantizationInfo per_axis{{{-1.0, 1.0}, {-2.0, 2.0}}, {axis::AxisIndex{0}}};
  // Swaps the element type in place and validates the same graph again, so the added axis is the
  // only difference between the failure above and this success.
  q.tensors.get_mut(T(0)).element_type = ElementType::quantized(ElementKind::Uint8, per_axis);
  EXPECT_TRUE(q.validate().has_value());

  // The golden text of a failed operator: three nested messages.
  tensor::TensorMap tensors;
  // Equal shapes with different element types, so the type rule is the only one the bridge can
  // break. The byte counts in the golden text follow from the 6 elements: 6 x 4 = 24 for f32 and 6
  // x 2 = 12 for bf16.
  tensors.insert(T(0), f32({2, 3}));
  tensors.insert(T(1), typed({2, 3}, ElementKind::Bfloat16));
  std::vector<Operator> ops;
  ops.push_back(op(kinds::Bridge{T(0), T(1)}, "model/block/bridge"));
  // `from_parts` validates while it builds, so the failure arrives in place of a graph and no
  // separate `validate()` call is needed.
  auto g = Graph::from_parts(std::move(tensors), Ts({0}), Ts({1}), std::move(ops));
  ASSERT_FALSE(g.has_value());
  // The chain starts with the error's own message and continues with its causes from the outermost
  // to the innermost: where it failed, the operator's context, then the reason.
  std::vector<std::string> chain{g.error().message()};
  for (const auto& m : g.error().cause_messages()) chain.push_back(m);
  EXPECT_EQ(chain, (std::vector<std::string>{
                       "operator 'model/block/bridge' at index 0 failed to pass the validity check",
                       "verification of operator failed:\n"
                       "Bridge\n"
                       "name: model\n"
                       "  /block\n"
                       "  /bridge\n"
                       "\n"
                       "input tensors: 1\n"
                       "  input tensor 0: [2, 3], 24 B, f32\n"
                       "  source: unknown\n"
                       "  total bytes: 24\n"
                       "output tensors: 1\n"
                       "  output tensor 1: [2, 3], 12 B, bf16\n"
                       "  source: unknown\n"
                       "  total bytes: 12",
                       "tensor0(Float32) should have the same type with that of tensor1(Bfloat16)"}));
}

// -- the dispatcher -------------------------------------------------------------

TEST(GraphValidate, ReadOperatorsWhoseCountsDisagreeWithTheirGraphAreReported) {
  // Stored graphs that read: one operator `op` over f32[2] tensors 0 to 2,
  // input 0, output its last tensor. Every inner graph has no operators, so
  // the operator counts as lowered and its memory maps are asked first.
  const std::string t = R"({"shape":{"UnlabeledShape":{"inner":{"sizes":[2]}}},"element_type":"Float32",)"
                        R"("buffer":[],"name":"","source":"Unknown"})";
  // `{0}` places the same tensor text under all three keys, and the doubled braces are literal
  // JSON braces. Called with an empty operator list, the lambda also produces the inner graphs.
  auto graph = [&](std::string_view inputs, std::string_view outputs, std::string_view operators) {
    return fmt::format(R"({{"tensors":{{"inner":{{"0":{0},"1":{0},"2":{0}}}}},"inputs":[{1}],"outputs":[{2}],)"
                       R"("operators":{{"operators":{{{3}}},"next_operator_index":1}},"hidden_outputs":[]}})",
                       t, inputs, outputs, operators);
  };
  // The outer graph declares only input 0, even for the rows whose operator reads tensor 1 as
  // well. The report expected is still the operator's own.
  auto with_op = [&](std::string_view outputs, const std::string& option) {
    return graph("0", outputs, fmt::format(R"("0":{{"name":"op","option":{}}})", option));
  };
  struct Case {
    std::string what;
    std::string json;
    std::string report;  // the innermost message
  };
  // Each row keeps the other counts consistent so that the reported one decides. In the Repeat
  // row, 1 input over 1 inner input matches `repeat_count` 1, while 2 outputs over 1 inner output
  // gives 2.
  const Case cases[] = {
      {"SubGraph, fewer inner outputs",
       with_op("1", fmt::format(R"({{"SubGraph":{{"inputs":[0],"outputs":[1],"inner":{},"subgraph_id":null}}}})",
                                graph("0", "", ""))),
       "outputs.len() (1) != inner.outputs.len() (0)"},
      {"SubGraph, more inner outputs",
       with_op("1", fmt::format(R"({{"SubGraph":{{"inputs":[0],"outputs":[1],"inner":{},"subgraph_id":null}}}})",
                                graph("0", "1,2", ""))),
       "outputs.len() (1) != inner.outputs.len() (2)"},
      {"Repeat, outputs not repeat_count times the inner ones",
       with_op("2", fmt::format(R"({{"Repeat":{{"inputs":[0],"outputs":[1,2],"inner":{},"repeat_count":1,)"
                                R"("inner_sparsities":[]}}}})",
                                graph("0", "1", ""))),
       "outputs.len() / inner.outputs.len() (2) != repeat_count (1)"},
      {"RepeatedContraction, no inner outputs",
       with_op("2", fmt::format(R"({{"RepeatedContraction":{{"inputs":[0,1],"output":2,"inner":{}}}}})",
                                graph("0,1", "", ""))),
       "inner.outputs.len() (0) != 1 (1)"},
      // The kind's check passes; the maps' own report stands.
      {"RepeatedContraction, an inner output without producer",
       with_op("2", fmt::format(R"({{"RepeatedContraction":{{"inputs":[0,1],"output":2,"inner":{}}}}})",
                                graph("0,1", "0", ""))),
       "inner output tensor 0 has no producer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reading has to succeed, since a mismatch between an operator's lists and its inner graph is
    // not a parse error. It is left for `validate()` to find.
    auto g = base::from_json<Graph>(c.json);
    ASSERT_TRUE(g.has_value()) << g.error().message() << "\n" << c.json;
    base::Result<void> r;
    // The result is assigned inside the lambda so that both outcomes can be inspected: `<no
    // abort>` shows that validation returned, and `r` then has to hold an error. Malformed stored
    // input must be reported, not bring the process down.
    EXPECT_EQ(panic_message([&] { r = g->validate(); }), "<no abort>");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "operator 'op' at index 0 failed to pass the validity check");
    ASSERT_FALSE(r.error().cause_messages().empty());
    EXPECT_EQ(r.error().cause_messages().back(), c.report);
  }
}

// Calls `verify_operator` directly, so the message is the bare reason.
// `verify_operator_in_context`, used in the next test, puts the operator's description on top and
// moves that reason into the causes.
std::string verified(const tensor::TensorMap& tensors, OperatorOption option) {
  Operator o = op(std::move(option));
  auto r = verify_operator(VerifyContext(tensors, o));
  return r.has_value() ? std::string("passed") : r.error().message();
}

TEST(Verify, AtenOperatorsInContext) {
  tensor::TensorMap t;
  t.insert(T(0), f32({2, 3}));
  t.insert(T(1), f32({3, 2}));
  Operator relu = op(kinds::Aten{{T(0)}, {T(0)}, aten::AtenOperator(aten::ops::Relu{})}, "relu");
  EXPECT_TRUE(verify_operator_in_context(t, relu).has_value());
  // [2, 3] and [3, 2] both hold 6 elements, so the failure shows that Relu compares shapes and not
  // element counts.
  Operator transposed = op(kinds::Aten{{T(0)}, {T(1)}, aten::AtenOperator(aten::ops::Relu{})}, "relu");
  auto r = verify_operator_in_context(t, transposed);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("verification of operator failed:\n")) << r.error().message();
  EXPECT_EQ(r.error().cause_messages(),
            (std::vector<std::string>{
                "Aten Relu's expected output shapes([[2, 3]]) should be equal to actual output shapes([[3, 2]])"}));
}

// One shared tensor table serves all rows. Index 9 is deliberately absent, for the "missing
// tensor" row.
TEST(Verify, ArmsOfTheBuiltKinds) {
  tensor::TensorMap t;
  t.insert(T(0), f32({2, 3}));
  t.insert(T(1), f32({2, 3}));
  t.insert(T(2), typed({2, 3}, ElementKind::Bfloat16));
  t.insert(T(3), f32({3, 2}));
  t.insert(T(4), with_data(f32({2, 3})));
  TensorLike labeled =
      TensorLike::from_shape(shape::Shape(shape::LabeledShape{}), ElementType::plain(ElementKind::Float32));
  t.insert(T(5), labeled);
  // A tensor with a buffer shape, even an empty one, counts as lowered. The low-level kinds use it
  // in the rows that have to get past the "should use lowered tensors" check.
  t.insert(T(6), TensorLike::with_buffer_shape(shape::BufferShape{}, ElementType::plain(ElementKind::Float32)));
  t.insert(T(7), typed({6}, ElementKind::Bfloat16));
  t.insert(T(10), TensorLike::with_multi_shape(multishape::MultiShape{}, ElementType::plain(ElementKind::Float32)));

  config::Config two = config::embedded_config(config::ChipId::SarovindS);
  two.num_chips = 2;
  struct Case {
    std::string what;
    OperatorOption op;
    std::string message;
    // Null runs the row under the configuration already in force. Otherwise it points at a local
    // of this test, which has to outlive the table.
    const config::Config* config = nullptr;
  };
  // Several rows come in pairs that mark the edge of a rule. Bridge rejects a type change but
  // accepts [2, 3] to [3, 2]; Cast accepts the type change and rejects those shapes, although both
  // hold 6 elements. The two rows with an empty message print shapes or a tensor in full and are
  // matched by prefix and ending in the loop.
  std::vector<Case> cases{
      {"noop", noop(0, 1), "passed"},
      {"bridge types", kinds::Bridge{T(0), T(2)},
       "tensor0(Float32) should have the same type with that of tensor2(Bfloat16)"},
      {"bridge shapes are free", kinds::Bridge{T(0), T(3)}, "passed"},
      {"valid length bridge", kinds::ValidLengthBridge{T(0), T(3)}, "shape mismatch"},
      {"typecast ignores types", kinds::LowLevelTypecast{T(6), T(6)}, "passed"},
      {"cast", kinds::Cast{T(0), T(2)}, "passed"},
      {"cast sizes", kinds::Cast{T(0), T(3)},
       "tensor0([2, 3]) should have a same dimension with that of tensor3([3, 2])"},
      {"dram to spm", kinds::DmaCommandDramToSpm{T(0), T(7)},
       "low level operators should use lowered tensors"},
      {"sync", kinds::SyncSpmTensor{T(6), T(10)}, ""},
      {"inter chip", kinds::InterChipExchange{T(0), T(1)},
       "Condition failed: `tensors.try_get(input)?.shape.as_dram().is_ok() &&\n"
       "tensors.try_get(output)?.shape.as_dram().is_ok()`"},
      {"restride unlabeled", kinds::TacticRestride{T(5), T(0)}, "passed"},
      {"restride labeled", kinds::TacticRestride{T(5), T(5)},
       "TacticRestride implementation assumes that one side of input/output is unlabeled shape"},
      {"restride multi chip", kinds::TacticRestride{T(0), T(2)},
       "Use htod, dtoh, or inter chip exchange for multi chip.", &two},
      {"low level restride", kinds::LowLevelRestride{T(6), T(6)},
       "Use htod, dtoh, or inter chip exchange for multi chip.", &two},
      {"lowered tensors", kinds::LowLevelReshape{T(0), T(1)}, "low level operators should use lowered tensors"},
      {"outputs hold no data", noop(0, 4), ""},
      {"missing tensor", noop(0, 9), "no tensor exists for 9"},
      {"cluster swap on one cluster", kinds::ClusterSwap{T(0), T(1)}, "global_config().num_clusters() (1) != 2 (2)"},
      {"aten", kinds::Aten{{T(0)}, {T(1)}, aten::AtenOperator(aten::ops::Relu{})}, "passed"},
      {"aten shapes", kinds::Aten{{T(0)}, {T(3)}, aten::AtenOperator(aten::ops::Relu{})},
       "Aten Relu's expected output shapes([[2, 3]]) should be equal to actual output shapes([[3, 2]])"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a row's two-chip configuration ends with that row and does
    // not leak into the next.
    std::optional<config::ScopedGlobalConfig> scope;
    if (c.config) scope.emplace(*c.config);
    std::string got = verified(t, c.op);
    // The special rows are recognised by their label text. Renaming one in the table sends it to
    // the exact comparison below, where its empty message cannot match.
    if (c.what == "sync") {
      EXPECT_TRUE(got.starts_with("tensors.try_get(input)?.shape (")) << got;
      EXPECT_NE(got.find(") != tensors.try_get(output)?.shape ("), std::string::npos) << got;
    } else if (c.what == "outputs hold no data") {
      EXPECT_TRUE(got.starts_with("output tensor(")) << got;
      EXPECT_TRUE(got.ends_with(") should have the empty buffer")) << got;
    } else {
      EXPECT_EQ(got, c.message) << c.what;
    }
  }
  // This kind aborts instead of returning an error, so it cannot be a table row and goes through
  // `panic_message`.
  EXPECT_EQ(panic_message([&] { (void)verified(t, kinds::OptionalMove{T(6), T(6)}); }),
            "internal error: entered unreachable code: This operator should be removed in scheduler");
}

TEST(Verify, ContextTextOfMissingTensors) {
  tensor::TensorMap t;
  t.insert(T(0), f32({4}));
  // Tensor 5 does not exist. Printing the context must still work, because it is the text attached
  // to errors about missing tensors: the entry reads "not found", is still counted as one output,
  // and adds 0 to the byte total.
  Operator o = op(noop(0, 5), "n");
  EXPECT_EQ(base::display_string(VerifyContext(t, o)),
            "Noop\nname: n\n\ninput tensors: 1\n  input tensor 0: [4], 16 B, f32\n  source: unknown\n"
            "  total bytes: 16\noutput tensors: 1\n  output tensor 5: not found\n  total bytes: 0");
}

// -- the inner-graph arms -------------------------------------------------------

shape::SparsityPattern dense() {
  // Filler for the sparsity list of a Repeat. The cases vary how many entries there are, not what
  // they say.
  return shape::patterns::Sparse{shape::ValidPattern(base::Unit<"NonZero">{}), {}, std::nullopt};
}

// Calls the kind's own overload, bypassing `verify_operator`. The operator in the context is built
// from the same `v`, so the context and the argument describe one operator.
std::string arm(const tensor::TensorMap& tensors, const auto& v) {
  Operator o = op(v);
  auto r = verify_arm(VerifyContext(tensors, o), v);
  return r.has_value() ? std::string("passed") : r.error().message();
}

// Tensors 0 to 7 are interchangeable f32 [2]. Tensor 8 differs from them only in type and tensor 9
// only in size, so putting either into a passing call isolates the type or the shape comparison.
TEST(Verify, InnerGraphArms) {
  tensor::TensorMap t;
  for (std::uint64_t i = 0; i < 8; ++i) t.insert(T(i), f32({2}));
  t.insert(T(8), typed({2}, ElementKind::Bfloat16));
  t.insert(T(9), f32({3}));
  std::vector<TensorLike> four(4, f32({2}));

  // SubGraph
  EXPECT_EQ(arm(t, subgraph(Ts({0}), Ts({1}), with_tensors(four, Ts({0, 1}), Ts({2})))),
            "inputs.len() (1) != inner.inputs.len() (2)");
  EXPECT_EQ(arm(t, subgraph(Ts({0}), Ts({1}), with_tensors(four, Ts({0}), Ts({})))),
            "outputs.len() (1) != inner.outputs.len() (0)");
  EXPECT_EQ(arm(t, subgraph(Ts({0}), Ts({1}), with_tensors(four, Ts({0}), Ts({1})))), "passed");
  std::string shape_text = arm(t, subgraph(Ts({9}), Ts({1}), with_tensors(four, Ts({0}), Ts({1}))));
  EXPECT_TRUE(shape_text.starts_with("tensor shape of subgraph should be same: &tensors.try_get(tensor_index)?.shape ("))
      << shape_text;
  EXPECT_NE(shape_text.find(") != &inner.tensors.try_get(inner_tensor_index)?.shape ("), std::string::npos);
  EXPECT_EQ(arm(t, subgraph(Ts({0}), Ts({8}), with_tensors(four, Ts({0}), Ts({1})))),
            "tensor type of subgraph should be same: &tensors.try_get(tensor_index)?.element_type (Bfloat16) != "
            "&inner.tensors.try_get(inner_tensor_index)?.element_type (Float32)");

  // Repeat
  auto repeat = [&](std::vector<tensor::TensorIndex> ins, std::vector<tensor::TensorIndex> outs, std::uint64_t n_in,
                    std::uint64_t n_out, std::uint64_t count, std::size_t sparsities) {
    // Inner tensors are numbered inputs first, then outputs: 3 inputs and 1 output give inputs 0
    // to 2 and output 3. All are f32 [2], so any mismatch comes from the outer tensors the caller
    // picks.
    kinds::Repeat v;
    v.inputs = std::move(ins);
    v.outputs = std::move(outs);
    std::vector<tensor::TensorIndex> inner_in, inner_out;
    for (std::uint64_t i = 0; i < n_in; ++i) inner_in.push_back(T(i));
    for (std::uint64_t i = 0; i < n_out; ++i) inner_out.push_back(T(n_in + i));
    v.inner = with_tensors(std::vector<TensorLike>(n_in + n_out, f32({2})), inner_in, inner_out);
    v.repeat_count = count;
    v.inner_sparsities.assign(sparsities, dense());
    return arm(t, v);
  };
  EXPECT_EQ(repeat(Ts({0, 1, 2, 3, 4, 5}), Ts({6}), 4, 1, 1, 1),
            "input length(6) should be a multiple of subgraph input length(4)");
  // Zero is a multiple of 4 in plain arithmetic, and 0 inputs would even agree with a repeat count
  // of 0, but an empty input list is still rejected.
  EXPECT_EQ(repeat({}, Ts({6}), 4, 1, 0, 0), "input length(0) should be a multiple of subgraph input length(4)");
  EXPECT_EQ(repeat(Ts({0, 1, 2}), Ts({6, 7}), 3, 3, 1, 1),
            "output length(2) should be a multiple of subgraph output length(3)");
  EXPECT_EQ(repeat(Ts({0, 1, 2, 3, 4, 5}), Ts({6, 7}), 3, 1, 3, 3),
            "inputs.len() / inner.inputs.len() (2) != repeat_count (3)");
  // The accepted case that its neighbours vary: 6 inputs / 3 = 2, 2 outputs / 1 = 2, repeat count
  // 2 and two sparsity entries.
  EXPECT_EQ(repeat(Ts({0, 1, 2, 3, 4, 5}), Ts({6, 7}), 3, 1, 2, 2), "passed");
  EXPECT_EQ(repeat(Ts({0, 1, 2, 3, 4, 5}), Ts({6, 7}), 3, 1, 2, 1),
            "sparsity length(1) should be equal to repeat count(2)");
  // The odd tensor is the sixth input, which belongs to the second repetition. The comparison must
  // therefore wrap around the 3 inner inputs and not stop after the first round.
  EXPECT_TRUE(repeat(Ts({0, 1, 2, 3, 4, 9}), Ts({6, 7}), 3, 1, 2, 2)
                  .starts_with("&tensor.shape ("));
  EXPECT_EQ(repeat(Ts({0, 1, 2, 3, 4, 5}), Ts({6, 8}), 3, 1, 2, 2),
            "&tensor.element_type (Bfloat16) != &subgraph_input_outputs[index].element_type (Float32)");

  // RepeatedContraction
  auto contraction = [&](std::vector<tensor::TensorIndex> ins, std::uint64_t out, std::vector<TensorLike> inner,
                         std::vector<tensor::TensorIndex> inner_in, std::vector<tensor::TensorIndex> inner_out) {
    kinds::RepeatedContraction v;
    v.inputs = std::move(ins);
    v.output = T(out);
    v.inner = with_tensors(std::move(inner), std::move(inner_in), std::move(inner_out));
    return arm(t, v);
  };
  EXPECT_EQ(contraction(Ts({0}), 1, {}, {}, {}), "Condition failed: `inputs.len() >= 2`");
  EXPECT_EQ(contraction(Ts({0, 1}), 2, four, Ts({0}), Ts({1})), "inner.inputs.len() (1) != 2 (2)");
  EXPECT_EQ(contraction(Ts({0, 1}), 2, four, Ts({0, 1}), {}), "inner.outputs.len() (0) != 1 (1)");
  // Three inputs pass although the inner graph takes two. The inner graph describes one pairwise
  // step, so its input count stays 2 however many tensors are contracted.
  EXPECT_EQ(contraction(Ts({0, 1, 3}), 2, four, Ts({0, 1}), Ts({2})), "passed");
  EXPECT_EQ(contraction(Ts({0, 8}), 2, four, Ts({0, 1}), Ts({2})),
            "Condition failed: `inputs, inner.inputs, output and inner.outputs[0] have one (shape, element_type)`");
  // The outer map does have a tensor 7, but the inner graph holds only 0 to 3. The error shows
  // that inner indices are looked up in the inner graph.
  EXPECT_EQ(contraction(Ts({0, 1}), 2, four, Ts({0, 1}), Ts({7})), "no tensor exists for 7");
}

}  // namespace
}  // namespace npu::ir
