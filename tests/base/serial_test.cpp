/*
 * Pins down how values become JSON and debug text and how they are read back, including the exact
 * wording of read errors. The sample types declare their fields or variants once, through macros,
 * a Union base or an npu_fields tuple, and that declaration drives to_json, debug_string,
 * from_json and read_json_into. For reading in place, parse_json makes a document and the reader
 * starts at its root. Records collect the failures of their fields, while lists stop at the first
 * bad element. Error texts are compared whole, so changing a word in a reader breaks these tests.
 */
#include "npu/base/serial.hpp"

#include <limits>
#include <string>

#include "npu/base/index_map.hpp"

#include <gtest/gtest.h>

#include "npu/testing/serial.hpp"

namespace npu::base {
namespace {

NPU_ENUM(BufferKind, std::uint8_t, Dram, Spm, Sram)

struct Label {
  std::string inner;
  NPU_FIELDS(Label, inner)
  bool operator==(const Label&) const = default;
};

struct LabelStride {
  Label label;
  std::uint64_t stride = 0;
  NPU_FIELDS(LabelStride, label, stride)
  bool operator==(const LabelStride&) const = default;
};

// Each variant has its own JSON shape: a Unit is the bare string "None", a Newtype is
// {"Const":-2}, and a record is wrapped in its type name, as in {"LabelStride":{...}}. The order
// of the list matters when an object names several variants, so reordering it changes what such
// input reads as.
struct Tag : Union<Unit<"None">, Newtype<"Const", std::int64_t>, LabelStride> {
  using Union::Union;
};

// A newtype has no object of its own in JSON: Index{3} is written as 3. The type name shows up in
// the debug form, Index(3).
struct Index {
  std::uint32_t value = 0;
  NPU_NEWTYPE_FIELDS(Index, value)
  bool operator==(const Index&) const = default;
};

struct Holder {
  Tag tag;
  std::optional<Index> index;
  std::vector<BufferKind> kinds;
  BufferKind kind = BufferKind::Sram;
  NPU_RECORD_NAME(Holder)
  static constexpr auto npu_fields() {
    using S = Holder;
    // The field list is written out by hand because kind carries a default, which is used when its
    // key is absent. An optional without a default is different: index accepts null, but leaving
    // its key out is a missing field.
    return std::make_tuple(field("tag", &S::tag), field("index", &S::index), field("kinds", &S::kinds),
                           field("kind", &S::kind).defaulted([] { return BufferKind::Sram; }));
  }
  bool operator==(const Holder&) const = default;
};

TEST(Serial, WritesRecordsUnionsEnumsAndNewtypes) {
  Holder h{Tag(LabelStride{Label{"W"}, 4}), Index{3}, {BufferKind::Dram, BufferKind::Spm}, BufferKind::Spm};
  EXPECT_EQ(to_json(h),
            R"({"tag":{"LabelStride":{"label":{"inner":"W"},"stride":4}},"index":3,"kinds":["Dram","Spm"],"kind":"Spm"})");
  // An empty optional is written as null, not left out, which matches the reader's demand that the
  // index key be present.
  Holder n{Tag(Unit<"None">{}), std::nullopt, {}, BufferKind::Dram};
  EXPECT_EQ(to_json(n), R"({"tag":"None","index":null,"kinds":[],"kind":"Dram"})");
  EXPECT_EQ(to_json(Tag(Newtype<"Const", std::int64_t>{-2})), R"({"Const":-2})");
}

TEST(Serial, DebugFormsFollowTheDeclarations) {
  Holder h{Tag(LabelStride{Label{"W"}, 4}), Index{3}, {BufferKind::Dram}, BufferKind::Spm};
  EXPECT_EQ(debug_string(h),
            R"(Holder { tag: LabelStride { label: Label { inner: "W" }, stride: 4 }, index: Some(Index(3)), kinds: [Dram], kind: Spm })");
  EXPECT_EQ(debug_string(Tag(Newtype<"Const", std::int64_t>{-2})), "Const(-2)");
  EXPECT_EQ(debug_string(Tag(Unit<"None">{})), "None");
}

using npu::testing::read_error;

struct Axes {
  std::vector<std::uint64_t> axes;
  NPU_FIELDS(Axes, axes)
  bool operator==(const Axes&) const = default;
};
struct Nested {
  Axes inner;
  std::uint32_t count = 0;
  NPU_FIELDS(Nested, inner, count)
  bool operator==(const Nested&) const = default;
};

TEST(Serial, ReadErrorTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Failures in both fields are reported, but a list gives up at its first bad element: in
  // [1,2.5,-1] the 2.5 yields "conversion not supported" and the -1 goes unreported. The text also
  // depends on the size of a number: 4294967296 is 2^32, an integer too large for the 32-bit
  // count, hence out of bounds, while 18446744073709551616 is 2^64, beyond 64-bit integers, and
  // counts as a failed conversion, as -0 does.
  const Case nested[] = {
      {R"({"inner":{"axes":3},"count":1})", "field errors (inner: field errors (axes: invalid value (array expected)))"},
      {R"({"inner":{},"count":-1})", "field errors (inner: field errors (axes: missing field), count: value is out of bounds)"},
      {R"({"inner":{"axes":[1,2.5,-1]},"count":4294967296})",
       "field errors (inner: field errors (axes: conversion not supported), count: value is out of bounds)"},
      {R"({"inner":{"axes":[-0]},"count":0})", "field errors (inner: field errors (axes: conversion not supported))"},
      {R"({"inner":{"axes":[18446744073709551616]},"count":0})",
       "field errors (inner: field errors (axes: conversion not supported))"},
      {R"([])", "invalid value (object expected)"},
      {R"({"inner":{"axes":["x"]},"count":true})",
       "field errors (inner: field errors (axes: invalid value (unsigned integer expected)), count: invalid value (unsigned integer expected))"},
  };
  for (const auto& c : nested) EXPECT_EQ(read_error<Nested>(c.json), c.error) << c.json;

  // A bare string is enough for the variant without content; "Const" and "LabelStride" are known
  // names that lack their content, unlike "Nothing". A failure inside a variant keeps its own text
  // with no mention of the variant.
  const Case tags[] = {
      {"7", "invalid value (enum variant expected)"},
      {R"("LabelStride")", "missing enum variant content"},
      {R"("Const")", "missing enum variant content"},
      {R"("Nothing")", "unknown enum variant"},
      {R"({"Other":1})", "unknown enum variant"},
      {R"({"LabelStride":[]})", "invalid value (object expected)"},
      {R"({"LabelStride":{"label":{"inner":"W"}}})", "field errors (stride: missing field)"},
      {R"({"Const":"x"})", "invalid value (integer expected)"},
      {R"({"Const":9223372036854775808})", "value is out of bounds"},
  };
  for (const auto& c : tags) EXPECT_EQ(read_error<Tag>(c.json), c.error) << c.json;

  EXPECT_EQ(read_error<BufferKind>(R"("Hbm")"), "unknown enum variant");
  EXPECT_EQ(read_error<BufferKind>("1"), "invalid value (enum variant expected)");
  EXPECT_EQ(read_error<std::int64_t>("9223372036854775808"), "value is out of bounds");
  EXPECT_EQ(read_error<std::uint64_t>("-1"), "value is out of bounds");
  EXPECT_EQ(read_error<std::uint64_t>("3.0"), "conversion not supported");
  // JsonWriter turns NaN into null, so a NaN does not survive being written and read back as a
  // double.
  EXPECT_EQ(read_error<double>("null"), "invalid value (number expected)");
  EXPECT_EQ(read_error<bool>("1"), "invalid value (bool expected)");
  EXPECT_EQ(read_error<std::string>("1"), "invalid value (string expected)");
}

TEST(Serial, ReadingAcceptsWhatTheRulesAccept) {
  // Unknown keys are ignored at every level; null reads as an absent optional;
  // a defaulted field takes its default; a unit variant also reads from an
  // object key; the first variant in declaration order decides.
  auto h = from_json<Holder>(
      R"({"extra":1,"tag":{"Other":0,"LabelStride":{"label":{"inner":"H","x":0},"stride":2}},"index":null,"kinds":[]})");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, (Holder{Tag(LabelStride{Label{"H"}, 2}), std::nullopt, {}, BufferKind::Sram}));
  EXPECT_EQ(from_json<Tag>(R"({"Const":5,"None":1})").value(), Tag(Unit<"None">{}));
  EXPECT_EQ(from_json<BufferKind>(R"({"Spm":null})").value(), BufferKind::Spm);
  // kind is absent here too, but its default keeps it out of the error.
  EXPECT_EQ(read_error<Holder>(R"({"tag":"None","kinds":[]})"), "field errors (index: missing field)");
  EXPECT_EQ(from_json<std::int64_t>("-5").value(), -5);
  EXPECT_EQ(from_json<std::int64_t>("9223372036854775807").value(), 9223372036854775807);
  EXPECT_EQ(from_json<std::uint64_t>("18446744073709551615").value(), 18446744073709551615ull);
  // 1e39 lies above the largest float, about 3.4e38, and becomes infinity instead of an error.
  EXPECT_EQ(from_json<float>("1e39").value(), std::numeric_limits<float>::infinity());
}

TEST(Serial, RecordsFindTheirFieldsWhateverTheKeyOrder) {
  // The keys in declaration order, in another order, repeated (the later is
  // read, also when there are as many keys as fields), and among others.
  const std::pair<std::string, LabelStride> read[] = {
      {R"({"label":{"inner":"a"},"stride":1})", {Label{"a"}, 1}},
      {R"({"stride":2,"label":{"inner":"b"}})", {Label{"b"}, 2}},
      {R"({"label":{"inner":"a"},"stride":1,"stride":4})", {Label{"a"}, 4}},
      {R"({"stride":1,"label":{"inner":"a"},"label":{"inner":"z"}})", {Label{"z"}, 1}},
      {R"({"x":0,"stride":5,"y":[],"label":{"inner":"c","inner":"d"}})", {Label{"d"}, 5}},
  };
  for (const auto& [json, value] : read) EXPECT_EQ(from_json<LabelStride>(json).value(), value) << json;
  // Counting keys is not enough to know that a record is complete: two label keys equal the number
  // of fields, yet stride is missing. The later of two equal keys is the one judged, so a good
  // stride followed by "x" fails, and labels does not match label.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"label":{"inner":"a"},"label":{"inner":"c"}})", "field errors (stride: missing field)"},
      {R"({"stride":1,"stride":"x"})", "field errors (label: missing field, stride: invalid value (unsigned integer expected))"},
      {R"({"labels":{"inner":"a"},"stride":1})", "field errors (label: missing field)"},
      {R"({})", "field errors (label: missing field, stride: missing field)"},
  };
  for (const auto& [json, error] : refused) EXPECT_EQ(read_error<LabelStride>(json), error) << json;
}

