// The LIR records: forms, reading rules, copies.
#include "npu/lir/lir.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/element/element_type.hpp"
#include "npu/testing/serial.hpp"

namespace npu::lir {
namespace {

using base::to_json;
using npu::testing::read;
using npu::testing::read_error;

// The written text is compared character for character, so the key order here is the order the
// writer must produce. The lists and maps are empty but still present as keys; only the page
// number differs from a default execution.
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

// Wraps `executions`, which must be the text of a whole JSON list with its brackets, in a complete
// Lir. The DRAM map puts 7 before 1, so comparing the written text with this one also shows that
// the map keeps its input order.
std::string lir_text(const std::string& executions) {
  return R"({"tensors":{"inner":{}},"inputs":[0],"outputs":[1],"dram_weight_tensors":[2],)"
         R"("dram_address_map":{"address_map":{"7":4096,"1":0}},"executions":)" +
         executions + R"(,"external_operators":{"operators":{},"next_operator_index":0}})";
}

TEST(Lir, EmptyExecutionForm) {
  LirExecution e;
  // Only the page is set. The rest of the expected text comes from default-constructed members, so
  // a new member or a changed default shows up here as a text difference.
  e.base_physical_page = PhysicalPageNumber{7};
  EXPECT_EQ(to_json(e), kEmptyExecution);
  auto back = read<LirExecution>(kEmptyExecution);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, e);
  EXPECT_EQ(base::debug_string(PhysicalPageNumber{7}), "PhysicalPageNumber(7)");
  EXPECT_EQ(base::debug_string(Lifetime{1, 2}), "Lifetime { begin: 1, end: 2 }");
}

// Equal text alone could hide a reader and writer that share a mistake, so single values are also
// looked up by key in the read record.
TEST(Lir, FilledExecutionReadsAndWritesBackTheSameText) {
  auto e = read<LirExecution>(kFilledExecution);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(to_json(*e), kFilledExecution);
  // 4294967295 is 2^32 - 1, the largest value `inner` takes; ReaderCases shows 4294967296 being
  // refused.
  EXPECT_EQ(e->address_map.sram.address_map.at(9).inner, 4294967295u);
  EXPECT_EQ(e->address_map.trf.address_map.at(5), isa::TrfMode::SecondHalf);
  // 2^64 - 1 has to stay an integer all the way from the text to the member. A double cannot hold
  // it exactly and would round it to 2^64.
  EXPECT_EQ(e->lifetimes[1].end, 18446744073709551615u);

  // A filled and an empty execution stand side by side in one list, so the nested records are read
  // and written inside a whole Lir as well as alone.
  auto lir = read<Lir>(lir_text("[" + kFilledExecution + "," + kEmptyExecution + "]"));
  ASSERT_TRUE(lir) << lir.error().text();
  EXPECT_EQ(to_json(*lir), lir_text("[" + kFilledExecution + "," + kEmptyExecution + "]"));
  Lir copy = *lir;
  EXPECT_EQ(copy, *lir);
}

TEST(Lir, PageTablesAreWrittenInAscendingKeyOrder) {
  LirExecution e;
  PageTable table;
  // Keys go in as 9, 2, 5 with ten times the key as value, and must come out as 2:20, 5:50, 9:90.
  // The outer map has the single key 4, so its own order plays no part.
  for (std::uint64_t key : {9, 2, 5}) table.emplace(key, key * 10);
  e.tensor_to_page_map.insert_or_assign(4, table);
  std::string text = to_json(e);
  EXPECT_NE(text.find(R"("tensor_to_page_map":{"4":{"2":20,"5":50,"9":90}})"), std::string::npos) << text;
  // A repeated key, the second with a plus sign: one entry, the later value.
  auto pages = read<PageTable>(R"({"3":1,"+3":2})");
  ASSERT_TRUE(pages);
  // Both "3" and "+3" parse to the number 3, so they meet as one key only after parsing; the value
  // 2 from the second entry replaces 1.
  EXPECT_EQ(*pages, (PageTable{{3, 2}}));
}

TEST(Lir, ReaderCases) {
  // Pairs of input text and expected outcome; `read_error` gives "<read>" when reading succeeds. A
  // number outside the range and a value of the wrong kind have different messages: 4294967296 and
  // -1 are out of bounds, while the string "1" is refused and not converted.
  const std::pair<std::string_view, std::string_view> memory_cases[] = {
      {R"({"inner":4294967296})", "field errors (inner: value is out of bounds)"},
      {R"({"inner":-1})", "field errors (inner: value is out of bounds)"},
      {R"({"inner":"1"})", "field errors (inner: invalid value (unsigned integer expected))"},
      {R"({"inner":4294967295})", "<read>"},
  };
  for (const auto& [text, expected] : memory_cases) EXPECT_EQ(read_error<MemoryAddress>(text), expected) << text;

  // The form of the number decides the message. 3.0 is a float even though it is whole, so its
  // conversion is not supported, whereas -1 is an integer and only fails the range. An array is
  // not taken as a positional form of the record.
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
  // The lifetime without an end puts its own error list in parentheses after `lifetimes`, and
  // reading goes on from there to report the two absent keys.
  EXPECT_EQ(read_error<LirExecution>(without),
            "field errors (lifetimes: field errors (end: missing field), debug_info: missing field, outputs: missing field)");

  // Keys are parsed as unsigned numbers, with a leading plus allowed. A bad entry is reported
  // under `address_map` without naming its key: in the last case key 2 holds `true`, but the
  // message gives only the kind that was expected.
  const std::pair<std::string_view, std::string_view> map_cases[] = {
      {R"({"address_map":{"+7":1}})", "<read>"},
      {R"({"address_map":{"x7":1}})", "field errors (address_map: invalid value (key expected))"},
      {R"({"address_map":[]})", "field errors (address_map: invalid value (map expected))"},
      {R"({"address_map":{"1":1,"2":true}})", "field errors (address_map: invalid value (unsigned integer expected))"},
  };
  for (const auto& [text, expected] : map_cases) EXPECT_EQ(read_error<DramAddressMap>(text), expected) << text;
  // "<read>" above says only that the text was accepted; this second read shows that "+7" was
  // stored under the key 7.
  auto plus = read<DramAddressMap>(R"({"address_map":{"+7":1}})");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->address_map.at(7), 1u);

