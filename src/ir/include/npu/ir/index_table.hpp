// A map keyed by a tensor or operator index: the graph's producer and
// consumer indexes, a merge's operator renumbering.
//
// A graph numbers its tensors and operators densely from 0, so most keys sit
// in one array indexed by the key itself: no node per entry, and a walk in index
// order reads the array in order. A key far above the others (a stored graph
// may name any index, 2^63 too) goes to a hash table instead, so the array
// stays within a small multiple of the entry count. A key below the array's
// reserved room (`reserve`, `reserve_keys`, or the memory `clear` keeps) goes
// in the array whatever the entry count, so a table refilled from its highest
// key down (a backward walk of a chain) never passes through the hash table.
// A table filled from its highest key down without such room (activation
// down a chain) starts those keys in the hash table; each time the entry
// count doubles, the keys it now lets the array cover move into the array.
// An entry is present or absent apart from its value: an entry holding an
// empty list is not a missing one. An array slot holds the entry itself,
// key and value, with no flag beside it: the slot is present when its key is
// its position, and an absent slot holds a key no position reaches and a
// default value (so a table of 8-byte values takes 16 bytes a key, where a
// key, a value and a flag took 24: merging and building large graphs walk
// several of these arrays per operator).
//
// Iteration visits the array's entries in ascending order, then the hash
// table's; an insertion may move every entry, so no reference or iterator
// outlives one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "npu/base/growth.hpp"
#include "npu/base/panic.hpp"
#include "npu/ir/kind_types.hpp"

namespace npu::ir {

// `K` is an index type holding its number in `value`.
template <class K, class V, class Hash>
class IndexTable {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;

 private:
  // The key of an absent slot: above every position an array can have.
  static constexpr std::uint64_t kAbsent = UINT64_MAX;
  struct Slot {
    value_type entry{K{kAbsent}, V{}};
  };
  using Dense = std::vector<Slot>;
  using Sparse = std::unordered_map<K, V, Hash>;
  // The array may cover keys up to this many times the entry count (plus a
  // small floor), so hostile keys cannot make it large.
  static constexpr std::uint64_t kSpread = 4;
  static constexpr std::uint64_t kFloor = 1024;

  template <bool Const>
  class Iter {
    using Table = std::conditional_t<Const, const IndexTable, IndexTable>;
    using SparseIt = std::conditional_t<Const, typename Sparse::const_iterator, typename Sparse::iterator>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = IndexTable::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    Iter() = default;
    Iter(Table* table, std::size_t at, SparseIt sparse) : table_(table), at_(at), sparse_(sparse) { skip(); }
    operator Iter<true>() const  // NOLINT: implicit, as a container's iterators are
      requires(!Const)
    {
      return Iter<true>(table_, at_, sparse_);
    }
    reference operator*() const { return at_ < table_->dense_.size() ? table_->dense_[at_].entry : *sparse_; }
    pointer operator->() const { return &**this; }
    Iter& operator++() {
      if (at_ < table_->dense_.size()) {
        ++at_;
        skip();
      } else {
        ++sparse_;
      }
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_ && a.sparse_ == b.sparse_; }

   private:
    template <bool>
    friend class Iter;
    void skip() {
      while (at_ < table_->dense_.size() && !table_->present(at_)) ++at_;
    }
    Table* table_ = nullptr;
    std::size_t at_ = 0;
    SparseIt sparse_{};
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  IndexTable() = default;
  // A copy has the room of the array's reach, as the original's slots would
  // have been made up to it.
  IndexTable(const IndexTable& other)
      : dense_(other.dense_),
        reach_(other.reach_),
        count_(other.count_),
        sparse_(other.sparse_),
        absorb_at_(other.absorb_at_) {
    dense_.reserve(reach_);
  }
  // An entry's key is const, so a copy is built whole, then moved in.
  IndexTable& operator=(const IndexTable& other) {
    if (this != &other) *this = IndexTable(other);
    return *this;
  }
  IndexTable(IndexTable&& other) noexcept
      : dense_(std::move(other.dense_)),
        reach_(std::exchange(other.reach_, 0)),
        count_(other.count_),
        sparse_(std::move(other.sparse_)),
        absorb_at_(other.absorb_at_) {}
  IndexTable& operator=(IndexTable&& other) noexcept {
    if (this != &other) {
      dense_ = std::move(other.dense_);
      reach_ = std::exchange(other.reach_, 0);
      count_ = other.count_;
      sparse_ = std::move(other.sparse_);
      absorb_at_ = other.absorb_at_;
    }
    return *this;
  }
  ~IndexTable() = default;

