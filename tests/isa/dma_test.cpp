/*
 * Checks the text and JSON forms of the DMA descriptor, then the JSON forms of two enums and the
 * slice bitmap, and finally the error records with their payloads. Most descriptor failures start
 * from a complete JSON object built by descriptor_json with one field replaced or dropped, so the
 * reported error can only come from that field. Messages and key order are compared literally,
 * which makes them part of the format these tests hold fixed.
 */
#include "npu/isa/dma.hpp"

#include <string>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"

namespace npu::isa {
namespace {

using base::display_string;

// The eight limit:stride pairs of a side whose loops are all zero, without the brackets, so that
// it can be put into longer expected texts.
constexpr const char* kZeroPairs = "0:0, 0:0, 0:0, 0:0, 0:0, 0:0, 0:0, 0:0";

TEST(DmaDescriptor, TextForm) {
  DmaDescriptor d;
  EXPECT_EQ(display_string(d), std::string("indirect_index,metadata = 0,0\nsrc = 0:[") + kZeroPairs + "]\ndst = 0:[" +
                                   kZeroPairs + "]");
  // 13 is binary 1101, yet the text below shows 5, its lowest three bits 101. The printed index is
  // therefore not the whole field.
  d.indirect_access = 0x000D;
  d.metadata = 42;
  d.source_base = 4096;
  d.source_limits[0] = 1;
  d.source_strides[0] = -64;
  d.source_limits[1] = 3;
  d.source_strides[1] = 128;
  d.destination_base = 7;
  const std::string text = display_string(d);
  EXPECT_EQ(text.substr(0, text.find('\n')), "indirect_index,metadata = 5,42");
  // Pairs are printed from level 0 upwards, each limit with its own stride, and untouched levels
  // still appear as 0:0. The line breaks in the searched text make sure that the whole line
  // matches.
  EXPECT_NE(text.find("\nsrc = 4096:[1:-64, 3:128, 0:0, 0:0, 0:0, 0:0, 0:0, 0:0]\n"), std::string::npos);
  EXPECT_NE(text.find("\ndst = 7:[" + std::string(kZeroPairs) + "]"), std::string::npos);
  // The text ends with the bracket of the destination, with no line break after it.
  EXPECT_EQ(text.back(), ']');
}

// Builds a JSON array of n zeros: 3 gives [0,0,0] and 0 gives []. The comma goes before each
// element but the first.
std::string zeros(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
  return out + "]";
}

// A serialized descriptor with every field zero but `key`, which takes `value`
// (an empty value drops the key).
std::string descriptor_json(const std::string& key = "", const std::string& value = "") {
  // The names stand in the order in which the descriptor is written. A key that matches none of
  // them leaves every field zero.
  const std::pair<const char*, std::string> fields[] = {
      {"metadata", "0"},
      {"indirect_access", "0"},
      {"_reserved", "0"},
      {"indirect_descriptor_access_count", "0"},
      {"source_base", "0"},
      {"destination_base", "0"},
      {"source_limits", zeros(8)},
      {"source_strides", zeros(8)},
      {"destination_limits", zeros(8)},
      {"destination_strides", zeros(8)},
      {"indirect_indices", zeros(32)},
  };
  std::string out = "{";
  for (const auto& [name, v] : fields) {
    if (name == key && value.empty()) continue;  // dropped
    // Longer than the opening brace means that a field has been written. Testing the loop position
    // instead would leave a stray comma when metadata, the first field, is dropped.
    if (out.size() > 1) out += ',';
    // The value is inserted as raw JSON, so a caller that wants a string must bring its own
    // quotes, as the "a" and "1" cases below do.
    out += '"' + std::string(name) + "\":" + (name == key ? value : v);
  }
  return out + "}";
}

TEST(DmaDescriptor, WritesEveryFieldInOrderAndReadsItBack) {
  DmaDescriptor d;
  d.metadata = 1;
  d.indirect_access = 2;
  // The last loop level and, on the next line, the last of the 32 indices are set, so a list cut
  // short would not read back equal. 4294967295 also needs all 32 bits unsigned.
  d.source_strides[7] = -5;
  d.indirect_indices[31] = 4294967295u;
  const std::string json = base::to_json(d);
  // Fixes the order of the first seven keys and the compact form without spaces.
  const std::string prefix =
      R"({"metadata":1,"indirect_access":2,"_reserved":0,"indirect_descriptor_access_count":0,"source_base":0,"destination_base":0,"source_limits":[0,0,0,0,0,0,0,0],)";
  EXPECT_EQ(json.substr(0, prefix.size()), prefix);
  EXPECT_NE(json.find(R"("source_strides":[0,0,0,0,0,0,0,-5])"), std::string::npos);
  auto doc = base::parse_json(json);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(DmaDescriptor::deserialize(doc->root()).value(), d);
  // A JSON object with every field zero reads as a default descriptor, so the defaults are all
  // zero.
  EXPECT_EQ(base::from_json<DmaDescriptor>(descriptor_json()).value(), DmaDescriptor{});
}

TEST(DmaDescriptor, LoopListsNeedTheirLength) {
  // A list that is too long is accepted: the first eight values are kept and the 9 is dropped.
  // Only lists that are too short fail, as the cases below show.
  auto longer = base::from_json<DmaDescriptor>(descriptor_json("source_limits", "[1,2,3,4,5,6,7,8,9]"));
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->source_limits[7], 8);

