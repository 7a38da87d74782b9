/*
 * Checks TopologicalOrder, an iterator that yields a node number once all its predecessors have
 * been yielded. The cases build an order from a node count and an edge list and compare the whole
 * sequence, which also fixes the choice among nodes that are ready together. Nodes on a cycle, or
 * reachable from one, do not appear.
 */
#include "npu/utils/topo.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/testing/panic.hpp"

namespace npu::utils {
namespace {

struct Edge {
  std::uint32_t from;
  std::uint32_t to;
};

using Nodes = std::vector<std::uint32_t>;

// Takes the order by value, so the caller's object stays at its start and can be walked again.
Nodes walk(TopologicalOrder order) {
  Nodes out;
  while (auto n = order.next()) out.push_back(*n);
  return out;
}

struct Case {
  std::string name;
  std::size_t nodes;
  std::vector<Edge> edges;  // in the order they are added
  Nodes expected;
};

TEST(TopologicalOrder, YieldsEachNodeAfterItsPredecessorsWithTheGivenTieBreaks) {
  // Ready nodes come out like a stack, with the highest root on top. For edges 0 to 1 and 1 to 2
  // among four nodes, root 3 comes first, then 0, which makes 1 ready, and then 2.
  const std::vector<Case> cases = {
      {"no nodes", 0, {}, {}},
      {"roots only: highest first", 3, {}, {2, 1, 0}},
      {"two roots into one node", 3, {{0, 2}, {1, 2}}, {1, 0, 2}},
      {"oldest edge's target next", 3, {{0, 1}, {0, 2}}, {0, 1, 2}},
      {"newer edge first reversed", 3, {{0, 2}, {0, 1}}, {0, 2, 1}},
      {"parallel edges count twice", 2, {{0, 1}, {0, 1}}, {0, 1}},
      {"a cycle and what it reaches are left out", 4, {{1, 2}, {2, 1}, {0, 1}, {2, 3}}, {0}},
      {"depth first: a made-ready chain runs before the other root", 4, {{0, 1}, {1, 2}}, {3, 0, 1, 2}},
      {"diamond", 4, {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TopologicalOrder order(c.nodes, c.edges);
    const TopologicalOrder copy = order;
    EXPECT_EQ(walk(order), c.expected);
    EXPECT_EQ(walk(copy), c.expected);
    EXPECT_EQ(walk(TopologicalOrder(c.nodes, c.edges)), c.expected);
  }
}

TEST(TopologicalOrder, EndsForGoodAndRefusesEdgesBeyondTheNodes) {
  const std::vector<Edge> chain = {{0, 1}};
  TopologicalOrder order(2, chain);
  EXPECT_EQ(order.next(), 0u);
  EXPECT_EQ(order.next(), 1u);
  EXPECT_EQ(order.next(), std::nullopt);
  EXPECT_EQ(order.next(), std::nullopt);

  const std::vector<Edge> beyond = {{0, 5}};
  EXPECT_EQ(testing::panic_message([&] { TopologicalOrder(3, beyond); }),
            "index out of bounds: the len is 3 but the index is 5");
}

}  // namespace
}  // namespace npu::utils
