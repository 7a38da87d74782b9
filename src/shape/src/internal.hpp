// Helpers shared by the query, conversion and kind-operation sources.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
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

// The abort of an unwrapped failed result, carrying its message.
[[noreturn]] void unwrap_failed(const base::Error& error);
// The same text as a failure: "called `Result::unwrap()` on an `Err` value: "
// and the message.
base::Error unwrap_error(const base::Error& error);

// The fallible queries (`try_volume`, `try_to_strided_layout`) fail with the
// text their aborting forms abort with: both run the same parts. A part takes
// a `Why`; when it fails it leaves the report there (made only then) and
// gives a placeholder (0, an empty layout) that its callers pass up unread.
// So the answering path costs what the arithmetic costs.
using Why = std::optional<base::Error>;
[[noreturn]] void abort_with(const base::Error& error);
template <class T>
T or_abort(T value, const Why& why) {
  if (why) [[unlikely]]
    abort_with(*why);
  return value;
}
template <class T>
base::Result<T> or_report(T value, Why& why) {
  if (why) [[unlikely]]
    return base::Unexpected(std::move(*why));
  return value;
}
// Records the report and gives the placeholder.
template <class T = std::uint64_t>
T fail(Why& why, base::Error error) {
  why = std::move(error);
  return T{};
}

// The reports of the failed steps below, made out of line.
[[gnu::cold]] void add_overflow(Why& why);
[[gnu::cold]] void mul_overflow(Why& why);
[[gnu::cold]] void negative_stride(std::int64_t stride, Why& why);

// Unsigned sums and products; overflow fails with the text of the aborting
// arithmetic ("attempt to add with overflow", "attempt to multiply with
// overflow").
inline std::uint64_t add_checked(std::uint64_t a, std::uint64_t b, Why& why) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) [[unlikely]] {
    add_overflow(why);
    return 0;
  }
  return r;
}
inline std::uint64_t mul_checked(std::uint64_t a, std::uint64_t b, Why& why) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) [[unlikely]] {
    mul_overflow(why);
    return 0;
  }
  return r;
}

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
inline std::uint64_t non_negative_stride(std::int64_t stride, Why& why) {
  if (stride < 0) [[unlikely]] {
    negative_stride(stride, why);
    return 0;
  }
  return static_cast<std::uint64_t>(stride);
}
inline std::uint64_t non_negative_stride(std::int64_t stride) {
  Why why;
  return or_abort(non_negative_stride(stride, why), why);
}

// The element positions strided axes span: 0 when a size is 0, otherwise
// base + 1 + the sum of (size - 1) x stride. Negative strides fail (a span
// below the elements reached is no volume), and so does overflow.
template <class Axes>
std::uint64_t strided_extent(const Axes& axes, std::uint64_t base, Why& why) {
  for (const auto& a : axes)
    if (a.size == 0) return 0;
  std::uint64_t v = add_checked(base, 1, why);
  for (const auto& a : axes) {
    if (why) return 0;
    const std::uint64_t stride = non_negative_stride(a.stride, why);
    if (why) return 0;
    const std::uint64_t span = mul_checked(a.size - 1, stride, why);
    if (why) return 0;
    v = add_checked(v, span, why);
  }
  return v;
}
template <class Axes>
std::uint64_t strided_extent(const Axes& axes, std::uint64_t base) {
  Why why;
  return or_abort(strided_extent(axes, base, why), why);
}

// Contiguous row-major strides of the sizes produced by `size_of` over
// `items`: the innermost 1, each outer one the product of the sizes inside
// it; the outermost size never enters. Products that overflow fail.
template <class Items, class SizeOf>
std::vector<std::uint64_t> row_major_strides(const Items& items, SizeOf&& size_of, Why& why) {
  if (std::size(items) == 0) return {};
  std::vector<std::uint64_t> out{1};
  out.reserve(std::size(items));
  if (!axis::try_append_running_products(items, 1, out, size_of)) {
    mul_overflow(why);
    return {};
  }
  std::reverse(out.begin(), out.end());
  return out;
}
template <class Items, class SizeOf>
std::vector<std::uint64_t> row_major_strides(const Items& items, SizeOf&& size_of) {
  Why why;
  return or_abort(row_major_strides(items, size_of, why), why);
}

// One `Dummy` axis of `global_config().num_chips`: the chip axes of a shape
// that names none.
TaggedShape one_dummy_chip_axis();

// Row-major strides of a size list, in place: each size is replaced by its
// stride (on overflow the list is left as it was).
void sizes_to_row_major_strides(std::vector<std::uint64_t>& sizes, Why& why);
void sizes_to_row_major_strides(std::vector<std::uint64_t>& sizes);

// "cannot convert into OriginalShape from <debug form>": the failure of the
// conversions a kind lacks.
base::Error no_original_form(const Shape& shape);

// The tagged forms of the plain kinds, shared by `to_tagged_shape` and
// `tagged_shape::try_from_shape` (which also takes a DynamicTaggedShape), and
// by `to_dynamic_tagged_shape` and `dynamic_tagged_shape::try_from_shape`;
// none for the kinds they do not convert. The callers differ in the failure.
std::optional<base::Result<TaggedShape>> plain_tagged_form(const Shape& shape, bool with_dynamic);
std::optional<DynamicTaggedShape> plain_dynamic_tagged_form(const Shape& shape);

// The kind-level parts of `try_volume` and `try_to_strided_layout` (their
// aborting forms are in kind_ops.hpp).
std::uint64_t dynamic_strided_volume(const DynamicStridedShape& shape, Why& why);
std::uint64_t intra_chip_extent(const DramShape& shape, Why& why);
std::uint64_t dram_volume(const DramShape& shape, Why& why);
StridedLayout dram_layout(const DramShape& shape, Why& why);
std::uint64_t split_dram_volume(const SplitDramShape& shape, Why& why);
// The product of a MultiShape's sizes; a symbolic size (with `offsets`, also
// a symbolic offset) that is no constant fails as reading it aborts, and so
// does overflow.
std::uint64_t multi_volume(const multishape::MultiShape& shape, bool offsets, Why& why);

}  // namespace npu::shape::detail