// A 64-bit newtype, to show that a list of wrapped integers follows the same rules as a list of
// plain ones.
struct Slot64 {
  std::uint64_t value = 0;
  NPU_NEWTYPE_FIELDS(Slot64, value)
  bool operator==(const Slot64&) const = default;
};

TEST(Serial, IntegerListsTakeTheGenericReadersRules) {
  using Signed = std::vector<std::int64_t>;
  using Slots = std::vector<Slot64>;
  // The smallest value is spelled -9223372036854775807 - 1 because 9223372036854775808 does not
  // fit a signed 64-bit literal, and the minus applies only afterwards.
  EXPECT_EQ(from_json<Signed>("[0,-1,9223372036854775807,-9223372036854775808]").value(),
            (Signed{0, -1, 9223372036854775807, -9223372036854775807 - 1}));
  EXPECT_EQ(from_json<Slots>("[3,0,18446744073709551615]").value(), (Slots{{3}, {0}, {18446744073709551615ull}}));
  EXPECT_EQ(from_json<std::vector<std::uint64_t>>("[]").value(), std::vector<std::uint64_t>{});
  const std::pair<std::string, std::string> signed_errors[] = {
      {"[1,9223372036854775808]", "value is out of bounds"},
      {"[1,2.0]", "conversion not supported"},
      {"[-0]", "conversion not supported"},
      {R"([1,"x"])", "invalid value (integer expected)"},
      {"{}", "invalid value (array expected)"},
  };
  for (const auto& [json, error] : signed_errors) EXPECT_EQ(read_error<Signed>(json), error) << json;
  const std::pair<std::string, std::string> slot_errors[] = {
      {"[1,-1]", "value is out of bounds"},
      {"[18446744073709551616]", "conversion not supported"},
      {"[null]", "invalid value (unsigned integer expected)"},
      {"3", "invalid value (array expected)"},
  };
  for (const auto& [json, error] : slot_errors) EXPECT_EQ(read_error<Slots>(json), error) << json;
}

