// The EDF records and the two DFG payloads: forms, reading rules, task counts.
#include "npu/lir/edf.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "npu/base/serial.hpp"
#include "npu/lir/dfg_payloads.hpp"
#include "npu/testing/serial.hpp"

namespace npu::lir {
namespace {

using base::to_json;
using npu::testing::read;
using npu::testing::read_error;

// Shared by the Npu node below and by reader cases further down. It must be defined before
// kNpuNode, since globals in one source file are initialized in order of definition.
const std::string kEdfPlan =
    R"({"inputs":[],"outputs":[],"io_blocks":[],"io_block_map":{},"weight_block":null,"dram_stack_block":null,)"
    R"("dram_stack_block_map":{},"sram_heap_block":null,"sram_stack_size":0})";
// The closing braces end the Npu content and then the enclosing variant object. The byte 255 is
// the largest a binary element may hold; 256 is rejected in the reader cases.
const std::string kNpuNode = R"({"Npu":{"binaries":[{"binary":[1,2,255],"dynamic_loading_block":null,)"
                             R"("instruction_stack_size":64,"backtraces":[]}],"task_data":)" +
                             kEdfPlan + "}}";
// Key order and spacing matter in these node texts, because the round trip compares whole strings.
// The negative stride and the null offset show that both survive reading.
const std::string kCopyNode =
    R"({"Copy":{"input":0,"output":1,"src":{"axes":[{"tag":"None","size":4,"stride":-1}],"base":0},)"
    R"("dst":{"axes":[],"base":8},"offsets":[null,4],"is_htod":true}})";
const std::string kCpuNode =
    R"({"Cpu":{"tensors":{"inner":{}},"inputs":[],"outputs":[],"dram_weight_tensors":[],)"
    R"("dram_address_map":{"address_map":{}},"executions":[],)"
    R"("external_operators":{"operators":{},"next_operator_index":0}}})";

// Takes the nodes already joined by commas, without brackets; an empty string gives an empty list.
std::string edf_text(const std::string& nodes) {
  return R"({"nodes":[)" + nodes + R"(],"inputs":[0],"outputs":[1],"placeholders":{"inner":{}}})";
}

// Four nodes in the order Npu, Copy, Cpu, Copy. The two copies count only towards task_num, so 4
// is 1 Npu plus 1 Cpu plus 2 Copy.
TEST(Edf, NodesReadAndWriteBack) {
  std::string text = edf_text(kNpuNode + "," + kCopyNode + "," + kCpuNode + "," + kCopyNode);
  auto edf = read<Edf>(text);
  ASSERT_TRUE(edf) << edf.error().text();
  EXPECT_EQ(to_json(*edf), text);
  EXPECT_EQ(edf->task_num(), 4u);
  EXPECT_EQ(edf->npu_task_num(), 1u);
  EXPECT_EQ(edf->cpu_task_num(), 1u);
  // Index 1 is the first Copy node in the joined text; reordering the nodes would break this
  // access and the one to index 0 below.
  const auto& copy = edf->nodes[1].get_if<EdfNode::Copy>()->value;
  EXPECT_EQ(copy.offsets, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 4}));
  EXPECT_EQ(copy.src.axes[0].stride, -1);
  // The three array elements 1, 2 and 255 become three bytes, and a freshly read binary starts at
  // offset 0.
  const auto& binary = edf->nodes[0].get_if<EdfNode::Npu>()->value.binaries[0].binary;
  EXPECT_EQ(binary.size(), 3u);
  EXPECT_EQ(binary.offset(), 0u);

  Edf empty;
  EXPECT_EQ(to_json(empty), R"({"nodes":[],"inputs":[],"outputs":[],"placeholders":{"inner":{}}})");
  EXPECT_EQ(empty.task_num() + empty.npu_task_num() + empty.cpu_task_num(), 0u);
}

// A default binary is written as [] while the absent loading block is written as null, so the two
// kinds of emptiness stay distinct in the text.
TEST(Edf, AnEmptyBinaryIsAnEmptyArray) {
  NpuBinary b;
  EXPECT_EQ(to_json(b), R"({"binary":[],"dynamic_loading_block":null,"instruction_stack_size":0,"backtraces":[]})");
  auto back = read<NpuBinary>(to_json(b));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->binary.size(), 0u);
}

