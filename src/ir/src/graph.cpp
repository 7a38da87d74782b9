#include "npu/ir/graph.hpp"
#include "graph_internal.hpp"

#include <algorithm>
#include <limits>

#include "npu/base/checked.hpp"
#include "npu/base/growth.hpp"
#include "npu/base/panic.hpp"

namespace npu::ir {

namespace {

// A hash map in ascending key order: text never shows hash order.
template <class Map>
void debug_sorted_map(base::DebugFormatter& f, const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  base::DebugMap m(f);
  for (const auto* entry : entries) m.entry(entry->first, entry->second);
  m.finish();
}

using detail::missing_key;

}  // namespace

// -- OperatorGroup ------------------------------------------------------------

std::size_t OperatorIndexRunHash::operator()(OperatorIndex index) const noexcept {
  std::uint64_t run = index.value >> 3;
  run = (run ^ (run >> 30)) * 0xbf58476d1ce4e5b9ULL;
  run = (run ^ (run >> 27)) * 0x94d049bb133111ebULL;
  run ^= run >> 31;
  return static_cast<std::size_t>(run + (index.value & 7));
}

OperatorGroup::OperatorGroup() { operators_.max_load_factor(kOperatorMapMaxLoad); }

OperatorGroup OperatorGroup::from_entries(std::vector<std::pair<OperatorIndex, Operator>> entries,
                                          OperatorIndex next) {
  OperatorGroup group;
  group.next_ = next;
  group.operators_.reserve(entries.size());
  for (auto& [index, op] : entries) {
    group.operators_.insert_or_assign(index, std::move(op));
    if (!group.largest_key_ || index.value > *group.largest_key_) group.largest_key_ = index.value;
  }
  return group;
}

void OperatorGroup::reserve(std::size_t n) {
  const std::size_t capacity = operators_.values_container().capacity();
  if (n <= capacity) return;
  operators_.reserve(base::grown_capacity(n, capacity, operators_.max_size()));
}

OperatorIndex OperatorGroup::insert(Operator op) {
  // A counter at or below a stored key would replace that operator: move it
  // past the largest key first.
  if (largest_key_ && next_.value <= *largest_key_) {
    next_.value = base::strict_add(*largest_key_, std::uint64_t{1});
  }
  OperatorIndex index = next_;
  next_.value = base::strict_add(next_.value, std::uint64_t{1});
  operators_.insert_or_assign(index, std::move(op));
  if (!largest_key_ || index.value > *largest_key_) largest_key_ = index.value;
  return index;
}

const Operator& OperatorGroup::operator_at(OperatorIndex index) const {
  auto it = operators_.find(index);
  if (it == operators_.end()) missing_key();
  return it->second;
}

Operator& OperatorGroup::operator_at_mut(OperatorIndex index) {
  auto it = operators_.find(index);
  if (it == operators_.end()) missing_key();
  return it.value();
}

bool OperatorGroup::remove(OperatorIndex index) { return operators_.erase(index) > 0; }

void OperatorGroup::retain(const std::unordered_set<OperatorIndex, OperatorIndexHash>& keep) {
  OperatorMap kept;
  kept.max_load_factor(kOperatorMapMaxLoad);
  kept.reserve(std::min(keep.size(), operators_.size()));
  std::optional<std::uint64_t> largest;
  for (auto it = operators_.begin(); it != operators_.end(); ++it) {
    if (!keep.contains(it->first)) continue;
    if (!largest || it->first.value > *largest) largest = it->first.value;
    kept.emplace(it->first, std::move(it.value()));
  }
  operators_ = std::move(kept);
  largest_key_ = largest;
}

void OperatorGroup::retain_positions(const std::vector<char>& keep) {
  auto kept = [&](std::size_t at) { return at < keep.size() && keep[at] != 0; };
  // The dropped runs of positions [begin, end), and what erasing them in
  // place, the last first, costs: each survivor moves once per run before it.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t survivors = 0;
  std::size_t shifts = 0;
  std::optional<std::uint64_t> largest;
  const std::size_t n = operators_.size();
  for (std::size_t at = 0; at < n; ++at) {
    if (kept(at)) {
      const std::uint64_t key = operators_.nth(at)->first.value;
      if (!largest || key > *largest) largest = key;
      ++survivors;
      shifts += runs.size();
    } else if (!runs.empty() && runs.back().second == at) {
      runs.back().second = at + 1;
    } else {
      runs.emplace_back(at, at + 1);
    }
  }
  if (runs.empty()) return;
  largest_key_ = largest;
  // A few runs are erased in place (each erase is one pass over the buckets)
  // when that moves no more operators than a rebuild; else the survivors move
  // into a fresh map, once each.
  constexpr std::size_t kInPlaceRuns = 8;
  if (runs.size() <= kInPlaceRuns && shifts <= survivors) {
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
      operators_.erase(operators_.nth(run->first), operators_.nth(run->second));
    }
    return;
  }
  OperatorMap rebuilt;
  rebuilt.max_load_factor(kOperatorMapMaxLoad);
  rebuilt.reserve(survivors);
  std::size_t at = 0;
  for (auto it = operators_.begin(); it != operators_.end(); ++it, ++at) {
    if (kept(at)) rebuilt.emplace(it->first, std::move(it.value()));
  }
  operators_ = std::move(rebuilt);
}

