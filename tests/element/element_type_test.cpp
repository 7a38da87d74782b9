/*
 * Checks ElementType from the outside: its JSON form, display and debug text, construction and
 * moves, sizes, lowering, operand conversions and bitwise matching. Each test builds values with
 * plain (a kind alone) or quant (a kind with parameters and axes) and compares results exactly, so
 * changing the wording of an error or abort breaks tests here. Failures arrive in three ways:
 * read_error gives the reader's error text or "<read>", panic_message gives the text of an abort,
 * and fallible conversions return a result holding a value or an error. Tests share no state and
 * run in any order, but several expectations depend on the declaration order of ElementKind.
 */
#include "npu/element/element_type.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"

namespace npu::element {
namespace {

using testing::all_kinds;
using testing::kInf;
using testing::panic_message;
using testing::plain;
using testing::quant;
using testing::read_error;
using K = ElementKind;


// -- Serialized form ---------------------------------------------------------

TEST(ElementTypeJson, KindsWithoutQuantizationAreTheirNames) {
  // Walking all_kinds() instead of a fixed list means a newly added kind without a record is
  // covered at once. Quantized kinds are skipped because plain aborts for them.
  for (K kind : all_kinds()) {
    if (is_quantized_kind(kind)) continue;
    const ElementType type = plain(kind);
    const std::string json = fmt::format("\"{}\"", base::enum_name(kind));
    EXPECT_EQ(base::to_json(type), json);
    auto back = base::from_json<ElementType>(json);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
    // when reading failed.
    ASSERT_TRUE(back) << json;
    EXPECT_EQ(back->kind(), kind);
  }
}

// A quantized kind is written as an object with one key, the kind's name, and not as a bare
// string. Whole-number bounds keep a ".0", while axes are written as plain integers. Member order
// is fixed too, since the texts are compared character by character.
TEST(ElementTypeJson, QuantizedKindsWriteTheirRecord) {
  EXPECT_EQ(base::to_json(quant(K::Uint8, {{-1, 1}})),
            R"({"Uint8":{"quantization_info":{"quantization_parameters":[{"min":-1.0,"max":1.0}],"axes":[]}}})");
  // The second parameter has min 0.5 above max 0.25 and is still written unchanged: the writer
  // neither sorts nor rejects bounds.
  EXPECT_EQ(base::to_json(quant(K::Int8, {{-2, 6}, {0.5, 0.25}}, {0, 2})),
            R"({"Int8":{"quantization_info":{"quantization_parameters":[{"min":-2.0,"max":6.0},)"
            R"({"min":0.5,"max":0.25}],"axes":[0,2]}}})");
  // Non-finite bounds become null, and that does not read back.
  const std::string odd = base::to_json(quant(K::Int4, {{-kInf, std::nan("")}}));
  EXPECT_EQ(odd, R"({"Int4":{"quantization_info":{"quantization_parameters":[{"min":null,"max":null}],"axes":[]}}})");
  EXPECT_EQ(read_error<ElementType>(odd),
            "field errors (quantization_info: field errors (quantization_parameters: field errors (min: invalid "
            "value (number expected), max: invalid value (number expected))))");
}

TEST(ElementTypeJson, EveryKindRoundTrips) {
  for (K kind : all_kinds()) {
    // The bounds stress number printing: 5e-324 is the smallest positive double, so a writer that
    // drops digits or flushes tiny values to zero fails the comparison. Each range also contains
    // zero, which the reader demands for Int32. The axes are deliberately unsorted and reach 255,
    // the largest value an axis can hold, so their order must survive as well.
    const ElementType type = is_quantized_kind(kind)
                                 ? quant(kind, {{-1.25, 3.0e-7}, {0.0, 0.0}, {-1e300, 5e-324}}, {1, 0, 255})
                                 : plain(kind);
    auto back = base::from_json<ElementType>(base::to_json(type));
    ASSERT_TRUE(back) << base::to_json(type);
    EXPECT_EQ(*back, type) << base::to_json(type);
  }
}

// Pins which error wins for malformed input. Members of an object are all tried and their errors
// joined in one list, parameters before axes, whatever the order in the text. Elements of an array
// stop at the first failure: in [1,"2",300] the string is reported and 300 is never reached. A
// data-less kind ignores its content altogether, which is why {"Float32":[1,2]} reads.
TEST(ElementTypeJson, ReaderCases) {
  struct Case {
    const char* json;
    const char* outcome;  // the error text, or "<read>"
  };
  // A quantized kind given as a bare string is a known variant lacking its content, so its error
  // differs from that of an unknown name. Matching is case-sensitive: "float32" is unknown
  // although "Float32" is a kind. Among the axes, 1.0 is refused despite being a whole number,
  // because it is spelled as a float; 256 and -1 are integers but fall outside 0 to 255.
  const Case cases[] = {
      // Strings.
      {R"("Uint8")", "missing enum variant content"},
      {R"("DoubleInt4")", "missing enum variant content"},
      {R"("float32")", "unknown enum variant"},
      {R"("")", "unknown enum variant"},
      // Neither string nor object.
      {"7", "invalid value (enum variant expected)"},
      {"null", "invalid value (enum variant expected)"},
      {"true", "invalid value (enum variant expected)"},
      {"[\"Float32\"]", "invalid value (enum variant expected)"},
      // Objects: the first kind in declaration order that is a key decides.
      {"{}", "unknown enum variant"},
      {R"({"float32":1})", "unknown enum variant"},
      {R"({"Float32":[1,2]})", "<read>"},
      {R"({"Int8":5,"Float32":null})", "<read>"},
      {R"({"Uint8":null})", "invalid value (object expected)"},
      {R"({"Uint8":[]})", "invalid value (object expected)"},
      {R"({"Uint8":{}})", "field errors (quantization_info: missing field)"},
      {R"({"Uint8":{"quantization_info":5}})", "field errors (quantization_info: invalid value (object expected))"},
      {R"({"Int32":{"quantization_info":{}}})",
       "field errors (quantization_info: field errors (quantization_parameters: missing field, axes: missing "
       "field))"},
      {R"({"Int4":{"quantization_info":{"axes":{},"quantization_parameters":7}}})",
       "field errors (quantization_info: field errors (quantization_parameters: invalid value (array expected), "
       "axes: invalid value (array expected)))"},
      // Axes: unsigned 8-bit integers.
      {R"({"Int8":{"quantization_info":{"quantization_parameters":[{"min":-1,"max":1}],"axes":[0,255]}}})", "<read>"},
      {R"({"Int8":{"quantization_info":{"quantization_parameters":[],"axes":[256]}}})",
       "field errors (quantization_info: field errors (axes: value is out of bounds))"},
      {R"({"Int8":{"quantization_info":{"quantization_parameters":[],"axes":[-1]}}})",
       "field errors (quantization_info: field errors (axes: value is out of bounds))"},
      {R"({"Int8":{"quantization_info":{"quantization_parameters":[],"axes":[1.0]}}})",
       "field errors (quantization_info: field errors (axes: conversion not supported))"},
      {R"({"Int8":{"quantization_info":{"quantization_parameters":[],"axes":[1,"2",300]}}})",
       "field errors (quantization_info: field errors (axes: invalid value (unsigned integer expected)))"},
      // Parameters: the first failing element ends the list.
      {R"({"Uint8":{"quantization_info":{"quantization_parameters":[{"min":1,"max":2},3,{"min":"x"}],"axes":[]}}})",
       "field errors (quantization_info: field errors (quantization_parameters: invalid value (object expected)))"},
      {R"({"Uint8":{"quantization_info":{"quantization_parameters":[{"max":"2"}],"axes":[]}}})",
       "field errors (quantization_info: field errors (quantization_parameters: field errors (min: missing "
       "field, max: invalid value (number expected))))"},
      {R"({"Uint8":{"quantization_info":{"quantization_parameters":[{"min":1,"max":true}],"axes":[7.5]}}})",
       "field errors (quantization_info: field errors (quantization_parameters: field errors (max: invalid value "
       "(number expected)), axes: conversion not supported))"},
      // Unknown members are ignored.
      {R"({"Uint8":{"x":1,"quantization_info":{"quantization_parameters":[{"min":1,"max":2,"z":0}],"axes":[],)"
       R"("w":[]}}})",
       "<read>"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<ElementType>(c.json), c.outcome) << c.json;
}

// A type that reads prints: the text form shows the first parameter and every
// parameter's zero point, so what has none is refused on its field.
TEST(ElementTypeJson, TypesWithoutTextAreRefused) {
  // Builds a full record from its parts. Doubled braces in the format string come out as single
  // ones, while braces inside the arguments are copied as they are, so parameters can be passed as
  // ready-made JSON objects separated by commas.
  auto json = [](std::string_view kind, std::string_view parameters, std::string_view axes = "[]") {
    return fmt::format(R"({{"{}":{{"quantization_info":{{"quantization_parameters":[{}],"axes":{}}}}}}})", kind,
                       parameters, axes);
  };
  // This prefix opens two parentheses that it does not close. Each outcome appended to it
  // therefore ends with two extra closing ones after its own.
  const std::string in_parameters = "field errors (quantization_info: field errors (quantization_parameters: ";
  struct Case {
    // Owned strings are needed here, unlike the literals in ReaderCases: the texts are assembled
    // at run time, and pointers into those temporaries would dangle once the table is built.
    std::string json;
    std::string outcome;
  };
  // Equal bounds are refused unless both are zero. Int32 additionally needs zero inside the range:
  // -4 to -1 fails on max and 1 to 4 fails on min, while 0 to 4 passes. Int8 accepts 1 to 4, so
  // that extra rule must not spread to the narrower kinds. The Int4 row has a good first parameter
  // and a bad second one, which shows that each parameter is checked and not just the one
  // displayed.
  const Case cases[] = {
      {json("Uint8", ""), in_parameters + "invalid value (a non-empty array expected)))"},
      {json("Int8", "", "[0]"), in_parameters + "invalid value (a non-empty array expected)))"},
      {json("Uint8", R"({"min":2,"max":2})"), in_parameters + "field errors (max: value is out of bounds)))"},
      {json("Int4", R"({"min":-1,"max":1},{"min":-3,"max":-3})", "[0]"),
       in_parameters + "field errors (max: value is out of bounds)))"},
      {json("Int32", R"({"min":-4,"max":-1})"), in_parameters + "field errors (max: value is out of bounds)))"},
      {json("Int32", R"({"min":1,"max":4})"), in_parameters + "field errors (min: value is out of bounds)))"},
      // These have zero points and read.
      {json("Uint8", R"({"min":0,"max":0})"), "<read>"},
      {json("Int8", R"({"min":1,"max":4})"), "<read>"},
      {json("Int32", R"({"min":0,"max":4})"), "<read>"},
      {json("Int32", R"({"min":-0.0,"max":0})"), "<read>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error<ElementType>(c.json), c.outcome);
    if (c.outcome == "<read>") {
      // Display aborts when a zero point cannot be computed, so calling it here ties the reader's
      // checks to what the text form needs. Loosening one without the other shows up on this line.
      EXPECT_FALSE(base::display_string(*base::from_json<ElementType>(c.json)).empty());
    }
  }
}

// Covers input that the reader accepts although the writer would not produce it, and checks the
// value that results instead of mere success.
TEST(ElementTypeJson, ReaderTakesWhatTheKeysSay) {
  // A data-less kind before a quantized one in declaration order wins.
  auto mixed = base::from_json<ElementType>(R"({"Int8":{},"Float32":"x"})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, plain(K::Float32));
  // Integers are taken as floats.
  auto ints = base::from_json<ElementType>(
      R"({"Uint8":{"quantization_info":{"quantization_parameters":[{"min":-3,"max":18446744073709551615}],)"
      R"("axes":[3,0]}}})");
  ASSERT_TRUE(ints);
  // 18446744073709551615 is 2^64 - 1, which a double cannot hold exactly, so both sides round to
  // 2^64. Reading it through a signed 64-bit integer would lose the value. The axes stay in the
  // order given, 3 before 0.
  EXPECT_EQ(*ints, quant(K::Uint8, {{-3.0, 18446744073709551615.0}}, {3, 0}));
}

// -- Text forms --------------------------------------------------------------

TEST(ElementTypeText, DisplayNamesAndDebugOfEveryKind) {
  // Indexed by the numeric value of the kind, so the entries must follow the declaration order of
  // ElementKind, starting at zero. A kind inserted in the middle needs its name at the same
  // position, or each later entry is compared with the wrong kind.
  const char* names[] = {"f32",    "bf16",    "f16",     "f8_e4",   "f8_e5", "f64", "bool",
                         "raw_i4", "raw_i5",  "raw_i8",  "raw_i9",  "raw_u8", "raw_i16",
                         "raw_i32", "raw_i64", "u8",     "i8",      "i32",   "i4",  "i4_decoded", "double_i4"};
  for (K kind : all_kinds()) {
    EXPECT_EQ(display_name(kind), names[static_cast<std::size_t>(kind)]);
    if (is_quantized_kind(kind)) continue;
    EXPECT_EQ(base::display_string(plain(kind)), names[static_cast<std::size_t>(kind)]);
    EXPECT_EQ(base::debug_string(plain(kind)), base::enum_name(kind));
  }
}

// The first line after the name shows the first parameter and the number of parameters; the second
// shows that parameter's scale and zero point. For Uint8 with -1 to 1 the scale is 2 / 255 =
// 0.00784..., and zero lies 127.5 steps above the minimum, rounded to 128. For Int8 with -2 to 6
// the scale is 8 / 255, so zero lies 63.75 steps above -128, which is -64.25 and rounds to -64.
TEST(ElementTypeText, QuantizedDisplay) {
  EXPECT_EQ(base::display_string(quant(K::Uint8, {{-1, 1}})),
            "u8\n(axes: [], <(m:-1, M:1) x 1>)\n(s: 0.00784313725490196, o: 128) x 1");
  EXPECT_EQ(base::display_string(quant(K::Int8, {{-2, 6}, {-1, 1}}, {0, 2})),
            "i8\n(axes: [AxisIndex(0), AxisIndex(2)], <(m:-2, M:6) x 2>)\n(s: 0.03137254901960784, o: -64) x 2");
  EXPECT_EQ(base::display_string(quant(K::Int32, {{-10, 10}})),
            "i32\n(axes: [], <(m:-10, M:10) x 1>)\n(s: 0.000000004656612874161595, o: 0) x 1");
  // Four-bit data has 15 steps: 2 / 15 = 0.1333..., and 0.5 / 0.1333... = 3.75 steps above -8
  // gives -4.25, shown as -4. Going through fmt::format also checks that the type works as an
  // ordinary format argument.
  EXPECT_EQ(fmt::format("type {}", quant(K::DoubleInt4, {{-0.5, 1.5}})),
            "type double_i4\n(axes: [], <(m:-0.5, M:1.5) x 1>)\n(s: 0.13333333333333333, o: -4) x 1");
}

// quant accepts records that the JSON reader would refuse, so a type built in code can reach
// display without a usable zero point. Display then aborts instead of printing a misleading
// number.
TEST(ElementTypeText, QuantizedDisplayNeedsEveryZeroPoint) {
  // No parameter: nothing to show.
  EXPECT_EQ(panic_message([] { (void)base::display_string(quant(K::Uint8, {})); }),
            "index out of bounds: the len is 0 but the index is 0");
  // The second parameter's zero point cannot exist.
  EXPECT_EQ(panic_message([] { (void)base::display_string(quant(K::Uint8, {{-1, 1}, {3, 3}})); }),
            "zero point is infinite when max == min != 0");
  // The first parameter is fine, so the abort must come from the second. With 1 to 2 the scale is
  // 1 / (2^32 - 1), which puts zero about 4.29 billion steps below the minimum, beyond what an i32
  // can express.
  EXPECT_EQ(panic_message([] { (void)base::display_string(quant(K::Int32, {{-1, 1}, {1, 2}})); }),
            "zero point of (m:1, M:2) overflows for i32 type");
}

// Debug text keeps the ".0" on whole numbers, which display drops, and prints the stored bounds
// without computing scales or zero points. The alternate form puts each field on its own line with
// a trailing comma, yet an empty list stays as "[]" on one line.
TEST(ElementTypeText, QuantizedDebug) {
  const ElementType type = quant(K::Uint8, {{-1, 1}}, {0});
  EXPECT_EQ(base::debug_string(type),
            "Uint8 { quantization_info: QuantizationInfo { quantization_parameters: [QuantizationParameter { min: "
            "-1.0, max: 1.0 }], axes: [AxisIndex(0)] } }");
  EXPECT_EQ(base::debug_string_alt(quant(K::Int4Decoded, {{0.5, 2e20}})),
            "Int4Decoded {\n"
            "    quantization_info: QuantizationInfo {\n"
            "        quantization_parameters: [\n"
            "            QuantizationParameter {\n"
            "                min: 0.5,\n"
            "                max: 2e20,\n"
            "            },\n"
            "        ],\n"
            "        axes: [],\n"
            "    },\n"
            "}");
}

// -- Construction ------------------------------------------------------------

TEST(ElementTypeBuild, KindsAndRecords) {
  // A default-constructed type is Float32, the same state that a quantized type is left in after a
  // move.
  EXPECT_EQ(ElementType().kind(), K::Float32);
  for (K kind : all_kinds()) {
    const ElementType type = is_quantized_kind(kind) ? quant(kind, {{0, 1}}) : plain(kind);
    EXPECT_EQ(type.kind(), kind);
    EXPECT_EQ(type.name(), base::enum_name(kind));
    // The record pointer is null exactly for the kinds that are not quantized, so callers may test
    // either one before using the record.
    EXPECT_EQ(type.is_quantized(), type.quantization_info() != nullptr);
  }
  EXPECT_NE(quant(K::Int8, {{0, 1}}), quant(K::Int8, {{0, 2}}));
  EXPECT_NE(quant(K::Int8, {{0, 1}}), quant(K::Uint8, {{0, 1}}));
  // Kind and record have to agree in both directions: a quantized kind cannot be made without a
  // record, nor another kind with one. Both mistakes abort at construction, so later code can rely
  // on the pairing.
  EXPECT_EQ(panic_message([] { (void)plain(K::Int8); }), "element type Int8 carries a quantization record");
  EXPECT_EQ(panic_message([] { (void)ElementType::quantized(K::RawInt8, QuantizationInfo{}); }),
            "element type RawInt8 carries no quantization record");
}

// The quantization record lives in a box of its own: a copy owns its record,
// and a quantized type moved from is left Float32, still usable.
TEST(ElementTypeBuild, QuantizedCopiesOwnTheirRecordAndMovesLeaveFloat32) {
  const ElementType original = quant(K::Int8, {{0, 1}});
  ElementType copy = original;
  // Writes through the copy's record. If copies shared one box, the original would change too and
  // the next comparison would fail.
  copy.quantization_info()->quantization_parameters[0].max = 2;
  EXPECT_EQ(original, quant(K::Int8, {{0, 1}}));
  EXPECT_EQ(copy, quant(K::Int8, {{0, 2}}));

  ElementType from = original;
  ElementType moved = std::move(from);
  EXPECT_EQ(moved, original);
  // Taking the record away while keeping the kind Int8 would leave a quantized kind with a null
  // record. Resetting to Float32 keeps the pairing of kind and record intact even in the emptied
  // object.
  EXPECT_EQ(from, ElementType());  // NOLINT: the moved-from state is the point
  ElementType assigned;
  ElementType source = original;
  // Move assignment is a separate path from move construction and has to reset its source in the
  // same way.
  assigned = std::move(source);
  EXPECT_EQ(assigned, original);
  EXPECT_EQ(source.kind(), K::Float32);  // NOLINT
  ElementType plain_from = plain(K::Bfloat16);
  ElementType plain_moved = std::move(plain_from);
  EXPECT_EQ(plain_from.kind(), K::Bfloat16);  // NOLINT: kinds without a record keep theirs
}

// -- Sizes -------------------------------------------------------------------

TEST(ElementTypeSize, PerKind) {
  // size_in_bytes, bit_width and codegen_bit_width of every kind; 0 marks an
  // abort, whose message follows.
  struct Case {
    K kind;
    std::uint64_t size, bits, codegen_bits;
  };
  // Kinds narrower than a byte have no size in whole bytes, so RawInt4 and Int4 abort there but
  // still report 4 bits. RawInt5 and RawInt9 abort for both the size and the width; only the
  // codegen width is defined for them, as 4 and 8 bits.
  const Case cases[] = {
      {K::Float32, 4, 32, 32},  {K::Bfloat16, 2, 16, 16}, {K::Float16, 2, 16, 16},  {K::Float8e4m3, 1, 8, 8},
      {K::Float8e5m2, 1, 8, 8}, {K::Float64, 8, 64, 64},  {K::Bool, 1, 8, 8},       {K::RawInt4, 0, 4, 4},
      {K::RawInt5, 0, 0, 4},    {K::RawInt8, 1, 8, 8},    {K::RawInt9, 0, 0, 8},    {K::RawUint8, 1, 8, 8},
      {K::RawInt16, 2, 16, 16}, {K::RawInt32, 4, 32, 32}, {K::RawInt64, 8, 64, 64}, {K::Uint8, 1, 8, 8},
      {K::Int8, 1, 8, 8},       {K::Int32, 4, 32, 32},    {K::Int4, 0, 4, 4},       {K::Int4Decoded, 1, 8, 8},
      {K::DoubleInt4, 1, 8, 8},
  };
  // Meant for rows with a 0 in the table. RawInt9 is the only kind among them that reaches the
  // default branch, so another aborting kind needs a case of its own.
  const auto abort_text = [](K kind) -> std::string {
    switch (kind) {
      case K::RawInt4:
      case K::Int4:
        return "size_in_bytes of i4 should not be used";
      case K::RawInt5:
        return "size_in_bytes of i5 should not be used";
      default:
        return "i9 has two types of size_in_bytes. 1 == codegen size(10 bits is considered as 1 byte). 2 == "
               "calcluation size backed by i16 buffer.";
    }
  };
  // Makes the test fail when a kind is added without a row here.
  ASSERT_EQ(std::size(cases), kElementKindCount);
  for (const auto& c : cases) {
    const ElementType t = is_quantized_kind(c.kind) ? quant(c.kind, {{0, 1}}) : plain(c.kind);
    SCOPED_TRACE(base::enum_name(c.kind));
    if (c.size != 0) {
      EXPECT_EQ(t.size_in_bytes(), c.size);
    } else {
      EXPECT_EQ(panic_message([&] { (void)t.size_in_bytes(); }), abort_text(c.kind));
    }
    if (c.bits != 0) {
      EXPECT_EQ(t.bit_width(), c.bits);
    } else {
      EXPECT_EQ(panic_message([&] { (void)t.bit_width(); }), abort_text(c.kind));
    }
    EXPECT_EQ(t.codegen_bit_width(), c.codegen_bits);
  }
}

// Lengths count elements. Four-bit kinds pack two to a byte and round up, so 7 elements take 28
// bits and occupy 4 bytes. Int4Decoded and DoubleInt4 use a full byte for each element, giving 7.
TEST(ElementTypeSize, LengthsAndBytes) {
  const ElementType q8 = quant(K::Uint8, {{0, 1}});
  const ElementType q4 = quant(K::Int4, {{0, 1}});
  EXPECT_EQ(plain(K::RawInt4).size_in_bytes_with_length(7), 4u);
  EXPECT_EQ(q4.size_in_bytes_with_length(7), 4u);
  EXPECT_EQ(q4.size_in_bytes_with_length(0), 0u);
  EXPECT_EQ(quant(K::Int4Decoded, {{0, 1}}).size_in_bytes_with_length(7), 7u);
  EXPECT_EQ(quant(K::DoubleInt4, {{0, 1}}).size_in_bytes_with_length(7), 7u);
  EXPECT_EQ(q8.size_in_bytes_with_length(7), 7u);
  EXPECT_EQ(plain(K::Bool).size_in_bytes_with_length(7), 7u);
  EXPECT_EQ(plain(K::Float32).size_in_bytes_with_length(7), 28u);
  // Compares just the first 33 characters, the length of the expected prefix; the full message is
  // checked in PerKind.
  EXPECT_EQ(panic_message([] { (void)plain(K::RawInt9).size_in_bytes_with_length(7); }).substr(0, 33),
            "i9 has two types of size_in_bytes");

  // The codegen variants use codegen_bit_width, so RawInt5 and RawInt9 work here where the
  // ordinary ones abort: 7 elements at 4 bits round up to 4 bytes, and 7 at 8 bits take 7.
  EXPECT_EQ(plain(K::RawInt5).codegen_size_in_bytes_with_length(7), 4u);
  EXPECT_EQ(plain(K::RawInt9).codegen_size_in_bytes_with_length(7), 7u);
  EXPECT_EQ(q4.codegen_size_in_bytes_with_length(7), 4u);
  EXPECT_EQ(plain(K::RawInt64).codegen_size_in_bytes_with_length(7), 56u);

  // The inverse goes through bits: 3 bytes are 24 bits, which is 6 elements of 4 bits. It demands
  // an exact fit, so Float32 with 3 bytes aborts because 24 is not a multiple of 32, instead of
  // rounding down to zero elements.
  EXPECT_EQ(plain(K::RawInt4).length_from_bytes(3), 6u);
  EXPECT_EQ(plain(K::RawInt8).length_from_bytes(3), 3u);
  EXPECT_EQ(plain(K::Float32).length_from_bytes(8), 2u);
  EXPECT_EQ(panic_message([] { (void)plain(K::Float32).length_from_bytes(3); }),
            "assertion failed: bits % bit_width == 0");
  EXPECT_EQ(panic_message([] { (void)plain(K::RawInt5).length_from_bytes(3); }),
            "size_in_bytes of i5 should not be used");
  EXPECT_EQ(plain(K::RawInt5).codegen_length_from_bytes(3), 6u);
  EXPECT_EQ(plain(K::RawInt9).codegen_length_from_bytes(3), 3u);

  // Counts beyond 64 bits abort instead of wrapping.
  EXPECT_EQ(panic_message([] { (void)plain(K::Float64).size_in_bytes_with_length(std::uint64_t{1} << 61); }),
            "attempt to multiply with overflow");
  // The overflow happens in the conversion to bits: 2^61 * 8 is 2^64, one past the largest 64-bit
  // value, even though the resulting length would have fitted.
  EXPECT_EQ(panic_message([] { (void)plain(K::RawInt8).length_from_bytes(std::uint64_t{1} << 61); }),
            "attempt to multiply with overflow");
  // The largest count is still valid for packed four-bit data: half of 2^64 - 1, rounded up, is
  // 2^63. Multiplying by 4 bits first, or adding one before halving, would overflow on the way to
  // that answer.
  EXPECT_EQ(plain(K::RawInt4).size_in_bytes_with_length(~std::uint64_t{0}), std::uint64_t{1} << 63);
}

// -- Lowering and operand conversions -----------------------------------------

TEST(ElementTypeLowering, PlainKinds) {
  // Lowering has two targets for kinds without a record: floating-point kinds go to Float32, and
  // Bool and the raw integers go to RawInt32. The 64-bit kinds are refused with an error result,
  // not an abort.
  for (K kind : {K::Float32, K::Bfloat16, K::Float16, K::Float8e4m3, K::Float8e5m2}) {
    EXPECT_EQ(plain(kind).lowered_type().value(), plain(K::Float32)) << base::enum_name(kind);
  }
  for (K kind : {K::Bool, K::RawInt4, K::RawInt5, K::RawInt8, K::RawInt9, K::RawUint8, K::RawInt16, K::RawInt32}) {
    EXPECT_EQ(plain(kind).lowered_type().value(), plain(K::RawInt32)) << base::enum_name(kind);
  }
  EXPECT_EQ(plain(K::Float64).lowered_type().error().message(), "unsupported type: f64");
  EXPECT_EQ(plain(K::RawInt64).lowered_type().error().message(), "unsupported type: raw_i64");
}

TEST(ElementTypeLowering, QuantizedKindsSpanTheInt32Range) {
  // Each lowered parameter keeps the scale of its source and spreads it over the whole i32 range.
  // For -2 to 6 the scale is 8 / 255, so the new minimum is about -67372036. The expected bounds
  // are computed from scales() with the same products, since equality is exact and rounded
  // literals would not match. Axes carry over unchanged.
  const ElementType two = quant(K::Int8, {{-2, 6}, {-1, 1}}, {1});
  const ElementType lowered = two.lowered_type().value();
  const auto scales = two.scales();
  EXPECT_EQ(lowered, quant(K::Int32,
                           {{scales[0] * -2147483648.0, scales[0] * 2147483647.0},
                            {scales[1] * -2147483648.0, scales[1] * 2147483647.0}},
                           {1}));
  // Equal bounds would give a scale of zero, so 2^-52, the double epsilon, stands in for it.
  // Lowering therefore succeeds for 5 to 5, although such a type has no zero point and cannot be
  // displayed.
  const double eps = 0x1p-52;
  EXPECT_EQ(quant(K::Uint8, {{5, 5}}).lowered_type().value(),
            quant(K::Int32, {{eps * -2147483648.0, eps * 2147483647.0}}));
  // Scales that are not usable.
  EXPECT_EQ(quant(K::Int4, {{-1, 1}, {std::nan(""), 1}}).lowered_type().error().message(), "abnormal scale: NaN");
  // The sign follows max - min: 1 minus infinity is negative infinity. In the finite case below,
  // 1e308 - (-1e308) exceeds the largest double and becomes infinite, so checking that the bounds
  // are finite would not be enough.
  EXPECT_EQ(quant(K::Int4, {{kInf, 1}}).lowered_type().error().message(), "abnormal scale: -inf");
  EXPECT_EQ(quant(K::Int4, {{-kInf, 1}}).lowered_type().error().message(), "abnormal scale: inf");
  EXPECT_EQ(quant(K::Int4, {{-1e308, 1e308}}).lowered_type().error().message(), "abnormal scale: inf");
  // A scale of zero: the range vanishes in the division.
  EXPECT_EQ(quant(K::Int32, {{0, 5e-324}}).lowered_type().error().message(), "abnormal scale: 0");
  // No parameter: no parameter lowered.
  EXPECT_EQ(quant(K::Uint8, {}, {2}).lowered_type().value(), quant(K::Int32, {}, {2}));
}

// An empty optional in the table means that the conversion must return an error. The two
// conversions differ for four-bit and eight-bit integers: widening turns RawInt4 and Int4 into
// RawInt5, and RawInt8 and Int8 into RawInt9, without a record, while the plain form returns them
// unchanged, record included. Both turn Float32 into Bfloat16. RawInt5 and RawInt9 cannot be
// widened again but are valid plain operands.
TEST(ElementTypeLowering, OperandConversions) {
  const ElementType i8 = quant(K::Int8, {{-1, 1}});
  const ElementType i4 = quant(K::Int4, {{-1, 1}});
  struct Case {
    ElementType from;
    std::optional<ElementType> widened, plain_form;
  };
  const Case cases[] = {
      {plain(K::Float32), plain(K::Bfloat16), plain(K::Bfloat16)},
      {plain(K::Bfloat16), plain(K::Bfloat16), plain(K::Bfloat16)},
      {plain(K::Float8e4m3), plain(K::Float8e4m3), plain(K::Float8e4m3)},
      {plain(K::Float8e5m2), plain(K::Float8e5m2), plain(K::Float8e5m2)},
      {plain(K::RawInt4), plain(K::RawInt5), plain(K::RawInt4)},
      {i4, plain(K::RawInt5), i4},
      {plain(K::RawInt8), plain(K::RawInt9), plain(K::RawInt8)},
      {i8, plain(K::RawInt9), i8},
      {plain(K::RawInt5), std::nullopt, plain(K::RawInt5)},
      {plain(K::RawInt9), std::nullopt, plain(K::RawInt9)},
      {plain(K::Float16), std::nullopt, std::nullopt},
      {plain(K::Float64), std::nullopt, std::nullopt},
      {plain(K::Bool), std::nullopt, std::nullopt},
      {plain(K::RawUint8), std::nullopt, std::nullopt},
      {plain(K::RawInt16), std::nullopt, std::nullopt},
      {plain(K::RawInt32), std::nullopt, std::nullopt},
      {plain(K::RawInt64), std::nullopt, std::nullopt},
      {quant(K::Uint8, {{-1, 1}}), std::nullopt, std::nullopt},
      {quant(K::Int32, {{-1, 1}}), std::nullopt, std::nullopt},
      {quant(K::Int4Decoded, {{-1, 1}}), std::nullopt, std::nullopt},
      {quant(K::DoubleInt4, {{-1, 1}}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.name());
    auto widened = c.from.widened_operand_type();
    auto plain_form = c.from.plain_operand_type();
    if (c.widened) {
      EXPECT_EQ(widened.value(), *c.widened);
    } else {
      EXPECT_EQ(widened.error().message(), "unsupported type conversion");
    }
    if (c.plain_form) {
      EXPECT_EQ(plain_form.value(), *c.plain_form);
    } else {
      EXPECT_EQ(plain_form.error().message(), "unsupported type conversion");
    }
  }
}

// Compatibility looks at kinds alone, so empty records are good enough here and differing
// parameters or axes do not matter. Each raw kind pairs with one quantized kind, in either
// argument order. Equal width is not sufficient: RawInt8 and Uint8 are both 8 bits wide and still
// do not match.
TEST(ElementTypeLowering, BitwiseCompatibility) {
  const ElementType u8a = quant(K::Uint8, {{-1, 1}});
  EXPECT_TRUE(element_types_bitwise_compatible(plain(K::RawUint8), u8a));
  EXPECT_TRUE(element_types_bitwise_compatible(u8a, plain(K::RawUint8)));
  EXPECT_FALSE(element_types_bitwise_compatible(plain(K::RawInt8), u8a));
  EXPECT_TRUE(element_types_bitwise_compatible(plain(K::RawInt8), quant(K::Int8, {})));
  EXPECT_TRUE(element_types_bitwise_compatible(quant(K::Int4, {}), plain(K::RawInt4)));
  EXPECT_TRUE(element_types_bitwise_compatible(quant(K::Int32, {}), plain(K::RawInt32)));
  EXPECT_FALSE(element_types_bitwise_compatible(quant(K::Int4, {}), quant(K::Int4Decoded, {})));
  EXPECT_TRUE(element_types_bitwise_compatible(quant(K::Int8, {{0, 1}}), quant(K::Int8, {{-5, 9}, {1, 2}})));
  // Every kind matches itself; the kinds outside the four pairs match only themselves.
  for (K a : all_kinds()) {
    const ElementType x = is_quantized_kind(a) ? quant(a, {}) : plain(a);
    EXPECT_TRUE(element_types_bitwise_compatible(x, x));
    // These six kinds belong to no pair, so each must be rejected against every other kind. The
    // equal case is skipped because the check above already requires it to match.
    for (K b : {K::Int4Decoded, K::DoubleInt4, K::RawInt5, K::RawInt9, K::RawInt16, K::RawInt64}) {
      if (a == b) continue;
      const ElementType y = is_quantized_kind(b) ? quant(b, {}) : plain(b);
      EXPECT_FALSE(element_types_bitwise_compatible(x, y)) << base::enum_name(a) << " " << base::enum_name(b);
    }
  }
}

}  // namespace
}  // namespace npu::element
