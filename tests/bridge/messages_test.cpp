/*
 * Pins the protobuf wire format spoken with the bridge, in both directions. Requests are built,
 * encoded and compared as hex; frame_request puts an eight-byte big-endian length before what
 * encode_request gives. Replies are written out by hand as bytes and passed to the two decoders
 * without that length. A decoder returns either a message or an error with a BridgeError payload
 * of kind Decode, and the tests mark the line between input that is tolerated and input that is
 * refused.
 */
#include "npu/bridge/messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "npu/bridge/client.hpp"
#include "npu/bridge/error.hpp"
#include "standin.hpp"

namespace npu::bridge {
namespace {

using testing::hex;

// Taking ints lets bytes above 0x7f stand beside character literals in one list. Zero bytes are
// kept as well, which a plain string literal passed as a C string would cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The key 0a is field 1 with wire type 2 (1 * 8 + 2), followed by length 0. These two bytes give
// the frame its length of 2.
TEST(BridgeMessages, VersionQueryFramed) {
  EXPECT_EQ(hex(encode_request(version_request())), "0a00");
  EXPECT_EQ(hex(frame_request(version_request())), "00000000000000020a00");
}

TEST(BridgeMessages, CompileExampleFramed) {
  std::vector<ModelRecord> models{model_from_bytes({}, ModelFormat::Dfg)};
  proto::BridgeRequest request = *compile_request(CompileArgs::create(), models);
  // The lengths nest: 5 + 2 = 7 bytes of options, then 2 + 7 + 2 + 2 = 13 = 0x0d for the compile
  // message, then 15 = 0x0f for the whole. The empty model still takes up an entry, 2200.
  EXPECT_EQ(hex(frame_request(request)), "000000000000000f" "120d" "0a07" "0a03656466" "7801" "2200" "2800");
}

// The setters run out of order on purpose, yet the output is sorted by field number. From field 16
// on a key needs two bytes: 16 * 8 + 2 = 130 becomes 82 01. The options are therefore 2 + 2 + 3 +
// 3 + 3 = 13 = 0x0d bytes long.
TEST(BridgeMessages, SetFieldsAreWrittenEvenWhenEmptyAndInFieldOrder) {
  proto::BridgeRequest request;
  proto::CompileOptions& options = *request.mutable_compile()->mutable_options();
  options.set_opt_23("");
  options.mutable_opt_16();
  options.set_opt_21("");
  options.set_target_npu("");
  options.set_opt_4(0);
  request.mutable_compile()->set_opt_7("");
  // 7: "" / 4: 0 / 16: empty message / 21: "" / 23: "", then opt_7.
  EXPECT_EQ(hex(encode_request(request)), "1211" "0a0d" "2000" "3a00" "820100" "aa0100" "ba0100" "3a00");
}

// --- decoding ------------------------------------------------------------------

TEST(BridgeMessages, CompileOutputGivenTwiceIsMergedAndALaterErrorWins) {
  // output {output "ab"} then output {number_of_models 3}
  auto merged = decode_compile_response(bytes({0x1a, 0x04, 0x0a, 0x02, 'a', 'b', 0x1a, 0x02, 0x10, 0x03}));
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->output().output(), "ab");
  EXPECT_EQ(merged->output().number_of_models(), 3u);

  // Output and error share a oneof, so whichever arrives last replaces the other. Two outputs in a
  // row are merged instead, as above.
  auto error_last = decode_compile_response(bytes({0x1a, 0x02, 0x10, 0x03, 0x10, 0x08}));
  ASSERT_TRUE(error_last);
  EXPECT_EQ(error_last->result_case(), proto::CompileResponse::kError);
  EXPECT_EQ(error_last->error(), 8);

