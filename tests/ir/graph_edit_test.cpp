// Registration, activation, hidden outputs, pruning and merging.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <unordered_set>

#include "fixture.hpp"
#include "npu/testing/panic.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using npu::testing::panic_message;

tensor::TensorLike plain_f32(std::vector<std::uint64_t> sizes) {
  return *tensor::TensorLike::make(std::move(sizes), element::ElementType::plain(element::ElementKind::Float32),
                                   tensor::Buffer::empty());
}

// A graph of tensors 0..count-1 with the interface and no operators.
Graph with_tensors(std::uint64_t count, std::vector<tensor::TensorIndex> inputs,
                   std::vector<tensor::TensorIndex> outputs) {
  Graph g;
  for (std::uint64_t i = 0; i < count; ++i) g.tensors.insert(T(i), plain_f32({2}));
  g.inputs = std::move(inputs);
  g.outputs = std::move(outputs);
  return g;
}

TEST(GraphEdit, RegistrationActivatesWhatTheOutputsNeed) {
  // 0 -> A -> 1 (output); 0 -> B -> 2 (unused); 1 is also read by C -> 0,
  // whose only output is a graph input (and closes a cycle with A).
  Graph g = with_tensors(3, Ts({0}), Ts({1}));
  OperatorIndex a = add(g, noop(0, 1));
  OperatorIndex b = add(g, noop(0, 2));
  OperatorIndex c = add(g, noop(1, 0));
  EXPECT_EQ(g.consumers(T(0)), std::vector<OperatorIndex>{a});
  EXPECT_TRUE(g.consumers(T(1)).empty());
  EXPECT_EQ(g.producer(T(2)), b);
  EXPECT_EQ(g.producer(T(0)), c);
  EXPECT_TRUE(g.is_valid_operator(a));
  EXPECT_FALSE(g.is_valid_operator(b));
  EXPECT_FALSE(g.is_valid_operator(c));
  EXPECT_EQ(g.reachable_operators(), std::vector<OperatorIndex>{a});
  EXPECT_EQ(g.validate().error().message(), "graph should be acyclic");
}

TEST(GraphEdit, ANewProducerReplacesTheOldOne) {
  // A writes 1 (output) and reads 0; B takes over 1.
  Graph g = with_tensors(3, Ts({0, 2}), Ts({1}));
  OperatorIndex a = add(g, noop(0, 1));
  ASSERT_EQ(g.consumers(T(0)), std::vector<OperatorIndex>{a});
  OperatorIndex b = add(g, noop(2, 1));
  EXPECT_EQ(g.producer(T(1)), b);
  EXPECT_TRUE(g.consumers(T(0)).empty());
  EXPECT_EQ(g.consumers(T(2)), std::vector<OperatorIndex>{b});
  EXPECT_FALSE(g.is_valid_operator(a));

  EXPECT_EQ(panic_message([&] { g.register_operator(b); }),
            "assertion `left != right` failed: Should use handle_operator_mutation() for mutated operator.\n"
            "  left: OperatorIndex(1)\n right: OperatorIndex(1)");
  EXPECT_EQ(panic_message([&] { g.register_operator(O(7)); }), "no entry found for key");
}

TEST(GraphEdit, DeactivationMovesTheLastConsumerIntoTheGap) {
  // A, B, C read 0 and write graph outputs 1, 2, 3; dropping output 1 and
  // deactivating A leaves [C, B].
  Graph g = with_tensors(4, Ts({0}), Ts({1, 2, 3}));
  OperatorIndex a = add(g, noop(0, 1));
  OperatorIndex b = add(g, noop(0, 2));
  OperatorIndex c = add(g, noop(0, 3));
  ASSERT_EQ(g.consumers(T(0)), (std::vector<OperatorIndex>{a, b, c}));
  g.deactivate_operator(a);
  EXPECT_EQ(g.consumers(T(0)), (std::vector<OperatorIndex>{c, b}));
  g.deactivate_operator(a);  // not listed any more: nothing changes
  EXPECT_EQ(g.consumers(T(0)), (std::vector<OperatorIndex>{c, b}));
}

