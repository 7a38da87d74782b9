// Helpers shared by the graph sources.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "npu/base/panic.hpp"
#include "npu/ir/operator_group.hpp"

namespace npu::ir::detail {

// The abort of a lookup whose key must be present.
[[noreturn]] inline void missing_key() { base::panic("no entry found for key"); }


// The position of each operator in its group's order: a table over the
// index range when the indices are dense, else the group's own lookup. Built
// from the group's keys in order, which the caller gathers in a pass it makes
// anyway: a pass over a large group reads every operator's memory.
class OperatorPositions {
 public:
  static constexpr std::size_t kMissing = SIZE_MAX;

  OperatorPositions(const OperatorGroup& group, const std::vector<OperatorIndex>& keys) : group_(group) {
    if (keys.empty()) return;
    std::uint64_t lo = UINT64_MAX, hi = 0;
    for (OperatorIndex index : keys) {
      lo = std::min(lo, index.value);
      hi = std::max(hi, index.value);
    }
    if ((hi - lo) / 4 >= keys.size()) return;
    first_ = lo;
    table_.assign(static_cast<std::size_t>(hi - lo) + 1, kMissing);
    for (std::size_t at = 0; at < keys.size(); ++at) table_[static_cast<std::size_t>(keys[at].value - lo)] = at;
  }
  // The position of `index`, or kMissing when the group does not hold it.
  std::size_t of(OperatorIndex index) const {
    if (!table_.empty()) {
      if (index.value < first_ || index.value - first_ >= table_.size()) return kMissing;
      return table_[static_cast<std::size_t>(index.value - first_)];
    }
    auto it = group_.operators().find(index);
    if (it == group_.operators().end()) return kMissing;
    return static_cast<std::size_t>(it - group_.operators().begin());
  }

 private:
  const OperatorGroup& group_;
  std::uint64_t first_ = 0;
  std::vector<std::size_t> table_;
};

// The group's keys in its order.
inline std::vector<OperatorIndex> group_keys(const OperatorGroup& group) {
  std::vector<OperatorIndex> keys;
  keys.reserve(group.size());
  for (const auto& entry : group.operators()) keys.push_back(entry.first);
  return keys;
}

}  // namespace npu::ir::detail
