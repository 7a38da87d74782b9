/*
 * Tests the JSON parser and writer together, with the document tree between them. The parser turns
 * text into a document that owns its data, and the tests walk it through light views for elements,
 * members and lookups. The writer builds text that is compared with expected strings or parsed
 * again. Helpers near the top turn a parse into either a document or an error string. Later tests
 * press on limits: nesting depth, very long strings, large documents reused across threads, cut
 * texts and a text of 4 GiB.
 */
#include <sys/mman.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/json_writer.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial_value.hpp"
#include "npu/testing/panic.hpp"

namespace npu::base {
namespace {

// On failure this records the error and returns a default document, whose root is null. The
// calling test goes on and never dereferences a missing result.
SerialDocument parse_ok(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) ADD_FAILURE() << "refused " << text << ": " << doc.error().message();
  return doc ? std::move(*doc) : SerialDocument();
}

// Success gives the marker "<parsed>", which no error text equals, so a single string comparison
// covers both accepted and refused texts.
std::string parse_error(std::string_view text) {
  auto doc = parse_json(text);
  if (doc) return "<parsed>";
  return doc.error().message();
}

// The pieces one after the other.
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) out += p;
  return out;
}

// Room is reserved up front because some tests repeat a piece a million times.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------
// Numbers keep their kind: unsigned, signed (negative only) or float.