  // The value type of the map brings its own reading rules, so the same map template reports an
  // enum error here and a number error above.
  EXPECT_EQ(read_error<AddressMap<isa::TrfMode>>(R"({"address_map":{"1":"Half"}})"),
            "field errors (address_map: unknown enum variant)");
  // A list stops at its first failing element.
  std::string texts_in_outputs = lir_text("[]");
  // 13 is the length of `"outputs":[1]`, the piece being replaced. With an empty execution list
  // the Lir's own `outputs` is the only such key, so `find` cannot land inside an execution. Both
  // "a" and "b" are bad, yet one message results.
  texts_in_outputs.replace(texts_in_outputs.find(R"("outputs":[1])"), 13, R"("outputs":[1,"a",2,"b"])");
  EXPECT_EQ(read_error<Lir>(texts_in_outputs), "field errors (outputs: invalid value (unsigned integer expected))");
}

// The two types have different execution records, so their texts can agree only while the
// execution list is empty. The shared members are given the same values first, then one
// ResourceLirExecution is added and its form is checked.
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
  // Only the start and the end of the execution's text are pinned. This piece fixes the order of
  // the leading keys up to `lifetimes`.
  EXPECT_NE(text.find(R"("executions":[{"inputs":[],"outputs":[],"tensors":{"inner":{}},"dram_weight_tensors":[],)"
                      R"("dram_address_map":{"address_map":{}},"instructions":[],"lifetimes":[],)"),
            std::string::npos)
      << text;
  // An empty `task_data` is written as null and not left out, which the reader relies on because
  // it requires the key. The closing `}]` shows that it is the last key of the last execution.
  EXPECT_NE(text.find(R"("base_physical_page":0,"task_data":null}])"), std::string::npos) << text;
}