// Has a member of each kind that reading in place must replace: record, box, list, map and union.
// There is no operator==, so the tests compare bags through their JSON.
struct Bag {
  Label label;
  Box<LabelStride> boxed;
  std::vector<std::uint64_t> sizes;
  IndexMap<std::uint64_t, Label> by_key;
  Tag tag;
  NPU_FIELDS(Bag, label, boxed, sizes, by_key, tag)
};

// A bag whose every part differs from what the texts below hold.
Bag filled_bag() {
  // The old content is chosen to show through if a reader leaves some behind: four sizes where the
  // texts hold at most three, and a map with keys 5 and 8, of which the first text names just 5.
  Bag b{Label{"old label, longer than a short string"}, Box<LabelStride>(LabelStride{Label{"old"}, 9}), {7, 7, 7, 7}, {},
        Tag(LabelStride{Label{"old tag"}, 1})};
  b.by_key.insert_or_assign(5, Label{"old five"});
  b.by_key.insert_or_assign(8, Label{"old eight"});
  return b;
}

TEST(Serial, ReadingIntoAValueGivesWhatReadingGives) {
  // Into a value holding other content: each field, list element, map entry
  // and variant is replaced; a repeated key keeps its first place.
  const std::string texts[] = {
      R"({"label":{"inner":"a"},"boxed":{"label":{"inner":"b"},"stride":2},"sizes":[1,2,3],)"
      R"("by_key":{"5":{"inner":"x"},"2":{"inner":"y"},"5":{"inner":"z"}},"tag":"None"})",
      R"({"tag":{"Const":-3},"by_key":{},"sizes":[],"boxed":{"stride":0,"label":{"inner":""}},"label":{"inner":""}})",
      R"({"label":{"inner":"c"},"boxed":{"label":{"inner":"d"},"stride":3},"sizes":[18446744073709551615],)"
      R"("by_key":{"8":{"inner":"e"}},"tag":{"LabelStride":{"label":{"inner":"f"},"stride":4}}})",
  };
  for (const auto& text : texts) {
    auto doc = parse_json(text);
    ASSERT_TRUE(doc);
    // The ordinary reader supplies the expected value from the same root, so the two readers are
    // held to each other and not to a list kept by hand. For the first text by_key must come out
    // as 5: z, 2: y, with the old key 8 gone.
    auto expected = read_json<Bag>(doc->root());
    ASSERT_TRUE(expected) << text;
    Bag into = filled_bag();
    ASSERT_TRUE(read_json_into(doc->root(), into)) << text;
    EXPECT_EQ(to_json(into), to_json(*expected)) << text;
  }
  // An absent defaulted field takes its default, null empties an optional.
  Holder h{Tag(Newtype<"Const", std::int64_t>{5}), Index{3}, {BufferKind::Dram}, BufferKind::Spm};
  auto doc = parse_json(R"({"tag":"None","index":null,"kinds":[]})");
  ASSERT_TRUE(doc && read_json_into(doc->root(), h));
  EXPECT_EQ(h, (Holder{Tag(Unit<"None">{}), std::nullopt, {}, BufferKind::Sram}));
  // Failures carry the texts of the other reader.
  const std::string refused[] = {
      R"([])",
      R"({"label":{"inner":1},"boxed":{},"sizes":[1,-1],"by_key":{"x":{}},"tag":"Const"})",
      R"({"label":{"inner":"a"},"boxed":{"label":{"inner":"b"},"stride":2},"sizes":[],"by_key":{"1":{"inner":2}},"tag":{"Other":1}})",
  };
  for (const auto& text : refused) {
    auto refused_doc = parse_json(text);
    ASSERT_TRUE(refused_doc);
    Bag into = filled_bag();
    auto r = read_json_into(refused_doc->root(), into);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), read_error<Bag>(text)) << text;
  }
}

