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

#include "npu/base/function_ref.hpp"

namespace npu::utils {

class TopologicalOrder {
 public:
  // `edges` is any sized, indexable list of records with `from` and `to`
  // node numbers. An edge naming a node at or beyond `node_count` aborts with
  // "index out of bounds: the len is <count> but the index is <node>"; more
  // than 2^32 nodes or 2^32 - 1 edges abort.
  template <class Edges>
  TopologicalOrder(std::size_t node_count, const Edges& edges)
      : TopologicalOrder(node_count, edges.size(), [&edges](std::size_t i) {
          const auto& e = edges[i];
          return std::pair<std::uint32_t, std::uint32_t>(e.from, e.to);
        }) {}

  // The edge `i` of `edge_count` as (from, to).
  using EdgeEnds = base::FunctionRef<std::pair<std::uint32_t, std::uint32_t>(std::size_t)>;
  TopologicalOrder(std::size_t node_count, std::size_t edge_count, EdgeEnds edge);

  // The next node, none once the order has ended.
  std::optional<std::uint32_t> next();

 private:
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