  iterator begin() { return iterator(this, 0, sparse_.begin()); }
  iterator end() { return iterator(this, dense_.size(), sparse_.end()); }
  const_iterator begin() const { return const_iterator(this, 0, sparse_.begin()); }
  const_iterator end() const { return const_iterator(this, dense_.size(), sparse_.end()); }

  std::size_t size() const { return count_ + sparse_.size(); }
  bool empty() const { return size() == 0; }
  // Room for keys below `n` without growing the array.
  void reserve(std::size_t n) { dense_.reserve(n); }
  // Room for the keys below `end` once the table holds `entries` entries,
  // as far as that many entries let the array reach. The room grows at least
  // twofold, so reserving before each of many merges stays linear.
  void reserve_keys(std::uint64_t end, std::size_t entries) {
    if (end <= dense_.capacity() || end / kSpread >= entries + kFloor / kSpread) return;
    dense_.reserve(base::grown_capacity(static_cast<std::size_t>(end), dense_.capacity(), dense_.max_size()));
  }
  // The keys below this fit the array without growing it.
  std::size_t capacity() const { return dense_.capacity(); }
  // Asks for the cache lines of the array's first `max_bytes`, so that
  // lookups in a small table a moment later find them there.
  void prefetch(std::size_t max_bytes = 512) const {
    if (dense_.empty()) return;
    const char* bytes = reinterpret_cast<const char*>(dense_.data());
    const std::size_t n = std::min(max_bytes, dense_.size() * sizeof(typename Dense::value_type));
    for (std::size_t at = 0; at < n; at += 64) __builtin_prefetch(bytes + at);
    __builtin_prefetch(bytes + n - 1);
  }
  // Drops every entry; the array keeps its memory.
  void clear() {
    dense_.clear();
    reach_ = 0;
    count_ = 0;
    // Clearing a hash table wipes its buckets even when it holds nothing.
    if (!sparse_.empty()) sparse_.clear();
    absorb_at_ = 0;
  }

  iterator find(K key) {
    if (key.value < dense_.size()) {
      const auto at = static_cast<std::size_t>(key.value);
      return present(at) ? iterator(this, at, sparse_.begin()) : end();
    }
    auto it = sparse_.find(key);
    return it == sparse_.end() ? end() : iterator(this, dense_.size(), it);
  }
  const_iterator find(K key) const {
    if (key.value < dense_.size()) {
      const auto at = static_cast<std::size_t>(key.value);
      return present(at) ? const_iterator(this, at, sparse_.begin()) : end();
    }
    auto it = sparse_.find(key);
    return it == sparse_.end() ? end() : const_iterator(this, dense_.size(), it);
  }
  bool contains(K key) const { return find(key) != end(); }

  // The value under `key`; a missing key aborts with "no entry found for key".
  V& at(K key) {
    auto it = find(key);
    if (it == end()) base::panic("no entry found for key");
    return it->second;
  }
  const V& at(K key) const {
    auto it = find(key);
    if (it == end()) base::panic("no entry found for key");
    return it->second;
  }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(K key, Args&&... args) {
    if (!sparse_.empty() && size() >= absorb_at_) absorb();
    if (key.value < dense_.capacity() || covers(key)) {
      const auto at = static_cast<std::size_t>(key.value);
      if (at >= dense_.size()) {
        if (at < reach_) {
          make_slots(at + 1);
        } else {
          grow(at + 1);
        }
      }
      if (present(at)) return {iterator(this, at, sparse_.begin()), false};
      fill(at, key, std::forward<Args>(args)...);
      return {iterator(this, at, sparse_.begin()), true};
    }
    auto [it, inserted] = sparse_.try_emplace(key, std::forward<Args>(args)...);
    return {iterator(this, dense_.size(), it), inserted};
  }
  template <class U>
  std::pair<iterator, bool> emplace(K key, U&& value) {
    return try_emplace(key, std::forward<U>(value));
  }
  template <class U>
  std::pair<iterator, bool> insert_or_assign(K key, U&& value) {
    auto [it, inserted] = try_emplace(key, std::forward<U>(value));
    if (!inserted) it->second = std::forward<U>(value);
    return {it, inserted};
  }
  V& operator[](K key) { return try_emplace(key).first->second; }

  std::size_t erase(K key) {
    if (key.value < dense_.size()) {
      const auto at = static_cast<std::size_t>(key.value);
      if (!present(at)) return 0;
      empty_slot(at);
      --count_;
      return 1;
    }
    return sparse_.erase(key);
  }

