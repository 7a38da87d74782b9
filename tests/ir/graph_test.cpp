#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/testing/panic.hpp"

namespace npu::ir {
namespace {

using namespace testing;

TEST(OperatorGroup, IndicesGrowAndAreNeverReused) {
  OperatorGroup group;
  EXPECT_EQ(group.insert(op(noop(0, 1))), O(0));
  EXPECT_EQ(group.insert(op(noop(1, 2))), O(1));
  EXPECT_TRUE(group.remove(O(0)));
  EXPECT_FALSE(group.remove(O(0)));
  EXPECT_EQ(group.insert(op(noop(2, 3))), O(2));
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group.operators().begin()->first, O(1));
  EXPECT_EQ(group.operator_at(O(2)).option, OperatorOption(noop(2, 3)));
  EXPECT_EQ(npu::testing::panic_message([&] { (void)group.operator_at(O(0)); }), "no entry found for key");
}

TEST(OperatorGroup, ProducerMapTakesTheHighestIndex) {
  // Tensor 7 is written by operators 3 and 1, in both insertion orders.
  for (bool high_first : {true, false}) {
    std::vector<std::pair<OperatorIndex, Operator>> entries = {{O(1), op(noop(0, 7))}, {O(3), op(noop(5, 7))}};
    if (high_first) std::swap(entries[0], entries[1]);
    OperatorGroup group = OperatorGroup::from_entries(std::move(entries), O(4));
    ProducerMap map = build_producer_map(group);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(T(7)), O(3));
  }
}

TEST(OperatorGroup, InsertMovesALowCounterPastTheStoredKeys) {
  std::vector<std::pair<OperatorIndex, Operator>> entries = {{O(5), op(noop(0, 1), "five")},
                                                              {O(2), op(noop(1, 2), "two")}};
  OperatorGroup group = OperatorGroup::from_entries(std::move(entries), O(0));
  EXPECT_EQ(group.insert(op(noop(2, 3), "new")), O(6));
  EXPECT_EQ(group.next_operator_index(), O(7));
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(group.operator_at(O(5)).name, "five");
  EXPECT_EQ(group.operator_at(O(2)).name, "two");
  std::vector<OperatorIndex> order;
  for (const auto& [index, _] : group.operators()) order.push_back(index);
  EXPECT_EQ(order, (std::vector<OperatorIndex>{O(5), O(2), O(6)}));

  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  OperatorGroup full = OperatorGroup::from_entries({}, O(top));
  EXPECT_EQ(npu::testing::panic_message([&] { (void)full.insert(op(noop(0, 1))); }), "attempt to add with overflow");
  EXPECT_TRUE(full.empty());
  OperatorGroup top_key = OperatorGroup::from_entries({{O(top), op(noop(0, 1))}}, O(0));
  EXPECT_EQ(npu::testing::panic_message([&] { (void)top_key.insert(op(noop(0, 1))); }),
            "attempt to add with overflow");
  EXPECT_EQ(top_key.size(), 1u);
}

TEST(OperatorGroup, RetainKeepsTheOrderAndTheCounter) {
  // Stored with a low counter: what stays decides where insertion goes next.
  std::vector<std::pair<OperatorIndex, Operator>> entries = {
      {O(5), op(noop(0, 1), "five")}, {O(2), op(noop(1, 2), "two")}, {O(9), op(noop(2, 3), "nine")}};
  OperatorGroup group = OperatorGroup::from_entries(std::move(entries), O(0));
  group.retain({O(2), O(5), O(7)});
  std::vector<std::string> names;
  for (const auto& [index, op] : group.operators()) names.push_back(op.name);
  EXPECT_EQ(names, (std::vector<std::string>{"five", "two"}));
  EXPECT_FALSE(group.contains(O(9)));
  EXPECT_EQ(group.next_operator_index(), O(0));
  EXPECT_EQ(group.insert(op(noop(3, 4))), O(6));
  group.retain({});
  EXPECT_TRUE(group.empty());
  EXPECT_EQ(group.next_operator_index(), O(7));
}

