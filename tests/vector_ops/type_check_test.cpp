/*
 * Checks how vector programs are typed and which report a faulty one gives. The first tests work
 * on an environment that already holds typed values: vector_ops_type_check reads operand types
 * from it and adds the type of each definition, and check_binary_operand looks at one operand
 * alone. The last test goes through the VectorOps methods type_check and output_type, which fill
 * the environment from a list of input types. Reports are compared word for word, so the rows also
 * fix which check comes first when an instruction has several faults.
 */
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/display.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/testing/panic.hpp"
#include "npu/vector_ops/testing/programs.hpp"
#include "npu/vector_ops/type_checker.hpp"

namespace npu::vector_ops {
namespace {

using namespace testing;
using axis::AxisTag;
using axis::TaggedAxis;
using element::ElementKind;
using element::ElementType;
using shape::Shape;

// With label_stride set, the tags take the form that a reduction gives back, which is what the
// expected type of the reduction row needs; operands use plain label tags.
Shape axes_of(std::vector<std::pair<const char*, std::uint64_t>> axes, bool label_stride = false) {
  shape::TaggedShape out;
  for (auto [label, size] : axes)
    out.inner.push_back(
        TaggedAxis{label_stride ? AxisTag::label_stride_of(label, 1) : AxisTag::from_label_text(label), size});
  return Shape(std::move(out));
}
// Takes the element type first, while ValueType itself is filled with the shape first.
ValueType typed(ElementType type, Shape shape) { return ValueType{std::move(shape), std::move(type)}; }
ElementType plain(ElementKind kind) { return ElementType::plain(kind); }

// %0 f32, %1 raw_i32, %2 bf16, %3 i32 (quantized), all [W=4, H=2]; %4 a f32
// scalar; %5 f32 [H=2]; %7 f32 [C=3, W=4, H=2].
TypeEnv seeded_env() {
  // Ids 6 and 8, and those from 9 up, are left free. The rows define their results from 9 on, and
  // %8 and %99 serve as undefined operands.
  const Shape wh = axes_of({{"W", 4}, {"H", 2}});
  TypeEnv env;
  env.emplace(DefId{0}, typed(plain(ElementKind::Float32), wh));
  env.emplace(DefId{1}, typed(plain(ElementKind::RawInt32), wh));
  env.emplace(DefId{2}, typed(plain(ElementKind::Bfloat16), wh));
  // Carries a quantization parameter, unlike %1, so the rows can show that integer operations
  // accept it and give raw_i32 back.
  env.emplace(DefId{3}, typed(ElementType::quantized(ElementKind::Int32, {element::QuantizationParameter{-1.0, 1.0}}), wh));
  env.emplace(DefId{4}, typed(plain(ElementKind::Float32), Shape(shape::TaggedShape{})));
  env.emplace(DefId{5}, typed(plain(ElementKind::Float32), axes_of({{"H", 2}})));
  env.emplace(DefId{7}, typed(plain(ElementKind::Float32), axes_of({{"C", 3}, {"W", 4}, {"H", 2}})));
  return env;
}

// The last instruction's type as "<element type> <shape>", or the report.
std::string checked(const std::vector<Instruction>& insts) {
  // Each call needs its own environment, because checking adds definitions to it. Most rows define
  // %10, so with a shared one the second such row would be reported as a duplicate definition.
  TypeEnv env = seeded_env();
  const auto r = vector_ops_type_check(insts, env);
  if (!r) return r.error().message();
  // Relies on a list that is not empty and on the check having entered a type for every top-level
  // definition; at() would throw if the last one were absent.
  const ValueType& type = env.at(insts.back().def);
  return base::display_string(type.element_type) + " " + base::display_string(type.shape);
}

TEST(VectorOpsTypeCheck, TypesEveryExpressionOrNamesTheFirstFault) {
  // Starts with a space so that it can be joined directly to an element type, as in "f32" + wh.
  const std::string wh = " " + base::display_string(axes_of({{"W", 4}, {"H", 2}}));
  // Builds a branch whose sides hold only a result, with NotEqual as the condition. The parameters
  // t and f hide the helpers of the same names inside the lambda. The rows using it show that a
  // constant side takes the shape of the other side, while two constant sides are refused. A
  // scalar condition such as %4 fits a result of [H=2], but %7 with its extra axis C=3 does not
  // fit [W=4, H=2], since a condition may not widen the result. Its element type may differ from
  // the result's: %1 is raw_i32 and the sides are f32.
  const auto same_sides = [](Operand cond_lhs, Operand cond_rhs, Expr t, Expr f) {
    return branch(cond(CmpOp::NotEqual, std::move(cond_lhs), std::move(cond_rhs)), side({}, std::move(t)),
                  side({}, std::move(f)));
  };
  struct Case {
    std::vector<Instruction> insts;
    std::string outcome;
  };
  // The first row has two faults, %5 already defined and %99 undefined, and the definition is
  // reported, so that check comes before the operands. The second shows that an instruction cannot
  // read its own result. Among the binary rows, MulF of %5 [H=2] and %0 [W=4, H=2] broadcasts to
  // the larger shape. BitAndI accepts a bf16 tensor with a float constant and still gives raw_i32,
  // so its result type follows the operator and not the operands. Two constants are refused even
  // there.
  const Case cases[] = {
      // Definitions and operands.
      {{inst(5, identity(t(99)))}, "tensor(%5) should be defined only once"},
      {{inst(9, unary(UnaryOp::Exp, t(9)))}, "tensor(#%9) is undefined"},
      {{inst(10, unary(UnaryOp::Exp, f(1)))}, "should be tensor"},
      {{inst(10, unary(UnaryOp::Exp, t(2)))}, "element type(bf16) should be float"},
      {{inst(10, unary(UnaryOp::Sqrt, t(0)))}, "f32" + wh},
      {{inst(10, identity(i(3)))}, "raw_i32 []"},
      {{inst(10, mock_cast(MockCastKind::F32ToBf16, t(1)))}, "raw_i32" + wh},
      // Binary families.
      {{inst(10, binary(BinaryOp::AddFxp, t(1), f(1)))}, "type mismatch(should be float)"},
      {{inst(10, binary(BinaryOp::AddF, t(0), i(1)))}, "type mismatch(should be int)"},
      {{inst(10, binary(BinaryOp::AddF, t(1), t(0)))}, "Input type mismatch(op: +, operand: raw_i32)"},
      {{inst(10, binary(BinaryOp::BitAndI, f(1), i(2)))}, "it should be propagated in primitive IR"},
      {{inst(10, binary(BinaryOp::BitAndI, t(2), f(1)))}, "raw_i32" + wh},
      {{inst(10, binary(BinaryOp::BitXorF, i(1), t(1)))}, "f32" + wh},
      {{inst(10, binary(BinaryOp::AddFxp, t(3), i(1)))}, "raw_i32" + wh},
      {{inst(10, binary(BinaryOp::MulF, t(5), t(0)))}, "f32" + wh},
      // Reductions and conversions.
      {{inst(10, reduce(LocalReduceOp::LocalReduceMaxI, ReduceAxes(ReduceAxes::Tag{{"W"}}), t(0)))},
       "type mismatch(op: max_i, operand: f32)"},
      {{inst(10, reduce(LocalReduceOp::LocalReduceAddF, ReduceAxes(ReduceAxes::Tag{{"W"}}), t(0)))},
       "f32 " + base::display_string(axes_of({{"H", 2}}, true))},
      {{inst(10, reduce(LocalReduceOp::LocalReduceMinI, ReduceAxes(ReduceAxes::Tag{{"W"}}), i(0)))}, "should be tensor"},
      {{inst(10, conversion(ConversionKind(ConversionKind::FxpToFp{8}), t(0)))},
       "type mismatch(conversion: to_f8, operand: f32)"},
      {{inst(10, conversion(ConversionKind(ConversionKind::FpToFxp{8}), t(0)))}, "raw_i32" + wh},
      {{inst(10, conversion(ConversionKind(ConversionKind::FxpToFp{8}), t(2)))}, "f32" + wh},
      // Branches.
      {{inst(10, same_sides(f(0), i(0), identity(t(0)), identity(t(0))))}, "lhs of condition should be tensor"},
      {{inst(10, same_sides(t(0), t(1), identity(t(0)), identity(t(0))))}, "rhs of condition should be constant"},
      {{inst(10, same_sides(t(0), i(0), identity(t(0)), identity(t(0))))},
       "element types of condition should be identital"},
      {{inst(10, same_sides(t(0), f(0), identity(t(0)), identity(t(1))))},
       "element types of both branch(t0: f32, t1: raw_i32) should be identical"},
      {{inst(10, same_sides(t(0), f(0), identity(f(1)), identity(f(2))))}, "At least one branch should be non-scalar"},
      {{inst(10, same_sides(t(0), f(0), identity(t(0)), identity(t(5))))},
       "shapes of both branch(true:" + wh + ", false: " + base::display_string(axes_of({{"H", 2}})) +
           ") should be identical"},
      {{inst(10, same_sides(t(7), f(0), identity(t(0)), identity(t(0))))},
       "condition should be broadcastable to branch's shape.: t_branch.0.clone() (" +
           base::debug_string(axes_of({{"W", 4}, {"H", 2}})) + ") != cond_broadcasted_shape (" +
           base::debug_string(axes_of({{"C", 3}, {"W", 4}, {"H", 2}})) + ")"},
      {{inst(10, same_sides(t(0), f(0), identity(f(1)), identity(t(0))))}, "f32" + wh},
      {{inst(10, same_sides(t(4), f(0), identity(t(5)), identity(f(0))))}, "f32 " + base::display_string(axes_of({{"H", 2}}))},
      {{inst(10, same_sides(t(1), i(0), identity(t(0)), identity(t(0))))}, "f32" + wh},
      // One namespace: a side's value is readable after the branch, and a
      // side cannot define a value twice.
      {{inst(10, branch(cond(CmpOp::NotEqual, t(0), f(0)), side({inst(11, unary(UnaryOp::Exp, t(0)))}, identity(t(11))),
                        side({}, identity(t(0))))),
        inst(12, binary(BinaryOp::MulF, t(11), t(5)))},
       "f32" + wh},
      {{inst(10, branch(cond(CmpOp::NotEqual, t(0), f(0)), side({inst(11, unary(UnaryOp::Exp, t(0)))}, identity(t(11))),
                        side({inst(11, unary(UnaryOp::Exp, t(0)))}, identity(t(11)))))},
       "tensor(%11) should be defined only once"},
      {{inst(10, branch(cond(CmpOp::NotEqual, t(0), f(0)), side({inst(10, unary(UnaryOp::Exp, t(0)))}, identity(t(10))),
                        side({}, identity(t(0)))))},
       "tensor(%10) should be defined only once"},
  };
  for (const Case& c : cases) {
    // The last instruction labels the row, so each row must hold at least one.
    SCOPED_TRACE(base::display_string(c.insts.back()));
    EXPECT_EQ(checked(c.insts), c.outcome);
  }
}

TEST(VectorOpsTypeCheck, CheckBinaryOperandAppliesTheFamilyTable) {
  // Can be const, since checking a single operand adds nothing to the environment.
  const TypeEnv env = seeded_env();
  // A quantized i32 passes for an integer operator, and the next line shows that bf16 passes for a
  // bitwise one, although Exp refuses bf16 above.
  EXPECT_TRUE(check_binary_operand(env, BinaryOp::MaxI, t(3)));
  EXPECT_TRUE(check_binary_operand(env, BinaryOp::BitOrF, t(2)));
  EXPECT_EQ(check_binary_operand(env, BinaryOp::MaxI, t(0)).error().message(),
            "Input type mismatch(op: max_i, operand: f32)");
  // An id that is not in the environment yields a report of its own instead of a type mismatch.
  EXPECT_EQ(check_binary_operand(env, BinaryOp::MinF, t(8)).error().message(), "tensor(#%8) is undefined");
}

// The two input types share the shape [W=4] and differ in element type, so the type found on a
// result tells which of them it came from.
TEST(VectorOpsTypeCheckEntry, SeedsTheInputsInOrderAndHandsBackAllTypesOrTheLastOne) {
  const ValueType a = typed(plain(ElementKind::Float32), axes_of({{"W", 4}}));
  const ValueType b = typed(plain(ElementKind::RawInt32), axes_of({{"W", 4}}));
  const std::vector<ValueType> ab = {a, b};
  const auto program = [](std::vector<DefId> inputs, std::vector<Instruction> insts) {
    return VectorOps{std::move(inputs), std::move(insts)};
  };
  // Copies %4, so the type of %8 repeats whatever type was given to input %4.
  const Instruction copy4 = inst(8, identity(t(4)));

  // Inputs and types are paired by position: %4 gets a and %7 gets b, and the copy %8 then gets a.
  // The result holds inputs and definitions together.
  const auto env = program(defs({4, 7}), {copy4}).type_check(ab);
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(*env, (TypeEnv{{DefId{4}, a}, {DefId{7}, b}, {DefId{8}, a}}));
  // Of an input listed twice the later type holds; extra types are ignored.
  EXPECT_EQ(program(defs({4, 4}), {copy4}).type_check(ab).value(), (TypeEnv{{DefId{4}, b}, {DefId{8}, b}}));
  EXPECT_EQ(program(defs({4}), {copy4}).type_check(ab).value(), (TypeEnv{{DefId{4}, a}, {DefId{8}, a}}));
  // An input without a type stays undefined; the report comes back alone.
  const VectorOps reads7 = program(defs({4, 7}), {copy4, inst(9, unary(UnaryOp::Exp, t(7)))});
  // first(1) passes only a, which goes to %4. The missing type is noticed only when %9 reads %7,
  // not when the inputs are paired.
  EXPECT_EQ(reads7.type_check(std::span(ab).first(1)).error().message(), "tensor(#%7) is undefined");
  EXPECT_EQ(reads7.output_type(std::span(ab).first(1)).error().message(), "tensor(#%7) is undefined");

  // The last top-level def, not the largest one a branch side defines.
  const VectorOps last9 =
      program(defs({4}), {inst(5, branch(cond(CmpOp::NotEqual, t(4), f(0)),
                                         side({inst(12, unary(UnaryOp::Exp, t(4)))}, identity(t(12))),
                                         side({}, identity(t(4))))),
                          inst(9, conversion(ConversionKind(ConversionKind::FpToFxp{8}), t(5)))});
  // The last definition in the list is %9, a raw_i32 from the conversion. Picking the largest id
  // would give %12 from inside the branch, which is f32.
  EXPECT_EQ(last9.output_type(ab).value(), typed(plain(ElementKind::RawInt32), axes_of({{"W", 4}})));
  // A program without instructions has no last definition, and output_type then panics instead of
  // returning an error, so the call must be wrapped to capture the message.
  EXPECT_EQ(npu::testing::panic_message([&] { (void)program(defs({4}), {}).output_type(ab); }),
            "VectorOps::output_def of a program without instructions");
}

}  // namespace
}  // namespace npu::vector_ops
