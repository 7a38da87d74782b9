// Slice bounds against a possibly symbolic size, with the usual conventions
// for negative (counted from the end) and out-of-range indices.
#pragma once

#include <optional>
#include <utility>

#include "npu/base/error.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::symbolic {

// The index placed in the range 0 to size. A negative constant size fails
// with "size should be non-negative"; a constant index that cannot be
// compared with a symbolic size fails with "cannot compare constant with
// symbol, size <size>". A symbolic index comes back unchanged.
base::Result<SymExpr> normalize_index(const SymExpr& index, const SymExpr& size);

// (start, end) of a slice; an absent start is 0 and an absent end the size.
// An empty slice is (0, 0).
base::Result<std::pair<SymExpr, SymExpr>> normalize_slice(const std::optional<SymExpr>& start,
                                                          const std::optional<SymExpr>& end, const SymExpr& size);

}  // namespace npu::symbolic
