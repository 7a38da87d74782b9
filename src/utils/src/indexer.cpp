/*
 * Walks the positions of a strided layout like an odometer. The per-axis steps are computed once
 * at construction, so advancing adds a single step however many inner axes wrap. make_indexer()
 * picks the fixed-rank or heap-based form by the number of axes, and AnyIndexer forwards each call
 * to the form it holds.
 */
#include "npu/utils/indexer.hpp"

#include <utility>

namespace npu::utils {

std::vector<std::int64_t> axis_spans(std::span<const std::uint64_t> sizes, std::span<const std::int64_t> strides) {
  NPU_ASSERT_EQ(sizes.size(), strides.size());
  std::vector<std::int64_t> spans(sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    // Size 3 with stride 4 gives 8. For size 0 the unsigned subtraction wraps and the cast makes
    // it -1, giving the negated stride.
    spans[k] = base::wrapping_mul(static_cast<std::int64_t>(sizes[k] - 1), strides[k]);
  }
  return spans;
}

void axis_steps(std::span<const std::uint64_t> sizes, std::span<const std::int64_t> strides,
                std::span<std::int64_t> steps) {
  // Walk from the innermost axis outward, carrying the sum of the spans of
  // the axes after the current one.
  std::int64_t later_spans = 0;
  for (std::size_t i = steps.size(); i-- > 0;) {
    const std::int64_t stride = base::at(strides, i);
    const std::uint64_t size = base::at(sizes, i);
    // Uses the sum before this axis's own span joins it. Sizes {2, 3} with strides {10, 1} give
    // step 1 inside and 10 - 2 = 8 outside, so the walk goes 0, 1, 2, then 2 + 8 = 10.
    steps[i] = base::wrapping_sub(stride, later_spans);
    later_spans = base::wrapping_add(later_spans, base::wrapping_mul(static_cast<std::int64_t>(size - 1), stride));
  }
}

DynamicIndexer::DynamicIndexer(std::int64_t start, std::span<const std::uint64_t> sizes,
                               std::span<const std::int64_t> strides)
    : offset_(start) {
  NPU_ASSERT_EQ(sizes.size(), strides.size());
  sizes_.assign(sizes.begin(), sizes.end());
  strides_.assign(strides.begin(), strides.end());
  steps_.resize(sizes.size());
  axis_steps(sizes_, strides_, steps_);
  index_.assign(sizes.size(), 0);
  for (std::uint64_t size : sizes_) {
    if (size == 0) done_ = true;  // an empty axis: no position at all
  }
}

bool DynamicIndexer::next_into(std::int64_t& position) {
  if (done_) return false;
  position = offset_;
  for (std::size_t k = index_.size(); k-- > 0;) {
    const std::uint64_t d = index_[k] + 1;
    if (d < sizes_[k]) {
      index_[k] = d;
      offset_ = base::wrapping_add(position, steps_[k]);
      return true;
    }
    // The offset needs no correction here: the step of the outer axis that advances already takes
    // back this axis's span.
    index_[k] = 0;
  }
  // Every axis wrapped, so the position just stored is the last one. It still counts as a result,
  // and the next call reports the end. Rank 0 comes straight here and yields the start once.
  done_ = true;
  return true;
}

std::uint64_t DynamicIndexer::advance_by(std::uint64_t n) {
  std::int64_t ignored;
  for (std::uint64_t i = 0; i < n; ++i) {
    // Tested before each step, so the shortfall is exact: skipping 8 of 6 positions returns 2.
    if (done_) return n - i;
    (void)next_into(ignored);
  }
  return 0;
}

std::optional<std::int64_t> DynamicIndexer::nth(std::uint64_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

bool AnyIndexer::next_into(std::int64_t& position) {
  return std::visit(
      [&position](auto& it) {
        // Chosen at compile time per form; the fixed-rank ones offer only next(). At the end
        // `position` keeps its old value.
        if constexpr (requires { it.next_into(position); }) {
          return it.next_into(position);
        } else {
          auto p = it.next();
          if (p) position = *p;
          return p.has_value();
        }
      },
      inner_);
}

std::size_t AnyIndexer::next_batch(std::span<std::int64_t> out) {
  return std::visit(
      [out](auto& it) {
        std::size_t written = 0;
        // An empty `out` returns 0 without advancing, so 0 signals the end only for a non-empty
        // span.
        for (; written < out.size(); ++written) {
          if constexpr (requires { it.next_into(out[written]); }) {
            if (!it.next_into(out[written])) break;
          } else {
            auto p = it.next();
            if (!p) break;
            out[written] = *p;
          }
        }
        return written;
      },
      inner_);
}

std::uint64_t AnyIndexer::advance_by(std::uint64_t n) {
  return std::visit([n](auto& it) { return it.advance_by(n); }, inner_);
}

std::optional<std::int64_t> AnyIndexer::nth(std::uint64_t n) {
  return std::visit([n](auto& it) { return it.nth(n); }, inner_);
}

namespace {

template <std::size_t... N>
AnyIndexer fixed_or_dynamic(std::int64_t start, std::span<const std::uint64_t> sizes,
                            std::span<const std::int64_t> strides, std::index_sequence<N...>) {
  std::optional<AnyIndexer> out;
  // The fold stops at the first matching rank, so just that indexer is built; the size test must
  // come first because Indexer<N> aborts on another length.
  static_cast<void>(((sizes.size() == N ? (out.emplace(Indexer<N>(start, sizes, strides)), true) : false) || ...));
  if (!out) out.emplace(DynamicIndexer(start, sizes, strides));
  return std::move(*out);
}

}  // namespace

AnyIndexer make_indexer(std::int64_t start, std::span<const std::uint64_t> sizes,
                        std::span<const std::int64_t> strides) {
  // Needed here because the fixed-rank constructor checks only `sizes` and would accept extra
  // strides.
  NPU_ASSERT_EQ(sizes.size(), strides.size());
  return fixed_or_dynamic(start, sizes, strides, std::make_index_sequence<kMaxFixedIndexerRank + 1>{});
}

}  // namespace npu::utils