TEST(GraphEdit, LongConsumerListsStayConsistent) {
  // One input read by many operators: the lists past the scan limit answer
  // through the position cache, also after removals from the middle.
  constexpr std::uint64_t n = 200;
  Graph g = with_tensors(n + 1, Ts({0}), {});
  for (std::uint64_t i = 1; i <= n; ++i) g.outputs.push_back(T(i));
  for (std::uint64_t i = 1; i <= n; ++i) add(g, noop(0, i));
  ASSERT_EQ(g.consumers(T(0)).size(), n);
  for (std::uint64_t i = 0; i < n; i += 3) g.deactivate_operator(O(i));
  std::vector<OperatorIndex> left = g.consumers(T(0));
  EXPECT_EQ(left.size(), n - (n + 2) / 3);
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(g.is_valid_operator(O(i)), i % 3 != 0) << i;
  for (std::uint64_t i = 0; i < n; i += 3) g.activate_operator(O(i));
  EXPECT_EQ(g.consumers(T(0)).size(), n);
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_TRUE(g.is_valid_operator(O(i))) << i;
}

TEST(GraphEdit, LongConsumerListsOfMergedAndOlderOperators) {
  // A fan-out merged into a graph that has operators already, so its
  // operators are numbered far from 0; then an older operator, numbered
  // below all of them, joins the same list and leaves it again.
  constexpr std::uint64_t n = 100;
  Graph g = with_tensors(n + 1, Ts({0}), {});
  for (std::uint64_t i = 1; i <= n; ++i) g.outputs.push_back(T(i));
  for (std::uint64_t i = 1; i <= n; ++i) add(g, noop(0, i));
  Graph other = with_tensors(n + 2, Ts({0}), {});
  add(other, noop(0, n + 1));  // its output is needed by nothing yet
  for (std::uint64_t i = 1; i <= n; ++i) other.outputs.push_back(T(i));
  for (std::uint64_t i = 1; i <= n; ++i) add(other, noop(0, i));
  const OperatorRenumbering renumbered = g.merge(std::move(other));
  const tensor::TensorIndex input = T(n + 1);
  const OperatorIndex older = renumbered.at(O(0));
  ASSERT_EQ(g.consumers(input).size(), n);
  EXPECT_FALSE(g.is_consumer(input, older));
  for (std::uint64_t i = 1; i <= n; i += 2) g.deactivate_operator(renumbered.at(O(i)));
  EXPECT_EQ(g.consumers(input).size(), n / 2);
  EXPECT_EQ(g.add_hidden_output(T(n + 1 + n + 1)), 0u);
  EXPECT_TRUE(g.is_consumer(input, older));
  for (std::uint64_t i = 1; i <= n; ++i) EXPECT_EQ(g.is_valid_operator(renumbered.at(O(i))), i % 2 == 0) << i;
  for (std::uint64_t i = 1; i <= n; i += 2) g.activate_operator(renumbered.at(O(i)));
  EXPECT_EQ(g.consumers(input).size(), n + 1);
  EXPECT_TRUE(g.validate().has_value());
  g.remove_hidden_output(T(n + 1 + n + 1));
  EXPECT_FALSE(g.is_consumer(input, older));
  EXPECT_FALSE(g.is_valid_operator(older));
  EXPECT_EQ(g.consumers(input).size(), n);
  EXPECT_TRUE(g.validate().has_value());
}

TEST(GraphEdit, HiddenOutputsActivateAndDeactivateChains) {
  // D: 0 -> 1, C: 1 -> 2; nothing is an output, so neither is valid.
  Graph g = with_tensors(3, Ts({0}), {});
  OperatorIndex d = add(g, noop(0, 1));
  OperatorIndex c = add(g, noop(1, 2));
  EXPECT_TRUE(g.consumers(T(1)).empty());
  EXPECT_EQ(g.add_hidden_output(T(2)), 0u);
  EXPECT_EQ(g.consumers(T(1)), std::vector<OperatorIndex>{c});
  EXPECT_EQ(g.consumers(T(0)), std::vector<OperatorIndex>{d});
  EXPECT_TRUE(g.validate().has_value());

  // Also an output: removing the hidden entry keeps the chain.
  g.outputs.push_back(T(2));
  g.remove_hidden_output(T(2));
  EXPECT_TRUE(g.hidden_outputs.empty());
  EXPECT_EQ(g.consumers(T(1)), std::vector<OperatorIndex>{c});
  g.outputs.clear();
  EXPECT_EQ(g.add_hidden_output(T(2)), 0u);
  g.remove_hidden_output(T(2));
  EXPECT_TRUE(g.consumers(T(1)).empty());
  EXPECT_TRUE(g.consumers(T(0)).empty());
  g.remove_hidden_output(T(2));  // absent: nothing happens
}

