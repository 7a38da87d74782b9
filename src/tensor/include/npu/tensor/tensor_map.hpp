// The tensors of a graph by index, in ascending index order.
//
// JSON {"inner":{"0":{..},"2":{..},"10":{..}}}: the keys are the indices in
// decimal (the decimal-key object of base/serial.hpp). Reading accepts keys
// such as "7", "+7", "007" and "-0"; a later key naming an index already read
// replaces the earlier tensor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/function_ref.hpp"
#include "npu/base/read_error.hpp"
#include "npu/base/serial.hpp"
#include "npu/symbolic/sym_expr.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::tensor {

class TensorMap {
 public:
  // What a walk over the map yields: the index and a reference to the
  // tensor, made afresh at each step (the index is not stored beside the
  // tensor, so renumbering a map touches no tensor).
  template <bool Const>
  struct Entry {
    const TensorIndex first;
    std::conditional_t<Const, const TensorLike&, TensorLike&> second;
  };
  using value_type = Entry<false>;

 private:
  // One slot per tensor in ascending index order: the index, and the tensor
  // in a block of its own, so references to a tensor stay valid while others
  // come and go. Indices are mostly dense, so a lookup first tries the slot
  // the index would have without holes.
  struct Slot {
    TensorIndex index;
    std::unique_ptr<TensorLike> tensor;
  };
  using Slots = std::vector<Slot>;

  template <bool Const>
  class Iter {
    using Base = std::conditional_t<Const, Slots::const_iterator, Slots::iterator>;

   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Entry<Const>;
    using difference_type = std::ptrdiff_t;
    using reference = Entry<Const>;
    // `it->second` reads through the entry the arrow holds.
    struct pointer {
      Entry<Const> entry;
      const Entry<Const>* operator->() const { return &entry; }
    };
    Iter() = default;
    explicit Iter(Base it) : it_(it) {}
    operator Iter<true>() const  // NOLINT: implicit, as a container's iterators are
      requires(!Const)
    {
      return Iter<true>(it_);
    }
    reference operator*() const { return {it_->index, *it_->tensor}; }
    pointer operator->() const { return {**this}; }
    // The index, read from the map's own list: a walk that needs the index
    // and only part of the tensor reads no more of the tensor's block.
    TensorIndex index() const { return it_->index; }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    Iter operator++(int) { return Iter(it_++); }
    Iter& operator--() {
      --it_;
      return *this;
    }
    Iter operator--(int) { return Iter(it_--); }
    friend bool operator==(const Iter& a, const Iter& b) { return a.it_ == b.it_; }

   private:
    Base it_;
  };

 public:
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  TensorMap() = default;
  TensorMap(const TensorMap& other);
  TensorMap& operator=(const TensorMap& other);
  TensorMap(TensorMap&&) noexcept = default;
  TensorMap& operator=(TensorMap&&) noexcept = default;
  ~TensorMap() = default;

