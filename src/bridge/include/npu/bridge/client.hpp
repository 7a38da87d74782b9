// The two bridge operations: the version query and the compile request.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/bridge/compile_args.hpp"
#include "npu/bridge/error.hpp"
#include "npu/bridge/messages.hpp"
#include "npu/bridge/process.hpp"

namespace npu::bridge {

// The result of a successful compile.
struct BridgeOutput {
  std::string output;  // the produced IR, serialized
  std::vector<std::uint64_t> inputs;
  std::vector<std::uint64_t> outputs;
  std::uint32_t number_of_models = 0;
  IrKind kind = IrKind::Edf;  // the kind the request asked for
};

// Runs `request` (a version query) with the optional environment map.
base::Result<proto::GetVersionResponse> bridge_get_version(proto::BridgeRequest request, const EnvMap* env,
                                                           InterruptCheck check = nullptr);

// The version query with no map.
base::Result<proto::GetVersionResponse> query_compiler_version(InterruptCheck check = nullptr);

// Sends `models` with `args` to the bridge. Aborts for a target_ir that is no
// IR kind and for an error code outside the enumeration.
base::Result<BridgeOutput> bridge_compile(const CompileArgs& args, std::span<const ModelRecord> models,
                                          InterruptCheck check = nullptr);

// The compile request `bridge_compile` sends, or its NonUtf8Path error
// (config first, then log_path, then temp_dir).
base::Result<proto::BridgeRequest> compile_request(const CompileArgs& args, std::span<const ModelRecord> models);

}  // namespace npu::bridge