TEST(GraphEdit, WritesGoToTheCurrentLayer) {
  Graph g = with_tensors(3, Ts({0}), Ts({2}));
  Checkpoint older;
  older.consumer_map[T(0)] = {O(4)};
  g.checkpoints.push_back(older);
  OperatorIndex a = add(g, noop(0, 2));
  EXPECT_EQ(g.consumer_map.at(T(0)), (std::vector<OperatorIndex>{O(4), a}));
  EXPECT_EQ(g.checkpoints[0].consumer_map.at(T(0)), std::vector<OperatorIndex>{O(4)});
  EXPECT_EQ(panic_message([&] { (void)g.remove_dead_operators(); }), "assertion failed: !self.checkpointed()");
  EXPECT_EQ(panic_message([&] { (void)g.remove_unreferenced_tensors(); }),
            "assertion failed: !self.checkpointed()");
}

TEST(GraphEdit, PruningDropsDeadOperatorsAndTheirTensors) {
  // Chain 0 -> A -> 1 -> B -> 2 (output); dead branch 0 -> C -> 3 -> D -> 4;
  // tensor 5 is unreferenced.
  Graph g = with_tensors(6, Ts({0}), Ts({2}));
  add(g, noop(0, 1));
  add(g, noop(1, 2));
  add(g, noop(0, 3));
  add(g, noop(3, 4));
  EXPECT_EQ(g.remove_dead_operators(), 3u);
  EXPECT_EQ(g.operators.size(), 2u);
  EXPECT_EQ(g.tensors.size(), 3u);
  EXPECT_FALSE(g.producer(T(3)));
  EXPECT_EQ(g.operators.next_operator_index(), O(4));
  EXPECT_EQ(g.operators.insert(op(noop(2, 1))), O(4));

  // An output holding data is a constant: its producer and what only it
  // needed go, the tensor stays.
  Graph c = with_tensors(3, Ts({0}), Ts({2}));
  c.tensors.get_mut(T(2)).buffer = tensor::Buffer::from_vec(std::vector<std::uint8_t>(8, 1));
  add(c, noop(0, 1));
  add(c, noop(1, 2));
  EXPECT_EQ(c.remove_dead_operators(), 1u);
  EXPECT_TRUE(c.operators.empty());
  EXPECT_TRUE(c.tensors.contains(T(2)));
  EXPECT_TRUE(c.consumer_map.empty());
}

TEST(GraphEdit, PruningReachesInnerGraphs) {
  Graph inner = with_tensors(4, Ts({0}), Ts({1}));
  add(inner, noop(0, 1));
  add(inner, noop(0, 2));
  kinds::SubGraph sub;
  sub.inputs = Ts({0});
  sub.outputs = Ts({1});
  sub.inner = inner;
  Graph g = with_tensors(2, Ts({0}), Ts({1}));
  OperatorIndex s = add(g, std::move(sub));
  EXPECT_EQ(g.remove_dead_operators(), 0u);
  const auto& pruned = *g.operator_at(s).option.get_if<kinds::SubGraph>()->inner;
  EXPECT_EQ(pruned.operators.size(), 1u);
  EXPECT_EQ(pruned.tensors.size(), 2u);
}

// Pruning as its steps read, built from the group's set retain, the producer
// map builder, the consumer rebuild and the unreferenced-tensor sweep: the
// result the one-compaction pruning must give exactly.
std::uint64_t prune_by_steps(Graph& g) {
  std::vector<OperatorIndex> order;
  for (const auto& [index, op] : g.operators.operators()) order.push_back(index);
  for (OperatorIndex index : order) {
    for (Graph* inner : g.inner_graphs_mut(index)) (void)prune_by_steps(*inner);
  }
  std::unordered_set<OperatorIndex, OperatorIndexHash> dead(order.begin(), order.end());
  std::deque<tensor::TensorIndex> queue(g.outputs.begin(), g.outputs.end());
  queue.insert(queue.end(), g.hidden_outputs.begin(), g.hidden_outputs.end());
  while (!queue.empty()) {
    const tensor::TensorIndex t = queue.front();
    queue.pop_front();
    if (g.tensors.get(t).buffer.size() != 0) continue;
    if (std::find(g.inputs.begin(), g.inputs.end(), t) != g.inputs.end()) continue;
    auto p = g.producer(t);
    if (!p || dead.erase(*p) == 0) continue;
    for (tensor::TensorIndex i : g.operator_at(*p).option.inputs()) queue.push_back(i);
  }
  if (!dead.empty()) {
    std::unordered_set<OperatorIndex, OperatorIndexHash> keep;
    for (OperatorIndex index : order) {
      if (!dead.contains(index)) keep.insert(index);
    }
    g.operators.retain(keep);
    g.producer_map = build_producer_map(g.operators);
    g.rebuild_consumer_map();
  }
  return g.remove_unreferenced_tensors();
}

