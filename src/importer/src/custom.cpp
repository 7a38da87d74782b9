// The custom-operator name sets and their importers.
#include "npu/importer/custom.hpp"

#include <unordered_set>

#include "npu/base/once.hpp"
#include "npu/fx/gm.hpp"
#include "targets.hpp"

namespace npu::importer {

namespace {

using CustomNameSet = std::unordered_set<std::string_view, fx::TextHash, std::equal_to<>>;

const CustomNameSet& compression_names() {
  static base::Once<CustomNameSet> cell;
  return cell.get_or_init([] {
    return CustomNameSet{"norvane::type_emulation_in", "norvane::type_emulation_out", "norvane::away_from_zero_fp2fxp",
                   "norvane::fp32_to_fp8_cast"};
  });
}

const CustomNameSet& rewriter_names() {
  static base::Once<CustomNameSet> cell;
  return cell.get_or_init(
      [] { return CustomNameSet{"norvane::sparse_select", "norvane::gather_i32", "norvane::sparse_select_v1_5"}; });
}

base::Result<std::vector<ir::Operator>> custom_import(const CustomNameSet& names, const fx::Node& node) {
  const fx::TorchOp& op = detail::torch_op(node);
  if (!names.contains(std::string_view(op.name))) return base::Unexpected(detail::not_importable(node));
  NPU_BAIL("custom operator {} is not supported by this build", op.name);
}

}  // namespace

bool model_compression_ops(std::string_view name) { return compression_names().contains(name); }
bool model_rewriter_ops(std::string_view name) { return rewriter_names().contains(name); }

base::Result<std::vector<ir::Operator>> import_model_compression(const fx::Node& node, std::string_view,
                                                                 ImportContext&) {
  return custom_import(compression_names(), node);
}

base::Result<std::vector<ir::Operator>> import_model_rewriter(const fx::Node& node, std::string_view,
                                                              ImportContext&) {
  return custom_import(rewriter_names(), node);
}

}  // namespace npu::importer
