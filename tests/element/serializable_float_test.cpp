/*
 * Checks a float wrapper that is saved as text without losing a bit. Finite values are written as
 * the hexadecimal digits of their bit pattern, while infinities and NaN get names. The tests go
 * from bits to text, from text back to bits, through refused input, and finally through JSON,
 * alone and as members of a record. Values are built and compared as bit patterns, because float
 * comparison treats 0.0 and -0.0 as equal and NaN as unequal to itself.
 */
#include "npu/element/serializable_float.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"

namespace npu::element {
namespace {

using F64 = SerializableFloat<double>;
using F32 = SerializableFloat<float>;
using testing::read_error;

F64 f64_bits(std::uint64_t bits) { return F64{std::bit_cast<double>(bits)}; }
F32 f32_bits(std::uint32_t bits) { return F32{std::bit_cast<float>(bits)}; }

std::uint64_t bits_of(F64 f) { return std::bit_cast<std::uint64_t>(f.value); }
std::uint32_t bits_of(F32 f) { return std::bit_cast<std::uint32_t>(f.value); }

TEST(SerializableFloat, Texts) {
  struct Case64 {
    std::uint64_t bits;
    const char* text;
  };
  // The digits are lower case and carry no leading zeros, so the smallest subnormal is just 0x1.
  // The sign of -0.0 is kept in the top bit, but NaN loses its sign and payload, as the last three
  // rows share one text.
  const Case64 cases64[] = {
      {0x3ff0000000000000, "0x3ff0000000000000"},  // 1.0
      {0x0, "0x0"},
      {0x8000000000000000, "0x8000000000000000"},  // -0.0
      {0x1, "0x1"},                                // the smallest subnormal
      {0x7fefffffffffffff, "0x7fefffffffffffff"},  // the largest finite
      {0x7ff0000000000000, "INFINITY"},
      {0xfff0000000000000, "NEG_INFINITY"},
      {0x7ff8000000000000, "NaN"},
      {0xfff8000000000001, "NaN"},  // negative, with a payload
      {0x7ff0000000000001, "NaN"},  // signalling
  };
  for (const auto& c : cases64) EXPECT_EQ(f64_bits(c.bits).to_text(), c.text);

  struct Case32 {
    std::uint32_t bits;
    const char* text;
  };
  const Case32 cases32[] = {
      {0x3f800000, "0x3f800000"}, {0x0, "0x0"},           {0x80000000, "0x80000000"},
      {0x00000001, "0x1"},        {0x7f800000, "INFINITY"}, {0xff800000, "NEG_INFINITY"},
      {0x7fc00000, "NaN"},        {0xffc00123, "NaN"},      {0x7f800001, "NaN"},
  };
  for (const auto& c : cases32) EXPECT_EQ(f32_bits(c.bits).to_text(), c.text);
}

TEST(SerializableFloat, RoundTripIsBitExact) {
  // NaN patterns are left out of these lists because they don't survive the trip unchanged; they
  // are checked separately below.
  for (std::uint64_t bits : {0x3ff0000000000000ull, 0x0ull, 0x8000000000000000ull, 0x1ull, 0x400921fb54442d18ull,
                             0xc00921fb54442d18ull, 0x7ff0000000000000ull, 0xfff0000000000000ull}) {
    auto back = F64::from_text(f64_bits(bits).to_text());
    ASSERT_TRUE(back);
    EXPECT_EQ(bits_of(*back), bits);
  }
  for (std::uint32_t bits : {0x3f800000u, 0x0u, 0x80000000u, 0x1u, 0x40490fdbu, 0x7f800000u, 0xff800000u}) {
    auto back = F32::from_text(f32_bits(bits).to_text());
    ASSERT_TRUE(back);
    EXPECT_EQ(bits_of(*back), bits);
  }
  // Every NaN comes back as the canonical quiet NaN.
  EXPECT_EQ(bits_of(*F64::from_text(f64_bits(0xfff8000000000001).to_text())), 0x7ff8000000000000u);
  EXPECT_EQ(bits_of(*F32::from_text(f32_bits(0xffc00123).to_text())), 0x7fc00000u);
}

TEST(SerializableFloat, ReadingTexts) {
  struct Case {
    const char* text;
    std::uint64_t bits64;  // as read by the 64-bit form
    std::uint32_t bits32;  // as read by the 32-bit form
  };
  // Both widths parse the digits as one 64-bit number, which explains the narrow column:
  // 0x3FF0000000000000 is 1.0 as a double, but its low half is 0, so the 32-bit form reads 0.0.
  // Upper-case digits, one plus sign and extra leading zeros are accepted.
  const Case cases[] = {
      {"0x3FF0000000000000", 0x3ff0000000000000, 0x0},
      {"0x+3ff0000000000000", 0x3ff0000000000000, 0x0},
      {"0x000000000000000000003ff0000000000000", 0x3ff0000000000000, 0x0},
      {"0x3f800000", 0x3f800000, 0x3f800000},
      // The 32-bit form keeps the low 32 bits.
      {"0x13f800000", 0x13f800000, 0x3f800000},
      {"0xffffffffffffffff", 0xffffffffffffffff, 0xffffffff},
      {"0x0", 0x0, 0x0},
      {"0x00", 0x0, 0x0},
      {"INFINITY", 0x7ff0000000000000, 0x7f800000},
      {"NEG_INFINITY", 0xfff0000000000000, 0xff800000},
      {"NaN", 0x7ff8000000000000, 0x7fc00000},
  };
  for (const auto& c : cases) {
    auto wide = F64::from_text(c.text);
    auto narrow = F32::from_text(c.text);
    // Stops before the dereferences below, which need both results to hold a value.
    ASSERT_TRUE(wide && narrow) << c.text;
    EXPECT_EQ(bits_of(*wide), c.bits64) << c.text;
    EXPECT_EQ(bits_of(*narrow), c.bits32) << c.text;
  }
}

TEST(SerializableFloat, RefusedTexts) {
  // The first text is 2^64, one more than 64 bits can hold; it is the value that is limited, not
  // the number of digits. The prefix must be a lower-case 0x followed by at least one digit,
  // spaces are refused, and the names are matched with case, so ordinary spellings such as inf,
  // nan or 1.5 fail.
  for (const char* text : {"0x10000000000000000", "0x", "0x+", "0x-1", "0x++1", "0X1", "0x1g", "0x 1", " 0x1",
                           "0x1 ", "1.5", "inf", "nan", "Infinity", "infinity", "-INFINITY", "", "0"}) {
    // The refused text is repeated unchanged in the message, including its spaces, and the empty
    // text leaves nothing after the colon.
    const std::string expected = std::string("invalid string for SerializableFloat: ") + text;
    auto wide = F64::from_text(text);
    auto narrow = F32::from_text(text);
    ASSERT_FALSE(wide) << text;
    ASSERT_FALSE(narrow) << text;
    EXPECT_EQ(wide.error().text(), expected);
    EXPECT_EQ(narrow.error().text(), expected);
  }
}

TEST(SerializableFloat, JsonForm) {
  EXPECT_EQ(base::to_json(F64{1.0}), "\"0x3ff0000000000000\"");
  EXPECT_EQ(base::to_json(F32{-0.0f}), "\"0x80000000\"");
  EXPECT_EQ(base::to_json(F32{std::numeric_limits<float>::infinity()}), "\"INFINITY\"");
  EXPECT_EQ(bits_of(base::from_json<F64>("\"0x3ff0000000000000\"").value()), 0x3ff0000000000000u);
  // A text saved by the 64-bit form is read by the 32-bit one without an error, but gives 0.0
  // instead of 1.0, since only the low half is kept.
  EXPECT_EQ(bits_of(base::from_json<F32>("\"0x3ff0000000000000\"").value()), 0x0u);
  // Anything but a JSON string is a type error, even a number that the float could hold. A string
  // with bad content gets the parse error instead, as the last check shows.
  for (const char* json : {"1.5", "1", "-1", "null", "true", "[]", "{}"}) {
    EXPECT_EQ(read_error<F64>(json), "Invalid type for SerializableFloat") << json;
    EXPECT_EQ(read_error<F32>(json), "Invalid type for SerializableFloat") << json;
  }
  EXPECT_EQ(read_error<F64>("\"1.5\""), "invalid string for SerializableFloat: 1.5");
}

// A record holding one: failures are reported under the member's name.
struct Scaled {
  F64 alpha;
  F32 beta;
  // The member names listed here become the JSON keys and the names in debug and error texts.
  NPU_FIELDS(Scaled, alpha, beta)
};

// The debug form shows the readable number while JSON shows the bits: 0.5 is 0x3fe0000000000000 as
// a double and 2.0 is 0x40000000 as a float.
TEST(SerializableFloat, InsideARecord) {
  EXPECT_EQ(base::to_json(Scaled{F64{0.5}, F32{2.0f}}), R"({"alpha":"0x3fe0000000000000","beta":"0x40000000"})");
  EXPECT_EQ(base::debug_string(Scaled{F64{0.5}, F32{2.0f}}),
            "Scaled { alpha: SerializableFloat(0.5), beta: SerializableFloat(2.0) }");
  // Both members are wrong in different ways, and both must be reported: reading goes on after the
  // first bad field.
  EXPECT_EQ(read_error<Scaled>(R"({"alpha":0.5,"beta":"0x"})"),
            "field errors (alpha: Invalid type for SerializableFloat, beta: invalid string for SerializableFloat: "
            "0x)");
}

}  // namespace
}  // namespace npu::element
