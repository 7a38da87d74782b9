#include "npu/utils/topo.hpp"

#include <cstdint>

#include "npu/base/panic.hpp"

namespace npu::utils {

TopologicalOrder::TopologicalOrder(std::size_t node_count, std::size_t edge_count, EdgeEnds edge)
    : first_(node_count + 1, 0), targets_(edge_count), remaining_(node_count, 0), visited_(node_count, false) {
  if (node_count > std::size_t{UINT32_MAX} + 1) base::panic("more nodes than 32-bit node numbers");
  const auto check = [node_count](std::uint32_t node) {
    if (node >= node_count) base::index_out_of_bounds(node_count, node);
  };
  for (std::size_t i = 0; i < edge_count; ++i) {
    const auto [from, to] = edge(i);
    check(from);
    check(to);
    ++first_[from + 1];
    ++remaining_[to];
  }
  for (std::size_t k = 0; k < node_count; ++k) first_[k + 1] += first_[k];
  // Each list is filled from its end, oldest edge last, so it reads newest first.
  std::vector<std::size_t> fill(first_.begin() + 1, first_.end());
  for (std::size_t i = 0; i < edge_count; ++i) {
    const auto [from, to] = edge(i);
    targets_[--fill[from]] = to;
  }
  for (std::size_t k = 0; k < node_count; ++k) {
    if (remaining_[k] == 0) ready_.push_back(static_cast<std::uint32_t>(k));
  }
}

std::optional<std::uint32_t> TopologicalOrder::next() {
  while (!ready_.empty()) {
    const std::uint32_t node = ready_.back();
    ready_.pop_back();
    if (visited_[node]) continue;
    visited_[node] = true;
    for (std::size_t k = first_[node]; k < first_[node + 1]; ++k) {
      const std::uint32_t target = targets_[k];
      if (--remaining_[target] == 0) ready_.push_back(target);
    }
    return node;
  }
  return std::nullopt;
}

}  // namespace npu::utils
