// Shorthands for the symbolic tests.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "npu/base/display.hpp"
#include "npu/base/panic.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::symbolic::testing {

// Gives the symbolic tests short names for building expressions, printing them and catching a
// panic. The raw builders keep a tree exactly as written, which lets a test feed in forms that the
// ordinary operators would simplify.
inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

inline SymExpr c(std::int64_t value) { return SymExpr::constant(value); }
inline SymExpr v(std::string name) { return SymExpr::var(std::move(name)); }
// Unsimplified nodes, operands kept in the given order.
inline SymExpr raw_add(SymExpr a, SymExpr b) { return SymExpr::binop(BinOpKind::Add, std::move(a), std::move(b)); }
inline SymExpr raw_mul(SymExpr a, SymExpr b) { return SymExpr::binop(BinOpKind::Mul, std::move(a), std::move(b)); }
inline SymExpr raw_div_ceil(SymExpr a, SymExpr b) {
  return SymExpr::binop(BinOpKind::DivCeil, std::move(a), std::move(b));
}

inline std::string text(const SymExpr& e) { return base::display_string(e); }

// Returns the message of the panic raised by f, or a fixed text when f returns normally, so a
// missing panic shows up as a plain string mismatch. Other exceptions pass through.
inline std::string panic_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Panic& p) {
    return p.message();
  }
  return "<no abort>";
}

}  // namespace npu::symbolic::testing
