/*
 * Fixes the exact debug text of values in the one-line form of debug_string and the multi-line
 * form of debug_string_alt. The sample types get their text either from the field macros, which
 * list names and values, or from their own npu_debug function, which writes to the formatter
 * directly. Both forms descend into nested records, optionals and containers.
 */
#include "npu/base/debug.hpp"

#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "npu/base/fields.hpp"

namespace npu::base {
namespace {

struct Inner {
  std::uint64_t a = 0;
  std::optional<std::int64_t> b;
  NPU_FIELDS(Inner, a, b)
};

struct Outer {
  std::string name;
  std::vector<Inner> items;
  std::vector<int> empty;
  NPU_FIELDS(Outer, name, items, empty)
};

struct TensorIndex {
  std::uint32_t value = 0;
  // The newtype form drops the field's name: TensorIndex(3), not TensorIndex { value: 3 }.
  NPU_NEWTYPE_FIELDS(TensorIndex, value)
};

struct Empty {
  // A name with an empty field tuple prints as the bare name, without braces, in both forms.
  NPU_RECORD_NAME(Empty)
  static constexpr auto npu_fields() { return std::tuple<>(); }
};

// A type whose debug form is its own text.
struct Shape {
  int n = 0;
  friend void npu_debug(DebugFormatter& f, const Shape& s) { f.write(fmt::format("[{}]", s.n)); }
};

TEST(Debug, OneLineForms) {
  EXPECT_EQ(debug_string(Inner{1, std::nullopt}), "Inner { a: 1, b: None }");
  EXPECT_EQ(debug_string(Inner{1, -2}), "Inner { a: 1, b: Some(-2) }");
  EXPECT_EQ(debug_string(TensorIndex{3}), "TensorIndex(3)");
  EXPECT_EQ(debug_string(std::optional<int>(2)), "Some(2)");
  EXPECT_EQ(debug_string(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug_string(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_string(Empty{}), "Empty");
  EXPECT_EQ(debug_string(std::pair<int, std::string>{1, "x"}), "(1, \"x\")");
  // Ordered containers print in key order, so {3, 1} comes out as {1, 3} whatever the insertion
  // order.
  EXPECT_EQ(debug_string(std::map<int, bool>{{1, true}, {2, false}}), "{1: true, 2: false}");
  EXPECT_EQ(debug_string(std::set<int>{3, 1}), "{1, 3}");
  // The ".0" is kept so that a whole floating-point value does not read as an integer.
  EXPECT_EQ(debug_string(2.0), "2.0");
  EXPECT_EQ(debug_string(Shape{4}), "[4]");
  EXPECT_EQ(debug_string(Outer{"o", {Inner{1, 2}}, {}}),
            "Outer { name: \"o\", items: [Inner { a: 1, b: Some(2) }], empty: [] }");
}

TEST(Debug, StringsAreQuotedAndEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"it's", "\"it's\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},  // printable non-ASCII stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_string(in), out);
}

TEST(Debug, AlternateForm) {
  Outer o{"o", {Inner{1, std::nullopt}, Inner{2, 3}}, {}};
  // Each level indents by four spaces and ends its items with a comma. Some(...) opens a level of
  // its own, while None and the empty vector stay on one line.
  EXPECT_EQ(debug_string_alt(o),
            "Outer {\n"
            "    name: \"o\",\n"
            "    items: [\n"
            "        Inner {\n"
            "            a: 1,\n"
            "            b: None,\n"
            "        },\n"
            "        Inner {\n"
            "            a: 2,\n"
            "            b: Some(\n"
            "                3,\n"
            "            ),\n"
            "        },\n"
            "    ],\n"
            "    empty: [],\n"
            "}");
  EXPECT_EQ(debug_string_alt(TensorIndex{3}), "TensorIndex(\n    3,\n)");
  EXPECT_EQ(debug_string_alt(std::map<int, int>{{1, 2}}), "{\n    1: 2,\n}");
  EXPECT_EQ(debug_string_alt(Empty{}), "Empty");
}

// Writes two lines in a single call and knows nothing of the indentation around it.
struct Lines {
  friend void npu_debug(DebugFormatter& f, const Lines&) { f.write("a\nb"); }
};

TEST(Debug, AlternateFormIndentsMultiLineCustomTexts) {
  // The formatter has to indent after newlines inside a written text too: without that, "b" would
  // start at column zero. The comma follows the last line only.
  EXPECT_EQ(debug_string_alt(std::vector<Lines>{Lines{}}), "[\n    a\n    b,\n]");
}

}  // namespace
}  // namespace npu::base
