/*
 * Evaluates the symbolic fields of an operator to integers and builds the concrete operator from
 * them. The concretize_field overloads each convert one field shape, and the two AtenOperator
 * methods handle the result of concretize_twin, one reporting a failure and the other falling back
 * to the original.
 */
#include "npu/aten/concretize.hpp"

#include "npu/aten/aten_ops.hpp"

namespace npu::aten {

namespace detail {

// The unnamed type_identity argument carries the wanted result type, since C++ cannot overload on
// the return type alone.
base::Result<std::int64_t> concretize_field(const symbolic::SymExpr& e, const Bindings& b,
                                            std::type_identity<std::int64_t>) {
  return e.substitute(b).into_i64();
}

base::Result<AtenScalar> concretize_field(const symbolic::SymExpr& e, const Bindings& b,
                                          std::type_identity<AtenScalar>) {
  return AtenScalar::integer(NPU_TRY(e.substitute(b).into_i64()));
}

base::Result<std::optional<std::int64_t>> concretize_field(const std::optional<symbolic::SymExpr>& e,
                                                           const Bindings& b,
                                                           std::type_identity<std::optional<std::int64_t>>) {
  if (!e) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(NPU_TRY(e->substitute(b).into_i64()));
}

base::Result<std::vector<std::int64_t>> concretize_field(const std::vector<symbolic::SymExpr>& e, const Bindings& b,
                                                         std::type_identity<std::vector<std::int64_t>>) {
  std::vector<std::int64_t> out;
  out.reserve(e.size());
  for (const auto& item : e) out.push_back(NPU_TRY(item.substitute(b).into_i64()));
  return out;
}

}  // namespace detail

// Three outcomes stay apart: an empty optional when concretize_twin gives nothing, an error when a
// field fails to evaluate, otherwise the concrete operator.
base::Result<std::optional<AtenOperator>> AtenOperator::concretize_with(const Bindings& bindings) const {
  auto twin = concretize_twin(*this, bindings);
  if (!twin) return std::optional<AtenOperator>();
  if (!twin->has_value()) return base::Unexpected(std::move(*twin).error());
  return std::optional<AtenOperator>(std::move(**twin));
}

// With no bindings, only fields that are already constant can succeed. A failure is dropped and
// the operator is handed back as it was.
AtenOperator AtenOperator::try_concretize() && {
  auto twin = concretize_twin(*this, Bindings{});
  if (twin && twin->has_value()) return std::move(**twin);
  return std::move(*this);
}

}  // namespace npu::aten
