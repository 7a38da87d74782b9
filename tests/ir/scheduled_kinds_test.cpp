/*
 * Checks the ScheduledSubGraph, DmaCommandGather and DmaCommandScatter kinds through
 * OperatorOption: tensor lists, memories, aliases, debug text and JSON. The sub-graph tests share
 * one builder whose inner parts sit in shared cells; copies point to the same cells, while reading
 * JSON creates separate ones of equal content. The JSON tests write a value, read it back and
 * compare both value and text, and hand-made documents pin down the exact error wording. Many
 * expected strings depend on field order, so reordering serialised fields shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/scheduled.hpp"
#include "npu/testing/panic.hpp"
#include "npu/testing/serial.hpp"
#include "npu/tu_ops/dma.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using base::to_json;
using shape::BufferType;

std::vector<std::uint64_t> indices_of(const std::vector<tensor::TensorIndex>& ts) {
  std::vector<std::uint64_t> out;
  for (auto t : ts) out.push_back(t.value);
  return out;
}

tensor::TensorMap two_tensors() {
  tensor::TensorMap map;
  for (std::uint64_t i : {0, 1}) {
    // Shape {4} of 32-bit integers takes 4 * 4 = 16 bytes, the length of the buffer set below.
    // Tensor 0 is filled with 1 and tensor 1 with 2, so the two can be told apart in the JSON
    // text.
    tensor::TensorLike t = tensor::TensorLike::from_shape(tensor::Shape(shape::UnlabeledShape{{4}}),
                                                          element::ElementType::plain(element::ElementKind::RawInt32));
    t.buffer = tensor::Buffer::from_vec(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(i + 1)));
    map.insert(T(i), std::move(t));
  }
  return map;
}

// Inputs 0, 1 (Dram, Sram), outputs 5, 6 (Sram only), reserved areas Trf 9
// and Spm 8, one inner Noop over two tensors holding data.
kinds::ScheduledSubGraph scheduled() {
  kinds::ScheduledSubGraph v;
  v.inputs = Ts({0, 1});
  v.outputs = Ts({5, 6});
  v.input_buffer_types = {BufferType::Dram, BufferType::Sram};
  // One memory for two outputs: pairing gives tensor 5 the Sram entry and leaves 6 out of the
  // output map.
  v.output_buffer_types = {BufferType::Sram};
  // Trf is listed before Spm here, yet the tests expect Spm first, so the order comes from the
  // memory kind and not from insertion.
  v.reserved_area = {{BufferType::Trf, T(9)}, {BufferType::Spm, T(8)}};
  v.inner_scheduled_operators = std::vector<Operator>{op(noop(0, 1), "inner")};
  v.inner_tensors = two_tensors();
  // In field order: tensor index 1, size 64, begin 2, end 7, then area 3 covering addresses 0 to
  // 4096 with a page size of 4096. The debug and JSON tests both spell these values out and must
  // change with them.
  TensorAlloc alloc{1, 64, 2, 7, PhysicalArea{{{3, AddressInterval{0, 4096}}}, 4096}};
  v.inner_allocs = TensorAllocMap{{T(1), alloc}};
  v.inner_lifetimes = std::vector<Lifetime>{{0, 2}, {1, 3}};
  v.inner_inputs = Ts({0});
  v.inner_outputs = Ts({1});
  v.subgraph_id = 12;
  v.inner_cycles = 300;
  return v;
}

TEST(ScheduledSubGraphKind, TensorsMemoriesAndScratchPads) {
  OperatorOption option(scheduled());
  // The reserved areas follow the inputs in memory-kind order: Spm before Trf.
  EXPECT_EQ(indices_of(option.inputs()), (std::vector<std::uint64_t>{0, 1, 8, 9}));
  EXPECT_EQ(indices_of(option.outputs()), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(indices_of(option.compile_time_scratchpads()), (std::vector<std::uint64_t>{8, 9}));
  EXPECT_TRUE(option.runtime_scratchpads().empty());
  // The memories pair in order and stop at the shorter list.
  EXPECT_EQ(option.input_tensor_set(), (TensorBufferMap{{T(0), BufferType::Dram}, {T(1), BufferType::Sram}}));
  EXPECT_EQ(option.output_tensor_set(), (TensorBufferMap{{T(5), BufferType::Sram}}));
  // The reserved tensors can be rewritten as inputs too: 8 and 9 become 18 and 19, just as 0 and 1
  // become 10 and 11.
  for (auto slot : option.inputs_mut()) slot.set(T(slot.get().value + 10));
  EXPECT_EQ(indices_of(option.inputs()), (std::vector<std::uint64_t>{10, 11, 18, 19}));
  EXPECT_TRUE(option.is_lowered());
  // Callers must not ask a sub-graph for aliases directly; the panic sends them to block_group(),
  // which deals with multiple outputs.
  EXPECT_EQ(npu::testing::panic_message([&] { (void)option.aliased_inputs(tensor::TensorMap{}, BufferType::Sram); }),
            "internal error: entered unreachable code: ScheduledSubGraph should be handled by "
            "OperatorOption::block_group() for handling multiple outputs.");
}

TEST(ScheduledSubGraphKind, DisplayAndDebugForms) {
  OperatorOption option(scheduled());
  // Display gives just the id and the reserved areas; the inner operators, allocations and
  // lifetimes are in the debug form.
  EXPECT_EQ(option.display(), "ScheduledSubGraph (id: 12, reserved_area: {Spm: TensorIndex(8), Trf: TensorIndex(9)})");
  const std::string debug = base::debug_string(option);
  EXPECT_THAT(debug, ::testing::HasSubstr("reserved_area: {Spm: TensorIndex(8), Trf: TensorIndex(9)}, "
                                          "inner_scheduled_operators: [Operator { name: \"inner\""));
  EXPECT_THAT(debug, ::testing::HasSubstr("inner_allocs: {TensorIndex(1): TensorAlloc { tensor_index: 1, size: 64, "
                                          "begin: 2, end: Some(7), area: PhysicalArea { areas: [(3, AddressInterval { "
                                          "begin: 0, end: 4096 })], page_size: 4096 } }}, inner_lifetimes: "
                                          "[Lifetime { begin: 0, end: 2 }, Lifetime { begin: 1, end: 3 }]"));
}

TEST(ScheduledSubGraphKind, CopiesShareTheCellsAndReadsMakeTheirOwn) {
  // Held by pointer so that the original can be destroyed while the copy is still in use.
  auto original = std::make_unique<kinds::ScheduledSubGraph>(scheduled());
  kinds::ScheduledSubGraph copy = *original;
  EXPECT_TRUE(copy.inner_tensors.shares_with(original->inner_tensors));
  EXPECT_EQ(copy.inner_tensors.use_count(), 2);
  // The temporary operator is gone by the end of this statement, so it does not add to the count
  // of 1 expected after the reset.
  const std::string text = to_json(OperatorOption(*original));
  original.reset();
  EXPECT_EQ(copy.inner_tensors.use_count(), 1);
  EXPECT_EQ(copy.inner_scheduled_operators->size(), 1u);
  EXPECT_EQ(copy.inner_tensors->size(), 2u);
  EXPECT_EQ(copy.inner_allocs->at(T(1)).size, 64u);
  EXPECT_EQ(copy.inner_lifetimes->size(), 2u);
  // scheduled() builds fresh cells, so this equality has to compare contents and not cell
  // identity.
  EXPECT_EQ(OperatorOption(copy), OperatorOption(scheduled()));

  // The inner tensors' bytes are in the text; two operators sharing a cell
  // come back with a cell each, of equal content.
  EXPECT_THAT(text, ::testing::HasSubstr("\"buffer\":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("reserved_area":{"Spm":8,"Trf":9})"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"("inner_allocs":{"1":{"tensor_index":1,"size":64,"begin":2,"end":7,"area":{"areas":[[3,[0,4096]]],"page_size":4096}}})"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("inner_lifetimes":[{"begin":0,"end":2},{"begin":1,"end":3}])"));
  // Both operators must start out sharing cells; otherwise finding separate cells after the read
  // would prove nothing.
  const std::vector<Operator> sharing = {op(copy, "a"), op(copy, "b")};
  ASSERT_TRUE(sharing[0].option.get<kinds::ScheduledSubGraph>().inner_tensors.shares_with(
      sharing[1].option.get<kinds::ScheduledSubGraph>().inner_tensors));
  auto both = npu::testing::read<std::vector<Operator>>(to_json(sharing));
  ASSERT_TRUE(both.has_value() && both->size() == 2u);
  const auto& a = (*both)[0].option.get<kinds::ScheduledSubGraph>();
  const auto& b = (*both)[1].option.get<kinds::ScheduledSubGraph>();
  EXPECT_FALSE(a.inner_tensors.shares_with(b.inner_tensors));
  EXPECT_FALSE(a.inner_scheduled_operators.shares_with(b.inner_scheduled_operators));
  EXPECT_EQ(a.inner_tensors.use_count(), 1);
  EXPECT_EQ(*a.inner_tensors, *b.inner_tensors);
  EXPECT_EQ(*both, sharing);
  auto first = npu::testing::read<OperatorOption>(text);
  ASSERT_TRUE(first.has_value()) << text;
  EXPECT_EQ(*first, OperatorOption(copy));
  EXPECT_EQ(to_json(*first), text);
}

TEST(ScheduledSubGraphKind, CompositeReaderCases) {
  // The head opens two objects and the tail closes both, so each case supplies just the three
  // composite fields between them.
  const std::string head = R"({"ScheduledSubGraph":{"inputs":[],"outputs":[],"input_buffer_types":[],"output_buffer_types":[],)";
  const std::string tail = R"("inner_inputs":[],"inner_outputs":[],"subgraph_id":0,"inner_cycles":0}})";
  auto with = [&](std::string area, std::string allocs, std::string lifetimes) {
    return head + R"("reserved_area":)" + area + R"(,"inner_scheduled_operators":[],"inner_tensors":{"inner":{}},"inner_allocs":)" +
           allocs + R"(,"inner_lifetimes":)" + lifetimes + "," + tail;
  };
  // A null end is accepted because the field is optional. The case using this text files it under
  // key 4 although its tensor_index is 1, and the reader does not require the two to agree.
  const std::string alloc = R"({"tensor_index":1,"size":2,"begin":3,"end":null,"area":{"areas":[],"page_size":0}})";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Errors within one object are gathered and not cut off at the first: the allocation with just a
  // tensor_index reports four absent fields, and the bad lifetime reports both ends. There, -1 is
  // out of bounds, and 3.0 is refused even though its value is whole.
  const std::vector<Case> cases = {
      {with(R"({"Vrf":2,"Vrf":3})", "{}", "[]"), "read"},
      {with(R"({"Cores":2})", "{}", "[]"), "field errors (reserved_area: unknown enum variant)"},
      {with("[]", "{}", "[]"), "field errors (reserved_area: invalid value (object expected))"},
      {with("{}", R"({"4":)" + alloc + "}", "[]"), "read"},
      {with("{}", R"({"4":{"tensor_index":1}})", "[]"),
       "field errors (inner_allocs: field errors (size: missing field, begin: missing field, end: missing field, "
       "area: missing field))"},
      {with("{}", R"({"4":{"tensor_index":1,"size":2,"begin":3,"end":null,"area":{"areas":[[1,[2]]],"page_size":0}}})",
            "[]"),
       "field errors (inner_allocs: field errors (area: field errors (areas: invalid value (an array of length 2 "
       "expected))))"},
      {with("{}", "{}", R"([{"begin":-1,"end":3.0}])"),
       "field errors (inner_lifetimes: field errors (begin: value is out of bounds, end: conversion not supported))"},
  };
  for (const auto& c : cases) {
    auto read = npu::testing::read<OperatorOption>(c.text);
    // Success and failure are reduced to one string, so a single comparison covers both kinds of
    // case.
    EXPECT_EQ(read ? std::string("read") : read.error().text(), c.expected) << c.text;
  }
  // A repeated memory kind keeps the later tensor.
  auto read = npu::testing::read<OperatorOption>(cases[0].text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->get<kinds::ScheduledSubGraph>().reserved_area.at(BufferType::Vrf), T(3));
}

// Requests built here differ only in pe; the fixed location and axes values recur in the JSON
// expected below.
tu_ops::DmaRequest request(std::uint64_t pe) {
  tu_ops::DmaRequest r;
  r.location = isa::PeLocation{1, 2, pe};
  r.descriptor.source_base = 4096;
  r.axes.base = 64;
  r.index = tu_ops::DmaDescriptorIndex{axis::AxisTagLabel("W"), std::nullopt, 1, 2, 3, 4};
  return r;
}

TEST(DmaRequestKinds, QueriesAndAliases) {
  kinds::DmaCommandGather gather;
  gather.input = T(0);
  gather.indices = T(1);
  gather.output = T(4);
  // Unset optional tensors are left out of the list, and without a shared input there is nothing
  // to alias.
  EXPECT_EQ(indices_of(OperatorOption(gather).inputs()), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(OperatorOption(gather).aliased_inputs(tensor::TensorMap{}, BufferType::Sram).empty());
  gather.sparsity = T(2);
  gather.shared_input = T(3);
  OperatorOption with_both(gather);
  EXPECT_EQ(indices_of(with_both.inputs()), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // Shared input 3 is the alias, at offset 0, for Sram and not for Dram; sparsity 2 joins the
  // inputs without becoming an alias.
  EXPECT_EQ(with_both.aliased_inputs(tensor::TensorMap{}, BufferType::Sram), (TensorOffsetMap{{T(3), 0}}));
  EXPECT_TRUE(with_both.aliased_inputs(tensor::TensorMap{}, BufferType::Dram).empty());

  kinds::DmaCommandScatter scatter;
  scatter.table = T(0);
  scatter.updates = T(1);
  scatter.indices = T(2);
  scatter.output = T(3);
  OperatorOption s(scatter);
  // Unlike gather, scatter aliases its table, in Dram, with no optional field needed.
  EXPECT_EQ(s.aliased_inputs(tensor::TensorMap{}, BufferType::Dram), (TensorOffsetMap{{T(0), 0}}));
  EXPECT_TRUE(s.aliased_inputs(tensor::TensorMap{}, BufferType::Sram).empty());
}

TEST(DmaRequestKinds, RequestsAreStoredAsArraysOfFour) {
  kinds::DmaCommandGather gather;
  gather.dma_request = {request(3), request(4)};
  // Without an index, the fourth array element is written as null and not left out, so the length
  // stays four.
  gather.dma_request[1].index.reset();
  // One half has an exact binary form, so it can pass through text and compare equal.
  gather.read_ratio = 0.5F;
  OperatorOption option(gather);
  const std::string text = to_json(option);
  EXPECT_THAT(text, ::testing::HasSubstr(R"("dma_request":[[{"chip":1,"cluster":2,"pe":3},{"metadata":0,)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"(,{"axes":[],"base":64},{"axis":{"inner":"W"},"batch_tag":null,)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"(,{"axes":[],"base":64},null]])"));
  auto back = npu::testing::read<OperatorOption>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, option);
  EXPECT_EQ(to_json(*back), text);
  EXPECT_THAT(base::debug_string(gather.dma_request[0]),
              ::testing::StartsWith("(PeLocation { chip: 1, cluster: 2, pe: 3 }, DmaDescriptor { metadata: 0, "));

  // One request of three elements, one that is no array; a longer one is
  // read from its first four.
  auto entry = [&](std::string element) {
    std::string e = text;
    // The marker ends with the opening bracket and the tail resumes at the closing one, so the
    // array stays and its two requests give way to the given element. This relies on is_last being
    // written right after dma_request.
    const std::string from = R"("dma_request":[)";
    const auto at = e.find(from) + from.size();
    const auto end = e.find(R"(],"is_last")");
    return e.substr(0, at) + element + e.substr(end);
  };
  const std::string pe = R"({"chip":1,"cluster":2,"pe":3})";
  EXPECT_EQ(npu::testing::read<OperatorOption>(entry("[" + pe + ",{},{}]")).error().text(),
            "field errors (dma_request: invalid value (an array of length 4 expected))");
  EXPECT_EQ(npu::testing::read<OperatorOption>(entry("7")).error().text(),
            "field errors (dma_request: invalid value (an array of length 4 expected))");
  std::string one = to_json(gather.dma_request[0]);
  // Dropping the closing bracket lets the next line append a fifth element, 5, which the reader is
  // expected to ignore.
  one.pop_back();
  auto longer = npu::testing::read<OperatorOption>(entry(one + ",5]"));
  ASSERT_TRUE(longer.has_value()) << longer.error().text();
  EXPECT_EQ(longer->get<kinds::DmaCommandGather>().dma_request, std::vector{gather.dma_request[0]});
  // The length is right here, so the failure comes from inside the array: the first element lacks
  // pe, and that is the one error expected.
  EXPECT_EQ(npu::testing::read<OperatorOption>(entry("[{\"chip\":1,\"cluster\":2},{},{},null]")).error().text(),
            "field errors (dma_request: field errors (pe: missing field))");
}

}  // namespace
}  // namespace npu::ir
