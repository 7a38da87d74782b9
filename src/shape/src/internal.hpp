// Helpers shared by the query, conversion and kind-operation sources.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "npu/base/checked.hpp"
#include "npu/base/error.hpp"
#include "npu/base/panic.hpp"
#include "npu/shape/kind_ops.hpp"
#include "npu/shape/shape.hpp"

namespace npu::shape::detail {

// The abort of a query or conversion whose kind-level operation is not built
// yet: "not implemented: <what> of <Kind> is not available yet".
[[noreturn]] void missing(std::string_view what, const Shape& shape);
// The same text as the failure of a fallible query.
base::Error missing_error(std::string_view what, const Shape& shape);

// The abort of an unwrapped failed result, carrying its message.
[[noreturn]] void unwrap_failed(const base::Error& error);
// The same text as a failure: "called `Result::unwrap()` on an `Err` value: "
// and the message.
base::Error unwrap_error(const base::Error& error);

// The fallible queries (`try_volume`, `try_to_strided_layout` and their
// kind-level parts) fail with the text their aborting forms abort with, so
// each aborting form is its fallible one, aborted on failure.
[[noreturn]] void abort_with(const base::Error& error);
template <class T>
T or_abort(base::Result<T>&& r) {
  if (!r) [[unlikely]]
    abort_with(r.error());
  return std::move(*r);
}
inline void or_abort(base::Result<void>&& r) {
  if (!r) [[unlikely]]
    abort_with(r.error());
}

// Unsigned sums and products; overflow fails with the text of the aborting
// arithmetic ("attempt to add with overflow", "attempt to multiply with
// overflow").
base::Result<std::uint64_t> add_checked(std::uint64_t a, std::uint64_t b);
base::Result<std::uint64_t> mul_checked(std::uint64_t a, std::uint64_t b);

template <class T>
T unwrap(base::Result<T>&& r) {
  if (!r) unwrap_failed(r.error());
  return std::move(*r);
}
inline void unwrap(base::Result<void>&& r) {
  if (!r) unwrap_failed(r.error());
}

// A size as a symbolic constant; beyond the signed 64-bit range it aborts.
SymExpr constant_of(std::uint64_t value);

// A stride that must not be negative, as an unsigned value: "Only supports
// stride >= 0, but got <stride>" otherwise.
base::Result<std::uint64_t> try_non_negative_stride(std::int64_t stride);
inline std::uint64_t non_negative_stride(std::int64_t stride) {
  if (stride < 0) [[unlikely]]
    abort_with(try_non_negative_stride(stride).error());
  return static_cast<std::uint64_t>(stride);
}

// The element positions strided axes span: 0 when a size is 0, otherwise
// base + 1 + the sum of (size - 1) x stride. Negative strides fail (a span
// below the elements reached is no volume), and so does overflow.
template <class Axes>
base::Result<std::uint64_t> try_strided_extent(const Axes& axes, std::uint64_t base) {
  for (const auto& a : axes)
    if (a.size == 0) return 0;
  std::uint64_t v = NPU_TRY(add_checked(base, 1));
  for (const auto& a : axes) {
    const std::uint64_t stride = NPU_TRY(try_non_negative_stride(a.stride));
    const std::uint64_t span = NPU_TRY(mul_checked(a.size - 1, stride));
    v = NPU_TRY(add_checked(v, span));
  }
  return v;
}
template <class Axes>
std::uint64_t strided_extent(const Axes& axes, std::uint64_t base) {
  return or_abort(try_strided_extent(axes, base));
}

// Contiguous row-major strides of the sizes produced by `size_of` over
// `items`: the innermost 1, each outer one the product of the sizes inside
// it; the outermost size never enters. Products that overflow fail.
template <class Items, class SizeOf>
base::Result<std::vector<std::uint64_t>> try_row_major_strides(const Items& items, SizeOf&& size_of) {
  std::vector<std::uint64_t> out(std::size(items), 1);
  std::uint64_t run = 1;
  for (std::size_t k = out.size(); k-- > 0;) {
    out[k] = run;
    if (k > 0) run = NPU_TRY(mul_checked(run, static_cast<std::uint64_t>(size_of(items[k]))));
  }
  return out;
}
template <class Items, class SizeOf>
std::vector<std::uint64_t> row_major_strides(const Items& items, SizeOf&& size_of) {
  return or_abort(try_row_major_strides(items, size_of));
}

// One `Dummy` axis of `global_config().num_chips`: the chip axes of a shape
// that names none.
TaggedShape one_dummy_chip_axis();

// Row-major strides of a size list, in place: each size is replaced by its
// stride (on overflow the list is left part-way).
base::Result<void> try_sizes_to_row_major_strides(std::vector<std::uint64_t>& sizes);
void sizes_to_row_major_strides(std::vector<std::uint64_t>& sizes);

// The kind-level parts of `try_volume` and `try_to_strided_layout` (the
// aborting forms are in kind_ops.hpp).
base::Result<std::uint64_t> try_dynamic_strided_volume(const DynamicStridedShape& shape);
base::Result<std::uint64_t> try_intra_chip_extent(const DramShape& shape);
base::Result<std::uint64_t> try_dram_volume(const DramShape& shape);
base::Result<StridedLayout> try_dram_layout(const DramShape& shape);
base::Result<std::uint64_t> try_split_dram_volume(const SplitDramShape& shape);

}  // namespace npu::shape::detail
