/*
 * Turns unsigned sizes into signed integers or symbolic constants, panicking at the caller's
 * location when one does not fit.
 */
#include "unwrap.hpp"

#include <limits>

#include "npu/base/panic.hpp"

namespace npu::axis::detail {

void unwrap_err(std::source_location location) { base::panic("called `Result::unwrap()` on an `Err` value", location); }

symbolic::SymExpr const_of_size(std::uint64_t value, std::source_location location) {
  return symbolic::SymExpr::constant(signed_of_size(value, location));
}

std::int64_t signed_of_size(std::uint64_t value, std::source_location location) {
  // Compared as unsigned, before the cast: 2^63 - 1 passes, while 2^63 would become negative.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) unwrap_err(location);
  return static_cast<std::int64_t>(value);
}

}  // namespace npu::axis::detail
