/*
 * Checks vector programs from three sides: which values a program must declare as inputs, what the
 * shape predicates say about an expression, and how records are written to and read from JSON.
 * Programs are assembled with short builders, in which t is a tensor operand and i and f are
 * integer and float constants. Most tests walk a table of cases and compare exact messages, so a
 * change of wording or of the order of checks shows up here. Abort texts are captured with
 * panic_message. Reading JSON and verifying a program are separate steps, and a program can pass
 * the first and fail the second.
 */
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/axis/axis.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/shape/shape.hpp"
#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"
#include "npu/vector_ops/testing/programs.hpp"
#include "npu/vector_ops/vector_ops.hpp"

namespace npu::vector_ops {
namespace {

using namespace testing;
using npu::testing::panic_message;

// Does no checking, so the tables below can build programs that verify refuses.
VectorOps program(std::vector<DefId> inputs, std::vector<Instruction> insts) {
  return VectorOps{std::move(inputs), std::move(insts)};
}

// Folds the result into one string, so that a table can hold success and the exact failure message
// in the same column.
std::string verified(const VectorOps& p) {
  auto r = p.verify();
  return r ? "ok" : r.error().message();
}

TEST(VectorOpsVerify, InputsAreTheValuesReadBeforeTheyAreDefined) {
  // %1 = exp %0, the smallest program with one input.
  const Instruction exp0 = inst(1, unary(UnaryOp::Exp, t(0)));
  // %5 = %3 + %4, then %6 = %5 * %3. The inputs are %3 and %4: %5 is defined before it is read,
  // and the second read of %3 adds no second entry.
  const std::vector<Instruction> sum_then_product = {inst(5, binary(BinaryOp::AddF, t(3), t(4))),
                                                     inst(6, binary(BinaryOp::MulF, t(5), t(3)))};
  // %3 = if %0 != i0 { %1 = neg_f %0; %1 } else { %1 }, then %4 = %1 + %3:
  // the true side's %1 is free in the false side and after the branch.
  const Instruction leaky = inst(3, branch(cond(CmpOp::NotEqual, t(0), i(0)),
                                           side({inst(1, unary(UnaryOp::NegF, t(0)))}, identity(t(1))),
                                           side({}, identity(t(1)))));
  // input_tensors is what the instructions imply, whatever the program declares. The two differ in
  // the failing rows, apart from the empty program, where both are empty.
  struct Case {
    VectorOps program;
    std::vector<DefId> input_tensors;
    std::string verified;
  };
  // Declared inputs must match the derived list exactly, so a missing, repeated or reordered id
  // fails. The derived list is in ascending order and not in reading order: %2 + %1 gives 1, 2.
  // The input check runs before the check for instructions, since an empty program that declares
  // %0 reports the input mismatch.
  const Case cases[] = {
      {program(defs({0}), {exp0}), defs({0}), "ok"},
      {program({}, {exp0}), defs({0}), "&self.inputs ([]) != &self.input_tensors() ([DefId(0)])"},
      {program(defs({0, 0}), {exp0}), defs({0}), "&self.inputs ([DefId(0), DefId(0)]) != &self.input_tensors() ([DefId(0)])"},
      {program(defs({4, 3}), sum_then_product), defs({3, 4}),
       "&self.inputs ([DefId(4), DefId(3)]) != &self.input_tensors() ([DefId(3), DefId(4)])"},
      {program(defs({1, 2}), {inst(2, binary(BinaryOp::AddF, t(2), t(1)))}), defs({1, 2}), "ok"},
      {program(defs({0, 1}), {leaky, inst(4, binary(BinaryOp::AddF, t(1), t(3)))}), defs({0, 1}), "ok"},
      // A value read before the instruction that defines it is an input.
      {program(defs({0, 1}), {inst(2, identity(t(1))), inst(1, identity(t(0)))}), defs({0, 1}), "ok"},
      // The condition reads its lhs; the constant on its right adds nothing.
      {program(defs({0, 1}), {inst(2, branch(cond(CmpOp::NotEqual, t(0), i(0)), side({}, identity(t(1))),
                                             side({}, identity(f(0)))))}),
       defs({0, 1}), "ok"},
      {program({}, {}), {}, "Condition failed: `!self.insts.is_empty()`"},
      {program(defs({0}), {}), {}, "&self.inputs ([DefId(0)]) != &self.input_tensors() ([])"},
      {every_expr_program(), defs({0, 1}), "ok"},
      {chain_program(25), defs({0}), "ok"},
  };
  for (const Case& c : cases) {
    // Names the program in a failure message, as the loop would otherwise not tell which row
    // failed.
    SCOPED_TRACE(base::display_string(c.program));
    EXPECT_EQ(c.program.input_tensors(), c.input_tensors);
    EXPECT_EQ(verified(c.program), c.verified);
  }
}

TEST(VectorOpsVerify, FreeTensorsOfABranchLeaveTheDefinedSetAlone) {
  // if %0 != i0 { %5 = %0 * %2; %5 } else { %6 = %5 + %0; %6 }
  const Expr e = branch(cond(CmpOp::NotEqual, t(0), i(0)), side({inst(5, binary(BinaryOp::MulF, t(0), t(2)))}, identity(t(5))),
                        side({inst(6, binary(BinaryOp::AddF, t(5), t(0)))}, identity(t(6))));
  // The condition reads %0 and the true side reads %0 and %2. The true side's %5 does not count as
  // defined in the false side, so the read there makes it free.
  EXPECT_EQ(e.free_tensors({}), (DefIdSet{DefId{0}, DefId{2}, DefId{5}}));
  // The argument holds the values already defined outside. Taking away %0 and %5 leaves %2.
  EXPECT_EQ(e.free_tensors({DefId{0}, DefId{5}}), (DefIdSet{DefId{2}}));
  // A side that redefines an outer value leaves it defined after the side.
  const Expr redefine = branch(cond(CmpOp::NotEqual, t(9), i(0)), side({inst(2, identity(t(0)))}, identity(t(2))),
                               side({}, identity(t(2))));
  // %9 comes from the condition and %0 from the true side. The false side reads %2, which was
  // defined outside. If leaving the true side dropped its own definition of %2 from the set, %2
  // would wrongly appear here.
  EXPECT_EQ(redefine.free_tensors({DefId{2}}), (DefIdSet{DefId{9}, DefId{0}}));
  // A constant operand is not a tensor and adds nothing.
  EXPECT_EQ(identity(f(1)).free_tensors({}), DefIdSet{});
}

TEST(VectorOpsVerify, OutputIsTheLastDefinition) {
  // The output is the value defined by the last instruction, which is %11 in this program.
  EXPECT_EQ(every_expr_program().output_def(), DefId{11});
  // Without instructions there is no last definition, so the call aborts. Code that may hold an
  // empty program has to check first.
  EXPECT_EQ(panic_message([] { (void)VectorOps{}.output_def(); }),
            "VectorOps::output_def of a program without instructions");
}

// ---------------------------------------------------------------------------
// Shape predicates.

shape::Shape tagged(std::vector<std::pair<std::string_view, std::uint64_t>> axes) {
  // Keeps the axes in the given order, which lets the cases below build the same axes in two
  // orders.
  shape::TaggedShape s;
  for (auto [label, size] : axes) s.inner.push_back(axis::TaggedAxis{axis::AxisTag::from_label_text(label), size});
  return shape::Shape(std::move(s));
}

// A shape with one axis whose size is an expression, either a variable or a constant.
shape::Shape dynamic(std::string_view label, symbolic::SymExpr size) {
  return shape::Shape(shape::DynamicTaggedShape{{axis::DynamicTaggedAxis{axis::AxisTag::from_label_text(label), std::move(size)}}});
}

TEST(VectorOpsPredicates, BroadcastAndSameShapeCases) {
  const shape::Shape wh = tagged({{"W", 4}, {"H", 2}});
  const shape::Shape hw = tagged({{"H", 2}, {"W", 4}});
  const shape::Shape w = tagged({{"W", 4}});
  const shape::Shape w3 = tagged({{"W", 3}});
  const shape::Shape c = tagged({{"C", 4}});
  const Expr add34 = binary(BinaryOp::AddF, t(3), t(4));
  // s3 and s4 are the shapes of %3 and %4. other_inputs goes to the broadcast predicate alone.
  struct Case {
    std::string what;
    Expr expr;
    shape::Shape s3, s4;
    std::vector<DefId> other_inputs;
    bool broadcast_compatible;
    bool distinct_same_shape;
  };
  // Broadcasting looks at tags and not sizes, so W of 4 fits W of 3, while {W, H} with {C} fails
  // once either operand is another input. The same pair passes when there is no other input. The
  // second predicate needs two different tensors with the same axes in whatever order, so %3 + %3
  // is refused. A reduction is not broadcast compatible even without other inputs.
  const Case cases[] = {
      {"{W, H} + {W}, 4 another input", add34, wh, w, defs({4}), true, false},
      {"{W, H} + {C}, 4 another input", add34, wh, c, defs({4}), false, false},
      {"{W, H} + {C}, 3 another input", add34, wh, c, defs({3}), false, false},
      {"{W, H} + {C}, no other input", add34, wh, c, {}, true, false},
      {"sizes are not compared for broadcast", add34, w, w3, defs({4}), true, false},
      {"same tags in another order", add34, wh, hw, defs({4}), true, true},
      {"%3 + %3", binary(BinaryOp::AddF, t(3), t(3)), wh, wh, defs({3}), true, false},
      {"a constant operand", binary(BinaryOp::AddF, t(3), f(1)), wh, c, defs({3}), true, false},
      {"a reduction", reduce(LocalReduceOp::LocalReduceAddF, ReduceAxes(ReduceAxes::Position{{0}}), t(3)), wh, c, {}, false, false},
      {"a unary", unary(UnaryOp::Exp, t(3)), wh, c, defs({3}), true, false},
      {"a branch", branch(cond(CmpOp::NotEqual, t(3), i(0)), side({}, identity(t(3))), side({}, identity(t(4)))), wh, c,
       defs({3}), true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Both shapes are in the map for each case, even where the expression reads just %3.
    const DefShapes shapes{{DefId{3}, k.s3}, {DefId{4}, k.s4}};
    EXPECT_EQ(k.expr.is_broadcast_compatible(shapes, k.other_inputs), k.broadcast_compatible);
    EXPECT_EQ(k.expr.is_distinct_same_shape_binary(shapes), k.distinct_same_shape);
  }
}

TEST(VectorOpsPredicates, SameAxesCompareSymbolicSizesByStructure) {
  using symbolic::SymExpr;
  // %1 and %2 share the variable s0 and %3 has s1. %4 has a plain size of 4, and %5 has the same
  // size as a constant expression.
  const DefShapes shapes{{DefId{1}, dynamic("W", SymExpr::var("s0"))},
                         {DefId{2}, dynamic("W", SymExpr::var("s0"))},
                         {DefId{3}, dynamic("W", SymExpr::var("s1"))},
                         {DefId{4}, tagged({{"W", 4}})},
                         {DefId{5}, dynamic("W", SymExpr::constant(4))}};
  EXPECT_TRUE(have_same_axes(DefId{1}, DefId{2}, shapes));
  // Two different variables count as different sizes, even though they could turn out equal at run
  // time.
  EXPECT_FALSE(have_same_axes(DefId{1}, DefId{3}, shapes));
  // The kind of shape does not matter: a dynamic axis with constant size 4 equals a tagged axis of
  // 4.
  EXPECT_TRUE(have_same_axes(DefId{4}, DefId{5}, shapes));
}

TEST(VectorOpsPredicates, BinaryOfTwoConstantsAndMissingShapesAbort) {
  // Both predicates treat a binary of two constants as unreachable and abort, so a caller must not
  // pass one in.
  const Expr constants = binary(BinaryOp::AddF, i(1), f(2));
  const DefShapes shapes{{DefId{3}, tagged({{"W", 4}})}};
  const std::string two_constants = "internal error: entered unreachable code: a binary vector instruction of two constants";
  EXPECT_EQ(panic_message([&] { (void)constants.is_broadcast_compatible(shapes, {}); }), two_constants);
  EXPECT_EQ(panic_message([&] { (void)constants.is_distinct_same_shape_binary(shapes); }), two_constants);
  // %3 has a shape in the map and %4 has none. A missing shape aborts and is not taken as a
  // mismatch.
  const Expr missing = binary(BinaryOp::AddF, t(3), t(4));
  EXPECT_EQ(panic_message([&] { (void)missing.is_distinct_same_shape_binary(shapes); }), "no entry found for key");
  EXPECT_EQ(panic_message([&] { (void)missing.is_broadcast_compatible(shapes, defs({4})); }), "no entry found for key");
}

// ---------------------------------------------------------------------------
// Stored form.

template <class T>
std::string read_outcome(std::string_view json) {
  // On success the value is written out again, so the expected text shows what was understood and
  // not what was typed: an input of 2 comes back as 2.0.
  auto r = npu::testing::read<T>(json);
  return r ? "read " + base::to_json(*r) : r.error().text();
}

TEST(VectorOpsJson, TheWrittenForm) {
  // The instruction has a constant operand, so the empty input list is the right one for this
  // program.
  const VectorOps p = program({}, {inst(1, identity(i(-5)))});
  const std::string text = base::to_json(p);
  // An id is written as a bare number, and an empty source is still written out. The reader needs
  // it too, as a missing source is an error in the reader cases.
  EXPECT_EQ(text, R"({"inputs":[],"insts":[{"def":1,"expr":{"Identity":{"ConstInt":-5}},"source":""}]})");
  EXPECT_EQ(npu::testing::read<VectorOps>(text).value(), p);
  EXPECT_EQ(base::to_json(identity(f(1))), R"({"Identity":{"ConstFloat":{"inner":1.0}}})");
  // Positions are plain numbers, while a tag, checked next, is wrapped in an object with the key
  // "inner".
  EXPECT_EQ(base::to_json(reduce(LocalReduceOp::LocalReduceAddF, ReduceAxes(ReduceAxes::Position{{1, 2}}), t(0))),
            R"({"Reduce":{"operator":"LocalReduceAddF","axes":{"Position":[1,2]},"operand":{"Tensor":0}}})");
  EXPECT_EQ(base::to_json(ReduceAxes(ReduceAxes::Tag{{"W"}})), R"({"Tag":[{"inner":"W"}]})");
  // A NaN or infinite float constant is written as null, which no reader takes.
  const std::string nan = base::to_json(identity(f(std::numeric_limits<float>::quiet_NaN())));
  // JSON has no NaN or infinity. Such a constant can be written without an error but not read
  // back, so a stored program holding one is lost to the reader.
  EXPECT_EQ(nan, R"({"Identity":{"ConstFloat":{"inner":null}}})");
  EXPECT_EQ(read_outcome<Expr>(nan), "field errors (inner: invalid value (number expected))");
  EXPECT_EQ(base::to_json(identity(f(-std::numeric_limits<float>::infinity()))), R"({"Identity":{"ConstFloat":{"inner":null}}})");
}

TEST(VectorOpsJson, ReaderCases) {
  struct Case {
    // A plain function pointer lets one table mix readers of different types, since each
    // read_outcome<T> has the same signature.
    std::string (*run)(std::string_view);
    std::string_view json;
    std::string_view expected;
  };
  // The integer rows sit on the edges: 2147483648 is one above the largest 32-bit signed value,
  // -2147483649 one below the smallest, and 4294967295 the largest unsigned one. A whole number
  // written as 3.0 is still refused for an integer. Errors of several fields are collected into
  // one message. For an object with two variant keys, position alone does not decide: the second
  // key wins in one row, the first in another. The program with inputs [2,1] and no instructions
  // reads well although verify would refuse it.
  const Case cases[] = {
      {read_outcome<Operand>, R"({"ConstFloat":{"inner":2}})", R"(read {"ConstFloat":{"inner":2.0}})"},
      {read_outcome<Operand>, R"({"ConstFloat":{"inner":0.1}})", R"(read {"ConstFloat":{"inner":0.1}})"},
      {read_outcome<Operand>, R"({"ConstFloat":{"inner":null}})", "field errors (inner: invalid value (number expected))"},
      {read_outcome<Operand>, R"({"ConstInt":2147483648})", "value is out of bounds"},
      {read_outcome<Operand>, R"({"ConstInt":-2147483649})", "value is out of bounds"},
      {read_outcome<Operand>, R"({"ConstInt":1.5})", "conversion not supported"},
      {read_outcome<Operand>, R"({"ConstInt":"1"})", "invalid value (integer expected)"},
      {read_outcome<Operand>, R"({"Tensor":-1})", "value is out of bounds"},
      {read_outcome<Operand>, R"("Tensor")", "missing enum variant content"},
      {read_outcome<Instruction>, R"({"def":-1,"expr":{"Identity":{"Tensor":0}},"source":""})", "field errors (def: value is out of bounds)"},
      {read_outcome<Instruction>, R"({"def":3.0,"expr":{"Identity":{"Tensor":0}}})",
       "field errors (def: conversion not supported, source: missing field)"},
      {read_outcome<Instruction>, R"({"def":1,"expr":"Unary","source":1})",
       "field errors (expr: missing enum variant content, source: invalid value (string expected))"},
      {read_outcome<Expr>, R"("Ternary")", "unknown enum variant"},
      {read_outcome<Expr>, R"(7)", "invalid value (enum variant expected)"},
      {read_outcome<Expr>, R"({"Binary":{"operator":"AddF","lhs":{"Tensor":1},"rhs":{"Tensor":2}},"Identity":{"Tensor":3}})",
       R"(read {"Identity":{"Tensor":3}})"},
      {read_outcome<Expr>, R"({"Unary":{"operator":"Exp","operand":{"Tensor":1}},"Binary":{}})",
       R"(read {"Unary":{"operator":"Exp","operand":{"Tensor":1}}})"},
      {read_outcome<Expr>, R"({"Binary":{"operator":{"MulF":null},"lhs":{"Tensor":1},"rhs":{"ConstInt":2}}})",
       R"(read {"Binary":{"operator":"MulF","lhs":{"Tensor":1},"rhs":{"ConstInt":2}}})"},
      {read_outcome<Expr>, R"({"Binary":{"operator":{"Unknown":1,"AddF":2},"lhs":{"Tensor":1},"rhs":{"Tensor":2}}})",
       R"(read {"Binary":{"operator":"AddF","lhs":{"Tensor":1},"rhs":{"Tensor":2}}})"},
      {read_outcome<Expr>, R"({"Binary":{"operator":"AddF"}})", "field errors (lhs: missing field, rhs: missing field)"},
      {read_outcome<Expr>, R"({"Conversion":{"conversion":"FxpToFp","operand":{"Tensor":1}}})",
       "field errors (conversion: missing enum variant content)"},
      {read_outcome<Expr>, R"({"Conversion":{"conversion":{"FpToFxp":{"int_width":4294967296}},"operand":{"Tensor":1}}})",
       "field errors (conversion: field errors (int_width: value is out of bounds))"},
      {read_outcome<Expr>, R"({"Conversion":{"conversion":{"FpToFxp":{"int_width":4294967295}},"operand":{"Tensor":1}}})",
       R"(read {"Conversion":{"conversion":{"FpToFxp":{"int_width":4294967295}},"operand":{"Tensor":1}}})"},
      {read_outcome<Expr>, R"({"MockCast":{"mock_cast":"F32ToBf16","operand":{"ConstInt":0}}})",
       R"(read {"MockCast":{"mock_cast":"F32ToBf16","operand":{"ConstInt":0}}})"},
      {read_outcome<Expr>, R"({"Reduce":{"operator":"LocalReduceMinI","axes":{"Position":[1,2]},"operand":{"Tensor":0}}})",
       R"(read {"Reduce":{"operator":"LocalReduceMinI","axes":{"Position":[1,2]},"operand":{"Tensor":0}}})"},
      {read_outcome<Expr>, R"({"Reduce":{"operator":"LocalReduceMinI","axes":{"Tag":[{"inner":"W"}]},"operand":{"Tensor":0}}})",
       R"(read {"Reduce":{"operator":"LocalReduceMinI","axes":{"Tag":[{"inner":"W"}]},"operand":{"Tensor":0}}})"},
      {read_outcome<Expr>, R"({"Reduce":{"operator":"LocalReduceMinI","axes":{"Tag":{}},"operand":{"Tensor":0}}})",
       "field errors (axes: invalid value (array expected))"},
      {read_outcome<Expr>, R"({"Branch":{"condition":{"operator":"NotEqual","lhs":{"Tensor":0}},"true_branch":{"expr":{"Identity":{"Tensor":0}},"insts":[]},"false_branch":{"insts":{}}}})",
       "field errors (condition: field errors (rhs: missing field), false_branch: field errors (expr: missing field, "
       "insts: invalid value (array expected)))"},
      {read_outcome<VectorOps>, R"({"inputs":[2,1],"insts":[]})", R"(read {"inputs":[2,1],"insts":[]})"},
      {read_outcome<VectorOps>, R"({"inputs":{},"insts":[1]})",
       "field errors (inputs: invalid value (array expected), insts: invalid value (object expected))"},
  };
  // The JSON is added to the message because the rows have no name of their own.
  for (const Case& c : cases) EXPECT_EQ(c.run(c.json), c.expected) << c.json;
}

// Writes a value, reads it back, and compares both the value and its second text. NaN cannot be
// used here, as it is written as null and does not equal itself.
template <class T>
void expect_round_trip(const T& value) {
  const std::string text = base::to_json(value);
  auto back = npu::testing::read<T>(text);
  // Stops this helper before back is dereferenced. The calling test goes on with its next record.
  ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text();
  EXPECT_EQ(*back, value) << text;
  // Comparing the text as well catches a difference that the type's equality would not see.
  EXPECT_EQ(base::to_json(*back), text);
}

TEST(VectorOpsJson, EveryRecordRoundTrips) {
  expect_round_trip(DefId{7});
  // -0.5 is exact in binary, so this row does not depend on how decimals are rounded.
  expect_round_trip(Operand::const_float(-0.5F));
  expect_round_trip(ReduceAxes(ReduceAxes::Tag{{"W", "Ho"}}));
  expect_round_trip(ConversionKind(ConversionKind::FpToFxp{8}));
  expect_round_trip(MockCastKind::Bf16ToF32);
  expect_round_trip(cond(CmpOp::GreaterOrEqualUnsigned, t(1), f(2.5F)));
  expect_round_trip(side({inst(2, identity(t(1)))}, identity(t(2))));
  // The quotes in the source must be escaped on writing and restored on reading.
  expect_round_trip(inst(2, mock_cast(MockCastKind::F32ToBf16, t(1)), "a \"quoted\" source"));
  // The last two calls take whole programs, so the nested records are also read back in the place
  // where they are used.
  expect_round_trip(every_expr_program());
  expect_round_trip(chain_program(30));
}

}  // namespace
}  // namespace npu::vector_ops
