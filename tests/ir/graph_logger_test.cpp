/*
 * Checks how a GraphLogger turns logged graphs into a Graphviz file. Logging adds clusters to a
 * text that is held in memory and shared by the copies of a handle; flush, or the release of a
 * handle, writes that text out between a fixed head and tail. The logger tests compare what lands
 * in a TempDir as one exact string, so spacing and cluster order count. The last two draw a graph
 * straight into a string, with no logger involved.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "npu/testing/temp_dir.hpp"

namespace npu::ir {
namespace {

using npu::testing::TempDir;

// An empty graph is its cluster around its operators' empty cluster.
constexpr std::string_view kTwoClusters =
    "digraph DAG {\nrankdir=TB;\n"
    "subgraph cluster_graph0 {\nsubgraph cluster_graph0_subgraph0 {\n  label = \"\";\n}\n  label = \"dfg\";\n}\n"
    "subgraph cluster_graph1 {\nsubgraph cluster_graph1_subgraph0 {\n  label = \"\";\n}\n  label = \"lir\";\n}\n"
    "}\n";

TEST(GraphLogger, ClustersAreNamedInLoggingOrderBetweenHeadAndTail) {
  TempDir dir;
  GraphLogger logger = GraphLogger::with_filepath((dir.path() / "t.dfg.dot").string());
  Graph graph;
  logger.log(graph, "dfg");
  logger.log(graph, "lir");
  ASSERT_TRUE(logger.flush().has_value());
  EXPECT_EQ(dir.read("t.dfg.dot"), kTwoClusters);
  // The index counts logged graphs, here 0 and 1; flushing moves neither it nor the text.
  EXPECT_EQ(logger.snapshot().graph_index, 2u);
  // A second flush rewrites the whole file.
  ASSERT_TRUE(logger.flush().has_value());
  EXPECT_EQ(dir.read("t.dfg.dot"), kTwoClusters);
}

TEST(GraphLogger, NothingLoggedTouchesNoFileSystem) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "t.dfg.dot";
  {
    // The inner scope ends the handle's life, so the check below covers both an explicit flush and
    // a release with nothing logged.
    GraphLogger logger = GraphLogger::with_filepath(path.string());
    ASSERT_TRUE(logger.flush().has_value());
  }
  // Looks for the parent directory, since a flush that made it before noticing the empty text
  // would leave no file yet still touch the disk.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub"));

  GraphLogger disabled = GraphLogger::new_disabled();
  disabled.log(Graph(), "dfg");
  EXPECT_EQ(disabled.snapshot().graph_index, 0u);
  EXPECT_TRUE(disabled.snapshot().text.empty());
}

TEST(GraphLogger, MissingParentsAreMadeAndAFailedFlushCanBeRetried) {
  TempDir dir;
  GraphLogger made = GraphLogger::with_filepath((dir.path() / "a" / "b" / "t.dot").string());
  made.log(Graph(), "dfg");
  ASSERT_TRUE(made.flush().has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "a" / "b" / "t.dot"));

  // A file in the way of the directory: the open's error, the text kept.
  dir.write("blocker", "");
  // `blocker` is a regular file, so no path can go through it; the operating system answers
  // ENOTDIR, which must arrive as the error's payload.
  GraphLogger blocked = GraphLogger::with_filepath((dir.path() / "blocker" / "t.dot").string());
  blocked.log(Graph(), "dfg");
  auto failed = blocked.flush();
  ASSERT_FALSE(failed.has_value());
  const auto* os = failed.error().find_payload<base::OsError>();
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code, ENOTDIR);
  EXPECT_FALSE(blocked.snapshot().text.empty());
  // With the file gone, the second flush can make `blocker` as a directory. The result holds
  // graph0 once, so the failed try neither lost nor doubled the text.
  std::filesystem::remove(dir.path() / "blocker");
  ASSERT_TRUE(blocked.flush().has_value());
  EXPECT_EQ(dir.read("blocker/t.dot"),
            "digraph DAG {\nrankdir=TB;\nsubgraph cluster_graph0 {\nsubgraph cluster_graph0_subgraph0 {\n"
            "  label = \"\";\n}\n  label = \"dfg\";\n}\n}\n");
}

TEST(GraphLogger, ReleaseWritesTheFileOfALoggedGraph) {
  TempDir dir;
  const std::string path = (dir.path() / "t.dot").string();
  {
    GraphLogger logger = GraphLogger::with_filepath(path);
    GraphLogger copy = logger;
    EXPECT_TRUE(copy.shares_state_with(logger));
    // Logged through one handle and then another, the two graphs land in one shared text as graph0
    // and graph1.
    copy.log(Graph(), "dfg");
    GraphLogger moved = std::move(copy);
    moved.log(Graph(), "lir");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_EQ(dir.read("t.dot"), kTwoClusters);

  // Assigning over a handle releases it too.
  std::filesystem::remove(path);
  GraphLogger logger = GraphLogger::with_filepath(path);
  logger.log(Graph(), "dfg");
  // `keep` still holds the shared state, so the file found below shows that releasing one handle
  // is enough to write; it does not wait for the last.
  GraphLogger keep = logger;
  logger = GraphLogger::new_disabled();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(GraphLogger, TheClusterOfAGraphIsItsFrameAndLabel) {
  // The text already in `out` must stay, as the cluster is appended to it.
  std::string out = "x\n";
  Graph().write_graphviz_cluster_into(out, "g", "a label");
  EXPECT_EQ(out, "x\nsubgraph cluster_g {\nsubgraph cluster_g_subgraph0 {\n  label = \"\";\n}\n  label = \"a label\";\n}\n");
}

TEST(GraphLogger, TheDrawingOfAGraph) {
  // Input 0 -> Noop -> output 1, and tensor 2 that nothing reads or writes.
  Graph g = testing::graph_of(testing::Ts({0}), testing::Ts({1}), {testing::noop(0, 1)});
  for (std::uint64_t t : {0, 1, 2}) {
    g.tensors.insert(testing::T(t), tensor::TensorLike::from_shape(tensor::Shape(shape::UnlabeledShape{{2}}),
                                                               element::ElementType::plain(element::ElementKind::Float32)));
  }
  std::string out;
  g.write_graphviz_cluster_into(out, "graph0", "dfg");
  // Tensor 2 belongs to no operator and stands in the outer cluster, ahead of the operators'
  // cluster. Tensors 0 and 1 are drawn beside the operator, bold as graph input and output, with
  // edges that meet its table at the ports Input0 and Output0. Two 4-byte floats give the 8 B.
  EXPECT_EQ(out,
            "subgraph cluster_graph0 {\n"
            "graph0_subgraph0_tensor2 [label=\"T2]   \\lf32\\l[2]\\lno buffer\\lsram\\lname: \\lsource: unknown\\l\"\n"
            "  xlabel=\"8 B / 8 B\"\n"
            "  shape=\"box\"\n"
            "  style=\"filled, \"\n"
            "  fillcolor=\"Snow1\"];\n"
            "\n"
            "subgraph cluster_graph0_subgraph0 {\n"
            "graph0_subgraph0_operator0 [label=<\n"
            "        <TABLE BGCOLOR='#58c79e45' BORDER='0' CELLBORDER='1' CELLSPACING='0'>\n"
            "        <TR><TD colspan='1' PORT='Input0'>Input0</TD></TR>\n"
            "        <TR>\n"
            "        <TD colspan='1'>O0] Noop<BR ALIGN='left'/>name: op<BR ALIGN='left'/><BR ALIGN='left'/></TD>\n"
            "        </TR>\n"
            "<TR><TD colspan='1' PORT='Output0'>Output0</TD></TR>\n"
            "        </TABLE>\n"
            "  >\n"
            "  xlabel=\"0B\"\n"
            "  shape=\"plaintext\"];\n"
            "\n"
            "graph0_subgraph0_tensor0 [label=\"T0] in#0  \\lf32\\l[2]\\lno buffer\\lsram\\lname: \\lsource: unknown\\l\"\n"
            "  xlabel=\"8 B / 8 B\"\n"
            "  shape=\"box\"\n"
            "  style=\"filled, bold\"\n"
            "  fillcolor=\"Snow1\"];\n"
            "\n"
            "graph0_subgraph0_tensor0 -> graph0_subgraph0_operator0:Input0;\n"
            "graph0_subgraph0_tensor1 [label=\"T1] out#0  \\lf32\\l[2]\\lno buffer\\lsram\\lname: \\lsource: unknown\\l\"\n"
            "  xlabel=\"8 B / 8 B\"\n"
            "  shape=\"box\"\n"
            "  style=\"filled, bold\"\n"
            "  fillcolor=\"Snow1\"];\n"
            "\n"
            "graph0_subgraph0_operator0:Output0 -> graph0_subgraph0_tensor1;\n"
            "  label = \"\";\n"
            "}\n"
            "  label = \"dfg\";\n"
            "}\n");
}

}  // namespace
}  // namespace npu::ir
