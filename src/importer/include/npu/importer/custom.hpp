// The custom operators of the namespace "norvane::": the model-compression
// and model-rewriter name sets and their importers.
#pragma once

#include <string_view>
#include <vector>

#include "npu/importer/context.hpp"
#include "npu/fx/gm.hpp"
#include "npu/ir/operator.hpp"

namespace npu::importer {

// The custom-operator name sets: four model-compression and three
// model-rewriter operators.
bool model_compression_ops(std::string_view name);
bool model_rewriter_ops(std::string_view name);

// The custom importers: "Not importable, <node debug form>" outside their
// sets; for their own names "custom operator <name> is not supported by this
// build". A target that is not a TorchOp aborts as above.
base::Result<std::vector<ir::Operator>> import_model_compression(const fx::Node& node, std::string_view name,
                                                                 ImportContext& context);
base::Result<std::vector<ir::Operator>> import_model_rewriter(const fx::Node& node, std::string_view name,
                                                              ImportContext& context);

}  // namespace npu::importer
