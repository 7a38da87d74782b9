/*
 * Encodes requests and decodes replies of the bridge protocol. Decoding is driven by tables: each
 * `MessageRule` lists its fields with their allowed wire types and the functions that store their
 * values, and `WireDecoder` walks the bytes against those rules, recursing into nested messages.
 * `decode` joins a message type with its rule and turns the decoder's first complaint into a
 * Decode error. The decoder narrows `end_` to the message or packed run being read, so no value
 * can run past its container.
 */
#include "npu/bridge/messages.hpp"

#include <array>
#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "npu/base/utf8.hpp"
#include "npu/bridge/error.hpp"

namespace npu::bridge {
namespace {

// Indexed by the error code, so the order is fixed by the protocol: code 8 gives "Out of SRAM".
constexpr std::array<std::string_view, 18> kErrorCodeTexts = {
    "Other error",
    "Compilation error",
    "File I/O error",
    "Configuration mismatch",
    "Invalid format",
    "Invalid model",
    "Invalid NPU ID",
    "Out of DRAM",
    "Out of SRAM",
    "Out of instruction memory",
    "TFLite to DFG failed",
    "Bad user command",
    "Invalid configuration",
    "Empty input file",
    "Model merge failure",
    "Out of Vector Register File",
    "Out of Tensor Register File",
    "Invalid GraphMetadata",
};

// --- reading a reply -----------------------------------------------------------

constexpr int kMaxDepth = 100;

// The low three bits of a key; the rest is the field number. The values also serve as bit
// positions in `FieldRule::wire_types`.
enum : std::uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Declared ahead because a field may point to the rule of a nested message, which in turn is a
// list of fields.
struct MessageRule;

// Where a field's value goes in the message being filled; `target` is a
// message of the rule's type.
using TakeVarint = void (*)(void* target, std::uint64_t value);
using TakeBytes = void (*)(void* target, std::string_view value);
using EnterMessage = void* (*)(void* target);

// A defined field: the wire types it may come in, what a length-delimited
// value must hold, and where its value goes (a packed run gives each of its
// varints to `varint`).
struct FieldRule {
  std::uint32_t number;
  std::uint8_t wire_types;  // bit mask of allowed wire types
  bool utf8 = false;
  bool packed_varints = false;
  // `WireDecoder::message` calls the pointers below without a null check, so a rule must set those
  // its wire types lead to: `varint` for varints and packed runs, `enter` along with `message`,
  // and `bytes` for other delimited values.
  const MessageRule* message = nullptr;
  TakeVarint varint = nullptr;
  TakeBytes bytes = nullptr;
  EnterMessage enter = nullptr;
};

struct MessageRule {
  std::span<const FieldRule> fields;
};

// For example, varint or delimited is 1 | 4 = 5.
constexpr std::uint8_t bit(std::uint8_t wire) { return static_cast<std::uint8_t>(1u << wire); }

// The cast is unchecked: `target` must be an `M`, which holds as long as a rule is run only on its
// own message type.
template <class M>
M& as(void* target) {
  return *static_cast<M*>(target);
}

// Integer fields of 32 bits keep the low 32 bits of their varint.
constexpr std::uint32_t low32(std::uint64_t value) { return static_cast<std::uint32_t>(value & 0xffffffffu); }

using proto::CompilerOutput;
using proto::CompileResponse;
using proto::GetVersionResponse;

// `inputs` and `outputs` take single varints and packed runs alike, both appending. Only field 6
// is checked for UTF-8; the output and the summary may hold any bytes.
constexpr FieldRule kCompilerOutputFields[] = {
    {.number = 1,
     .wire_types = bit(kDelimited),
     .bytes = [](void* t, std::string_view v) { as<CompilerOutput>(t).mutable_output()->assign(v.data(), v.size()); }},
    {.number = 2,
     .wire_types = bit(kVarint),
     .varint = [](void* t, std::uint64_t v) { as<CompilerOutput>(t).set_number_of_models(low32(v)); }},
    {.number = 3,
     .wire_types = static_cast<std::uint8_t>(bit(kVarint) | bit(kDelimited)),
     .packed_varints = true,
     .varint = [](void* t, std::uint64_t v) { as<CompilerOutput>(t).add_inputs(low32(v)); }},
    {.number = 4,
     .wire_types = static_cast<std::uint8_t>(bit(kVarint) | bit(kDelimited)),
     .packed_varints = true,
     .varint = [](void* t, std::uint64_t v) { as<CompilerOutput>(t).add_outputs(low32(v)); }},
    {.number = 5,
     .wire_types = bit(kDelimited),
     .bytes = [](void* t, std::string_view v) { as<CompilerOutput>(t).mutable_compile_summary()->assign(v.data(), v.size()); }},
    {.number = 6,
     .wire_types = bit(kDelimited),
     .utf8 = true,
     .bytes = [](void* t, std::string_view v) { as<CompilerOutput>(t).mutable_graph_metadata()->assign(v.data(), v.size()); }},
};
constexpr MessageRule kCompilerOutput{kCompilerOutputFields};

constexpr FieldRule kCompileResponseFields[] = {
    // An enumeration of 32 bits: a later error replaces the output.
    {.number = 2,
     .wire_types = bit(kVarint),
     .varint =
         [](void* t, std::uint64_t v) {
           // Going through 32 signed bits keeps negative codes: the ten-byte varint for -1 becomes
           // 0xffffffff and then -1, which `error_code_text` has no text for.
           as<CompileResponse>(t).set_error(static_cast<proto::BridgeErrorCode>(static_cast<std::int32_t>(low32(v))));
         }},
    // A later output merges into an earlier one, or replaces an error.
    {.number = 3,
     .wire_types = bit(kDelimited),
     .message = &kCompilerOutput,
     .enter = [](void* t) -> void* { return as<CompileResponse>(t).mutable_output(); }},
};
constexpr MessageRule kCompileResponse{kCompileResponseFields};

constexpr FieldRule kVersionResponseFields[] = {
    {.number = 1,
     .wire_types = bit(kDelimited),
     .utf8 = true,
     .bytes = [](void* t, std::string_view v) { as<GetVersionResponse>(t).mutable_version()->assign(v.data(), v.size()); }},
    {.number = 2,
     .wire_types = bit(kDelimited),
     .utf8 = true,
     .bytes = [](void* t, std::string_view v) { as<GetVersionResponse>(t).mutable_git_revision()->assign(v.data(), v.size()); }},
    {.number = 3,
     .wire_types = bit(kDelimited),
     .utf8 = true,
     .bytes = [](void* t, std::string_view v) { as<GetVersionResponse>(t).mutable_build_time()->assign(v.data(), v.size()); }},
};
constexpr MessageRule kVersionResponse{kVersionResponseFields};

// Reads a reply field by field into its message. Keys and lengths are
// varints of up to 10 bytes in any form, also the longer ones the protobuf
// library's parser refuses, so the reply is read here rather than by it.
class WireDecoder {
 public:
  // Keeps only a view, so the bytes must outlive the decoder.
  explicit WireDecoder(std::string_view bytes) : data_(bytes) {}

