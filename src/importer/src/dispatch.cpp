// The overload table, the dispatcher and the checks the importer rows name.
#include "npu/importer/dispatch.hpp"

#include <unordered_map>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/once.hpp"
#include "npu/base/panic.hpp"
#include "npu/importer/rows.hpp"
#include "npu/importer/value_text.hpp"
#include "npu/fx/gm.hpp"
#include "targets.hpp"

namespace npu::importer {

namespace {

using OverloadTable = std::unordered_map<std::string_view, aten::AtenVariant, fx::TextHash, std::equal_to<>>;

// Every overload name by the variant that stands for it; a symbolic twin
// names its concrete variant's overload, which keeps the concrete variant.
const OverloadTable& overloads() {
  static base::Once<OverloadTable> cell;
  return cell.get_or_init([] {
    OverloadTable table;
    table.reserve(aten::kAtenVariantCount * 2);
    for (std::size_t k = 0; k < aten::kAtenVariantCount; ++k) {
      std::string_view name = aten::kAtenOverloads[k];
      if (!name.empty()) table.try_emplace(name, static_cast<aten::AtenVariant>(k));
    }
    return table;
  });
}

}  // namespace

namespace detail {

const fx::TorchOp& torch_op(const fx::Node& node) {
  const auto* op = node.target.get_if<fx::TorchOp>();
  if (op == nullptr) base::unreachable();
  return *op;
}

base::Error not_importable(const fx::Node& node) {
  return NPU_ERR("Not importable, {}", describe_node(node));
}

}  // namespace detail

std::optional<aten::AtenVariant> supported_aten_variant(std::string_view name) {
  const auto& table = overloads();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool supported_aten_ops(std::string_view name) { return overloads().contains(name); }

base::Result<AtenImport> aten_op_import_dispatch(const fx::Node& node, std::string_view name,
                                                 ImportContext& context) {
  const fx::TorchOp& op = detail::torch_op(node);
  auto variant = supported_aten_variant(op.name);
  if (!variant) return base::Unexpected(detail::not_importable(node));
  rows::Importer importer = rows::kImporters[static_cast<std::size_t>(*variant)];
  // The generator refuses an overload without importer steps.
  if (importer == nullptr) base::unreachable(op.name);
  return importer(node, name, context);
}


base::Result<void> rows::check_alpha_is_one(const aten::AtenScalar& alpha) {
  if (aten::AtenScalar::eq(alpha, aten::AtenScalar::integer(1))) return {};
  NPU_BAIL(
      "alpha {} is not default value 1, the tensor library binding ignores this field, so only the default value "
      "is acceptable",
      base::display_string(alpha));
}

}  // namespace npu::importer