  // The same two fields in reverse order: now the output discards error 8.
  auto output_last = decode_compile_response(bytes({0x10, 0x08, 0x1a, 0x02, 0x10, 0x03}));
  ASSERT_TRUE(output_last);
  EXPECT_EQ(output_last->result_case(), proto::CompileResponse::kOutput);
}

TEST(BridgeMessages, RepeatedIntegersPackedAndSingleInArrivalOrderCutTo32Bits) {
  // inputs: packed [1, 2], single 3, single 2^32 + 5 (cut to 5); outputs single 7.
  auto r = decode_compile_response(bytes({0x1a, 0x12, 0x1a, 0x02, 0x01, 0x02, 0x18, 0x03, 0x18, 0x85, 0x80, 0x80,
                                          0x80, 0x10, 0x20, 0x07, 0x2a, 0x00, 0x32, 0x00}));
  ASSERT_TRUE(r) << r.error().message();
  const auto& out = r->output();
  // The last varint, 85 80 80 80 10, carries 5 in its lowest group and 0x10 << 28 = 2^32 at the
  // top. Keeping the low 32 bits leaves 5.
  EXPECT_EQ(std::vector<std::uint32_t>(out.inputs().begin(), out.inputs().end()),
            (std::vector<std::uint32_t>{1, 2, 3, 5}));
  EXPECT_EQ(std::vector<std::uint32_t>(out.outputs().begin(), out.outputs().end()), std::vector<std::uint32_t>{7});
  // Metadata of length 0 still counts as present, which is distinct from the field being absent.
  EXPECT_TRUE(out.has_graph_metadata());
}

TEST(BridgeMessages, EmptyBufferIsTheDefaultMessage) {
  auto version = decode_version_response("");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version(), "");
  auto compile = decode_compile_response("");
  ASSERT_TRUE(compile);
  // Decoding succeeds even with no result set, so a caller has to look at result_case before it
  // reads an output.
  EXPECT_EQ(compile->result_case(), proto::CompileResponse::RESULT_NOT_SET);
}

TEST(BridgeMessages, UnknownFieldsAreSkippedWhateverTheirWireType) {
  // field 4 as varint, field 9 fixed64, field 10 fixed32, field 11
  // bytes, field 12 a group holding field 1 varint, then version "v".
  std::string reply = bytes({0x20, 0x01, 0x49, 1, 2, 3, 4, 5, 6, 7, 8, 0x55, 1, 2, 3, 4, 0x5a, 0x01, 0xff, 0x63,
                             0x08, 0x01, 0x64, 0x0a, 0x01, 'v'});
  // The 0xff inside field 11 is harmless: UTF-8 is demanded of known string fields, and a skipped
  // field is not examined for it.
  auto r = decode_version_response(reply);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version(), "v");
  EXPECT_TRUE(decode_compile_response(bytes({0x08, 0x05})));  // field 1 of a compile reply
}

// `value` as a varint of exactly `width` bytes (padded with continuation
// bytes of no value bits).
std::string long_varint(std::uint64_t value, int width) {
  std::string out;
  // Seven bits go out at a time, lowest first. long_varint(1, 3) gives 81 80 00: the value is used
  // up in the first byte and the rest is padding.
  for (int i = 0; i < width; ++i) {
    auto byte = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;
    // The high bit says that another byte follows, so the last byte must be left without it.
    if (i + 1 < width) byte |= 0x80;
    out += static_cast<char>(byte);
  }
  return out;
}

TEST(BridgeMessages, KeysAndLengthsInAnyFormUpToTenBytes) {
  for (int width = 1; width <= 10; ++width) {
    SCOPED_TRACE(width);
    // version "v" with its key, then with its length, in `width` bytes.
    for (const std::string& reply : {long_varint(0x0a, width) + "\x01v", "\x0a" + long_varint(1, width) + "v"}) {
      auto r = decode_version_response(reply);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->version(), "v");
    }
    // output {output "ab", number_of_models 3}: the outer key and length, and
    // the inner key of the bytes field, all in `width` bytes.
    const std::string inner = long_varint(0x0a, width) + "\x02" "ab" "\x10\x03";
    // The outer length is taken after the inner key has been padded, so it grows with the width:
    // width + 5 bytes, from 6 up to 15.
    const std::string reply = long_varint(0x1a, width) + long_varint(inner.size(), width) + inner;
    auto r = decode_compile_response(reply);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output().output(), "ab");
    EXPECT_EQ(r->output().number_of_models(), 3u);
  }
  // Eleven bytes are too many, whatever they hold.
  EXPECT_FALSE(decode_version_response(long_varint(0x0a, 11) + "\x01v"));
  // The ten-byte limit holds for lengths just as it does for keys.
  EXPECT_FALSE(decode_version_response("\x0a" + long_varint(1, 11) + "v"));
}

// Opens and closes the same unknown field depth times, so the groups are balanced and depth is the
// one thing a decoder can object to.
std::string nested_groups(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += '\x63';  // field 12, start group
  for (int i = 0; i < depth; ++i) out += '\x64';
  return out;
}

