/*
 * Pins the path from YAML text to typed values and back. Parsing builds a tree, the readers turn a
 * tree into C++ values, the writers build a tree from values, and the emitter prints it. A failure
 * comes back as a result whose message is compared word for word, apart from messages that belong
 * to yaml-cpp. Tests of the writing side mostly parse their own output again, so that quoting,
 * tags and layout must survive the round trip as well as look right.
 */
#include "npu/base/yaml.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"

namespace npu::base {
namespace {

// A record with the field kinds the YAML reader knows, two of them defaulted.
struct Sample {
  std::uint32_t count = 0;
  std::uint64_t size = 0;
  std::array<std::uint32_t, 3> version{};
  std::int16_t offset = 0;
  std::string name;
  bool enabled = false;
  std::vector<std::uint8_t> lanes;
  // Zero here differs from the default of 4 that the reader supplies, so a test can tell a default
  // that was applied from a member left alone.
  std::uint32_t depth = 0;
  std::uint32_t width = 0;

  // The name given here appears in messages such as "expected struct Sample".
  NPU_RECORD_NAME(Sample)
  static constexpr auto npu_fields() {
    using S = Sample;
    // The order of this tuple is the order in which fields are written, and the order in which a
    // plain sequence of values is matched to them. The functions given to defaulted supply a value
    // when the input has none: 4 for depth and 32 for width.
    return std::make_tuple(field("count", &S::count), field("size", &S::size), field("version", &S::version),
                           field("offset", &S::offset), field("name", &S::name), field("enabled", &S::enabled),
                           field("lanes", &S::lanes), field("depth", &S::depth).defaulted([] { return 4u; }),
                           field("width", &S::width).defaulted([] { return 32u; }));
  }
  bool operator==(const Sample&) const = default;
};

// Holds the seven fields that have no default. Tests append further lines to it, so it has to end
// with a line break.
constexpr std::string_view kRequired =
    "count: 1\nsize: 2\nversion: [1, 0, 3]\noffset: -5\nname: core\nenabled: true\nlanes: [1, 2]\n";

YamlValue parse(std::string_view text) {
  auto v = parse_yaml(text);
  // The message is built only when the check fails, so error() is not asked of a successful
  // result. The check does not stop the test, which is why a null value is returned below.
  EXPECT_TRUE(v) << text << ": " << v.error().text();
  return v ? *v : YamlValue();
}

// Gives the message of a failed read. A read that succeeds gives "<read>", which matches no
// expected message, so an unwanted success shows up as a failed comparison.
std::string read_error(std::string_view text) {
  auto r = read_yaml_record<Sample>(parse(text));
  return r ? std::string("<read>") : r.error().text();
}

TEST(YamlParse, BuildsTheTreeKeepingOrderPlainnessAndDuplicates) {
  // Four entries are expected because both "b" keys stay in the tree, each at its own place. The
  // key "c" has nothing after its colon and becomes null.
  YamlValue v = parse("b: 1\na: '2'\nb: [x, {k: ~}]\nc:\n");
  ASSERT_TRUE(v.is_mapping());
  ASSERT_EQ(v.entries().size(), 4u);
  EXPECT_EQ(v.entries()[0].key.text(), "b");
  EXPECT_TRUE(v.entries()[0].value.is_plain());
  EXPECT_EQ(v.entries()[1].value.text(), "2");
  EXPECT_FALSE(v.entries()[1].value.is_plain());
  EXPECT_TRUE(v.entries()[3].value.is_null());
  // A lookup finds the later of two equal keys.
  const YamlValue* b = v.find("b");
  ASSERT_NE(b, nullptr);
  // The first "b" holds the scalar 1 and the second a sequence, so the kind alone shows which of
  // them was found.
  ASSERT_TRUE(b->is_sequence());
  EXPECT_EQ(debug_string(*b), R"(["x", {"k": None}])");
  EXPECT_EQ(v.find("z"), nullptr);
  // Text without any content counts as a null value, not as an error.
  EXPECT_TRUE(parse("").is_null());
  EXPECT_TRUE(parse("# only a comment\n").is_null());
}

TEST(YamlParse, ExpandsAliases) {
  YamlValue v = parse("base: &b {x: 1}\ncopy: *b\n");
  ASSERT_NE(v.find("copy"), nullptr);
  EXPECT_EQ(*v.find("copy"), *v.find("base"));
}

TEST(YamlParse, RefusesWhatCannotBeReadSafely) {
  struct Case {
    std::string text;
    std::string message;
  };
  // None of the 200 brackets is closed, yet the depth limit is the error expected, so it has to be
  // noticed before the missing brackets are.
  std::string deep(200, '[');
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each key from "b" to "k" holds ten aliases of the one before it. The ten scalars of "a" become
  // 100 in "b" and 10 to the power 11 in "k", all from a short text, so expansion needs a limit of
  // its own.
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string alias = std::string("*") + static_cast<char>(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [" + alias;
    for (int i = 0; i < 9; ++i) laughs += ", " + alias;
    laughs += "]\n";
  }
  const std::vector<Case> cases = {
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {deep, "recursion limit exceeded"},
      {laughs, "repetition limit exceeded"},
      {"a: *missing\n", ""},  // yaml-cpp's own message
      {"a: [1, 2\n", ""},
      {"a: b: c\n", ""},
  };
  for (const auto& c : cases) {
    // Calls parse_yaml directly, since the parse helper would report the expected failure as a
    // test failure.
    auto r = parse_yaml(c.text);
    ASSERT_FALSE(r) << c.text;
    // An empty message marks the cases where yaml-cpp chooses the wording; for those it is enough
    // that there is some text.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().text(), c.message);
    }
    EXPECT_FALSE(r.error().text().empty());
  }
}

TEST(YamlParse, ReadsQuotedScalarsAsYamlDoes) {
  struct Case {
    std::string text;
    std::string value;  // of the key "v"
  };
  // A run of n unescaped line breaks leaves n - 1 of them, or one space when n is 1: the four
  // after "x" in the first case leave three. A carriage return with its line feed counts as one
  // break.
  const std::vector<Case> cases = {
      // Line breaks fold into a space, or into the empty lines after them,
      // also at the end; the blanks around a break go.
      {"v: 'x\n\n\n\n  '\n", "x\n\n\n"},
      {"v: '\n\n\n  '\n", "\n\n"},
      {"v: '\n\n  '\n", "\n"},
      {"v: 'a  \n   b'\n", "a b"},
      {"v: \"a\t\n\n\t b \"\n", "a\nb "},
      {"v: ' lead'\n", " lead"},
      {"v: 'it''s'\n", "it's"},
      {"v: 'a\r\n\r\n  b'\n", "a\nb"},
      {"x: 1\r\n\r\nv: 'a\r\n\r\n\r\n  '\r\n", "a\n\n"},
      // Escapes, and an escaped line break: its blanks before stay, the
      // empty lines after it are line breaks.
      {"v: \"\\N\\_\\L\\P\\x85\\u00e9\\U0001F600\\e\\ \\/\"\n",
       "\u0085\u00a0\u2028\u2029\u0085\u00e9\U0001F600\x1b /"},
      {"v: \"ab  \\\n   \\ cd\"\n", "ab   cd"},
      {"v: \"ab\\\n\n\n  cd\"\n", "ab\n\ncd"},
      // Properties before the scalar, in block and flow context, and a key.
      {"v: !!str &a 'x\n\n  '\n", "x\n"},
      {"v: [!!str , 'x\n\n  ']\n", ""},
      {"v: !<tag:yaml.org,2002:str> \"y\\N\"\n", "y\u0085"},
      // After a byte order mark.
      {"\xef\xbb\xbfv: 'x\n\n\n  '\n", "x\n\n"},
  };
  for (const auto& c : cases) {
    YamlValue tree = parse(c.text);
    const YamlValue* v = tree.find("v");
    ASSERT_NE(v, nullptr) << c.text;
    // One case wraps its scalar in a sequence. Its first item is a tagged scalar with no content,
    // which must come out empty and not pick up the quoted text after the comma.
    const YamlValue& scalar = v->is_sequence() ? v->items()[0] : *v;
    EXPECT_EQ(scalar.text(), c.value) << c.text;
    EXPECT_FALSE(scalar.is_plain()) << c.text;
  }
  // Folding applies to a quoted key too: three line breaks leave two.
  EXPECT_EQ(parse("? 'k\n\n\n  '\n: 1\n").entries()[0].key.text(), "k\n\n");
  // A block scalar is yaml-cpp's own reading.
  EXPECT_EQ(parse("v: |\n  a\n\n").find("v")->text(), "a\n");
}

TEST(YamlRecord, ReadsFieldsAndTakesDefaults) {
  auto r = read_yaml_record<Sample>(parse(kRequired));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Sample{1, 2, {1, 0, 3}, -5, "core", true, {1, 2}, 4, 32}));
  // The optional keys come in the reverse of their declared order. The zero for depth is a value
  // that was given, so the default of 4 must not replace it.
  auto with_optional = read_yaml_record<Sample>(parse(std::string(kRequired) + "width: 0x40\ndepth: 0\n"));
  ASSERT_TRUE(with_optional);
  EXPECT_EQ(with_optional->width, 64u);
  EXPECT_EQ(with_optional->depth, 0u);
}

