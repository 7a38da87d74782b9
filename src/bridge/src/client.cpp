/*
 * Sends one request to a bridge process and turns the reply into a result or an error report. A
 * compile goes through `RequestFields::of`, which checks the paths and splits the fields around
 * the models, then `write_frame`, which lays out the exact bytes, then `send_compile`, which runs
 * the exchange and decodes. Models are either copied from records by `frame_compile_request` or
 * written in place through `ModelFrame`, where `create`, `allocate`, filling the span and `take`
 * must follow in that order. An unknown target IR panics, while a path that is not UTF-8 comes
 * back as an error.
 */
#include "npu/bridge/client.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "npu/base/check.hpp"
#include "npu/base/checked.hpp"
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

namespace {

// `write_frame` puts the models (field 4) between `before` (fields 1 to 3) and `after` (fields 5
// and 6). Renumbering a field would break the ascending order of the frame, so it stops the build
// here.
static_assert(proto::CompileRequest::kOptionsFieldNumber == 1 && proto::CompileRequest::kConfigYamlFieldNumber == 2 &&
              proto::CompileRequest::kLogPathFieldNumber == 3 && proto::CompileRequest::kModelsFieldNumber == 4 &&
              proto::CompileRequest::kVerboseFieldNumber == 5 && proto::CompileRequest::kTempDirFieldNumber == 6);

// The keys of BridgeRequest.compile and of CompileRequest.models, both
// length-delimited.
constexpr std::uint8_t kCompileKey = (proto::BridgeRequest::kCompileFieldNumber << 3) | 2;
// Field 4 gives 4 << 3 | 2 = 0x22. `delimited_size` counts one byte for a key, which holds for
// field numbers up to 15.
constexpr std::uint8_t kModelKey = (proto::CompileRequest::kModelsFieldNumber << 3) | 2;

// A record without data counts as an empty model. The span borrows from the record, which must
// outlive it.
std::span<const std::uint8_t> model_bytes(const ModelRecord& model) {
  if (!model.data) return {};
  return std::span<const std::uint8_t>(*model.data);
}

// Panics on overflow, since a wrapped sum would size the frame too small for the bytes written
// into it.
std::size_t request_size_sum(std::size_t a, std::size_t b) {
  const std::optional<std::size_t> total = base::checked_add(a, b);
  if (!total) base::panic("the compile request is too large");
  return *total;
}

// Key byte, length varint and value together: a value of 300 bytes takes 1 + 2 + 300 = 303.
std::size_t delimited_size(std::size_t length) {
  return request_size_sum(1 + google::protobuf::io::CodedOutputStream::VarintSize64(length), length);
}

std::uint8_t* put_delimited_head(std::uint8_t* at, std::uint8_t key, std::size_t length) {
  *at++ = key;
  return google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(length, at);
}

// Writes the frame of a request whose fields are `fields` and whose models
// have the sizes `model_sizes` into `frame`, of its exact size; `put_model`
// writes model i at the place it is given and returns the end.
template <typename PutModel>
void write_frame(std::string& frame, const RequestFields& fields, std::span<const std::size_t> model_sizes,
                 PutModel put_model) {
  // `ByteSizeLong` also caches the sizes that `SerializeWithCachedSizesToArray` relies on below,
  // so the fields must not change in between.
  const std::size_t before_size = fields.before.ByteSizeLong();
  const std::size_t after_size = fields.after.ByteSizeLong();
  std::size_t compile_size = request_size_sum(before_size, after_size);
  for (std::size_t size : model_sizes) compile_size = request_size_sum(compile_size, delimited_size(size));
  // With 10 bytes before, 2 after and one model of 300, the compile size is 10 + 2 + 303 = 315,
  // the message 1 + 2 + 315 = 318 and the frame 326.
  const std::size_t message_size = delimited_size(compile_size);
  const std::size_t total = request_size_sum(8, message_size);
  // Room for `total` bytes at least (libstdc++ 12 may offer more).
  frame.resize_and_overwrite(total, [&](char* data, std::size_t) {
    auto* const begin = reinterpret_cast<std::uint8_t*>(data);
    std::uint8_t* at = begin;
    at = put_frame_length(at, message_size);
    at = put_delimited_head(at, kCompileKey, compile_size);
    at = fields.before.SerializeWithCachedSizesToArray(at);
    for (std::size_t i = 0; i < model_sizes.size(); ++i)
      at = put_model(i, put_delimited_head(at, kModelKey, model_sizes[i]));
    at = fields.after.SerializeWithCachedSizesToArray(at);
    // The sizes above and the writes here are computed separately, and this ties them together:
    // `put_model` must end exactly `model_sizes[i]` bytes after its start.
    NPU_ASSERT_EQ(static_cast<std::size_t>(at - begin), total, "the compile request's size");
    return total;
  });
}

}  // namespace

// Checked in the order config, log_path, temp_dir.
base::Result<RequestFields> RequestFields::of(const CompileArgs& args) {
  RequestFields fields;
  *fields.before.mutable_options() = args.options;
  // The YAML writer writes every value, so a config never fails here.
  if (args.config) fields.before.set_config_yaml(compiler_config_yaml(*args.config));
  if (args.log_path) {
    if (!base::is_valid_utf8(*args.log_path)) return base::Unexpected(BridgeError::non_utf8_path().to_error());
    fields.before.set_log_path(*args.log_path);
  }
  if (args.temp_dir) {
    if (!base::is_valid_utf8(*args.temp_dir)) return base::Unexpected(BridgeError::non_utf8_path().to_error());
    // Fields 5 and 6 go to `after`, as they follow the models in the encoding.
    fields.after.set_temp_dir(*args.temp_dir);
  }
  fields.after.set_verbose(args.verbose);
  return fields;
}

