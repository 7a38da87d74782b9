// The graph's queries over its operators (the valid-operator walk, the
// dependency graph) and its validation.
#include <algorithm>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "npu/base/debug.hpp"
#include "npu/base/error_context.hpp"
#include "npu/base/panic.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/verify.hpp"
#include "graph_internal.hpp"

namespace npu::ir {

namespace {

using tensor::TensorIndex;
using OperatorSet = std::unordered_set<OperatorIndex, OperatorIndexHash>;

base::Error validation_context(const base::Error& source, std::string text) {
  return base::wrap_error(source, base::ErrorMessage{base::ErrorMessage::Validation{std::move(text)}});
}

std::string optional_debug(std::optional<OperatorIndex> p) {
  return p ? fmt::format("Some({})", base::debug_string(*p)) : std::string("None");
}

}  // namespace

bool Graph::is_valid_operator(OperatorIndex index) const {
  bool valid = true;
  operator_at(index).option.for_each_input([&](TensorIndex t) {
    if (!valid) return;
    const auto* list = consumer_list(t);
    valid = list != nullptr && consumer_position(t, *list, index);
  });
  return valid;
}

bool Graph::is_consumer(TensorIndex tensor, OperatorIndex op) const {
  const auto* list = consumer_list(tensor);
  return list != nullptr && consumer_position(tensor, *list, op).has_value();
}

bool Graph::is_scratchpad_tensor(TensorIndex tensor) const {
  const auto* list = consumer_list(tensor);
  if (list == nullptr) return false;
  for (OperatorIndex c : *list) {
    const auto pads = operator_at(c).option.scratchpads();
    if (std::find(pads.begin(), pads.end(), tensor) != pads.end()) return true;
  }
  return false;
}

std::vector<Graph*> Graph::inner_graphs_mut(OperatorIndex index) {
  return operators.operator_at_mut(index).option.inner_operators();
}

std::vector<OperatorIndex> Graph::reachable_operators() const {
  std::vector<TensorIndex> stack = all_outputs();
  OperatorSet visited;
  std::vector<OperatorIndex> out;
  while (!stack.empty()) {
    const TensorIndex t = stack.back();
    stack.pop_back();
    auto p = producer(t);
    if (!p || !visited.insert(*p).second) continue;
    out.push_back(*p);
    operator_at(*p).option.for_each_input([&](TensorIndex i) {
      if (!inputs.contains(i)) stack.push_back(i);
    });
  }
  return out;
}

OperatorDependencyGraph Graph::operator_graph() const {
  OperatorDependencyGraph g;
  const OperatorMap& ops = operators.operators();
  if (ops.size() > UINT32_MAX) base::panic("more operators than dependency graph nodes");
  g.nodes.reserve(ops.size());
  // Most operators read one tensor or more.
  g.edges.reserve(ops.size());
  for (const auto& [index, op] : ops) g.nodes.push_back(index);
  std::vector<TensorIndex> ins;
  std::uint32_t to = 0;
  for (const auto& [index, op] : ops) {
    ins.clear();
    op.option.append_inputs(ins);
    for (std::size_t i = 0; i < ins.size(); ++i) {
      auto p = producer(ins[i]);
      if (!p) continue;
      const std::size_t from = ops.position(*p);
      if (from == OperatorMap::kNone) base::panic("no entry found for key");
      g.edges.push_back({static_cast<std::uint32_t>(from), to, ins[i], i});
    }
    ++to;
  }
  return g;
}

bool OperatorDependencyGraph::has_cycle() const {
  // Kahn's order over the successor lists in one array: a cycle leaves
  // nodes that never reach in-degree 0.
  const std::size_t n = nodes.size();
  std::vector<std::uint64_t> in_degree(n, 0);
  std::vector<std::size_t> start(n + 1, 0);
  for (const Edge& e : edges) {
    ++in_degree[e.to];
    ++start[e.from + 1];
  }
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::uint32_t> successors(edges.size());
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (const Edge& e : edges) successors[fill[e.from]++] = e.to;
  std::vector<std::uint32_t> ready;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (in_degree[i] == 0) ready.push_back(i);
  }
  std::size_t ordered = 0;
  while (!ready.empty()) {
    const std::uint32_t i = ready.back();
    ready.pop_back();
    ++ordered;
    for (std::size_t k = start[i]; k < start[i + 1]; ++k) {
      if (--in_degree[successors[k]] == 0) ready.push_back(successors[k]);
    }
  }
  return ordered != n;
}

