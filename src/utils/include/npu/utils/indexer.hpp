// N-dimensional index iterators.
//
// Given per-axis sizes and strides (outermost first) and a start position,
// an indexer yields start + sum(index[k] * stride[k]) for every index tuple in
// row-major order, the last axis fastest. Positions are signed and wrap on
// overflow. The steps (what advancing axis k adds while every later axis
// wraps back to 0) are computed once at construction, so a step costs at most
// rank comparisons and one addition.
//
//   Indexer<N>      fixed rank N (0 to 12): all state in fixed arrays, no heap
//   DynamicIndexer  any rank, the same odometer over heap lists
//   AnyIndexer      the one iterator callers hold: the fixed form for ranks up
//                   to 12, the dynamic one above (`make_indexer`)
//
// All three share the interface next() / advance_by(n) / nth(n) and report no
// length (size_hint: lower bound 0, no upper bound). A layout with a zero
// size yields no position; rank 0 yields the start once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
#include "npu/base/panic.hpp"

namespace npu::utils {

// The length hint of an iterator: a lower bound and an optional upper bound.
struct SizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper;
  bool operator==(const SizeHint&) const = default;
};

// span[k] = (size[k] - 1) * stride[k]; the lists are paired one to one (lists
// of different length abort).
std::vector<std::int64_t> axis_spans(std::span<const std::uint64_t> sizes, std::span<const std::int64_t> strides);

// step[i] = stride[i] - sum of span[j] over the axes j after i, wrapping. The
// first `steps.size()` axes are computed; `sizes` and `strides` must hold at
// least that many entries (else the operation aborts on the index).
void axis_steps(std::span<const std::uint64_t> sizes, std::span<const std::int64_t> strides,
                std::span<std::int64_t> steps);

template <std::size_t N>
class Indexer {
 public:
  static constexpr std::size_t rank = N;

  // `sizes` must hold exactly N entries and `strides` at least N.
  Indexer(std::int64_t start, std::span<const std::uint64_t> sizes, std::span<const std::int64_t> strides)
      : offset_(start) {
    NPU_ASSERT_EQ(sizes.size(), N);
    for (std::size_t k = 0; k < N; ++k) {
      sizes_[k] = sizes[k];
      index_[k] = 0;
      if (sizes[k] == 0) done_ = true;  // an empty axis: no position at all
    }
    axis_steps(sizes, strides, steps_);
  }

  std::optional<std::int64_t> next() {
    if (done_) return std::nullopt;
    const std::int64_t r = offset_;
    for (std::size_t k = N; k-- > 0;) {
      const std::uint64_t d = index_[k] + 1;
      if (d < sizes_[k]) {
        index_[k] = d;
        offset_ = base::wrapping_add(r, steps_[k]);
        return r;
      }
      index_[k] = 0;
    }
    done_ = true;
    return r;
  }

  // Skips up to n positions; 0 when all n were skipped, else the shortfall.
  std::uint64_t advance_by(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (done_) return n - i;
      (void)next();
    }
    return 0;
  }

  std::optional<std::int64_t> nth(std::uint64_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }

  SizeHint size_hint() const { return {}; }

 private:
  [[no_unique_address]] std::array<std::uint64_t, N> sizes_;
  [[no_unique_address]] std::array<std::int64_t, N> steps_;
  std::int64_t offset_;
  [[no_unique_address]] std::array<std::uint64_t, N> index_;
  bool done_ = false;
};

class DynamicIndexer {
 public:
  // The two lists must have the same length (else the equality assertion
  // aborts, showing both lengths).
  DynamicIndexer(std::int64_t start, std::span<const std::uint64_t> sizes, std::span<const std::int64_t> strides);

  std::optional<std::int64_t> next() {
    std::int64_t position;
    if (!next_into(position)) return std::nullopt;
    return position;
  }
  // next() without the optional: false when the iteration is over.
  bool next_into(std::int64_t& position);
  std::uint64_t advance_by(std::uint64_t n);
  std::optional<std::int64_t> nth(std::uint64_t n);
  SizeHint size_hint() const { return {}; }

  std::size_t rank() const { return sizes_.size(); }

 private:
  std::vector<std::uint64_t> sizes_;
  std::vector<std::int64_t> strides_;
  std::vector<std::int64_t> steps_;
  std::vector<std::uint64_t> index_;
  std::int64_t offset_;
  bool done_ = false;
};

// The largest rank served by a fixed-rank indexer.
inline constexpr std::size_t kMaxFixedIndexerRank = 12;

// The iterator callers hold, whatever the rank.
class AnyIndexer {
 public:
  using Variant = std::variant<Indexer<0>, Indexer<1>, Indexer<2>, Indexer<3>, Indexer<4>, Indexer<5>, Indexer<6>,
                               Indexer<7>, Indexer<8>, Indexer<9>, Indexer<10>, Indexer<11>, Indexer<12>,
                               DynamicIndexer>;

  explicit AnyIndexer(Variant inner) : inner_(std::move(inner)) {}

  std::optional<std::int64_t> next() {
    std::int64_t position;
    if (!next_into(position)) return std::nullopt;
    return position;
  }
  // next() without the optional: false when the iteration is over.
  bool next_into(std::int64_t& position);
  // The next positions, written to `out` in order: the count written, below
  // out.size() only when the iteration is over. One dispatch on the rank per
  // batch, so a walk in batches pays it once per batch, not per position.
  std::size_t next_batch(std::span<std::int64_t> out);
  std::uint64_t advance_by(std::uint64_t n);
  std::optional<std::int64_t> nth(std::uint64_t n);
  SizeHint size_hint() const { return {}; }

  // Whether the fixed-rank form serves this iterator.
  bool is_fixed_rank() const { return !std::holds_alternative<DynamicIndexer>(inner_); }

 private:
  Variant inner_;
};

// The indexer for a layout: the fixed-rank form up to rank 12, the dynamic
// form above. The two lists must have the same length.
AnyIndexer make_indexer(std::int64_t start, std::span<const std::uint64_t> sizes,
                        std::span<const std::int64_t> strides);

}  // namespace npu::utils