TEST(OperatorGroup, RetainByPositionKeepsOrderAndLookups) {
  // Twelve operators stored under 30 - 2i, in that order: few dropped runs
  // are erased in place, many make a fresh map; both must look up the same.
  const std::vector<std::string> keeps = {"111111111000", "000111111111", "111100001111", "101010101010",
                                          "000000000000", "111111111111", "110011001100"};
  for (const std::string& pattern : keeps) {
    std::vector<std::pair<OperatorIndex, Operator>> entries;
    for (std::uint64_t i = 0; i < 12; ++i) {
      entries.emplace_back(O(30 - 2 * i), op(noop(i, i + 1), std::to_string(30 - 2 * i)));
    }
    OperatorGroup group = OperatorGroup::from_entries(std::move(entries), O(0));
    std::vector<char> keep;
    std::vector<std::string> expected;
    std::uint64_t largest = 0;
    for (std::uint64_t i = 0; i < 12; ++i) {
      keep.push_back(pattern[i] == '1' ? 1 : 0);
      if (pattern[i] == '1') {
        expected.push_back(std::to_string(30 - 2 * i));
        largest = std::max(largest, 30 - 2 * i);
      }
    }
    group.retain_positions(keep);
    std::vector<std::string> names;
    for (const auto& [index, op] : group.operators()) names.push_back(op.name);
    EXPECT_EQ(names, expected) << pattern;
    for (std::uint64_t i = 0; i < 12; ++i) {
      const OperatorIndex index = O(30 - 2 * i);
      ASSERT_EQ(group.contains(index), pattern[i] == '1') << pattern << " " << i;
      if (pattern[i] == '1') {
        EXPECT_EQ(group.operator_at(index).name, std::to_string(index.value));
      }
    }
    // The counter moves past the largest survivor only.
    EXPECT_EQ(group.insert(op(noop(0, 1))), O(expected.empty() ? 0 : largest + 1)) << pattern;
  }
}

TEST(OperatorGroup, StridedIndicesSpreadOverTheBuckets) {
  // The group's table takes the low bits of the hash: 4,096 keys of any
  // stride must cover about as many of 8,192 buckets as random keys would
  // (3,200), and a run of eight neighbouring keys keeps neighbouring buckets.
  const OperatorIndexRunHash hash;
  for (std::uint64_t stride : {std::uint64_t{1}, std::uint64_t{8}, std::uint64_t{1} << 10, std::uint64_t{1} << 20,
                               std::uint64_t{1} << 40, std::uint64_t{3} << 13}) {
    std::set<std::size_t> buckets;
    for (std::uint64_t i = 0; i < 4096; ++i) buckets.insert(hash(O(i * stride)) & 8191);
    EXPECT_GE(buckets.size(), 3000u) << "stride " << stride;
  }
  for (std::uint64_t j = 0; j < 8; ++j) EXPECT_EQ(hash(O(808 + j)), hash(O(808)) + j);
}

TEST(OperatorGroup, MapKeepsItsLoadThroughCopiesReadsAndRetain) {
  // Runs of neighbouring hashes collide as runs: every group's table stays
  // at most this full, whichever way the group was made.
  std::vector<std::pair<OperatorIndex, Operator>> entries = {{O(1), op(noop(0, 1))}, {O(2), op(noop(1, 2))}};
  OperatorGroup group = OperatorGroup::from_entries(std::move(entries), O(3));
  EXPECT_EQ(OperatorGroup().operators().max_load_factor(), kOperatorMapMaxLoad);
  EXPECT_EQ(group.operators().max_load_factor(), kOperatorMapMaxLoad);
  OperatorGroup copy = group;
  EXPECT_EQ(copy.operators().max_load_factor(), kOperatorMapMaxLoad);
  auto read = base::read_json<OperatorGroup>(base::parse_json(base::to_json(group))->root());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->operators().max_load_factor(), kOperatorMapMaxLoad);
  EXPECT_LE(read->operators().load_factor(), kOperatorMapMaxLoad);
  group.retain({O(2)});
  EXPECT_EQ(group.operators().max_load_factor(), kOperatorMapMaxLoad);
}

