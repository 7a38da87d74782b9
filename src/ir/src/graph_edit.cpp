// Building and editing a graph: registration, activation and deactivation of
// operators, hidden outputs, the consumer index rebuild, pruning and merging.
// Every walk uses an explicit worklist: graphs are long chains too.
#include <algorithm>
#include <iterator>
#include <span>
#include <unordered_set>

#include "npu/base/check.hpp"
#include "npu/base/panic.hpp"
#include "graph_internal.hpp"
#include "npu/ir/graph.hpp"

namespace npu::ir {

namespace {

using tensor::TensorIndex;

// Lists up to this length are scanned; longer ones use the position cache.
constexpr std::size_t kScanLimit = 32;

using detail::missing_key;

// The position of `t` in the ascending `list`, or the list's size. Indices
// are mostly dense: the position `t` would have without holes is tried first.
std::size_t sorted_position(const std::vector<TensorIndex>& list, TensorIndex t) {
  if (list.empty() || t < list.front() || list.back() < t) return list.size();
  const std::uint64_t guess = t.value - list.front().value;
  if (guess < list.size() && list[guess] == t) return static_cast<std::size_t>(guess);
  auto it = std::lower_bound(list.begin(), list.end(), t);
  return it != list.end() && *it == t ? static_cast<std::size_t>(it - list.begin()) : list.size();
}

// A set of the tensors of one map: bits over the map's index range when
// that range is dense, else a hash set. Tensors outside the range are never
// marked.
class TensorMarks {
 public:
  explicit TensorMarks(const tensor::TensorMap& map) {
    if (map.empty()) return;
    first_ = map.begin()->first.value;
    const std::uint64_t span = std::prev(map.end())->first.value - first_;
    dense_ = span / 4 < map.size();
    if (dense_) bits_.assign(static_cast<std::size_t>(span) + 1, 0);
  }
  void mark(TensorIndex t) {
    if (!dense_) {
      sparse_.insert(t);
    } else if (t.value >= first_ && t.value - first_ < bits_.size()) {
      bits_[static_cast<std::size_t>(t.value - first_)] = 1;
    }
  }
  bool marked(TensorIndex t) const {
    if (!dense_) return sparse_.contains(t);
    return t.value >= first_ && t.value - first_ < bits_.size() && bits_[static_cast<std::size_t>(t.value - first_)] != 0;
  }

