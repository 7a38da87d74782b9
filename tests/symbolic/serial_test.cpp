// The serialized form of SymExpr: writer, reader and the reader's errors.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/serial.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::symbolic {
namespace {

using namespace testing;

// The reading error's text, or the expression's text when it reads.
std::string read(std::string_view json) {
  // Reading has two stages that fail in different ways: text that is not JSON gives the parser's
  // message with a "syntax: " prefix, and JSON of the wrong shape gives the reader's own text. The
  // document stays in scope while its root is read.
  auto doc = base::parse_json(json);
  if (!doc) return "syntax: " + doc.error().message();
  auto e = base::read_json<SymExpr>(doc->root());
  if (!e) return e.error().text();
  return "ok " + text(*e);
}

TEST(SymExprSerial, Writes) {
  EXPECT_EQ(base::to_json(c(-3)), R"({"Const":-3})");
  EXPECT_EQ(base::to_json(v("s0")), R"({"Var":"s0"})");
  // The operator name and the two operands sit under an extra "inner" object, and operands are
  // written in tree order.
  EXPECT_EQ(base::to_json(SymExpr::mul(c(2), v("n"))),
            R"({"BinOp":{"inner":{"op":"Mul","args":[{"Const":2},{"Var":"n"}]}}})");
  // The order of the operands matters here, since the second one is the divisor.
  EXPECT_EQ(base::to_json(SymExpr::div_ceil(v("n"), c(4))),
            R"({"BinOp":{"inner":{"op":"DivCeil","args":[{"Var":"n"},{"Const":4}]}}})");
}

TEST(SymExprSerial, RoundTrips) {
  const SymExpr s0 = v("s0"), s1 = v("s1");
  // The values cover both ends of the 64-bit range, a name whose quote and backslash need
  // escaping, and nested nodes.
  const std::vector<SymExpr> values = {
      c(0), c(std::numeric_limits<std::int64_t>::min()), c(std::numeric_limits<std::int64_t>::max()), v("a\"b\\c"),
      (s0 + c(1)) * (s1 + c(2)), SymExpr::add(SymExpr::div_ceil(s0 * s1, c(8)), c(3)),
      // Structure is kept as it is, simplified or not.
      raw_add(s1, raw_add(s0, s0)),
  };
  for (const SymExpr& e : values) {
    auto back = base::from_json<SymExpr>(base::to_json(e));
    // Stops at the first failure, because *back below may not be used when the reading failed.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, e) << text(e);
  }
}

TEST(SymExprSerial, ReaderAcceptsAndRefuses) {
  // The expected text is either "ok " plus the expression or the full error, as read() builds it.
  struct Case {
    const char* json;
    const char* expected;
  };
  // Integers must be written as such and fit 64 bits, so 3.0, -0 and 2^63 are refused. Unknown
  // keys are skipped, and so are operands after the second, while fewer than two is an error. An
  // operator may be a plain string or an object with a null content. Errors in "op" and "args" are
  // collected together, but inside "args" the first bad operand decides: with 1.5 and {"Var":2},
  // the text names the integer alone.
  const Case cases[] = {
      {R"({"Const":3})", "ok 3"},
      {R"({"Const":-5})", "ok -5"},
      {R"({"Const":9223372036854775807})", "ok 9223372036854775807"},
      {R"({"Const":-9223372036854775808})", "ok -9223372036854775808"},
      {R"({"Const":9223372036854775808})", "invalid value (integer expected)"},
      {R"({"Const":3.0})", "invalid value (integer expected)"},
      {R"({"Const":-0})", "invalid value (integer expected)"},
      {R"({"Const":"3"})", "invalid value (integer expected)"},
      {R"({"Var":"s0"})", "ok s0"},
      {R"({"Var":1})", "invalid value (string expected)"},
      {R"("Const")", "missing enum variant content"},
      {R"("Var")", "missing enum variant content"},
      {R"("BinOp")", "missing enum variant content"},
      {R"("Sub")", "unknown enum variant"},
      {R"({})", "unknown enum variant"},
      {R"({"Other":1})", "unknown enum variant"},
      {R"(7)", "invalid value (enum variant expected)"},
      {R"([{"Const":1}])", "invalid value (enum variant expected)"},
      {R"(null)", "invalid value (enum variant expected)"},
      // The keys are tried as Const, Var, BinOp; the first present decides.
      {R"({"Var":"x","Const":1})", "ok 1"},
      {R"({"BinOp":1,"Var":"x"})", "ok x"},
      {R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"x"},{"Const":1}]}}})", "ok (x + 1)"},
      {R"({"BinOp":{"inner":{"op":{"DivCeil":null},"args":[{"Var":"x"},{"Const":2}]}}})", "ok (x divceil 2)"},
      {R"({"BinOp":{"inner":{"op":"Mul","args":[{"Const":2},{"Var":"x"},{"Const":9}],"extra":1},"x":2}})",
       "ok (2 * x)"},
      {R"({"BinOp":1})", "invalid value (object expected)"},
      {R"({"BinOp":{}})", "field errors (inner: missing field)"},
      {R"({"BinOp":{"inner":3}})", "field errors (inner: invalid value (object expected))"},
      {R"({"BinOp":{"inner":{}}})", "field errors (inner: field errors (op: missing field, args: missing field))"},
      {R"({"BinOp":{"inner":{"op":"Sub","args":[{"Const":1},{"Const":2}]}}})",
       "field errors (inner: field errors (op: unknown enum variant))"},
      {R"({"BinOp":{"inner":{"op":5,"args":[{"Const":1}]}}})",
       "field errors (inner: field errors (op: invalid value (enum variant expected), args: invalid value (an array "
       "of length 2 expected)))"},
      {R"({"BinOp":{"inner":{"op":"Add","args":{"a":1}}}})",
       "field errors (inner: field errors (args: invalid value (an array of length 2 expected)))"},
      {R"({"BinOp":{"inner":{"op":"Add","args":[{"Const":1.5},{"Var":2}]}}})",
       "field errors (inner: field errors (args: invalid value (integer expected)))"},
      {R"({"BinOp":{"inner":{"op":"Add","args":[{"Const":1},{"BinOp":{"inner":{"op":"Mul"}}}]}}})",
       "field errors (inner: field errors (args: field errors (inner: field errors (args: missing field))))"},
  };
  for (const Case& t : cases) EXPECT_EQ(read(t.json), t.expected) << t.json;
}