// Checks the paths up front, so a bad one fails before room for a model is made.
base::Result<ModelFrame> ModelFrame::create(const CompileArgs& args) {
  ModelFrame frame;
  frame.fields_ = NPU_TRY(RequestFields::of(args));
  return frame;
}

// Writes the whole frame around a gap of `model_size` bytes and returns that gap for the caller to
// fill. The span points into `frame_`, so it must be filled before `take` and not used after it.
std::span<std::uint8_t> ModelFrame::allocate(std::uint64_t model_size) {
  const std::size_t size = base::strict_narrow<std::size_t>(model_size);
  write_frame(frame_, fields_, std::span(&size, 1), [&](std::size_t, std::uint8_t* at) {
    model_ = std::span<std::uint8_t>(at, size);
    return at + size;
  });
  return model_;
}

std::string ModelFrame::take() {
  // A written frame holds at least its 8 length bytes, so an empty one means `allocate` has not
  // run. Whether the caller filled the model is not checked.
  if (frame_.empty()) base::panic("a model frame is taken before its model is written");
  return std::move(frame_);
}

namespace {

IrKind requested_kind(const CompileArgs& args) {
  // The conditional yields a string by value, so the reference binds to a temporary that lives
  // until the function returns.
  const std::string& target = args.options.has_target_ir() ? args.options.target_ir() : std::string("edf");
  base::Result<IrKind> kind = ir_kind_from_name(target);
  if (!kind) base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: VariantNotFound"));
  return *kind;
}

}  // namespace

base::Result<proto::BridgeRequest> compile_request(const CompileArgs& args, std::span<const ModelRecord> models) {
  RequestFields fields = NPU_TRY(RequestFields::of(args));
  proto::BridgeRequest request;
  proto::CompileRequest& compile = *request.mutable_compile();
  compile = std::move(fields.before);
  for (const ModelRecord& model : models) {
    const std::span<const std::uint8_t> bytes = model_bytes(model);
    // The entry is added before the bytes are looked at, so an empty model keeps its place in the
    // list.
    std::string* entry = compile.add_models();
    if (!bytes.empty()) entry->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Adds `verbose` and `temp_dir` to what is already set; encoding goes by field number, not by
  // the order of setting.
  compile.MergeFrom(fields.after);
  return request;
}

// Collects the sizes first, then copies each model once, straight into the frame, without building
// a request message.
base::Result<std::string> frame_compile_request(const CompileArgs& args, std::span<const ModelRecord> models) {
  const RequestFields fields = NPU_TRY(RequestFields::of(args));
  std::vector<std::size_t> sizes;
  sizes.reserve(models.size());
  for (const ModelRecord& model : models) sizes.push_back(model_bytes(model).size());
  std::string frame;
  write_frame(frame, fields, sizes, [&](std::size_t i, std::uint8_t* at) {
    const std::span<const std::uint8_t> bytes = model_bytes(models[i]);
    return bytes.empty() ? at : std::copy(bytes.begin(), bytes.end(), at);
  });
  return frame;
}

base::Result<BridgeOutput> bridge_compile(const CompileArgs& args, std::span<const ModelRecord> models,
                                          InterruptCheck check) {
  // The kind is looked at before anything else is done.
  static_cast<void>(requested_kind(args));
  std::string framed = NPU_TRY(frame_compile_request(args, models));
  return send_compile(args, std::move(framed), check);
}

// `framed` must be a complete frame made from the same `args`: the kind of the result is taken
// from `args`, not from the reply.
base::Result<BridgeOutput> send_compile(const CompileArgs& args, std::string framed, InterruptCheck check) {
  const IrKind kind = requested_kind(args);
  std::string reply = NPU_TRY(exchange(std::move(framed), &args.env, check));
  proto::CompileResponse response = NPU_TRY(decode_compile_response(reply));
  // The response has its own copy of the bytes, so this frees the reply's buffer before the output
  // is built.
  std::string().swap(reply);
  return compile_response_output(std::move(response), kind);
}

base::Result<BridgeOutput> compile_response_output(proto::CompileResponse response, IrKind kind) {
  switch (response.result_case()) {
    case proto::CompileResponse::RESULT_NOT_SET:
      return base::Unexpected(BridgeError::missing_response().to_error());
    case proto::CompileResponse::kError: {
      const std::int32_t code = response.error();
      // The decoder keeps codes outside the enumeration, so the range is checked here before the
      // cast; an unknown code panics instead of becoming a Compile error.
      if (!error_code_text(code))
        base::panic(fmt::format("called `Result::unwrap()` on an `Err` value: UnknownEnumValue({})", code));
      return base::Unexpected(BridgeError::compile(static_cast<ErrorCode>(code)).to_error());
    }
    case proto::CompileResponse::kOutput:
      break;
  }
  proto::CompilerOutput& out = *response.mutable_output();
  BridgeOutput result;
  // Swapping hands over the compiled bytes without a copy, which is why the response is taken by
  // value.
  result.output.swap(*out.mutable_output());
  result.inputs.assign(out.inputs().begin(), out.inputs().end());
  result.outputs.assign(out.outputs().begin(), out.outputs().end());
  result.number_of_models = out.number_of_models();
  result.kind = kind;
  return result;
}

}  // namespace npu::bridge