  // The tensor at `index`; an absent index aborts with "no tensor exists for
  // <index>".
  const TensorLike& get(TensorIndex index) const;
  TensorLike& get_mut(TensorIndex index);
  // The same, with the error report instead of the abort.
  base::Result<const TensorLike*> try_get(TensorIndex index) const;
  // The tensor at `index`, null when there is none.
  const TensorLike* find(TensorIndex index) const;
  bool contains(TensorIndex index) const { return find(index) != nullptr; }
  // Stores `tensor` at `index`, replacing an earlier one. An index above all
  // others is appended; one below moves the slots above it.
  void insert(TensorIndex index, TensorLike tensor);
  // Stores `tensor` under the largest index present plus one (0 in an empty
  // map) and returns that index. The index of a removed tensor at the top of
  // the range is handed out again. A map holding the largest index aborts
  // rather than wrapping onto index 0.
  TensorIndex insert_new(TensorLike tensor);
  // Moves every tensor of `other`, in ascending order, in under consecutive
  // indices from the largest present plus one, as `insert_new` would one by
  // one (and with its abort); the first index given, none for an empty
  // `other`. The tensors are not copied: their blocks move over. When given,
  // `old_indices` receives the indices they had in `other`, ascending.
  std::optional<TensorIndex> append_renumbered(TensorMap other, std::vector<TensorIndex>* old_indices = nullptr);
  // Removes the tensor at `index`; true when there was one.
  bool remove(TensorIndex index);
  // Moves the tensors at `indices` (ascending, each once) out into a new map,
  // in one pass; their blocks move over, nothing is copied. An index with no
  // tensor aborts with "no tensor exists for <index>" before anything moves.
  TensorMap extract(std::span<const TensorIndex> indices);
  // Removes, in one pass in ascending order, every tensor for which
  // `drop(index, tensor)` holds; the number removed.
  template <class Drop>
  std::size_t remove_if(Drop&& drop) {
    // The verdicts run a few slots ahead of the compaction, so that the
    // entry of a tensor to be dropped is fetched before it is freed.
    constexpr std::size_t kAhead = 8;
    const std::size_t n = slots_.size();
    bool verdicts[kAhead] = {};
    auto judge = [&](std::size_t i) {
      const Slot& s = slots_[i];
      const bool dropped = drop(std::as_const(s.index), std::as_const(*s.tensor));
      verdicts[i % kAhead] = dropped;
      if (dropped) prefetch(s.tensor.get());
    };
    for (std::size_t i = 0; i < n && i < kAhead; ++i) judge(i);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const bool dropped = verdicts[i % kAhead];
      if (i + kAhead < n) judge(i + kAhead);
      if (dropped) {
        slots_[i].tensor.reset();
        continue;
      }
      if (kept != i) slots_[kept] = std::move(slots_[i]);
      ++kept;
    }
    const std::size_t dropped = n - kept;
    slots_.resize(kept);
    return dropped;
  }
  // Room for `n` tensors in all.
  void reserve(std::size_t n) { slots_.reserve(n); }
  // Asks for the cache lines of the slot list (its first `max_bytes` and its
  // last slot), so that lookups in a small map a moment later find them
  // there: a loop over many small graphs has the next ones on their way.
  void prefetch_slots(std::size_t max_bytes = 256) const {
    if (slots_.empty()) return;
    const char* bytes = reinterpret_cast<const char*>(slots_.data());
    const std::size_t n = std::min(max_bytes, slots_.size() * sizeof(Slot));
    for (std::size_t at = 0; at < n; at += 64) __builtin_prefetch(bytes + at);
    __builtin_prefetch(bytes + n - 1);
    __builtin_prefetch(&slots_.back());
  }
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // In ascending index order; the indices cannot be changed.
  const_iterator begin() const { return const_iterator(slots_.begin()); }
  const_iterator end() const { return const_iterator(slots_.end()); }
  iterator begin() { return iterator(slots_.begin()); }
  iterator end() { return iterator(slots_.end()); }

  // The same indices with equal tensors.
  friend bool operator==(const TensorMap& a, const TensorMap& b);
  NPU_DEBUG_HOOK(TensorMap)
  NPU_JSON_HOOKS(TensorMap)
  // Reads the JSON form as the map's reader does, with its errors, but hands
  // each tensor to `take` as soon as it is read, in the text's order, instead
  // of keeping it (a repeated index comes again; the map keeps the later).
  static base::ReadResult<void> read_each(base::SerialValue v,
                                          base::FunctionRef<void(TensorIndex, TensorLike&&)> take);

 private:
  // The slot holding `index`, or null.
  const Slot* slot_of(TensorIndex index) const;
  // Asks for every cache line of `tensor`, so that a pass over many tensors
  // has the next ones on their way while it works on this one.
  static void prefetch(const TensorLike* tensor) {
    const char* bytes = reinterpret_cast<const char*>(tensor);
    for (std::size_t line = 0; line < sizeof(TensorLike); line += 64) __builtin_prefetch(bytes + line);
  }

  Slots slots_;
};

// ---------------------------------------------------------------------------
// The lookups the verifiers and the shape rules begin with: a list of tensor
// indices turned into tensors, size lists, symbolic size lists or ranks, in
// the list's order. `try_tensor_refs` reports the first missing index (later
// ones are not looked up); the others are for indices already known to exist
// and abort on a missing one with "called `Result::unwrap()` on an `Err`
// value: no tensor exists for <index>".

base::Result<std::vector<const TensorLike*>> try_tensor_refs(const TensorMap& map,
                                                             std::span<const TensorIndex> indices);
std::vector<const TensorLike*> tensor_refs(const TensorMap& map, std::span<const TensorIndex> indices);
// `shape::dims` of each output.
std::vector<std::vector<std::uint64_t>> output_dims_list(const TensorMap& map, std::span<const TensorIndex> outputs);
// `shape::to_symbolic_sizes` of each output.
std::vector<std::vector<symbolic::SymExpr>> output_sym_sizes_list(const TensorMap& map,
                                                                  std::span<const TensorIndex> outputs);
// `shape::to_buffer_shape` of each tensor, or the first conversion failure
// (the later tensors are not converted). A missing index aborts with
// "no tensor exists for <index>".
base::Result<std::vector<shape::BufferShape>> try_buffer_shapes(const TensorMap& map,
                                                                std::span<const TensorIndex> indices);
// `shape::ndim` of each input.
std::vector<std::uint64_t> input_ndims_list(const TensorMap& map, std::span<const TensorIndex> inputs);
// The sum (`Add`) or product (`Mul`) of the tensors' symbolic sizes at `dim`,
// simplified once, at the end: Const(0) or Const(1) for no tensor. Another
// operation aborts with "assertion failed: self.is_left_associative()", and
// so does a `dim` at or beyond a tensor's rank (index out of bounds); a
// result beyond the simplifier's limits is a report.
base::Result<symbolic::SymExpr> sym_size_fold(const TensorMap& map, std::span<const TensorIndex> indices,
                                              std::size_t dim, symbolic::BinOpKind op);
// Whether every tensor has the reference's shape and element type (full
// equality of both; names and sources are not compared).
bool same_shape_and_type(const TensorLike& reference, std::span<const TensorLike* const> tensors);

}  // namespace npu::tensor