// A random graph over `count` tensors numbered `stride` apart: chains,
// fan-ins, tensors written twice, cycles, graph inputs that an operator also
// writes, constants, hidden outputs, and subgraphs with dead operators of
// their own. `pad` more tensors above those, which no operator touches, are
// added to each of the three lists before the operators are registered; the
// same seed gives the same graph otherwise.
Graph random_graph(std::mt19937_64& rng, std::uint64_t count, std::uint64_t stride, int depth = 0,
                   std::uint64_t pad = 0) {
  auto pick = [&](std::uint64_t below) { return std::uniform_int_distribution<std::uint64_t>(0, below - 1)(rng); };
  auto tensor_at = [&](std::uint64_t i) { return T(i * stride); };
  Graph g;
  for (std::uint64_t i = 0; i < count; ++i) {
    tensor::TensorLike t = plain_f32({2});
    if (pick(8) == 0) t.buffer = tensor::Buffer::from_vec(std::vector<std::uint8_t>(8, 1));
    g.tensors.insert(tensor_at(i), std::move(t));
  }
  // Outputs mostly among the higher tensors, inputs among the lower.
  for (std::uint64_t i = 0; i < 1 + pick(3); ++i) g.inputs.push_back(tensor_at(pick(count / 2 + 1)));
  for (std::uint64_t i = 0; i < 1 + pick(3); ++i) g.outputs.push_back(tensor_at(count - 1 - pick(count / 2 + 1)));
  for (std::uint64_t i = 0; i < pick(3); ++i) g.hidden_outputs.push_back(tensor_at(pick(count)));
  for (std::uint64_t i = 0; i < 3 * pad; ++i) {
    g.tensors.insert(tensor_at(count + i), plain_f32({2}));
    IndexedTensorList& list = i % 3 == 0 ? g.inputs : i % 3 == 1 ? g.outputs : g.hidden_outputs;
    list.push_back(tensor_at(count + i));
  }
  // Every tensor but the first written once in ascending order, from lower
  // ones mostly (long live chains); then a quarter more writes anywhere.
  const std::uint64_t ops = count - 1 + count / 4;
  for (std::uint64_t k = 0; k < ops; ++k) {
    const std::uint64_t out = k + 1 < count ? k + 1 : pick(count);
    auto source = [&] { return out > 0 && pick(6) != 0 ? out - 1 - std::min(out - 1, pick(4)) : pick(count); };
    switch (pick(depth == 0 ? 5 : 3)) {
      case 0:
      case 1:
        add(g, kinds::Noop{tensor_at(source()), tensor_at(out)});
        break;
      case 2: {
        kinds::Einsum e;
        for (std::uint64_t i = 0; i < 1 + pick(3); ++i) e.inputs.push_back(tensor_at(source()));
        e.output = tensor_at(out);
        add(g, std::move(e));
        break;
      }
      default: {
        kinds::SubGraph sub;
        sub.inputs = {tensor_at(source())};
        // A second output written by another operator too: the highest
        // index of the survivors writing a tensor becomes its producer.
        sub.outputs = {tensor_at(out)};
        if (const std::uint64_t second = pick(count); second != out && pick(2) == 0) {
          sub.outputs.push_back(tensor_at(second));
        }
        *sub.inner = random_graph(rng, 3 + pick(5), 1, depth + 1);
        add(g, std::move(sub));
        break;
      }
    }
  }
  return g;
}