// The written form of each instruction, read back equal and written again
// the same.
TEST(LirOp, EveryVariantRoundTrips) {
  const std::string noop = R"({"name":"n","option":{"Noop":{"input":0,"output":1}}})";
  // Pairs of JSON text and debug text. A variant with one value holds it directly, as in
  // `{"Commit":5}`; one with several holds an array in member order; Wait, whose members are
  // named, holds an object. An absent optional is null in JSON and None in the debug text.
  const std::pair<std::string, std::string> forms[] = {
      {R"({"Instruction":[)" + noop + R"(,3,7,[1,2]]})", "Instruction(Operator { name: \"n\", option: Noop { input: TensorIndex(0), output: TensorIndex(1) } }, 3, Some(7), [1, 2])"},
      {R"({"Wait":{"index":null,"target":"MainContext"}})", "Wait { index: None, target: MainContext }"},
      {R"({"Wait":{"index":4,"target":{"Dma":255}}})", "Wait { index: Some(4), target: Dma(255) }"},
      {R"({"Commit":5})", "Commit(5)"},
      {R"({"PageTableUpdate":{"2":20,"9":90}})", "PageTableUpdate({2: 20, 9: 90})"},
      {R"({"LoadSfr":[)" + noop + R"(,null]})", "LoadSfr(Operator { name: \"n\", option: Noop { input: TensorIndex(0), output: TensorIndex(1) } }, None)"},
      {R"({"InlineCode":[[[3,"Sram"],[4,"VAcc"]],"nop"]})", "InlineCode([(TensorIndex(3), Sram), (TensorIndex(4), VAcc)], \"nop\")"},
      {R"({"InvalidateCache":6})", "InvalidateCache(6)"},
      {R"({"SyncRelease":["Core",1,null]})", "SyncRelease(Core, 1, None)"},
      {R"({"SyncAcquire":["CoreCluster",2,9]})", "SyncAcquire(CoreCluster, 2, Some(9))"},
      {R"({"ClusterWait":8})", "ClusterWait(8)"},
      {R"({"SyncSend":["Chip",3]})", "SyncSend(Chip, 3)"},
      {R"({"SyncRecv":["Cluster",4]})", "SyncRecv(Cluster, 4)"},
      {R"({"SyncBarrier":"Core"})", "SyncBarrier(Core)"},
  };
  for (const auto& [text, debug] : forms) {
    auto op = read<LirOp>(text);
    ASSERT_TRUE(op) << text << ": " << op.error().text();
    EXPECT_EQ(to_json(*op), text);
    EXPECT_EQ(base::debug_string(*op), debug);
    // Builds a second LirOp from the first and compares them, so copying is exercised for each
    // variant in the table.
    EXPECT_EQ(LirOp(*op), *op);
  }
  // An op built in code, without passing through the reader, must give the same text as one that
  // was read.
  EXPECT_EQ(to_json(LirOp(LirOp::Commit{5})), R"({"Commit":5})");
}

// An execution of one Wait, with `instructions` in place of the list's text.
std::string resource_execution(const std::string& instructions, bool task_data = true) {
  // The keys follow the writer's order, so the result can be compared directly with `to_json`.
  // With `task_data` false the last piece is just the closing brace: the text stays valid JSON and
  // lacks exactly one key.
  return R"({"inputs":[],"outputs":[],"tensors":{"inner":{}},"dram_weight_tensors":[],)"
         R"("dram_address_map":{"address_map":{}},"instructions":)" + instructions +
         R"(,"lifetimes":[],"address_map":{"sram":{"address_map":{}},"trf":{"address_map":{}},)"
         R"("vrf":{"address_map":{}},"spm":{"address_map":{}}},"tensor_to_page_map":{},"base_physical_page":0)" +
         (task_data ? R"(,"task_data":null})" : "}");
}

