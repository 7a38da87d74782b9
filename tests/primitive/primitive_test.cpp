/*
 * Checks primitive operators from several sides: reading and writing JSON, printing text, and
 * working out output shapes and element types. The tests walk tables of operators and compare what
 * the library returns, or its error text, with the value in the row. Shape rules are covered twice
 * through the same infer_output_shape name, once on 64-bit sizes and once on SymExpr sizes. No
 * mutable state is shared, so the tests can run in any order. Error messages are matched in full,
 * so rewording one in the library means changing its row here.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/primitive/primitive.hpp"
#include "npu/primitive/testing/primitive_ops_fixture.hpp"
#include "npu/testing/serial.hpp"

namespace npu::primitive {
namespace {

using element::ElementKind;
using element::ElementType;
using symbolic::SymExpr;

// -- Stored form ---------------------------------------------------------------

TEST(PrimitiveJson, ReaderCases) {
  struct Case {
    std::string text;
    std::string expected;  // the debug form read, or the reader's error
  };
  // A kind with fields needs content, so the bare string "Gather" fails while "Sqrt" reads. If an
  // object names two kinds the last one wins: Sub then Add gives Add, and op_kind with Min then
  // Max gives Max. Noop accepts the content 5 and drops it. An optional field may be null but must
  // be present, so Slice without end is an error. Failures in several fields are joined in one
  // message, as for Stride with axis -1 and step 1.5. 9223372036854775808 is one more than a
  // signed 64-bit step can hold.
  const Case cases[] = {
      {R"("Gather")", "missing enum variant content"},
      {R"("Reshape")", "missing enum variant content"},
      {R"("SymSlice")", "missing enum variant content"},
      {R"("Sqrt")", "Sqrt"},
      {R"("Where")", "Where"},
      {R"("noop")", "unknown enum variant"},
      {R"({"Sub":null,"Add":null})", "Add"},
      {R"({"Noop":5})", "Noop"},
      {R"({"Nothing":{}})", "unknown enum variant"},
      {R"({"Slice":{"axis":0,"start":null}})", "field errors (end: missing field)"},
      {R"({"Slice":{"axis":0,"start":null,"end":null}})", "Slice { axis: 0, start: None, end: None }"},
      {R"({"Stride":{"axis":-1,"step":1.5}})", "field errors (axis: value is out of bounds, step: conversion not supported)"},
      {R"({"Stride":{"axis":0,"step":9223372036854775808}})", "field errors (step: value is out of bounds)"},
      {R"({"Concat":[1]})", "invalid value (object expected)"},
      {"7", "invalid value (enum variant expected)"},
      {R"({"Reduce":{"axes":[0],"op_kind":"Sum"}})", "field errors (op_kind: unknown enum variant)"},
      {R"({"Reduce":{"axes":[0,-1],"op_kind":{"Min":1,"Max":0}}})", "field errors (axes: value is out of bounds)"},
      {R"({"Reduce":{"axes":[0],"op_kind":{"Min":1,"Max":0}}})", "Reduce { axes: [0], op_kind: Max }"},
      {R"({"Permute":{"permutation":3}})", "field errors (permutation: invalid value (array expected))"},
      {R"({"Reshape":{"sizes":[2,"x"]}})", "field errors (sizes: invalid value (integer expected))"},
  };
  for (const auto& c : cases) {
    auto r = npu::testing::read<PrimitiveOperator>(c.text);
    // One comparison covers both outcomes: a text that should fail but reads yields a debug form,
    // which then differs from the expected error, and the other way round.
    EXPECT_EQ(r ? base::debug_string(*r) : r.error().text(), c.expected) << c.text;
  }
}

TEST(PrimitiveJson, EveryKindRoundTripsInItsCompactForm) {
  for (bool optionals : {true, false}) {
    const auto all = primitive_fixture(optionals);
    // Stops before the loop if the fixture's size differs from the number of kinds, because a kind
    // left out would otherwise go untested without notice.
    ASSERT_EQ(all.size(), kPrimitiveKindCount);
    for (const auto& op : all) {
      const std::string text = base::to_json(op);
      auto back = npu::testing::read<PrimitiveOperator>(text);
      // This has to be an ASSERT because the next check dereferences back. The error() call in the
      // message is evaluated only on failure, since gtest streams the message in the failing
      // branch alone.
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
      EXPECT_EQ(*back, op) << text;
    }
  }
  // A round trip would still pass if writer and reader changed together, so these rows fix the
  // exact text. Empty optionals are written as null rather than dropped, which matters because the
  // reader rejects a Slice whose end field is absent.
  const std::pair<PrimitiveOperator, std::string> forms[] = {
      {ops::FpToFxp{}, R"("FpToFxp")"},
      {ops::Concat{1}, R"({"Concat":{"axis":1}})"},
      {ops::Gather{0, std::nullopt}, R"({"Gather":{"axis":0,"sparsity":null}})"},
      {ops::Pad{1, 2, 3, element::PadValue(element::PadValue::Zero{})},
       R"({"Pad":{"axis":1,"left":2,"right":3,"value":"Zero"}})"},
      {ops::Reduce{{0, 2}, PrimitiveBinaryOp::Max}, R"({"Reduce":{"axes":[0,2],"op_kind":"Max"}})"},
      {ops::Slice{0, std::nullopt, -1}, R"({"Slice":{"axis":0,"start":null,"end":-1}})"},
      {ops::SymTile{1, SymExpr::var("s0")}, R"({"SymTile":{"axis":1,"size":{"Var":"s0"}}})"},
  };
  for (const auto& [op, text] : forms) EXPECT_EQ(base::to_json(op), text);
}

// -- Text form -------------------------------------------------------------------

TEST(PrimitiveText, Forms) {
  // Matched to the character, line breaks and spacing included. Reshape and SymReshape print their
  // name without the sizes. Optionals show as None or Some(...), a Custom pad value prints in hex,
  // so 255 becomes 0xff, and a sum built as s0 + 1 prints its constant first, as (1 + s0).
  const std::pair<PrimitiveOperator, std::string> cases[] = {
      {ops::Pad{1, 2, 3, element::PadValue(element::PadValue::Zero{})}, "Pad(Zero)\n axis: 1 (left:(2) + right(3))"},
      {ops::Reduce{{0, 2}, PrimitiveBinaryOp::Max}, "Reduce with Max\n[0, 2]"},
      {ops::Gather{0, std::nullopt}, "Gather\n axis: 0, sparsity : None"},
      {ops::Reshape{{2, -1}}, "Reshape"},
      {ops::SymReshape{{SymExpr::var("s0")}}, "SymReshape"},
      {ops::Sqrt{}, "Sqrt"},
      {ops::Permute{{}}, "Permute\n[]"},
      {ops::Stride{0, -3}, "Stride\n axis: 0, step: -3"},
      {ops::Slice{0, std::nullopt, -1}, "Slice\n axis: 0, start: None, end: Some(-1)"},
      {ops::SymSlice{2, SymExpr::constant(3), std::nullopt}, "SymSlice\n axis: 2, start: Some(Const(3)), end: None"},
      {ops::SymTile{1, SymExpr::add(SymExpr::var("s0"), SymExpr::constant(1))}, "SymTile\n axis: 1, size: (1 + s0)"},
      {ops::Pad{0, 0, 0, element::PadValue(element::PadValue::Custom{255})}, "Pad(Custom(0xff))\n axis: 0 (left:(0) + right(0))"},
      {ops::Gather{1, shape::Sparsity{0, 1, 0, 4, shape::SparseRatio{0.5F, 0.0F, false}}},
       "Gather\n axis: 1, sparsity : Some(Sparsity { dummy_index: 0, sparse_axis: 1, batch_axis: 0, total_batches: 4, "
       "sparse_ratio: SparseRatio { mean: 0.5, sigma: 0.0, sorted: false } })"},
  };
  for (const auto& [op, text] : cases) EXPECT_EQ(base::display_string(op), text);
}

// -- Shape rules -------------------------------------------------------------------

using Sizes = std::vector<std::uint64_t>;
using StaticExpect = std::variant<Sizes, std::string>;

// Largest unsigned size, used to reach the overflow checks: concatenating kMax and 1, or
// multiplying kMax by 2 for a Reshape volume, no longer fits 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Its magnitude, 2^63, does not fit a signed 64-bit integer, so a Stride rule that simply negated
// the step would overflow. The expected size for an axis of 10 is 1.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The axis limit depends on the operator. Pad and Concat need an axis below the rank, while Gather
// and Tile also take one equal to the rank and then append: Tile{2, 3} on {4, 5} gives {4, 5, 3}.
// Add returns the sizes of its first input, here {2, 3}, whatever the second one holds.
TEST(PrimitiveRules, StaticSizes) {
  struct Case {
    PrimitiveOperator op;
    std::vector<Sizes> inputs;
    // The alternative held decides the check: Sizes means the call must succeed with these sizes,
    // a string means it must fail with this message.
    StaticExpect expect;
  };
  // Reshape fills -1 with the input volume divided by the positive sizes: 24 / 4 = 6, and two -1
  // entries beside a 2 both get 12. Slice counts negative bounds from the end and clamps: on size
  // 10, start -3 becomes 7 and leaves 3, while start 12 leaves 0. Slide gives size - window + 1
  // positions, 10 - 3 + 1 = 8, so window 11 gives 0 and 12 is refused. Stride divides by the
  // step's magnitude and rounds up, so 3 and -3 both turn 10 into 4.
  const Case cases[] = {
      {ops::Add{}, {{2, 3}, {1}}, Sizes{2, 3}},
      {ops::Concat{0}, {{2, 3}, {4, 3}}, Sizes{6, 3}},
      {ops::Concat{1}, {{2, 3}, {2, 5}}, Sizes{2, 8}},
      {ops::Concat{1}, {{2, 3}, {2}}, "axis 1 is out of range for rank 1"},
      {ops::Concat{0}, {{kMax}, {1}}, "Concat size sum overflows 64 bits"},
      {ops::Gather{1, std::nullopt}, {{5, 6, 7}, {2, 3}}, Sizes{5, 2, 3, 7}},
      {ops::Gather{0, std::nullopt}, {{5, 6, 7}, {2, 3}}, Sizes{2, 3, 6, 7}},
      {ops::Gather{3, std::nullopt}, {{5, 6, 7}, {2, 3}}, Sizes{5, 6, 7, 2, 3}},
      {ops::Gather{256, std::nullopt}, {{5}, {2}}, "axis 256 cannot name an axis (at most 255)"},
      {ops::Gather{0, std::nullopt}, {{5}}, "primitive operator needs 2 inputs, got 1"},
      {ops::GatherElements{0}, {{5, 6}, {2, 6}}, Sizes{2, 6}},
      {ops::Pad{1, 1, 2, {}}, {{4, 4}}, Sizes{4, 7}},
      {ops::Pad{0, kMax, 0, {}}, {{4}}, "Pad size overflows 64 bits"},
      {ops::Pad{2, 1, 1, {}}, {{4, 4}}, "axis 2 is out of range for rank 2"},
      {ops::Permute{{2, 0, 1}}, {{2, 3, 4}}, Sizes{4, 2, 3}},
      {ops::Permute{{0, 3, 1}}, {{2, 3, 4}}, "permutation [0, 3, 1] does not fit rank 3"},
      {ops::Permute{{0, 1}}, {{2, 3, 4}}, "permutation [0, 1] does not fit rank 3"},
      {ops::Reduce{{2, 0}, PrimitiveBinaryOp::Add}, {{2, 3, 4}}, Sizes{3}},
      {ops::Reduce{{}, PrimitiveBinaryOp::Add}, {{2, 3, 4}}, Sizes{2, 3, 4}},
      {ops::Reduce{{3}, PrimitiveBinaryOp::Add}, {{2, 3, 4}}, "axis out of range"},
      // A repeated axis removes the axis that moved into its place.
      {ops::Reduce{{1, 1}, PrimitiveBinaryOp::Add}, {{2, 3, 4}}, Sizes{2}},
      {ops::Reshape{{-1, 4}}, {{2, 3, 4}}, Sizes{6, 4}},
      {ops::Reshape{{0, -1}}, {{2, 3, 4}}, Sizes{0, 24}},
      {ops::Reshape{{-1, -1, 2}}, {{2, 3, 4}}, Sizes{12, 12, 2}},
      {ops::Reshape{{-1, 5}}, {{2, 3, 4}}, "Reshape volume 24 is not a multiple of 5"},
      {ops::Reshape{{-2, 12}}, {{2, 3, 4}}, "Reshape size -2 is below -1"},
      {ops::Reshape{{-1}}, {{kMax, 2}}, "Reshape input volume overflows 64 bits"},
      {ops::Slice{0, -3, std::nullopt}, {{10}}, Sizes{3}},
      {ops::Slice{0, 12, std::nullopt}, {{10}}, Sizes{0}},
      {ops::Slice{0, -20, -20}, {{10}}, Sizes{0}},
      {ops::Slice{0, 5, 2}, {{10}}, Sizes{0}},
      {ops::Slice{0, std::nullopt, std::nullopt}, {{10}}, Sizes{10}},
      {ops::Slide{0, 3}, {{10, 4}}, Sizes{8, 3, 4}},
      {ops::Slide{0, 11}, {{10, 4}}, Sizes{0, 11, 4}},
      {ops::Slide{0, 12}, {{10, 4}}, "Slide window 12 is above the axis size 10 plus one"},
      {ops::Stride{0, 3}, {{10}}, Sizes{4}},
      {ops::Stride{0, -3}, {{10}}, Sizes{4}},
      {ops::Stride{0, 1}, {{10}}, Sizes{10}},
      {ops::Stride{0, 3}, {{0}}, Sizes{0}},
      {ops::Stride{0, kMin}, {{10}}, Sizes{1}},
      {ops::Stride{0, 2}, {{kMax}}, Sizes{std::uint64_t{1} << 63}},
      {ops::Stride{0, 0}, {{10}}, "Stride step should not be 0"},
      {ops::Tile{0, 3}, {{4, 5}}, Sizes{3, 4, 5}},
      {ops::Tile{2, 3}, {{4, 5}}, Sizes{4, 5, 3}},
      {ops::Tile{3, 3}, {{4, 5}}, "axis 3 is out of range for rank 2"},
      {ops::SymTile{0, SymExpr::constant(3)}, {{4, 5}}, Sizes{3, 4, 5}},
      {ops::SymTile{0, SymExpr::var("s0")}, {{4, 5}}, "SymExpr is not a constant"},
      {ops::SymSlice{0, SymExpr::constant(-3), std::nullopt}, {{10}}, Sizes{3}},
      {ops::SymSlice{0, SymExpr::var("a"), SymExpr::var("b")}, {{10}}, "SymExpr is not a constant"},
      {ops::SymReshape{{SymExpr::constant(-1), SymExpr::constant(4)}}, {{2, 3, 4}}, Sizes{6, 4}},
      {ops::SymReshape{{SymExpr::var("s0")}}, {{2}}, "SymExpr is not a constant"},
      {ops::SymReshape{{SymExpr::constant(-1), SymExpr::constant(5)}}, {{2, 3, 4}},
       "Reshape volume 24 is not a multiple of 5"},
      {ops::Add{}, {}, "primitive operator needs 1 inputs, got 0"},
  };
  for (const auto& c : cases) {
    std::vector<shape::UnlabeledShape> inputs;
    for (const auto& s : c.inputs) inputs.push_back(shape::UnlabeledShape{{s.begin(), s.end()}});
    const auto got = infer_output_shape(c.op, inputs);
    const auto what = base::debug_string(c.op) + " on " + base::debug_string(c.inputs);
    if (const auto* sizes = std::get_if<Sizes>(&c.expect)) {
      // A failed ASSERT leaves the whole test, so later rows are not run; a failed EXPECT lets the
      // loop go on.
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
      EXPECT_EQ(*got, *sizes) << what;
    } else {
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expect)) << what;
    }
  }
}

// Repeats the shape rules with sizes that may be unknown, where a result is an expression. Checks
// that need a number still apply when the size is constant: Slide with window 3 on a constant 1
// fails, but on s0 it gives s0 - 2.
TEST(PrimitiveRules, SymbolicSizes) {
  using SymSizes = std::vector<SymExpr>;
  const SymExpr s0 = SymExpr::var("s0");
  const SymExpr s1 = SymExpr::var("s1");
  const auto c = [](std::int64_t v) { return SymExpr::constant(v); };
  struct Case {
    PrimitiveOperator op;
    std::vector<SymSizes> inputs;
    std::variant<SymSizes, std::string> expect;
  };
  // Reshape{-1, 2} on {s0, 4} divides the volume 4 * s0 by 2 and expects s0 * 2, while a size of 3
  // fails because 4 * s0 is not known to be a multiple of it. Padding must first fit a signed
  // 64-bit constant: kMax fails in that conversion, whereas 9223372036854775807 converts and then
  // overflows when added to the constant size 1.
  const Case cases[] = {
      {ops::Concat{0}, {{s0, c(3)}, {s1, c(3)}}, SymSizes{SymExpr::add(s0, s1), c(3)}},
      {ops::Concat{1}, {{s0, c(3)}, {s1}}, "axis 1 is out of range for rank 1"},
      {ops::Stride{0, 2}, {{s0}}, "not implemented: Stride operator is not yet implemented for symbolic shape"},
      {ops::Pad{0, 1, 2, {}}, {{s0}}, SymSizes{SymExpr::add_int(s0, 3)}},
      {ops::Pad{0, kMax, 0, {}}, {{s0}}, "out of range integral type conversion attempted"},
      {ops::Pad{0, 9223372036854775807ULL, 0, {}}, {{c(1)}}, "Pad size overflows 64 bits"},
      {ops::Reshape{{-1, 2}}, {{s0, c(4)}}, SymSizes{SymExpr::mul(s0, c(2)), c(2)}},
      {ops::Reshape{{-1, 3}}, {{s0, c(4)}}, "Reshape volume (4 * s0) is not a multiple of 3"},
      {ops::Reshape{{-2}}, {{s0}}, "Reshape size -2 is below -1"},
      {ops::Slice{0, 1, std::nullopt}, {{s0}}, SymSizes{SymExpr::sub_int(s0, 1)}},
      {ops::Slide{0, 3}, {{s0}}, SymSizes{SymExpr::sub_int(s0, 2), c(3)}},
      {ops::Slide{0, 3}, {{c(1)}}, "Slide window 3 is above the axis size 1 plus one"},
      {ops::Tile{1, 3}, {{s0}}, SymSizes{s0, c(3)}},
      {ops::Tile{2, 3}, {{s0}}, "axis 2 is out of range for rank 1"},
      {ops::SymTile{0, s1}, {{s0}}, SymSizes{s1, s0}},
      {ops::SymReshape{{c(-1), s1}}, {{SymExpr::mul(s0, s1)}}, SymSizes{s0, s1}},
      {ops::SymReshape{{c(-3)}}, {{s0}}, "Reshape size -3 is below -1"},
      {ops::SymSlice{0, std::nullopt, std::nullopt}, {{s0}}, SymSizes{s0}},
      {ops::Reduce{{0}, PrimitiveBinaryOp::Max}, {{s0, s1}}, SymSizes{s1}},
      {ops::Reduce{{2}, PrimitiveBinaryOp::Max}, {{s0, s1}}, "axis out of range"},
      {ops::Gather{1, std::nullopt}, {{s0, c(6)}, {s1}}, SymSizes{s0, s1}},
      {ops::Mul{}, {{s0}, {s1}}, SymSizes{s0}},
  };
  for (const auto& cs : cases) {
    std::vector<shape::DynamicUnlabeledShape> inputs;
    for (const auto& s : cs.inputs) inputs.push_back(shape::DynamicUnlabeledShape{s});
    const auto got = infer_output_shape(cs.op, inputs);
    const auto what = base::debug_string(cs.op);
    if (const auto* sizes = std::get_if<SymSizes>(&cs.expect)) {
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
      // Compares expressions, not numbers, so a rule that returns another form of the same size
      // may fail here unless SymExpr treats the two as equal.
      EXPECT_EQ(*got, *sizes) << what << ": " << base::debug_string(*got);
    } else {
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().message(), std::get<std::string>(cs.expect)) << what;
    }
  }
}

TEST(PrimitiveRules, OutputElementType) {
  struct Case {
    PrimitiveOperator op;
    ElementKind a, b;
    // Empty when output_element_type must return no type for the pair.
    std::optional<ElementKind> expect;
  };
  // Mul widens pairs of the small floats listed to Float32 and RawInt5 or RawInt9 pairs to
  // RawInt32; Sub widens by one step, RawInt4 to RawInt5 and RawInt8 to RawInt9. Other rows expect
  // no type, including Mul on the mixed pair Bfloat16 and Float32.
  const Case cases[] = {
      {ops::Mul{}, ElementKind::Bfloat16, ElementKind::Bfloat16, ElementKind::Float32},
      {ops::Mul{}, ElementKind::Float8e4m3, ElementKind::Float8e4m3, ElementKind::Float32},
      {ops::Mul{}, ElementKind::Float8e5m2, ElementKind::Float8e5m2, ElementKind::Float32},
      {ops::Mul{}, ElementKind::RawInt5, ElementKind::RawInt5, ElementKind::RawInt32},
      {ops::Mul{}, ElementKind::RawInt9, ElementKind::RawInt9, ElementKind::RawInt32},
      {ops::Mul{}, ElementKind::Float16, ElementKind::Float16, std::nullopt},
      {ops::Mul{}, ElementKind::Bfloat16, ElementKind::Float32, std::nullopt},
      {ops::Mul{}, ElementKind::RawInt16, ElementKind::RawInt16, std::nullopt},
      {ops::Sub{}, ElementKind::RawInt4, ElementKind::RawInt4, ElementKind::RawInt5},
      {ops::Sub{}, ElementKind::RawInt8, ElementKind::RawInt8, ElementKind::RawInt9},
      {ops::Sub{}, ElementKind::Bfloat16, ElementKind::Bfloat16, std::nullopt},
      {ops::Add{}, ElementKind::RawInt4, ElementKind::RawInt4, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<ElementType> types = {ElementType::plain(c.a), ElementType::plain(c.b)};
    const auto got = output_element_type(c.op, types);
    // Once presence agrees, a filled got implies a filled expect, so the dereference of c.expect
    // below is valid.
    ASSERT_EQ(got.has_value(), c.expect.has_value()) << base::debug_string(c.op) << " " << static_cast<int>(c.a);
    if (got) {
      EXPECT_EQ(got->kind(), *c.expect);
    }
  }
  // Two Bfloat16 operands give Float32 above, so the empty result here comes from passing one type
  // instead of two.
  EXPECT_FALSE(output_element_type(ops::Mul{}, std::vector<ElementType>{ElementType::plain(ElementKind::Bfloat16)}));
}

}  // namespace
}  // namespace npu::primitive
