// The LIR records: forms, reading rules, copies.
#include "npu/lir/lir.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/testing/serial.hpp"

namespace npu::lir {
namespace {

using base::to_json;
using npu::testing::read;
using npu::testing::read_error;

const std::string kEmptyExecution =
    R"({"instructions":[],"lifetimes":[],"debug_info":{"node_indices":[]},"address_map":{"sram":{"address_map":{}},)"
    R"("trf":{"address_map":{}},"vrf":{"address_map":{}},"spm":{"address_map":{}}},"tensor_to_page_map":{},)"
    R"("base_physical_page":7,"outputs":[]})";

// An execution with every list and map filled, its maps in a non-ascending
// order (hash maps keep it, the page tables sort).
const std::string kFilledExecution =
    R"({"instructions":[{"name":"n","option":{"Noop":{"input":0,"output":1}}}],)"
    R"("lifetimes":[{"begin":0,"end":3},{"begin":2,"end":18446744073709551615}],"debug_info":{"node_indices":[4,1]},)"
    R"("address_map":{"sram":{"address_map":{"9":{"inner":4294967295},"2":{"inner":0}}},)"
    R"("trf":{"address_map":{"5":"SecondHalf","1":"Full"}},"vrf":{"address_map":{"3":{"inner":64}}},)"
    R"("spm":{"address_map":{}}},"tensor_to_page_map":{"8":{"2":20,"5":50,"9":90},"3":{}},)"
    R"("base_physical_page":12,"outputs":[1,0]})";

std::string lir_text(const std::string& executions) {
  return R"({"tensors":{"inner":{}},"inputs":[0],"outputs":[1],"dram_weight_tensors":[2],)"
         R"("dram_address_map":{"address_map":{"7":4096,"1":0}},"executions":)" +
         executions + R"(,"external_operators":{"operators":{},"next_operator_index":0}})";
}

TEST(Lir, EmptyExecutionForm) {
  LirExecution e;
  e.base_physical_page = PhysicalPageNumber{7};
  EXPECT_EQ(to_json(e), kEmptyExecution);
  auto back = read<LirExecution>(kEmptyExecution);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(base::debug_string(PhysicalPageNumber{7}), "PhysicalPageNumber(7)");
  EXPECT_EQ(base::debug_string(Lifetime{1, 2}), "Lifetime { begin: 1, end: 2 }");
}

TEST(Lir, FilledExecutionReadsAndWritesBackTheSameText) {
  auto e = read<LirExecution>(kFilledExecution);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(to_json(*e), kFilledExecution);
  EXPECT_EQ(e->address_map.sram.address_map.at(9).inner, 4294967295u);
  EXPECT_EQ(e->address_map.trf.address_map.at(5), isa::TrfMode::SecondHalf);
  EXPECT_EQ(e->lifetimes[1].end, 18446744073709551615u);

  auto lir = read<Lir>(lir_text("[" + kFilledExecution + "," + kEmptyExecution + "]"));
  ASSERT_TRUE(lir) << lir.error().text();
  EXPECT_EQ(to_json(*lir), lir_text("[" + kFilledExecution + "," + kEmptyExecution + "]"));
  Lir copy = *lir;
  EXPECT_EQ(copy, *lir);
}

TEST(Lir, PageTablesAreWrittenInAscendingKeyOrder) {
  LirExecution e;
  PageTable table;
  for (std::uint64_t key : {9, 2, 5}) table.emplace(key, key * 10);
  e.tensor_to_page_map.insert_or_assign(4, table);
  std::string text = to_json(e);
  EXPECT_NE(text.find(R"("tensor_to_page_map":{"4":{"2":20,"5":50,"9":90}})"), std::string::npos) << text;
  // A repeated key, the second with a plus sign: one entry, the later value.
  auto pages = read<PageTable>(R"({"3":1,"+3":2})");
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, (PageTable{{3, 2}}));
}

TEST(Lir, ReaderCases) {
  const std::pair<std::string_view, std::string_view> memory_cases[] = {
      {R"({"inner":4294967296})", "field errors (inner: value is out of bounds)"},
      {R"({"inner":-1})", "field errors (inner: value is out of bounds)"},
      {R"({"inner":"1"})", "field errors (inner: invalid value (unsigned integer expected))"},
      {R"({"inner":4294967295})", "<read>"},
  };
  for (const auto& [text, expected] : memory_cases) EXPECT_EQ(read_error<MemoryAddress>(text), expected) << text;

  const std::pair<std::string_view, std::string_view> lifetime_cases[] = {
      {R"({"begin":0,"end":3.0})", "field errors (end: conversion not supported)"},
      {R"({"begin":-1,"end":3})", "field errors (begin: value is out of bounds)"},
      // 2^64 is a float in the value tree.
      {R"({"begin":18446744073709551616,"end":3})", "field errors (begin: conversion not supported)"},
      {R"({"begin":0})", "field errors (end: missing field)"},
      {R"([0,1])", "invalid value (object expected)"},
  };
  for (const auto& [text, expected] : lifetime_cases) EXPECT_EQ(read_error<Lifetime>(text), expected) << text;

  // Missing keys are all named, in key order; the other keys are still read.
  std::string without = R"({"instructions":[],"lifetimes":[{"begin":1}],"address_map":)"
                        R"({"sram":{"address_map":{}},"trf":{"address_map":{}},"vrf":{"address_map":{}},)"
                        R"("spm":{"address_map":{}}},"tensor_to_page_map":{},"base_physical_page":0})";
  EXPECT_EQ(read_error<LirExecution>(without),
            "field errors (lifetimes: field errors (end: missing field), debug_info: missing field, outputs: missing field)");

  const std::pair<std::string_view, std::string_view> map_cases[] = {
      {R"({"address_map":{"+7":1}})", "<read>"},
      {R"({"address_map":{"x7":1}})", "field errors (address_map: invalid value (key expected))"},
      {R"({"address_map":[]})", "field errors (address_map: invalid value (map expected))"},
      {R"({"address_map":{"1":1,"2":true}})", "field errors (address_map: invalid value (unsigned integer expected))"},
  };
  for (const auto& [text, expected] : map_cases) EXPECT_EQ(read_error<DramAddressMap>(text), expected) << text;
  auto plus = read<DramAddressMap>(R"({"address_map":{"+7":1}})");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->address_map.at(7), 1u);

