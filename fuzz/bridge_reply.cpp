// A bridge's reply through everything that reads it: the bytes the bridge
// writes (filler, the 8-byte length, the message) through the frame reader,
// once whole and once in pieces as reads deliver them; the message through
// both reply decoders; a compile reply through its reading into a bridge
// output; and that output's IR through NorvaneIr::from_bytes.
//
// Properties: the frame reads the same body whatever the pieces; a decoded
// reply, written by the protobuf library and decoded again, is the same
// message. Error reports are allowed outcomes; so is the one documented
// abort, an error code outside the enumeration. Every other abort is a
// finding, as is anything the sanitizers see.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "check.hpp"
#include "npu/base/panic.hpp"
#include "npu/bridge/client.hpp"
#include "npu/bridge/messages.hpp"
#include "npu/bridge/process.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace {

namespace bridge = npu::bridge;

// The frame's body, read as the exchange reads it: each piece into the room
// the reader offers, `piece(i)` bytes at the i-th read at most.
template <class Piece>
std::optional<std::string> read_frame(std::string_view bytes, Piece piece) {
  bridge::FrameReader frame;
  std::string scratch(64, '\0');
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size() && !frame.complete(); ++i) {
    std::span<char> room = frame.space(scratch);
    const std::size_t n = std::min({piece(i), room.size(), bytes.size() - at});
    std::copy_n(bytes.data() + at, n, room.data());
    frame.take(room.data(), n);
    at += n;
  }
  if (!frame.complete()) return std::nullopt;
  return frame.take_body();
}

template <class Message>
void decodes_back(const Message& message, npu::base::Result<Message> (*decode)(std::string_view)) {
  const std::string written = message.SerializeAsString();
  auto again = decode(written);
  if (!again) npu::fuzz::fail("a decoded reply, written again, does not decode", again.error().message());
  if (again->SerializeAsString() != written) npu::fuzz::fail("a decoded reply reads back other", written);
}

void check_compile_reply(const std::string& body) {
  auto response = bridge::decode_compile_response(body);
  if (!response) return;
  decodes_back(*response, &bridge::decode_compile_response);
  std::optional<npu::base::Result<bridge::BridgeOutput>> output;
  try {
    output = bridge::compile_response_output(std::move(*response), bridge::IrKind::Edf);
  } catch (const npu::base::Panic& p) {
    if (p.message().starts_with("called `Result::unwrap()` on an `Err` value: UnknownEnumValue(")) return;
    throw;
  }
  if (!*output) return;
  const std::string& ir = (*output)->output;
  auto value = npu::serial::NorvaneIr::from_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(ir.data()), ir.size()));
  if (value) (void)value->to_bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> whole = read_frame(bytes, [](std::size_t) { return SIZE_MAX; });
  // Pieces of 1 to 13 bytes, as a pipe may deliver them.
  std::optional<std::string> pieces = read_frame(bytes, [](std::size_t i) { return 1 + (i * 7) % 13; });
  if (whole != pieces) npu::fuzz::fail("the frame reads differently in pieces", std::string(bytes));
  if (!whole) return 0;
  if (auto version = bridge::decode_version_response(*whole)) decodes_back(*version, &bridge::decode_version_response);
  check_compile_reply(*whole);
  return 0;
}
