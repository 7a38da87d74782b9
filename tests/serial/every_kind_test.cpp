// Every operator kind through the IR bytes: inside a DFG and inside an
// instruction of a resource LIR; the data of a resource LIR's tensors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir_fixture.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/testing/operator_kinds_fixture.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace npu::serial {
namespace {

using testing::byte_tensor;
using testing::Ti;

// Writes, reads back and writes again: an equal value and the same bytes.
void expect_round_trip(const NorvaneIr& value, std::string_view what) {
  // A failed ASSERT leaves this helper but not its caller, so a loop over many kinds goes on; the
  // label tells which one failed.
  auto bytes = value.to_bytes();
  ASSERT_TRUE(bytes.has_value()) << what << ": " << bytes.error().long_text();
  auto back = NorvaneIr::from_bytes(bytes->as_bytes());
  ASSERT_TRUE(back.has_value()) << what << ": " << back.error().long_text();
  EXPECT_EQ(*back, value) << what;
  auto again = back->to_bytes();
  ASSERT_TRUE(again.has_value()) << what;
  // Comparing the bytes as well shows differences that the equality of the values might pass over.
  EXPECT_EQ(testing::as_vector(*again), testing::as_vector(*bytes)) << what;
}

// A DFG holding the one operator, with a tensor of data for each tensor it names.
ir::Graph graph_of(const ir::OperatorOption& option) {
  ir::Graph g;
  auto add = [&](tensor::TensorIndex t) {
    // An operator may name a tensor more than once, so it is inserted the first time only. The
    // index is its first byte: Ti(3) holds 3, 1, which makes mixed-up tensors visible.
    if (!g.tensors.contains(t)) g.tensors.insert(t, byte_tensor({static_cast<std::uint8_t>(t.value), 1}));
  };
  for (auto t : option.inputs()) add(t);
  for (auto t : option.outputs()) add(t);
  g.inputs = option.inputs();
  g.outputs = option.outputs();
  // The insert comes first because it gives the key that register_operator takes.
  g.register_operator(g.operators.insert(ir::Operator{"op", option}));
  return g;
}

// Wraps the instructions in fixed surroundings. Tensor 0 alone has data, the bytes 0 to 15, which
// the text test below looks for.
lir::ResourceLirExecution execution_of(std::vector<lir::LirOp> instructions) {
  lir::ResourceLirExecution e;
  e.inputs = {Ti(0)};
  e.outputs = {Ti(1)};
  e.tensors.insert(Ti(0), byte_tensor({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  e.instructions = std::move(instructions);
  e.lifetimes = {lir::Lifetime{0, 2}};
  e.base_physical_page = lir::PhysicalPageNumber{3};
  return e;
}

TEST(EveryKind, RoundTripsInsideADfgAndInsideAResourceLir) {
  std::vector<lir::LirOp> instructions;
  for (const ir::OperatorOption& option : ir::operator_kinds_fixture(true)) {
    expect_round_trip(NorvaneIr(NorvaneIr::Dfg{graph_of(option)}), option.kind_name());
    // Each kind is also collected here, so one resource LIR carries them all.
    instructions.emplace_back(lir::LirOp::Instruction{{{ir::Operator{"op", option}, 4, std::uint8_t{2}, {1, 2}}}});
  }
  lir::ResourceLir resource;
  resource.executions.push_back(execution_of(std::move(instructions)));
  // This is a single round trip for all the instructions, so its label does not name the kind that
  // failed.
  expect_round_trip(NorvaneIr(NorvaneIr::ResourceLir{std::move(resource)}), "ResourceLir");
}

TEST(ResourceLirBytes, ExecutionTensorsKeepTheirDataInTheText) {
  lir::ResourceLir resource;
  // These values lie outside the execution's 0 to 15, so finding 200 in the text would mean that
  // this tensor's data had been written there.
  resource.tensors.insert(Ti(5), byte_tensor({200, 201, 202}));
  resource.inputs = {Ti(5)};
  resource.executions.push_back(execution_of({lir::LirOp(lir::LirOp::Commit{1}),
                                              lir::LirOp(lir::LirOp::SyncSend{{{lir::SyncScope::Core, 2}}})}));
  NorvaneIr value(NorvaneIr::ResourceLir{resource});
  // The buffers are taken from a copy, which leaves value whole for the round trip below.
  NorvaneIr copy = value;
  NestedBufferMap data = copy.take_buffers();
  // The text is made after take_buffers, so it shows what remains once the buffers are out.
  const std::string text = base::to_json(copy);
  EXPECT_NE(text.find(R"("buffer":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15])"), std::string::npos) << text;
  EXPECT_EQ(text.find("200"), std::string::npos) << text;
  // The one buffer taken is that of tensor 5; the execution's data stayed in the text.
  ASSERT_EQ(data.buffers.size(), 1u);
  expect_round_trip(value, "ResourceLir");
  auto back = NorvaneIr::from_bytes(value.to_bytes()->as_bytes());
  ASSERT_TRUE(back.has_value());
  const auto& read = back->get<NorvaneIr::ResourceLir>().value;
  // The last byte of each tensor is checked, once for either way of storing the data.
  EXPECT_EQ(read.tensors.get(Ti(5)).buffer.as_bytes()[2], 202);
  EXPECT_EQ(read.executions[0].tensors.get(Ti(0)).buffer.as_bytes()[15], 15);
}

}  // namespace
}  // namespace npu::serial