TEST(Serial, RoundTripsKeepEveryField) {
  // The values sit at the edges: a newline and quotes that need escaping, 2^64 - 1, 2^32 - 1 for
  // Index and the smallest signed 64-bit value.
  const Holder values[] = {
      {Tag(LabelStride{Label{"W\n\"q\""}, 18446744073709551615ull}), Index{4294967295u}, {BufferKind::Sram}, BufferKind::Dram},
      {Tag(Newtype<"Const", std::int64_t>{-9223372036854775807 - 1}), std::nullopt, {}, BufferKind::Spm},
  };
  for (const auto& v : values) {
    auto back = from_json<Holder>(to_json(v));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v);
  }
}

TEST(Serial, ListsAndPairsReportTheFirstFailureUnchanged) {
  using Pair = std::pair<std::uint64_t, std::string>;
  EXPECT_EQ(read_error<std::vector<std::uint64_t>>("[1,-1,2.5]"), "value is out of bounds");
  EXPECT_EQ(read_error<Pair>("[1]"), "invalid value (an array of length 2 expected)");
  EXPECT_EQ(read_error<Pair>(R"({"a":1})"), "invalid value (an array of length 2 expected)");
  // The fixed length is a minimum: further elements are ignored, here true, while one too few is
  // an error.
  EXPECT_EQ(from_json<Pair>(R"([1,"x",true])").value(), Pair(1, "x"));
  using Four = std::array<std::uint16_t, 4>;
  EXPECT_EQ(from_json<Four>("[1,2,3,4,5]").value(), (Four{1, 2, 3, 4}));
  EXPECT_EQ(read_error<Four>("[1,2,3]"), "invalid value (an array of length 4 expected)");
  EXPECT_EQ(read_error<Four>("[1,2,65536,4]"), "value is out of bounds");
  EXPECT_EQ(to_json(Four{1, 2, 3, 4}), "[1,2,3,4]");
}

