// The dataflow graph record: tensors, interface lists, operators, the logger
// handle, the producer and consumer indexes and the checkpoints layered under
// them.
//
// Lookups of producers and consumers look at the graph's own maps first, then
// at the checkpoints from the newest to the oldest. A copy is deep except for
// the logger, which the copy shares. The debug form prints hash maps by
// ascending key.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/function_ref.hpp"
#include "npu/base/small_vec.hpp"
#include "npu/ir/graph_logger.hpp"
#include "npu/ir/operator_group.hpp"
#include "npu/ir/serialized_graph.hpp"
#include "npu/ir/index_table.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {

// A tensor's consumers. Most tensors have one or two: those lists are held
// in the table's slot, with no heap block of their own.
using ConsumerList = base::SmallVec<OperatorIndex, 2>;
// The consumer lists by tensor; an entry holding an empty list is present.
using ConsumerMap = TensorTable<ConsumerList>;
// A merge's old operator index -> new one.
using OperatorRenumbering = IndexTable<OperatorIndex, OperatorIndex, OperatorIndexHash>;

// A list of tensors (a graph's inputs, outputs or hidden outputs) that tells
// whether it holds a tensor without a scan: past a few entries it counts
// each tensor's entries in an index table, which every edit of the list
// updates. It reads as a vector and is edited only through the members
// below, so the counts cannot fall out of step with the entries. A copy
// copies both; a moved-from list is empty. Equality compares the entries,
// and the debug form prints them as a vector's.
class IndexedTensorList {
 public:
  using value_type = tensor::TensorIndex;
  using const_iterator = std::vector<tensor::TensorIndex>::const_iterator;
  using iterator = const_iterator;

  IndexedTensorList() = default;
  IndexedTensorList(std::vector<tensor::TensorIndex> entries);  // NOLINT: implicit, as from a vector
  IndexedTensorList(std::initializer_list<tensor::TensorIndex> entries)
      : IndexedTensorList(std::vector<tensor::TensorIndex>(entries)) {}
  IndexedTensorList(const IndexedTensorList& other);
  IndexedTensorList& operator=(const IndexedTensorList& other);
  IndexedTensorList(IndexedTensorList&& other) noexcept;
  IndexedTensorList& operator=(IndexedTensorList&& other) noexcept;
  IndexedTensorList& operator=(std::vector<tensor::TensorIndex> entries) {
    return *this = IndexedTensorList(std::move(entries));
  }
  IndexedTensorList& operator=(std::initializer_list<tensor::TensorIndex> entries) {
    return *this = IndexedTensorList(entries);
  }
  ~IndexedTensorList() = default;

  const std::vector<tensor::TensorIndex>& entries() const { return list_; }
  operator const std::vector<tensor::TensorIndex>&() const { return list_; }  // NOLINT: reads as a vector
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  tensor::TensorIndex operator[](std::size_t i) const { return list_[i]; }
  tensor::TensorIndex front() const { return list_.front(); }
  tensor::TensorIndex back() const { return list_.back(); }

  bool contains(tensor::TensorIndex t) const;
  // The number of entries naming `t`.
  std::size_t count(tensor::TensorIndex t) const;

  void push_back(tensor::TensorIndex t);
  // Room for `added` more entries, each naming a tensor below `key_end`, so
  // that appending them grows neither the list nor its counts on the way.
  void reserve_more(std::size_t added, std::uint64_t key_end);
  void clear();
  // Removes the first entry naming `t` (later ones move up by one); whether
  // there was one.
  bool erase_first(tensor::TensorIndex t);
  // The entries, moved out; the list is left empty.
  std::vector<tensor::TensorIndex> take();

  friend bool operator==(const IndexedTensorList& a, const IndexedTensorList& b) { return a.list_ == b.list_; }
  friend bool operator==(const IndexedTensorList& a, const std::vector<tensor::TensorIndex>& b) {
    return a.list_ == b;
  }

 private:
  // Lists up to this length are scanned and keep no counts.
  static constexpr std::size_t kScanned = 16;
  void count_all();
  std::vector<tensor::TensorIndex> list_;
  // Made once the list has grown past `kScanned` entries (a short list
  // keeps no table, so a graph's lists stay small); then an entry for every
  // tensor the list names, holding how many times.
  std::unique_ptr<TensorTable<std::size_t>> counts_;
};

// The operators' dependencies: one node per operator (numbered in operator
// order from 0, so an operator's node is its position in the group,
// `OperatorMap::position`; weight its index) and one edge per operator input
// that has a producer, from the producer's node to the reader's, in operator
// then input order, weighted (tensor, input position).
struct OperatorDependencyGraph {
  struct Edge {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    tensor::TensorIndex tensor;
    std::uint64_t position = 0;
  };
  std::vector<OperatorIndex> nodes;
  std::vector<Edge> edges;
  // Whether the edges close a directed cycle.
  bool has_cycle() const;
};

