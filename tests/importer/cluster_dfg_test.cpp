/*
 * Builds small fx graphs, imports them, and checks the dataflow graph made from their accelerated
 * cluster: its inputs, outputs, tensors and operator order. ClusterBuild runs node import and then
 * clustering, and its build() hands the kept graph, cluster and context to build_cluster_dfg;
 * op_lines turns the result into rows that can be compared. In-place adds and copies are followed
 * through the renaming they cause in later readers, and the alias tracker behind that idea is also
 * driven directly. The remaining tests cover rejected clusters, the debug dump, output naming, and
 * pruning on graphs put together by hand.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

#include "npu/base/log.hpp"
#include "npu/importer/cluster_dfg.hpp"
#include "npu/ir/pretty_print.hpp"
#include "npu/importer/node_import.hpp"
#include "npu/importer/testing/fixture.hpp"
#include "npu/shape/shape.hpp"

namespace npu::importer {
namespace {

using namespace testing;
using testing::error_of;
namespace ops = aten::ops;

// Every get_attr gets `bytes` fresh bytes.
ParameterLoader fresh_blocks(std::uint64_t bytes) {
  // The name is ignored and a new block is allocated per call, so two weights never share storage
  // and a block's address identifies one weight.
  return [bytes](std::string_view) -> base::Result<std::optional<ModuleTensorData>> {
    return ModuleTensorData{tensor::MemoryBlock::allocate(bytes), 0, bytes, 0};
  };
}

// The import of a graph and its only accelerated cluster.
struct ClusterBuild {
  fx::Graph graph;
  ImportContext context;
  ClusteredNode cluster;

  // The default of 64 bytes is more than a {2, 3} weight needs, which lets a test tell a tensor's
  // own size from that of its block. The graph member is initialised before this body runs, so
  // import and clustering both see the finished graph.
  explicit ClusterBuild(GraphBuilder g, std::uint64_t weight_bytes = 64) : graph(g.build()) {
    context = value_of(import_nodes(graph, fresh_blocks(weight_bytes)));
    auto clusters = value_of(clustering(graph));
    // If a graph had several accelerated clusters the last would win, and with none the member
    // would stay default-constructed. Test graphs must therefore form exactly one.
    for (auto& c : clusters)
      if (c.kind == ClusterKind::Acceleratable) cluster = std::move(c);
  }
  // Leaves the context's tensors in place, so a test may call it again or look up the same tensors
  // afterwards.
  base::Result<ir::Graph> build() { return build_cluster_dfg(graph, cluster, context); }
  // The lookup result is dereferenced unchecked: the name must be that of an imported node with an
  // output 0.
  TensorIndex out(const std::string& node) const { return *context.find_output(node, 0); }
};

// (operator name, ATen variant name, inputs) of every operator, in order.
struct OpLine {
  // Equality is memberwise, so input order counts. Outputs are not part of the row.
  std::string name;
  std::string variant;
  std::vector<TensorIndex> inputs;
  bool operator==(const OpLine&) const = default;
};
std::vector<OpLine> op_lines(const ir::Graph& g) {
  std::vector<OpLine> out;
  for (const auto& [index, op] : g.operators.operators()) {
    // An operator that is not Aten gives null here, and the name of its option's kind then fills
    // the variant column.
    const auto* aten = op.option.get_if<ir::kinds::Aten>();
    out.push_back({op.name, aten ? std::string((*aten->inner).name()) : std::string(op.option.kind_name()),
                   op.option.inputs()});
  }
  return out;
}
// GoogleTest finds this by argument-dependent lookup, so a failed comparison prints rows like
// "add:AddTensor/2" instead of raw bytes.
void PrintTo(const OpLine& l, std::ostream* os) { *os << l.name << ":" << l.variant << "/" << l.inputs.size(); }

NodeBuilder call1(const std::string& name, const std::string& target, const std::string& input) {
  return std::move(NodeBuilder(name, target).arg(node_ref(input)));
}
NodeBuilder call2(const std::string& name, const std::string& target, const std::string& a, const std::string& b) {
  return std::move(NodeBuilder(name, target).arg(node_ref(a)).arg(node_ref(b)));
}

TEST(ClusterDfg, WeightAndInterface) {
  GraphBuilder g;
  g.placeholder("x", {2, 3}).get_attr("w", "weight", {2, 3});
  g.call(call2("add", "aten::add.Tensor", "x", "w"), {{2, 3}}).call(call1("relu", "aten::relu", "add"), {{2, 3}});
  g.output({"relu"});
  ClusterBuild b(std::move(g));
  auto dfg = b.build();
  ASSERT_TRUE(dfg.has_value()) << dfg.error().message();
  // Only the placeholder counts as an input, although add also reads w.
  EXPECT_EQ(dfg->inputs, (std::vector{b.out("x")}));
  EXPECT_EQ(dfg->outputs, (std::vector{b.out("relu")}));
  // The weight is no input but its tensor, with its data, is the graph's.
  ASSERT_TRUE(dfg->tensors.contains(b.out("w")));
  // Six elements of four bytes make 24, while the loader's block holds 64: the buffer is a view of
  // the tensor's size, not of the whole block.
  EXPECT_EQ(dfg->tensors.get(b.out("w")).buffer.size(), 24u);
  // Comparing addresses proves that graph and context share one block, with no copy of the weight
  // data.
  EXPECT_EQ(&dfg->tensors.get(b.out("w")).buffer.block(), &b.context.tensors.get(b.out("w")).buffer.block());
  // The four are x, w and the results of add and relu.
  EXPECT_EQ(dfg->tensors.size(), 4u);
  EXPECT_EQ(op_lines(*dfg), (std::vector<OpLine>{{"add", "AddTensor", {b.out("x"), b.out("w")}},
                                                 {"relu", "Relu", {b.out("add")}}}));

  // Taking the tensors gives the same graph and leaves the context without them.
  const tensor::MemoryBlock* weight_block = &b.context.tensors.get(b.out("w")).buffer.block();
  // Block address and tensor count must be read before the next call, because Take removes these
  // entries from the context.
  const std::size_t context_tensors = b.context.tensors.size();
  auto taken = build_cluster_dfg(b.graph, b.cluster, cluster_output_names(b.graph, b.cluster), b.context,
                                 ContextTensors::Take);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_TRUE(*taken == *dfg);
  // Even when taken, the weight keeps the block the loader allocated.
  EXPECT_EQ(&taken->tensors.get(b.out("w")).buffer.block(), weight_block);
  // Four is the size of the cluster's own tensor table checked above.
  EXPECT_EQ(b.context.tensors.size(), context_tensors - 4);
  for (const auto& [index, tensor] : taken->tensors) EXPECT_FALSE(b.context.tensors.contains(index));
}

// Each in-place add yields a new tensor, and from then on readers of the old one must be pointed
// at the newest. After a2, c reads as a2; after a1, which itself reads a2, both c and a2 read as
// a1.
TEST(ClusterDfg, InPlaceAddRenamesLaterReadersAndOutputs) {
  GraphBuilder g;
  g.placeholder("x", {2}).placeholder("y", {2});
  g.call(call1("c", "aten::clone", "x"), {{2}});
  g.call(call2("a1", "aten::add_.Tensor", "c", "y"), {{2}});
  g.call(call2("a2", "aten::add_.Tensor", "c", "y"), {{2}});
  // Its operands c and a1 are different nodes but resolve to the same tensor, hence the two equal
  // inputs expected below.
  g.call(call2("m", "aten::mul.Tensor", "c", "a1"), {{2}});
  g.output({"m", "c"});
  ClusterBuild b(std::move(g));
  auto dfg = b.build();
  ASSERT_TRUE(dfg.has_value()) << dfg.error().message();
  const TensorIndex a1 = b.out("a1"), a2 = b.out("a2");
  // The partition takes ready nodes last first: a2 is placed before a1, and
  // the two adds chain in that order through one alias group.
  EXPECT_EQ(op_lines(*dfg), (std::vector<OpLine>{{"c", "Clone", {b.out("x")}},
                                                 {"a2", "AddTensor", {b.out("c"), b.out("y")}},
                                                 {"a1", "AddTensor", {a2, b.out("y")}},
                                                 {"m", "MulTensor", {a1, a1}}}));
  // The output naming the clone names the latest value.
  EXPECT_EQ(dfg->outputs, (std::vector{b.out("m"), a1}));
}

// The copy has equal shapes on both sides, so it needs no operator: r and k are both renamed to z.
// With nobody reading r any more, the relu, the add before it and the clone fall away in turn.
TEST(ClusterDfg, CopyBetweenEqualTensorsDisappears) {
  GraphBuilder g;
  g.placeholder("x", {2}).placeholder("y", {2}).placeholder("z", {2});
  g.call(call1("c", "aten::clone", "x"), {{2}});
  g.call(call2("a", "aten::add_.Tensor", "c", "y"), {{2}});
  g.call(call1("r", "aten::relu", "a"), {{2}});
  g.call(call2("k", "aten::copy_", "r", "z"), {{2}});
  g.call(call2("m", "aten::mul.Tensor", "r", "k"), {{2}});
  g.output({"m"});
  ClusterBuild b(std::move(g));
  auto dfg = b.build();
  ASSERT_TRUE(dfg.has_value()) << dfg.error().message();
  // Only the product is left, reading the copy's source twice.
  EXPECT_EQ(op_lines(*dfg), (std::vector<OpLine>{{"m", "MulTensor", {b.out("z"), b.out("z")}}}));
}

TEST(ClusterDfg, CopyBetweenDifferentShapesBecomesCopy) {
  GraphBuilder g;
  g.placeholder("x", {2, 3}).placeholder("z", {3});
  g.call(call1("c", "aten::clone", "x"), {{2, 3}});
  // z has shape {3} and the destination {2, 3}, so renaming c to z would change the shape readers
  // see. The copy stays as an operator taking both, and its result k replaces c for later readers.
  g.call(call2("k", "aten::copy_", "c", "z"), {{2, 3}});
  g.call(call1("r", "aten::relu", "k"), {{2, 3}});
  // Waiting for r, the product is placed after the copy and reads its output for c.
  g.call(call2("m", "aten::mul.Tensor", "c", "r"), {{2, 3}});
  g.output({"m"});
  ClusterBuild b(std::move(g));
  auto dfg = b.build();
  ASSERT_TRUE(dfg.has_value()) << dfg.error().message();
  EXPECT_EQ(op_lines(*dfg), (std::vector<OpLine>{{"c", "Clone", {b.out("x")}},
                                                 {"k", "Copy", {b.out("c"), b.out("z")}},
                                                 {"r", "Relu", {b.out("k")}},
                                                 {"m", "MulTensor", {b.out("k"), b.out("r")}}}));
}

TEST(ClusterDfg, AliasGroupsReadOneTarget) {
  AliasTracker t;
  const TensorIndex a{1}, b{2}, c{3}, q{9};
  // A tensor that was never recorded has no replacement, which is distinct from being replaced by
  // itself.
  EXPECT_FALSE(t.replacement(a));
  // Without a third argument the second one joins the group and is also what its members read.
  t.record(a, b, std::nullopt);
  EXPECT_EQ(t.replacement(a), b);
  EXPECT_EQ(t.replacement(b), b);
  t.record(b, c, std::nullopt);  // b is a member: c joins, everyone reads c
  EXPECT_EQ(t.replacement(a), c);
  // An explicit third argument overrides that choice: a, b, c and 4 now read q, while q itself
  // does not become a member.
  t.record(c, TensorIndex{4}, q);
  EXPECT_EQ(t.replacement(a), q);
  EXPECT_EQ(t.replacement(TensorIndex{4}), q);
  EXPECT_FALSE(t.replacement(q));
}

TEST(ClusterDfg, Failures) {
  GraphBuilder g;
  g.placeholder("x", {2}).call(call1("r", "aten::relu", "x"), {{2}}).output({"r"});
  ClusterBuild b(std::move(g));
  // A copy is altered, so b.cluster stays usable for the second case.
  ClusteredNode host = b.cluster;
  host.kind = ClusterKind::UnAcceleratable;
  EXPECT_EQ(error_of(build_cluster_dfg(b.graph, host, b.context)), "clustered_node must be Acceleratable");
  ClusteredNode with_placeholder = b.cluster;
  // The kind is still Acceleratable, so the first check passes and the placeholder itself is what
  // gets refused.
  with_placeholder.node_names.insert("x");
  EXPECT_EQ(error_of(build_cluster_dfg(b.graph, with_placeholder, b.context)), "Support only CallFunction node");
}

// Filters on both target and prefix, so that other events captured at the same level do not
// disturb the count.
std::vector<std::string> dumps_of(const base::log::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    if (e.target == "npu_torch_common::dfg_import" && e.message.starts_with("to dfg:\n")) out.push_back(e.message);
  }
  return out;
}

TEST(ClusterDfg, DumpsTheBuiltGraphAtDebugOnly) {
  GraphBuilder g;
  g.placeholder("x", {2}).call(call1("r", "aten::relu", "x"), {{2}});
  g.call(call2("m", "aten::mul.Tensor", "r", "x"), {{2}}).output({"m"});
  ClusterBuild b(std::move(g));
  {
    // The inner scope ends this sink before the one at Info level is created.
    base::log::CapturingSink sink(base::log::Level::Debug);
    auto dfg = b.build();
    ASSERT_TRUE(dfg.has_value()) << dfg.error().message();
    const std::vector<std::string> dumps = dumps_of(sink);
    // Exactly one dump is expected, and it must match the returned graph, so it has to show the
    // graph in its final state.
    ASSERT_EQ(dumps, std::vector<std::string>{"to dfg:\n" + ir::pretty_print(*dfg)});
    EXPECT_NE(dumps[0].find("    t2 = Aten_MulTensor(t1(\"(r, 0)\"), t0(\"(x, 0)\"))\n"), std::string::npos) << dumps[0];
  }
  base::log::CapturingSink sink(base::log::Level::Info);
  // The build must succeed at this level too; only the message is absent.
  EXPECT_TRUE(b.build().has_value());
  EXPECT_TRUE(dumps_of(sink).empty());
}

TEST(ClusterDfg, OutputNamesFollowTheConsumersReferences) {
  GraphBuilder g;
  g.placeholder("x", {2}).call(call1("a", "aten::relu", "x"), {{2}}).call(call1("b", "aten::relu", "a"), {{2}});
  g.call(call1("u", "aten::unsupported_op", "b"), {{2}});
  // u sits between a and b in the output's list, which checks that a name from outside the cluster
  // is skipped without upsetting the order of the others.
  g.output({"a", "u", "b"});
  fx::Graph graph = g.build();
  auto clusters = value_of(clustering(graph));
  ASSERT_EQ(clusters[1].kind, ClusterKind::Acceleratable);
  // Consumers in order: output (a user of a, reads a, u, b), then u (reads b).
  EXPECT_EQ(base::debug_string(clusters[1].consumers), "{\"output\", \"u\"}");
  // Output reads a, u and b, giving a and b; u then reads b again, which adds nothing.
  EXPECT_EQ(base::debug_string(cluster_output_names(graph, clusters[1])), "{\"a\", \"b\"}");
}

// A graph of hand-made operators over 1-d tensors, not validated.
struct PruneGraph {
  // Tests fill in inputs and outputs themselves; the helpers add tensors and operators only.
  ir::Graph g;
  TensorIndex tensor() { return g.tensors.insert_new(tensor::TensorLike::from_shape(
                             shape::Shape(shape::StridedShape{{axis::StridedAxis{{}, 2, 1}}, 0}),
                             element::ElementType::plain(element::ElementKind::Float32))); }
  void op(std::string name, aten::AtenOperator inner, std::vector<TensorIndex> in, TensorIndex out) {
    // Inserting yields the operator's index, which register_operator then needs. Skipping the
    // second step would leave the operator in the table but unregistered with the graph.
    g.register_operator(g.operators.insert(
        ir::Operator{std::move(name), ir::OperatorOption(ir::kinds::Aten{std::move(in), {out}, std::move(inner)})}));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [index, op] : g.operators.operators()) out.push_back(op.name);
    return out;
  }
};

// Nobody reads the results of dead and lone. The relu is dropped, but the IndexPut stays and its
// result is listed as a hidden output. The IndexPut called fed has a reader, so it survives
// without such an entry.
TEST(ClusterDfg, PruningKeepsIndexPut) {
  PruneGraph p;
  const TensorIndex x = p.tensor(), dead = p.tensor(), lone = p.tensor(), fed = p.tensor(), out = p.tensor();
  p.g.inputs = {x};
  p.g.outputs = {out};
  const aten::AtenOperator index_put(ops::IndexPut{std::nullopt, false});
  p.op("dead", aten::AtenOperator(ops::Relu{}), {x}, dead);
  p.op("lone", index_put, {x, x}, lone);
  p.op("fed", index_put, {x, x}, fed);
  p.op("out", aten::AtenOperator(ops::Relu{}), {fed}, out);
  prune_cluster_graph(p.g);
  EXPECT_EQ(p.names(), (std::vector<std::string>{"lone", "fed", "out"}));
  EXPECT_EQ(p.g.hidden_outputs, (std::vector{lone}));
  // Hidden outputs are kept apart, so the visible outputs do not change.
  EXPECT_EQ(p.g.outputs, (std::vector{out}));

  // An IndexPut already an output gets no hidden output.
  PruneGraph q;
  const TensorIndex y = q.tensor(), r = q.tensor();
  q.g.inputs = {y};
  q.g.outputs = {r};
  q.op("r", index_put, {y, y}, r);
  prune_cluster_graph(q.g);
  EXPECT_TRUE(q.g.hidden_outputs.empty());
  EXPECT_EQ(q.names(), (std::vector<std::string>{"r"}));
}

}  // namespace
}  // namespace npu::importer
