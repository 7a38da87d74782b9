// Evaluating the symbolic fields of an ATen operator.
//
// A symbolic variant holds sizes and bounds as `SymExpr`; its concrete twin
// holds them as integers (an `AtenScalar` `Int` where the twin has a scalar).
// One expression evaluates by substituting the bindings and taking the value
// of the resulting constant; anything else fails with "SymExpr is not a
// constant". Values are taken as they are (no range check).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "npu/aten/torch.hpp"
#include "npu/base/error.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::aten {

// Variable name to value.
using Bindings = std::unordered_map<std::string, std::int64_t>;

namespace detail {

// One field of a symbolic variant as the matching field of its twin.
base::Result<std::int64_t> concretize_field(const symbolic::SymExpr& e, const Bindings& b,
                                            std::type_identity<std::int64_t>);
base::Result<AtenScalar> concretize_field(const symbolic::SymExpr& e, const Bindings& b,
                                          std::type_identity<AtenScalar>);
// An absent expression stays absent.
base::Result<std::optional<std::int64_t>> concretize_field(const std::optional<symbolic::SymExpr>& e,
                                                           const Bindings& b,
                                                           std::type_identity<std::optional<std::int64_t>>);
// Element by element, in order; the first failure is the result.
base::Result<std::vector<std::int64_t>> concretize_field(const std::vector<symbolic::SymExpr>& e, const Bindings& b,
                                                         std::type_identity<std::vector<std::int64_t>>);

}  // namespace detail
}  // namespace npu::aten
