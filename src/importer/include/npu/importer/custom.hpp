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
// sets; each of their own names becomes one ModelCompression or ModelRewriter
// operator named after the node. The arguments the importers read from the
// positional list only must be there: "node <name> needs <n> positional
// arguments, but got <m>" otherwise. A target that is not a TorchOp aborts
// with "internal error: entered unreachable code".
base::Result<std::vector<ir::Operator>> import_model_compression(const fx::Node& node, std::string_view name,
                                                                 ImportContext& context);
base::Result<std::vector<ir::Operator>> import_model_rewriter(const fx::Node& node, std::string_view name,
                                                              ImportContext& context);

}  // namespace npu::importer