TEST(Graph, EmptyGraphFindsNothing) {
  Graph g;
  EXPECT_EQ(g.producer(T(0)), std::nullopt);
  EXPECT_TRUE(g.consumers(T(0)).empty());
  EXPECT_TRUE(g.all_outputs().empty());
  EXPECT_FALSE(g.checkpointed());
  EXPECT_EQ(g.operators.next_operator_index(), O(0));
  EXPECT_FALSE(g.logger.snapshot().enabled);
  EXPECT_EQ(npu::testing::panic_message([&] { (void)g.operator_at(O(0)); }), "no entry found for key");
  EXPECT_EQ(base::debug_string(g),
            "Graph { tensors: TensorMap { inner: {} }, inputs: [], outputs: [], hidden_outputs: [], "
            "operators: OperatorGroup { operators: {}, next_operator_index: OperatorIndex(0) }, "
            "logger: GraphLogger { inner: GraphLoggerInner { filepath: \"\", text: [], graph_index: 0, "
            "enabled: false } }, producer_map: {}, consumer_map: {}, checkpoints: [] }");
}

TEST(Graph, LookupsAreLayeredOverCheckpoints) {
  Graph g;
  Checkpoint older;
  older.producer_map[T(7)] = O(2);
  older.consumer_map[T(7)] = {O(5)};
  Checkpoint newer;
  newer.producer_map[T(7)] = O(4);
  g.checkpoints = {older, newer};
  EXPECT_TRUE(g.checkpointed());
  EXPECT_EQ(g.producer(T(7)), O(4));
  EXPECT_EQ(g.consumers(T(7)), std::vector<OperatorIndex>{O(5)});
  g.producer_map[T(7)] = O(9);
  g.consumer_map[T(7)] = {};
  EXPECT_EQ(g.producer(T(7)), O(9));
  EXPECT_TRUE(g.consumers(T(7)).empty());
  EXPECT_EQ(g.first_consumer(T(7)), std::nullopt);

  g.outputs = Ts({1});
  g.hidden_outputs = Ts({2, 3});
  EXPECT_EQ(g.all_outputs(), Ts({1, 2, 3}));
}

TEST(Graph, DebugFormPrintsMapsByAscendingKey) {
  Graph g;
  for (std::uint64_t t : {40, 3, 17, 8, 25}) g.producer_map[T(t)] = O(t + 1);
  g.consumer_map[T(9)] = {O(1), O(0)};
  g.consumer_map[T(2)] = {};
  std::string text = base::debug_string(g);
  EXPECT_NE(text.find("producer_map: {TensorIndex(3): OperatorIndex(4), TensorIndex(8): OperatorIndex(9), "
                      "TensorIndex(17): OperatorIndex(18), TensorIndex(25): OperatorIndex(26), "
                      "TensorIndex(40): OperatorIndex(41)}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("consumer_map: {TensorIndex(2): [], TensorIndex(9): [OperatorIndex(1), OperatorIndex(0)]}"),
            std::string::npos)
      << text;

  Checkpoint c;
  c.num_tensors = 2;
  c.producer_map[T(5)] = O(1);
  c.producer_map[T(1)] = O(0);
  EXPECT_EQ(base::debug_string(c),
            "Checkpoint { num_tensors: 2, next_operator_index: OperatorIndex(0), inputs: [], outputs: [], "
            "hidden_outputs: [], producer_map: {TensorIndex(1): OperatorIndex(0), TensorIndex(5): OperatorIndex(1)}, "
            "consumer_map: {} }");
}

TEST(Graph, CopySharesTheLoggerAndNothingElse) {
  Graph g = graph_of(Ts({0}), Ts({1}), {noop(0, 1)});
  Graph copy = g;
  EXPECT_EQ(copy, g);
  EXPECT_TRUE(copy.logger.shares_state_with(g.logger));
  EXPECT_FALSE(Graph().logger.shares_state_with(g.logger));
  copy.operators.operator_at_mut(O(0)).name = "other";
  copy.consumer_map.clear();
  EXPECT_EQ(g.operators.operator_at(O(0)).name, "op");
  EXPECT_EQ(g.consumers(T(0)), std::vector<OperatorIndex>{O(0)});
}

}  // namespace
}  // namespace npu::ir