struct Checkpoint {
  std::uint64_t num_tensors = 0;
  OperatorIndex next_operator_index;
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  std::vector<tensor::TensorIndex> hidden_outputs;
  ProducerMap producer_map;
  ConsumerMap consumer_map;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
  NPU_DEBUG_HOOK(Checkpoint)
};

class Graph {
 public:
  tensor::TensorMap tensors;
  // Membership in these lists is an index lookup; they are edited through
  // their own members (IndexedTensorList), which keep that index.
  IndexedTensorList inputs;
  IndexedTensorList outputs;
  IndexedTensorList hidden_outputs;
  OperatorGroup operators;
  GraphLogger logger;
  ProducerMap producer_map;
  ConsumerMap consumer_map;
  std::vector<Checkpoint> checkpoints;

  // The empty graph, with a fresh disabled logger.
  Graph();
  // The import's road: the graph of `tensors` and the interface, each
  // operator inserted and registered in order, then validated; a failed
  // validation's report replaces the graph.
  static base::Result<Graph> from_parts(tensor::TensorMap tensors, std::vector<tensor::TensorIndex> inputs,
                                        std::vector<tensor::TensorIndex> outputs, std::vector<Operator> operators);

  // The operator under `index`; a missing one aborts with "no entry found for key".
  const Operator& operator_at(OperatorIndex index) const { return operators.operator_at(index); }
  // The operator writing `tensor`, layered over the checkpoints.
  std::optional<OperatorIndex> producer(tensor::TensorIndex tensor) const;
  // The valid operators reading `tensor`, in stored order, layered over the
  // checkpoints; empty when no layer names it.
  std::vector<OperatorIndex> consumers(tensor::TensorIndex tensor) const;
  // The first of `consumers(tensor)`, without copying the list.
  std::optional<OperatorIndex> first_consumer(tensor::TensorIndex tensor) const;
  // `outputs` followed by `hidden_outputs`.
  std::vector<tensor::TensorIndex> all_outputs() const;
  bool checkpointed() const { return !checkpoints.empty(); }

  // -- queries over the operators -------------------------------------------
  // Every input lists the operator among its consumers (true without inputs).
  bool is_valid_operator(OperatorIndex index) const;
  // Some consumer of `tensor` counts it among its scratch-pad tensors.
  bool is_scratchpad_tensor(tensor::TensorIndex tensor) const;
  // The graphs held inside the operator (SubGraph, Repeat, RepeatedContraction).
  std::vector<Graph*> inner_graphs_mut(OperatorIndex index);
  // The valid operators in the order of the backward walk from `outputs`
  // then `hidden_outputs`, through producers, stopping at graph inputs.
  std::vector<OperatorIndex> reachable_operators() const;
  OperatorDependencyGraph operator_graph() const;
  // Whether `op` is among the valid consumers of `tensor`, without copying
  // the list.
  bool is_consumer(tensor::TensorIndex tensor, OperatorIndex op) const;
  // The graph drawn as the Graphviz subgraph "cluster_<name>": the tensors
  // without producer and consumer ("<name>_subgraph0_tensor<t>"), the
  // operators' cluster "<name>_subgraph0" (OperatorGroup), then the label
  // line `  label = "<label>";`. Inner graphs nest as clusters of their own.
  base::Result<std::string> write_graphviz_cluster(std::string_view name, std::string_view label,
                                                   const GraphvizNotes* notes, const OperatorColour* colour) const;
  // The same, appended; a failure aborts (the graph dump's broken invariant).
  void write_graphviz_cluster_into(std::string& out, std::string_view name, std::string_view label) const;

  // -- editing (the producer and consumer indexes stay consistent) -----------
  // Makes the inserted operator the producer of its outputs and valid when
  // one of them is needed; earlier producers are deactivated. Registering an
  // operator twice aborts.
  void register_operator(OperatorIndex index);
  void activate_operator(OperatorIndex index);
  void deactivate_operator(OperatorIndex index);
  // Appends `tensor` and activates its producer; the new entry's position.
  std::size_t add_hidden_output(tensor::TensorIndex tensor);
  void remove_hidden_output(tensor::TensorIndex tensor);
  // The consumer index from scratch, by the backward walk over `producer_map`.
  void rebuild_consumer_map();
  // Drops the operators the outputs do not need (inner graphs first) in one
  // compaction, then the unreferenced tensors; the number of tensors dropped
  // from this graph. A checkpointed graph aborts.
  std::uint64_t remove_dead_operators();
  std::uint64_t remove_unreferenced_tensors();
  // Moves `other` in under fresh tensor and operator indices; old operator
  // index -> new one.
  OperatorRenumbering merge(Graph other);

