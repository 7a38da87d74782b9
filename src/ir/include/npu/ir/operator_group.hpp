// The numbered, insertion-ordered operators of one graph.
//
// Indices come from `next_operator_index`, which only grows: removed
// operators leave holes and are never reused. A group filled from stored
// entries may carry a counter that is not above all its keys; `insert` then
// first moves the counter past the largest stored index, so no stored
// operator is replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/function_ref.hpp"
#include "npu/ir/block_vector.hpp"
#include "npu/ir/graphviz.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/index_table.hpp"

namespace npu::ir {

class Graph;

// The operators of a group in their order, each found through a table
// indexed by its index (`IndexTable`), since a group numbers its operators
// densely: a walk in index order, the usual one, reads the entries and the
// table in memory order, and appending never rehashes. The entries sit in
// blocks of a fixed size (`BlockVector`): a large group grows without moving
// its operators and in memory the heap reuses. Still, no reference, pointer
// or iterator into the map outlives an insert, a remove or a retain.
class OperatorMap {
 public:
  using key_type = OperatorIndex;
  using mapped_type = Operator;
  using value_type = std::pair<OperatorIndex, Operator>;
  using Entries = BlockVector<value_type>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;
  // The position of an index the map does not hold.
  static constexpr std::size_t kNone = SIZE_MAX;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The place of `index` in the order, or kNone.
  std::size_t position(OperatorIndex index) const {
    auto it = positions_.find(index);
    return it == positions_.end() ? kNone : it->second;
  }
  const_iterator find(OperatorIndex index) const {
    const std::size_t at = position(index);
    return at == kNone ? end() : begin() + static_cast<std::ptrdiff_t>(at);
  }
  iterator find(OperatorIndex index) {
    const std::size_t at = position(index);
    return at == kNone ? end() : begin() + static_cast<std::ptrdiff_t>(at);
  }
  bool contains(OperatorIndex index) const { return positions_.contains(index); }
  // The entry at `at` in the order (below `size()`).
  const_iterator nth(std::size_t at) const { return begin() + static_cast<std::ptrdiff_t>(at); }
  iterator nth(std::size_t at) { return begin() + static_cast<std::ptrdiff_t>(at); }
  const value_type& back() const { return entries_.back(); }
  value_type& back() { return entries_.back(); }

  // Room in the index table for the indices below `n`, so that inserting
  // them does not grow it; a stored map is usually numbered from 0, so
  // `reserve(size)` makes room for it.
  void reserve(std::size_t n) { positions_.reserve(n); }
  std::size_t index_capacity() const { return positions_.capacity(); }
  void clear() {
    entries_.clear();
    positions_.clear();
  }

  // Appends `index` with an operator made of `args` unless it is present;
  // the entry and whether it was made.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(OperatorIndex index, Args&&... args) {
    auto [slot, inserted] = positions_.try_emplace(index, entries_.size());
    if (!inserted) return {nth(slot->second), false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(index),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return {nth(entries_.size() - 1), true};
  }
  // Appends `index` with `op`, or replaces the operator it holds in its place.
  std::pair<iterator, bool> insert_or_assign(OperatorIndex index, Operator&& op) {
    auto [it, inserted] = try_emplace(index, std::move(op));
    if (!inserted) it->second = std::move(op);
    return {it, inserted};
  }
  // Removes the entry under `index`, keeping the order of the rest; whether
  // there was one.
  bool erase(OperatorIndex index);
  // Keeps the entries at the positions `keep(at, entry)` holds, in their
  // order, in one pass: dropped ones are destroyed as they are met, the
  // survivors move forward in place, once each at most.
  template <class Keep>
  void retain_positions(Keep&& keep) {
    entries_.retain(
        [&](std::size_t at, const value_type& entry) {
          if (keep(at, entry)) return true;
          positions_.erase(entry.first);
          return false;
        },
        [&](std::size_t place, const value_type& entry) { positions_.at(entry.first) = place; });
  }
  // Moves every entry out, in order, to `take`, freeing the storage behind
  // it as it goes, so that memory taken meanwhile can reuse it; the map is
  // left empty. When `take` throws, the entries not yet taken are dropped.
  template <class Take>
  void drain(Take&& take) {
    positions_.clear();
    entries_.drain(std::forward<Take>(take));
  }

