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

#include <tsl/ordered_map.h>

#include "npu/base/debug.hpp"
#include "npu/ir/block_vector.hpp"
#include "npu/ir/operator.hpp"
#include "npu/ir/index_table.hpp"

namespace npu::ir {

// The operator map's hash. Its table takes the low bits of the hash as the
// bucket, so the index itself would pile strided keys onto a few buckets:
// each run of eight neighbouring indices takes eight neighbouring hashes from
// a start that a full mix of the remaining bits spreads.
struct OperatorIndexRunHash {
  std::size_t operator()(OperatorIndex index) const noexcept;
};
// The entries sit in their order in blocks of a fixed size (`BlockVector`):
// a large group grows without moving its operators and in memory the heap
// reuses. Still, no reference, pointer or iterator into the map outlives an
// insert, a remove or a retain. A group's map keeps its table at most
// `kOperatorMapMaxLoad` full (see `OperatorGroup`).
using OperatorMap = tsl::ordered_map<OperatorIndex, Operator, OperatorIndexRunHash, std::equal_to<OperatorIndex>,
                                     std::allocator<std::pair<OperatorIndex, Operator>>,
                                     BlockVector<std::pair<OperatorIndex, Operator>>>;
using ProducerMap = TensorTable<OperatorIndex>;

// The operator map's largest load. Runs of eight neighbouring hashes collide
// as runs: at the table's default of 0.75 an ascending insert or a lookup
// probes about seven buckets, at this load about three (the buckets are
// eight bytes each).
inline constexpr float kOperatorMapMaxLoad = 0.375F;

class OperatorGroup {
 public:
  // An empty group whose map keeps `kOperatorMapMaxLoad` (copies and moves
  // keep it too).
  OperatorGroup();
  // A group holding `entries` in their order (a later entry with a key
  // already present replaces that operator in place) and the counter `next`.
  static OperatorGroup from_entries(std::vector<std::pair<OperatorIndex, Operator>> entries, OperatorIndex next);

  const OperatorMap& operators() const { return operators_; }
  OperatorIndex next_operator_index() const { return next_; }
  std::size_t size() const { return operators_.size(); }
  bool empty() const { return operators_.empty(); }
  bool contains(OperatorIndex index) const { return operators_.contains(index); }

  // Room for `n` operators in all, so inserting up to that many neither
  // moves the operators nor rehashes. The room grows at least twofold, so
  // reserving before each of many merges stays linear.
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
  // not 0 (positions past `keep` are dropped). A few dropped runs are erased
  // in place, without new memory.
  void retain_positions(const std::vector<char>& keep);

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
  std::optional<std::uint64_t> largest_key_;  // the largest index ever stored
};

// Each output tensor of the group's operators mapped to the operator with the
// highest index that lists it as an output.
ProducerMap build_producer_map(const OperatorGroup& group);

}  // namespace npu::ir
