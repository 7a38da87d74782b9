/*
 * Checks the value used for padding, from its JSON and debug forms down to the bit pattern an
 * element type stores for it. A zero pad becomes the type's zero point, a min pad the lowest value
 * of the kind, and a custom pad is taken as raw bits once it passes the range check of the kind.
 * Failures are aborts, so the tests compare the captured abort text with the exact message. The
 * tables go through a pair of helpers that pick the accessor matching the storage width of a kind.
 */
#include "npu/element/pad_value.hpp"

#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"

namespace npu::element {
namespace {

using testing::all_kinds;
using testing::panic_message;
using testing::plain;
using testing::quant;
using testing::read_error;
using K = ElementKind;

// Unsigned arithmetic wraps, so this is defined even for 0, which gives 0 again. neg(128) is
// 0xFFFFFFFFFFFFFF80: the low byte is the pattern of -128 and the bits above it are all ones,
// which is what the range checks for signed kinds look at.
constexpr std::uint64_t neg(std::uint64_t n) { return ~n + 1; }  // -n, sign-extended

// -- The record --------------------------------------------------------------

TEST(PadValue, Forms) {
  EXPECT_EQ(base::to_json(PadValue::zero()), "\"Zero\"");
  EXPECT_EQ(base::to_json(PadValue::min()), "\"Min\"");
  EXPECT_EQ(base::to_json(PadValue::custom(255)), R"({"Custom":255})");
  // The largest 64-bit value must come out digit for digit; a detour through a double would round
  // it to 2^64.
  EXPECT_EQ(base::to_json(PadValue::custom(~std::uint64_t{0})), R"({"Custom":18446744073709551615})");
  EXPECT_EQ(base::display_string(PadValue::custom(255)), "Custom(0xff)");
  EXPECT_EQ(base::display_string(PadValue::custom(0)), "Custom(0x0)");
  EXPECT_EQ(base::display_string(PadValue::zero()), "Zero");
  EXPECT_EQ(base::debug_string(PadValue::min()), "Min");
  EXPECT_EQ(base::debug_string(PadValue::custom(0xFF80)), "Custom(0xff80)");
  EXPECT_EQ(base::debug_string_alt(PadValue::custom(0xFF80)), "Custom(0xff80)");
}

// The reader takes a bare string or an object keyed by the variant name. A variant without content
// accepts null, and in the object with two keys the later one decides, so Custom followed by Zero
// reads as Zero. Names are matched with case, and a custom value must be an unsigned integer
// literal: -1, 1.0 and a quoted number each fail with a message of their own.
TEST(PadValue, Reading) {
  EXPECT_EQ(base::from_json<PadValue>(R"({"Custom":255})").value(), PadValue::custom(255));
  EXPECT_EQ(base::from_json<PadValue>(R"("Zero")").value(), PadValue::zero());
  EXPECT_EQ(base::from_json<PadValue>(R"({"Min":null})").value(), PadValue::min());
  EXPECT_EQ(base::from_json<PadValue>(R"({"Custom":1,"Zero":0})").value(), PadValue::zero());
  EXPECT_EQ(base::from_json<PadValue>(R"({"Custom":18446744073709551615})").value(),
            PadValue::custom(~std::uint64_t{0}));
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"("Custom")", "missing enum variant content"},
      {R"("zero")", "unknown enum variant"},
      {R"({"custom":1})", "unknown enum variant"},
      {"0", "invalid value (enum variant expected)"},
      {"null", "invalid value (enum variant expected)"},
      {R"({"Custom":-1})", "value is out of bounds"},
      {R"({"Custom":1.0})", "conversion not supported"},
      {R"({"Custom":"1"})", "invalid value (unsigned integer expected)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<PadValue>(c.json), c.error) << c.json;
}

// -- Zero points in the storage types -----------------------------------------

TEST(PadBits, ZeroPointConversions) {
  // The scale is 2 / 255, so min / scale is -127.5, which rounds to -128. The lowest stored value
  // 0 minus -128 gives 128, which fits an unsigned byte but neither a signed byte nor the narrower
  // signed forms tried further down.
  const ElementType u8 = quant(K::Uint8, {{-1, 1}});
  EXPECT_EQ(u8.zero_point_u8(), 128);
  // Here min / scale is -2 / (8 / 255) = -63.75, rounded to -64, and -128 + 64 gives -64.
  EXPECT_EQ(quant(K::Int8, {{-2, 6}}).zero_point_i8(), -64);
  EXPECT_EQ(quant(K::Int8, {{-2, 6}}).zero_point_i16(), -64);
  // Four bits have 15 steps: -0.5 / (2 / 15) = -3.75 rounds to -4, and -8 + 4 gives -4. The wider
  // i5 and i9 forms must hold the same number.
  EXPECT_EQ(quant(K::Int4, {{-0.5, 1.5}}).zero_point_i4().value(), -4);
  EXPECT_EQ(quant(K::Int4, {{-0.5, 1.5}}).zero_point_i5().value(), -4);
  EXPECT_EQ(quant(K::Int4, {{-0.5, 1.5}}).zero_point_i9().value(), -4);
  // The zero point -4 is the nibble 0xC, and a double int4 repeats it in both halves of the byte.
  EXPECT_EQ(quant(K::DoubleInt4, {{-0.5, 1.5}}).zero_point_di4().bits(), 0xCC);
  // Kinds without quantization have zero point 0, so the conversion works for them too, whatever
  // the target form.
  EXPECT_EQ(plain(K::Float32).zero_point_di4().bits(), 0x00);
  EXPECT_EQ(plain(K::RawInt16).zero_point_i9().value(), 0);

  // The plain integer conversions share this one text, which doesn't name the value. The i4, i5
  // and i9 forms report the value and the target instead.
  const std::string try_from = "called `Result::unwrap()` on an `Err` value: TryFromIntError(())";
  // Zero point -255.
  EXPECT_EQ(panic_message([] { (void)quant(K::Uint8, {{1, 2}}).zero_point_u8(); }), try_from);
  EXPECT_EQ(panic_message([] { (void)quant(K::Uint8, {{1, 2}}).zero_point_i8(); }), try_from);
  EXPECT_EQ(quant(K::Uint8, {{1, 2}}).zero_point_i16(), -255);
  EXPECT_EQ(quant(K::Uint8, {{1, 2}}).zero_point_i9().value(), -255);
  // Zero point 128.
  EXPECT_EQ(panic_message([&] { (void)u8.zero_point_i8(); }), try_from);
  EXPECT_EQ(panic_message([&] { (void)u8.zero_point_i4(); }),
            "called `Result::unwrap()` on an `Err` value: 128 does not fit for i4");
  EXPECT_EQ(panic_message([&] { (void)u8.zero_point_di4(); }),
            "called `Result::unwrap()` on an `Err` value: 128 does not fit for i4");
  EXPECT_EQ(panic_message([&] { (void)u8.zero_point_i5(); }),
            "called `Result::unwrap()` on an `Err` value: 128 does not fit for i5");
  EXPECT_EQ(panic_message([] { (void)quant(K::Uint8, {{1, 2}}).zero_point_i4(); }),
            "called `Result::unwrap()` on an `Err` value: -255 does not fit for i4");
  // With a range of 255 the scale is exactly 1, so the zero point is simply -min. That puts -256
  // on the lowest i9 value, and the next case, -257, just outside it.
  EXPECT_EQ(quant(K::Uint8, {{256, 511}}).zero_point_i9().value(), -256);
  EXPECT_EQ(panic_message([] { (void)quant(K::Uint8, {{257, 512}}).zero_point_i9(); }),
            "called `Result::unwrap()` on an `Err` value: -257 does not fit for i9");
  // No parameter, and the zero-point aborts, pass through.
  EXPECT_EQ(panic_message([] { (void)quant(K::Int8, {}).zero_point_i8(); }),
            "index out of bounds: the len is 0 but the index is 0");
  EXPECT_EQ(panic_message([] { (void)quant(K::Int8, {{2, 2}}).zero_point_i8(); }),
            "zero point is infinite when max == min != 0");
}

// -- Patterns ----------------------------------------------------------------

// The width a kind is stored in.
int width_of(K kind) {
  // RawInt9 takes two bytes although it has only nine bits, while the 4-bit and 5-bit kinds fill a
  // whole byte and so fall to the default. A new kind wider than a byte needs a case here, or the
  // tests below will ask for its one-byte pattern.
  switch (kind) {
    case K::Bfloat16:
    case K::Float16:
    case K::RawInt9:
    case K::RawInt16:
      return 2;
    case K::Float32:
    case K::RawInt32:
    case K::Int32:
      return 4;
    case K::Float64:
    case K::RawInt64:
      return 8;
    default:
      return 1;
  }
}

// The narrower results are widened without sign extension, so a one-byte -1 is compared as 0xFF. A
// width other than 1, 2 or 4 goes to the 64-bit accessor.
std::uint64_t bits(const ElementType& type, const PadValue& pad, int width) {
  switch (width) {
    case 1:
      return type.pad_value_bits_u8(pad);
    case 2:
      return type.pad_value_bits_u16(pad);
    case 4:
      return type.pad_value_bits_u32(pad);
    default:
      return type.pad_value_bits_u64(pad);
  }
}

std::uint64_t bits(const ElementType& type, const PadValue& pad) { return bits(type, pad, width_of(type.kind())); }

TEST(PadBits, ZeroAndMinOfEveryKind) {
  struct Case {
    K kind;
    std::uint64_t min;
  };
  // Signed kinds give their lowest value sign-extended to the storage width: -8 in a byte is 0xF8,
  // -16 is 0xF0, and the nine-bit -256 in two bytes is 0xFF00. DoubleInt4 packs -8 into both
  // nibbles, hence 0x88. Unsigned kinds and Bool give 0.
  const Case cases[] = {
      {K::Float32, 0xFF800000},        {K::Bfloat16, 0xFF80},  {K::Float16, 0xFC00},   {K::Float8e4m3, 0xFE},
      {K::Float8e5m2, 0xFC},           {K::Float64, 0xFFF0000000000000},               {K::Bool, 0x00},
      {K::RawInt4, 0xF8},              {K::RawInt5, 0xF0},     {K::RawInt8, 0x80},     {K::RawInt9, 0xFF00},
      {K::RawUint8, 0x00},             {K::RawInt16, 0x8000},  {K::RawInt32, 0x80000000},
      {K::RawInt64, 0x8000000000000000}, {K::Uint8, 0x00},     {K::Int8, 0x80},        {K::Int32, 0x80000000},
      {K::Int4, 0xF8},                 {K::Int4Decoded, 0xF8}, {K::DoubleInt4, 0x88},
  };
  // Forces a row for a newly added kind, since the loop below would not notice that one is absent.
  ASSERT_EQ(std::size(cases), kElementKindCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(base::enum_name(c.kind));
    // A parameter whose zero point is 0 in every quantized kind.
    const ElementType type = is_quantized_kind(c.kind) ? quant(c.kind, {{0, 0}}) : plain(c.kind);
    // The quantized kinds give the same minimum as the raw ones of their width, because the
    // pattern is the lowest stored value and not the min of the parameter.
    EXPECT_EQ(bits(type, PadValue::min()), c.min);
    EXPECT_EQ(bits(type, PadValue::zero()), 0u);
  }
}

// For a quantized type, zero means the stored number that stands for 0.0, so the pattern is the
// zero point cut to the storage width: -64 is 0xC0 in a byte, and -4 is 0xFC for the single int4
// kinds but 0xCC for the packed one.
TEST(PadBits, ZeroIsTheZeroPoint) {
  EXPECT_EQ(quant(K::Uint8, {{-1, 1}}).pad_value_bits_u8(PadValue::zero()), 0x80);
  EXPECT_EQ(quant(K::Int8, {{-2, 6}}).pad_value_bits_u8(PadValue::zero()), 0xC0);
  EXPECT_EQ(quant(K::Int4, {{-0.5, 1.5}}).pad_value_bits_u8(PadValue::zero()), 0xFC);
  EXPECT_EQ(quant(K::Int4Decoded, {{-0.5, 1.5}}).pad_value_bits_u8(PadValue::zero()), 0xFC);
  EXPECT_EQ(quant(K::DoubleInt4, {{-0.5, 1.5}}).pad_value_bits_u8(PadValue::zero()), 0xCC);
  // The scale is 4 / (2^32 - 1), so min / scale is -1073741823.75, rounded to -1073741824. Adding
  // that to the magnitude side of -2147483648 leaves -1073741824, which is 0xC0000000.
  EXPECT_EQ(quant(K::Int32, {{-1, 3}}).pad_value_bits_u32(PadValue::zero()), 0xC0000000u);
  // Only the first parameter counts.
  EXPECT_EQ(quant(K::Int8, {{-2, 6}, {-1, 1}}).pad_value_bits_u8(PadValue::zero()), 0xC0);
  EXPECT_EQ(panic_message([] { (void)quant(K::Uint8, {{1, 2}}).pad_value_bits_u8(PadValue::zero()); }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  EXPECT_EQ(panic_message([] { (void)quant(K::Uint8, {{-1, 1}}).pad_value_bits_u8(PadValue::min()); }),
            "<no abort>");
}

// Signed kinds other than RawInt9 accept a custom value in two spellings, as the unsigned n-bit
// pattern or as a negative number sign-extended to 64 bits. The remaining kinds below 64 bits only
// accept values whose upper bits are clear. The 4-, 5- and 9-bit kinds then have a second check,
// that the unused upper bits of the stored pattern agree with the sign.
TEST(PadBits, CustomPatterns) {
  // In this text the exclamation mark is a bitwise not. For n = 8, 200 passes the first half
  // because 200 >> 8 is 0; neg(128) passes the second because its complement 127 shifted by 7 is
  // 0; neg(129) fails both, since 128 >> 7 is 1.
  const std::string fits = "assertion failed: bits >> n == 0 || !bits >> (n - 1) == 0";
  // Catches what the first check lets through: 8 fits four unsigned bits, but 8 & 0xF8 is 8,
  // neither all ones nor zero, so it is no sign-extended i4. 16 already fails the first check and
  // so gives the other message.
  const std::string i4_bits = "assertion failed: &[0b11111000, 0b00000000].contains(&(n & 0b11111000))";
  const std::string i5_bits = "assertion failed: &[0xf0, 0x00].contains(&(n & 0xf0))";
  // RawInt9 is first held to 16 bits, so -256 has to be written as 0xFF00; neg(256) sets bits
  // above that and aborts with the 16-bit message.
  const std::string i9_bits = "assertion failed: &[0xff00, 0x0000].contains(&(n & 0xff00))";
  const std::string u8 = "assertion failed: bits >> 8 == 0";
  const std::string u16 = "assertion failed: bits >> 16 == 0";
  struct Case {
    ElementType type;
    std::uint64_t custom;
    std::uint64_t pattern;  // when `abort` is empty
    std::string abort;
  };
  // Kept as a named type to show that a quantized int4 follows the same custom rules as the raw
  // one; its zero point plays no part in the pattern.
  const ElementType q4 = quant(K::Int4, {{-1, 1}});
  const Case cases[] = {
      {plain(K::RawInt8), neg(128), 0x80, ""},
      {plain(K::RawInt8), 200, 0xC8, ""},
      {plain(K::RawInt8), 255, 0xFF, ""},
      {plain(K::RawInt8), 256, 0, fits},
      {plain(K::RawInt8), neg(129), 0, fits},
      {quant(K::Int8, {{-1, 1}}), neg(1), 0xFF, ""},
      {plain(K::RawInt4), 7, 0x07, ""},
      {plain(K::RawInt4), neg(1), 0xFF, ""},
      {plain(K::RawInt4), neg(8), 0xF8, ""},
      {plain(K::RawInt4), 8, 0, i4_bits},
      {plain(K::RawInt4), 16, 0, fits},
      {plain(K::RawInt4), neg(9), 0, fits},
      {q4, 3, 0x03, ""},
      {quant(K::Int4Decoded, {{-1, 1}}), neg(2), 0xFE, ""},
      {plain(K::RawInt5), 15, 0x0F, ""},
      {plain(K::RawInt5), neg(16), 0xF0, ""},
      {plain(K::RawInt5), 16, 0, i5_bits},
      {plain(K::RawInt5), 32, 0, fits},
      {plain(K::RawUint8), 255, 0xFF, ""},
      {plain(K::RawUint8), 256, 0, u8},
      {quant(K::Uint8, {{-1, 1}}), neg(1), 0, u8},
      {plain(K::Float8e4m3), 0x38, 0x38, ""},
      {plain(K::Float8e5m2), 0x100, 0, u8},
      {quant(K::DoubleInt4, {{-1, 1}}), 0x7F, 0x7F, ""},
      {quant(K::DoubleInt4, {{-1, 1}}), 0x88, 0x88, ""},
      {quant(K::DoubleInt4, {{-1, 1}}), 0x100, 0, u8},
      {plain(K::Bool), 1, 0x01, ""},
      {plain(K::Bool), 0, 0x00, ""},
      {plain(K::Bool), 2, 0, "assertion failed: bits >> 1 == 0"},
      {plain(K::RawInt9), 0xFF00, 0xFF00, ""},
      {plain(K::RawInt9), 0x00FF, 0x00FF, ""},
      {plain(K::RawInt9), neg(256), 0, u16},
      {plain(K::RawInt9), 0x0100, 0, i9_bits},
      {plain(K::RawInt16), neg(1), 0xFFFF, ""},
      {plain(K::RawInt16), 0xFFFF, 0xFFFF, ""},
      {plain(K::RawInt16), 0x10000, 0, fits},
      {plain(K::Bfloat16), 0x3F80, 0x3F80, ""},
      {plain(K::Float16), neg(1), 0, u16},
      {plain(K::Float32), 0x3F800000, 0x3F800000, ""},
      {plain(K::Float32), std::uint64_t{1} << 32, 0, "assertion failed: bits >> 32 == 0"},
      {plain(K::RawInt32), neg(1), 0xFFFFFFFF, ""},
      {quant(K::Int32, {{-1, 1}}), 0xFFFFFFFF, 0xFFFFFFFF, ""},
      {plain(K::RawInt32), std::uint64_t{1} << 32, 0, fits},
      {plain(K::Float64), neg(1), neg(1), ""},
      {plain(K::RawInt64), 0x123456789ABCDEF0, 0x123456789ABCDEF0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type.name()) + " " + std::to_string(c.custom));
    // An empty abort text marks a row that must succeed. In the other rows the pattern column is a
    // filler and isn't compared.
    if (c.abort.empty()) {
      EXPECT_EQ(bits(c.type, PadValue::custom(c.custom)), c.pattern);
    } else {
      EXPECT_EQ(panic_message([&] { (void)bits(c.type, PadValue::custom(c.custom)); }), c.abort);
    }
  }
}

// Tries the four widths on each kind. Only the storage width may succeed, and the message names
// the width that was asked for, not the one the kind has. Min is used as the pad because it needs
// no zero point, so the width check is the only thing that can abort here.
TEST(PadBits, EachWidthTakesOnlyItsKinds) {
  for (K kind : all_kinds()) {
    const ElementType type = is_quantized_kind(kind) ? quant(kind, {{-1, 1}}) : plain(kind);
    for (int width : {1, 2, 4, 8}) {
      const std::string message = panic_message([&] { (void)bits(type, PadValue::min(), width); });
      if (width == width_of(kind)) {
        // This is the text panic_message returns when the callable finishes normally.
        EXPECT_EQ(message, "<no abort>") << base::enum_name(kind);
      } else {
        EXPECT_EQ(message, fmt::format("element type({}) should be {}B", type, width)) << base::enum_name(kind);
      }
    }
  }
  EXPECT_EQ(panic_message([] { (void)plain(K::Float32).pad_value_bits_u8(PadValue::zero()); }),
            "element type(f32) should be 1B");
  EXPECT_EQ(panic_message([] { (void)plain(K::RawInt16).pad_value_bits_u32(PadValue::zero()); }),
            "element type(raw_i16) should be 4B");
  EXPECT_EQ(panic_message([] { (void)plain(K::RawInt8).pad_value_bits_u16(PadValue::zero()); }),
            "element type(raw_i8) should be 2B");
  EXPECT_EQ(panic_message([] { (void)plain(K::Float32).pad_value_bits_u64(PadValue::zero()); }),
            "element type(f32) should be 8B");
}

}  // namespace
}  // namespace npu::element
