/*
 * Checks how the pass records read from JSON and write back, down to the exact text of failures.
 * The table tests run outcome for one type on one string, which yields the debug text with the
 * rewritten JSON, or the reader's error. Larger records start from full_pass and full_program:
 * their JSON is changed in one place by edited, and the reader's answer is compared. The last test
 * sends a whole program through JSON and back.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/testing/serial.hpp"
#include "npu/ve_passes/ve_pass.hpp"

#include "npu/ve_passes/testing/passes.hpp"

namespace npu::ve_passes {
namespace {

using testing::full_program;
using testing::full_pass;

// The debug form of what `json` reads as a T and what it writes back, or the
// reader's failure.
template <class T>
std::string outcome(std::string_view json) {
  auto r = npu::testing::read<T>(json);
  if (!r) return r.error().text();
  // Showing both forms reveals when accepted input is normalized: {"WriteVrf":5} is read but
  // written back as "WriteVrf".
  return base::debug_string(*r) + " as " + base::to_json(*r);
}

// A plain function pointer lets one table mix outcome instances for different record types. The
// two views own nothing; the tables fill them with string literals, which live for the whole
// program.
struct Case {
  std::string (*run)(std::string_view);
  std::string_view json;
  std::string_view expected;
};

// An alternative without fields may come as a bare string or as an object whose content is
// ignored, while a bare string for one with fields fails for missing content. In the object that
// names both Unary and Ternary, the later one is read. Field errors are gathered and do not stop
// at the first, so the node with a bad alu_id and a bad pass_op reports both.
TEST(VePassRecords, NodesOperationsBranchesAndIdsRead) {
  // Numbers must fit the field: int_width takes 4294967295 but not 4294967296, and bitmap takes
  // 255 but not 256, -1 or 1.5. Some absent fields are filled in: WriteCache without
  // cache_alloc_type becomes Auto, and is_reduce becomes false. Others are required, such as
  // is_reduce_last and operand2, though operand2 may be null. A key that the alternative does not
  // have, such as row_id in ScalarRegSram, is dropped and not written back.
  const Case cases[] = {
      {outcome<VePassOp>, R"("WriteVrf")", R"(WriteVrf as "WriteVrf")"},
      {outcome<VePassOp>, R"({"WriteVrf":{}})", R"(WriteVrf as "WriteVrf")"},
      {outcome<VePassOp>, R"({"WriteVrf":5})", R"(WriteVrf as "WriteVrf")"},
      {outcome<VePassOp>, R"("Binary")", "missing enum variant content"},
      {outcome<VePassOp>, R"("Mul")", "unknown enum variant"},
      {outcome<VePassOp>, R"(3)", "invalid value (enum variant expected)"},
      {outcome<VePassOp>, R"({"Unary":{"op":"Exp"},"Ternary":{"op":"FmaF","position":[0,2]}})",
       R"(Ternary { op: FmaF, position: [0, 2] } as {"Ternary":{"op":"FmaF","position":[0,2]}})"},
      {outcome<VePassOp>, R"({"Filter":{"is_reduce_last":true}})",
       R"(Filter { is_reduce: false, is_reduce_last: true } as {"Filter":{"is_reduce":false,"is_reduce_last":true}})"},
      {outcome<VePassOp>, R"({"Filter":{"is_reduce":true}})", "field errors (is_reduce_last: missing field)"},
      {outcome<VePassOp>, R"({"WriteCache":{}})",
       R"(WriteCache { cache_alloc_type: Auto } as {"WriteCache":{"cache_alloc_type":"Auto"}})"},
      {outcome<VePassOp>, R"({"FpToFxp":{"int_width":8}})", R"(FpToFxp { int_width: 8 } as {"FpToFxp":{"int_width":8}})"},
      {outcome<VePassOp>, R"({"FxpToFp":{"int_width":4294967295}})",
       R"(FxpToFp { int_width: 4294967295 } as {"FxpToFp":{"int_width":4294967295}})"},
      {outcome<VePassOp>, R"({"FxpToFp":{"int_width":4294967296}})", "field errors (int_width: value is out of bounds)"},
      {outcome<VePassOp>, R"({"LocalReduce":{"ops":["LocalReduceAddF"],"reduce_axes":[{"inner":"C"}],"store":true,"store_mode":"Snoop"}})",
       R"(LocalReduce { ops: [LocalReduceAddF], reduce_axes: [AxisTagLabel { inner: "C" }], store: true, store_mode: Snoop } as {"LocalReduce":{"ops":["LocalReduceAddF"],"reduce_axes":[{"inner":"C"}],"store":true,"store_mode":"Snoop"}})"},
      {outcome<VePassBranch>, R"({"operand":null,"valid_branch_ids":"ValidAlways"})",
       "field errors (operand2: missing field)"},
      {outcome<VePassBranch>, R"({"operand":{"Cached":{"write_cache_filter":1}},"operand2":null,"valid_branch_ids":"ValidAlways"})",
       R"(VePassBranch { operand: Some(Cached { write_cache_filter: Some(GroupId(1)) }), operand2: None, valid_branch_ids: ValidAlways } as {"operand":{"Cached":{"write_cache_filter":1}},"operand2":null,"valid_branch_ids":"ValidAlways"})"},
      {outcome<ValidBranchIds>, R"({"ValidBitmap":{"bitmap":255}})", R"(ValidBitmap { bitmap: 255 } as {"ValidBitmap":{"bitmap":255}})"},
      {outcome<ValidBranchIds>, R"({"ValidBitmap":{"bitmap":256}})", "field errors (bitmap: value is out of bounds)"},
      {outcome<ValidBranchIds>, R"({"ValidBitmap":{"bitmap":-1}})", "field errors (bitmap: value is out of bounds)"},
      {outcome<ValidBranchIds>, R"({"ValidBitmap":{"bitmap":1.5}})", "field errors (bitmap: conversion not supported)"},
      {outcome<ValidBranchIds>, R"({"ValidBranch":{"ids":[1,2]}})",
       R"(ValidBranch { ids: [BranchId(1), BranchId(2)] } as {"ValidBranch":{"ids":[1,2]}})"},
      {outcome<VeReadSource>, R"({"Const":{"v":{"PoI32":{"v":2147483648}}}})",
       "field errors (v: field errors (v: value is out of bounds))"},
      {outcome<VeReadSource>, R"({"Const":{"v":{"PoI32":{"v":-2147483648}}}})",
       R"(Const { v: PoI32 { v: -2147483648 } } as {"Const":{"v":{"PoI32":{"v":-2147483648}}}})"},
      {outcome<VeReadSource>, R"({"Load":{"id":{"Vacc":{"id":0,"row_id":5}},"reshape_as":null}})",
       R"(Load { id: Vacc { id: VaccId(0), row_id: RowId(5) }, reshape_as: None } as {"Load":{"id":{"Vacc":{"id":0,"row_id":5}},"reshape_as":null}})"},
      {outcome<VeRegisterId>, R"({"Vrf":{"id":2}})", R"(Vrf { id: VrfId(2) } as {"Vrf":{"id":2}})"},
      {outcome<VeRegisterId>, R"({"ScalarRegSram":{"id":1,"row_id":3}})",
       R"(ScalarRegSram { id: ScalarRegSramId(1) } as {"ScalarRegSram":{"id":1}})"},
      {outcome<VeRegisterId>, R"({"BrLog":{"id":-2}})", "field errors (id: value is out of bounds)"},
      {outcome<VePassNode>, R"({"alu_id":"FpFma","pass_op":"Mul","branches":[]})",
       "field errors (alu_id: invalid value (unsigned integer expected), pass_op: unknown enum variant)"},
      {outcome<VePassNode>, R"({"alu_id":31,"pass_op":"WriteVrf","branches":[]})",
       R"(VePassNode { alu_id: AluId(31), pass_op: WriteVrf, branches: [] } as {"alu_id":31,"pass_op":"WriteVrf","branches":[]})"},
  };
  // The rows share this one line, so the JSON is printed to tell which of them failed.
  for (const auto& c : cases) EXPECT_EQ(c.run(c.json), c.expected) << c.json;
  // Checks writing alone. An empty operand is written as null and not left out, and a default
  // ValidBranchIds appears as ValidBranch with an empty list of ids.
  EXPECT_EQ(base::to_json(VePassBranch{std::nullopt, PoValue(vector_ops::PoI32{7}), ValidBranchIds()}),
            R"({"operand":null,"operand2":{"PoI32":{"v":7}},"valid_branch_ids":{"ValidBranch":{"ids":[]}}})");
}

TEST(VePassRecords, BitmapOfASelection) {
  // A bitmap of 0 must come back as a present 0, distinct from the empty optional given by the
  // group and always forms, which hold no bitmap.
  EXPECT_EQ(ValidBranchIds(ValidBranchIds::ValidBitmap{0}).bitmap(), std::optional<std::uint8_t>(0));
  EXPECT_EQ(ValidBranchIds(ValidBranchIds::ValidGroup{GroupId{0}}).bitmap(), std::nullopt);
  EXPECT_EQ(ValidBranchIds(ValidBranchIds::ValidAlways{}).bitmap(), std::nullopt);
}

// `text` with the first `from` replaced by `to`.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  // Only the first match is replaced, so the pattern must be long enough to hit the intended
  // place.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT_NE records a failure but does not return, so the test is repeated here: replace at npos
  // would throw std::out_of_range.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(VePassRecords, PassesAndProgramsRead) {
  // The edits below work on text, so they depend on the key order, spelling and lack of spaces
  // that to_json produces. A change in the writer's format makes edited report a pattern it cannot
  // find.
  const std::string pass = base::to_json(full_pass());
  const std::string program = base::to_json(full_program());
  const std::string context = base::to_json(full_program().pass_contexts[0]);
  // The content of Internal is a bare number, so its range error stands alone and is not wrapped
  // in field errors. WithBranchDecls tells two mistakes apart: no content at all, and an object
  // that lacks branch_decls. Variant names are matched by case, so WriteBack is accepted where
  // Writeback is unknown.
  const Case cases[] = {
      {outcome<MultiPassOperand>, R"({"External":0})", R"(External(0) as {"External":0})"},
      {outcome<MultiPassOperand>, R"({"Internal":0})", R"(Internal(0) as {"Internal":0})"},
      {outcome<MultiPassOperand>, R"({"Internal":-1})", "value is out of bounds"},
      {outcome<MultiPassOperand>, R"("Internal")", "missing enum variant content"},
      {outcome<MultiPassOperand>, R"({"Other":1})", "unknown enum variant"},
      {outcome<GenBranch>, R"("WithLog")", R"(WithLog as "WithLog")"},
      {outcome<GenBranch>, R"({"WithLog":5})", R"(WithLog as "WithLog")"},
      {outcome<GenBranch>, R"("WithBranchDecls")", "missing enum variant content"},
      {outcome<GenBranch>, R"({"WithBranchDecls":{}})", "field errors (branch_decls: missing field)"},
      {outcome<AugBranch>, R"({"WithCount":{"group_size":4}})", R"(WithCount { group_size: 4 } as {"WithCount":{"group_size":4}})"},
      {outcome<AugBranch>, R"("WithCount")", "missing enum variant content"},
      {outcome<CacheWriteBackOption>, R"("WithoutWriteBackSpecTest")", R"(WithoutWriteBackSpecTest as "WithoutWriteBackSpecTest")"},
      {outcome<CacheWriteBackOption>, R"("WithoutWritebackSpecTest")", "unknown enum variant"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.json), c.expected) << c.json;

  using npu::testing::read_error;
  // json owns its text here, because edited returns a temporary string. Removing
  // cache_size_in_8way is an error but setting it to null is not, and read_error then gives
  // "<read>". The third row replaces everything from the opening brace up to input_element_type,
  // leaving input_shape as null, which a VePass refuses. A bool field does not accept 0 for false.
  const struct {
    std::string json;
    std::string_view expected;
  } edits[] = {
      {edited(pass, R"("cache_size_in_8way":3,)", ""), "field errors (cache_size_in_8way: missing field)"},
      {edited(pass, R"("cache_size_in_8way":3)", R"("cache_size_in_8way":null)"), "<read>"},
      {edited(pass, pass.substr(0, pass.find(R"(,"input_element_type")")), R"({"input_shape":null)"),
       "field errors (input_shape: invalid value (object expected))"},
      {edited(pass, R"("write_log":false)", R"("write_log":0)"), "field errors (write_log: invalid value (bool expected))"},
  };
  for (const auto& e : edits) EXPECT_EQ(read_error<VePass>(e.json), e.expected) << e.json;

  // The shape object is too long to cut out with a short pattern, so it is moved under the key x,
  // which the reader ignores. The text stays valid JSON and input_shape becomes null. Unlike
  // VePass, VePassWithContext accepts that and holds an empty optional.
  const auto context_input_null = edited(context, R"("input_shape":{"shape":[])", R"("input_shape":null,"x":{"shape":[])");
  auto read_context = npu::testing::read<VePassWithContext>(context_input_null);
  ASSERT_TRUE(read_context) << read_context.error().text();
  EXPECT_EQ(read_context->input_shape, std::nullopt);
  // Two separate faults, an unknown variant in lhs and a renamed key inside rhs_map, must both
  // appear in one message, with the inner record's error nested under its field.
  EXPECT_EQ(read_error<VePassWithContext>(edited(edited(context, R"("lhs":{"External":0})", R"("lhs":"Nope")"),
                                                 R"("rhs_map":{"vrfs")", R"("rhs_map":{"v")")),
            "field errors (lhs: unknown enum variant, rhs_map: field errors (vrfs: missing field))");
  // A pair is an array of exactly two elements, so three are refused here and a single one below.
  EXPECT_EQ(read_error<VeMultiPass>(edited(program, R"("mask_operands":[[{"External":1},{"inner":[]}]])",
                                           R"("mask_operands":[[{"External":1},{"inner":[]},3]])")),
            "field errors (mask_operands: invalid value (an array of length 2 expected))");
  EXPECT_EQ(read_error<VeMultiPass>(edited(program, R"("mask_operands":[[{"External":1},{"inner":[]}]])",
                                           R"("mask_operands":[[{"External":1}]])")),
            "field errors (mask_operands: invalid value (an array of length 2 expected))");
}

TEST(VePassRecords, EveryRecordRoundTrips) {
  const VeMultiPass program = full_program();
  const std::string json = base::to_json(program);
  auto back = base::from_json<VeMultiPass>(json);
  // Stops the test on failure, because back is dereferenced from here on.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, program);
  // Comparing the text as well would reveal a changed field even if operator== did not look at it.
  EXPECT_EQ(base::to_json(*back), json);
  // Two shapes for one register stay, in order.
  ASSERT_EQ(back->pass_contexts[0].ve_pass.rhs_shapes.size(), 2U);
  // The first shape is the pass's own input and the second is empty, so a swap or a merge of the
  // two entries would show.
  EXPECT_EQ(back->pass_contexts[0].ve_pass.rhs_shapes[0].second, program.pass_contexts[0].ve_pass.input_shape);
  EXPECT_EQ(back->pass_contexts[0].ve_pass.rhs_shapes[1].second, MultiShape{});
  // Fixes the layout itself, which a round trip cannot do, since a reader and a writer that
  // changed together would still agree. Each entry of rhs_shapes is written as a two-element array
  // of register and shape.
  EXPECT_NE(json.find(R"("rhs_shapes":[[{"Vrf":{"id":0}},{"shape":[["InSlice")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("gen_branch":{"WithBranchDecls":{"branch_decls":{"decls":[]}}})"), std::string::npos) << json;
}

}  // namespace
}  // namespace npu::ve_passes
