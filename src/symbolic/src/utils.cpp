/*
 * Turns slice bounds that may be negative or past the end into offsets from the start, for
 * constant or symbolic sizes. normalize_index resolves one bound. normalize_slice computes
 * all-constant slices directly, otherwise passes both bounds through normalize_index, whose error
 * ends the call.
 */
#include "npu/symbolic/utils.hpp"

#include <algorithm>
#include <limits>

#include "npu/base/display.hpp"

namespace npu::symbolic {

base::Result<SymExpr> normalize_index(const SymExpr& index, const SymExpr& size) {
  auto i = index.as_const();
  if (auto n = size.as_const()) {
    if (*n < 0) NPU_BAIL("size should be non-negative");
    if (!i) return index;
    if (*i < -*n) return SymExpr::constant(0);
    if (*i < 0) return SymExpr::add(size, index);
    if (*i <= *n) return SymExpr::constant(*i);
    return size;
  }
  if (!i) return index;
  // No clamp at zero is possible against a symbolic size: index -3 becomes size + -3, however
  // small the size turns out.
  if (*i < 0) return SymExpr::add(size, index);
  if (*i == 0) return SymExpr::constant(0);
  // The bound that means "up to the end".
  if (*i == std::numeric_limits<std::int64_t>::max()) return size;
  auto order = SymExpr::partial_cmp(index, size);
  if (order == SymOrdering::less || order == SymOrdering::equivalent) return SymExpr::constant(*i);
  if (order == SymOrdering::greater) return size;
  NPU_BAIL("cannot compare constant with symbol, size {}", base::display_string(size));
}

base::Result<std::pair<SymExpr, SymExpr>> normalize_slice(const std::optional<SymExpr>& start,
                                                          const std::optional<SymExpr>& end, const SymExpr& size) {
  auto constant_or_absent = [](const std::optional<SymExpr>& bound) { return !bound || bound->is_const(); };
  auto n = size.as_const();
  // A negative constant size fails this test and reaches normalize_index, which reports the error.
  if (constant_or_absent(start) && constant_or_absent(end) && n && *n >= 0) {
    // With n = 10, -12 gives 0, -3 gives 7 and 20 gives 10.
    auto clamp = [n = *n](std::int64_t v) -> std::int64_t {
      if (v < -n) return 0;
      if (v < 0) return v + n;
      return std::min(v, n);
    };
    const std::int64_t s = clamp(start ? *start->as_const() : 0);
    const std::int64_t e = clamp(end ? *end->as_const() : *n);
    if (s < e) return std::pair(SymExpr::constant(s), SymExpr::constant(e));
    return std::pair(SymExpr::constant(0), SymExpr::constant(0));
  }
  SymExpr s = NPU_TRY(normalize_index(start ? *start : SymExpr::constant(0), size));
  SymExpr e = NPU_TRY(normalize_index(end ? *end : size, size));
  auto cs = s.as_const();
  auto ce = e.as_const();
  // Bounds still symbolic are not ordered here. Equal nonzero constants such as (3, 3) stay as
  // they are, while the constant path above turns them into (0, 0).
  if ((cs && ce && *cs > *ce) || e.is_const_value(0)) return std::pair(SymExpr::constant(0), SymExpr::constant(0));
  return std::pair(std::move(s), std::move(e));
}

}  // namespace npu::symbolic
