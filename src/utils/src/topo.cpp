#include "npu/utils/topo.hpp"

#include <cstdint>

#include "npu/base/panic.hpp"

namespace npu::utils {

TopologicalOrder::TopologicalOrder(std::size_t node_count, std::size_t edge_count, EdgeEnds edge) {
  if (node_count > std::size_t{UINT32_MAX} + 1) base::panic("more nodes than 32-bit node numbers");
  if (edge_count > std::size_t{UINT32_MAX}) base::panic("more edges than 32-bit edge numbers");
  first_.assign(node_count + 1, 0);
  targets_.resize(edge_count);
  remaining_.assign(node_count, 0);
  const auto check = [node_count](std::uint32_t node) {
    if (node >= node_count) base::index_out_of_bounds(node_count, node);
  };
  // first_[k] counts node k's edges, then (summed) marks the end of its list.
  for (std::size_t i = 0; i < edge_count; ++i) {
    const auto [from, to] = edge(i);
    check(from);
    check(to);
    ++first_[from];
    ++remaining_[to];
  }
  for (std::size_t k = 1; k < node_count; ++k) first_[k] += first_[k - 1];
  first_[node_count] = static_cast<std::uint32_t>(edge_count);
  // Each list is filled from its end, oldest edge last, so it reads newest
  // first; its end mark moves down to its start on the way.
  for (std::size_t i = 0; i < edge_count; ++i) {
    const auto [from, to] = edge(i);
    targets_[--first_[from]] = to;
  }
  for (std::size_t k = 0; k < node_count; ++k) {
    if (remaining_[k] == 0) ready_.push_back(static_cast<std::uint32_t>(k));
  }
}

std::optional<std::uint32_t> TopologicalOrder::next() {
  if (ready_.empty()) return std::nullopt;
  const std::uint32_t node = ready_.back();
  ready_.pop_back();
  for (std::uint32_t k = first_[node]; k < first_[node + 1]; ++k) {
    const std::uint32_t target = targets_[k];
    if (--remaining_[target] == 0) ready_.push_back(target);
  }
  return node;
}

}  // namespace npu::utils