namespace {

// The operators in group order with their tensor lists, each listed once,
// and the producer of every input by its position in that order: the checks
// below walk these arrays instead of asking the operators and the indexes
// again for every tensor.
struct OperatorTable {
  static constexpr std::size_t kNone = SIZE_MAX - 1;                      // the input has no producer
  static constexpr std::size_t kMissing = OperatorMap::kNone;  // its producer is not in the group
  std::vector<std::pair<OperatorIndex, const Operator*>> ops;
  std::vector<std::size_t> input_start{0};
  std::vector<TensorIndex> inputs;
  std::vector<std::size_t> producers;  // per input
  std::vector<std::size_t> output_start{0};
  std::vector<TensorIndex> outputs;
};

// Whether the operators' dependencies close a cycle: a depth-first walk from
// each operator through the producers of its inputs (the edges reversed,
// which keeps every cycle), over the table's arrays. No producer may be
// missing from the group.
bool has_cycle(const OperatorTable& table) {
  enum : char { kUnseen, kOnPath, kDone };
  const std::size_t n = table.ops.size();
  std::vector<char> state(n, kUnseen);
  // The operators on the path with the next of their inputs to follow.
  std::vector<std::pair<std::size_t, std::size_t>> path;
  for (std::size_t root = 0; root < n; ++root) {
    if (state[root] != kUnseen) continue;
    state[root] = kOnPath;
    path.emplace_back(root, table.input_start[root]);
    while (!path.empty()) {
      const std::size_t node = path.back().first;
      const std::size_t k = path.back().second;
      if (k == table.input_start[node + 1]) {
        state[node] = kDone;
        path.pop_back();
        continue;
      }
      path.back().second = k + 1;
      const std::size_t p = table.producers[k];
      if (p == OperatorTable::kNone || state[p] == kDone) continue;
      if (state[p] == kOnPath) return true;
      state[p] = kOnPath;
      path.emplace_back(p, table.input_start[p]);
    }
  }
  return false;
}

// How far ahead the passes over tensors and operators ask for blocks.
constexpr std::size_t kTensorsAhead = 8;
constexpr std::size_t kOperatorsAhead = 4;

void prefetch_element_type(tensor::TensorMap::const_iterator it) {
  __builtin_prefetch(&it->second.element_type);
}

}  // namespace

