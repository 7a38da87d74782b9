// IndexMap<K, V>: the insertion-ordered map of the IR records whose keys are
// unsigned 64-bit indices (std::uint64_t, or a one-field record of one such
// as a tensor index).
//
// Iteration follows insertion; `insert_or_assign` of a present key replaces
// the value in its place, so reading a map and writing it again gives the
// same text. Equality compares as maps: the same keys with equal values,
// whatever the order. JSON: the decimal-key object of serial.hpp,
// {"7":..,"3":..}, in iteration order. The keys are hashed through a mixing
// function, so keys that share their low bits (hostile input) do not pile
// into one bucket run.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tsl/ordered_map.h>

#include "npu/base/serial.hpp"

namespace npu::base {

struct IndexKeyHash {
  template <DecimalKey K>
  std::size_t operator()(const K& key) const noexcept {
    // The splitmix64 finaliser.
    std::uint64_t z = decimal_key_number(key) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
  }
};

template <DecimalKey K, class V>
class IndexMap : public tsl::ordered_map<K, V, IndexKeyHash> {
 public:
  using tsl::ordered_map<K, V, IndexKeyHash>::ordered_map;

  friend bool operator==(const IndexMap& a, const IndexMap& b) { return same_entries(a, b); }
};

}  // namespace npu::base
