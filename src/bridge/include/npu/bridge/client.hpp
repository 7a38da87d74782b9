// The two bridge operations: the version query and the compile request.
#pragma once

#include <cstdint>
#include <span>
#include <string>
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
// The same request framed, as `frame_request` of it gives it, written at
// once into a buffer of its exact size: every model is copied once, straight
// into the frame.
base::Result<std::string> frame_compile_request(const CompileArgs& args, std::span<const ModelRecord> models);

// A compile request's fields apart from its models: those numbered below
// them (options, config_yaml, log_path) and those above (verbose, temp_dir).
// Written in ascending field number, the two around the models' encoding
// are the request's, so each part is a message of its own. Made with the
// checks of `compile_request` (config, then log_path, then temp_dir).
struct RequestFields {
  proto::CompileRequest before;
  proto::CompileRequest after;
  static base::Result<RequestFields> of(const CompileArgs& args);
};

// The frame of a compile request with one model that its maker writes in
// place: `allocate`, given the model's size, makes the frame at its exact
// size and returns the model's room in it, so the model is never copied.
// The frame is the one `frame_compile_request` gives for the same model.
class ModelFrame {
 public:
  static base::Result<ModelFrame> create(const CompileArgs& args);
  std::span<std::uint8_t> allocate(std::uint64_t model_size);
  // The frame, once allocated (aborts before).
  std::string take();

 private:
  ModelFrame() = default;
  RequestFields fields_;
  std::string frame_;
  std::span<std::uint8_t> model_;
};

// The compile exchange of a framed request: what `bridge_compile` does once
// its request is framed.
base::Result<BridgeOutput> send_compile(const CompileArgs& args, std::string framed, InterruptCheck check = nullptr);
// What a decoded compile reply says: no result is MissingResponse, an error
// code the Compile error (a code outside the enumeration aborts), an output
// the BridgeOutput of `kind`.
base::Result<BridgeOutput> compile_response_output(proto::CompileResponse response, IrKind kind);

}  // namespace npu::bridge