// Gives the list readers and writers what they use here: insert_or_assign to take entries, begin
// and end to hand them out. A repeated key is overwritten in place, so "a",1 then "b",2 then "a",3
// ends as a: 3, b: 2 in that order. Each insertion scans the entries from the front.
struct OrderedMap {
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  void insert_or_assign(std::string k, std::uint64_t v) {
    for (auto& e : entries) {
      if (e.first == k) {
        e.second = v;
        return;
      }
    }
    entries.emplace_back(std::move(k), v);
  }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
};

ReadResult<OrderedMap> read_pairs(std::string_view json, SerialDocument& doc) {
  // The document is stored with the caller, so it outlives this call; the next call with the same
  // doc replaces it.
  doc = parse_json(json).value();
  return read_pair_list<OrderedMap>(doc.root(), read_string, read_u64);
}

ReadResult<OrderedMap> read_key_values(std::string_view json, SerialDocument& doc) {
  doc = parse_json(json).value();
  return read_key_value_list<OrderedMap>(doc.root(), read_string, read_u64);
}

TEST(Serial, PairListsAndKeyValueLists) {
  SerialDocument doc;
  auto m = read_pairs(R"([["a",1],["b",2,"ignored"],["a",3]])", doc);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entries, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(read_pairs(R"([["a"]])", doc).error().text(), "invalid value (an array of length 2 expected)");
  EXPECT_EQ(read_pairs(R"({})", doc).error().text(), "invalid value (array expected)");
  EXPECT_EQ(read_pairs(R"([["a",-1]])", doc).error().text(), "value is out of bounds");

  auto kv = read_key_values(R"([{"key":"x","value":1},{"value":2,"key":"y"},{"key":"x","value":5}])", doc);
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->entries, (std::vector<std::pair<std::string, std::uint64_t>>{{"x", 5}, {"y", 2}}));
  EXPECT_EQ(read_key_values(R"([{"key":"x"}])", doc).error().text(), "missing field");
  EXPECT_EQ(read_key_values(R"([["x",1]])", doc).error().text(), "invalid value (key value pair expected)");

  JsonWriter w;
  write_pair_list(w, kv.value(), [](JsonWriter& w, const std::string& k) { w.string_value(k); },
                  [](JsonWriter& w, std::uint64_t v) { w.unsigned_value(v); });
  EXPECT_EQ(w.text(), R"([["x",5],["y",2]])");
  JsonWriter kw;
  write_key_value_list(kw, kv.value(), [](JsonWriter& w, const std::string& k) { w.string_value(k); },
                       [](JsonWriter& w, std::uint64_t v) { w.unsigned_value(v); });
  EXPECT_EQ(kw.text(), R"([{"key":"x","value":5},{"key":"y","value":2}])");
}

