// The ATen importers generated from the import column of
// src/aten/aten_ops.table (tools/opset_gen.py --importers), and the checks
// their rows name. Only the dispatcher and the generated source include this.
#pragma once

#include <array>
#include <string_view>

#include "npu/importer/arguments.hpp"

namespace npu::importer::rows {

using Importer = base::Result<AtenImport> (*)(const fx::Node& node, std::string_view name, ImportContext& context);

// By variant; null for the variants without an overload of their own.
extern const std::array<Importer, aten::kAtenVariantCount> kImporters;

// The in-place add keeps only the default alpha: "alpha <scalar> is not
// default value 1, ...".
base::Result<void> check_alpha_is_one(const aten::AtenScalar& alpha);

}  // namespace npu::importer::rows