TEST(YamlRecord, SkipsUnknownKeysWhateverTheirValue) {
  std::string text(kRequired);
  // "Count" differs from a field only in case. Were names matched without regard to case, it would
  // clash with the "count" already present.
  text += "extra: {nested: [1, {deep: x}]}\nlist: [a, b]\nCount: 9\n7: eight\n";
  auto r = read_yaml_record<Sample>(parse(text));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->count, 1u);
}

TEST(YamlRecord, ReportsTheFirstFailureWithItsText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string req(kRequired);
  // Values are checked in the order of the text, and missing fields only afterwards, in
  // declaration order. So "offset: 40000" alone reports its range, not the absent count. An
  // integer of 2 to the power 64 is still described as an integer, but one of 2 to the power 128
  // is described as floating point.
  const std::vector<Case> cases = {
      {req + "count: 2\n", "duplicate field `count`"},
      {"size: 2\n", "missing field `count`"},
      {"count: 1\nversion: [1, 0, 0]\n", "missing field `size`"},
      {"count: -1\n", "invalid value: integer `-1`, expected u32"},
      {"count: 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"count: 340282366920938463463374607431768211456\n",
       "invalid type: floating point `340282366920938500000000000000000000000.0`, expected u32"},
      {"count: '1'\n", "invalid type: string \"1\", expected u32"},
      {"count: 012\n", "invalid type: string \"012\", expected u32"},
      {"count: 1.5\n", "invalid type: floating point `1.5`, expected u32"},
      {"count: 2e3\n", "invalid type: floating point `2000.0`, expected u32"},
      {"count: .inf\n", "invalid type: floating point `inf`, expected u32"},
      {"count: true\n", "invalid type: boolean `true`, expected u32"},
      {"count: ~\n", "invalid type: unit value, expected u32"},
      {"count: [1]\n", "invalid type: sequence, expected u32"},
      {"count: {a: 1}\n", "invalid type: map, expected u32"},
      {"count: 1\nsize: -0x10\n", "invalid value: integer `-16`, expected u64"},
      {"count: 1\nsize: 18446744073709551616\n", "invalid value: integer `18446744073709551616`, expected u64"},
      {"count: 1\nsize: 1\nversion: [1, 2]\n", "invalid length 2, expected an array of length 3"},
      {"count: 1\nsize: 1\nversion: [1, 2, 3, 4]\n", "invalid length 4, expected an array of length 3"},
      {"count: 1\nsize: 1\nversion: 1\n", "invalid type: integer `1`, expected an array of length 3"},
      {"count: 1\nsize: 1\nversion: [1, x, 3]\n", "invalid type: string \"x\", expected u32"},
      {"offset: 40000\n", "invalid value: integer `40000`, expected i16"},
      {"enabled: yes\n", "invalid type: string \"yes\", expected a boolean"},
      {"name: [a]\n", "invalid type: sequence, expected a string"},
      {"lanes: 3\n", "invalid type: integer `3`, expected a sequence"},
      {"lanes: [1, 256]\n", "invalid value: integer `256`, expected u8"},
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier"},
      {"42\n", "invalid type: integer `42`, expected struct Sample"},
      {"text with \"quotes\"\n", "invalid type: string \"text with \\\"quotes\\\"\", expected struct Sample"},
      {"", "invalid type: unit value, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(YamlRecord, ReadsIntegerForms) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  // The sign stands before the base prefix, so "-0x10" is -16, and "0o17" is 8 + 7 = 15. The last
  // case is the lowest 16-bit value: its digits, 32768, do not fit the type until the sign is
  // applied.
  const std::vector<Case> cases = {{"0", 0},        {"+7", 7},      {"0x1F", 31},    {"0o17", 15},
                                   {"0b101", 5},    {"-0", 0},      {"-12", -12},    {"-0x10", -16},
                                   {"-0o10", -8},   {"-0b11", -3},  {"+0x10", 16},   {"-32768", -32768}};
  for (const auto& c : cases) {
    auto r = read_yaml<std::int16_t>(parse(c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // A plain scalar that matches no number form is text, so these fail as strings of the wrong type
  // and not as integers out of range.
  for (std::string text : {"0x", "0x-1", "++1", "1_000", "0xG", "--1"}) {
    auto r = read_yaml<std::int16_t>(parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), fmt::format("invalid type: string \"{}\", expected i16", text));
  }
}

TEST(YamlRecord, ReadsTheValuesOfASequenceInDeclarationOrder) {
  // Eight values for nine fields: the last one, 9, goes to depth, and width takes its default of
  // 32.
  auto full = read_yaml_record<Sample>(parse("[1, 2, [1, 0, 3], -5, core, true, [1], 9]"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->depth, 9u);
  EXPECT_EQ(full->width, 32u);
  // Three values run out at offset, which has no default, so the length is reported instead of a
  // missing field.
  EXPECT_EQ(read_error("[1, 2, [1, 0, 3]]"), "invalid length 3, expected struct Sample with 9 elements");
  // The third value, 3, is no array either, but the wrong length takes precedence over the wrong
  // type.
  EXPECT_EQ(read_error("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]"),
            "invalid length 10, expected struct Sample with 9 elements");
}

TEST(YamlWrite, WritesEveryFieldAndReadsBack) {
  // The size needs more than 32 bits, the name looks like a number, and the depth of 0 differs
  // from its default. If depth were left out of the output, it would read back as 4.
  Sample s{7, 17112760320, {1, 0, 4}, -3, "0123", false, {}, 0, 64};
  YamlValue tree = write_yaml_record(s);
  ASSERT_EQ(tree.entries().size(), 9u);
  EXPECT_EQ(tree.entries()[7].key.text(), "depth");  // defaulted fields are written too
  std::string text = emit_yaml(tree);
  EXPECT_EQ(text,
            "count: 7\nsize: 17112760320\nversion:\n- 1\n- 0\n- 4\noffset: -3\nname: \"0123\"\nenabled: false\n"
            "lanes: []\ndepth: 0\nwidth: 64\n");
  auto back = read_yaml_record<Sample>(parse(text));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
}

TEST(YamlWrite, QuotesTextThatWouldReadAsSomethingElse) {
  std::vector<YamlValue> items;
  for (std::string text : {"plain", "true", "~", "12", "1.5", "a b", "-", "x: y", "line\nbreak", ""})
    items.push_back(YamlValue::string(text));
  // The items are moved into the tree, so the loop below takes the original texts from nested and
  // not from the emptied vector.
  YamlValue nested = YamlValue::sequence(
      {YamlValue::sequence(std::move(items)),
       YamlValue::mapping({{YamlValue::string("k"), YamlValue::mapping({{YamlValue::string("j"), YamlValue()}})}})});
  std::string text = emit_yaml(nested);
  EXPECT_EQ(text,
            "- - plain\n  - \"true\"\n  - \"~\"\n  - \"12\"\n  - \"1.5\"\n  - \"a b\"\n  - \"-\"\n  - \"x: y\"\n"
            "  - \"line\\nbreak\"\n  - \"\"\n- k:\n    j: null\n");
  YamlValue back = parse(text);
  // Writing the parsed tree again must give the same text, which shows that the quoting is stable.
  EXPECT_EQ(emit_yaml(back), text);
  ASSERT_TRUE(back.is_sequence());
  ASSERT_EQ(back.items()[0].items().size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    auto text_back = read_yaml_string(back.items()[0].items()[i]);
    ASSERT_TRUE(text_back) << i;
    EXPECT_EQ(*text_back, nested.items()[0].items()[i].text());
    // The first seven characters of the description name the kind, so this proves that "true", "~"
    // and "12" come back as strings and not as a boolean, a null or a number.
    EXPECT_EQ(yaml_unexpected_text(back.items()[0].items()[i]).substr(0, 7), "string ") << i;
  }
}

TEST(YamlWrite, QuotesWhatYaml11ReadersTakeForOtherValues) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The spelling has to match exactly: "ON" and "Off" are YAML 1.1 booleans and get quotes, while
  // "oN" and "yess" are not and stay bare. The last case holds the two bytes that encode U+0085,
  // parted by a space, so that neither may be taken for that control.
  const std::vector<Case> cases = {
      {"yes", "\"yes\""}, {"Off", "\"Off\""}, {"ON", "\"ON\""}, {"y", "\"y\""},  {"N", "\"N\""},
      {"No", "\"No\""},   {"NULL", "\"NULL\""}, {"0x1F", "\"0x1F\""}, {".5", "\".5\""}, {"yess", "yess"},
      {"oN", "oN"},
      // Line breaks to YAML 1.1, C1 controls and what YAML does not allow
      // are escaped; bytes that are no UTF-8 are kept.
      {"a\u0085b\u2028\u2029", "\"a\\x85b\\u2028\\u2029\""},
      {"\u0080\u009f\ufeff\uffff\u00a0\u00e9", "\"\\x80\\x9f\\ufeff\\uffff\u00a0\u00e9\""},
      {"\x01\x7f\t\r\n", "\"\\x01\\x7f\\t\\r\\n\""},
      {"\xc2 \x85", "\"\xc2 \x85\""},
  };
  for (const auto& c : cases) {
    const std::string text = emit_yaml(YamlValue::string(c.text));
    EXPECT_EQ(text, c.written + "\n") << c.text;
    YamlValue back = parse(text);
    // An escape such as \x85 names a code point, not a byte, so reading it back has to restore the
    // two UTF-8 bytes of U+0085.
    EXPECT_EQ(back.text(), c.text) << text;
  }
  // Plain scalars stay as they were written.
  EXPECT_EQ(emit_yaml(YamlValue::plain("yes")), "yes\n");
}

// Enumerators are written by name, so Speed::None becomes the word None, while a null value is
// written as null.
NPU_ENUM(Speed, std::uint8_t, Slow, None)
struct Span {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  NPU_FIELDS(Span, from, to)
  bool operator==(const Span&) const = default;
};
using Choice = Union<Unit<"Default">, Newtype<"Scale", float>, Newtype<"File", std::string>, Span>;
// Has no comparison operator, so its round trip is checked on the emitted text.
struct Tuned {
  Speed speed = Speed::None;
  Choice choice;
  std::vector<std::uint64_t> steps;
  NPU_FIELDS(Tuned, speed, choice, steps)
};

TEST(YamlWrite, WritesEnumsUnionsAndFloats) {
  struct Case {
    Tuned value;
    std::string text;
  };
  // A union whose alternative carries no value is written as the bare name. Otherwise it is a
  // mapping with one key, the name, over the value: a scalar for Scale and File, a nested mapping
  // for Span. The file name "1e3" is quoted because it would read as a number.
  const std::vector<Case> cases = {
      {{}, "---\nspeed: None\nchoice: Default\nsteps: []\n"},
      {{Speed::Slow, Newtype<"Scale", float>{2.0f}, {3, 5}}, "---\nspeed: Slow\nchoice:\n  Scale: 2.0\nsteps:\n  - 3\n  - 5\n"},
      {{Speed::Slow, Newtype<"File", std::string>{"a/b c.txt"}, {}},
       "---\nspeed: Slow\nchoice:\n  File: \"a/b c.txt\"\nsteps: []\n"},
      {{Speed::Slow, Newtype<"File", std::string>{"1e3"}, {}}, "---\nspeed: Slow\nchoice:\n  File: \"1e3\"\nsteps: []\n"},
      {{Speed::Slow, Span{1, 2}, {}}, "---\nspeed: Slow\nchoice:\n  Span:\n    from: 1\n    to: 2\nsteps: []\n"},
  };
  const YamlEmitOptions options{.document_start = true, .indented_sequences = true};
  for (const auto& c : cases) {
    const std::string text = emit_yaml(write_yaml(c.value), options);
    EXPECT_EQ(text, c.text);
    // What is written reads back as the same tree.
    EXPECT_EQ(emit_yaml(parse(text), options), text);
  }
  // The defaults write no marker and leave a sequence under a key where the key starts.
  EXPECT_EQ(emit_yaml(write_yaml(Tuned{Speed::Slow, {}, {7}})), "speed: Slow\nchoice: Default\nsteps:\n- 7\n");

  struct FloatCase {
    float value;
    std::string text;
  };
  // The digits are the shortest that name the same float: 1.2f gives 1.2, where widening to double
  // first would show 1.2000000476837158. Exponents are spelled out as zeros, whole numbers keep
  // ".0", and negative zero keeps its sign.
  const std::vector<FloatCase> floats = {
      {1.0f, "1.0"}, {1.2f, "1.2"}, {0.8f, "0.8"}, {-0.0f, "-0.0"}, {1e20f, "100000000000000000000.0"},
      {1e-7f, "0.0000001"}, {std::numeric_limits<float>::infinity(), ".inf"},
      {-std::numeric_limits<float>::infinity(), "-.inf"}, {std::numeric_limits<float>::quiet_NaN(), ".nan"},
  };
  for (const auto& c : floats) {
    const YamlValue v = write_yaml(c.value);
    EXPECT_EQ(v.text(), c.text);
    // Being plain keeps these without quotes, so they read back as numbers; the string "1.5" would
    // be quoted.
    EXPECT_TRUE(v.is_plain());
    EXPECT_EQ(emit_yaml(v), c.text + "\n");
  }
}

TEST(YamlTags, KeepsTagsAndWritesThemBack) {
  // As PyYAML writes a mapping with tuples, bytes and a tuple as a key.
  const std::string text =
      "b: !!binary |\n  aGk=\ne: !!python/tuple []\nm:\n  ? !!python/tuple\n  - 1\n  - 2\n  : 3\nn:\n"
      "- !!python/tuple\n  - 1\n- k: !!python/tuple\n  - 2\nt: !!python/tuple\n- 1\n- a\nl: !local x\n"
      "v: !<tag:example.com,2000:a/b> {}\ns: !!str 5\n";
  YamlValue v = parse(text);
  ASSERT_TRUE(v.is_mapping());
  EXPECT_EQ(v.find("b")->tag(), "tag:yaml.org,2002:binary");
  EXPECT_EQ(v.find("b")->text(), "aGk=\n");
  // The tree holds tags in full, with "!!" replaced by "tag:yaml.org,2002:". A local tag with a
  // single "!" stays as written.
  EXPECT_EQ(v.find("t")->tag(), "tag:yaml.org,2002:python/tuple");
  EXPECT_EQ(v.find("l")->tag(), "!local");
  EXPECT_EQ(v.find("v")->tag(), "tag:example.com,2000:a/b");
  EXPECT_EQ(v.find("m")->entries()[0].key.tag(), "tag:yaml.org,2002:python/tuple");
  EXPECT_TRUE(v.find("e")->tag().size() > 0 && v.find("e")->items().empty());
  EXPECT_EQ(debug_string(*v.find("l")), R"(!<!local> "x")");
  // The readers ignore tags: a tagged scalar is text.
  EXPECT_EQ(*read_yaml_string(*v.find("s")), "5");
  // Untagged nodes stay untagged, also with the non-specific "!".
  EXPECT_EQ(parse("a: ! 1\nb: [1]\n").find("a")->tag(), "");
  EXPECT_EQ(parse("a: ! 1\nb: [1]\n").find("b")->tag(), "");

  // The output differs from the input where the layout is not kept: the block scalar becomes a
  // quoted one, the sequence used as a key takes flow form, and the text tagged !!str gains
  // quotes. The tags are shortened again, and the trees, not the texts, are then compared.
  std::string out = emit_yaml(v);
  EXPECT_EQ(out,
            "b: !!binary \"aGk=\\n\"\ne: !!python/tuple []\nm:\n  !!python/tuple [1, 2]: 3\nn:\n"
            "- !!python/tuple\n  - 1\n- k: !!python/tuple\n  - 2\nt: !!python/tuple\n- 1\n- a\nl: !local x\n"
            "v: !<tag:example.com,2000:a/b> {}\ns: !!str \"5\"\n");
  EXPECT_EQ(parse(out), v);
  // A tagged collection as the root.
  YamlValue root = parse("!!python/tuple\n- 1\n- 2\n");
  // At the root there is no key or dash to follow, so the tag gets a line to itself.
  EXPECT_EQ(emit_yaml(root), "!!python/tuple\n- 1\n- 2\n");
  EXPECT_EQ(parse(emit_yaml(root)), root);
  // A tag that differs only by its tag is another value.
  EXPECT_NE(parse("[1]"), parse("!!python/tuple [1]"));
}

TEST(YamlWrite, WritesKeysLongerThanReadersTakeAsExplicitKeys) {
  const std::string long_key(1100, 'k');
  // YAML limits a key written without "?" to 1024 characters. The first three keys are longer, and
  // the last has exactly 1024, which still fits.
  YamlValue v = YamlValue::mapping({
      {YamlValue::plain(long_key), YamlValue::sequence({YamlValue::integer(std::uint64_t{1})})},
      {YamlValue::plain(long_key + "m"), YamlValue::mapping({{YamlValue::plain("a"), YamlValue::plain("b")}})},
      {YamlValue::plain(long_key + "s"), YamlValue::plain("x")},
      {YamlValue::plain(std::string(1024, 'k')), YamlValue::plain("fits")},
  });
  std::string text = emit_yaml(v);
  // After an explicit key, a collection starts on the line below the colon, indented by two, while
  // a scalar follows the colon directly.
  EXPECT_EQ(text, "? " + long_key + "\n:\n  - 1\n? " + long_key + "m\n:\n  a: b\n? " + long_key + "s\n: x\n" +
                      std::string(1024, 'k') + ": fits\n");
  EXPECT_EQ(parse(text), v);
}

TEST(YamlWrite, PlainTextsThatMarkADocumentAreQuoted) {
  // Read plain (as "  ---" reads), written alone they would start or end a document.
  for (std::string text : {"---", "...", "----", "...x"}) {
    // "----" and "...x" are not markers themselves but are quoted as well, since they begin like
    // one. Dashes further in, as in "a---", need no quotes.
    const std::string written = emit_yaml(YamlValue::plain(text));
    EXPECT_EQ(written, "\"" + text + "\"\n");
    YamlValue back = parse(written);
    ASSERT_TRUE(back.is_scalar()) << text;
    EXPECT_EQ(back.text(), text);
  }
  EXPECT_EQ(emit_yaml(YamlValue::plain("a---")), "a---\n");
}

TEST(YamlWrite, LongKeysInsideFlowMappingsAreExplicit) {
  // A complex key is written in flow form; its own long key is explicit too.
  const std::string long_key(1500, 'k');
  // The outer key is itself a mapping, so it is written after "?" in flow form. Inside the braces
  // the 1500 characters of its own key call for a second "?".
  YamlValue tree = YamlValue::mapping({
      {YamlValue::mapping({{YamlValue::string(long_key), YamlValue()}}), YamlValue::integer(std::uint64_t{3})},
  });
  const std::string text = emit_yaml(tree);
  EXPECT_EQ(text, "? {? " + long_key + ": null}\n: 3\n");
  YamlValue back = parse(text);
  ASSERT_EQ(back.entries().size(), 1u);
  EXPECT_EQ(back.entries()[0].key.entries()[0].key.text(), long_key);
}

TEST(YamlValue, SetReplacesInPlaceOrAppends) {
  // The result is checked through the emitted text, which follows the order of entries, so the
  // place of "a" counts as well as its new value.
  YamlValue m = parse("a: 1\nb: 2\n");
  m.set("a", YamlValue::integer(std::uint64_t{5}));
  m.set("c", YamlValue::integer(std::int64_t{-1}));
  EXPECT_EQ(emit_yaml(m), "a: 5\nb: 2\nc: -1\n");
}

TEST(YamlError, DebugFormAndReport) {
  YamlError e = YamlError::missing_field("num_pe");
  EXPECT_EQ(debug_string(e), "Error(\"missing field `num_pe`\")");
  // The general error takes over the text as its message and carries the YamlError as its payload,
  // so a caller can still get at the typed error.
  Error report = e.to_error();
  EXPECT_EQ(report.message(), "missing field `num_pe`");
  // This has to stop the test on a null pointer, because the next check dereferences it.
  ASSERT_NE(report.payload<YamlError>(), nullptr);
  EXPECT_EQ(*report.payload<YamlError>(), e);
}

}  // namespace
}  // namespace npu::base
