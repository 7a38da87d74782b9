#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fixture.hpp"
#include "npu/testing/panic.hpp"
#include "npu/tensor/tensor_map.hpp"

namespace npu::ir {
namespace {

using namespace testing;
using shape::BufferType;
using Memory = std::map<std::uint64_t, BufferType>;

Memory sorted(const TensorBufferMap& map) {
  Memory out;
  for (const auto& [t, m] : map) out.emplace(t.value, m);
  return out;
}

std::vector<std::uint64_t> numbers(const std::vector<tensor::TensorIndex>& ts) {
  std::vector<std::uint64_t> out;
  for (auto t : ts) out.push_back(t.value);
  return out;
}

tensor::TensorLike tensor_in(BufferType memory) {
  tensor::TensorLike t;
  t.buffer_type = memory;
  return t;
}

shape::SparsityPattern pattern(std::optional<std::uint64_t> valid_len) {
  return shape::patterns::Sparse{shape::ValidPattern(base::Unit<"NonZero">{}), {}, valid_len};
}

struct QueryCase {
  std::string what;
  OperatorOption op;
  std::vector<std::uint64_t> inputs;
  std::vector<std::uint64_t> outputs;
  Memory input_memory;
  Memory output_memory;
};

std::vector<QueryCase> cases() {
  std::vector<QueryCase> out;
  auto add = [&](std::string what, OperatorOption op, std::vector<std::uint64_t> in, std::vector<std::uint64_t> o,
                 Memory in_memory, Memory out_memory) {
    out.push_back({std::move(what), std::move(op), std::move(in), std::move(o), std::move(in_memory),
                   std::move(out_memory)});
  };
  const auto D = BufferType::Dram, S = BufferType::Sram;

  add("Noop", noop(0, 1), {0}, {1}, {{0, D}}, {{1, D}});
  add("LowLevelSlice: lowered", low_slice(4, 5), {4}, {5}, {{4, S}}, {{5, S}});
  {
    kinds::View v{T(2), T(3), 128};
    add("View reads and writes Dram", v, {2}, {3}, {{2, D}}, {{3, D}});
  }
  add("Coalesce reads and writes Dram", kinds::Coalesce{Ts({1, 2}), T(3), {0, 4}, {}, true}, {1, 2}, {3},
      {{1, D}, {2, D}}, {{3, D}});
  {
    kinds::LowLevelLower v{T(1), T(2)};
    add("LowLevelLower reads Dram", v, {1}, {2}, {{1, D}}, {{2, S}});
    kinds::LowLevelUnlower u{T(1), T(2), {}};
    add("LowLevelUnlower writes Dram", u, {1}, {2}, {{1, S}}, {{2, D}});
    add("LowLevelRestride", kinds::LowLevelRestride{T(1), T(2)}, {1}, {2}, {{1, D}}, {{2, D}});
  }
  {
    kinds::Concatenation v{Ts({1, 1, 2}), T(3), axis::AxisIndex{0}};
    add("a tensor named twice is listed twice, one map entry", v, {1, 1, 2}, {3}, {{1, D}, {2, D}}, {{3, D}});
  }
  {
    kinds::Einsum v = einsum({1, 2}, 3);
    v.bias_opt = T(9);
    add("Einsum leaves its bias out", v, {1, 2}, {3}, {{1, D}, {2, D}}, {{3, D}});
  }
  add("Gather", kinds::Gather{T(1), T(2), T(3), 0, std::nullopt}, {1, 2}, {3}, {{1, D}, {2, D}}, {{3, D}});
  add("Scatter", kinds::Scatter{T(1), T(2), T(3), T(4), 0}, {1, 2, 3}, {4}, {{1, D}, {2, D}, {3, D}}, {{4, D}});
  {
    kinds::GatherKernel with{T(1), T(2), T(5), T(3), 0, 0, std::nullopt};
    add("GatherKernel with sparsity", with, {1, 2, 5}, {3}, {{1, D}, {2, D}, {5, D}}, {{3, D}});
    kinds::TensorDmaGather without;
    without.input = T(1);
    without.indices = T(2);
    without.output = T(3);
    add("TensorDmaGather without sparsity", without, {1, 2}, {3}, {{1, D}, {2, D}}, {{3, D}});
  }
  add("BcqLinear", kinds::BcqLinear{T(1), T(2), T(3), T(4), T(5)}, {1, 2, 3, 4}, {5},
      {{1, D}, {2, D}, {3, D}, {4, D}}, {{5, D}});
  add("SyncSpmTensor reads Spm", kinds::SyncSpmTensor{T(1), T(2)}, {1}, {2}, {{1, BufferType::Spm}}, {{2, S}});
  add("ClusterSync reads its memory", kinds::ClusterSync{T(1), T(2), BufferType::Vrf}, {1}, {2},
      {{1, BufferType::Vrf}}, {{2, S}});
  add("DmaCommandDramToSpm reads Dram", kinds::DmaCommandDramToSpm{T(1), T(2)}, {1}, {2}, {{1, D}}, {{2, S}});
  {
    kinds::LegacyScheduledSubGraph v;
    v.inputs = Ts({1, 2, 3});
    v.outputs = Ts({4, 5});
    v.input_buffer_types = {BufferType::Spm, BufferType::Trf};
    v.output_buffer_types = {BufferType::Vrf};
    add("scheduled subgraph pairs with the shorter list", v, {1, 2, 3}, {4, 5},
        {{1, BufferType::Spm}, {2, BufferType::Trf}}, {{4, BufferType::Vrf}});
  }
  {
    kinds::Aten v;
    v.inputs = Ts({1});
    v.outputs = Ts({7});
    *v.inner = aten::AtenOperator(aten::ops::Cat{Ts({5, 6}), 0});
    add("Aten operands follow inputs", v, {1, 5, 6}, {7}, {{1, D}, {5, D}, {6, D}}, {{7, D}});
  }
  {
    // Inner inputs 10 (read by a lowered slice), 11 (read by an einsum), 12
    // (no consumer); outputs 20 in Vrf and 21 in Dram.
    kinds::SubGraph v;
    v.inputs = Ts({1, 2, 3});
    v.outputs = Ts({4, 5});
    *v.inner = graph_of(Ts({10, 11, 12}), Ts({20, 21}), {low_slice(10, 20), einsum({11}, 21)});
    v.inner->tensors.insert(T(20), tensor_in(BufferType::Vrf));
    v.inner->tensors.insert(T(21), tensor_in(BufferType::Dram));
    add("SubGraph: inner consumers decide, an input without one is Sram", v, {1, 2, 3}, {4, 5},
        {{1, S}, {2, D}, {3, S}}, {{4, BufferType::Vrf}, {5, D}});
  }
  {
    // 5 inputs, an inner graph of 2 inputs and 3 patterns: the groups 0, 1 and
    // 2, 3 each with its pattern's valid_len; input 4 is left out.
    kinds::Repeat v;
    v.inputs = Ts({0, 1, 2, 3, 4});
    v.outputs = Ts({8, 9});
    v.repeat_count = 2;
    v.inner_sparsities = {pattern(30), pattern(31), pattern(32)};
    *v.inner = graph_of(Ts({10, 11}), Ts({20}), {einsum({10, 11}, 20)});
    v.inner->tensors.insert(T(20), tensor_in(BufferType::Sram));
    add("Repeat groups inputs by the inner graph's inputs", v, {0, 1, 30, 2, 3, 31}, {8, 9},
        {{0, D}, {1, D}, {30, BufferType::Spm}}, {{8, S}, {9, S}});

    v.inner_sparsities = {pattern(std::nullopt), shape::SparsityPattern(base::Unit<"None">{})};
    add("Repeat without valid lengths", v, {0, 1, 2, 3}, {8, 9}, {{0, D}, {1, D}}, {{8, S}, {9, S}});
  }
  {
    kinds::Conv2d conv{};
    conv.input = T(1), conv.filter = T(2), conv.bias = T(3), conv.output = T(4);
    add("Conv2d reads its input, filter and bias", conv, {1, 2, 3}, {4}, {{1, D}, {2, D}, {3, D}}, {{4, D}});
    kinds::Conv general{};
    general.input = T(1), general.filter = T(2), general.bias = T(3), general.output = T(4);
    add("Conv reads its input, filter and bias", general, {1, 2, 3}, {4}, {{1, D}, {2, D}, {3, D}}, {{4, D}});
    kinds::BcqConv bcq{};
    bcq.input = T(1), bcq.binary_weight = T(2), bcq.weight = T(3), bcq.bias = T(4), bcq.output = T(5);
    add("BcqConv reads its weights too", bcq, {1, 2, 3, 4}, {5}, {{1, D}, {2, D}, {3, D}, {4, D}}, {{5, D}});
    kinds::LowLevelLastMask mask{};
    mask.input = T(6), mask.output = T(7);
    add("LowLevelLastMask: lowered", mask, {6}, {7}, {{6, S}}, {{7, S}});
  }
  {
    kinds::RepeatedContraction lowered;
    lowered.inputs = Ts({1});
    lowered.output = T(2);
    *lowered.inner = graph_of(Ts({10}), Ts({11}), {low_slice(10, 11)});
    add("RepeatedContraction with a lowered producer writes Sram", lowered, {1}, {2}, {{1, S}}, {{2, S}});
    kinds::RepeatedContraction high = lowered;
    *high.inner = graph_of(Ts({10}), Ts({11}), {einsum({10}, 11)});
    add("RepeatedContraction with a high-level producer writes Dram", high, {1}, {2}, {{1, D}}, {{2, D}});
  }
  return out;
}

TEST(OperatorQueries, TensorListsAndMemoryMaps) {
  for (QueryCase& c : cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(numbers(c.op.inputs()), c.inputs);
    EXPECT_EQ(numbers(c.op.outputs()), c.outputs);
    // The forms without a list see the same tensors in the same order; the
    // buffer forms append to what the buffer holds.
    std::vector<std::uint64_t> visited_in, visited_out;
    c.op.for_each_input([&](tensor::TensorIndex t) { visited_in.push_back(t.value); });
    c.op.for_each_output([&](tensor::TensorIndex t) { visited_out.push_back(t.value); });
    EXPECT_EQ(visited_in, c.inputs);
    EXPECT_EQ(visited_out, c.outputs);
    std::vector<tensor::TensorIndex> buffer = Ts({7});
    c.op.append_inputs(buffer);
    c.op.append_outputs(buffer);
    std::vector<std::uint64_t> appended{7};
    appended.insert(appended.end(), c.inputs.begin(), c.inputs.end());
    appended.insert(appended.end(), c.outputs.begin(), c.outputs.end());
    EXPECT_EQ(numbers(buffer), appended);
    EXPECT_EQ(sorted(c.op.input_tensor_set()), c.input_memory);
    EXPECT_EQ(sorted(c.op.output_tensor_set()), c.output_memory);
    EXPECT_TRUE(c.op.scratchpads().empty());

    // The mutable lists reach every listed tensor, payload fields included.
    OperatorOption renumbered = c.op;
    std::vector<std::uint64_t> expected_in, expected_out;
    std::uint64_t next = 100;
    for (const auto& slot : renumbered.inputs_mut()) {
      expected_in.push_back(next);
      slot.set(T(next++));
    }
    for (const auto& slot : renumbered.outputs_mut()) {
      expected_out.push_back(next);
      slot.set(T(next++));
    }
    // A tensor named in two fields is reached once per field.
    EXPECT_EQ(numbers(renumbered.inputs()), expected_in);
    EXPECT_EQ(numbers(renumbered.outputs()), expected_out);

    // The slot visitors reach the same fields.
    OperatorOption visited = c.op;
    next = 100;
    visited.for_each_input_slot([&](TensorSlot<true> slot) { slot.set(T(next++)); });
    visited.for_each_output_slot([&](TensorSlot<true> slot) { slot.set(T(next++)); });
    EXPECT_EQ(numbers(visited.inputs()), expected_in);
    EXPECT_EQ(numbers(visited.outputs()), expected_out);
  }
}

TEST(OperatorQueries, OutputAt) {
  OperatorOption n(noop(0, 1));
  EXPECT_EQ(n.output(), T(1));
  ASSERT_TRUE(n.output_at(0).has_value());
  auto missing = n.output_at(1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "invalid output index#1");

  kinds::SubGraph sub;
  sub.outputs = Ts({4, 5});
  EXPECT_EQ(*OperatorOption(sub).output_at(1), T(5));
  EXPECT_EQ(OperatorOption(sub).output_at(2).error().message(), "invalid output index#2");
  EXPECT_EQ(npu::testing::panic_message([] { (void)OperatorOption(kinds::SubGraph{}).output(); }),
            "invalid output index#0");
}

TEST(OperatorQueries, InnerGraphs) {
  kinds::SubGraph sub;
  sub.inner->inputs = Ts({3});
  OperatorOption op(sub);
  ASSERT_EQ(op.inner_graphs().size(), 1u);
  EXPECT_EQ(op.inner_graphs()[0]->inputs, Ts({3}));
  op.inner_operators()[0]->inputs.push_back(T(4));
  EXPECT_EQ(op.inner_graphs()[0]->inputs, Ts({3, 4}));
  EXPECT_TRUE(OperatorOption(noop(0, 1)).inner_graphs().empty());
  EXPECT_EQ(OperatorOption(kinds::Repeat{}).inner_graphs().size(), 1u);
  EXPECT_EQ(OperatorOption(kinds::RepeatedContraction{}).inner_graphs().size(), 1u);
}

TEST(OperatorQueries, NestedBodiesComputeEachConsumerOnce) {
  // Four inner inputs share one consumer, at every level: the map stays right.
  OperatorOption level = einsum({10, 11, 12, 13}, 20);
  for (int depth = 0; depth < 6; ++depth) {
    kinds::SubGraph sub;
    sub.inputs = Ts({10, 11, 12, 13});
    sub.outputs = Ts({20});
    *sub.inner = graph_of(Ts({10, 11, 12, 13}), Ts({20}), {level});
    level = OperatorOption(std::move(sub));
  }
  Memory expected{{10, BufferType::Dram}, {11, BufferType::Dram}, {12, BufferType::Dram}, {13, BufferType::Dram}};
  EXPECT_EQ(sorted(level.input_tensor_set()), expected);
}

TEST(OperatorQueries, BrokenInvariantsAbort) {
  kinds::Repeat no_inner_inputs;
  no_inner_inputs.inputs = Ts({1, 2});
  EXPECT_EQ(npu::testing::panic_message([&] { (void)OperatorOption(no_inner_inputs).inputs(); }),
            "chunk size must be non-zero");
  EXPECT_EQ(npu::testing::panic_message([&] { (void)OperatorOption(no_inner_inputs).inputs_mut(); }),
            "chunk size must be non-zero");
  EXPECT_EQ(npu::testing::panic_message(
                [&] { OperatorOption(no_inner_inputs).for_each_input([](tensor::TensorIndex) {}); }),
            "chunk size must be non-zero");

  // The inner kind of a spec must be a command.
  OperatorOption spec(kinds::SarovindCommandSpec{std::nullopt, OperatorOption(noop(0, 1))});
  for (auto query : std::vector<std::function<void()>>{
           [&] { (void)spec.inputs(); }, [&] { (void)spec.outputs(); }, [&] { (void)spec.input_tensor_set(); },
           [&] { (void)spec.output_tensor_set(); }, [&] { (void)spec.scratchpads(); },
           [&] { (void)spec.compile_time_scratchpads(); }, [&] { (void)spec.runtime_scratchpads(); }}) {
    EXPECT_EQ(npu::testing::panic_message(query), "inner must be SarovindCommand");
  }

  kinds::SubGraph mismatched;
  mismatched.outputs = Ts({1, 2});
  mismatched.inner->outputs = Ts({3});
  EXPECT_NE(npu::testing::panic_message([&] { (void)OperatorOption(mismatched).output_tensor_set(); }), "");

  kinds::SubGraph missing_tensor;
  missing_tensor.outputs = Ts({1});
  missing_tensor.inner->outputs = Ts({3});
  EXPECT_EQ(npu::testing::panic_message([&] { (void)OperatorOption(missing_tensor).output_tensor_set(); }),
            "no tensor exists for 3");

  kinds::Repeat too_few;
  too_few.outputs = Ts({1});
  too_few.repeat_count = 2;
  too_few.inner->outputs = Ts({3});
  EXPECT_NE(npu::testing::panic_message([&] { (void)OperatorOption(too_few).output_tensor_set(); }), "");

  // A consumer missing from the body's operator list.
  kinds::SubGraph dangling;
  dangling.inputs = Ts({1});
  dangling.inner->inputs = Ts({10});
  dangling.inner->consumer_map[T(10)] = {O(7)};
  EXPECT_EQ(npu::testing::panic_message([&] { (void)OperatorOption(dangling).input_tensor_set(); }),
            "no entry found for key");
}

tensor::TensorLike shaped(shape::Shape shape) {
  tensor::TensorLike t;
  t.shape = std::move(shape);
  return t;
}

shape::Shape unlabeled(std::initializer_list<std::uint64_t> sizes) {
  shape::UnlabeledShape s;
  for (std::uint64_t n : sizes) s.sizes.push_back(n);
  return shape::Shape(s);
}

shape::Shape nchw(std::initializer_list<std::pair<shape::Label, std::uint64_t>> entries) {
  shape::AxisSizeMap map;
  for (const auto& [label, size] : entries) map.insert(label, size);
  return shape::Shape(shape::LabeledShape{map});
}

TEST(ConvolutionShapes, GeneralConvolution) {
  tensor::TensorMap tensors;
  tensors.insert(T(0), shaped(unlabeled({1, 3, 32, 32})));
  tensors.insert(T(1), shaped(unlabeled({16, 3, 3, 3})));
  tensors.insert(T(2), shaped(unlabeled({3})));
  tensors.insert(T(3), shaped(unlabeled({1, 3})));
  kinds::Conv conv{};
  conv.input = T(0), conv.filter = T(1), conv.bias = T(9), conv.output = T(9);
  conv.general_padding = {{1, 1}, {1, 1}};
  conv.general_stride = {1, 1};
  conv.general_dilation = {1, 1};
  auto sizes = OperatorOption(conv).conv_shapes(tensors);
  ASSERT_TRUE(sizes) << sizes.error().message();
  EXPECT_EQ(*sizes, (std::vector<std::uint64_t>{1, 16, 32, 32}));

  // Lists that do not fit the input are reported.
  struct Case {
    std::string what;
    kinds::Conv conv;
    std::string message;
  };
  std::vector<Case> cases;
  auto with = [&](std::string what, auto edit, std::string message) {
    kinds::Conv c = conv;
    edit(c);
    cases.push_back({std::move(what), std::move(c), std::move(message)});
  };
  with("input of one axis", [](kinds::Conv& c) { c.input = T(2); },
       "convolution input should have at least 2 axes, but got 1");
  with("filter of two axes", [](kinds::Conv& c) { c.filter = T(3); },
       "convolution kernel sizes has 0 entries for 2 spatial axes of the input");
  with("one padding pair", [](kinds::Conv& c) { c.general_padding.pop_back(); },
       "convolution general_padding has 1 entries for 2 spatial axes of the input");
  with("one stride", [](kinds::Conv& c) { c.general_stride = {1}; },
       "convolution general_stride has 1 entries for 2 spatial axes of the input");
  with("no dilation", [](kinds::Conv& c) { c.general_dilation = {}; },
       "convolution general_dilation has 0 entries for 2 spatial axes of the input");
  with("window past the padded input", [](kinds::Conv& c) { c.general_dilation = {1, 20}; },
       "convolution window 41 is larger than the padded input 34 of axis 3");
  with("missing input", [](kinds::Conv& c) { c.input = T(7); }, "no tensor exists for 7");
  for (const Case& c : cases) {
    auto r = OperatorOption(c.conv).conv_shapes(tensors);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

TEST(ConvolutionShapes, TwoDimensionalConvolution) {
  using shape::Label;
  tensor::TensorMap tensors;
  tensors.insert(T(0), shaped(nchw({{Label::Batch, 1}, {Label::Channel, 3}, {Label::Height, 32}, {Label::Width, 32}})));
  tensors.insert(T(1), shaped(nchw({{Label::Batch, 8}, {Label::Height, 3}, {Label::Width, 3}})));
  tensors.insert(T(2), shaped(nchw({{Label::Batch, 8}, {Label::Height, 3}})));
  tensors.insert(T(3), shaped(unlabeled({1, 3, 32, 32})));
  kinds::Conv2d conv{};
  conv.input = T(0), conv.filter = T(1), conv.bias = T(9), conv.output = T(9);
  conv.stride = {2, 2};
  conv.dilation = {1, 1};
  auto out = OperatorOption(conv).conv2d_shapes(tensors);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(shape::Shape(*out),
            nchw({{Label::Batch, 1}, {Label::Channel, 8}, {Label::Height, 15}, {Label::Width, 15}}));

  kinds::Conv2d no_width = conv;
  no_width.filter = T(2);
  EXPECT_EQ(OperatorOption(no_width).conv2d_shapes(tensors).error().message(), "axis W does not exist.");
  kinds::Conv2d unlabeled_input = conv;
  unlabeled_input.input = T(3);
  EXPECT_TRUE(OperatorOption(unlabeled_input).conv2d_shapes(tensors).error().message().ends_with(
      ") should be a labeled shape."));

  // Each asks about its own kind only.
  const std::string conv2d_text = "Not a convolution operator:\n" + base::debug_string(OperatorOption(conv));
  EXPECT_EQ(OperatorOption(conv).conv_shapes(tensors).error().message(), conv2d_text);
  kinds::Conv general{};
  const std::string conv_text = "Not a convolution operator:\n" + base::debug_string(OperatorOption(general));
  EXPECT_EQ(OperatorOption(general).conv2d_shapes(tensors).error().message(), conv_text);
  EXPECT_TRUE(OperatorOption(noop(0, 1)).conv_shapes(tensors).error().message().starts_with(
      "Not a convolution operator:\nNoop {"));
}

}  // namespace
}  // namespace npu::ir
