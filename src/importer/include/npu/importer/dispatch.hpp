// The supported ATen overloads and the dispatch of a call node to its
// importer.
//
// The overload names are those of the ATen set's variants (place k builds
// variant k); one hash table built on first use serves membership and
// dispatch. A name outside it fails "Not importable, <node debug form>";
// every member has its importer. The custom operators are in custom.hpp.
#pragma once

#include <optional>
#include <string_view>

#include "npu/importer/arguments.hpp"

namespace npu::importer {

// Whether `name` is one of the 191 supported overloads.
bool supported_aten_ops(std::string_view name);
// The variant the overload builds, or none for a name outside the set.
std::optional<aten::AtenVariant> supported_aten_variant(std::string_view name);

// The node's importer result. The target must be a TorchOp (else the abort
// "internal error: entered unreachable code").
base::Result<AtenImport> aten_op_import_dispatch(const fx::Node& node, std::string_view name,
                                                 ImportContext& context);

}  // namespace npu::importer
