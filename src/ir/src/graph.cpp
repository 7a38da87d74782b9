/*
 * Implements the containers a graph is built from, and the lookups, comparison and dumps of the
 * graph itself. An operator group keeps its operators in insertion order with a parallel array of
 * one-byte notes, so a search for operators that may hold inner graphs can pass over the rest;
 * edits that move or drop entries must treat both alike. The group also remembers a floor under
 * its index counter, which insertion consults so that a new operator replaces no stored one.
 * Tensor lists are scanned while short and gain a table of counts once they grow. Graph lookups
 * try the graph's own maps first and then the checkpoints from newest to oldest, so a newer entry
 * hides an older one.
 */
#include "npu/ir/graph.hpp"
#include "graph_internal.hpp"

#include <algorithm>
#include <limits>

#include "npu/base/checked.hpp"
#include "npu/base/growth.hpp"
#include "npu/base/panic.hpp"
#include "npu/ir/kind_queries.hpp"

namespace npu::ir {

namespace {

// A hash map in ascending key order: text never shows hash order.
template <class Map>
void debug_sorted_map(base::DebugFormatter& f, const Map& map) {
  // Only addresses are sorted, so no key or value is copied. This needs a map whose iteration
  // yields references to its stored entries, since the addresses are used after the loop.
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

namespace {

// The result is a char because it is stored directly as a note: 1 for the inner class, 0
// otherwise.
char may_hold_graphs(const Operator& op) { return kind_class(op.option.kind()) == KindClass::Inner ? 1 : 0; }

// Compacts `notes` as a retain over the same positions does: the kept
// positions' notes move forward in order; on leaving, the notes past the
// kept ones go (also when the retain throws and drops the rest).
class NoteCompaction {
 public:
  explicit NoteCompaction(std::vector<char>& notes) : notes_(notes) {}
  NoteCompaction(const NoteCompaction&) = delete;
  NoteCompaction& operator=(const NoteCompaction&) = delete;
  // This only ever shortens the array: `keep` has written or appended a note for each position
  // counted in `kept_`, so the size is at least that.
  ~NoteCompaction() { notes_.resize(kept_); }
  // `at` ascends, and no kept position is past it: the note moves down.
  void keep(std::size_t at) {
    // A position without a note counts as 1, which costs a look at the operator later but hides
    // nothing. With notes {0, 1, 0} and positions 0 and 2 kept, the note of position 2 moves to
    // slot 1 and the destructor cuts the array to {0, 0}.
    const char note = at < notes_.size() ? notes_[at] : 1;
    if (kept_ < notes_.size()) {
      notes_[kept_] = note;
    } else {
      notes_.push_back(note);
    }
    ++kept_;
  }

 private:
  // The group's own array, edited in place, so it must outlive this object.
  std::vector<char>& notes_;
  // Positions kept so far, which is also the slot the next kept note goes to.
  std::size_t kept_ = 0;
};

}  // namespace

void OperatorGroup::note_kinds() {
  may_hold_graphs_.clear();
  may_hold_graphs_.reserve(operators_.size());
  for (const auto& [index, op] : operators_) may_hold_graphs_.push_back(may_hold_graphs(op));
}

// The notes may err only towards 1: a 0 skips the operator unread, while a 1 or a missing note is
// checked against the operator's present kind. The result follows the group's order.
std::vector<OperatorIndex> OperatorGroup::inner_class_operators() const {
  std::vector<OperatorIndex> found;
  const std::size_t n = operators_.size();
  for (std::size_t at = 0; at < n; ++at) {
    if (at < may_hold_graphs_.size() && may_hold_graphs_[at] == 0) continue;
    const auto& [index, op] = *operators_.nth(at);
    if (may_hold_graphs(op) != 0) found.push_back(index);
  }
  return found;
}

// Keeps the order of the remaining entries, so it takes time linear in the entries after the hole.
// Erasing position 1 of four moves positions 2 and 3 down to 1 and 2, and their stored positions
// are rewritten to match.
bool OperatorMap::erase(OperatorIndex index) {
  const std::size_t at = position(index);
  if (at == kNone) return false;
  positions_.erase(index);
  entries_.erase(nth(at));
  for (std::size_t k = at; k < entries_.size(); ++k) positions_.at(entries_[k].first) = k;
  return true;
}

// Takes `next` as given, even at or below a stored key; `insert` corrects that when it matters. A
// repeated index keeps the operator given last, so the notes are made once at the end, from what
// was really stored.
OperatorGroup OperatorGroup::from_entries(std::vector<std::pair<OperatorIndex, Operator>> entries,
                                          OperatorIndex next) {
  OperatorGroup group;
  group.next_ = next;
  group.operators_.reserve(entries.size());
  for (auto& [index, op] : entries) {
    group.operators_.insert_or_assign(index, std::move(op));
    if (!group.largest_key_ || index.value > *group.largest_key_) group.largest_key_ = index.value;
  }
  group.note_kinds();
  return group;
}

void OperatorGroup::reserve(std::size_t n) {
  if (n <= operators_.size()) return;
  // The next indices go in under the counter; a counter far above the
  // entry count leaves the table to grow as it would.
  const std::uint64_t start = largest_key_ && next_.value <= *largest_key_ ? *largest_key_ + 1 : next_.value;
  // The first test below keeps `start + coming` from wrapping. For `n` = 100 the limit is 1424, so
  // a counter at 5000 reserves nothing.
  const std::uint64_t coming = n - operators_.size();
  if (start > UINT64_MAX - coming || start + coming > 4 * static_cast<std::uint64_t>(n) + 1024) return;
  // Room is measured by index, not by entry count: starting at 50 with 10 operators to come, the
  // table must cover indices below 60.
  const auto below = static_cast<std::size_t>(start + coming);
  const std::size_t capacity = operators_.index_capacity();
  if (below <= capacity) return;
  operators_.reserve(base::grown_capacity(below, capacity, SIZE_MAX / 64));
}

OperatorIndex OperatorGroup::insert(Operator op) {
  // A counter at or below a stored key would replace that operator: move it
  // past the largest key first.
  if (largest_key_ && next_.value <= *largest_key_) {
    // With a largest key of 9 and a counter at 4, the operator gets index 10 and the counter moves
    // on to 11.
    next_.value = base::strict_add(*largest_key_, std::uint64_t{1});
  }
  OperatorIndex index = next_;
  next_.value = base::strict_add(next_.value, std::uint64_t{1});
  auto [it, inserted] = operators_.insert_or_assign(index, std::move(op));
  // One note is appended only if the notes matched the entries before this insertion; otherwise
  // they are all made again.
  if (inserted && may_hold_graphs_.size() + 1 == operators_.size()) {
    may_hold_graphs_.push_back(may_hold_graphs(it->second));
  } else {
    note_kinds();
  }
  // No comparison is needed, because the counter was already above the old largest key.
  largest_key_ = index.value;
  return index;
}

const Operator& OperatorGroup::operator_at(OperatorIndex index) const {
  const std::size_t at = operators_.position(index);
  // `missing_key` must not return: `kNone` is no position to read from.
  if (at == OperatorMap::kNone) missing_key();
  return operators_.nth(at)->second;
}

// The note stays 1 even if the caller changes nothing, until the notes are rebuilt; the only cost
// is that `inner_class_operators` reads this operator again.
Operator& OperatorGroup::operator_at_mut(OperatorIndex index) {
  const std::size_t at = operators_.position(index);
  if (at == OperatorMap::kNone) missing_key();
  // The caller may change its kind.
  if (at < may_hold_graphs_.size()) may_hold_graphs_[at] = 1;
  return operators_.nth(at)->second;
}

// The position is looked up before erasing because the note has to go from the same place.
// `largest_key_` is not lowered, so after a removal it is an upper bound rather than the exact
// largest key.
bool OperatorGroup::remove(OperatorIndex index) {
  const std::size_t at = operators_.position(index);
  if (at == OperatorMap::kNone) return false;
  operators_.erase(index);
  if (at < may_hold_graphs_.size()) may_hold_graphs_.erase(may_hold_graphs_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

// Indices in `keep` that the group lacks have no effect, and the counter does not move back.
void OperatorGroup::retain(const std::unordered_set<OperatorIndex, OperatorIndexHash>& keep) {
  std::optional<std::uint64_t> largest;
  {
    // The inner scope ends the compaction, and so trims the notes, before the floor is updated. If
    // the walk throws, the old, higher floor remains.
    NoteCompaction notes(may_hold_graphs_);
    operators_.retain_positions([&](std::size_t at, const OperatorMap::value_type& entry) {
      if (!keep.contains(entry.first)) return false;
      if (!largest || entry.first.value > *largest) largest = entry.first.value;
      notes.keep(at);
      return true;
    });
  }
  largest_key_ = largest;
}

void OperatorGroup::retain_positions(const std::vector<char>& keep) {
  // The floor under the counter matters only while the counter is not above
  // it; otherwise a survivor that stays in place is not even read.
  const bool floor_matters = largest_key_ && next_.value <= *largest_key_;
  std::optional<std::uint64_t> largest;
  bool dropped = false;
  {
    NoteCompaction notes(may_hold_graphs_);
    operators_.retain_positions([&](std::size_t at, const OperatorMap::value_type& entry) {
      // Positions past the end of `keep` are dropped, as if marked 0.
      if (at >= keep.size() || keep[at] == 0) {
        dropped = true;
        return false;
      }
      if (floor_matters && (!largest || entry.first.value > *largest)) largest = entry.first.value;
      notes.keep(at);
      return true;
    });
  }
  // Dropping nothing leaves the floor where it was; a floor below the
  // counter stays below it.
  if (dropped && floor_matters) largest_key_ = largest;
}

// The counter is not reset, so operators inserted after draining continue the numbering.
void OperatorGroup::drain(base::FunctionRef<void(OperatorIndex, Operator&&)> take) {
  largest_key_.reset();
  may_hold_graphs_.clear();
  // The entries are asked for a few places ahead of the one taken: a large
  // group's entries are no longer in the cache when it is drained (a merge
  // right after building it), and the entries still to come stay in place
  // until taken.
  constexpr std::size_t kAhead = 4;
  const std::size_t n = operators_.size();
  auto ask = [&](std::size_t at) { detail::prefetch_bytes(&*operators_.nth(at), sizeof(OperatorMap::value_type)); };
  // The first four entries are asked for up front, and then each step asks for the one four ahead.
  // With six entries, taking the first two asks for positions 4 and 5, and later steps ask for
  // nothing.
  for (std::size_t at = 0; at < n && at < kAhead; ++at) ask(at);
  std::size_t at = 0;
  operators_.drain([&](OperatorMap::value_type&& entry) {
    if (at + kAhead < n) ask(at + kAhead);
    ++at;
    take(entry.first, std::move(entry.second));
  });
}

// Order counts: the same operators stored in another order compare unequal. The notes and the
// floor are bookkeeping and are not compared.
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

// A tensor written by several operators maps to the one with the highest index, whichever path is
// taken.
ProducerMap build_producer_map(const OperatorGroup& group) {
  // In a group whose indices ascend in its order (the usual one), the last
  // writer in order has the highest index: one pass, no sort.
  {
    ProducerMap map;
    map.reserve(group.size());
    std::optional<OperatorIndex> previous;
    bool ascending = true;
    for (const auto& [index, op] : group.operators()) {
      // Order 1, 2, 5 finishes in this pass. Order 1, 5, 3 stops at 3, and the partly filled map
      // is discarded for the sorted pass below.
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

// -- IndexedTensorList ----------------------------------------------------------

IndexedTensorList::IndexedTensorList(std::vector<tensor::TensorIndex> entries) : list_(std::move(entries)) {
  // A list longer than `kScanned` has a count table from here on; the table then stays until the
  // list is cleared or moved from, even if entries are erased.
  if (list_.size() > kScanned) count_all();
}

IndexedTensorList::IndexedTensorList(const IndexedTensorList& other)
    : list_(other.list_),
      counts_(other.counts_ ? std::make_unique<TensorTable<std::size_t>>(*other.counts_) : nullptr) {}

IndexedTensorList& IndexedTensorList::operator=(const IndexedTensorList& other) {
  // The copy is complete before it is moved in, so a failed allocation leaves this list as it was.
  if (this != &other) *this = IndexedTensorList(other);
  return *this;
}

IndexedTensorList::IndexedTensorList(IndexedTensorList&& other) noexcept
    : list_(std::move(other.list_)), counts_(std::move(other.counts_)) {
  // A moved-from vector has no promised content, so the source is emptied to keep its list and
  // counts in agreement.
  other.clear();
}

IndexedTensorList& IndexedTensorList::operator=(IndexedTensorList&& other) noexcept {
  // Without this test, assigning a list to itself would end in `clear` and lose the entries.
  if (this != &other) {
    list_ = std::move(other.list_);
    counts_ = std::move(other.counts_);
    other.clear();
  }
  return *this;
}

// Counts repeated entries, so {7, 3, 7} gives 2 for tensor 7 and 1 for tensor 3. The finished
// table replaces the old one only at the end.
void IndexedTensorList::count_all() {
  std::uint64_t end = 0;
  for (tensor::TensorIndex t : list_) end = std::max(end, detail::key_end_after(t));
  auto counts = std::make_unique<TensorTable<std::size_t>>();
  counts->reserve_keys(end, list_.size());
  for (tensor::TensorIndex t : list_) ++(*counts)[t];
  counts_ = std::move(counts);
}

bool IndexedTensorList::contains(tensor::TensorIndex t) const {
  if (!counts_) return std::find(list_.begin(), list_.end(), t) != list_.end();
  // A key alone proves presence, because `erase_first` removes a key whose count reaches zero.
  return counts_->contains(t);
}

std::size_t IndexedTensorList::count(tensor::TensorIndex t) const {
  if (!counts_) return static_cast<std::size_t>(std::count(list_.begin(), list_.end(), t));
  auto it = counts_->find(t);
  return it == counts_->end() ? 0 : it->second;
}

void IndexedTensorList::push_back(tensor::TensorIndex t) {
  list_.push_back(t);
  if (counts_) {
    ++(*counts_)[t];
  } else if (list_.size() > kScanned) {
    // The new entry is already in the list, so `count_all` includes it and it must not be counted
    // again.
    count_all();
  }
}

void IndexedTensorList::reserve_more(std::size_t added, std::uint64_t key_end) {
  // Checked by subtraction so that the sum on the next line cannot wrap.
  if (added > list_.max_size() - list_.size()) base::panic("capacity overflow");
  const std::size_t need = list_.size() + added;
  if (need > list_.capacity()) list_.reserve(base::grown_capacity(need, list_.capacity(), list_.max_size()));
  if (need <= kScanned) return;
  // The table is built ahead of time when the coming entries will pass the limit, even if the list
  // is still short or empty.
  if (!counts_) count_all();
  counts_->reserve_keys(key_end, counts_->size() + added);
}

void IndexedTensorList::clear() {
  list_.clear();
  counts_.reset();
}

// Removes one occurrence and keeps the order of the rest. From {4, 9, 4}, erasing 4 leaves {9, 4}
// with a count of 1; erasing it again drops the key as well.
bool IndexedTensorList::erase_first(tensor::TensorIndex t) {
  if (counts_ && !counts_->contains(t)) return false;
  auto it = std::find(list_.begin(), list_.end(), t);
  if (it == list_.end()) return false;
  list_.erase(it);
  if (counts_) {
    std::size_t& left = counts_->at(t);
    if (--left == 0) counts_->erase(t);
  }
  return true;
}

std::vector<tensor::TensorIndex> IndexedTensorList::take() {
  std::vector<tensor::TensorIndex> out = std::move(list_);
  clear();
  return out;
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
  // An entry here ends the search even when it is an empty list: that means the consumers were
  // removed in this layer, not that older layers should be asked.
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

// Null means no layer has an entry for the tensor, while an empty list means its consumers are
// gone; callers have to handle both.
const ConsumerList* Graph::consumer_list(tensor::TensorIndex tensor) const {
  return find_layered(consumer_map, checkpoints, &Checkpoint::consumer_map, tensor);
}

// Returns a copy, so a caller can edit the graph while walking the result.
std::vector<OperatorIndex> Graph::consumers(tensor::TensorIndex tensor) const {
  const auto* list = consumer_list(tensor);
  return list != nullptr ? std::vector<OperatorIndex>(list->begin(), list->end()) : std::vector<OperatorIndex>{};
}

// The front need not be the lowest index or the earliest added, since removal fills the hole with
// the last entry: {2, 5, 8} without 2 becomes {8, 5}.
std::optional<OperatorIndex> Graph::first_consumer(tensor::TensorIndex tensor) const {
  const auto* list = consumer_list(tensor);
  if (list == nullptr || list->empty()) return std::nullopt;
  return list->front();
}

// Visible outputs come first, then hidden ones; a tensor in both lists appears twice.
std::vector<tensor::TensorIndex> Graph::all_outputs() const {
  std::vector<tensor::TensorIndex> out = outputs.entries();
  out.insert(out.end(), hidden_outputs.begin(), hidden_outputs.end());
  return out;
}

// The logger takes no part in equality, although the dump below prints it.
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