TEST(Edf, NodeReaderCases) {
  // Messages nest and accumulate: a bad offset and a missing is_htod are reported together, and an
  // error inside a binary is wrapped once for the binary and again for the node. In the two-key
  // rows the Copy content is 1, which is no Copy object, yet the text reads whichever key comes
  // first.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"("Copy")", "missing enum variant content"},
      {R"("Gpu")", "unknown enum variant"},
      {R"(3)", "invalid value (enum variant expected)"},
      {R"({"Gpu":{}})", "unknown enum variant"},
      {R"({"Npu":{"binaries":[],"task_data":)" + kEdfPlan + R"(},"Copy":1})", "<read>"},
      {R"({"Copy":1,"Npu":{"binaries":[],"task_data":)" + kEdfPlan + "}}", "<read>"},
      {R"({"Copy":{"input":0,"output":1,"src":{"axes":[],"base":0},"dst":{"axes":[],"base":0},"offsets":[],"is_htod":1}})",
       "field errors (is_htod: invalid value (bool expected))"},
      {R"({"Copy":{"input":0,"output":1,"src":{"axes":[],"base":0},"dst":{"axes":[],"base":0},"offsets":[-1]}})",
       "field errors (offsets: value is out of bounds, is_htod: missing field)"},
      {R"({"Npu":{"binaries":[{"binary":[256],"dynamic_loading_block":null,"instruction_stack_size":0,"backtraces":[]}]}})",
       "field errors (binaries: field errors (binary: value is out of bounds), task_data: missing field)"},
      {R"({"Cpu":{"tensors":{"inner":{}}}})",
       "field errors (inputs: missing field, outputs: missing field, dram_weight_tensors: missing field, "
       "dram_address_map: missing field, executions: missing field, external_operators: missing field)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_error<EdfNode>(text), expected) << text;
  // Index 4 is the row with Npu first and Copy second; the node stays Npu despite the later key.
  // Rows inserted above it would shift this index.
  auto npu = read<EdfNode>(cases[4].first);
  ASSERT_TRUE(npu);
  EXPECT_TRUE(npu->is<EdfNode::Npu>());
}

// Operator indices are separate per operator set: the first subgraph and the external operators
// both use index 3, written as a string key, with 4 as the next index. The second, empty subgraph
// must also survive the round trip.
TEST(ClusteredDfg, FormAndReaderCases) {
  const std::string text =
      R"({"tensors":{"inner":{}},"inputs":[0],"outputs":[5],"hidden_outputs":[],"dram_weight_tensors":[1,2],)"
      R"("internal_subgraphs":[{"operators":{"3":{"name":"a","option":{"Noop":{"input":0,"output":5}}}},)"
      R"("next_operator_index":4},{"operators":{},"next_operator_index":0}],)"
      R"("external_operators":{"operators":{"3":{"name":"b","option":{"Noop":{"input":5,"output":6}}}},)"
      R"("next_operator_index":4}})";
  auto cdfg = read<ClusteredDfg>(text);
  ASSERT_TRUE(cdfg) << cdfg.error().text();
  EXPECT_EQ(to_json(*cdfg), text);
  EXPECT_EQ(cdfg->internal_subgraphs.size(), 2u);
  EXPECT_EQ(to_json(ClusteredDfg()),
            R"({"tensors":{"inner":{}},"inputs":[],"outputs":[],"hidden_outputs":[],"dram_weight_tensors":[],)"
            R"("internal_subgraphs":[],"external_operators":{"operators":{},"next_operator_index":0}})");
  // This works because external_operators is the last key: cutting from its leading comma and
  // adding one brace gives valid JSON again.
  std::string without = text.substr(0, text.find(R"(,"external_operators")")) + "}";
  EXPECT_EQ(read_error<ClusteredDfg>(without), "field errors (external_operators: missing field)");
  // A value that is not an object fails as a whole, so the message has no field list around it.
  EXPECT_EQ(read_error<ClusteredDfg>("[]"), "invalid value (object expected)");
}

// The payload is a single graph member, so errors inside it carry two levels of wrapping, as the
// last case shows with only inputs left out.
TEST(LoweredDfg, FormAndReaderCases) {
  EXPECT_EQ(to_json(LoweredDfg()),
            R"({"graph":{"tensors":{"inner":{}},"inputs":[],"outputs":[],"operators":{"operators":{},)"
            R"("next_operator_index":0},"hidden_outputs":[]}})");
  auto back = read<LoweredDfg>(to_json(LoweredDfg()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, LoweredDfg());
  EXPECT_EQ(read_error<LoweredDfg>("{}"), "field errors (graph: missing field)");
  EXPECT_EQ(read_error<LoweredDfg>(
                R"({"graph":{"tensors":{"inner":{}},"outputs":[],"operators":{"operators":{},"next_operator_index":0},"hidden_outputs":[]}})"),
            "field errors (graph: field errors (inputs: missing field))");
}

}  // namespace
}  // namespace npu::lir
