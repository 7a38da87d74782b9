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
// The order keeps its own successor lists (linked through the edges, built in
// one pass over them), so it reads the edges only while it is built, and a copy of a fresh order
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
  // one pass: no copy, no call per edge.
  template <class Edges>
  TopologicalOrder(std::size_t node_count, const Edges& edges) {
    const std::size_t edge_count = edges.size();
    start(node_count, edge_count);
    // Each edge goes to the head of its node's list, so a list reads
    // newest first.
    for (std::size_t i = 0; i < edge_count; ++i) {
      const auto& e = edges[i];
      const std::uint32_t from = node(e.from), to = node(e.to);
      next_edge_[i] = first_[from];
      first_[from] = static_cast<std::uint32_t>(i);
      targets_[i] = to;
      ++remaining_[to];
    }
    seed();
  }

  // The next node, none once the order has ended.
  std::optional<std::uint32_t> next() {
    if (ready_.empty()) return std::nullopt;
    const std::uint32_t node = ready_.back();
    ready_.pop_back();
    for (std::uint32_t e = first_[node]; e != kNoEdge; e = next_edge_[e]) {
      const std::uint32_t target = targets_[e];
      if (--remaining_[target] == 0) ready_.push_back(target);
    }
    return node;
  }

 private:
  static constexpr std::uint32_t kNoEdge = UINT32_MAX;
  // Sizes the lists (all empty) and the counts (all 0).
  void start(std::size_t node_count, std::size_t edge_count);
  // `n` as a node number, after checking it names one of the nodes.
  template <class N>
  std::uint32_t node(N n) const {
    if (n >= remaining_.size()) [[unlikely]]
      out_of_range(static_cast<std::uint64_t>(n));
    return static_cast<std::uint32_t>(n);
  }
  [[noreturn]] void out_of_range(std::uint64_t n) const;
  // The nodes without predecessors onto the ready stack, ascending.
  void seed();

  // The successors of node k, newest edge first: the edge first_[k], then
  // next_edge_ of each edge until kNoEdge; an edge's target in targets_.
  // Edge and node numbers fit 32 bits, so the arrays stay half the size.
  std::vector<std::uint32_t> first_;
  std::vector<std::uint32_t> next_edge_;
  std::vector<std::uint32_t> targets_;
  // In-degree from nodes not yet yielded. A node enters the ready stack once:
  // at the start when it has no predecessors, or when this count drops to 0.
  std::vector<std::uint32_t> remaining_;
  std::vector<std::uint32_t> ready_;
};

}  // namespace npu::utils