TEST(GraphEdit, PruningGivesWhatItsStepsGive) {
  struct Case {
    std::uint64_t tensors, stride;
  };
  // Dense indices, indices with holes, and indices too far apart for arrays.
  const Case cases[] = {{6, 1}, {30, 1}, {200, 1}, {40, 3}, {25, std::uint64_t{1} << 40}};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
      std::mt19937_64 rng(seed * 1000 + c.tensors);
      const Graph g = random_graph(rng, c.tensors, c.stride);
      Graph pruned = g, expected = g;
      const std::uint64_t dropped = pruned.remove_dead_operators();
      EXPECT_EQ(dropped, prune_by_steps(expected)) << c.tensors << " tensors, seed " << seed;
      EXPECT_TRUE(pruned == expected) << c.tensors << " tensors, seed " << seed << "\n"
                                      << base::debug_string(pruned) << "\n" << base::debug_string(expected);
    }
  }
}

// `padded` holds the tensors, operators and list entries of `plain` and
// more entries no operator touches: the two agree on every producer,
// consumer list and operator's validity; and each list of `padded` answers
// membership as a scan of its entries does.
void expect_padding_changes_nothing(const Graph& plain, const Graph& padded, const std::string& where) {
  ASSERT_EQ(plain.operators.size(), padded.operators.size()) << where;
  for (const auto& [index, op] : plain.operators.operators()) {
    ASSERT_EQ(plain.is_valid_operator(index), padded.is_valid_operator(index)) << where << ", operator " << index.value;
  }
  for (const auto& [t, tensor] : plain.tensors) {
    ASSERT_EQ(plain.producer(t), padded.producer(t)) << where << ", tensor " << t.value;
    ASSERT_EQ(plain.consumers(t), padded.consumers(t)) << where << ", tensor " << t.value;
  }
  for (const IndexedTensorList* list : {&padded.inputs, &padded.outputs, &padded.hidden_outputs}) {
    for (const auto& [t, tensor] : padded.tensors) {
      const auto scanned = static_cast<std::size_t>(std::count(list->begin(), list->end(), t));
      ASSERT_EQ(list->count(t), scanned) << where << ", tensor " << t.value;
      ASSERT_EQ(list->contains(t), scanned != 0) << where << ", tensor " << t.value;
    }
  }
}

TEST(GraphEdit, LongInterfaceListsGiveWhatShortOnesGive) {
  // The same random graphs with short lists and with lists long enough to
  // be looked up through their counts, through registration, hidden outputs
  // added and removed, a copy, the stored form read back, pruning and a
  // merge into another graph.
  struct Case {
    std::uint64_t tensors, stride;
  };
  const Case cases[] = {{30, 1}, {200, 1}, {25, std::uint64_t{1} << 40}};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 0; seed < 15; ++seed) {
      const std::string where = std::to_string(c.tensors) + " tensors, seed " + std::to_string(seed);
      std::mt19937_64 plain_rng(seed), padded_rng(seed), edit_rng(seed);
      Graph plain = random_graph(plain_rng, c.tensors, c.stride);
      Graph padded = random_graph(padded_rng, c.tensors, c.stride, 0, 20);
      expect_padding_changes_nothing(plain, padded, where + ", registered");
      auto pick = [&](std::uint64_t below) {
        return std::uniform_int_distribution<std::uint64_t>(0, below - 1)(edit_rng);
      };
      for (int k = 0; k < 12; ++k) {
        const tensor::TensorIndex t = T(pick(c.tensors) * c.stride);
        if (pick(2) == 0) {
          (void)plain.add_hidden_output(t);
          (void)padded.add_hidden_output(t);
        } else {
          plain.remove_hidden_output(t);
          padded.remove_hidden_output(t);
        }
        expect_padding_changes_nothing(plain, padded, where + ", hidden output " + std::to_string(t.value));
      }
      Graph copy = padded;
      expect_padding_changes_nothing(plain, copy, where + ", copied");
      Graph read_plain = Graph::from_serialized(Graph(plain).to_serialized());
      Graph read_padded = Graph::from_serialized(std::move(copy).to_serialized());
      expect_padding_changes_nothing(read_plain, read_padded, where + ", read back");
      EXPECT_EQ(read_plain.remove_dead_operators(), read_padded.remove_dead_operators()) << where;
      expect_padding_changes_nothing(read_plain, read_padded, where + ", pruned");
      // The padding sits above the other graph's tensors, so both merges
      // give its tensors the same new indices.
      std::mt19937_64 into_rng(seed + 100);
      Graph into_plain = random_graph(into_rng, c.tensors, c.stride);
      Graph into_padded = into_plain;
      (void)into_plain.merge(std::move(read_plain));
      (void)into_padded.merge(std::move(read_padded));
      expect_padding_changes_nothing(into_plain, into_padded, where + ", merged");
      if (HasFatalFailure()) return;
    }
  }
}