TEST(Serial, ReadErrorIsTheReportPayload) {
  auto r = from_json<Nested>("{}");
  ASSERT_FALSE(r);
  // Code that needs the failing fields can take the typed ReadError from the report instead of
  // parsing its text.
  const auto* e = r.error().payload<ReadError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), ReadError::Kind::FieldFailures);
  ASSERT_EQ(e->fields().size(), 2u);
  EXPECT_EQ(e->fields()[0].first, "inner");
  EXPECT_EQ(ReadError::element_failures({{0, ReadError::field_absent()}, {3, ReadError::message("bad")}}).text(),
            "field errors (0: missing field, 3: bad)");
}

TEST(Serial, JsonWriterEscapesAndNumbers) {
  JsonWriter w;
  w.begin_object();
  w.key("s");
  w.string_value("a\"b\\c\n\t\x01\x1f\x7f\xc3\xa9");
  w.key("f");
  w.float_value(1.0);
  w.key("nan");
  w.float_value(std::numeric_limits<double>::quiet_NaN());
  w.key("b");
  // The bytes stand on each side of a change in digit count: 9 and 10, 99 and 100.
  w.byte_array(std::vector<std::uint8_t>{0, 9, 10, 99, 100, 255});
  w.key("e");
  w.byte_array(std::vector<std::uint8_t>{});
  w.key("i");
  w.signed_value(-9223372036854775807 - 1);
  w.end_object();
  EXPECT_EQ(w.text(), "{\"s\":\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f\xc3\xa9\",\"f\":1.0,\"nan\":null,"
                      "\"b\":[0,9,10,99,100,255],\"e\":[],\"i\":-9223372036854775808}");
}

}  // namespace
}  // namespace npu::base
