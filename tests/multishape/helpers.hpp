// Shorthands for the MultiShape tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/multishape/multi_shape.hpp"
#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"

namespace npu::multishape::testing {

using npu::testing::panic_message;
using npu::testing::read_error;

inline AxisTag ls(std::string_view label, std::uint64_t stride) { return AxisTag::label_stride_of(label, stride); }
// Gives a constant expression, while var gives a named one whose value is unknown. Calls that need
// a number, such as label_stride_tag() on a symbolic size, work with the first and abort on the
// second.
inline SymExpr c(std::int64_t value) { return SymExpr::constant(value); }
inline SymExpr var(std::string name) { return SymExpr::var(std::move(name)); }

// An `Orig` axis `label_stride=(offset,size)`.
inline MultiShapeAxis ax(std::string_view label, std::uint64_t stride, std::uint64_t size, std::uint64_t offset = 0) {
  return MultiShapeAxis::axis(MultiShapeAxisKind::orig(), ls(label, stride), offset, size);
}
// An `Orig` axis of the given size, labelled "x".
inline MultiShapeAxis sized(std::uint64_t size) { return ax("x", 1, size); }
// The size of the result is lpad + the product of the axes' sizes + rpad. An empty list has the
// product 1, so pack(3, {}, 2) has size 6.
inline MultiShapeAxis pack(std::uint64_t lpad, std::vector<MultiShapeAxis> axes, std::uint64_t rpad) {
  return MultiShapeAxis::packdram(PackedSubShape{lpad, std::move(axes), rpad});
}
// The lists pair up by position, axes[i] with strides[i], so both need the same length.
inline MultiShapeAxis unslide(std::vector<MultiShapeAxis> axes, std::vector<std::uint64_t> strides) {
  return MultiShapeAxis::unslide(UnSlideWindows{std::move(axes), std::move(strides)});
}

template <class T>
T read_ok(std::string_view json) {
  // A failed read is thrown with the reader's own message, so a test stops there instead of going
  // on with no value.
  auto r = base::from_json<T>(json);
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

}  // namespace npu::multishape::testing