struct NumberCase {
  std::string text;
  SerialKind kind;
  // Only the field that matches kind is compared; the others stay zero and are ignored.
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

TEST(JsonParse, NumberKindsAndValues) {
  constexpr auto U = SerialKind::Unsigned;
  constexpr auto S = SerialKind::Signed;
  constexpr auto F = SerialKind::Float;
  // Many rows come in pairs around a limit: 2^56 - 1 and 2^56, -2^55 and one below it, and both
  // ends of the 64-bit range, beyond which the kind becomes float. -0 is a float because an
  // integer cannot keep its sign. 1e-400 underflows to zero without an error, whereas overflow is
  // refused in the syntax table further down.
  const std::vector<NumberCase> cases = {
      {"0", U, 0},
      {"7", U, 7},
      {"255", U, 255},
      {"1234567", U, 1234567},
      {"12345678", U, 12345678},
      {"72057594037927935", U, (std::uint64_t{1} << 56) - 1},
      {"72057594037927936", U, std::uint64_t{1} << 56},
      {"18446744073709551615", U, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", F, 0, 0, 18446744073709551616.0},
      {"-1", S, 0, -1},
      {"-36028797018963968", S, 0, -(std::int64_t{1} << 55)},
      {"-36028797018963969", S, 0, -(std::int64_t{1} << 55) - 1},
      {"-9223372036854775808", S, 0, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", F, 0, 0, -9223372036854775809.0},
      {"-0", F, 0, 0, -0.0},
      {"-0.0", F, 0, 0, -0.0},
      {"1e3", F, 0, 0, 1000.0},
      {"3.0", F, 0, 0, 3.0},
      {"1E+2", F, 0, 0, 100.0},
      {"2.5e-3", F, 0, 0, 0.0025},
      {"0.1", F, 0, 0, 0.1},
      {"1.7976931348623157e308", F, 0, 0, 1.7976931348623157e308},
      {"4.9e-324", F, 0, 0, 4.9e-324},
      {"1e-400", F, 0, 0, 0.0},
      {"-1e-400", F, 0, 0, -0.0},
      {"0e99999999999", F, 0, 0, 0.0},
      {"1e-99999999999", F, 0, 0, 0.0},
      {"123456789012345678901234567890", F, 0, 0, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Alone, where the fast readers have fewer than eight bytes, and inside
    // an array, where they have more.
    for (const std::string& text : {c.text, cat({"[", c.text, ",  0]"})}) {
      auto doc = parse_ok(text);
      SerialValue v = doc.root();
      // In the array form the number under test is the first element; the second element is only
      // there to put more text behind it.
      if (v.is_array()) v = *v.elements().begin();
      ASSERT_EQ(v.kind(), c.kind) << serial_kind_name(v.kind());
      if (c.kind == U) {
        EXPECT_EQ(v.as_unsigned(), c.u);
      }
      if (c.kind == S) {
        EXPECT_EQ(v.as_signed(), c.i);
      }
      if (c.kind == F) {
        EXPECT_EQ(v.as_float(), c.f);
        // Zero and negative zero compare equal, so the sign needs its own check.
        EXPECT_EQ(std::signbit(v.as_float()), std::signbit(c.f));
      }
    }
  }
}

TEST(JsonParse, ByteArraysReadBackInOrder) {
  std::vector<std::uint8_t> bytes(1000);
  // The formula mixes values of one, two and three digits. For i = 7 it is 259 + 1 = 260, which is
  // stored as 4.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + i / 7);
  JsonWriter w;
  w.byte_array(bytes);
  auto doc = parse_ok(w.text());
  ASSERT_EQ(doc.root().size(), bytes.size());
  std::size_t i = 0;
  for (SerialValue e : doc.root().elements()) {
    ASSERT_EQ(e.kind(), SerialKind::Unsigned);
    EXPECT_EQ(e.as_unsigned(), bytes[i++]);
  }
  EXPECT_EQ(i, bytes.size());
}

// The bulk copy stops at the first element that is not a byte, wherever it
// falls against the eight-word steps, and hands out nothing for other kinds.
TEST(JsonParse, LeadingBytesStopAtTheFirstElementThatIsNotAByte) {
  // Builds an array with the odd element at index before and plain bytes around it. For example,
  // before 2, odd -1 and after 1 give [0,41,-1,123].
  auto run = [](std::size_t before, std::string_view odd, std::size_t after) {
    std::string text = "[";
    for (std::size_t i = 0; i < before + after + 1; ++i) {
      if (i != 0) text += ",";
      text += i == before ? std::string(odd) : std::to_string((i * 41) % 256);
    }
    return text + "]";
  };
  // 1.0 has a value that would fit a byte, but its kind is float, so the copy has to stop there
  // too.
  for (std::string_view odd : {"256", "-1", "1.0", "\"a\"", "[2]", "{}", "null", "true", "72057594037927936"}) {
    // These counts put the odd element at the start, just before, on and just after an
    // eight-element step, and inside a later one.
    for (std::size_t before : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
      auto doc = parse_ok(run(before, odd, 10));
      // The 0xAA filling shows whether anything was written past the leading bytes. At least
      // eleven more places follow, so reading out[before] stays in range.
      std::vector<std::uint8_t> out(doc.root().size(), 0xAA);
      ASSERT_EQ(doc.root().leading_bytes(out.data()), before) << odd << " after " << before;
      for (std::size_t i = 0; i < before; ++i) ASSERT_EQ(out[i], (i * 41) % 256) << i;
      EXPECT_EQ(out[before], 0xAA);
    }
  }
  for (std::size_t n : {0u, 1u, 8u, 17u}) {
    // Here the last element, 255, is itself a byte, so the whole array of n + 1 elements is
    // copied.
    std::string text = run(n, "255", 0);
    auto doc = parse_ok(text);
    std::vector<std::uint8_t> out(doc.root().size());
    EXPECT_EQ(doc.root().leading_bytes(out.data()), n + 1) << text;
    EXPECT_EQ(out[n], 255);
  }
  // One byte of room is enough because none of these texts has a leading byte to hand out.
  std::uint8_t none = 0;
  for (const char* text : {"[]", "{}", "{\"a\":1}", "7", "\"ab\"", "null"}) {
    EXPECT_EQ(parse_ok(text).root().leading_bytes(&none), 0u) << text;
  }
}

// Numbers right after a comma take the parser's short paths; after ", " the
// general one. Both read the same values and kinds, and fail with the same
// texts, one column apart.
TEST(JsonParse, NumbersAfterACommaReadAsAfterASpace) {
  // Turns an array into text with the kind and value of each element, so that two documents can be
  // compared at once. Signed elements would show only their kind, and no text here contains one.
  auto describe = [](const SerialDocument& doc) {
    std::string out;
    for (SerialValue e : doc.root().elements()) {
      out += std::string(serial_kind_name(e.kind())) + ":";
      if (e.kind() == SerialKind::Unsigned) out += std::to_string(e.as_unsigned());
      if (e.kind() == SerialKind::Float) out += std::to_string(e.as_float());
      out += " ";
    }
    return out;
  };
  // An error text ends with its column, so the number after the last space is the position.
  auto column = [](const std::string& error) { return std::stoul(error.substr(error.rfind(' ') + 1)); };
  // The list mixes complete numbers with broken ones such as 01, 1. and 12-. The tail ",]" makes
  // even a good number end in an error, so both outcomes are compared at several lengths.
  for (std::string_view x : {"0", "00", "01", "1", "12", "123", "255", "999", "1234", "1234567", "12345678",
                             "0.5", "1.5", "12.5", "123.5", "1.", "1e2", "12E2", "123e+2", "1e", "12-", "7a",
                             "9999999", "99999999999999999999", "0e0", "007"}) {
    for (std::string_view tail : {",8,9,10,11]", "]", " ]", ",]"}) {
      // The two texts differ by one space before the number. Whatever fails after it is therefore
      // reported one column later in the spaced text.
      std::string tight = cat({"[7,", x, tail});
      std::string spaced = cat({"[7, ", x, tail});
      std::string tight_error = parse_error(tight), spaced_error = parse_error(spaced);
      if (spaced_error == "<parsed>") {
        EXPECT_EQ(tight_error, "<parsed>") << tight;
        // Describing is skipped when only the tight text failed, since the line above has already
        // reported that.
        if (tight_error == "<parsed>") {
          EXPECT_EQ(describe(parse_ok(tight)), describe(parse_ok(spaced))) << tight;
        }
        continue;
      }
      ASSERT_NE(tight_error, "<parsed>") << tight;
      // With the column cut off, the message and the line must be identical.
      EXPECT_EQ(tight_error.substr(0, tight_error.rfind(' ')), spaced_error.substr(0, spaced_error.rfind(' ')))
          << tight;
      EXPECT_EQ(column(tight_error) + 1, column(spaced_error)) << tight;
    }
  }
}

// ---------------------------------------------------------------------------
// Syntax errors: their texts and positions.

TEST(JsonParse, SyntaxErrorTextsAndPositions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"truex", "trailing characters at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"[-01]", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e999", "number out of range at line 1 column 5"},
      {"[1e999,1]", "number out of range at line 1 column 6"},
      {"-1e999", "number out of range at line 1 column 6"},
      {cat({"1", std::string(400, '0')}), "number out of range at line 1 column 401"},
      {"1.5e9999999999", "number out of range at line 1 column 14"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01z\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nz\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xc3\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"[\n  1,\n  x\n]", "expected value at line 3 column 3"},
      {"{\n\"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"[1,\r\n\t2", "EOF while parsing a list at line 2 column 2"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << "text: " << text;
}

TEST(JsonParse, FailureCarriesTheSyntaxError) {
  // The third line is two spaces and three letters, so the text ends at column 5.
  auto doc = parse_json("[\n1,\n  nul");
  ASSERT_FALSE(doc);
  // The payload keeps message, line and column apart for callers that need the position. Its
  // text() must rebuild the same string that the error reports.
  const auto* e = doc.error().payload<JsonSyntaxError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message, "EOF while parsing a value");
  EXPECT_EQ(e->line, 3u);
  EXPECT_EQ(e->column, 5u);
  EXPECT_EQ(e->text(), doc.error().message());
}

TEST(JsonParse, AcceptsValidUtf8AndAllWhitespace) {
  // The key is spelled with an escape in the text but looked up by its UTF-8 bytes, so keys have
  // to be decoded before they are compared. All four whitespace characters of JSON appear between
  // the tokens.
  auto doc = parse_ok(" \t\r\n{ \"k\\u00e9y\" :\t[ \"caf\xc3\xa9\" , \"\xe2\x82\xac\xf0\x9f\x98\x80\" ] }\r\n");
  auto v = doc.root().find("k\xc3\xa9y");
  ASSERT_TRUE(v);
  std::vector<std::string_view> got;
  for (SerialValue e : v->elements()) got.push_back(e.as_string());
  EXPECT_EQ(got, (std::vector<std::string_view>{"caf\xc3\xa9", "\xe2\x82\xac\xf0\x9f\x98\x80"}));
}

// ---------------------------------------------------------------------------
// Nesting: 127 levels parse, an opening bracket at the 128th fails.

TEST(JsonParse, NestingLimit) {
  EXPECT_EQ(parse_error(repeat("[", 127) + repeat("]", 127)), "<parsed>");
  EXPECT_EQ(parse_error(repeat("[", 128) + repeat("]", 128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(cat({repeat("{\"a\":", 127), "1", repeat("}", 127)})), "<parsed>");
  // Each level takes five characters, so 127 levels fill 635 and the brace that opens the 128th
  // stands at column 636.
  EXPECT_EQ(parse_error(cat({repeat("{\"a\":", 128), "1", repeat("}", 128)})),
            "recursion limit exceeded at line 1 column 636");
  // Arrays and objects share one count. Here 63 pairs make 126 levels in 378 characters, the next
  // bracket is level 127, and the brace after it, at column 380, is one too many.
  EXPECT_EQ(parse_error(cat({repeat("[{\"a\":", 64), "1", repeat("}]", 64)})),
            "recursion limit exceeded at line 1 column 380");
  // Closing brackets give the levels back.
  EXPECT_EQ(parse_error(cat({"[", repeat(cat({repeat("[", 126), repeat("]", 126), ","}), 3), "1]"})), "<parsed>");

  auto doc = parse_ok(cat({repeat("[", 127), "7", repeat("]", 127)}));
  SerialValue v = doc.root();
  // Each step goes into the only element, so the loop must pass exactly 127 arrays before it
  // reaches the number.
  for (int i = 0; i < 127; ++i) {
    ASSERT_TRUE(v.is_array());
    ASSERT_EQ(v.size(), 1u);
    v = *v.elements().begin();
  }
  EXPECT_EQ(v.as_unsigned(), 7u);
}

TEST(JsonParse, HostileDepthFailsCleanly) {
  // The parser has to stop at the limit and not follow the text down, as a million nested calls
  // could exhaust the stack. In the second text a level takes four characters: 127 * 4 + 1 = 509.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(repeat("{\"\":", 1'000'000)), "recursion limit exceeded at line 1 column 509");
}

// ---------------------------------------------------------------------------
// Trees: order, duplicates, kinds.

TEST(JsonParse, ObjectsKeepEveryMemberAndFindTheLast) {
  auto doc = parse_ok(R"({"a":1,"b":{"c":[true,false,null]},"a":3,"d":"x"})");
  SerialValue root = doc.root();
  ASSERT_TRUE(root.is_object());
  // The size counts the repeated key twice, because the tree keeps both members. Only the lookup
  // chooses between them, and it takes the later one, 3.
  EXPECT_EQ(root.size(), 4u);
  std::vector<std::string_view> keys;
  for (auto m : root.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"a", "b", "a", "d"}));
  EXPECT_EQ(unwrap(root.find("a")).as_unsigned(), 3u);
  EXPECT_EQ(unwrap(root.find("d")).as_string(), "x");
  EXPECT_FALSE(root.find("A"));
  EXPECT_FALSE(root.find("c"));  // not looked up in nested objects

  SerialValue list = unwrap(unwrap(root.find("b")).find("c"));
  std::vector<SerialKind> kinds;
  for (SerialValue e : list.elements()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<SerialKind>{SerialKind::Bool, SerialKind::Bool, SerialKind::Null}));
  EXPECT_TRUE((*list.elements().begin()).as_bool());
}

TEST(JsonParse, FindEachFindsTheLastOfEveryKeyInOneWalk) {
  auto doc = parse_ok(R"({"b":1,"a":2,"c":{"a":9},"a":4,"x":5})");
  const std::array<std::string_view, 4> keys = {"a", "b", "c", "d"};
  std::array<std::optional<SerialValue>, 4> found;
  // The result for keys[i] goes to found[i], whatever the order in the text. The a inside c is not
  // a member of this object, so 9 must not appear.
  doc.root().find_each(keys, found.data());
  EXPECT_EQ(unwrap(found[0]).as_unsigned(), 4u);
  EXPECT_EQ(unwrap(found[1]).as_unsigned(), 1u);
  EXPECT_TRUE(unwrap(found[2]).is_object());
  EXPECT_FALSE(found[3]);
  // Another kind holds no member: every entry is emptied.
  SerialValue one = unwrap(found[1]);
  // Both values are taken out of the array first, because the calls below overwrite its entries.
  SerialValue inner = unwrap(found[2]);
  // Three keys are passed, b, c and d, and the object holds only a. The first three entries must
  // become empty even though they held values before.
  inner.find_each(std::span(keys).subspan(1), found.data());
  EXPECT_FALSE(found[0] || found[1] || found[2]);
  // Filling every entry first makes a value that was left in place visible.
  found.fill(one);
  one.find_each(keys, found.data());
  for (const auto& f : found) EXPECT_FALSE(f);
}

TEST(JsonParse, EmptyContainersAndScalarsAtTheTop) {
  EXPECT_EQ(parse_ok("[]").root().size(), 0u);
  EXPECT_EQ(parse_ok("{}").root().size(), 0u);
  EXPECT_TRUE(parse_ok(" null ").root().is_null());
  EXPECT_EQ(parse_ok("\"\"").root().as_string(), "");
  auto doc = parse_ok(R"([[],{},[{}],""])");
  std::vector<SerialKind> kinds;
  for (SerialValue e : doc.root().elements()) kinds.push_back(e.kind());
  EXPECT_EQ(kinds, (std::vector<SerialKind>{SerialKind::Array, SerialKind::Object, SerialKind::Array,
                                            SerialKind::String}));
}

TEST(JsonParse, WrongKindAccessAborts) {
  auto doc = parse_ok(R"({"s":"x","n":1})");
  SerialValue s = unwrap(doc.root().find("s"));
  SerialValue n = unwrap(doc.root().find("n"));
  // The message names the kind that is there and then the kind that was asked for. Kinds are never
  // converted: n holds 1, which would fit a signed integer, and is still refused.
  EXPECT_EQ(testing::panic_message([&] { (void)s.as_unsigned(); }), "serial value is string, not unsigned integer");
  EXPECT_EQ(testing::panic_message([&] { (void)n.as_string(); }), "serial value is unsigned integer, not string");
  EXPECT_EQ(testing::panic_message([&] { (void)n.as_signed(); }), "serial value is unsigned integer, not signed integer");
  EXPECT_EQ(testing::panic_message([&] { (void)doc.root().as_bool(); }), "serial value is object, not boolean");
  // Container views of other kinds are empty.
  EXPECT_EQ(s.elements().begin(), s.elements().end());
  EXPECT_EQ(s.members().begin(), s.members().end());
  EXPECT_FALSE(s.find("x"));
}

TEST(JsonParse, DocumentsCopyDeeplyAndDefaultToNull) {
  EXPECT_TRUE(SerialDocument().root().is_null());
  // The optional lets the test end the original's life early. Neither the copy nor the moved
  // document is read until then, so one that still pointed into the original would be caught
  // reading released memory.
  std::optional<SerialDocument> original(parse_ok(R"({"k":["a","b"]})"));
  SerialDocument copy = *original;
  SerialDocument moved = std::move(*original);
  original.reset();
  for (const SerialDocument* d : {&copy, &moved}) {
    SerialValue list = unwrap(d->root().find("k"));
    EXPECT_EQ((*list.elements().begin()).as_string(), "a");
  }
}

TEST(JsonParse, LongStrings) {
  // Longer than the one-word string form holds.
  std::string body(std::size_t{17} << 20, 'x');
  // One different letter inside the long run makes a shifted or wrongly joined copy compare
  // unequal.
  body[12345] = 'y';
  // The first string has no escape. The second begins with one, so its value is not a plain piece
  // of the text and the long body has to follow the decoded newline.
  auto doc = parse_ok(cat({"[\"", body, "\",\"\\n", body, "\"]"}));
  auto it = doc.root().elements().begin();
  EXPECT_EQ((*it).as_string(), body);
  EXPECT_EQ((*it).size(), body.size());
  ++it;
  EXPECT_EQ((*it).as_string(), cat({"\n", body}));
}

TEST(JsonParse, LargeDocumentsOneAfterAnotherKeepTheirOwnValues) {
  // Tapes past the size that is mapped: a block a document gives back serves
  // the next parse on the thread, so later documents must not see earlier
  // values, documents alive together must not share a block, and a document
  // may end on another thread.
  auto numbers = [](std::size_t count, std::uint64_t base) {
    // Values repeat every 1000 elements from base, so two documents with different bases differ at
    // each position they share.
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::to_string(base + i % 1000);
    return text + "]";
  };
  auto check = [](const SerialDocument& doc, std::size_t count, std::uint64_t base) {
    ASSERT_EQ(doc.root().size(), count);
    std::size_t i = 0;
    for (SerialValue v : doc.root().elements()) {
      // Stops at the first wrong element; otherwise one bad block could report hundreds of
      // thousands of failures.
      if (v.as_unsigned() != base + i % 1000) {
        ADD_FAILURE() << "element " << i << " is " << v.as_unsigned();
        return;
      }
      ++i;
    }
  };
  constexpr std::size_t kCount = 300000;  // over 1 MiB of text, a tape of over 8 MiB
  for (std::uint64_t round = 0; round < 3; ++round) {
    // The base moves by 1000 each round: round 0 holds 0 to 999 and round 1 holds 1000 to 1999. A
    // value left over from the round before therefore cannot pass the check.
    SerialDocument a = parse_ok(numbers(kCount, 1000 * round));
    // Parsed while a is still alive, and both are checked only afterwards, so a block shared by
    // the two would show in one of them.
    SerialDocument b = parse_ok(numbers(kCount / 2, 7000 + round));
    check(a, kCount, 1000 * round);
    check(b, kCount / 2, 7000 + round);
  }
  // Shorter and longer texts after the blocks of the loop were kept.
  check(parse_ok(numbers(1000, 5)), 1000, 5);
  check(parse_ok(numbers(2 * kCount, 9)), 2 * kCount, 9);
  std::optional<SerialDocument> moved(parse_ok(numbers(kCount, 3)));
  // The document is made on one thread and released on another, which then parses for itself. The
  // join comes before the last parse, so captured references stay valid and the two threads do not
  // touch the document at the same time.
  std::thread([&] {
    check(*moved, kCount, 3);
    moved.reset();
    check(parse_ok(numbers(kCount, 4)), kCount, 4);
  }).join();
  check(parse_ok(numbers(kCount, 6)), kCount, 6);
}

// ---------------------------------------------------------------------------
// Strings: escapes and surrogate pairs, through the writer and back.

TEST(JsonParse, EscapesRoundTripThroughTheWriter) {
  // The raw string passes the backslashes to the parser untouched. The two surrogate escapes
  // together form one character of four UTF-8 bytes.
  auto doc = parse_ok(R"("q\" b\\ s\/ \b\f\n\r\t \u0041\u00e9\u20ac\ud83d\ude00 \u0000\u001f end")");
  // The zero byte is added as a string of its own, because a plain literal converted to a string
  // would end there.
  const std::string expected = std::string("q\" b\\ s/ \b\f\n\r\t A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 ") +
                               std::string(1, '\0') + "\x1f end";
  EXPECT_EQ(doc.root().as_string(), expected);

  JsonWriter w;
  w.string_value(doc.root().as_string());
  // The written text need not match the input. The slash and the characters beyond ASCII come out
  // as they are, and only quotes, backslashes and control characters are escaped. Reading it again
  // must give the same value.
  EXPECT_EQ(w.text(), "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \\u0000\\u001f end\"");
  EXPECT_EQ(parse_ok(w.text()).root().as_string(), expected);
}

TEST(JsonParse, WrittenDocumentsReadBack) {
  JsonWriter w;
  w.begin_object();
  w.key("name");
  w.string_value("t\"0");
  w.key("shape");
  w.begin_array();
  // The largest unsigned and the smallest signed value would both lose digits if they passed
  // through a float on either side.
  w.unsigned_value(18446744073709551615u);
  w.signed_value(std::numeric_limits<std::int64_t>::min());
  w.float_value(0.5);
  w.float_value(1e20);
  w.end_array();
  w.key("none");
  w.null_value();
  w.end_object();
  auto doc = parse_ok(w.text());
  SerialValue shape = unwrap(doc.root().find("shape"));
  auto it = shape.elements().begin();
  EXPECT_EQ((*it).as_unsigned(), 18446744073709551615u);
  // Each check moves the iterator on before reading, so these lines depend on their order.
  EXPECT_EQ((*++it).as_signed(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ((*++it).as_float(), 0.5);
  EXPECT_EQ((*++it).as_float(), 1e20);
  EXPECT_EQ(unwrap(doc.root().find("name")).as_string(), "t\"0");
  EXPECT_TRUE(unwrap(doc.root().find("none")).is_null());
}

// The writer's fast paths write what the plain escaping rules say.
std::string reference_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The bytes are taken as unsigned. With a signed char, those from 0x80 up would be negative and
  // would fall into the branch for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

TEST(JsonWriter, EscapesEveryLengthAndPosition) {
  // Covers each length from 0 to 40 with the special character at each position, so it falls at
  // every offset of whatever step the writer takes.
  for (std::size_t len = 0; len <= 40; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      // Quote, backslash and the control characters must be escaped. The other three, 0x7f, the
      // space and a lone 0xc3, must pass unchanged, as the writer does not check for valid UTF-8.
      for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\x7f', ' ', '\xc3'}) {
        std::string s(len, 'a');
        // The position equal to the length leaves the string without a special character, which
        // covers the plain case too.
        if (at < len) s[at] = special;
        JsonWriter w;
        w.begin_object();
        w.key(s);
        w.string_value(s);
        w.end_object();
        ASSERT_EQ(w.text(), cat({"{", reference_quoted(s), ":", reference_quoted(s), "}"})) << len << " " << at;
      }
    }
  }
}

TEST(JsonWriter, TextTakeAndMoveKeepTheWriterSound) {
  JsonWriter w(std::string("prefix:"));
  w.begin_array();
  w.unsigned_value(1);
  // Reading the text in the middle of an array must not disturb the writer: the next value still
  // gets its comma.
  EXPECT_EQ(w.text(), "prefix:[1");
  w.unsigned_value(22);
  w.raw_value("{}");
  w.end_array();
  EXPECT_EQ(w.text(), "prefix:[1,22,{}]");
  // Taking the text leaves the writer empty and with no comma pending, so the next value starts a
  // fresh text.
  std::string taken = w.take();
  EXPECT_EQ(taken, "prefix:[1,22,{}]");
  EXPECT_EQ(w.text(), "");
  w.bool_value(false);
  EXPECT_EQ(w.text(), "false");

  JsonWriter moved = std::move(w);
  EXPECT_EQ(moved.text(), "false");
  w.null_value();  // the moved-from writer starts again, empty
  EXPECT_EQ(w.text(), "null");
  JsonWriter copy = moved;
  copy.float_value(0.5);
  // The copy remembers that a value was already written and puts a comma before the next. The
  // writer it came from stays unchanged.
  EXPECT_EQ(copy.text(), "false,0.5");
  EXPECT_EQ(moved.text(), "false");
}

// Byte arrays on both sides of the size from which the writer takes their
// room at once, and around whole words of eight bytes, between other values:
// the same text as written by hand.
TEST(JsonWriter, ByteArraysOfEverySizeReadAsTheirDigits) {
  // The sizes lie around eight and around 16384, with 16389 leaving a remainder of five after
  // whole groups of eight.
  for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 16383u, 16384u, 16385u, 16389u, 100000u}) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + i / 7);
    // Values before and after the array show that its commas and brackets join correctly with
    // their neighbours.
    std::string expected = "[7,[";
    for (std::size_t i = 0; i < size; ++i) expected += (i == 0 ? "" : ",") + std::to_string(bytes[i]);
    expected += "],\"tail\"]";
    JsonWriter w;
    w.begin_array();
    w.unsigned_value(7);
    w.byte_array(bytes);
    w.string_value("tail");
    w.end_array();
    EXPECT_EQ(w.text(), expected) << size << " bytes";
  }
}