TEST(GraphEdit, PruningAbortsOnAMissingTensorItReaches) {
  // 0 -> A -> 1 -> B -> 2 (output), with tensor 1 missing; 3 -> C -> 4 is
  // dead and its missing input is never reached.
  Graph g = with_tensors(5, Ts({0}), Ts({2}));
  add(g, noop(0, 1));
  add(g, noop(1, 2));
  add(g, noop(3, 4));
  g.tensors.remove(T(3));
  Graph unreached = g;
  EXPECT_EQ(unreached.remove_dead_operators(), 1u);
  EXPECT_EQ(unreached.operators.size(), 2u);
  Graph no_input = g;
  g.tensors.remove(T(1));
  EXPECT_EQ(panic_message([&] { (void)g.remove_dead_operators(); }), "no tensor exists for 1");
  // A reached tensor with no producer (here the graph input) is looked up too.
  no_input.tensors.remove(T(0));
  EXPECT_EQ(panic_message([&] { (void)no_input.remove_dead_operators(); }), "no tensor exists for 0");
}

// A merge as its steps give it: the other graph's tensors in ascending order
// under fresh indices from the top of this graph's range, its interface
// renumbered, then each of its operators renumbered, inserted and
// registered in order; old operator index -> new one.
std::vector<std::pair<OperatorIndex, OperatorIndex>> merge_by_steps(Graph& into, const Graph& other) {
  std::map<std::uint64_t, std::uint64_t> renumbered;
  std::uint64_t next = into.tensors.empty() ? 0 : std::prev(into.tensors.end()).index().value + 1;
  for (const auto& [index, tensor] : other.tensors) {
    into.tensors.insert(T(next), tensor);
    renumbered[index.value] = next++;
  }
  auto map = [&](tensor::TensorIndex t) { return T(renumbered.at(t.value)); };
  for (tensor::TensorIndex t : other.inputs) into.inputs.push_back(map(t));
  for (tensor::TensorIndex t : other.outputs) into.outputs.push_back(map(t));
  for (tensor::TensorIndex t : other.hidden_outputs) into.hidden_outputs.push_back(map(t));
  std::vector<std::pair<OperatorIndex, OperatorIndex>> operators;
  for (const auto& [old, original] : other.operators.operators()) {
    Operator copy = original;
    std::vector<TensorSlot<true>> slots;
    copy.option.for_each_input_slot([&](TensorSlot<true> slot) { slots.push_back(slot); });
    copy.option.for_each_output_slot([&](TensorSlot<true> slot) { slots.push_back(slot); });
    std::vector<tensor::TensorIndex> values;
    for (const auto& slot : slots) values.push_back(slot.get());
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].set(map(values[i]));
    const OperatorIndex index = into.operators.insert(std::move(copy));
    into.register_operator(index);
    operators.emplace_back(old, index);
  }
  return operators;
}

void expect_merge_gives_its_steps(Graph into, Graph other, const std::string& where) {
  Graph expected = into;
  const auto expected_operators = merge_by_steps(expected, other);
  const OperatorRenumbering renumbered = into.merge(std::move(other));
  EXPECT_TRUE(into == expected) << where;
  ASSERT_EQ(renumbered.size(), expected_operators.size()) << where;
  for (const auto& [old, index] : expected_operators) EXPECT_EQ(renumbered.at(old), index) << where;
}

