// The bridge messages: encoding the request, decoding the two replies.
//
// The messages themselves are generated from bridge.proto (namespace
// npu::bridge::proto). Requests are written in ascending field number, set
// optional fields also when empty. Replies are read by our own decoder, by
// stricter rules than the protobuf library's parser in some ways and wider
// in one: keys and lengths of up to 10 bytes in any form (the library refuses
// those longer than 5), keys at most 2^32 - 1, wire types 0 to 5, no field
// number 0, every defined field with its own wire type, strings in UTF-8,
// lengths inside their buffer and nesting at most 100 deep. Unknown fields,
// groups included, are skipped. A field given again replaces a scalar and
// appends to a list; a later output merges into the earlier one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "npu/base/error.hpp"
#include "npu/bridge/bridge.pb.h"

namespace npu::bridge {

using ErrorCode = proto::BridgeErrorCode;

// The display text of a bridge error code ("Out of SRAM"), or none for a
// value outside the enumeration.
std::optional<std::string_view> error_code_text(std::int64_t value);

// The version query, which encodes to 0a 00.
proto::BridgeRequest version_request();

// The request's encoding, computed to its exact size first.
std::string encode_request(const proto::BridgeRequest& request);
// As `encode_request`, preceded by the 8-byte big-endian length.
std::string frame_request(const proto::BridgeRequest& request);
// Writes a frame's 8-byte big-endian length at `at`; returns the end.
std::uint8_t* put_frame_length(std::uint8_t* at, std::uint64_t length);

// The replies, or a Decode error (error.hpp).
base::Result<proto::GetVersionResponse> decode_version_response(std::string_view bytes);
base::Result<proto::CompileResponse> decode_compile_response(std::string_view bytes);

}  // namespace npu::bridge
