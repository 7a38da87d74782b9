/*
 * Exercises the containers a graph is built from. An OperatorGroup hands out indexes and keeps its
 * operators in stored order, so its tests edit a group, then walk it and look operators up by
 * index, as the two views must agree. Graph tests cover producer and consumer lookups, which ask
 * the graph's own maps first and then its checkpoints, newest before oldest. The last test drives
 * an IndexedTensorList with random edits beside a plain vector that serves as the truth. Expected
 * aborts are caught by panic_message, after which several tests check that the group is still
 * usable or unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>

#include "fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/kind_queries.hpp"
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
  // Removing operator 0 does not free its index: the counter goes on to 2, so an old index 0 does
  // not come to mean a new operator.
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
    // With operator 3 first, a build that let the last writer win would give 1; without the swap,
    // one that kept the first writer would. Both orders are needed to pin the rule.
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
  // The counter of 0 is behind the stored keys. The new index is one past the largest key, 5 + 1 =
  // 6, though 5 is not the last one stored, and the counter follows to 7.
  EXPECT_EQ(group.insert(op(noop(2, 3), "new")), O(6));
  EXPECT_EQ(group.next_operator_index(), O(7));
  ASSERT_EQ(group.size(), 3u);
  EXPECT_EQ(group.operator_at(O(5)).name, "five");
  EXPECT_EQ(group.operator_at(O(2)).name, "two");
  std::vector<OperatorIndex> order;
  for (const auto& [index, _] : group.operators()) order.push_back(index);
  // New operators go to the end, and the order is that of storing, not of the keys.
  EXPECT_EQ(order, (std::vector<OperatorIndex>{O(5), O(2), O(6)}));

  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  OperatorGroup full = OperatorGroup::from_entries({}, O(top));
  // The index itself would fit, but the counter cannot move past 2^64 - 1. The abort comes before
  // anything is stored, so the group stays empty.
  EXPECT_EQ(npu::testing::panic_message([&] { (void)full.insert(op(noop(0, 1))); }), "attempt to add with overflow");
  EXPECT_TRUE(full.empty());
  // Here the counter is low and the stored key is the limit: one past it does not fit in 64 bits.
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
  // The list only selects: naming 2 before 5 does not reorder the group, and 7, which it does not
  // hold, is passed over.
  group.retain({O(2), O(5), O(7)});
  std::vector<std::string> names;
  for (const auto& [index, op] : group.operators()) names.push_back(op.name);
  EXPECT_EQ(names, (std::vector<std::string>{"five", "two"}));
  EXPECT_FALSE(group.contains(O(9)));
  EXPECT_EQ(group.next_operator_index(), O(0));
  // Operator 9 is gone, so the largest key left is 5 and the new index is 6. Had the retain moved
  // the counter past the dropped key, it would be 10.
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
      // Keys fall from 30 to 8 as positions rise, so that mixing up the two shows.
      entries.emplace_back(O(30 - 2 * i), op(noop(i, i + 1), std::to_string(30 - 2 * i)));
    }
    OperatorGroup group = OperatorGroup::from_entries(std::move(entries), O(0));
    std::vector<char> keep;
    std::vector<std::string> expected;
    // For "000111111111" the keys 30, 28 and 26 go, the largest left is 24 and the insertion at
    // the end must give 25. With nothing left the counter is still 0, and so is the new index.
    std::uint64_t largest = 0;
    for (std::uint64_t i = 0; i < 12; ++i) {
      keep.push_back(pattern[i] == '1' ? 1 : 0);
      if (pattern[i] == '1') {
        expected.push_back(std::to_string(30 - 2 * i));
        largest = std::max(largest, 30 - 2 * i);
      }
    }
    // Takes one flag for each stored position, not for each index.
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

TEST(OperatorGroup, FarAndStridedIndicesLookUpThroughEditsCopiesAndReads) {
  // Keys far above the others go beside the group's index table: every one
  // must still be found after a removal in the middle, a copy, a stored-form
  // round trip and a retain.
  const std::vector<std::uint64_t> keys = {0, 7, std::uint64_t{1} << 20, 3, std::uint64_t{1} << 40,
                                           std::uint64_t{1} << 63, 8, 4096};
  std::vector<std::pair<OperatorIndex, Operator>> entries;
  for (std::uint64_t k : keys) entries.emplace_back(O(k), op(noop(0, 1), std::to_string(k)));
  OperatorGroup group = OperatorGroup::from_entries(std::move(entries), O(9));
  // Walks a group and checks on the way that looking up each index gives the very object the walk
  // stands on, by address, so a lookup that lands on a wrong slot or a copy shows at once.
  auto names = [](const OperatorGroup& g) {
    std::vector<std::string> out;
    for (const auto& [index, op] : g.operators()) {
      EXPECT_EQ(op.name, std::to_string(index.value));
      EXPECT_EQ(&g.operator_at(index), &op) << index.value;
    }
    for (const auto& [index, op] : g.operators()) out.push_back(op.name);
    return out;
  };
  EXPECT_EQ(names(group), (std::vector<std::string>{"0", "7", "1048576", "3", "1099511627776",
                                                    "9223372036854775808", "8", "4096"}));
  // This key sits third of eight, so the five operators behind it move up in the order, and each
  // of them, far keys included, must still be found.
  EXPECT_TRUE(group.remove(O(std::uint64_t{1} << 20)));
  EXPECT_FALSE(group.contains(O(std::uint64_t{1} << 20)));
  const std::vector<std::string> after_remove = {"0", "7", "3", "1099511627776", "9223372036854775808", "8", "4096"};
  EXPECT_EQ(names(group), after_remove);
  const OperatorGroup copy = group;
  EXPECT_EQ(names(copy), after_remove);
  // The text holds keys, operators and the counter but no index table, so reading has to set up
  // the lookups again.
  auto read = base::read_json<OperatorGroup>(base::parse_json(base::to_json(group))->root());
  ASSERT_TRUE(read);
  EXPECT_EQ(names(*read), after_remove);
  EXPECT_EQ(*read, group);
  group.retain({O(3), O(std::uint64_t{1} << 63), O(4096)});
  EXPECT_EQ(names(group), (std::vector<std::string>{"3", "9223372036854775808", "4096"}));
  EXPECT_FALSE(group.contains(O(0)));
  // The counter moves past the largest survivor.
  EXPECT_EQ(group.insert(op(noop(0, 1))), O((std::uint64_t{1} << 63) + 1));
}

TEST(OperatorGroup, InnerClassOperatorsFollowEveryEdit) {
  // What a scan of every operator's kind gives.
  auto scanned = [](const OperatorGroup& g) {
    std::vector<OperatorIndex> out;
    for (const auto& [index, op] : g.operators()) {
      if (kind_class(op.option.kind()) == KindClass::Inner) out.push_back(index);
    }
    return out;
  };
  auto sub = [] {
    kinds::SubGraph s;
    s.inputs = Ts({0});
    s.outputs = Ts({1});
    return op(std::move(s));
  };
  OperatorGroup group;
  for (std::uint64_t i = 0; i < 10; ++i) group.insert(i % 3 == 1 ? sub() : op(noop(i, i + 1)));
  EXPECT_EQ(group.inner_class_operators(), (std::vector<OperatorIndex>{O(1), O(4), O(7)}));
  // An operator handed out mutably may change its kind, either way.
  group.operator_at_mut(O(2)) = sub();
  group.operator_at_mut(O(4)) = op(noop(0, 1));
  // The assignments happen after operator_at_mut has returned, so the group cannot know the new
  // kinds at the time of the call. The answer given here must take the kinds as they are now.
  EXPECT_EQ(group.inner_class_operators(), scanned(group));
  EXPECT_EQ(group.inner_class_operators(), (std::vector<OperatorIndex>{O(1), O(2), O(7)}));
  EXPECT_TRUE(group.remove(O(1)));
  EXPECT_EQ(group.inner_class_operators(), (std::vector<OperatorIndex>{O(2), O(7)}));
  group.retain_positions({1, 1, 0, 1, 1, 1, 1, 1});  // drops 4
  EXPECT_EQ(group.inner_class_operators(), (std::vector<OperatorIndex>{O(2), O(7)}));
  group.retain({O(0), O(5), O(6), O(7), O(8), O(9)});
  EXPECT_EQ(group.inner_class_operators(), std::vector<OperatorIndex>{O(7)});
  // Ten insertions moved the counter to 10, and the removals since did not take it back.
  group.insert(sub());
  EXPECT_EQ(group.inner_class_operators(), (std::vector<OperatorIndex>{O(7), O(10)}));
  const OperatorGroup copy = group;
  EXPECT_EQ(copy.inner_class_operators(), scanned(group));
  auto read = base::read_json<OperatorGroup>(base::parse_json(base::to_json(group))->root());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->inner_class_operators(), scanned(group));
  std::vector<std::pair<OperatorIndex, Operator>> entries;
  entries.emplace_back(O(5), op(noop(0, 1)));
  entries.emplace_back(O(3), sub());
  entries.emplace_back(O(5), sub());  // replaces the first in its place
  // Key 5 comes twice: the second entry takes the first one's place, so 5 stays ahead of 3 and
  // counts with its new kind. The list follows stored order, not key order.
  EXPECT_EQ(OperatorGroup::from_entries(std::move(entries), O(6)).inner_class_operators(),
            (std::vector<OperatorIndex>{O(5), O(3)}));
}

TEST(OperatorGroup, DrainTakesEveryOperatorInOrder) {
  // More operators than one storage block, with a removal and a far key.
  auto filled = [] {
    OperatorGroup group;
    for (std::uint64_t i = 0; i < 150; ++i) group.insert(op(noop(i, i + 1), std::to_string(i)));
    group.remove(O(20));
    return group;
  };
  OperatorGroup group = filled();
  std::vector<std::uint64_t> taken;
  group.drain([&](OperatorIndex index, Operator&& op) {
    EXPECT_EQ(op.name, std::to_string(index.value));
    Operator moved = std::move(op);
    taken.push_back(index.value);
  });
  ASSERT_EQ(taken.size(), 149u);
  EXPECT_EQ(taken[19], 19u);
  // The walk steps from 19 to 21, as 20 was removed; 150 - 1 = 149 operators are handed over.
  EXPECT_EQ(taken[20], 21u);
  EXPECT_EQ(taken.back(), 149u);
  EXPECT_TRUE(group.empty());
  EXPECT_FALSE(group.contains(O(0)));
  EXPECT_EQ(group.insert(op(noop(0, 1))), O(150));
  EXPECT_EQ(group.size(), 1u);

  // A taker that aborts midway leaves the group empty and usable.
  OperatorGroup aborted = filled();
  std::size_t seen = 0;
  EXPECT_EQ(npu::testing::panic_message([&] {
              aborted.drain([&](OperatorIndex, Operator&&) {
                // The hundredth call aborts, with 49 of the 149 operators not yet handed over.
                // Those must go too: a group left half drained could still hold operators that
                // were already moved from.
                if (++seen == 100) base::panic("stop");
              });
            }),
            "stop");
  EXPECT_TRUE(aborted.empty());
  EXPECT_EQ(aborted.insert(op(noop(0, 1))), O(150));
}

TEST(Graph, EmptyGraphFindsNothing) {
  Graph g;
  EXPECT_EQ(g.producer(T(0)), std::nullopt);
  EXPECT_TRUE(g.consumers(T(0)).empty());
  EXPECT_TRUE(g.all_outputs().empty());
  EXPECT_FALSE(g.checkpointed());
  EXPECT_EQ(g.operators.next_operator_index(), O(0));
  EXPECT_FALSE(g.logger.snapshot().enabled);
  // A missing producer or consumer is a normal answer, given as nullopt or an empty list; a
  // missing operator aborts.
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
  // The last checkpoint is the newest. It has a producer for tensor 7, so 4 hides 2, but no
  // consumer entry, so that lookup falls through to the older one.
  g.checkpoints = {older, newer};
  EXPECT_TRUE(g.checkpointed());
  EXPECT_EQ(g.producer(T(7)), O(4));
  EXPECT_EQ(g.consumers(T(7)), std::vector<OperatorIndex>{O(5)});
  g.producer_map[T(7)] = O(9);
  // An empty list is still an entry: it says that tensor 7 has no consumer now, and hides the
  // checkpoint's operator 5. Without the key, the lookup would find 5 again.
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
  // Only the keys are sorted when printed; the consumer list keeps its own order, 1 before 0.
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

// The list's membership answers against a scan of its entries, for every
// tensor of `universe`.
void expect_counts_match(const IndexedTensorList& list, const std::vector<tensor::TensorIndex>& universe,
                         const std::string& where) {
  for (tensor::TensorIndex t : universe) {
    // The scan is slow but cannot be out of date, which makes it the measure for both answers.
    const auto scanned = static_cast<std::size_t>(std::count(list.begin(), list.end(), t));
    ASSERT_EQ(list.count(t), scanned) << where << ", tensor " << t.value;
    ASSERT_EQ(list.contains(t), scanned != 0) << where << ", tensor " << t.value;
  }
}

TEST(IndexedTensorList, MembershipFollowsEveryEdit) {
  // Random edits of a list against a plain vector: appends, removals of
  // present and absent tensors, assignments, clearing, taking, copies and
  // moves, reservations (a short list's reservation past the scanned length
  // counts it early), on lists that stay short (scanned) and lists that grow long
  // (counted), over dense keys and keys too far apart for the table's array.
  struct Case {
    // Appends stop at this length, and assigned lists do not pass it.
    std::size_t longest;
    // Distance between neighbouring tensor numbers; 2^40 spreads the 32 keys of that case far
    // beyond a dense array.
    std::uint64_t stride;
  };
  const Case cases[] = {{10, 1}, {60, 1}, {60, std::uint64_t{1} << 40}, {200, 3}};
  for (const Case& c : cases) {
    // The seed depends on the case alone, so a failing step comes back in the next run.
    std::mt19937_64 rng(c.longest * 7 + c.stride);
    // The distribution includes both ends, hence the - 1; `below` must be at least 1, or it would
    // wrap.
    auto pick = [&](std::uint64_t below) { return std::uniform_int_distribution<std::uint64_t>(0, below - 1)(rng); };
    // Fewer distinct tensors than entries: lists repeat tensors.
    std::vector<tensor::TensorIndex> universe;
    for (std::uint64_t i = 0; i <= c.longest / 2 + 1; ++i) universe.push_back(T(i * c.stride));
    auto any = [&] { return universe[pick(universe.size())]; };
    IndexedTensorList list;
    std::vector<tensor::TensorIndex> model;
    for (int step = 0; step < 2000; ++step) {
      // Of the 21 values, 11 append and 6 erase, so lists tend to grow towards their limit; one
      // each is left for assigning, emptying, reserving, and copying or moving. A reservation must
      // change no entry, so the model is left alone there.
      const std::uint64_t edit = pick(21);
      if (edit < 11) {
        if (model.size() < c.longest) {
          const tensor::TensorIndex t = any();
          list.push_back(t);
          model.push_back(t);
        }
      } else if (edit < 17) {
        const tensor::TensorIndex t = any();
        auto it = std::find(model.begin(), model.end(), t);
        ASSERT_EQ(list.erase_first(t), it != model.end());
        if (it != model.end()) model.erase(it);
      } else if (edit == 17) {
        std::vector<tensor::TensorIndex> fresh;
        for (std::uint64_t i = pick(c.longest + 1); i > 0; --i) fresh.push_back(any());
        list = fresh;
        model = fresh;
      } else if (edit == 18) {
        // One in four takes, another one in four (3/4 * 1/3) clears and the rest do nothing, which
        // gives long lists time to build up.
        if (pick(4) == 0) {
          ASSERT_EQ(list.take(), model);
          model.clear();
        } else if (pick(3) == 0) {
          list.clear();
          model.clear();
        }
      } else if (edit == 19) {
        // The keys named may be above or below the reserved range.
        list.reserve_more(pick(c.longest + 1), pick(2) == 0 ? universe.back().value + 1 : pick(8));
      } else {
        // Edits go on in a copy or in the target of a move; the source must
        // be left whole (copy) or empty (move).
        IndexedTensorList copy = list;
        expect_counts_match(list, universe, "after copying");
        if (pick(2) == 0) {
          list = std::move(copy);
        } else {
          // The moved-from list is checked before it is filled again: its counts must be gone
          // along with its entries, or it would report tensors it no longer holds.
          IndexedTensorList moved(std::move(list));
          EXPECT_TRUE(list.empty());
          expect_counts_match(list, universe, "moved from");
          list = moved;
        }
      }
      ASSERT_EQ(list, model) << "step " << step;
      expect_counts_match(list, universe, "stride " + std::to_string(c.stride) + ", step " + std::to_string(step));
      // A failed ASSERT inside expect_counts_match only leaves that helper, so the test has to ask
      // here in order to stop.
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace npu::ir