base::Result<void> Graph::validate() const {
  // 1. Quantization records. The tensors' blocks are asked for a few slots
  // ahead: a large graph's blocks are not in the cache, and this pass reads
  // only their element types.
  {
    auto ahead = tensors.begin();
    const auto end = tensors.end();
    for (std::size_t k = 0; k < kTensorsAhead && ahead != end; ++k, ++ahead) prefetch_element_type(ahead);
    for (auto it = tensors.begin(); it != end; ++it) {
      if (ahead != end) prefetch_element_type(ahead++);
      auto checked = it->second.check_quantization();
      if (!checked.has_value()) {
        return base::Unexpected(validation_context(
            checked.error(), fmt::format("tensor {} failed to pass the validity check", it.index().value)));
      }
    }
  }
  // 2 to 4. The interface lists name tensors of the graph; outputs are computable.
  for (TensorIndex t : inputs) {
    if (!tensors.contains(t)) NPU_BAIL("input tensor {} not contained in the graph.", t.value);
  }
  for (TensorIndex t : outputs) {
    const tensor::TensorLike* found = tensors.find(t);
    if (found == nullptr) NPU_BAIL("output tensor {} not contained in the graph.", t.value);
    if (producer(t) || inputs.contains(t) || found->buffer.size() != 0) continue;
    NPU_BAIL("graph output tensor {} should have a producer or a buffer, or should be a graph input itself.", t.value);
  }
  for (TensorIndex t : hidden_outputs) {
    if (!tensors.contains(t)) NPU_BAIL("hidden_output tensor {} not contained in the graph.", t.value);
  }

  OperatorTable table;
  const std::size_t n = operators.size();
  table.ops.reserve(n);
  table.input_start.reserve(n + 1);
  table.output_start.reserve(n + 1);
  // Most operators read and write a tensor or two.
  table.inputs.reserve(n);
  table.outputs.reserve(n);
  bool any_pads = false;
  for (const auto& [index, op] : operators.operators()) {
    table.ops.emplace_back(index, &op);
    op.option.append_inputs(table.inputs);
    table.input_start.push_back(table.inputs.size());
    op.option.append_outputs(table.outputs);
    table.output_start.push_back(table.outputs.size());
    any_pads = any_pads || !op.option.scratchpads().empty();
  }
  const OperatorMap& group = operators.operators();
  table.producers.reserve(table.inputs.size());
  bool producer_missing = false;
  for (TensorIndex t : table.inputs) {
    auto p = producer(t);
    table.producers.push_back(p ? group.position(*p) : OperatorTable::kNone);
    producer_missing = producer_missing || table.producers.back() == OperatorTable::kMissing;
  }
  auto ins_of = [&](std::size_t i) {
    return std::span<const TensorIndex>(table.inputs.data() + table.input_start[i],
                                        table.input_start[i + 1] - table.input_start[i]);
  };
  auto outs_of = [&](std::size_t i) {
    return std::span<const TensorIndex>(table.outputs.data() + table.output_start[i],
                                        table.output_start[i + 1] - table.output_start[i]);
  };

  // The valid operators: the backward walk of `reachable_operators`, over
  // positions in the table.
  std::vector<char> valid(n, 0);
  std::vector<std::size_t> walk;
  {
    // The producers of the tensors still to visit, the next on top.
    std::vector<std::size_t> stack;
    auto push_producer = [&](TensorIndex t) {
      auto p = producer(t);
      stack.push_back(p ? group.position(*p) : OperatorTable::kNone);
    };
    for (TensorIndex t : outputs) push_producer(t);
    for (TensorIndex t : hidden_outputs) push_producer(t);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      if (p == OperatorTable::kNone) continue;
      if (p == OperatorTable::kMissing) detail::missing_key();
      if (valid[p] != 0) continue;
      valid[p] = 1;
      walk.push_back(p);
      for (std::size_t k = table.input_start[p]; k < table.input_start[p + 1]; ++k) {
        if (table.producers[k] == OperatorTable::kNone) continue;
        if (inputs.contains(table.inputs[k])) continue;
        stack.push_back(table.producers[k]);
      }
    }
  }
  // 5. The valid operators, verified in operator order. The operator and
  // the tensor blocks of the operator a few places on are asked for while
  // this one is verified.
  const auto prefetch_operator = [&](std::size_t i) {
    if (i >= n || valid[i] == 0) return;
    detail::prefetch_bytes(table.ops[i].second, sizeof(Operator));
    for (TensorIndex t : ins_of(i)) detail::prefetch_tensor(tensors, t);
    for (TensorIndex t : outs_of(i)) detail::prefetch_tensor(tensors, t);
  };
  for (std::size_t i = 0; i < n && i < kOperatorsAhead; ++i) prefetch_operator(i);
  for (std::size_t i = 0; i < n; ++i) {
    prefetch_operator(i + kOperatorsAhead);
    if (valid[i] == 0) continue;
    const auto& [index, op] = table.ops[i];
    auto verified = verify_operator_in_context(tensors, *op);
    if (!verified.has_value()) {
      return base::Unexpected(validation_context(
          verified.error(),
          fmt::format("operator '{}' at index {} failed to pass the validity check", op->name, index.value)));
    }
    for (TensorIndex o : outs_of(i)) {
      auto p = producer(o);
      if (p != index) NPU_BAIL("tensor#{} has a invalid producer({}).", o.value, optional_debug(p));
    }
    for (TensorIndex t : ins_of(i)) {
      const auto* list = consumer_list(t);
      if (list == nullptr || !consumer_position(t, *list, index)) {
        NPU_BAIL("tensor#{} of operator#{} has a invalid consumer({}).", t.value, index.value,
                 base::debug_string(consumers(t)));
      }
    }
  }
  // 6. The other operators are listed as consumers nowhere, so they are
  // invalid unless they read nothing.
  for (std::size_t i = 0; i < n; ++i) {
    if (valid[i] != 0) continue;
    const OperatorIndex index = table.ops[i].first;
    for (TensorIndex t : ins_of(i)) {
      const auto* list = consumer_list(t);
      if (list != nullptr && consumer_position(t, *list, index)) {
        NPU_BAIL("tensor#{} of operator#{} has a invalid consumer({}).", t.value, index.value,
                 base::debug_string(*list));
      }
    }
    if (ins_of(i).empty()) NPU_BAIL("operator#{} should be invalid", index.value);
  }
  // 7. Values entering the computation are graph inputs or hold data.
  for (std::size_t i : walk) {
    const std::vector<TensorIndex> pads = any_pads ? table.ops[i].second->option.scratchpads() : std::vector<TensorIndex>{};
    for (std::size_t k = table.input_start[i]; k < table.input_start[i + 1]; ++k) {
      const TensorIndex t = table.inputs[k];
      if (table.producers[k] != OperatorTable::kNone || std::find(pads.begin(), pads.end(), t) != pads.end()) continue;
      // A graph input is asked first: it is in the map (step 2), and the
      // interface index answers without reading the tensor's block.
      if (inputs.contains(t) || tensors.get(t).buffer.size() != 0) continue;
      NPU_BAIL("graph source {} is neither an input nor does it has a valid buffer.", t.value);
    }
  }
  // 8. Acyclicity, over every operator, as over the dependency graph
  // (`operator_graph`), which has a node per operator and an edge per input
  // with a producer.
  if (n > UINT32_MAX) base::panic("more operators than dependency graph nodes");
  if (producer_missing) detail::missing_key();
  if (has_cycle(table)) NPU_BAIL("graph should be acyclic");
  // 9. A scratch-pad tensor belongs to one operator (none is one when no
  // operator has scratch pads).
  if (any_pads) {
    for (const auto& [index, tensor] : tensors) {
      if (!is_scratchpad_tensor(index)) continue;
      const auto* list = consumer_list(index);
      if (list == nullptr || list->size() != 1) {
        NPU_BAIL("scratchpad tensor {} should have a single consumer", index.value);
      }
    }
  }
  return {};
}

}  // namespace npu::ir