bool operator==(const OperatorGroup& a, const OperatorGroup& b) {
  if (a.next_ != b.next_ || a.operators_.size() != b.operators_.size()) return false;
  return std::equal(a.operators_.begin(), a.operators_.end(), b.operators_.begin(),
                    [](const auto& x, const auto& y) { return x.first == y.first && x.second == y.second; });
}

void npu_debug(base::DebugFormatter& f, const OperatorGroup& group) {
  base::DebugStruct s(f, "OperatorGroup");
  s.field("operators", group.operators_);
  s.field("next_operator_index", group.next_);
  s.finish();
}

ProducerMap build_producer_map(const OperatorGroup& group) {
  // In a group whose indices ascend in its order (the usual one), the last
  // writer in order has the highest index: one pass, no sort.
  {
    ProducerMap map;
    map.reserve(group.size());
    std::optional<OperatorIndex> previous;
    bool ascending = true;
    for (const auto& [index, op] : group.operators()) {
      if (previous && !(*previous < index)) {
        ascending = false;
        break;
      }
      previous = index;
      op.option.for_each_output([&](tensor::TensorIndex t) { map.insert_or_assign(t, index); });
    }
    if (ascending) return map;
  }
  std::vector<std::pair<OperatorIndex, const Operator*>> entries;
  entries.reserve(group.size());
  for (const auto& [index, op] : group.operators()) entries.emplace_back(index, &op);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ProducerMap map;
  map.reserve(entries.size());
  for (const auto& [index, op] : entries) {
    op->option.for_each_output([&](tensor::TensorIndex t) { map.insert_or_assign(t, index); });
  }
  return map;
}

// -- Checkpoint and Graph -----------------------------------------------------

void npu_debug(base::DebugFormatter& f, const Checkpoint& c) {
  base::DebugStruct s(f, "Checkpoint");
  s.field("num_tensors", c.num_tensors);
  s.field("next_operator_index", c.next_operator_index);
  s.field("inputs", c.inputs);
  s.field("outputs", c.outputs);
  s.field("hidden_outputs", c.hidden_outputs);
  s.field_with("producer_map", [&](base::DebugFormatter& g) { debug_sorted_map(g, c.producer_map); });
  s.field_with("consumer_map", [&](base::DebugFormatter& g) { debug_sorted_map(g, c.consumer_map); });
  s.finish();
}

Graph::Graph() : logger(GraphLogger::new_disabled()) {}

namespace {

// The entry for `tensor` in the graph's own map, else in the checkpoints'
// from the newest to the oldest.
template <class Map>
const typename Map::mapped_type* find_layered(const Map& own, const std::vector<Checkpoint>& checkpoints,
                                              Map Checkpoint::*layer, tensor::TensorIndex tensor) {
  if (auto it = own.find(tensor); it != own.end()) return &it->second;
  for (auto c = checkpoints.rbegin(); c != checkpoints.rend(); ++c) {
    const Map& map = (*c).*layer;
    if (auto it = map.find(tensor); it != map.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

std::optional<OperatorIndex> Graph::producer(tensor::TensorIndex tensor) const {
  const OperatorIndex* found = find_layered(producer_map, checkpoints, &Checkpoint::producer_map, tensor);
  if (found == nullptr) return std::nullopt;
  return *found;
}

const ConsumerList* Graph::consumer_list(tensor::TensorIndex tensor) const {
  return find_layered(consumer_map, checkpoints, &Checkpoint::consumer_map, tensor);
}

std::vector<OperatorIndex> Graph::consumers(tensor::TensorIndex tensor) const {
  const auto* list = consumer_list(tensor);
  return list != nullptr ? std::vector<OperatorIndex>(list->begin(), list->end()) : std::vector<OperatorIndex>{};
}

std::optional<OperatorIndex> Graph::first_consumer(tensor::TensorIndex tensor) const {
  const auto* list = consumer_list(tensor);
  if (list == nullptr || list->empty()) return std::nullopt;
  return list->front();
}

std::vector<tensor::TensorIndex> Graph::all_outputs() const {
  std::vector<tensor::TensorIndex> out = outputs;
  out.insert(out.end(), hidden_outputs.begin(), hidden_outputs.end());
  return out;
}

bool operator==(const Graph& a, const Graph& b) {
  return a.tensors == b.tensors && a.inputs == b.inputs && a.outputs == b.outputs &&
         a.hidden_outputs == b.hidden_outputs && a.operators == b.operators && a.producer_map == b.producer_map &&
         a.consumer_map == b.consumer_map && a.checkpoints == b.checkpoints;
}

void npu_debug(base::DebugFormatter& f, const Graph& g) {
  base::DebugStruct s(f, "Graph");
  s.field("tensors", g.tensors);
  s.field("inputs", g.inputs);
  s.field("outputs", g.outputs);
  s.field("hidden_outputs", g.hidden_outputs);
  s.field("operators", g.operators);
  s.field("logger", g.logger);
  s.field_with("producer_map", [&](base::DebugFormatter& h) { debug_sorted_map(h, g.producer_map); });
  s.field_with("consumer_map", [&](base::DebugFormatter& h) { debug_sorted_map(h, g.consumer_map); });
  s.field("checkpoints", g.checkpoints);
  s.finish();
}

}  // namespace npu::ir
