/*
 * Does the set-up around the constructor's edge loop: start() must size the lists before edges are
 * linked, and seed() must follow the last edge, when the in-degrees are final.
 */
#include "npu/utils/topo.hpp"

#include <cstdint>

#include "npu/base/panic.hpp"

namespace npu::utils {

void TopologicalOrder::start(std::size_t node_count, std::size_t edge_count) {
  if (node_count > std::size_t{UINT32_MAX} + 1) base::panic("more nodes than 32-bit node numbers");
  // Keeps the highest edge number below UINT32_MAX, which is kNoEdge and ends a list.
  if (edge_count > std::size_t{UINT32_MAX}) base::panic("more edges than 32-bit edge numbers");
  first_.assign(node_count, kNoEdge);
  next_edge_.resize(edge_count);
  targets_.resize(edge_count);
  remaining_.assign(node_count, 0);
}

void TopologicalOrder::out_of_range(std::uint64_t n) const { base::index_out_of_bounds(remaining_.size(), n); }

void TopologicalOrder::seed() {
  const std::size_t node_count = remaining_.size();
  for (std::size_t k = 0; k < node_count; ++k) {
    if (remaining_[k] == 0) ready_.push_back(static_cast<std::uint32_t>(k));
  }
}

}  // namespace npu::utils