TEST(GraphEdit, MergeGivesWhatItsStepsGive) {
  // Random graphs (long live chains, tensors written twice, inner graphs)
  // merged into random graphs, with dense indices, indices with holes and
  // indices too far apart for arrays; the producer and consumer indexes,
  // the consumer lists' order included, are those of registering the
  // renumbered operators one by one.
  struct Case {
    std::uint64_t tensors, stride;
  };
  const Case cases[] = {{6, 1}, {30, 1}, {200, 1}, {40, 3}, {25, std::uint64_t{1} << 40}};
  for (const Case& c : cases) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
      const std::string where = std::to_string(c.tensors) + " tensors, stride " + std::to_string(c.stride) +
                                ", seed " + std::to_string(seed);
      std::mt19937_64 into_rng(seed), other_rng(seed + 1000);
      Graph into = random_graph(into_rng, c.tensors, 1);
      Graph other = random_graph(other_rng, c.tensors, c.stride);
      expect_merge_gives_its_steps(into, other, where);
      expect_merge_gives_its_steps(Graph(), other, where + ", into an empty graph");
      if (HasFatalFailure()) return;
    }
  }
  // A chain merged into a graph whose checkpoint names a producer for an
  // index the merge hands out again: activation walks into this graph's own
  // operator there.
  Graph into = with_tensors(3, Ts({0}), Ts({2}));
  add(into, noop(0, 2));
  add(into, noop(0, 1));
  Checkpoint older;
  older.producer_map[T(3)] = O(1);
  into.checkpoints.push_back(older);
  Graph chain = with_tensors(4, Ts({}), Ts({3}));
  for (std::uint64_t i = 0; i < 3; ++i) add(chain, noop(i, i + 1));
  expect_merge_gives_its_steps(into, chain, "checkpointed");
}

TEST(GraphEdit, MergeRenumbersTensorsAndOperators) {
  Graph g = with_tensors(5, Ts({0}), Ts({4}));
  add(g, noop(0, 4));
  Graph other = with_tensors(2, Ts({0}), Ts({1}));
  add(other, noop(0, 1));
  other.hidden_outputs = Ts({1});
  OperatorRenumbering renumbered = g.merge(std::move(other));
  EXPECT_EQ(g.inputs, Ts({0, 5}));
  EXPECT_EQ(g.outputs, Ts({4, 6}));
  EXPECT_EQ(g.hidden_outputs, Ts({6}));
  ASSERT_EQ(renumbered.size(), 1u);
  EXPECT_EQ(renumbered.at(O(0)), O(1));
  EXPECT_EQ(g.operator_at(O(1)).option, OperatorOption(noop(5, 6)));
  EXPECT_EQ(g.consumers(T(5)), std::vector<OperatorIndex>{O(1)});
  EXPECT_TRUE(g.validate().has_value());

  Graph broken = with_tensors(1, Ts({0}), Ts({3}));
  EXPECT_EQ(panic_message([&] { (void)g.merge(broken); }), "no entry found for key");
}

TEST(GraphEdit, LongChainsUseWorklists) {
  // 100,000 operators in a row: build, validate, rebuild and prune without
  // recursion.
  constexpr std::uint64_t n = 100000;
  tensor::TensorMap tensors;
  std::vector<Operator> ops;
  for (std::uint64_t i = 0; i <= n; ++i) tensors.insert(T(i), plain_f32({2}));
  for (std::uint64_t i = 0; i < n; ++i) ops.push_back(op(noop(i, i + 1)));
  auto g = Graph::from_parts(std::move(tensors), Ts({0}), Ts({n}), std::move(ops));
  ASSERT_TRUE(g.has_value()) << g.error().long_text();
  EXPECT_EQ(g->reachable_operators().size(), n);
  g->rebuild_consumer_map();
  EXPECT_EQ(g->consumers(T(0)), std::vector<OperatorIndex>{O(0)});
  g->outputs = Ts({n / 2});
  EXPECT_EQ(g->remove_dead_operators(), n / 2);
  EXPECT_EQ(g->operators.size(), n / 2);
  EXPECT_TRUE(g->validate().has_value());
}

TEST(GraphQueries, DependencyGraphAndScratchpads) {
  // An operator reading the same tensor twice gets two edges.
  Graph g = with_tensors(4, Ts({0}), Ts({3}));
  add(g, noop(0, 1));
  kinds::RepeatedContraction rc;
  rc.inputs = Ts({1, 2, 1});
  rc.output = T(3);
  add(g, std::move(rc));
  OperatorDependencyGraph d = g.operator_graph();
  ASSERT_EQ(d.nodes, (std::vector<OperatorIndex>{O(0), O(1)}));
  ASSERT_EQ(d.edges.size(), 2u);
  EXPECT_EQ(d.edges[0].tensor, T(1));
  EXPECT_EQ(d.edges[0].position, 0u);
  EXPECT_EQ(d.edges[1].position, 2u);
  EXPECT_FALSE(d.has_cycle());
  EXPECT_FALSE(g.is_scratchpad_tensor(T(1)));
  EXPECT_TRUE(Graph().operator_graph().nodes.empty());
}

}  // namespace
}  // namespace npu::ir