 private:
  Entries entries_;
  IndexTable<OperatorIndex, std::size_t, OperatorIndexHash> positions_;
};

using ProducerMap = TensorTable<OperatorIndex>;

class OperatorGroup {
 public:
  OperatorGroup() = default;
  // A group holding `entries` in their order (a later entry with a key
  // already present replaces that operator in place) and the counter `next`.
  static OperatorGroup from_entries(std::vector<std::pair<OperatorIndex, Operator>> entries, OperatorIndex next);

  const OperatorMap& operators() const { return operators_; }

  // The cluster "cluster_<name>" of the operators, in order: each operator's
  // node "<name>_operator<i>" (its Sram footprint, 0 when that fails), then
  // every input and output as the node "<name>_tensor<t>" with its edge,
  // solid when `graph` counts the operator as the tensor's consumer
  // (producer), dotted gray otherwise; then the operator's note, if any; then
  // the label line. `names`, when given, receives each drawn tensor's node
  // name. A tensor missing from `tensors` aborts.
  base::Result<std::string> write_graphviz_cluster(const tensor::TensorMap& tensors, const Graph& graph,
                                                   const GraphvizNotes* notes, std::string_view label,
                                                   std::string_view name, const TensorColour* tensor_colour,
                                                   const OperatorColour* operator_colour,
                                                   TensorNodeNames* names) const;
  OperatorIndex next_operator_index() const { return next_; }
  std::size_t size() const { return operators_.size(); }
  bool empty() const { return operators_.empty(); }
  bool contains(OperatorIndex index) const { return operators_.contains(index); }

  // Room for `n` operators in all, so inserting up to that many does not
  // grow the index table. The room grows at least twofold, so reserving
  // before each of many merges stays linear.
  void reserve(std::size_t n);
  // Stores `op` under the next index and returns it. A counter at 2^64 - 1
  // aborts ("attempt to add with overflow").
  OperatorIndex insert(Operator op);
  // The operator under `index`, valid until the group next changes its
  // entries (insert, remove, retain); a missing index aborts with "no entry
  // found for key".
  const Operator& operator_at(OperatorIndex index) const;
  Operator& operator_at_mut(OperatorIndex index);
  // Removes the operator under `index`, keeping the order of the rest;
  // whether one was there.
  bool remove(OperatorIndex index);
  // Keeps the operators whose indices `keep` holds, in their order, in one
  // pass; the counter stays.
  void retain(const std::unordered_set<OperatorIndex, OperatorIndexHash>& keep);
  // The same by position: keeps the i-th operator in order when `keep[i]` is
  // not 0 (positions past `keep` are dropped), in place, without new memory.
  void retain_positions(const std::vector<char>& keep);
  // Moves every operator out, in order, to `take(index, op)`, freeing the
  // group's storage as it goes; the group is left empty, its counter kept.
  // When `take` throws, the operators not yet taken are dropped.
  void drain(base::FunctionRef<void(OperatorIndex, Operator&&)> take);
  // The operators whose kinds can hold graphs (the inner class), in order.
  // Only the operators the group cannot rule out by its note are read.
  std::vector<OperatorIndex> inner_class_operators() const;

  friend bool operator==(const OperatorGroup& a, const OperatorGroup& b);
  NPU_DEBUG_HOOK(OperatorGroup)
  // Stored form {"operators":{"5":..,"2":..},"next_operator_index":6}: the
  // operators in the group's order under their indices in decimal. Reading
  // keeps the order of the text; a repeated key replaces the operator in its
  // first place; the first failing member is the error under "operators";
  // the errors of both keys are reported together.
  NPU_JSON_HOOKS(OperatorGroup)

 private:
  OperatorMap operators_;
  OperatorIndex next_;
  // The counter's floor: the largest index stored (once the counter is above
  // it, it may stay at an index since dropped, as it no longer matters).
  std::optional<std::uint64_t> largest_key_;
  // By position, whether the operator may be of the inner class: 0 when its
  // kind was of another class when it was stored and no mutable reference to
  // it has been handed out since, else 1. A walk for the operators holding graphs reads these
  // bytes instead of every operator.
  std::vector<char> may_hold_graphs_;
  void note_kinds();
};

// Each output tensor of the group's operators mapped to the operator with the
// highest index that lists it as an output.
ProducerMap build_producer_map(const OperatorGroup& group);

}  // namespace npu::ir
