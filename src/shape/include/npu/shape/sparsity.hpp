// Sparsity records of an operation's data.
//
//   Sparsity         the sparse and batch axes by position
//   LoweredSparsity  the sparse and batch axes by label, with offsets
//   SparseRatio      statistics of the sparse ratio
//   SparsityPattern  the valid region of a kernel's sparse data (None, or
//                    Sparse with its ValidPattern, batch axes and the
//                    valid-length tensor); ShapeKey names a window of an axis
//
// Text forms: a ShapeKey "W=16", with "[4..12]" (offset .. offset + size)
// when the window is not the whole axis; patterns "NonZero", "Linear(W=16)",
// "FullSquare(W=16, H=8)", "CausalSquare(W=16, H=8)"; a SparsityPattern
// "None" or "Linear(W=16)/batches:[N=2, H=4]/7", "-" for no valid length.
//
// JSON: objects with every field in declaration order; `mean` and `sigma` as
// the shortest text of the 32-bit float (null when not finite); an absent
// "sorted" reads as false.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

#include "npu/axis/axis_tag.hpp"
#include "npu/base/display.hpp"
#include "npu/base/fields.hpp"
#include "npu/base/serial.hpp"

namespace npu::shape {

struct SparseRatio {
  float mean = 0.0F;
  float sigma = 0.0F;
  bool sorted = false;
  NPU_RECORD_NAME(SparseRatio)
  template <class = void>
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

// The window [offset, offset + size) of the axis `key` of original_size elements.
struct ShapeKey {
  axis::AxisTagLabel key;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t original_size = 0;
  NPU_FIELDS(ShapeKey, key, offset, size, original_size)
  friend bool operator==(const ShapeKey&, const ShapeKey&) = default;
  NPU_DISPLAY_HOOK(ShapeKey)
};

namespace patterns {
struct Linear {
  ShapeKey axis;
  NPU_FIELDS(Linear, axis)
  friend bool operator==(const Linear&, const Linear&) = default;
};
struct FullSquare {
  ShapeKey axis1;
  ShapeKey axis2;
  NPU_FIELDS(FullSquare, axis1, axis2)
  friend bool operator==(const FullSquare&, const FullSquare&) = default;
};
struct CausalSquare {
  ShapeKey axis1;
  ShapeKey axis2;
  NPU_FIELDS(CausalSquare, axis1, axis2)
  friend bool operator==(const CausalSquare&, const CausalSquare&) = default;
};
}  // namespace patterns

struct ValidPattern : base::Union<base::Unit<"NonZero">, patterns::Linear, patterns::FullSquare, patterns::CausalSquare> {
  using Union::Union;
  NPU_DISPLAY_HOOK(ValidPattern)
};

namespace patterns {
// `valid_len` is the index of the tensor holding the valid lengths (the
// operator tensor queries read it as a tensor).
struct Sparse {
  ValidPattern valid_pattern;
  std::vector<ShapeKey> batch_axes;
  std::optional<std::uint64_t> valid_len;
  NPU_FIELDS(Sparse, valid_pattern, batch_axes, valid_len)
  friend bool operator==(const Sparse&, const Sparse&) = default;
};
}  // namespace patterns

struct SparsityPattern : base::Union<base::Unit<"None">, patterns::Sparse> {
  using Union::Union;
  NPU_DISPLAY_HOOK(SparsityPattern)
  // The valid-length tensor of a Sparse pattern, none otherwise.
  const std::optional<std::uint64_t>* valid_len_if() const {
    const auto* sparse = get_if<patterns::Sparse>();
    return sparse != nullptr ? &sparse->valid_len : nullptr;
  }
  std::optional<std::uint64_t>* valid_len_if() {
    auto* sparse = get_if<patterns::Sparse>();
    return sparse != nullptr ? &sparse->valid_len : nullptr;
  }
};

}  // namespace npu::shape
