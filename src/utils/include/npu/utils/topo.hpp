// A topological order over a directed graph given as a node count and its
// edges in the order they were added.
//
// Every node comes after all nodes with an edge into it. The walk is Kahn's
// with a ready stack: the nodes without predecessors start on the stack in
// ascending order (so the highest is taken first), and a yielded node's
// outgoing edges are followed newest first, each pushing its target once the
// target's last incoming edge is consumed. The node made ready by a node's
// oldest edge is therefore taken next. Parallel edges count separately.
// Nodes on a cycle, and nodes reached only through one, are never yielded:
// the walk ends early without an error.
//
// The order keeps its own successor lists (one counting pass over the edges),
// so it reads the edges only while it is built, and a copy of a fresh order
// walks the same sequence. A whole walk costs time linear in nodes plus edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>


namespace npu::utils {

class TopologicalOrder {
 public:
  // `edges` is any sized, indexable list of records with `from` and `to`
  // node numbers. An edge naming a node at or beyond `node_count` aborts with
  // "index out of bounds: the len is <count> but the index is <node>"; more
  // than 2^32 nodes or 2^32 - 1 edges abort. The edges are read in place, in
  // two passes: no copy, no call per edge.
  template <class Edges>
  TopologicalOrder(std::size_t node_count, const Edges& edges) {
    const std::size_t edge_count = edges.size();
    start(node_count, edge_count);
    // first_[k] counts node k's edges, then (summed) marks the end of its list.
    for (std::size_t i = 0; i < edge_count; ++i) {
      const auto& e = edges[i];
      const std::uint32_t from = node(e.from), to = node(e.to);
      ++first_[from];
      ++remaining_[to];
    }
    end_lists(edge_count);
    // Each list is filled from its end, oldest edge last, so it reads newest
    // first; its end mark moves down to its start on the way.
    for (std::size_t i = 0; i < edge_count; ++i) {
      const auto& e = edges[i];
      targets_[--first_[static_cast<std::uint32_t>(e.from)]] = static_cast<std::uint32_t>(e.to);
    }
    seed();
  }

  // The next node, none once the order has ended.
  std::optional<std::uint32_t> next() {
    if (ready_.empty()) return std::nullopt;
    const std::uint32_t node = ready_.back();
    ready_.pop_back();
    for (std::uint32_t k = first_[node]; k < first_[node + 1]; ++k) {
      const std::uint32_t target = targets_[k];
      if (--remaining_[target] == 0) ready_.push_back(target);
    }
    return node;
  }

 private:
  // Sizes the lists for the counting pass (all counts 0).
  void start(std::size_t node_count, std::size_t edge_count);
  // `n` as a node number, after checking it names one of the nodes.
  template <class N>
  std::uint32_t node(N n) const {
    if (n >= remaining_.size()) [[unlikely]]
      out_of_range(static_cast<std::uint64_t>(n));
    return static_cast<std::uint32_t>(n);
  }
  [[noreturn]] void out_of_range(std::uint64_t n) const;
  // Turns the counts into list ends.
  void end_lists(std::size_t edge_count);
  // The nodes without predecessors onto the ready stack, ascending.
  void seed();

  // The successors of node k, newest edge first: targets_[first_[k] .. first_[k + 1]).
  // Edge and node numbers fit 32 bits, so the arrays stay half the size.
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> targets_;
  // In-degree from nodes not yet yielded. A node enters the ready stack once:
  // at the start when it has no predecessors, or when this count drops to 0.
  std::vector<std::uint32_t> remaining_;
  std::vector<std::uint32_t> ready_;
};

}  // namespace npu::utils