TEST(BridgeMessages, MalformedRepliesAreDecodeErrors) {
  struct Case {
    const char* what;
    std::string bytes;
    bool compile;
  };
  // Some rows guard against a lenient reading. The key 8a 80 80 80 10 is 2^32 + 10, which cut to
  // 32 bits would pass for 0a, an empty version. In the nested length row five bytes do follow,
  // but the enclosing message ends after two, so its own bound must apply. In the mismatched row
  // 0x63 opens field 12 and 0x6c closes field 13.
  const Case cases[] = {
      {"version not UTF-8", bytes({0x0a, 0x02, 0xff, 0xfe}), false},
      {"surrogate in build_time", bytes({0x1a, 0x03, 0xed, 0xa0, 0x80}), false},
      {"graph_metadata not UTF-8", bytes({0x1a, 0x03, 0x32, 0x01, 0xff}), true},
      {"defined field, wrong wire type (version as varint)", bytes({0x08, 0x01}), false},
      {"defined field, wrong wire type (output as varint)", bytes({0x18, 0x01}), true},
      {"defined field, wrong wire type (error as bytes)", bytes({0x12, 0x00}), true},
      {"5-byte key above 2^32 - 1", bytes({0x8a, 0x80, 0x80, 0x80, 0x10, 0x00}), false},
      {"key longer than 10 bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false},
      {"wire type 6", bytes({0x0e}), false},
      {"wire type 7", bytes({0x0f}), false},
      {"field number 0", bytes({0x02, 0x00}), false},
      {"length past the end", bytes({0x0a, 0x05, 'a'}), false},
      {"nested length past its message", bytes({0x1a, 0x02, 0x0a, 0x05, 'a', 'b', 'c', 'd', 'e'}), true},
      {"packed run cut inside a varint", bytes({0x1a, 0x03, 0x1a, 0x01, 0x80}), true},
      {"stray end of group", bytes({0x64}), false},
      {"unclosed group", bytes({0x63, 0x08, 0x01}), false},
      {"mismatched end of group", bytes({0x63, 0x6c}), false},
      {"groups nested 101 deep", nested_groups(101), false},
      {"varint cut at the end", bytes({0x10, 0x80}), true},
  };
  for (const Case& c : cases) {
    // The decoders return different result types, and drop brings both to Result<void> so that one
    // set of checks serves every row.
    base::Result<void> r = c.compile ? testing::drop(decode_compile_response(c.bytes))
                                     : testing::drop(decode_version_response(c.bytes));
    ASSERT_FALSE(r) << c.what;
    const BridgeError* error = r.error().payload<BridgeError>();
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_EQ(error->kind, BridgeErrorKind::Decode) << c.what;
    // The message is the same for every cause, so it cannot tell a caller which rule was broken.
    EXPECT_EQ(r.error().message(), "Failed to decode the compiler response") << c.what;
  }
  EXPECT_TRUE(decode_version_response(nested_groups(100))) << "100 levels are allowed";
}

// Codes 0 and 17 have texts while 18 and -1 have none. An unknown code is not folded into "Other
// error", which belongs to code 0.
TEST(BridgeMessages, ErrorCodeTexts) {
  EXPECT_EQ(error_code_text(0), "Other error");
  EXPECT_EQ(error_code_text(6), "Invalid NPU ID");
  EXPECT_EQ(error_code_text(8), "Out of SRAM");
  EXPECT_EQ(error_code_text(15), "Out of Vector Register File");
  EXPECT_EQ(error_code_text(17), "Invalid GraphMetadata");
  EXPECT_EQ(error_code_text(18), std::nullopt);
  EXPECT_EQ(error_code_text(-1), std::nullopt);
}

// from_errno singles out ENOENT as a missing compiler, while EPIPE keeps its system text. The
// detail given to decode is left out of the display, which reads the same as that of a missing
// response.
TEST(BridgeMessages, ErrorDisplayTexts) {
  EXPECT_EQ(BridgeError::compiler_not_found().display(), "norvane-compiler not found");
  EXPECT_EQ(BridgeError::compile(proto::OutOfDram).display(), "Out of DRAM");
  EXPECT_EQ(BridgeError::non_utf8_path().display(), "Every string in the configuration should be UTF-8");
  EXPECT_EQ(BridgeError::from_errno(EPIPE).display(), "Broken pipe (os error 32)");
  EXPECT_EQ(BridgeError::from_errno(ENOENT).kind, BridgeErrorKind::CompilerNotFound);
  EXPECT_EQ(BridgeError::invalid_config("bad").display(), "Failed to parse a YAML compiler config, bad");
  EXPECT_EQ(BridgeError::decode("detail").display(), "Failed to decode the compiler response");
  EXPECT_EQ(BridgeError::missing_response().display(), "Failed to decode the compiler response");
  EXPECT_EQ(BridgeError::incompatible_compiler("1.0.0#abc", "T#R").display(),
            "Incompatible Compiler: 1.0.0#abc required, but T#R found.");
}

}  // namespace
}  // namespace npu::bridge