TEST(JsonWriter, LargeTextsGrowIntact) {
  // Past the sizes where the writer's buffer grows faster and asks for huge pages.
  std::vector<std::uint8_t> bytes(1 << 20);
  // 251 shares no factor with a power of two, so a piece misplaced during growth cannot match by
  // chance: a shift of 4096 bytes moves each value by 80, counted modulo 251.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  JsonWriter w;
  // The reserved room is tiny against the final text, so the buffer still has to grow many times.
  w.reserve(100);
  w.begin_array();
  for (int i = 0; i < 12; ++i) {
    w.string_value(cat({"block ", std::to_string(i)}));
    w.byte_array(bytes);
  }
  w.end_array();
  auto doc = parse_ok(w.text());
  std::size_t count = 0;
  for (SerialValue e : doc.root().elements()) {
    // Even elements are labels and odd ones byte arrays, so element 5 is the array of block 2.
    if (count % 2 == 0) {
      EXPECT_EQ(e.as_string(), cat({"block ", std::to_string(count / 2)}));
    } else {
      ASSERT_EQ(e.size(), bytes.size());
      std::size_t i = 0;
      for (SerialValue b : e.elements()) {
        // FAIL leaves the test at the first wrong byte and does not report the rest of the block.
        if (b.as_unsigned() != bytes[i]) FAIL() << "byte " << i << " of block " << count / 2;
        ++i;
      }
    }
    ++count;
  }
  EXPECT_EQ(count, 24u);
}