  // The whole buffer as one message of `rule` into `target`; an empty text
  // when it reads, else what is wrong.
  std::string run(const MessageRule& rule, void* target) {
    // The result can be dropped, because each failure has left its text in `error_`.
    message(rule, data_.size(), 0, target);
    return error_;
  }

 private:
  // Keeps the first text and returns false, so a failing step can end with `return fail(...)` and
  // its callers just pass the false up.
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Seven bits per byte, lowest first: ac 02 reads as 0x2c + (2 << 7) = 300. Padded forms are
  // accepted, so 80 00 reads as 0.
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= end_) return fail("varint runs past the end of its buffer");
      const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      // The tenth byte is shifted by 63, so only its lowest bit counts and the others are dropped.
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return fail("varint longer than 10 bytes");
  }

  bool skip(std::size_t n) {
    // Compared by subtraction, as `pos_ + n` could wrap. This needs `pos_ <= end_`, which the
    // reads keep.
    if (end_ - pos_ < n) return fail("value runs past the end of its buffer");
    pos_ += n;
    return true;
  }

  // Reads a length and returns the end of the value it announces.
  bool delimited(std::size_t& value_end) {
    std::uint64_t length = 0;
    if (!varint(length)) return false;
    // Checked in 64 bits, before the length is narrowed or added to a position.
    if (length > end_ - pos_) return fail("length runs past the end of its buffer");
    value_end = pos_ + static_cast<std::size_t>(length);
    return true;
  }