  // The same keys with equal values.
  friend bool operator==(const IndexTable& a, const IndexTable& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      auto it = b.find(key);
      if (it == b.end() || !(it->second == value)) return false;
    }
    return true;
  }

 private:
  bool present(std::size_t at) const { return dense_[at].entry.first.value == at; }
  // Puts the entry of `key` (at position `at`) with a value made of `args`
  // in the absent slot `at`. When making the value throws, the slot is left
  // absent.
  template <class... Args>
  void fill(std::size_t at, K key, Args&&... args) {
    value_type* entry = &dense_[at].entry;
    std::destroy_at(entry);
    try {
      std::construct_at(entry, std::piecewise_construct, std::forward_as_tuple(key),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    } catch (...) {
      std::construct_at(entry, K{kAbsent}, V{});
      throw;
    }
    ++count_;
  }
  // Drops the entry in slot `at`, leaving the slot absent.
  void empty_slot(std::size_t at) {
    value_type* entry = &dense_[at].entry;
    std::destroy_at(entry);
    std::construct_at(entry, K{kAbsent}, V{});
  }
  // Whether the array may grow to hold `key`.
  bool covers(K key) const { return key.value / kSpread < size() + kFloor / kSpread; }
  // Grows the array's reach to at least `n` (above the reach), doubling it
  // where the entry count covers that (so the hash table is scanned a
  // logarithmic number of times) but not past reserved room that holds `n`,
  // with the room a vector of that many slots takes, and moves the hash
  // table's keys below the new reach into it. Slots are made up to `n` (and a block
  // beyond) only: the rest of the reach is made as its keys come, so a
  // table filled key by key writes each slot while it is in the cache (a
  // slot made far ahead of its key met memory twice in a large table).
  void grow(std::size_t n) {
    const std::uint64_t limit = kSpread * (size() + kFloor / kSpread);
    const auto doubled = static_cast<std::size_t>(std::min<std::uint64_t>(2 * reach_, limit));
    std::size_t target = std::max(n, doubled);
    if (n <= dense_.capacity()) target = std::min(target, dense_.capacity());
    // A vector resized from `reach_` slots to `target` takes twice its size
    // or `target`, whichever is more.
    if (target > dense_.capacity()) dense_.reserve(std::max(target, std::min(2 * reach_, dense_.max_size())));
    reach_ = target;
    if (sparse_.empty()) {
      make_slots(n);
      return;
    }
    n = target;
    dense_.resize(n);
    for (auto it = sparse_.begin(); it != sparse_.end();) {
      if (it->first.value < n) {
        fill(static_cast<std::size_t>(it->first.value), it->first, std::move(it->second));
        it = sparse_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Makes the slots below `n` (within the reach), and a few kilobytes more
  // while the reach allows: a table filled key by key makes its slots a
  // block at a time, just ahead of the keys that fill them.
  void make_slots(std::size_t n) {
    constexpr std::size_t kAhead = std::max<std::size_t>(1, 4096 / sizeof(Slot));
    dense_.resize(std::min(reach_, std::max(n, dense_.size() + kAhead)));
  }

  // Moves into the array the hash table's keys the entry count now lets it
  // cover. Looked at again once the count has doubled, so the scans of the
  // hash table stay linear in the entries inserted.
  void absorb() {
    const std::size_t n = size();
    absorb_at_ = n > SIZE_MAX / 2 ? SIZE_MAX : 2 * n;
    std::optional<std::uint64_t> top;
    for (const auto& [key, value] : sparse_) {
      if (covers(key) && (!top || key.value > *top)) top = key.value;
    }
    // A covered key is below kSpread * (size() + kFloor / kSpread): one past
    // it fits in a size_t.
    if (top) grow(static_cast<std::size_t>(*top) + 1);
    // The buckets of an emptied hash table go with it.
    if (sparse_.empty()) Sparse().swap(sparse_);
  }

  // The slots below `dense_.size()` are made; those from there up to
  // `reach_` are absent and not yet made (no hash table key is below
  // `reach_`); the growth rules read `reach_` as the array's size.
  Dense dense_;
  std::size_t reach_ = 0;
  std::size_t count_ = 0;  // present entries of the array
  Sparse sparse_;
  std::size_t absorb_at_ = 0;  // the entry count at which `absorb` looks again
};

template <class V>
using TensorTable = IndexTable<tensor::TensorIndex, V, TensorIndexHash>;

}  // namespace npu::ir