  // -- the stored form --------------------------------------------------------
  // The five stored fields, moved out; the indexes, the logger and the
  // checkpoints are dropped. A checkpointed graph aborts with "assertion
  // failed: !self.checkpointed()".
  SerializedGraph to_serialized() &&;
  // The graph of a stored form: a fresh logger, no checkpoints, the producer
  // map from the operators (the highest index wins for a tensor written
  // twice) and the consumer map by the backward walk. Not validated; every
  // operator's tensors must be listable (`stored_kind_problem`).
  static Graph from_serialized(SerializedGraph stored);
  // The stored form read from `v`, refused when an operator's tensors cannot
  // be listed (`stored_kind_problem`, on the operator's place), then
  // `from_serialized`.
  static base::ReadResult<Graph> deserialize(base::SerialValue v);

  // The first failing well-formedness check: quantization records, the
  // interface lists, every valid operator's verifier and index entries, the
  // invalid operators, graph sources, acyclicity, scratch-pad tensors.
  base::Result<void> validate() const;

  // Code that writes `consumer_map` directly, other than appending to a list
  // built before, calls this before the next editing operation.
  void forget_consumer_positions() { consumer_positions_.entries.clear(); }

  // Equality compares every field but the logger.
  friend bool operator==(const Graph& a, const Graph& b);
  NPU_DEBUG_HOOK(Graph)
  // The stored form, written from the graph without consuming it (a
  // checkpointed graph aborts as `to_serialized` does); read with
  // `deserialize`. The graph-valued fields of operators use it.
  NPU_JSON_HOOKS(Graph)
  // The same stored form with the tensors written by `write_tensors` in place
  // of their own form (the IR envelope writes them without their data).
  using TensorsWriter = void (*)(base::JsonWriter& w, const tensor::TensorMap& tensors);
  void write_stored_with(base::JsonWriter& w, TensorsWriter write_tensors) const;

 private:
  const ConsumerList* consumer_list(tensor::TensorIndex tensor) const;

  // Positions of the operators in long consumer lists, so that membership
  // tests in a list read by thousands of operators take constant time. An
  // entry describes the list it was built from (address, length, last
  // element) and is rebuilt when that no longer matches; the editing
  // operations keep it up to date. It is derived data: equality and the
  // debug form leave it out.
  //
  // The first position of each operator is kept under the operator's
  // distance from the smallest index the list held when the entry was built
  // (wrapping below it), so that a list of operators numbered far from 0, as
  // a merged graph's are, still fills the table's array.
  struct ConsumerPositions {
    const ConsumerList* list = nullptr;
    std::size_t size = 0;
    OperatorIndex back;
    std::uint64_t base = 0;
    IndexTable<OperatorIndex, std::size_t, OperatorIndexHash> first;
    OperatorIndex key(OperatorIndex op) const { return OperatorIndex{op.value - base}; }
  };
  struct PositionCache {
    std::unordered_map<tensor::TensorIndex, ConsumerPositions, TensorIndexHash> entries;
    PositionCache() = default;
    // A copy describes other lists: it starts empty.
    PositionCache(const PositionCache&) {}
    PositionCache& operator=(const PositionCache&) {
      entries.clear();
      return *this;
    }
    PositionCache(PositionCache&&) = default;
    PositionCache& operator=(PositionCache&&) = default;
  };
  mutable PositionCache consumer_positions_;
  std::optional<std::size_t> consumer_position(tensor::TensorIndex tensor, const ConsumerList& list,
                                               OperatorIndex op) const;
  ConsumerList& own_consumers(tensor::TensorIndex tensor);
  void append_consumer(tensor::TensorIndex tensor, OperatorIndex op);
  void remove_consumer_at(tensor::TensorIndex tensor, std::size_t position);
  // `option` is the operator's own, already looked up.
  void register_operator(OperatorIndex index, const OperatorOption& option);
  void activate_operator(OperatorIndex index, const OperatorOption& option);
  // The bodies of the two above, reading an operator's tensors through
  // `tensors_of(n, first, visit)`, which calls `visit` with an object whose
  // `for_each_input` and `for_each_output` list the tensors of operator `n`
  // (`first`: the operator being registered or activated): its option, or
  // the lists a merge made of them (graph_edit.cpp).
  template <class TensorsOf>
  void register_with(OperatorIndex index, TensorsOf&& tensors_of);
  template <class TensorsOf>
  void activate_with(OperatorIndex index, TensorsOf&& tensors_of);
  bool is_needed_output(tensor::TensorIndex tensor) const;
  // Removes the tensors `drop` names, with their index entries; the number
  // removed.
  std::uint64_t drop_tensors_if(base::FunctionRef<bool(tensor::TensorIndex)> drop);
};

}  // namespace npu::ir
