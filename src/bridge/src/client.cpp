#include "npu/bridge/client.hpp"

#include <fmt/format.h>

#include "npu/base/panic.hpp"
#include "npu/base/utf8.hpp"

namespace npu::bridge {

base::Result<proto::GetVersionResponse> bridge_get_version(proto::BridgeRequest request, const EnvMap* env,
                                                           InterruptCheck check) {
  std::string reply = NPU_TRY(exchange(frame_request(request), env, check));
  return decode_version_response(reply);
}

base::Result<proto::GetVersionResponse> query_compiler_version(InterruptCheck check) {
  return bridge_get_version(version_request(), nullptr, check);
}

base::Result<proto::BridgeRequest> compile_request(const CompileArgs& args, std::span<const ModelRecord> models) {
  proto::BridgeRequest request;
  proto::CompileRequest& compile = *request.mutable_compile();
  *compile.mutable_options() = args.options;
  // The YAML writer writes every value, so a config never fails here.
  if (args.config) compile.set_config_yaml(compiler_config_yaml(*args.config));
  if (args.log_path) {
    if (!base::is_valid_utf8(*args.log_path)) return base::Unexpected(BridgeError::non_utf8_path().to_error());
    compile.set_log_path(*args.log_path);
  }
  if (args.temp_dir) {
    if (!base::is_valid_utf8(*args.temp_dir)) return base::Unexpected(BridgeError::non_utf8_path().to_error());
    compile.set_temp_dir(*args.temp_dir);
  }
  for (const ModelRecord& model : models) {
    std::string* entry = compile.add_models();
    if (model.data) entry->assign(reinterpret_cast<const char*>(model.data->data()), model.data->size());
  }
  compile.set_verbose(args.verbose);
  return request;
}

base::Result<BridgeOutput> bridge_compile(const CompileArgs& args, std::span<const ModelRecord> models,
                                          InterruptCheck check) {
  const std::string& target = args.options.has_target_ir() ? args.options.target_ir() : std::string("edf");
  base::Result<IrKind> kind = ir_kind_from_name(target);
  if (!kind) base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: VariantNotFound"));
  std::string framed;
  {
    // The message holds a copy of every model; it goes once it is encoded.
    proto::BridgeRequest request = NPU_TRY(compile_request(args, models));
    framed = frame_request(request);
  }
  std::string reply = NPU_TRY(exchange(std::move(framed), &args.env, check));
  proto::CompileResponse response = NPU_TRY(decode_compile_response(reply));
  std::string().swap(reply);
  switch (response.result_case()) {
    case proto::CompileResponse::RESULT_NOT_SET:
      return base::Unexpected(BridgeError::missing_response().to_error());
    case proto::CompileResponse::kError: {
      const std::int32_t code = response.error();
      if (!error_code_text(code))
        base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: UnknownEnumValue({})", code));
      return base::Unexpected(BridgeError::compile(static_cast<ErrorCode>(code)).to_error());
    }
    case proto::CompileResponse::kOutput:
      break;
  }
  proto::CompilerOutput& out = *response.mutable_output();
  BridgeOutput result;
  result.output.swap(*out.mutable_output());
  result.inputs.assign(out.inputs().begin(), out.inputs().end());
  result.outputs.assign(out.outputs().begin(), out.outputs().end());
  result.number_of_models = out.number_of_models();
  result.kind = *kind;
  return result;
}

}  // namespace npu::bridge
