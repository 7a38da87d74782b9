// The room a container reserves when it must grow to hold `need` elements:
// at least twice its capacity, so that many small appends stay linear in
// total, and never past `max_size` (then exactly `need`).
#pragma once

#include <algorithm>
#include <cstddef>

namespace npu::base {

constexpr std::size_t grown_capacity(std::size_t need, std::size_t capacity, std::size_t max_size) {
  return std::max(need, capacity > max_size / 2 ? need : 2 * capacity);
}

}  // namespace npu::base
