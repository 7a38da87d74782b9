/*
 * Pins the vocabulary of the pass operations: the JSON names it is read from and written to, its
 * display and debug texts, and a few numeric enum values. Each table row reads a JSON text as one
 * type and compares a single string that holds both the display text and the JSON written back, or
 * else the reader's failure. The remaining tests cover the multi-line form of branch declarations,
 * the mapping of unit ids to units, and which element types count as float lanes.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/testing/serial.hpp"
#include "npu/vector_ops/pass_ops.hpp"

namespace npu::vector_ops {
namespace {

// The display text of what `json` reads as a T (the debug form for a type
// without a display form) and what it writes back, or the reader's failure.
template <class T>
std::string outcome(std::string_view json) {
  auto r = npu::testing::read<T>(json);
  if (!r) return r.error().text();
  std::string text;
  // Resolved at compile time, so that display_string is not instantiated for a type without a
  // display form; AluId, for one, shows up as "AluId(31)".
  if constexpr (base::HasDisplay<T>) {
    text = base::display_string(*r);
  } else {
    text = base::debug_string(*r);
  }
  return text + " as " + base::to_json(*r);
}

struct Case {
  // A plain function pointer: outcome<T> has the same signature for every T, so rows for different
  // types fit in one array.
  std::string (*run)(std::string_view);
  std::string_view json;
  std::string_view expected;
};

TEST(Vocabulary, ReadsAndTexts) {
  // When an object names several variants the last one counts: Cos then Exp reads as Exp. Content
  // given to a variant that has none is dropped on writing, while a bare name for a variant that
  // needs content is an error. The integer 2147483648 is one past the 32-bit maximum and fails,
  // but -2147483648 still fits. Floats are read from text, not from JSON numbers: "0x43160000"
  // holds the bits of 150 and displays as 1.5e2. Faults in several fields are gathered into one
  // report, as for id and cmp.
  const Case cases[] = {
      {outcome<UnaryOp>, R"("NegF")", R"(neg_f as "NegF")"},
      {outcome<UnaryOp>, R"("negf")", "unknown enum variant"},
      {outcome<UnaryOp>, R"({"Cos":1,"Exp":null})", R"(exp as "Exp")"},
      {outcome<UnaryOp>, R"(3)", "invalid value (enum variant expected)"},
      {outcome<BinaryOp>, R"("LogicRightShift")", R"(>>> as "LogicRightShift")"},
      {outcome<BinaryOp>, R"("ArithRightShift")", R"(>> as "ArithRightShift")"},
      {outcome<BinaryOp>, R"("ArithRightShiftRound")", R"(>>_round as "ArithRightShiftRound")"},
      {outcome<BinaryOp>, R"("AddF")", R"(+ as "AddF")"},
      {outcome<BinaryOp>, R"("AddFxp")", R"(+_fxp as "AddFxp")"},
      {outcome<BinaryOp>, R"("AbsMaxI")", R"(|max|_i as "AbsMaxI")"},
      {outcome<TernaryOp>, R"("MaskFmaF")", R"(mask_fma as "MaskFmaF")"},
      {outcome<CmpOp>, R"("LessOrEqualUnsigned")", R"(<=_unsigned as "LessOrEqualUnsigned")"},
      {outcome<LocalReduceOp>, R"("LocalReduceAddFxpSat")", R"(+_fxp_sat as "LocalReduceAddFxpSat")"},
      {outcome<GlobalReduceOp>, R"("GlobalReduceMaskMulF")", R"(GReduceMaskMulF as "GlobalReduceMaskMulF")"},
      {outcome<BranchCmp>, R"("True")", R"(true as "True")"},
      {outcome<BranchCmp>, R"({"True":null})", R"(true as "True")"},
      {outcome<BranchCmp>, R"("NotEqual")", "missing enum variant content"},
      {outcome<BranchCmp>, R"("Equal")", "unknown enum variant"},
      {outcome<BranchCmp>, R"({"LessOrEqual":{"boundary":{"PoI32":{"v":1}}},"NotEqual":{"boundary":{"PoI32":{"v":2}}}})",
       R"(!= 2i as {"NotEqual":{"boundary":{"PoI32":{"v":2}}}})"},
      {outcome<BranchCmp>, R"({"GreaterOrEqualUnsigned":{"boundary":{"PoF32":{"v":"NaN"}}}})",
       R"(>= abs(NaNf) as {"GreaterOrEqualUnsigned":{"boundary":{"PoF32":{"v":"NaN"}}}})"},
      {outcome<BranchCmp>, R"({"GreaterOrEqual":{}})", "field errors (boundary: missing field)"},
      {outcome<PoValue>, R"({"PoI32":{"v":2147483648}})", "field errors (v: value is out of bounds)"},
      {outcome<PoValue>, R"({"PoI32":{"v":-2147483648}})", R"(-2147483648i as {"PoI32":{"v":-2147483648}})"},
      {outcome<PoValue>, R"({"PoI32":{"v":1.5}})", "field errors (v: conversion not supported)"},
      {outcome<PoValue>, R"({"PoI32":{"v":"7"}})", "field errors (v: invalid value (integer expected))"},
      {outcome<PoValue>, R"({"PoF32":{"v":"0x3f800000"}})", R"(1e0f as {"PoF32":{"v":"0x3f800000"}})"},
      {outcome<PoValue>, R"({"PoF32":{"v":"0x43160000"}})", R"(1.5e2f as {"PoF32":{"v":"0x43160000"}})"},
      {outcome<PoValue>, R"({"PoF32":{"v":"NEG_INFINITY"}})", R"(-inff as {"PoF32":{"v":"NEG_INFINITY"}})"},
      {outcome<PoValue>, R"({"PoF32":{"v":1.0}})", "field errors (v: Invalid type for SerializableFloat)"},
      {outcome<BranchDecls>,
       R"({"decls":[{"id":0,"cmp":{"LessOrEqualUnsigned":{"boundary":{"PoI32":{"v":7}}}}},{"id":1,"cmp":"True"}]})",
       R"(0: <= abs(7i), 1: true as {"decls":[{"id":0,"cmp":{"LessOrEqualUnsigned":{"boundary":{"PoI32":{"v":7}}}}},{"id":1,"cmp":"True"}]})"},
      {outcome<BranchDecls>, R"({"decls":[]})", R"( as {"decls":[]})"},
      {outcome<BranchDecl>, R"({"id":-1,"cmp":"Nope"})", "field errors (id: value is out of bounds, cmp: unknown enum variant)"},
      {outcome<BranchDecl>, R"([])", "invalid value (object expected)"},
      {outcome<SplitConcatMode>, R"("Buffering")", R"(Buffering as "Buffering")"},
      {outcome<StoreMode>, R"({"Snoop":0})", R"(Snoop as "Snoop")"},
      {outcome<CacheAllocType>, R"("Auto")", R"(Auto as "Auto")"},
      {outcome<CacheAllocType>, R"("Custom")", "missing enum variant content"},
      {outcome<CacheAllocType>, R"({"Custom":{"base":4096}})", R"(Custom { base: 4096 } as {"Custom":{"base":4096}})"},
      {outcome<CacheAllocType>, R"({"Custom":{"base":-1}})", "field errors (base: value is out of bounds)"},
      {outcome<AluId>, R"(31)", "AluId(31) as 31"},
      {outcome<MockCastKind>, R"("F32ToBf16")", R"(f32_to_bf16(mock) as "F32ToBf16")"},
  };
  // Appends the JSON text to a failure, since all rows share this one assertion.
  for (const Case& c : cases) EXPECT_EQ(c.run(c.json), c.expected) << c.json;
  // These three checks fix the numeric values as well as the names; adding or moving an enumerator
  // ahead of one of them shifts its number and fails here.
  EXPECT_EQ(static_cast<int>(UnaryOp::NegF), 9);
  EXPECT_EQ(static_cast<int>(BinaryOp::AbsMaxI), 29);
  EXPECT_EQ(static_cast<int>(GlobalReduceOp::GlobalReduceMinF), 8);
}

TEST(Vocabulary, BranchDeclsAlternateDisplayPutsOneOnALine) {
  BranchDecls decls{{BranchDecl{BranchId{0}, BranchCmp(BranchCmp::LessOrEqualUnsigned{PoValue(PoI32{7})})},
                     BranchDecl{BranchId{1}, BranchCmp(BranchCmp::True{})}}};
  // The ordinary form joins the same two entries with ", ", as in the table above. Here a line
  // feed stands between them and none follows the last.
  EXPECT_EQ(decls.display_alternate(), "0: <= abs(7i)\n1: true");
  // The debug form names the type, while the display form above shows only the bare number before
  // the colon.
  EXPECT_EQ(base::debug_string(decls.decls[1].id), "BranchId(1)");
  // The index is the place of LessOrEqualUnsigned among the alternatives of BranchCmp, so
  // reordering them breaks this access.
  EXPECT_EQ(base::debug_string(decls.decls[0].cmp.get<3>().boundary), "PoI32 { v: 7 }");
}

TEST(Vocabulary, AluIdsAndLaneTypes) {
  // Id 30 converts and 31 does not, yet the table above reads 31 as an AluId without complaint.
  // The limit is therefore enforced by this conversion and not by the reader.
  EXPECT_EQ(base::display_string(ve_alu_from(AluId{30}).value()), "ConcatLayer");
  EXPECT_EQ(base::display_string(ve_alu_from(AluId{0}).value()), "Branch");
  EXPECT_EQ(ve_alu_from(AluId{31}).error().message(), "AluId(31) is not alu id");
  using element::ElementKind;
  using element::ElementType;
  // The answer has three outcomes: true, false, or an error for a type that is not supported. The
  // value is compared explicitly because testing the result itself would only tell whether there
  // was an error.
  EXPECT_EQ(is_float_lane_type(ElementType::plain(ElementKind::Float32)).value(), true);
  EXPECT_EQ(is_float_lane_type(ElementType::plain(ElementKind::RawInt32)).value(), false);
  // Quantization does not change the answer: a quantized i32 is a non-float lane just like
  // raw_i32.
  EXPECT_EQ(is_float_lane_type(ElementType::quantized(ElementKind::Int32, {element::QuantizationParameter{-1, 1}})).value(), false);
  // Although bf16 is a floating-point type, it yields an error here rather than true, so callers
  // must handle the failure before using the value.
  EXPECT_EQ(is_float_lane_type(ElementType::plain(ElementKind::Bfloat16)).error().message(), "not supported");
}

}  // namespace
}  // namespace npu::vector_ops
