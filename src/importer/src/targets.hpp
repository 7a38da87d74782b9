// What the ATen dispatcher and the custom importers share about call targets.
#pragma once

#include "npu/base/error.hpp"
#include "npu/fx/gm.hpp"

namespace npu::importer::detail {

// The node's TorchOp target; any other target aborts with "internal error:
// entered unreachable code".
const fx::TorchOp& torch_op(const fx::Node& node);
// "Not importable, <node debug form>".
base::Error not_importable(const fx::Node& node);

}  // namespace npu::importer::detail
