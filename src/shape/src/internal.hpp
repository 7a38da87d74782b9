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
#include "npu/shape/shape.hpp"

namespace npu::shape::detail {

// The abort of a query or conversion whose kind-level operation is not built
// yet: "not implemented: <what> of <Kind> is not available yet".
[[noreturn]] void missing(std::string_view what, const Shape& shape);

// The abort of an unwrapped failed result, carrying its message.
[[noreturn]] void unwrap_failed(const base::Error& error);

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
inline std::uint64_t non_negative_stride(std::int64_t stride) {
  if (stride < 0) [[unlikely]]
    base::panic(fmt::format("Only supports stride >= 0, but got {}", stride));
  return static_cast<std::uint64_t>(stride);
}

// The element positions strided axes span: 0 when a size is 0, otherwise
// base + 1 + the sum of (size - 1) x stride. Negative strides abort (a span
// below the elements reached is no volume); overflow aborts.
template <class Axes>
std::uint64_t strided_extent(const Axes& axes, std::uint64_t base) {
  for (const auto& a : axes)
    if (a.size == 0) return 0;
  std::uint64_t v = base::strict_add(base, std::uint64_t{1});
  for (const auto& a : axes) v = base::strict_add(v, base::strict_mul(a.size - 1, non_negative_stride(a.stride)));
  return v;
}

// Contiguous row-major strides of the sizes produced by `size_of` over
// `items`: the innermost 1, each outer one the product of the sizes inside
// it; the outermost size never enters. Products that overflow abort.
template <class Items, class SizeOf>
std::vector<std::uint64_t> row_major_strides(const Items& items, SizeOf&& size_of) {
  std::vector<std::uint64_t> out(std::size(items), 1);
  std::uint64_t run = 1;
  for (std::size_t k = out.size(); k-- > 0;) {
    out[k] = run;
    if (k > 0) run = base::strict_mul(run, static_cast<std::uint64_t>(size_of(items[k])));
  }
  return out;
}

// One `Dummy` axis of `global_config().num_chips`: the chip axes of a shape
// that names none.
TaggedShape one_dummy_chip_axis();

// Row-major strides of a size list, in place: each size is replaced by its
// stride.
void sizes_to_row_major_strides(std::vector<std::uint64_t>& sizes);

}  // namespace npu::shape::detail