 private:
  std::uint64_t first_ = 0;
  bool dense_ = false;
  std::vector<char> bits_;
  std::unordered_set<TensorIndex, TensorIndexHash> sparse_;
};

using detail::key_end_after;

// The tensors of `g`'s own lists (inputs, outputs, hidden outputs) marked:
// the start of both unreferenced-tensor sweeps.
TensorMarks graph_list_marks(const Graph& g) {
  TensorMarks marks(g.tensors);
  for (const auto* list : {&g.inputs, &g.outputs, &g.hidden_outputs}) {
    for (TensorIndex t : *list) marks.mark(t);
  }
  return marks;
}

// The entry for `tensor` in the checkpoints, from the newest to the oldest.
template <class Map>
const typename Map::mapped_type* find_below(const std::vector<Checkpoint>& checkpoints, Map Checkpoint::*layer,
                                            TensorIndex tensor) {
  for (auto c = checkpoints.rbegin(); c != checkpoints.rend(); ++c) {
    const Map& map = (*c).*layer;
    if (auto it = map.find(tensor); it != map.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

// -- consumer lists -------------------------------------------------------------

std::optional<std::size_t> Graph::consumer_position(TensorIndex tensor, const ConsumerList& list,
                                                    OperatorIndex op) const {
  auto scan = [&]() -> std::optional<std::size_t> {
    auto it = std::find(list.begin(), list.end(), op);
    if (it == list.end()) return std::nullopt;
    return static_cast<std::size_t>(it - list.begin());
  };
  if (list.size() <= kScanLimit) return scan();
  ConsumerPositions& entry = consumer_positions_.entries[tensor];
  if (entry.list != &list || entry.size != list.size() || !(entry.back == list.back())) {
    entry.list = &list;
    entry.size = list.size();
    entry.back = list.back();
    entry.base = std::min_element(list.begin(), list.end())->value;
    entry.first.clear();
    entry.first.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) entry.first.emplace(entry.key(list[i]), i);
  }
  auto it = entry.first.find(entry.key(op));
  if (it == entry.first.end()) return std::nullopt;
  return it->second;
}

ConsumerList& Graph::own_consumers(TensorIndex tensor) {
  auto it = consumer_map.find(tensor);
  if (it != consumer_map.end()) return it->second;
  // The first write of this layer starts from the list the layers below hold.
  const ConsumerList* below = consumer_list(tensor);
  ConsumerList copy = below != nullptr ? *below : ConsumerList{};
  consumer_positions_.entries.erase(tensor);
  return consumer_map.emplace(tensor, std::move(copy)).first->second;
}

void Graph::append_consumer(TensorIndex tensor, OperatorIndex op) {
  ConsumerList& list = own_consumers(tensor);
  auto entry = consumer_positions_.entries.find(tensor);
  const bool tracked = entry != consumer_positions_.entries.end() && entry->second.list == &list &&
                       entry->second.size == list.size() && !list.empty() && entry->second.back == list.back();
  list.push_back(op);
  if (tracked) {
    entry->second.size = list.size();
    entry->second.back = op;
    entry->second.first.emplace(entry->second.key(op), list.size() - 1);
  } else if (entry != consumer_positions_.entries.end()) {
    consumer_positions_.entries.erase(entry);
  }
}

void Graph::remove_consumer_at(TensorIndex tensor, std::size_t position) {
  ConsumerList& list = own_consumers(tensor);
  auto entry = consumer_positions_.entries.find(tensor);
  const bool tracked = entry != consumer_positions_.entries.end() && entry->second.list == &list &&
                       entry->second.size == list.size() && !list.empty() && entry->second.back == list.back();
  const OperatorIndex removed = list[position];
  const OperatorIndex moved = list.back();
  list[position] = moved;
  list.pop_back();
  if (!tracked) {
    if (entry != consumer_positions_.entries.end()) consumer_positions_.entries.erase(entry);
    return;
  }
  ConsumerPositions& e = entry->second;
  auto first = e.first.find(e.key(removed));
  if (first == e.first.end() || first->second != position) {
    // The list named the operator twice: let the next lookup rebuild.
    consumer_positions_.entries.erase(entry);
    return;
  }
  e.first.erase(e.key(removed));
  if (position < list.size()) {
    auto m = e.first.find(e.key(moved));
    if (m != e.first.end() && m->second == list.size()) m->second = position;
  }
  e.size = list.size();
  if (list.empty()) {
    consumer_positions_.entries.erase(entry);
  } else {
    e.back = list.back();
  }
}

bool Graph::is_needed_output(TensorIndex tensor) const {
  if (inputs.contains(tensor)) return false;
  if (const auto* list = consumer_list(tensor); list != nullptr && !list->empty()) return true;
  return outputs.contains(tensor) || hidden_outputs.contains(tensor);
}

// -- registration, activation, deactivation --------------------------------------

namespace {

// The tensors of operator `n` as its option lists them (`first` is the
// option of the operator being registered or activated, already looked up).
auto option_tensors(const Graph& g, const OperatorOption& first) {
  return [&g, &first](OperatorIndex n, bool is_first, auto&& visit) {
    visit(is_first ? first : g.operator_at(n).option);
  };
}

// An operator's tensors listed apart from it, read as its option's are.
struct ListedTensors {
  std::span<const TensorIndex> inputs, outputs;
  template <class Visit>
  void for_each_input(Visit&& visit) const {
    for (TensorIndex t : inputs) visit(t);
  }
  template <class Visit>
  void for_each_output(Visit&& visit) const {
    for (TensorIndex t : outputs) visit(t);
  }
};

}  // namespace

void Graph::register_operator(OperatorIndex index) { register_operator(index, operator_at(index).option); }

void Graph::register_operator(OperatorIndex index, const OperatorOption& option) {
  register_with(index, option_tensors(*this, option));
}

template <class TensorsOf>
void Graph::register_with(OperatorIndex index, TensorsOf&& tensors_of) {
  // One table operation per output: the new producer goes in where the
  // earlier one is read.
  std::vector<OperatorIndex> earlier;
  tensors_of(index, true, [&](const auto& tensors) {
    tensors.for_each_output([&](TensorIndex o) {
      auto [it, inserted] = producer_map.try_emplace(o, index);
      if (!inserted) {
        earlier.push_back(it->second);
        it->second = index;
      } else if (const OperatorIndex* below = find_below(checkpoints, &Checkpoint::producer_map, o)) {
        earlier.push_back(*below);
      }
    });
  });
  activate_with(index, tensors_of);
  for (OperatorIndex p : earlier) {
    NPU_ASSERT_NE(p, index, "Should use handle_operator_mutation() for mutated operator.");
    deactivate_operator(p);
  }
}

void Graph::activate_operator(OperatorIndex index) { activate_operator(index, operator_at(index).option); }

void Graph::activate_operator(OperatorIndex index, const OperatorOption& first) {
  activate_with(index, option_tensors(*this, first));
}

template <class TensorsOf>
void Graph::activate_with(OperatorIndex index, TensorsOf&& tensors_of) {
  std::vector<OperatorIndex> work;
  OperatorIndex n = index;
  bool is_first = true;
  for (;;) {
    tensors_of(n, is_first, [&](const auto& tensors) {
      bool needed = false;
      tensors.for_each_output([&](TensorIndex o) { needed = needed || is_needed_output(o); });
      if (!needed) return;
      tensors.for_each_input([&](TensorIndex r) {
        if (checkpointed()) {
          const ConsumerList* list = consumer_list(r);
          if (list != nullptr && consumer_position(r, *list, n)) return;
          if (list == nullptr || list->empty()) {
            if (auto w = producer(r)) work.push_back(*w);
          }
          append_consumer(r, n);
          return;
        }
        // Without checkpoints the graph's own list is the only one: one
        // table operation finds or makes it.
        auto [it, inserted] = consumer_map.try_emplace(r);
        ConsumerList& list = it->second;
        if (inserted && !consumer_positions_.entries.empty()) consumer_positions_.entries.erase(r);
        if (!list.empty() && consumer_position(r, list, n)) return;
        if (list.empty()) {
          if (auto w = producer_map.find(r); w != producer_map.end()) work.push_back(w->second);
        }
        append_consumer(r, n);
      });
    });
    if (work.empty()) break;
    n = work.back();
    work.pop_back();
    is_first = false;
  }
}

void Graph::deactivate_operator(OperatorIndex index) {
  std::vector<OperatorIndex> work{index};
  while (!work.empty()) {
    const OperatorIndex p = work.back();
    work.pop_back();
    operator_at(p).option.for_each_input([&](TensorIndex f) {
      const ConsumerList* list = consumer_list(f);
      if (list == nullptr) return;
      auto position = consumer_position(f, *list, p);
      if (!position) return;
      remove_consumer_at(f, *position);
      if (consumer_map.at(f).empty() && !outputs.contains(f) && !hidden_outputs.contains(f)) {
        if (auto w = producer(f)) work.push_back(*w);
      }
    });
  }
}

std::size_t Graph::add_hidden_output(TensorIndex tensor) {
  hidden_outputs.push_back(tensor);
  if (auto p = producer(tensor)) activate_operator(*p);
  return hidden_outputs.size() - 1;
}

void Graph::remove_hidden_output(TensorIndex tensor) {
  if (!hidden_outputs.erase_first(tensor)) return;
  if (outputs.contains(tensor) || hidden_outputs.contains(tensor)) return;
  if (const auto* list = consumer_list(tensor); list != nullptr && !list->empty()) return;
  if (auto p = producer(tensor)) deactivate_operator(*p);
}

// -- rebuild, pruning, merging ------------------------------------------------------

namespace {

// The consumer index of `g` from scratch, by the backward walk over its
// producer map; `inputs_at(at)` lists the inputs of the operator at group
// position `at`, and no input is at or above `key_end`.
template <class InputsAt>
void rebuild_consumers(Graph& g, std::uint64_t key_end, InputsAt&& inputs_at) {
  const OperatorMap& group = g.operators.operators();
  std::vector<TensorIndex> stack = g.all_outputs();
  // Visited operators by their position in the group.
  std::vector<char> visited(group.size(), 0);
  // Rebuilt in place: the table keeps its memory.
  ConsumerMap& rebuilt = g.consumer_map;
  rebuilt.clear();
  // The walk meets the highest indices first: room for the keys it will
  // insert keeps them in the array (and a table that had it keeps its memory).
  rebuilt.reserve_keys(key_end, g.tensors.size());
  g.forget_consumer_positions();
  while (!stack.empty()) {
    const TensorIndex t = stack.back();
    stack.pop_back();
    auto found = g.producer_map.find(t);
    if (found == g.producer_map.end()) continue;
    const OperatorIndex p = found->second;
    const std::size_t at = group.position(p);
    if (at == OperatorMap::kNone) missing_key();
    if (visited[at] != 0) continue;
    visited[at] = 1;
    const auto& inputs = inputs_at(at);
    for (TensorIndex i : inputs) {
      if (!g.inputs.contains(i)) stack.push_back(i);
    }
    for (TensorIndex i : inputs) rebuilt[i].push_back(p);
  }
  g.forget_consumer_positions();
}

}  // namespace

void Graph::rebuild_consumer_map() {
  std::vector<TensorIndex> inputs;
  // The tensors' range: the walk's inputs are tensors of the map.
  const std::uint64_t key_end = tensors.empty() ? 0 : key_end_after(std::prev(tensors.end()).index());
  rebuild_consumers(*this, key_end, [&](std::size_t at) -> const std::vector<TensorIndex>& {
    inputs.clear();
    operators.operators().nth(at)->second.option.append_inputs(inputs);
    return inputs;
  });
}

std::uint64_t Graph::remove_dead_operators() {
  const OperatorMap& group = operators.operators();
  for (OperatorIndex index : operators.inner_class_operators()) {
    for (Graph* inner : inner_graphs_mut(index)) (void)inner->remove_dead_operators();
  }
  if (checkpointed()) base::panic("assertion failed: !self.checkpointed()");

  // The live operators in the order the walk finds them, each one's tensors
  // listed once as it is found (inputs, then outputs, in `listed`), so that
  // rebuilding the indexes and marking the tensors read these lists, not the
  // operators again; and by group position, the number each was found as.
  const std::size_t n = group.size();
  constexpr std::size_t kDead = SIZE_MAX;
  std::vector<std::size_t> found_at(n, kDead);
  struct Found {
    OperatorIndex index;
    std::size_t inputs = 0;   // where its inputs start in `listed`
    std::size_t outputs = 0;  // where its outputs start
  };
  std::vector<Found> found;
  found.reserve(n);
  std::vector<TensorIndex> listed;
  listed.reserve(2 * n);
  // One past the highest input listed: the keys of the rebuilt consumer index.
  std::uint64_t input_end = 0;
  // The walk's queue is the outputs, then the inputs of the operators in the
  // order they are found: the latter are read from `listed` where they stand.
  // The walk stops at a tensor holding data (a constant) or a graph input.
  // That is asked last, of a tensor whose producer is still to be found, so
  // the tensor's block is read only there: not for constants, graph inputs
  // read by many operators, or tensors met again.
  auto stops_at = [&](TensorIndex t, const tensor::TensorLike& tensor) {
    return tensor.buffer.size() != 0 || inputs.contains(t);
  };
  auto reach = [&](TensorIndex t) {
    // A tensor the map lacks aborts as the map's lookup does.
    const tensor::TensorLike* tensor = tensors.find(t);
    if (tensor == nullptr) tensor = &tensors.get(t);
    // Not checkpointed: the graph's own map is the only layer.
    auto p = producer_map.find(t);
    if (p == producer_map.end()) return;
    const OperatorIndex index = p->second;
    const std::size_t at = group.position(index);
    if (at == OperatorMap::kNone) {
      if (stops_at(t, *tensor)) return;
      missing_key();
    }
    if (found_at[at] != kDead || stops_at(t, *tensor)) return;
    found_at[at] = found.size();
    const OperatorOption& option = group.nth(at)->second.option;
    Found entry{index, listed.size(), 0};
    option.append_inputs(listed);
    entry.outputs = listed.size();
    for (std::size_t j = entry.inputs; j < entry.outputs; ++j) {
      input_end = std::max(input_end, key_end_after(listed[j]));
    }
    option.append_outputs(listed);
    found.push_back(entry);
  };
  for (TensorIndex t : outputs) reach(t);
  for (TensorIndex t : hidden_outputs) reach(t);
  for (std::size_t k = 0; k < found.size(); ++k) {
    for (std::size_t j = found[k].inputs; j < found[k].outputs; ++j) reach(listed[j]);
  }
  auto end_of = [&](std::size_t k) { return k + 1 < found.size() ? found[k + 1].inputs : listed.size(); };
  if (found.size() != n) {
    // The survivors write their outputs; the highest index wins a tensor
    // written twice, as `build_producer_map` gives. The old entries go
    // first, so the new ones take their memory.
    producer_map.clear();
    for (std::size_t k = 0; k < found.size(); ++k) {
      for (std::size_t j = found[k].outputs; j < end_of(k); ++j) {
        auto [it, inserted] = producer_map.try_emplace(listed[j], found[k].index);
        if (!inserted && it->second < found[k].index) it->second = found[k].index;
      }
    }
    rebuild_consumers(*this, input_end, [&](std::size_t at) {
      const Found& f = found[found_at[at]];
      return std::span<const TensorIndex>(listed.data() + f.inputs, f.outputs - f.inputs);
    });
    std::vector<char> live(n, 0);
    for (std::size_t at = 0; at < n; ++at) live[at] = found_at[at] != kDead ? 1 : 0;
    operators.retain_positions(live);
  }
  TensorMarks referenced = graph_list_marks(*this);
  for (TensorIndex t : listed) referenced.mark(t);
  if (found.size() == n) return drop_tensors_if([&](TensorIndex t) { return !referenced.marked(t); });
  // The indexes were rebuilt from the listed tensors, all of them marked: a
  // dropped tensor has no entry in them to erase.
  return tensors.remove_if([&](TensorIndex t, const tensor::TensorLike&) { return !referenced.marked(t); });
}

std::uint64_t Graph::remove_unreferenced_tensors() {
  if (checkpointed()) base::panic("assertion failed: !self.checkpointed()");
  TensorMarks referenced = graph_list_marks(*this);
  for (const auto& [index, op] : operators.operators()) {
    op.option.for_each_input([&](TensorIndex t) { referenced.mark(t); });
    op.option.for_each_output([&](TensorIndex t) { referenced.mark(t); });
  }
  return drop_tensors_if([&](TensorIndex t) { return !referenced.marked(t); });
}

std::uint64_t Graph::drop_tensors_if(base::FunctionRef<bool(TensorIndex)> drop) {
  // Erased in the walk: no lookup per dropped tensor.
  return tensors.remove_if([&](TensorIndex t, const tensor::TensorLike&) {
    if (!drop(t)) return false;
    producer_map.erase(t);
    consumer_map.erase(t);
    if (!consumer_positions_.entries.empty()) consumer_positions_.entries.erase(t);
    return true;
  });
}

OperatorRenumbering Graph::merge(Graph other) {
  // The tensors of `other` in ascending order take consecutive indices from
  // the top of this graph's range, so a tensor's new index is the first one
  // given plus its position among them. Where the other graph's indices have
  // no holes (the usual case), that position is the distance from its first
  // index, and no list of the old indices is made or read.
  const std::size_t count = other.tensors.size();
  const std::uint64_t old_first = count == 0 ? 0 : other.tensors.begin().index().value;
  const bool dense = count != 0 && std::prev(other.tensors.end()).index().value - old_first == count - 1;
  std::vector<TensorIndex> old_indices;
  const TensorIndex first_new =
      tensors.append_renumbered(std::move(other.tensors), dense ? nullptr : &old_indices).value_or(TensorIndex{});
  auto map = [&](TensorIndex t) {
    if (dense) {
      if (t.value < old_first || t.value - old_first >= count) missing_key();
      return TensorIndex{first_new.value + (t.value - old_first)};
    }
    const std::size_t at = sorted_position(old_indices, t);
    if (at == old_indices.size()) missing_key();
    return TensorIndex{first_new.value + at};
  };
  // Room for the other graph's entries under their new indices: the tables
  // do not grow while registering.
  const std::uint64_t new_end =
      first_new.value > UINT64_MAX - count ? UINT64_MAX : first_new.value + count;
  producer_map.reserve_keys(new_end, producer_map.size() + other.producer_map.size());
  consumer_map.reserve_keys(new_end, consumer_map.size() + other.consumer_map.size());
  inputs.reserve_more(other.inputs.size(), new_end);
  outputs.reserve_more(other.outputs.size(), new_end);
  hidden_outputs.reserve_more(other.hidden_outputs.size(), new_end);
  for (TensorIndex t : other.inputs) inputs.push_back(map(t));
  for (TensorIndex t : other.outputs) outputs.push_back(map(t));
  for (TensorIndex t : other.hidden_outputs) hidden_outputs.push_back(map(t));
  OperatorRenumbering operators_renumbered;
  const std::size_t op_count = other.operators.size();
  operators_renumbered.reserve(op_count);
  operators.reserve(operators.size() + op_count);
  std::vector<TensorSlot<true>> slots;
  std::vector<TensorIndex> old_values;
  // Each new operator's tensors, listed as it is renumbered: its inputs from
  // `starts[k]` to `starts[k] + input_counts[k]`, then its outputs to
  // `starts[k + 1]`. Registration reads these lists, not the operators
  // again: an activation walking back down a chain meets each operator
  // long after it was moved in, and its block is no longer in the cache.
  std::vector<TensorIndex> listed;
  listed.reserve(count + op_count);
  std::vector<std::size_t> starts{0};
  starts.reserve(op_count + 1);
  std::vector<std::size_t> input_counts;
  input_counts.reserve(op_count);
  // The new operators' indices are consecutive from the first one given.
  OperatorIndex first_op;
  // An operator met that this merge did not list (a producer found in a
  // checkpoint's layer) is read from the group.
  auto tensors_of = [&](OperatorIndex n, bool, auto&& visit) {
    const std::uint64_t k = n.value - first_op.value;
    if (n < first_op || k >= input_counts.size()) return visit(operator_at(n).option);
    const auto at = static_cast<std::size_t>(k);
    const TensorIndex* begin = listed.data() + starts[at];
    const std::size_t inputs = input_counts[at];
    visit(ListedTensors{{begin, inputs}, {begin + inputs, starts[at + 1] - starts[at] - inputs}});
  };
  // The other group's storage is freed as it is drained, so this group's
  // new entries take that memory instead of fresh pages.
  other.operators.drain([&](OperatorIndex old, Operator&& op) {
    // Renumbered where it stands, then moved once. All slots are read
    // before any is written: a field reached twice is renumbered once.
    slots.clear();
    old_values.clear();
    op.option.for_each_input_slot([&](TensorSlot<true> slot) { slots.push_back(slot); });
    const std::size_t inputs = slots.size();
    op.option.for_each_output_slot([&](TensorSlot<true> slot) { slots.push_back(slot); });
    for (const auto& slot : slots) old_values.push_back(slot.get());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const TensorIndex t = map(old_values[i]);
      slots[i].set(t);
      listed.push_back(t);
    }
    starts.push_back(listed.size());
    input_counts.push_back(inputs);
    // A new index goes in at the end of the group: no lookup.
    const OperatorIndex index = operators.insert(std::move(op));
    if (input_counts.size() == 1) first_op = index;
    register_with(index, tensors_of);
    operators_renumbered.emplace(old, index);
  });
  return operators_renumbered;
}

// -- construction --------------------------------------------------------------------

base::Result<Graph> Graph::from_parts(tensor::TensorMap tensors, std::vector<TensorIndex> inputs,
                                      std::vector<TensorIndex> outputs, std::vector<Operator> operators) {
  Graph g;
  g.tensors = std::move(tensors);
  g.inputs = std::move(inputs);
  g.outputs = std::move(outputs);
  // Every tensor has at most one producer and one consumer list: no rehash
  // while registering.
  g.producer_map.reserve(g.tensors.size());
  g.consumer_map.reserve(g.tensors.size());
  g.operators.reserve(operators.size());
  for (Operator& op : operators) {
    const OperatorIndex index = g.operators.insert(std::move(op));
    g.register_operator(index, g.operators.operators().back().second.option);
  }
  NPU_TRY(g.validate());
  return g;
}

}  // namespace npu::ir
