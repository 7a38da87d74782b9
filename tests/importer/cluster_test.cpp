/*
 * Checks how an fx graph is split into accelerated and host clusters, and which broken splits are
 * refused. Most tests build a graph, run clustering and compare the clusters as short texts, where
 * both cluster order and name order matter. Others ask for the side of a single node, or pass
 * hand-made cluster lists to check_clusters, which reports missing nodes, overlaps and cycles.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

#include "npu/base/debug.hpp"
#include "npu/importer/cluster.hpp"
#include "npu/importer/testing/fixture.hpp"

namespace npu::importer {
namespace {

using namespace testing;
using testing::error_of;

// The clusters as "A{a, b}" / "U{x}" texts, in cluster order.
std::vector<std::string> cluster_texts(const std::vector<ClusteredNode>& clusters) {
  // Names are written in the order they were inserted, so the text also pins the order in which
  // the partition visited the nodes.
  std::vector<std::string> out;
  for (const ClusteredNode& c : clusters) {
    std::string text = c.kind == ClusterKind::Acceleratable ? "A{" : "U{";
    bool first = true;
    for (const std::string& n : c.node_names) {
      text += (first ? "" : ", ") + n;
      first = false;
    }
    out.push_back(text + "}");
  }
  return out;
}

NodeBuilder relu(const std::string& name, const std::string& input) {
  return std::move(NodeBuilder(name, "aten::relu").arg(node_ref(input)));
}

TEST(Clustering, PartitionCases) {
  // A case holds the builder, and the graph is built only when the loop below reaches it.
  struct PartitionCase {
    const char* what;
    GraphBuilder graph;
    std::vector<std::string> clusters;
  };
  std::vector<PartitionCase> cases;
  {
    GraphBuilder g;
    // Placeholder and output stay on the host, so even a fully supported chain has a host cluster
    // on either side.
    g.placeholder("x", {2}).call(relu("a", "x"), {{2}}).call(relu("b", "a"), {{2}}).output({"b"});
    cases.push_back({"one accelerated chain", std::move(g), {"U{x}", "A{a, b}", "U{output}"}});
  }
  {
    GraphBuilder g;
    // Both are ready at the start and y was added later, so y comes first.
    g.placeholder("x", {2}).placeholder("y", {2});
    g.call(NodeBuilder("a", "aten::add.Tensor").arg(node_ref("x")).arg(node_ref("y")), {{2}}).output({"a"});
    cases.push_back({"ready placeholders are taken last first", std::move(g), {"U{y, x}", "A{a}", "U{output}"}});
  }
  {
    GraphBuilder g;
    g.placeholder("x", {2}).get_attr("w", "weight", {2});
    g.call(NodeBuilder("a", "aten::add.Tensor").arg(node_ref("x")).arg(node_ref("w")), {{2}}).output({"a"});
    cases.push_back({"a weight is a host node", std::move(g), {"U{w, x}", "A{a}", "U{output}"}});
  }
  {
    GraphBuilder g;
    g.placeholder("x", {2}).call(relu("a", "x"), {{2}});
    // b needs u and u needs a, so putting a and b in one cluster would make that cluster and u
    // depend on each other.
    g.call(NodeBuilder("u", "aten::unsupported_op").arg(node_ref("a")), {{2}});
    g.call(relu("b", "u"), {{2}}).output({"b"});
    cases.push_back({"an unsupported call splits", std::move(g), {"U{x}", "A{a}", "U{u}", "A{b}", "U{output}"}});
  }
  {
    GraphBuilder g;
    g.placeholder("x", {2, 2});
    g.call(NodeBuilder("m", "aten::max.dim").arg(node_ref("x")).arg(int_arg(0)), {{2}, {2}});
    // The getitem has no operator of its own to judge; since max.dim is supported, v joins m.
    g.getitem("v", "m", 0, {2}).output({"v"});
    cases.push_back({"a getitem takes its source's side", std::move(g), {"U{x}", "A{m, v}", "U{output}"}});
  }
  {
    GraphBuilder g;
    g.placeholder("x", {2});
    g.call(NodeBuilder("c", "").target(fx::Target(fx::target::Callable{{}})).arg(node_ref("x")), {{2}});
    // Here the source is on the host, so v follows it and the whole graph collapses into one
    // cluster.
    g.getitem("v", "c", 0, {2}).output({"v"});
    cases.push_back({"a callable is a host node", std::move(g), {"U{x, c, v, output}"}});
  }
  for (auto& c : cases) {
    fx::Graph graph = c.graph.build();
    auto clusters = clustering(graph);
    // A failed clustering ends the test, since there would be no value to read; a wrong partition
    // only marks its case and lets the rest run.
    ASSERT_TRUE(clusters.has_value()) << c.what << ": " << clusters.error().message();
    EXPECT_EQ(cluster_texts(*clusters), c.clusters) << c.what;
  }
}

TEST(Clustering, ProducersAndConsumers) {
  GraphBuilder g;
  g.placeholder("x", {2}).get_attr("w", "weight", {2});
  g.call(NodeBuilder("add", "aten::add.Tensor").arg(node_ref("x")).arg(node_ref("w")), {{2}});
  g.call(relu("relu", "add"), {{2}}).output({"relu"});
  fx::Graph graph = g.build();
  auto clusters = clustering(graph);
  ASSERT_TRUE(clusters.has_value());
  ASSERT_EQ(clusters->size(), 3u);
  // Producers and consumers name nodes, not clusters. The weight w feeds add but is not listed as
  // a producer, while the placeholder x is.
  EXPECT_EQ(base::debug_string((*clusters)[1]),
            "ClusteredNode { kind: Acceleratable, node_names: {\"add\", \"relu\"}, consumers: {\"output\"}, "
            "producers: {\"x\"} }");
  // x and w both feed add, which is listed once.
  EXPECT_EQ(base::debug_string((*clusters)[0].consumers), "{\"add\"}");
}

TEST(Clustering, ClassifiesGetitemChains) {
  GraphBuilder g;
  g.placeholder("x", {2});
  g.call(NodeBuilder("u", "aten::unsupported_op").arg(node_ref("x")), {{2}});
  // g2 reads another getitem, so its side is found by following the chain g2, g1, u down to the
  // unsupported call.
  g.getitem("g1", "u", 0, {2}).getitem("g2", "g1", 0, {2});
  g.call(NodeBuilder("s", "aten::max.dim").arg(node_ref("x")).arg(int_arg(0)), {{2}});
  g.getitem("g3", "s", 0, {2});
  fx::Graph graph = g.build();
  EXPECT_TRUE(*is_unacceleratable(graph, *graph.node("g2")));
  EXPECT_FALSE(*is_unacceleratable(graph, *graph.node("g3")));
  EXPECT_TRUE(*is_unacceleratable(graph, *graph.node("x")));
}

TEST(Clustering, ReferenceToALaterNodeIsAnError) {
  GraphBuilder g;
  // b exists in the graph but comes after its reader, so the error is about order, not about an
  // unknown name.
  g.call(relu("a", "b"), {{2}}).placeholder("b", {2});
  fx::Graph graph = g.build();
  EXPECT_EQ(error_of(clustering(graph)), "node a refers to b, which is not an earlier node of the graph");
}

// Consumers are left empty, which is why the expected messages print "consumers: {}". The sound
// case passes like this, so the check does not insist on them.
ClusteredNode cluster(ClusterKind kind, std::vector<std::string> names, std::vector<std::string> producers) {
  ClusteredNode c;
  c.kind = kind;
  for (auto& n : names) c.node_names.insert(std::move(n));
  for (auto& p : producers) c.producers.insert(std::move(p));
  return c;
}

TEST(Clustering, ChecksOnHandMadeLists) {
  GraphBuilder g;
  g.placeholder("x", {2}).call(relu("a", "x"), {{2}}).call(relu("b", "a"), {{2}});
  fx::Graph graph = g.build();
  const auto U = ClusterKind::UnAcceleratable;
  const auto A = ClusterKind::Acceleratable;
  struct CheckCase {
    const char* what;
    std::vector<ClusteredNode> clusters;
    std::string error;  // empty: passes
  };
  std::vector<CheckCase> cases;
  cases.push_back({"sound", {cluster(U, {"x"}, {}), cluster(A, {"a", "b"}, {"x"})}, ""});
  // Node b is in no cluster; the message gives the clustered names, the graph's names and the
  // difference.
  cases.push_back({"incomplete",
                   {cluster(U, {"x"}, {}), cluster(A, {"a"}, {"x"})},
                   "Failed to clustering nodes\nclustered nodes: [\"x\", \"a\"]\ngraph nodes: [\"x\", \"a\", \"b\"]\n"
                   "outer: [\"b\"]"});
  // The later cluster in the list is printed as "cluster a" and the earlier one as "cluster b".
  cases.push_back({"intersection",
                   {cluster(U, {"x", "a"}, {}), cluster(A, {"a"}, {"x"})},
                   "There is an intersection between clusters, common node: a\ncluster a: ClusteredNode { kind: "
                   "Acceleratable, node_names: {\"a\"}, consumers: {}, producers: {\"x\"} }\ncluster b: ClusteredNode { "
                   "kind: UnAcceleratable, node_names: {\"x\", \"a\"}, consumers: {}, producers: {} }"});
  // x waits for b, b for a, and a for x. The producers alone create this loop; in the graph itself
  // x depends on nothing.
  cases.push_back({"cycle",
                   {cluster(U, {"x"}, {"b"}), cluster(A, {"a"}, {"x"}), cluster(U, {"b"}, {"a"})},
                   "Cycle is detected on Clusters!"});
  // An empty cluster adds no names and no dependencies, so it neither hides a missing node nor
  // causes an error.
  cases.push_back({"a cluster without names",
                   {cluster(U, {}, {}), cluster(U, {"x"}, {}), cluster(A, {"a", "b"}, {"x"})}, ""});
  for (const auto& c : cases) {
    auto r = check_clusters(graph, c.clusters);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace npu::importer
