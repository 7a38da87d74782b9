// Sparsity records of an operation's data.
//
//   Sparsity         the sparse and batch axes by position
//   LoweredSparsity  the sparse and batch axes by label, with offsets
//   SparseRatio      statistics of the sparse ratio
//
// JSON: objects with every field in declaration order; `mean` and `sigma` as
// the shortest text of the 32-bit float (null when not finite); an absent
// "sorted" reads as false.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "npu/axis/axis_tag.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"

namespace npu::shape {

struct SparseRatio {
  float mean = 0.0F;
  float sigma = 0.0F;
  bool sorted = false;
  NPU_RECORD_NAME(SparseRatio)
  static constexpr auto npu_fields() {
    using S = SparseRatio;
    return std::make_tuple(base::field("mean", &S::mean), base::field("sigma", &S::sigma),
                           base::field("sorted", &S::sorted).defaulted([] { return false; }));
  }
  friend bool operator==(const SparseRatio&, const SparseRatio&) = default;
  NPU_JSON_HOOKS(SparseRatio)
};

struct Sparsity {
  std::int32_t dummy_index = 0;
  std::uint64_t sparse_axis = 0;
  std::uint64_t batch_axis = 0;
  std::uint64_t total_batches = 0;
  SparseRatio sparse_ratio;
  NPU_FIELDS(Sparsity, dummy_index, sparse_axis, batch_axis, total_batches, sparse_ratio)
  friend bool operator==(const Sparsity&, const Sparsity&) = default;
  NPU_JSON_HOOKS(Sparsity)
};

struct LoweredSparsity {
  axis::AxisTagLabel sparse_axis;
  axis::AxisTagLabel batch_axis;
  std::uint64_t sparse_axis_offset = 0;
  std::uint64_t batch_axis_offset = 0;
  std::uint64_t batch_group_size = 0;
  std::uint64_t total_batches = 0;
  SparseRatio sparse_ratio;
  NPU_FIELDS(LoweredSparsity, sparse_axis, batch_axis, sparse_axis_offset, batch_axis_offset, batch_group_size,
             total_batches, sparse_ratio)
  friend bool operator==(const LoweredSparsity&, const LoweredSparsity&) = default;
  NPU_JSON_HOOKS(LoweredSparsity)
};

}  // namespace npu::shape
