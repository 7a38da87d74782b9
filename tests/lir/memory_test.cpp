/*
 * Checks how memory blocks and memory plans are written as JSON, read back and refused. Small
 * builders produce the texts: one constant holds the empty plan, and `plan_text` fills a plan
 * while leaving two maps to the caller, so entry order and bad entries can be varied alone. Valid
 * texts go through the reader and then the writer and must come back unchanged, while invalid ones
 * are compared with the complete error message. Since those comparisons are exact, the key order
 * in the texts is part of what is checked.
 */
#include "npu/lir/memory.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/testing/serial.hpp"

namespace npu::lir {
namespace {

using npu::testing::read;
using npu::testing::read_error;
using tensor::Buffer;

// Absent blocks are written as null and keep their key. The read error test at the end shows that
// the reader insists on those keys too.
const std::string kEmptyPlan =
    R"({"inputs":[],"outputs":[],"io_blocks":[],"io_block_map":{},"weight_block":null,"dram_stack_block":null,)"
    R"("dram_stack_block_map":{},"sram_heap_block":null,"sram_stack_size":0})";

// `size` is passed apart from `bytes` and is not derived from them, so a block can claim 4096
// bytes while its buffer holds three.
MemoryBlock block(NpuMemoryKind kind, std::vector<std::uint8_t> bytes, std::uint64_t size) {
  return MemoryBlock{size, kind, Buffer::from_vec(std::move(bytes))};
}

// A plan of `inputs`, `io_block_map` and `dram_stack_block_map` in the given
// entry orders.
std::string plan_text(const std::string& io_block_map, const std::string& stack_map) {
  // Both maps must be passed as complete JSON objects. The remaining members are fixed and mix
  // present and null blocks, so one text covers both states of the optional members.
  return R"({"inputs":[{"tensor_index":3,"block_index":0,"offset":64,"size_in_bytes":16}],"outputs":[],)"
         R"("io_blocks":[{"size":8,"kind":"NpuSram","buffer":[1,2,3]}],"io_block_map":)" +
         io_block_map + R"(,"weight_block":{"size":0,"kind":"NpuInstruction","buffer":[]},"dram_stack_block":null,)"
                        R"("dram_stack_block_map":)" +
         stack_map + R"(,"sram_heap_block":null,"sram_stack_size":4096})";
}

TEST(MemoryBlock, Forms) {
  EXPECT_EQ(base::to_json(block(NpuMemoryKind::NpuDramShared, {}, 0)), R"({"size":0,"kind":"NpuDramShared","buffer":[]})");
  // The buffer is its window, whatever `size` says.
  EXPECT_EQ(base::to_json(block(NpuMemoryKind::NpuDram, {7, 0, 255}, 4096)),
            R"({"size":4096,"kind":"NpuDram","buffer":[7,0,255]})");
  auto empty = read<MemoryBlock>(R"({"size":0,"kind":"NpuSram","buffer":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->buffer.size(), 0u);
  EXPECT_EQ(base::debug_string(NpuMemoryKind::NpuInstruction), "NpuInstruction");

  // Copies share the bytes.
  MemoryBlock a = block(NpuMemoryKind::NpuDram, {1, 2, 3}, 3);
  MemoryBlock b = a;
  // Equal addresses show that copying a block does not duplicate its buffer; the copy refers to
  // the same storage.
  EXPECT_EQ(a.buffer.block().address(), b.buffer.block().address());
  EXPECT_EQ(b.buffer.as_bytes()[2], 3);
  EXPECT_EQ(a, b);

  struct Case {
    const char* json;
    const char* error;
  };
  // In the second case both the size and the buffer are bad and both are reported, so a failing
  // member does not stop the others from being read. 256 is one past the largest byte.
  for (const auto& c : std::vector<Case>{
           {R"({"size":1,"kind":"Dram","buffer":[]})", "field errors (kind: unknown enum variant)"},
           {R"({"size":-1,"kind":"NpuDram","buffer":[256]})",
            "field errors (size: value is out of bounds, buffer: value is out of bounds)"},
           {R"({"kind":"NpuDram"})", "field errors (size: missing field, buffer: missing field)"},
           {"[]", "invalid value (object expected)"}})
    EXPECT_EQ(read_error<MemoryBlock>(c.json), c.error) << c.json;
}

TEST(MemoryPlan, TheEmptyPlan) {
  MemoryPlan plan;
  EXPECT_EQ(base::to_json(plan), kEmptyPlan);
  auto back = read<MemoryPlan>(kEmptyPlan);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plan);
}

TEST(MemoryPlan, ReadsAndWritesEveryField) {
  std::string text = plan_text(R"({"7":[0,64,128],"2":[1,2,3]})", R"({"7":4096,"0":1})");
  // Key 7 stands before 2, and 7 before 0 in the stack map, so a writer that sorted its keys would
  // fail the text comparison below.
  auto plan = read<MemoryPlan>(text);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->inputs, (std::vector<IoBlock>{IoBlock{tensor::TensorIndex{3}, 0, 64, 16}}));
  EXPECT_EQ(plan->io_block_map.at(7), (std::array<std::uint64_t, 3>{0, 64, 128}));
  ASSERT_TRUE(plan->weight_block);
  EXPECT_EQ(plan->weight_block->kind, NpuMemoryKind::NpuInstruction);
  EXPECT_FALSE(plan->dram_stack_block);
  EXPECT_EQ(plan->sram_stack_size, 4096u);
  // Read then write gives the text back: the maps keep the input order.
  EXPECT_EQ(base::to_json(*plan), text);

