// The supported ATen overloads, the dispatch of a call node to its importer,
// and the custom-operator name sets of the namespace "norvane::".
//
// The overload names are those of the ATen set's variants (place k builds
// variant k); one hash table built on first use serves membership and
// dispatch. A name outside it fails "Not importable, <node debug form>"; a
// member whose importer is not built yet fails "importer of <name> is not
// built yet".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "npu/importer/arguments.hpp"
#include "npu/ir/operator.hpp"

namespace npu::importer {

// Whether `name` is one of the 191 supported overloads.
bool supported_aten_ops(std::string_view name);
// The variant the overload builds, or none for a name outside the set.
std::optional<aten::AtenVariant> supported_aten_variant(std::string_view name);

// The node's importer result. The target must be a TorchOp (else the abort
// "internal error: entered unreachable code").
base::Result<AtenImport> aten_op_import_dispatch(const fx::Node& node, std::string_view name,
                                                 ImportContext& context);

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