  // Splits a key into its parts: 0x1a is 26, so field 3 with wire type 2.
  bool key(std::uint32_t& number, std::uint8_t& wire) {
    std::uint64_t value = 0;
    if (!varint(value)) return false;
    if (value > 0xffffffffu) return fail("key above 2^32 - 1");
    wire = static_cast<std::uint8_t>(value & 7);
    number = static_cast<std::uint32_t>(value >> 3);
    if (wire > kFixed32) return fail(fmt::format("invalid wire type {}", wire));
    if (number == 0) return fail("field number 0");
    return true;
  }

  // Skips an unknown field whose key was read.
  bool skip_value(std::uint32_t number, std::uint8_t wire, int depth) {
    switch (wire) {
      case kVarint: {
        std::uint64_t ignored = 0;
        return varint(ignored);
      }
      case kFixed64:
        return skip(8);
      case kFixed32:
        return skip(4);
      case kDelimited: {
        std::size_t value_end = 0;
        if (!delimited(value_end)) return false;
        pos_ = value_end;
        return true;
      }
      case kStartGroup:
        // A group has no length to jump over, so its fields are skipped one by one.
        return group(number, depth + 1);
      default:
        // `key` lets no wire type above 5 through and `group` handles its own end key, so what
        // arrives here is an end key without a start.
        return fail("unexpected end of group");
    }
  }

  // Skips up to the end key with the same field number: a group opened by 0x4b (field 9) closes
  // with 0x4c. Inner groups are skipped by recursion through `skip_value`.
  bool group(std::uint32_t number, int depth) {
    // Bounds the recursion, so deeply nested input fails instead of exhausting the stack.
    if (depth > kMaxDepth) return fail("recursion limit reached");
    while (pos_ < end_) {
      std::uint32_t inner = 0;
      std::uint8_t wire = 0;
      if (!key(inner, wire)) return false;
      if (wire == kEndGroup) {
        if (inner != number) return fail("mismatched end of group");
        return true;
      }
      if (!skip_value(inner, wire, depth)) return false;
    }
    return fail("group runs past the end of its buffer");
  }

  // Gives each varint of the run to the field: 01 ac 02 appends 1 and 300, and an empty run
  // appends nothing. With `end_` moved to the run's end, a varint that crosses it fails.
  bool packed(const FieldRule& field, std::size_t value_end, void* target) {
    const std::size_t outer_end = end_;
    end_ = value_end;
    while (pos_ < end_) {
      std::uint64_t value = 0;
      if (!varint(value)) return false;
      field.varint(target, value);
    }
    end_ = outer_end;
    return true;
  }