  struct Case {
    std::string key, value, message;
  };
  // An object in place of a list gives the same length error as a short list. A bad element is
  // reported under the name of its field, without its position. 65536 and 2147483648 are each one
  // more than the largest limit and stride, and a null element counts as a wrong type, not as
  // missing.
  const Case cases[] = {
      {"source_limits", "[1,2,3,4,5,6,7]", "field errors (source_limits: invalid value (an array of length 8 expected))"},
      {"destination_strides", "{}", "field errors (destination_strides: invalid value (an array of length 8 expected))"},
      {"indirect_indices", zeros(31), "field errors (indirect_indices: invalid value (an array of length 32 expected))"},
      {"source_limits", "[0,0,65536,0,0,0,0,0]", "field errors (source_limits: value is out of bounds)"},
      {"source_strides", "[0,\"a\",0,0,0,0,0,0]", "field errors (source_strides: invalid value (integer expected))"},
      {"source_strides", "[2147483648,0,0,0,0,0,0,0]", "field errors (source_strides: value is out of bounds)"},
      {"destination_limits", "[0,null,0,0,0,0,0,0]",
       "field errors (destination_limits: invalid value (unsigned integer expected))"},
  };
  for (const auto& c : cases) {
    auto r = base::from_json<DmaDescriptor>(descriptor_json(c.key, c.value));
    // Stops here if reading succeeded, since the next line needs an error to look at; the key and
    // value printed tell which case it was.
    ASSERT_FALSE(r.has_value()) << c.key << " " << c.value;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(DmaDescriptor, ScalarFieldsAreUnsignedIntegers) {
  struct Case {
    std::string key, value, message;
  };
  // A negative number counts as out of bounds, a quoted one as a wrong type, and one with a
  // decimal point as a failed conversion, even 2.0. The last case has an empty value, which makes
  // descriptor_json leave the key out.
  const Case cases[] = {
      {"indirect_access", "65536", "field errors (indirect_access: value is out of bounds)"},
      {"metadata", "-1", "field errors (metadata: value is out of bounds)"},
      {"metadata", "\"1\"", "field errors (metadata: invalid value (unsigned integer expected))"},
      {"metadata", "1.5", "field errors (metadata: conversion not supported)"},
      {"metadata", "2.0", "field errors (metadata: conversion not supported)"},
      {"indirect_descriptor_access_count", "", "field errors (indirect_descriptor_access_count: missing field)"},
  };
  for (const auto& c : cases) {
    auto r = base::from_json<DmaDescriptor>(descriptor_json(c.key, c.value));
    ASSERT_FALSE(r.has_value()) << c.key << " " << c.value;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Without an object there are no fields to look up, so the error stands alone and no field is
  // listed.
  EXPECT_EQ(base::from_json<DmaDescriptor>("[]").error().message(), "invalid value (object expected)");
  // Failures of several fields are reported together, in field order.
  EXPECT_EQ(base::from_json<DmaDescriptor>(R"({"metadata":-1,"_reserved":0.5})").error().message(),
            "field errors (metadata: value is out of bounds, indirect_access: missing field, _reserved: conversion "
            "not supported, indirect_descriptor_access_count: missing field, source_base: missing field, "
            "destination_base: missing field, source_limits: missing field, source_strides: missing field, "
            "destination_limits: missing field, destination_strides: missing field, indirect_indices: missing "
            "field)");
}

TEST(IsaEnums, ReadByNameAndPrintTheName) {
  EXPECT_EQ(base::from_json<TrfMode>(R"("Full")").value(), TrfMode::Full);
  // A variant may also be written as an object with its name as the key and null as the content;
  // writing gives the plain string form.
  EXPECT_EQ(base::from_json<TrfMode>(R"({"SecondHalf":null})").value(), TrfMode::SecondHalf);
  EXPECT_EQ(base::from_json<TrfMode>(R"("Half")").error().message(), "unknown enum variant");
  // The number is refused although the enums have numeric values; only names are read.
  EXPECT_EQ(base::from_json<TrfMode>("1").error().message(), "invalid value (enum variant expected)");
  EXPECT_EQ(base::to_json(TrfMode::FirstHalf), R"("FirstHalf")");
  EXPECT_EQ(base::debug_string(TrfMode::Full), "Full");
  // The numeric values are checked apart from the names, so reordering the enumerators would fail
  // here even with the JSON unchanged.
  EXPECT_EQ(static_cast<int>(TrfMode::Full), 2);
  EXPECT_EQ(base::from_json<ExecutedContext>(R"("Sub")").value(), ExecutedContext::Sub);
  EXPECT_EQ(base::from_json<ExecutedContext>(R"("Other")").error().message(), "unknown enum variant");
  EXPECT_EQ(base::to_json(ExecutedContext::Main), R"("Main")");
  EXPECT_EQ(static_cast<int>(ExecutedContext::Sub), 1);
}

TEST(SliceBitmap, Serial) {
  SliceBitmap b;
  b.bitmap[0] = 0xFFFFFFFFu;
  EXPECT_EQ(base::to_json(b), R"({"bitmap":[4294967295,0,0,0,0,0,0,0]})");
  // As with the loop lists, a ninth word is ignored, while a list of one word fails below.
  EXPECT_EQ(base::from_json<SliceBitmap>(R"({"bitmap":[4294967295,0,0,0,0,0,0,0,9]})").value(), b);
  EXPECT_EQ(base::from_json<SliceBitmap>("[1]").error().message(), "invalid value (object expected)");
  EXPECT_EQ(base::from_json<SliceBitmap>(R"({"bitmap":[1]})").error().message(),
            "field errors (bitmap: invalid value (an array of length 8 expected))");
}

TEST(ErrorRecords, TextsDebugFormsAndPayloads) {
  const InsufficientSequencerEntries e{9};
  EXPECT_EQ(display_string(e), "insufficient sequencer entries: required 9");
  EXPECT_EQ(base::debug_string(e), "InsufficientSequencerEntries { required: 9 }");
  // The report repeats the text of the record and also carries the record itself, so callers can
  // read the number without parsing the message.
  const base::Error report = e.to_error();
  EXPECT_EQ(report.message(), "insufficient sequencer entries: required 9");
  // Asserted rather than expected, because the next line reads through this pointer.
  ASSERT_NE(report.payload<InsufficientSequencerEntries>(), nullptr);
  EXPECT_EQ(report.payload<InsufficientSequencerEntries>()->required, 9u);

  const HangByBlockingFlits h{12};
  EXPECT_EQ(display_string(h),
            "large continuous flits (12) which are not broadcasted to next slice will cause TensorUnit hang");
  EXPECT_EQ(base::debug_string(h), "HangByBlockingFlits { blocking_flit_counts: 12 }");
  // The temporary error lives until the end of this statement, so the payload can still be read
  // through the pointer.
  EXPECT_EQ(h.to_error().payload<HangByBlockingFlits>()->blocking_flit_counts, 12u);
}

}  // namespace
}  // namespace npu::isa