// ---------------------------------------------------------------------------
// Dense and cut texts stay inside the tape's bounds; garbage never crashes.

TEST(JsonParse, DenseAndTruncatedTexts) {
  // These texts give the parser as many values as possible for their length, down to two
  // characters an element, which strains any bound computed from the text size.
  const std::vector<std::string> dense = {
      cat({"[", repeat("1,", 5000), "1]"}),
      cat({"[", repeat("-0,", 5000), "-0]"}),
      cat({"[", repeat("[],", 5000), "[]]"}),
      cat({"{", repeat("\"\":1,", 5000), "\"\":1}"}),
      cat({"[", repeat("\"\",", 5000), "\"\"]"}),
      repeat("[", 127) + repeat("]", 127),
      cat({repeat("[[],", 63), "[]", repeat("]", 63)}),
  };
  for (const auto& text : dense) {
    EXPECT_EQ(parse_error(text), "<parsed>");
    // Every cut of the text fails without touching memory out of bounds.
    for (std::size_t cut = 0; cut < text.size(); cut += 1 + cut / 64) {
      EXPECT_NE(parse_error(std::string_view(text).substr(0, cut)), "<parsed>") << cut;
    }
  }
}

TEST(JsonParse, GarbageNeverCrashes) {
  const std::string alphabet = "[]{}\",:0123456789-+.eE \\u\ntrufalsn\x01\xc3\xa9\xff";
  // The fixed start makes the random texts the same in each run, so a failure can be repeated. The
  // first text has 12345 % 40 = 25 characters.
  std::uint64_t state = 12345;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    std::size_t len = state % 40;
    for (std::size_t i = 0; i < len; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The character comes from the upper bits, because the low bits of this kind of generator
      // repeat after short cycles.
      text += alphabet[(state >> 33) % alphabet.size()];
    }
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    auto doc = parse_json(text);
    // A random text may well be valid JSON, so success is accepted. A refusal must carry a syntax
    // error with a position.
    if (!doc) {
      const auto* e = doc.error().payload<JsonSyntaxError>();
      ASSERT_NE(e, nullptr) << text;
      EXPECT_GE(e->line, 1u);
    }
  }
}

TEST(JsonParse, RefusesTextsOf4GiB) {
  // A readable, never-touched mapping stands in for the text.
  const std::size_t size = std::size_t{1} << 32;
  // The pages are reserved as addresses only, so the test needs no 4 GiB of memory as long as the
  // parser refuses by length before reading.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto doc = parse_json(std::string_view(static_cast<const char*>(p), size));
  ::munmap(p, size);
  // The mapping is gone by now, so the result must not refer to the text.
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(),
            "JSON text of 4294967296 bytes is too long to parse: the limit is 4294967295 bytes");
  // The length is no syntax error and has no line or column, so the payload pointer is null.
  EXPECT_EQ(doc.error().payload<JsonSyntaxError>(), nullptr);
}

}  // namespace
}  // namespace npu::base
