/*
 * Runs small graphs through cluster_graph and checks the split into accelerated and unaccelerated
 * clusters, the merged graph, the bindings and the log events. A GraphBuilder is wrapped by
 * source_of and imported with a loader that has no data. The bindings relate the merged graph's
 * inputs and outputs to those of the source graph, and reorder_graph_io applies them afterwards.
 * The Reorder tests exercise that second step alone, on plain index lists.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

#include "npu/base/log.hpp"
#include "npu/importer/driver.hpp"
#include "npu/importer/testing/fixture.hpp"
#include "npu/importer/value_text.hpp"

namespace npu::importer {
namespace {

using namespace testing;
using testing::error_of;
using Bindings = std::vector<std::optional<std::uint64_t>>;

// Returning nullopt is a success without data, unlike returning an error. No graph here has a
// get_attr node, so no weights are needed.
const ParameterLoader kNoData = [](std::string_view) -> base::Result<std::optional<ModuleTensorData>> {
  return std::nullopt;
};

// With ignore_compile_error false, a cluster that cannot be imported fails the whole call; with
// true it is kept as an unaccelerated cluster.
FxImportSource source_of(GraphBuilder g, bool ignore_compile_error = false) {
  FxImportSource s;
  s.graph = g.build();
  s.ignore_compile_error = ignore_compile_error;
  return s;
}

TEST(Driver, OutputOnlyGraph) {
  GraphBuilder g;
  g.output({});
  auto r = cluster_graph(source_of(std::move(g)), kNoData);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->accelerated.empty());
  // The output node forms a cluster of its own even when it returns nothing, so the list is not
  // empty.
  ASSERT_EQ(r->unaccelerated.size(), 1u);
  EXPECT_EQ(base::debug_string(r->unaccelerated[0].node_names), "{\"output\"}");
  EXPECT_TRUE(r->graph.tensors.empty());
  EXPECT_TRUE(r->graph.operators.operators().empty());
  EXPECT_EQ(r->bindings, IoBindings{});
}

TEST(Driver, BindingsFollowTheProducersAndOutputs) {
  // relu(y + x): the cluster's producers are {y, x}, the placeholders [x, y].
  GraphBuilder g;
  g.placeholder("x", {2}).placeholder("y", {2});
  g.call(NodeBuilder("add", "aten::add.Tensor").arg(node_ref("y")).arg(node_ref("x")), {{2}});
  g.call(NodeBuilder("relu", "aten::relu").arg(node_ref("add")), {{2}});
  g.output({"relu"});
  // Stays active until the messages are read below, so it also covers the reordering. An
  // additional event at Info or above would break the exact comparison.
  base::log::CapturingSink sink(base::log::Level::Info);
  auto r = cluster_graph(source_of(std::move(g)), kNoData);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Merged input 0 is y, placeholder 1, and merged input 1 is x, placeholder 0. A swap is its own
  // inverse, so this case does not tell in which direction a longer permutation is read.
  EXPECT_EQ(r->bindings.inputs, (Bindings{1, 0}));
  EXPECT_EQ(r->bindings.outputs, (Bindings{0}));
  ASSERT_EQ(r->accelerated.size(), 1u);
  // The accelerated cluster takes add and relu; the three nodes left, x, y and the output, share
  // two clusters.
  EXPECT_EQ(r->unaccelerated.size(), 2u);
  // The merged graph's inputs are y then x; reordering gives x then y.
  const std::vector<TensorIndex> merged = r->graph.inputs;
  // The graph is moved away here, which is why its input order was copied first.
  auto reordered = reorder_graph_io(std::move(r->graph), r->bindings);
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(reordered->inputs, (std::vector{merged[1], merged[0]}));
  std::vector<std::string> messages;
  for (const auto& e : sink.events()) messages.push_back(e.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"clustering graph...", "num acceleratable subgraph: 1",
                                                "num unacceleratable subgraph: 2"}));
}

TEST(Driver, FailedClusterFailsOrFallsBack) {
  // A lambda, because each import consumes its graph and the test needs the same one twice.
  auto graph = [] {
    GraphBuilder g;
    g.placeholder("x", {2}).placeholder("y", {2});
    g.call(NodeBuilder("add_", "aten::add_.Tensor").arg(node_ref("x")).arg(node_ref("y")).kwarg("alpha", int_arg(2)),
           {{2}});
    g.output({"add_"});
    return g;
  };
  // Kept whole, since the warning in the second run must quote this exact text.
  const std::string failure = error_of(cluster_graph(source_of(graph()), kNoData));
  EXPECT_TRUE(failure.starts_with("Not importable, add_\naten_err: alpha Int(2) is not default value 1, ")) << failure;

  base::log::CapturingSink sink(base::log::Level::Info);
  auto r = cluster_graph(source_of(graph(), true), kNoData);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->accelerated.empty());
  // The failed cluster keeps its place between the placeholders and the output; only its kind
  // changes.
  ASSERT_EQ(r->unaccelerated.size(), 3u);
  EXPECT_EQ(r->unaccelerated[1].kind, ClusterKind::UnAcceleratable);
  EXPECT_EQ(base::debug_string(r->unaccelerated[1].node_names), "{\"add_\"}");
  EXPECT_TRUE(r->bindings.inputs.empty());
  bool warned = false;
  // Accumulates over the events, so the warning may stand anywhere among them.
  for (const auto& e : sink.events())
    warned |= e.level == base::log::Level::Warn &&
              e.message == "A cluster cannot be compiled to dfg because of " + failure;
  EXPECT_TRUE(warned);
}

TEST(Driver, MissingTensorMetaFailsTheImport) {
  GraphBuilder g;
  // Added by hand to leave out the tensor_meta.
  g.add(NodeBuilder("s0", "").op(fx::Op::Placeholder).target(fx::Target(fx::target::Str{"s0"})).build());
  g.output({"s0"});
  EXPECT_EQ(error_of(cluster_graph(source_of(std::move(g)), kNoData)),
            "all static graph named node should have tensor_meta");
}

// relu(x), and an output node returning `returned` (with `kwarg` as its
// keyword argument when given).
GraphBuilder returning(fx::Argument returned, std::optional<fx::Argument> kwarg = std::nullopt) {
  GraphBuilder g;
  g.placeholder("x", {2});
  g.call(NodeBuilder("relu", "aten::relu").arg(node_ref("x")), {{2}});
  // Spelled out instead of using g.output, which is given node names: literals, None entries and
  // keyword arguments need a node built directly.
  NodeBuilder output("output", "");
  output.op(fx::Op::Output).target(fx::Target(fx::target::Str{"output"})).arg(std::move(returned));
  if (kwarg) output.kwarg("result", std::move(*kwarg));
  g.add(output.build());
  return g;
}

fx::Argument host_value() {
  // A handle the type reader below names without reading it.
  static int object = 0;
  // Only a non-null address is needed. The static outlives the handles, and the release function
  // does nothing because there is no real Python object to release.
  fx::ObjectHandle handle(reinterpret_cast<fx::PyObjectPtr>(&object), [](fx::PyObjectPtr) noexcept {});
  return fx::Argument(fx::arg::Value{std::move(handle)});
}

TEST(Driver, AnOutputNodeReturnsTensorsOrIsRefusedBeforeAnyCluster) {
  struct OutputCase {
    const char* what;
    fx::Argument returned;
    std::optional<fx::Argument> kwarg;
    std::string error;  // empty: imports, with relu as the one output
  };
  using namespace fx::arg;
  std::vector<OutputCase> cases;
  cases.push_back({"a node", node_ref("relu"), {}, ""});
  cases.push_back({"a list", fx::Argument(NodeList{{"relu"}}), {}, ""});
  // None entries are skipped: this row and the next still expect exactly one graph output, bound
  // to 0.
  cases.push_back({"a tuple with None", fx::Argument(OptionalNodeTuple{{"relu", std::nullopt}}), {}, ""});
  cases.push_back({"a list with None", fx::Argument(OptionalNodeList{{std::nullopt, "relu"}}), {}, ""});
  cases.push_back({"an int", int_arg(3), {}, "output node output returns Int(3), not tensors"});
  cases.push_back({"ints", ints_arg({1, 2}), {}, "output node output returns VecInt([1, 2]), not tensors"});
  cases.push_back({"a dtype", fx::Argument(Dtype{fx::Dtype::Float32}), {},
                   "output node output returns Dtype(Float32), not tensors"});
  cases.push_back(
      {"a host value", host_value(), {}, "output node output returns a value of type 'dict', not tensors"});
  // The positional argument is valid here, so the refusal shows that keyword arguments are checked
  // too.
  cases.push_back({"a keyword argument", node_ref("relu"), float_arg(0.5),
                   "output node output returns Float(0.5), not tensors"});
  // The reader is shared state outside this test, so it has to be reset after the loop.
  set_value_type_reader([](const fx::ObjectHandle&) { return std::string("dict"); });
  for (auto& c : cases) {
    // One sink per row, so that events of an earlier successful import cannot upset the check for
    // no events.
    base::log::CapturingSink sink(base::log::Level::Info);
    auto r = cluster_graph(source_of(returning(std::move(c.returned), std::move(c.kwarg))), kNoData);
    if (c.error.empty()) {
      // Reports and continues instead of using ASSERT, which would leave the test with the type
      // reader still installed.
      if (!r) {
        ADD_FAILURE() << c.what << ": " << r.error().message();
        continue;
      }
      EXPECT_EQ(r->graph.outputs.size(), 1u) << c.what;
      EXPECT_EQ(r->bindings.outputs, (Bindings{0})) << c.what;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.what;
      EXPECT_TRUE(sink.events().empty()) << c.what;  // refused before the clustering began
    }
  }
  set_value_type_reader(nullptr);
  // Without a type reader a host value shows its debug form.
  const std::string plain = error_of(cluster_graph(source_of(returning(host_value())), kNoData));
  // Only the prefix is compared, because the rest contains an address that changes between runs.
  EXPECT_TRUE(plain.starts_with("output node output returns Value(Py(0x")) << plain;
}

TEST(Reorder, BindingChecks) {
  struct BindingCase {
    const char* what;
    std::uint64_t count;
    Bindings bindings;
    std::string error;  // empty: passes
  };
  // The rows fix the order of the checks: count, then range, then uniqueness. With count 3, {0, 0,
  // 3} has both a repeat and an index out of range, and the range error is reported. An absent
  // entry counts as out of range.
  const std::vector<BindingCase> cases = {
      {"permutation", 2, {1, 0}, ""},
      {"empty", 0, {}, ""},
      {"count", 3, {0, 1}, "number of tensors and binding should be same 3 vs. 2"},
      {"absent entry", 2, {0, std::nullopt}, "all binding index should be less than 2"},
      {"too large", 2, {0, 2}, "all binding index should be less than 2"},
      {"repeated", 2, {0, 0}, "all binding index should be unique"},
      {"range before uniqueness", 3, {0, 0, 3}, "all binding index should be less than 3"},
  };
  for (const auto& c : cases) {
    auto r = check_bindings(c.count, c.bindings);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    }
  }
  EXPECT_EQ(reorder_by_bindings({TensorIndex{5}, TensorIndex{3}}, {1, 0}),
            (std::vector{TensorIndex{3}, TensorIndex{5}}));
}

TEST(Reorder, InputsFirstAndNothingChangesOnFailure) {
  ir::Graph g;
  g.inputs = {TensorIndex{5}, TensorIndex{3}};
  g.outputs = {TensorIndex{7}};
  // The input bindings are valid, but two bindings are given for the single output, hence 1 vs. 2.
  auto bad = reorder_graph_io(g, IoBindings{{1, 0}, {0, 1}});
  EXPECT_EQ(error_of(bad), "number of tensors and binding should be same 1 vs. 2");
  // Both lists have the wrong length. The message 2 vs. 1 belongs to the inputs, so they are
  // checked before the outputs.
  EXPECT_EQ(error_of(reorder_graph_io(g, IoBindings{{0}, {0, 1}})),
            "number of tensors and binding should be same 2 vs. 1");
  // Uses the same g after two failed calls, so the result also shows that they left it as it was.
  auto good = reorder_graph_io(g, IoBindings{{1, 0}, {0}});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->inputs, (std::vector{TensorIndex{3}, TensorIndex{5}}));
  EXPECT_EQ(good->outputs, (std::vector{TensorIndex{7}}));
}

}  // namespace
}  // namespace npu::importer
