// Shorthands for the axis tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "npu/axis/axis.hpp"
#include "npu/axis/axis_tag.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/base/serial_value.hpp"
#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"

namespace npu::axis::testing {

using npu::testing::panic_message;

inline AxisTag lbl(std::string_view text) { return AxisTag::from_label_text(text); }
inline AxisTag ls(std::string_view text, std::uint64_t stride) { return AxisTag::label_stride_of(text, stride); }
// A constant passed here still makes the symbolic kind of tag, which behaves differently from ls
// when merging.
inline AxisTag sym(std::string_view text, SymExpr stride) { return AxisTag::label_symbolic_stride(text, std::move(stride)); }
inline SparseAxis sparse_axis(std::string_view symbol, std::uint64_t valid_length, std::uint64_t stride) {
  return SparseAxis{SparseAxisSymbol{symbol}, valid_length, stride};
}
// The first stride belongs to the sparse axis and the second to the label. valid_length comes last
// so that it can have a default, but sparse_axis takes it before its stride: sparse("s", 2, "W",
// 4, 3) has valid length 3, sparse stride 2 and label stride 4.
inline AxisTag sparse(std::string_view symbol, std::uint64_t sparse_stride, std::string_view text,
                      std::uint64_t stride, std::uint64_t valid_length = 8) {
  return AxisTag::sparse_label_stride(sparse_axis(symbol, valid_length, sparse_stride), text, stride);
}
inline SymExpr c(std::int64_t value) { return SymExpr::constant(value); }
inline SymExpr var(std::string name) { return SymExpr::var(std::move(name)); }

// Gives the display form, which the tests also use to name the failing case.
template <class T>
std::string text(const T& value) {
  return base::display_string(value);
}

using npu::testing::read;
using npu::testing::read_error;

}  // namespace npu::axis::testing