  // The maps compare as maps.
  auto reordered = read<MemoryPlan>(plan_text(R"({"2":[1,2,3],"7":[0,64,128]})", R"({"0":1,"7":4096})"));
  ASSERT_TRUE(reordered);
  // The same entries in another order compare equal although their texts differ. The next plan
  // changes just one number, 128 to 129, and must compare unequal.
  EXPECT_EQ(*reordered, *plan);
  auto changed = read<MemoryPlan>(plan_text(R"({"2":[1,2,3],"7":[0,64,129]})", R"({"0":1,"7":4096})"));
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *plan);

  // A repeated key takes the later value, in the earlier place; a longer
  // triple is cut to its first three numbers.
  auto repeated = read<MemoryPlan>(plan_text(R"({"7":[9,9,9],"2":[1,2,3],"07":[0,64,128,5]})", R"({"7":4096,"0":1})"));
  ASSERT_TRUE(repeated);
  // "07" parses to 7, so it replaces [9,9,9] in the first place, and [0,64,128,5] loses its 5. The
  // result is therefore written exactly as the original text.
  EXPECT_EQ(base::to_json(*repeated), text);
}

TEST(MemoryPlan, ReadErrors) {
  // Puts `m` in as the I/O block map of an otherwise valid plan, so the message can come only from
  // that map.
  auto io_map = [](const std::string& m) { return read_error<MemoryPlan>(plan_text(m, "{}")); };
  EXPECT_EQ(io_map(R"({"1":[1,2]})"), "field errors (io_block_map: invalid value (an array of length 3 expected))");
  // A bare number gives the same message as a triple that is too short; only longer arrays are
  // accepted and cut.
  EXPECT_EQ(io_map(R"({"1":5})"), "field errors (io_block_map: invalid value (an array of length 3 expected))");
  EXPECT_EQ(io_map(R"([])"), "field errors (io_block_map: invalid value (map expected))");
  EXPECT_EQ(io_map(R"({"x":[1,2,3]})"), "field errors (io_block_map: invalid value (key expected))");
  EXPECT_EQ(read_error<MemoryPlan>(plan_text("{}", R"({"1":-4})")),
            "field errors (dram_stack_block_map: value is out of bounds)");

  auto with_input = [](const std::string& offset) {
    std::string text = kEmptyPlan;
    // 11 is the length of `"inputs":[]`. The entry put in its place is valid apart from the offset
    // under test, as the accepted offset 2 confirms.
    text.replace(text.find(R"("inputs":[])"), 11,
                 R"("inputs":[{"tensor_index":1,"block_index":0,"offset":)" + offset + R"(,"size_in_bytes":4}])");
    return read_error<MemoryPlan>(text);
  };
  EXPECT_EQ(with_input("-1"), "field errors (inputs: field errors (offset: value is out of bounds))");
  EXPECT_EQ(with_input("1.5"), "field errors (inputs: field errors (offset: conversion not supported))");
  EXPECT_EQ(with_input("2"), "<read>");

  // Every key is required, the nullable ones too; all failures together.
  EXPECT_EQ(read_error<MemoryPlan>(R"({"inputs":[],"outputs":[],"io_blocks":[],"io_block_map":{},"weight_block":1,)"
                                   R"("dram_stack_block_map":{},"sram_heap_block":null,"sram_stack_size":0})"),
            "field errors (weight_block: invalid value (object expected), dram_stack_block: missing field)");
}

}  // namespace
}  // namespace npu::lir
