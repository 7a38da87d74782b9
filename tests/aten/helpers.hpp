// Small helpers shared by the ATen tests.
#pragma once

#include <cstdint>

#include "npu/symbolic/sym_expr.hpp"

namespace npu::aten::testing {

// A constant symbolic size.
inline symbolic::SymExpr c(std::int64_t v) { return symbolic::SymExpr::constant(v); }

}  // namespace npu::aten::testing