TEST(SymExprSerial, ReadErrorsBecomeReports) {
  // Unlike read(), from_json joins both stages in one call and turns the reader's field errors
  // into an ordinary message with the same text.
  auto r = base::from_json<SymExpr>(R"({"BinOp":{}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "field errors (inner: missing field)");
}

// Nested as deep as a JSON document may nest, an expression reads; one level
// more is refused by the parser, never by a crash.
TEST(SymExprSerial, DeepDocuments) {
  // Builds x + (x + (... + 1)) as text: each round opens four brackets, namely three objects and
  // the args array, and the closing loop ends the same four.
  auto nested = [](int levels) {
    std::string json;
    for (int i = 0; i < levels; ++i) json += R"({"BinOp":{"inner":{"op":"Add","args":[{"Var":"x"},)";
    json += R"({"Const":1})";
    for (int i = 0; i < levels; ++i) json += "]}}}";
    return json;
  };
  // Four JSON levels per node, one for the innermost constant: 31 nodes.
  auto deepest = base::from_json<SymExpr>(nested(31));
  ASSERT_TRUE(deepest) << deepest.error().message();
  // Each sum adds one to the height and the constant none, so nothing was lost or flattened on the
  // way in.
  EXPECT_EQ(deepest->height(), 31u);
  // 32 nodes need 4 * 32 + 1 = 129 JSON levels, against 125 for the 31 nodes that still read.
  auto too_deep = base::from_json<SymExpr>(nested(32));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().message().find("recursion limit exceeded"), std::string::npos)
      << too_deep.error().message();
}

}  // namespace
}  // namespace npu::symbolic
