#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "npu/testing/temp_dir.hpp"

namespace npu::ir {
namespace {

using npu::testing::TempDir;

constexpr std::string_view kTwoClusters =
    "digraph DAG {\nrankdir=TB;\n"
    "subgraph cluster_graph0 {\n  label = \"dfg\";\n}\n"
    "subgraph cluster_graph1 {\n  label = \"lir\";\n}\n"
    "}\n";

TEST(GraphLogger, ClustersAreNamedInLoggingOrderBetweenHeadAndTail) {
  TempDir dir;
  GraphLogger logger = GraphLogger::with_filepath((dir.path() / "t.dfg.dot").string());
  Graph graph;
  logger.log(graph, "dfg");
  logger.log(graph, "lir");
  ASSERT_TRUE(logger.flush().has_value());
  EXPECT_EQ(dir.read("t.dfg.dot"), kTwoClusters);
  EXPECT_EQ(logger.snapshot().graph_index, 2u);
  // A second flush rewrites the whole file.
  ASSERT_TRUE(logger.flush().has_value());
  EXPECT_EQ(dir.read("t.dfg.dot"), kTwoClusters);
}

TEST(GraphLogger, NothingLoggedTouchesNoFileSystem) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "t.dfg.dot";
  {
    GraphLogger logger = GraphLogger::with_filepath(path.string());
    ASSERT_TRUE(logger.flush().has_value());
  }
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
  GraphLogger blocked = GraphLogger::with_filepath((dir.path() / "blocker" / "t.dot").string());
  blocked.log(Graph(), "dfg");
  auto failed = blocked.flush();
  ASSERT_FALSE(failed.has_value());
  const auto* os = failed.error().find_payload<base::OsError>();
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code, ENOTDIR);
  EXPECT_FALSE(blocked.snapshot().text.empty());
  std::filesystem::remove(dir.path() / "blocker");
  ASSERT_TRUE(blocked.flush().has_value());
  EXPECT_EQ(dir.read("blocker/t.dot"),
            "digraph DAG {\nrankdir=TB;\nsubgraph cluster_graph0 {\n  label = \"dfg\";\n}\n}\n");
}

TEST(GraphLogger, ReleaseWritesTheFileOfALoggedGraph) {
  TempDir dir;
  const std::string path = (dir.path() / "t.dot").string();
  {
    GraphLogger logger = GraphLogger::with_filepath(path);
    GraphLogger copy = logger;
    EXPECT_TRUE(copy.shares_state_with(logger));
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
  GraphLogger keep = logger;
  logger = GraphLogger::new_disabled();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(GraphLogger, TheClusterOfAGraphIsItsFrameAndLabel) {
  std::string out = "x\n";
  Graph().write_graphviz_cluster_into(out, "g", "a label");
  EXPECT_EQ(out, "x\nsubgraph cluster_g {\n  label = \"a label\";\n}\n");
}

}  // namespace
}  // namespace npu::ir