  // Reads fields until `message_end`; an empty message is valid. On failure `end_` is not
  // restored, because the whole decode stops there.
  bool message(const MessageRule& rule, std::size_t message_end, int depth, void* target) {
    if (depth > kMaxDepth) return fail("recursion limit reached");
    const std::size_t outer_end = end_;
    end_ = message_end;
    while (pos_ < end_) {
      std::uint32_t number = 0;
      std::uint8_t wire = 0;
      if (!key(number, wire)) return false;
      const FieldRule* field = nullptr;
      for (const FieldRule& f : rule.fields)
        if (f.number == number) field = &f;
      if (field == nullptr) {
        if (!skip_value(number, wire, depth)) return false;
        continue;
      }
      // A defined field with the wrong wire type is an error and is not skipped like an unknown
      // one. The tables allow only varint and delimited, so the code below handles just these two.
      if ((field->wire_types & bit(wire)) == 0)
        return fail(fmt::format("field {} with wire type {}", number, wire));
      if (wire == kVarint) {
        std::uint64_t value = 0;
        if (!varint(value)) return false;
        field->varint(target, value);
        continue;
      }
      std::size_t value_end = 0;
      if (!delimited(value_end)) return false;
      if (field->message != nullptr) {
        // `enter` returns the nested message already present, if there is one, so a repeated field
        // merges into it.
        if (!message(*field->message, value_end, depth + 1, field->enter(target))) return false;
      } else if (field->packed_varints) {
        if (!packed(*field, value_end, target)) return false;
      } else {
        const std::string_view value = data_.substr(pos_, value_end - pos_);
        if (field->utf8 && !base::is_valid_utf8(value)) return fail(fmt::format("field {} is not UTF-8", number));
        field->bytes(target, value);
        pos_ = value_end;
      }
    }
    // The loop ends with `pos_` exactly at `message_end`, so the outer message goes on right
    // behind this one.
    end_ = outer_end;
    return true;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  // End of the innermost message or packed run being read, not of the whole buffer.
  std::size_t end_ = 0;
  std::string error_;
};

// `rule` must describe `Message`, as the decoder sees it only as an untyped pointer. A partly
// filled message is discarded on failure.
template <class Message>
base::Result<Message> decode(std::string_view bytes, const MessageRule& rule) {
  Message message;
  std::string problem = WireDecoder(bytes).run(rule, &message);
  if (!problem.empty()) return base::Unexpected(BridgeError::decode(std::move(problem)).to_error());
  return message;
}

}  // namespace

std::optional<std::string_view> error_code_text(std::int64_t value) {
  // Checked while still signed, so a negative code is refused before it becomes an index.
  if (value < 0 || value >= static_cast<std::int64_t>(kErrorCodeTexts.size())) return std::nullopt;
  return kErrorCodeTexts[static_cast<std::size_t>(value)];
}

proto::BridgeRequest version_request() {
  proto::BridgeRequest request;
  // Touching the field marks the empty version query as present; an untouched request would encode
  // to no bytes at all.
  request.mutable_get_version();
  return request;
}

std::string encode_request(const proto::BridgeRequest& request) {
  std::string out(request.ByteSizeLong(), '\0');
  request.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

// Highest byte first: 318 (0x13e) becomes 00 00 00 00 00 00 01 3e. The caller must provide room
// for 8 bytes.
std::uint8_t* put_frame_length(std::uint8_t* at, std::uint64_t length) {
  for (int i = 0; i < 8; ++i) *at++ = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return at;
}

std::string frame_request(const proto::BridgeRequest& request) {
  // Must come before the serialization below, which uses the sizes cached by this call. The length
  // written covers the message only, not its own 8 bytes.
  const std::size_t size = request.ByteSizeLong();
  std::string out(8 + size, '\0');
  std::uint8_t* const body = put_frame_length(reinterpret_cast<std::uint8_t*>(out.data()), size);
  request.SerializeWithCachedSizesToArray(body);
  return out;
}

base::Result<proto::GetVersionResponse> decode_version_response(std::string_view bytes) {
  return decode<proto::GetVersionResponse>(bytes, kVersionResponse);
}

base::Result<proto::CompileResponse> decode_compile_response(std::string_view bytes) {
  return decode<proto::CompileResponse>(bytes, kCompileResponse);
}

}  // namespace npu::bridge