TEST(LirOp, ReaderCases) {
  const std::string wait = R"({"Wait":{"index":1,"target":"SubContext"}})";
  const std::string noop = R"({"name":"n","option":{"Noop":{"input":0,"output":1}}})";
  // The request inside `dma_request` has three elements, the chip position and two empty objects,
  // where four are expected. The failure lies deep in the operator, so the case shows the error
  // being wrapped at position 0, then `option`, then `dma_request`.
  const std::string gather_head =
      R"({"name":"g","option":{"DmaCommandGather":{"input":0,"indices":1,"sparsity":null,"shared_input":null,)"
      R"("output":2,"dma_request":[[{"chip":0,"cluster":0,"pe":0},{},{}]],"is_last":true,"read_ratio":1,)"
      R"("sparse_ratio":0}}})";
  struct Case {
    std::string what;  // "op", "execution", "lir", "command"
    std::string text;
    std::string expected;
  };
  // Array variants name a failing member by its position, as in "1: ..., 2: ...". Too few elements
  // are an error, but extra ones are ignored, and so is content given to a variant that has none,
  // such as SubContext. In the "lir" case a Lir expects operators with `name` and `option`, so a
  // Wait object lacks both; the execution's additional keys pass without an error.
  const std::vector<Case> cases = {
      {"op", R"({"Commit":5})", "<read>"},
      {"op", R"("Commit")", "missing enum variant content"},
      {"op", R"({"Wait":{"index":null,"target":"MainContext"},"Commit":"x"})", "<read>"},
      {"op", R"({"SyncSend":["Core",1,"extra"]})", "<read>"},
      {"op", R"({"SyncRelease":["Core",1]})", "invalid value (array of length 3 expected)"},
      {"op", R"({"SyncRelease":{"scope":"Core"}})", "invalid value (array expected)"},
      {"op", R"({"Wait":{"index":null,"target":{"Dma":256}}})", "field errors (target: value is out of bounds)"},
      {"op", R"({"Wait":{"index":null,"target":{"SubContext":[1,2]}}})", "<read>"},
      {"op", R"({"SyncBarrier":"Cores"})", "unknown enum variant"},
      {"op", R"({"Instruction":[)" + noop + R"(,"one",300,[]]})",
       "field errors (1: invalid value (unsigned integer expected), 2: value is out of bounds)"},
      {"op", R"({"Instruction":[)" + noop + R"(,1,null,[256]]})", "field errors (3: value is out of bounds)"},
      {"op", R"({"InlineCode":[[[3]],"x"]})", "field errors (0: invalid value (an array of length 2 expected))"},
      {"op", R"({"InlineCode":[[],7]})", "field errors (1: invalid value (string expected))"},
      {"op", R"({"Wait":{"target":"MainContext"}})", "field errors (index: missing field)"},
      {"op", R"({"Instruction":[)" + gather_head + R"(,1,null,[]]})",
       "field errors (0: field errors (option: field errors (dma_request: invalid value (an array of length 4 "
       "expected))))"},
      {"execution", resource_execution("[" + wait + "]", false), "field errors (task_data: missing field)"},
      {"execution", resource_execution("[" + wait + R"(,"Bogus"])"), "field errors (instructions: unknown enum variant)"},
      {"execution", resource_execution("[" + wait + "]"), "<read>"},
      {"lir", lir_text("[" + resource_execution("[" + wait + "]") + "]"),
       "field errors (executions: field errors (instructions: field errors (name: missing field, option: missing "
       "field), debug_info: missing field))"},
  };
  // `what` selects the type that reads the text, since the same text can be valid for one record
  // and not for another.
  for (const auto& c : cases) {
    std::string got;
    if (c.what == "op") got = read_error<LirOp>(c.text);
    if (c.what == "execution") got = read_error<ResourceLirExecution>(c.text);
    if (c.what == "lir") got = read_error<Lir>(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // Here the unreadable Commit comes first in the text, in the table above it came second; Wait is
  // chosen both times. The choice does not follow the order of the keys, and the content of the
  // other key is not examined.
  auto both = read<LirOp>(R"({"Commit":"x","Wait":{"index":null,"target":"MainContext"}})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->is<LirOp::Wait>());
  auto send = read<LirOp>(R"({"SyncSend":["Core",1,"extra"]})");
  ASSERT_TRUE(send);
  // The ignored third element is not kept: writing gives back the two-element form.
  EXPECT_EQ(to_json(*send), R"({"SyncSend":["Core",1]})");
  // The chip command of an instruction: a cluster's entry of null is empty.
  auto memset = read<chip_commands::Sarovind>(R"({"ParallelMemSet":{"inner":[null,null]}})");
  ASSERT_TRUE(memset) << memset.error().text();
  // `entries` refers into `memset`, which must outlive the checks below.
  const auto& entries = memset->get<chip_commands::Sarovind::ParallelMemSet>().inner;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].has_value() || entries[1].has_value());
  EXPECT_EQ(read_error<chip_commands::Sarovind>(R"({"Concat":{}})"), "field errors (inner: missing field)");
  // A null `task_data` reads as an empty optional and is written as null again, while the table
  // above shows that leaving the key out is an error.
  auto execution = read<ResourceLirExecution>(resource_execution("[" + wait + "]"));
  ASSERT_TRUE(execution);
  EXPECT_FALSE(execution->task_data.has_value());
  EXPECT_EQ(to_json(*execution), resource_execution("[" + wait + "]"));
}

TEST(LirOp, AResourceLirReadsBack) {
  // Two variants of different shape, a number and an enum name, sit in one instruction list. The
  // count is checked as well as the text, so the list is known to have been split into two ops.
  const std::string text = R"({"tensors":{"inner":{}},"inputs":[0],"outputs":[1],"dram_weight_tensors":[],)"
                           R"("dram_address_map":{"address_map":{}},"executions":[)" +
                           resource_execution(R"([{"Commit":1},{"SyncBarrier":"Chip"}])") +
                           R"(],"external_operators":{"operators":{},"next_operator_index":0}})";
  auto resource = read<ResourceLir>(text);
  ASSERT_TRUE(resource) << resource.error().text();
  ASSERT_EQ(resource->executions.size(), 1u);
  EXPECT_EQ(resource->executions[0].instructions.size(), 2u);
  EXPECT_EQ(to_json(*resource), text);
}

}  // namespace
}  // namespace npu::lir