  EXPECT_EQ(read_error<AddressMap<isa::TrfMode>>(R"({"address_map":{"1":"Half"}})"),
            "field errors (address_map: unknown enum variant)");
  // A list stops at its first failing element.
  std::string texts_in_outputs = lir_text("[]");
  texts_in_outputs.replace(texts_in_outputs.find(R"("outputs":[1])"), 13, R"("outputs":[1,"a",2,"b"])");
  EXPECT_EQ(read_error<Lir>(texts_in_outputs), "field errors (outputs: invalid value (unsigned integer expected))");
}

TEST(Lir, ResourceLirWithoutExecutionsWritesAsTheLir) {
  Lir lir;
  ResourceLir resource;
  lir.inputs = resource.inputs = {tensor::TensorIndex{0}};
  lir.dram_weight_tensors = resource.dram_weight_tensors = {tensor::TensorIndex{3}};
  lir.dram_address_map.address_map.insert_or_assign(3, 64);
  resource.dram_address_map = lir.dram_address_map;
  EXPECT_EQ(to_json(lir), to_json(resource));

  ResourceLirExecution e;
  e.task_data = std::nullopt;
  resource.executions.push_back(e);
  std::string text = to_json(resource);
  EXPECT_NE(text.find(R"("executions":[{"inputs":[],"outputs":[],"tensors":{"inner":{}},"dram_weight_tensors":[],)"
                      R"("dram_address_map":{"address_map":{}},"instructions":[],"lifetimes":[],)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("base_physical_page":0,"task_data":null}])"), std::string::npos) << text;
}

}  // namespace
}  // namespace npu::lir
