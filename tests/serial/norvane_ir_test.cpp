// The IR value: JSON form, bytes both ways, take and restore at every level.
#include "npu/serial/norvane_ir.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "npu/testing/panic.hpp"

#include "helpers.hpp"
#include "ir_fixture.hpp"
#include "npu/vector_ops/testing/programs.hpp"
#include "npu/ve_passes/testing/passes.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/contraction/testing/mappings.hpp"
#include "../chip_commands/command_fixture.hpp"
#include "npu/tu_ops/segment_info.hpp"
#include "npu/tu_ops/dma.hpp"
#include "npu/tu_ops/testing/units.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/display.hpp"
#include "npu/base/serial.hpp"
#include "npu/serial/ir_buffers.hpp"
#include "npu/aten/aten_ops.hpp"
#include "npu/element/element_type.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/split_operation.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/primitive/testing/primitive_ops_fixture.hpp"
#include "npu/shape/shape.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::serial {
namespace {

using testing::as_vector;
using testing::byte_tensor;
using testing::Bytes;
using testing::Ti;

// Every tensor's data of a value, in the side table's nesting.
NestedBufferMap data_of(const NorvaneIr& value) {
  // take_buffers moves the data out of the value it is called on, so it runs on a copy and the
  // caller's value keeps its buffers.
  NorvaneIr copy = value;
  return copy.take_buffers();
}

// Gives the reader's message, or "<read>" when the bytes are accepted, so one string comparison
// covers both outcomes. Each call also holds check_bytes to the same answer, which makes every
// table of bad bytes below a test of both functions.
std::string bytes_error(std::span<const std::uint8_t> bytes) {
  auto r = NorvaneIr::from_bytes(bytes);
  std::string message = r ? std::string("<read>") : r.error().message();
  // The writers' read-back check over the same bytes agrees.
  auto checked = NorvaneIr::check_bytes(tensor::Buffer::from_bytes(bytes));
  EXPECT_EQ(checked ? std::string("<read>") : checked.error().message(), message);
  return message;
}

// The envelope of `json` and `root`, built by the envelope's own encoder.
std::vector<std::uint8_t> envelope(std::string_view json, const NestedBufferMap& root = {}) {
  auto bytes = encode_ir_envelope(json, root);
  EXPECT_TRUE(bytes.has_value());
  return as_vector(*bytes);
}

// The text as it stands in an envelope: the buffers that belong in the side table are taken out of
// a copy first and print as empty arrays. Data that live in the text, such as an Edf's
// placeholders and binaries, still print in full.
std::string json_of(const NorvaneIr& value) {
  NorvaneIr copy = value;
  (void)copy.take_buffers();
  return base::to_json(copy);
}

// Writes, reads back and writes again: the same bytes, an equal value with
// byte-equal data, and the caller's value untouched.
void expect_round_trip(const NorvaneIr& value) {
  // Taken before the first write, so that the later comparison with data_of(value) can show that
  // to_bytes left the caller's buffers in place.
  NestedBufferMap data_before = data_of(value);
  auto bytes = value.to_bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().long_text();
  auto back = NorvaneIr::from_bytes(bytes->as_bytes());
  ASSERT_TRUE(back.has_value()) << back.error().long_text();
  EXPECT_EQ(*back, value);
  // The data are compared through the side tables as well, so the check on the bytes does not
  // depend on what the value's own == looks at.
  EXPECT_EQ(data_of(*back), data_before);
  EXPECT_EQ(data_of(value), data_before);
  // Writing the value that was read must give the same bytes again. This catches anything the
  // reader accepts but holds differently, such as a changed order or a renumbered index.
  auto again = back->to_bytes();
  ASSERT_TRUE(again.has_value()) << again.error().long_text();
  EXPECT_EQ(as_vector(*again), as_vector(*bytes));
}

// from_bytes of the envelope of `value`'s text and data fails, and to_bytes
// fails with the same error.
void expect_written_fails_as_read(const NorvaneIr& value) {
  // The bytes are put together by the envelope encoder from the text and the data, because
  // to_bytes refuses this value and so cannot supply them. An ASSERT that fails here leaves only
  // this helper; the calling test goes on.
  auto read = NorvaneIr::from_bytes(envelope(json_of(value), data_of(value)));
  ASSERT_FALSE(read.has_value());
  auto bytes = value.to_bytes();
  ASSERT_FALSE(bytes.has_value());
  // The long text is compared, not just the message, so the two paths must also agree on where in
  // the value the error arose.
  EXPECT_EQ(bytes.error().long_text(), read.error().long_text());
}

// The checks run inside a helper, so a failure is reported at the helper's lines; the trace in
// each block says which kind of value was being written. ResourceLir has a test of its own further
// down, since part of its data stays in the text.
TEST(NorvaneIr, RoundTripsAtEveryLevel) {
  {
    SCOPED_TRACE("Dfg whose SubGraph holds data");
    expect_round_trip(NorvaneIr(NorvaneIr::Dfg{testing::nested_graph()}));
  }
  {
    SCOPED_TRACE("LoweredDfg");
    expect_round_trip(NorvaneIr(NorvaneIr::LoweredDfg{lir::LoweredDfg{testing::nested_graph()}}));
  }
  {
    SCOPED_TRACE("ClusteredDfg with two clusters");
    expect_round_trip(NorvaneIr(NorvaneIr::ClusteredDfg{testing::two_cluster_cdfg()}));
  }
  {
    SCOPED_TRACE("Lir with filled maps");
    expect_round_trip(NorvaneIr(NorvaneIr::Lir{testing::data_lir(3)}));
  }
  {
    SCOPED_TRACE("Edf with every node kind");
    expect_round_trip(NorvaneIr(NorvaneIr::Edf{testing::all_kinds_edf()}));
  }
}

// A DFG holding vector-op programs: a LowLevelVectorOps 0 -> 1 and a
// LowLevelBinaryOp (1, 0, vrfs [2]) -> 3.
TEST(NorvaneIr, VectorOpProgramsRoundTrip) {
  using namespace vector_ops::testing;
  ir::Graph g;
  g.inputs = {Ti(0), Ti(2)};
  g.outputs = {Ti(3)};
  // The counter is a std::uint8_t so that {k} is a valid list of bytes without a cast. Tensors 0
  // to 3 hold one byte each, equal to their index.
  for (std::uint8_t k = 0; k < 4; ++k) g.tensors.insert(Ti(k), testing::byte_tensor({k}));
  ir::kinds::LowLevelVectorOps programs{{Ti(0)}, Ti(1), every_expr_program()};
  ir::kinds::LowLevelBinaryOp binary_op{Ti(1), Ti(0), {Ti(2)}, Ti(3), chain_program(12), vector_ops::VectorOps{},
                                        inst(1, binary(vector_ops::BinaryOp::MulFxp, t(0), i(3)), "mul"), chain_program(1)};
  // Tensor 1 links the two operators: the first writes it and the second reads it. That is why 1
  // has a tensor but is not among the graph's inputs.
  g.register_operator(g.operators.insert(ir::Operator{"vector/ops", std::move(programs)}));
  g.register_operator(g.operators.insert(ir::Operator{"binary", std::move(binary_op)}));
  expect_round_trip(NorvaneIr(NorvaneIr::Dfg{std::move(g)}));
}

// A DFG holding a low-level contraction over lowered tensors: input 0 with
// zero point 3, filter 1 with zero point 4, register file 5, output 2. It
// reads back equal and validates in its graph.
TEST(NorvaneIr, ContractionsRoundTrip) {
  using contraction::testing::ax;
  // The object lives to the end of the test, so building the shapes, validating and reading back
  // all take place within its scope. Keep it ahead of them.
  config::ScopedGlobalConfig chip(config::embedded_config(config::ChipId::Sarovind));
  // Builds an int8 tensor whose shape is given by its partitioning and in-slice axes; an empty
  // list for both gives a tensor without axes. The parameters are taken by value so that they can
  // be moved into the shape.
  const auto lowered = [](std::vector<axis::TaggedAxis> partitioning, std::vector<axis::TaggedAxis> in_slice) {
    shape::BufferShape s;
    s.partitioning_shape.inner = std::move(partitioning);
    s.in_slice_shape.inner = std::move(in_slice);
    s.tail_shape_alignment = 1;
    return tensor::TensorLike(shape::Shape(std::move(s)), element::ElementType::plain(element::ElementKind::RawInt8));
  };
  // W of 64 and K of 4 fix the contraction: the input has W and K, the filter K, and the output W
  // alone, so K is the axis that is summed away.
  const axis::TaggedAxis w{axis::AxisTag::label_stride_of("W", 1), 64};
  const axis::TaggedAxis k{axis::AxisTag::label_stride_of("K", 1), 4};
  ir::Graph g;
  g.inputs = {Ti(0), Ti(1), Ti(3), Ti(4), Ti(5)};
  g.outputs = {Ti(2)};
  g.tensors.insert(Ti(0), lowered({w}, {k}));
  g.tensors.insert(Ti(1), lowered({}, {k}));
  g.tensors.insert(Ti(2), lowered({w}, {}));
  // The two zero points and the register file have no axes at all, but each still needs a tensor
  // because the operator names it by index.
  for (std::uint64_t t : {3, 4, 5}) g.tensors.insert(Ti(t), lowered({}, {}));
  ir::kinds::LowLevelTuContraction v;
  v.input = Ti(0);
  v.filter = Ti(1);
  v.output = Ti(2);
  v.vrfs = {Ti(5)};
  *v.inner = contraction::testing::spread_w_accumulate_k();
  // This has to follow the assignment of the whole inner value above, which would otherwise
  // overwrite it.
  v.inner->trf_element_type = element::ElementType::plain(element::ElementKind::RawInt4);
  // The fields from here on are filled in on purpose. A field lost on the way through the text
  // shows only if its value here differs from that of a freshly made operator, so a new field of
  // the operator should get such a value too.
  v.tail_padding = {0, 3};
  v.reduce_mode = kernels::ReduceOp::Max;
  v.slidings = {{axis::AxisTag::label_stride_of("H", 1), ir::SlidingSizes{{3, 1, 1, 0}}}};
  *v.vector_ops = vector_ops::testing::chain_program(2);
  v.acc_major_mode = tu_ops::AccMajorMode::ColMajor;
  v.input_zero_point = tensor::ZeroPointSource(tensor::ZeroPointSource::Tensor{Ti(3)});
  v.filter_zero_point = tensor::ZeroPointSource(tensor::ZeroPointSource::Tensor{Ti(4)});
  // Built from the tag of the input's own W axis, with the same size of 64, so that the segment
  // information speaks of an axis the operator really has.
  const auto axis_w = multishape::MultiShapeAxis::axis(multishape::MultiShapeAxisKind::orig(), w.tag, 0, 64);
  *v.segment_info = tu_ops::EinsumSegmentInfo{
      true, {tu_ops::RegisterFileSegment{{tu_ops::AxisSegment{axis_w, 0, 32, 0}}, {}, {}, true}}};
  g.register_operator(g.operators.insert(ir::Operator{"contraction", std::move(v)}));
  // Validated before the graph is moved into the value: if the copy that is read back fails the
  // same check later, the cause lies in writing or reading and not in the way the graph was built.
  ASSERT_TRUE(g.validate().has_value()) << g.validate().error().long_text();
  const NorvaneIr value(NorvaneIr::Dfg{std::move(g)});
  expect_round_trip(value);
  // expect_round_trip keeps what it read to itself, so the value is read once more here to get at
  // the graph and validate it. Equality with the first value is already settled by then.
  auto back = NorvaneIr::from_bytes(value.to_bytes().value().as_bytes());
  ASSERT_TRUE(back.has_value());
  const auto& graph = back->get<NorvaneIr::Dfg>().value;
  EXPECT_TRUE(graph.validate().has_value());
}

// A DFG holding a tensor-unit pipeline of two units (0, 1, 2 -> 3) and a
// DMA command with a shared input (3, 4 -> 5). It reads back equal, writes
// the same bytes and validates in its graph.
TEST(NorvaneIr, TensorUnitsAndDmaCommandsRoundTrip) {
  // In force for the rest of the test, including both calls of validate and the reading in
  // between.
  config::ScopedGlobalConfig chip(config::embedded_config(config::ChipId::Sarovind));
  // 6400 bytes over the 64 slices.
  const auto bytes = [](std::uint64_t n) {
    shape::BufferShape s;
    s.partitioning_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("p"), 64}};
    s.tail_shape.inner = {axis::TaggedAxis{axis::AxisTag::from_label_text("t"), n / 64}};
    s.tail_shape_alignment = 1;
    return tensor::TensorLike(shape::Shape(std::move(s)), element::ElementType::plain(element::ElementKind::RawInt8));
  };
  ir::Graph g;
  g.inputs = {Ti(0), Ti(1), Ti(2), Ti(4)};
  g.outputs = {Ti(5)};
  for (std::uint64_t t : {0, 1, 2, 3, 4, 5}) g.tensors.insert(Ti(t), bytes(6400));
  // Starts from the same unit as the plain one below and then fills in parts that the plain one
  // leaves as they were. Storing both in one pipeline sends each such part through the text set
  // and unset.
  tu_ops::TensorUnit full = tu_ops::testing::fetch_and_commit();
  full.fetch_sequencer.custom_bases = std::vector<std::int64_t>{0, 64};
  full.global_adder_tree = tu_ops::GlobalAdderTree{};
  full.gat_after_ve = true;
  full.context_id = tu_ops::ContextId::Id{3};
  full.write_to_tensor_register_file = tu_ops::tensor_unit::RegisterFileWrite{tu_ops::WriteToRegisterFile{}, 2};
  // These two lines reach into the adder tree, so they must come after it has been given a value
  // above. Its input is described by the shape and element type the unit already has, which keeps
  // the two in agreement.
  full.global_adder_tree->input_shape = full.output_shape;
  full.global_adder_tree->element_type = full.commit_unit.input_element_type;
  ir::kinds::LowLevelTuOps units;
  units.inputs = {Ti(0), Ti(1), Ti(2)};
  units.output = Ti(3);
  *units.inner = {tu_ops::testing::fetch_and_commit(), full};
  g.register_operator(g.operators.insert(ir::Operator{"units", std::move(units)}));
  ir::kinds::DmaCommand dma;
  // Tensor 3 is the output of the tensor-unit operator, so the DMA command follows it in the
  // graph. Tensor 4 is a graph input of its own, brought in as the shared input.
  dma.input = Ti(3);
  dma.shared_input = Ti(4);
  dma.output = Ti(5);
  const tu_ops::DmaSides rows{8, 8};
  *dma.inner = tu_ops::DmaCommand{
      {tu_ops::DmaBundle{{0, 0}, {tu_ops::DmaBundleAxis{axis::AxisTag::none(), 4, rows},
                                  tu_ops::DmaBundleAxis{axis::AxisTag::none(), 1, rows}}}},
      shape::BufferType::Sram,
      shape::BufferType::Sram};
  g.register_operator(g.operators.insert(ir::Operator{"dma", std::move(dma)}));
  // As a check on the fixture itself: the graph must be valid before it is written, or the same
  // check after reading would say nothing about the round trip.
  ASSERT_TRUE(g.validate().has_value()) << g.validate().error().long_text();
  const NorvaneIr value(NorvaneIr::Dfg{std::move(g)});
  expect_round_trip(value);
  auto back = NorvaneIr::from_bytes(value.to_bytes().value().as_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->get<NorvaneIr::Dfg>().value.validate().has_value());
}

// A DFG of chip commands, one of each variant, and a command spec over the
// first: each reads an input of its own and writes an output.
TEST(NorvaneIr, ChipCommandsRoundTrip) {
  config::ScopedGlobalConfig chip(config::embedded_config(config::ChipId::Sarovind));
  ir::Graph g;
  // The next free tensor index. Each command takes two, one to read and one to write: the first
  // command gets 0 -> 1, the second 2 -> 3.
  std::uint64_t next = 0;
  // Wraps a chip command in an operator and, as a side effect, adds its two tensors to the graph's
  // tensors, inputs and outputs. It must therefore be called once for each operator that ends up
  // in the graph; an extra call would leave tensors that no operator uses.
  auto command = [&](chip_commands::Sarovind inner) {
    ir::kinds::SarovindCommand v;
    *v.inner = std::move(inner);
    v.context.sram_inputs = {Ti(next)};
    g.inputs.push_back(Ti(next));
    g.tensors.insert(Ti(next), byte_tensor({1, 2}));
    v.outputs.main_output = Ti(next + 1);
    g.tensors.insert(Ti(next + 1), byte_tensor({3}));
    g.outputs.push_back(Ti(next + 1));
    next += 2;
    return v;
  };
  // The elements are taken by reference so that they can be moved out of the list. Inside the
  // braces the initialisers run left to right, so the variant's name is copied before the command
  // is moved away; swapping the two would read a moved-from command.
  for (chip_commands::Sarovind& c : chip_commands::testing::every_variant())
    g.register_operator(g.operators.insert(ir::Operator{std::string(c.variant()), command(std::move(c))}));
  // A new list is asked for, because the loop above has moved the commands out of its own. The
  // call of command gives the spec's inner command a further pair of tensors, as for the others.
  ir::kinds::SarovindCommandSpec spec{isa::TrfMode::Full,
                                      ir::OperatorOption(command(chip_commands::testing::every_variant()[0]))};
  g.register_operator(g.operators.insert(ir::Operator{"spec", std::move(spec)}));
  expect_round_trip(NorvaneIr(NorvaneIr::Dfg{std::move(g)}));
}

// A DFG holding a multi-pass vector-engine program 0, 2 -> 1.
TEST(NorvaneIr, VePassProgramsRoundTrip) {
  ir::Graph g;
  g.inputs = {Ti(0), Ti(2)};
  g.outputs = {Ti(1)};
  // Tensors 0 to 2, each holding its own index as a single byte, so that data put back under a
  // wrong index would show.
  for (std::uint8_t k = 0; k < 3; ++k) g.tensors.insert(Ti(k), testing::byte_tensor({k}));
  // The inputs 0 and 2 lie on both sides of the output 1, so the operator's inputs cannot be
  // mistaken for a plain run of indices. The context is given explicitly and has to come back as
  // part of the operator.
  ir::kinds::LowLevelVePassOps passes{{Ti(0), Ti(2)}, Ti(1), ve_passes::testing::full_program(),
                                      tu_ops::ExecutionContext(tu_ops::ExecutionContext::Main{true})};
  g.register_operator(g.operators.insert(ir::Operator{"ve/passes", std::move(passes)}));
  expect_round_trip(NorvaneIr(NorvaneIr::Dfg{std::move(g)}));
}

// A DFG holding one operator of each kernel-carrying kind, each reading and
// writing tensors of its own.
TEST(NorvaneIr, KernelOperatorsRoundTrip) {
  const auto w = axis::AxisTag::label_stride_of("W", 1);
  // One descriptor, W of size 4 in Float32, serves as the read and both write descriptors of the
  // kernel, and its element type is used again for the symbolic kernel below.
  const kernels::TensorDescriptor d{shape::TaggedShape{{{w, 4}}}, element::ElementType::plain(element::ElementKind::Float32)};
  kernels::TensorKernel k;
  k.reads.push_back(kernels::Read{d, kernels::Subtraction(kernels::Subtraction::Single{-8}), {}, {{w, 3}}, {}, {}});
  k.write = {d, d};
  // The symbolic counterpart: the size of W is the variable n instead of a number, so symbolic
  // expressions inside a kernel go through the text too.
  const kernels::SymTensorDescriptor sd{shape::DynamicTaggedShape{{{w, symbolic::SymExpr::var("n")}}}, d.element_type};
  kernels::SymTensorKernel sk;
  sk.reads.push_back(kernels::SymRead{sd, kernels::Subtraction(kernels::Subtraction::None{}), {}, {}, {}, {}});
  sk.write = {sd, sd};
  const shape::SparsityPattern none(base::Unit<"None">{});
  ir::Graph g;
  const std::vector<ir::OperatorOption> ops = {
      ir::kinds::TensorKernel{{Ti(0)}, Ti(1), k},
      ir::kinds::TacticKernel{{Ti(0)}, Ti(1), kernels::TacticKernel{k, kernels::TacticKind::EinsumByVe, none}},
      ir::kinds::SymTacticKernel{{Ti(0)}, Ti(1), kernels::SymTacticKernel{sk, kernels::TacticKind::Interleaving, none}},
      ir::kinds::ModelRewriter{{Ti(0)}, Ti(1), kernels::ModelRewriterOp(kernels::rewriter::ValidCount{{Ti(0)}, {0}})},
      ir::kinds::ModelCompression{{Ti(0)}, Ti(1), kernels::ModelCompressionOp(kernels::compression::TypeEmulationCastOut{"s"})},
      ir::kinds::AttentionKernel{Ti(0), Ti(7), Ti(8), Ti(9), Ti(1), {}, {}, k, false, shape::TaggedShape{{{w, 4}}},
                                 axis::AxisTagLabel("S"), 0.125F, k, none}};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    ir::OperatorOption option = ops[i];
    // Each operator gets the indices from 10 * i on, inputs first and then outputs: a kernel with
    // one input and one output at i = 1 reads 10 and writes 11. An operator with more than ten
    // slots would run into the range of the next one.
    std::uint64_t next = 10 * i;
    for (auto slot : option.inputs_mut()) {
      slot.set(Ti(next));
      g.inputs.push_back(Ti(next++));
    }
    for (auto slot : option.outputs_mut()) {
      slot.set(Ti(next));
      g.outputs.push_back(Ti(next++));
    }
    // Adds a tensor for exactly the indices handed out above, each with its own index as its byte.
    // next still points one past the last of them.
    for (std::uint64_t t = 10 * i; t < next; ++t) g.tensors.insert(Ti(t), testing::byte_tensor({static_cast<std::uint8_t>(t)}));
    g.register_operator(g.operators.insert(ir::Operator{fmt::format("kernel{}", i), std::move(option)}));
  }
  expect_round_trip(NorvaneIr(NorvaneIr::Dfg{std::move(g)}));
}

// A DFG holding a loop operator of every variant, each body with data of its
// own; loops without bodies take no place in the side table.
TEST(NorvaneIr, LoopOperatorsRoundTripWithTheirBodiesData) {
  // Shared by all calls of body, which takes two values each time: the first body holds {0, 7} and
  // {1}, the second {2, 7} and {3}. No two bodies have equal data, so bodies put back in the wrong
  // place would be noticed.
  std::uint8_t next_byte = 0;
  const auto body = [&] {
    ir::Graph g;
    g.inputs = {Ti(0)};
    g.outputs = {Ti(1)};
    g.tensors.insert(Ti(0), byte_tensor({next_byte++, 7}));
    g.tensors.insert(Ti(1), byte_tensor({next_byte++}));
    g.register_operator(g.operators.insert(testing::noop_operator(0, 1)));
    return g;
  };
  const auto loop = shape::TaggedShape{{axis::TaggedAxis::with_label_stride("W", 1, 4)}};
  const ir::GraphSource external(base::Newtype<"External", std::uint64_t>{0});
  // The order of this list is used again below: graph_counts says how many bodies each entry
  // holds, position by position. An operation added here needs its count there.
  std::vector<ir::SplitOperation> operations = {
      ir::SplitOperation(ir::split_op::Repeat{{body(), body()}, {{0, {axis::AxisIndex{0}}}}, {{axis::AxisIndex{0}, {1, 1}}}}),
      ir::SplitOperation(ir::split_op::Chain{body()}),
      ir::SplitOperation(ir::split_op::Contraction{body(), ir::ContractionMode::Fold}),
      ir::SplitOperation(ir::split_op::Reshape{}),
      ir::SplitOperation(ir::split_op::Split{}),
      ir::SplitOperation(ir::split_op::Join{}),
      ir::SplitOperation(ir::split_op::Seq{loop, {{0}}, {{body(), {external}}, {body(), {external}}}}),
      ir::SplitOperation(ir::split_op::Fold{loop, {{0}}, body()}),
      ir::SplitOperation(ir::split_op::Seq{loop, {}, {}}),
      ir::SplitOperation(ir::split_op::Repeat{}),
  };
  ir::Graph g;
  std::vector<ir::OperatorIndex> indices;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    // Operator i reads 2i and writes 2i + 1, with the bytes 100 + i and 200 + i. Ten operations
    // keep the largest byte at 209; beyond 56 of them the cast would start to wrap.
    const std::uint64_t in = 2 * i, out = 2 * i + 1;
    g.inputs.push_back(Ti(in));
    g.outputs.push_back(Ti(out));
    g.tensors.insert(Ti(in), byte_tensor({static_cast<std::uint8_t>(100 + i)}));
    g.tensors.insert(Ti(out), byte_tensor({static_cast<std::uint8_t>(200 + i)}));
    // The index is kept because the side table is keyed by it, and the graph is moved into the
    // value before the table is looked at.
    indices.push_back(g.operators.insert(
        ir::Operator{fmt::format("loop{}", i), ir::kinds::SplitOperation{{Ti(in)}, {Ti(out)}, operations[i]}}));
    g.register_operator(indices.back());
  }
  const NorvaneIr value(NorvaneIr::Dfg{std::move(g)});
  expect_round_trip(value);
  const NestedBufferMap data = data_of(value);
  // Two bodies for the Repeat and for the first Seq, one each for Chain, Contraction and Fold, and
  // none for Reshape, Split, Join, the empty Seq and the empty Repeat.
  const std::vector<std::size_t> graph_counts = {2, 1, 1, 0, 0, 0, 2, 1, 0, 0};
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const auto it = data.nested.find(indices[i].value);
    // An operator without an entry counts as having no graphs. The branch after this skips it,
    // since there are no maps to look into.
    EXPECT_EQ(it == data.nested.end() ? 0 : it->second.size(), graph_counts[i]) << i;
    if (it == data.nested.end()) continue;
    // Every body has the two tensors 0 and 1, so each of its maps must hold two buffers.
    for (const auto& map : it->second) EXPECT_EQ(map.buffers.size(), 2u) << i;
  }
}

// A stored DFG of dynamic sizes reads back and validates: its Aten
// operators are checked against the rules over symbolic sizes.
TEST(NorvaneIr, AStoredDynamicDfgValidates) {
  using symbolic::SymExpr;
  // A Float32 tensor whose sizes are expressions. It gets no data here; the test is about sizes.
  const auto dynamic = [](std::vector<SymExpr> sizes) {
    return tensor::TensorLike::from_shape(shape::Shape(shape::DynamicUnlabeledShape{std::move(sizes)}),
                                          element::ElementType::plain(element::ElementKind::Float32));
  };
  // The same variable stands in all three shapes, which is what makes the graph provable without
  // knowing its value. Joining [s0, 64] with [s0, 64] along dimension 0 gives [s0 * 2, 64]; for s0
  // = 3 that is 3 + 3 = 6 rows.
  const SymExpr s0 = SymExpr::var("s0");
  tensor::TensorMap tensors;
  tensors.insert(Ti(0), dynamic({s0, SymExpr::constant(64)}));
  tensors.insert(Ti(1), dynamic({s0, SymExpr::constant(64)}));
  tensors.insert(Ti(2), dynamic({SymExpr::mul(s0, SymExpr::constant(2)), SymExpr::constant(64)}));
  std::vector<ir::Operator> operators;
  operators.push_back(ir::Operator{"relu", ir::kinds::Aten{{Ti(0)}, {Ti(1)}, aten::AtenOperator(aten::ops::Relu{})}});
  // Cat names its tensors inside the operator, so the list of inputs beside it is empty.
  operators.push_back(ir::Operator{
      "cat", ir::kinds::Aten{{}, {Ti(2)}, aten::AtenOperator(aten::ops::Cat{{Ti(0), Ti(1)}, 0})}});
  auto graph = ir::Graph::from_parts(std::move(tensors), {Ti(0)}, {Ti(2)}, std::move(operators));
  ASSERT_TRUE(graph.has_value()) << graph.error().long_text();
  // The writer's own check of the bytes runs as part of to_bytes, so a graph whose symbolic sizes
  // did not read back would already fail here.
  auto bytes = NorvaneIr(NorvaneIr::Dfg{std::move(*graph)}).to_bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().long_text();
  auto back = NorvaneIr::from_bytes(bytes->as_bytes());
  ASSERT_TRUE(back.has_value()) << back.error().long_text();
  const auto* dfg = back->get_if<NorvaneIr::Dfg>();
  ASSERT_NE(dfg, nullptr);
  // Validation runs on the graph that was read, so the rules see the expressions as the reader
  // rebuilt them from the text.
  const auto valid = dfg->value.validate();
  EXPECT_TRUE(valid.has_value()) << valid.error().long_text();
}

// Every primitive kind, as the payload of a Primitive operator of a DFG,
// through the bytes and back.
TEST(NorvaneIr, PrimitiveOperatorsRoundTrip) {
  // Two runs over the same kinds, one with the optional parts filled in and one without, so that
  // both forms of each optional field are written and read.
  for (bool optionals : {true, false}) {
    ir::Graph g;
    g.inputs = {Ti(0)};
    // The operators form a chain 0 -> 1 -> 2 and so on, one per fixture entry, so the last tensor
    // has the number of entries as its index. This holds as long as the fixture gives one entry
    // per kind; a kind left out would leave this output without a tensor.
    g.outputs = {Ti(primitive::kPrimitiveKindCount)};
    // Only the head of the chain is added here; the loop adds the tensor each operator writes.
    g.tensors.insert(Ti(0), byte_tensor({}));
    std::uint64_t next = 1;
    for (auto& inner : primitive::primitive_fixture(optionals)) {
      ir::kinds::Primitive op;
      op.inputs = {Ti(next - 1)};
      op.output = Ti(next);
      *op.inner = std::move(inner);
      g.tensors.insert(Ti(next), byte_tensor({}));
      g.register_operator(g.operators.insert(ir::Operator{"p", std::move(op)}));
      ++next;
    }
    expect_round_trip(NorvaneIr(NorvaneIr::Dfg{std::move(g)}));
  }
}

TEST(NorvaneIr, TheSideTableFollowsTheNesting) {
  NorvaneIr dfg(NorvaneIr::Dfg{testing::nested_graph()});
  NestedBufferMap data = data_of(dfg);
  // The outer graph has the tensors 0, 3 and 4, hence three buffers, one of them empty. Its
  // operators 1 and 2 are a SubGraph and a Noop, and only the first has an entry under nested.
  EXPECT_EQ(data.buffers.size(), 3u);
  ASSERT_EQ(data.nested.size(), 1u);
  // nested is keyed by operator index and gives a list with one map for each graph the operator
  // holds. A SubGraph holds one.
  const auto& middle = data.nested.at(1);
  ASSERT_EQ(middle.size(), 1u);
  // Tensor 0 of data_graph(40), the middle level.
  EXPECT_EQ(as_vector(middle[0].buffers.at(0)), (std::vector<std::uint8_t>{40, 1, 2}));
  EXPECT_EQ(middle[0].buffers.at(1).size(), 0u);  // an empty buffer has its entry too
  // One level further down: operator 2 of the middle graph is its SubGraph, and tensor 2 of
  // data_graph(60) holds 60 + 1 = 61.
  EXPECT_EQ(as_vector(middle[0].nested.at(2)[0].buffers.at(2)), (std::vector<std::uint8_t>{61}));
  // The JSON holds no data: every buffer is written empty.
  std::string json = json_of(dfg);
  // The outer tensor 0 starts with the byte 9, so this is what the text would contain had its data
  // stayed there.
  EXPECT_EQ(json.find("\"buffer\":[9"), std::string::npos);
  EXPECT_NE(json.find("\"buffer\":[]"), std::string::npos);
}

TEST(NorvaneIr, GoldenForms) {
  // An Edf without Cpu nodes: B = 0 and M = 0 after the JSON text.
  lir::Edf no_cpu;
  no_cpu.nodes.emplace_back(lir::EdfNode::Copy{testing::copy_task()});
  auto edf_bytes = NorvaneIr(NorvaneIr::Edf{no_cpu}).to_bytes();
  ASSERT_TRUE(edf_bytes.has_value()) << edf_bytes.error().long_text();
  std::vector<std::uint8_t> edf = as_vector(*edf_bytes);
  std::string edf_json = json_of(NorvaneIr(NorvaneIr::Edf{no_cpu}));
  // 8 bytes come before the text and two 8-byte numbers after it: a text of 100 bytes makes an
  // envelope of 124. Without tensor data nothing else follows.
  ASSERT_EQ(edf.size(), 8 + edf_json.size() + 16);
  EXPECT_EQ(std::string(edf.begin() + 8, edf.begin() + 8 + static_cast<std::ptrdiff_t>(edf_json.size())), edf_json);
  EXPECT_EQ(std::vector<std::uint8_t>(edf.end() - 16, edf.end()), std::vector<std::uint8_t>(16, 0));
  // rfind with position 0 can match only at the start, so this tests the beginning of the text and
  // does not search the rest.
  EXPECT_EQ(edf_json.rfind(R"({"Edf":{"nodes":[{"Copy":{"input":0,"output":1,)", 0), 0u) << edf_json;

  // A Dfg with operators 0, 2 and 5 and next index 6.
  ir::Graph holes;
  // Six insertions take the indices 0 to 5; removing 1, 3 and 4 leaves holes that must survive the
  // round trip. The operators are not registered, as only the operator map is of interest.
  for (int i = 0; i < 6; ++i) holes.operators.insert(testing::noop_operator(0, 1));
  for (auto n : {1, 3, 4}) holes.operators.remove(ir::OperatorIndex{static_cast<std::uint64_t>(n)});
  NorvaneIr dfg(NorvaneIr::Dfg{holes});
  std::string dfg_json = json_of(dfg);
  std::string noop = R"({"name":"noop","option":{"Noop":{"input":0,"output":1}}})";
  // The whole text is spelled out, so the names and order of the fields are part of what is
  // checked. A change to either changes the stored form and has to be made here on purpose.
  EXPECT_EQ(dfg_json, R"({"Dfg":{"tensors":{"inner":{}},"inputs":[],"outputs":[],"operators":{"operators":{"0":)" + noop +
                          R"(,"2":)" + noop + R"(,"5":)" + noop + R"(},"next_operator_index":6},"hidden_outputs":[]}})");
  auto dfg_bytes = dfg.to_bytes();
  ASSERT_TRUE(dfg_bytes.has_value());
  auto dfg_back = NorvaneIr::from_bytes(dfg_bytes->as_bytes());
  ASSERT_TRUE(dfg_back.has_value());
  const ir::Graph& read = dfg_back->get_if<NorvaneIr::Dfg>()->value;
  std::vector<std::uint64_t> keys;
  // The operators keep their keys when read: 0, 2 and 5, not 0, 1 and 2. The side table refers to
  // operators by these keys, so renumbering would put data into the wrong graphs.
  for (const auto& entry : read.operators.operators()) keys.push_back(entry.first.value);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 2, 5}));
  EXPECT_EQ(read.operators.next_operator_index().value, 6u);

  // A ClusteredDfg without clusters: its external operators under key 0.
  lir::ClusteredDfg no_clusters;
  no_clusters.external_operators.insert(testing::subgraph_operator(testing::data_graph(1)));
  NestedBufferMap cdfg = data_of(NorvaneIr(NorvaneIr::ClusteredDfg{no_clusters}));
  ASSERT_EQ(cdfg.nested.size(), 1u);
  // The entry at 0 stands for the group of external operators and holds a single map. A group has
  // no tensors of its own, so that map has no buffers; the SubGraph, operator 0 of the group, has
  // its graph one level deeper.
  ASSERT_EQ(cdfg.nested.at(0).size(), 1u);
  EXPECT_TRUE(cdfg.nested.at(0)[0].buffers.empty());
  EXPECT_EQ(cdfg.nested.at(0)[0].nested.at(0).size(), 1u);
  EXPECT_TRUE(json_of(NorvaneIr(NorvaneIr::ClusteredDfg{no_clusters})).find(R"("internal_subgraphs":[])") !=
              std::string::npos);
  // Every cluster gets its entry, also one without inner graphs.
  NestedBufferMap two = data_of(NorvaneIr(NorvaneIr::ClusteredDfg{testing::two_cluster_cdfg()}));
  // Two clusters and the external operators.
  EXPECT_EQ(two.nested.size(), 3u);

  // Nodes Npu, Copy, Cpu, Copy: nested key 2 only.
  lir::Edf all = testing::all_kinds_edf();
  NestedBufferMap nodes = data_of(NorvaneIr(NorvaneIr::Edf{all}));
  // Empty although the fixture has a placeholder with data: an Edf's placeholders are not moved to
  // the side table. The single nested entry is the Lir of the Cpu node at position 2.
  EXPECT_TRUE(nodes.buffers.empty());
  ASSERT_EQ(nodes.nested.size(), 1u);
  EXPECT_EQ(nodes.nested.begin()->first, 2u);
  // Copy nodes count towards the total only, so the four nodes are one Npu, one Cpu and two Copy.
  EXPECT_EQ(all.task_num(), 4u);
  EXPECT_EQ(all.npu_task_num(), 1u);
  EXPECT_EQ(all.cpu_task_num(), 1u);
  // The placeholders and binaries stay in the text.
  std::string all_json = json_of(NorvaneIr(NorvaneIr::Edf{all}));
  EXPECT_NE(all_json.find(R"("binary":[0,1,254,255])"), std::string::npos);
  EXPECT_NE(all_json.find(R"("buffer":[11,12])"), std::string::npos);
}

TEST(NorvaneIr, AWindowComesBackAtOffsetZeroInABlockOfItsOwn) {
  // The window starts at offset 3 and is 4 bytes long, so it holds {3, 4, 5, 6}. Tensor 0 gets the
  // window and tensor 1 the whole buffer, both over one block.
  tensor::Buffer shared = tensor::Buffer::from_vec(std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7});
  ir::Graph g;
  g.tensors.insert(Ti(0), byte_tensor(shared.window(3, 4)));
  g.tensors.insert(Ti(1), byte_tensor(shared));
  NorvaneIr value(NorvaneIr::Dfg{g});
  auto bytes = value.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  auto back = NorvaneIr::from_bytes(bytes->as_bytes());
  ASSERT_TRUE(back.has_value());
  const auto& tensors = back->get_if<NorvaneIr::Dfg>()->value.tensors;
  const tensor::Buffer& window = tensors.get(Ti(0)).buffer;
  // Only the window's bytes are written, so the buffer that comes back starts at 0 of its own
  // block. The bytes are the same, the offset is not; code that uses a buffer after reading must
  // not count on the old offset.
  EXPECT_EQ(window.offset(), 0u);
  EXPECT_EQ(as_vector(window), (std::vector<std::uint8_t>{3, 4, 5, 6}));
  // Sharing does not survive the round trip: two tensors over one block come back with a block
  // each.
  EXPECT_NE(window.block().address(), tensors.get(Ti(1)).buffer.block().address());
  // The caller's tensors still share their block.
  const auto& mine = value.get_if<NorvaneIr::Dfg>()->value.tensors;
  // Writing must not replace the caller's buffers with copies. The block's address and the offset
  // of 3 are still those of the buffer made at the top.
  EXPECT_EQ(mine.get(Ti(0)).buffer.block().address(), shared.block().address());
  EXPECT_EQ(mine.get(Ti(0)).buffer.offset(), 3u);
}

TEST(NorvaneIr, ReadingErrors) {
  const std::string kEof = "io error: unexpected end of file";
  // Seven bytes are one too few for the 8-byte length that comes first.
  EXPECT_EQ(bytes_error(Bytes().raw({1, 2, 3, 4, 5, 6, 7}).span()), kEof);
  // Three zero numbers are a complete envelope with an empty text and an empty side table. It gets
  // past the envelope's decoding and fails in the JSON parser, which is why the message differs
  // from the ones around it.
  EXPECT_EQ(bytes_error(Bytes().u64(0).u64(0).u64(0).span()), "EOF while parsing a value at line 1 column 0");
  // The length promises 10 bytes of text and only 2 follow.
  EXPECT_EQ(bytes_error(Bytes().u64(10).text("{}").span()), kEof);
  // The text is not a valid Dfg either, yet the expected error is the end of file: with the last
  // byte of the side table cut off, the envelope fails before the text is looked at.
  std::vector<std::uint8_t> cut = envelope(R"({"Dfg":1})", testing::one_map_list(0, 1));
  cut.resize(cut.size() - 1);
  EXPECT_EQ(bytes_error(cut), kEof);

  // Each text comes in an otherwise sound envelope, so the message is that of the value's reader.
  // The messages name the path to the field, and one that has several faults at a level lists them
  // together. In the text with the trailing x, the object takes columns 1 to 10 and the x stands
  // in column 12.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("Dfg")", "missing enum variant content"},
      {R"("Graph")", "unknown enum variant"},
      {R"({})", "unknown enum variant"},
      {R"({"Graph":{}})", "unknown enum variant"},
      {R"(3)", "invalid value (enum variant expected)"},
      {R"({"Dfg":{}} x)", "trailing characters at line 1 column 12"},
      {R"({"Dfg":[]})", "invalid value (object expected)"},
      {R"({"LoweredDfg":{}})", "field errors (graph: missing field)"},
      {R"({"ResourceLir":{}})",
       "field errors (tensors: missing field, inputs: missing field, outputs: missing field, dram_weight_tensors: "
       "missing field, dram_address_map: missing field, executions: missing field, external_operators: missing "
       "field)"},
      {R"({"Lir":{"tensors":{"inner":{}},"inputs":[],"outputs":[],"dram_weight_tensors":[],)"
       R"("dram_address_map":{"address_map":{}},"executions":[{"instructions":[],"lifetimes":[],"address_map":)"
       R"({"sram":{"address_map":{}},"trf":{"address_map":{}},"vrf":{"address_map":{}},"spm":{"address_map":{}}},)"
       R"("tensor_to_page_map":{},"base_physical_page":0}],"external_operators":{"operators":{},"next_operator_index":0}}})",
       "field errors (executions: field errors (debug_info: missing field, outputs: missing field))"},
      {R"({"Edf":{"nodes":[{"Copy":{"input":0,"output":1,"src":{"axes":[],"base":0},"dst":{"axes":[],"base":0},)"
       R"("offsets":[],"is_htod":1}}],"inputs":[],"outputs":[],"placeholders":{"inner":{}}}})",
       "field errors (nodes: field errors (is_htod: invalid value (bool expected)))"},
      {R"({"ClusteredDfg":{"tensors":{"inner":{}},"inputs":[],"outputs":[],"hidden_outputs":[],"dram_weight_tensors":[],)"
       R"("internal_subgraphs":[]}})",
       "field errors (external_operators: missing field)"},
      // A Repeat whose inner graph has no inputs cannot list its inputs: refused, not aborted.
      {R"({"LoweredDfg":{"graph":{"tensors":{"inner":{}},"inputs":[],"outputs":[1],"operators":{"operators":{"4":)"
       R"({"name":"r","option":{"Repeat":{"inputs":[],"outputs":[1],"inner":{"tensors":{"inner":{}},"inputs":[],)"
       R"("outputs":[],"operators":{"operators":{},"next_operator_index":0},"hidden_outputs":[]},"repeat_count":1,)"
       R"("inner_sparsities":[]}}}},"next_operator_index":5},"hidden_outputs":[]}}})",
       "field errors (graph: field errors (operators: field errors (operators: field errors (4: field errors (option: "
       "field errors (inner: chunk size must be non-zero))))))"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(bytes_error(envelope(json)), expected) << json;

  // Both keys: the earlier variant decides, wherever it stands.
  auto both = NorvaneIr::from_bytes(envelope(R"({"Lir":1,"Dfg":)" + base::to_json(ir::Graph()) + "}"));
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_TRUE(both->is<NorvaneIr::Dfg>());
  // Bytes after the side table are ignored.
  std::vector<std::uint8_t> extra = envelope(R"({"Dfg":)" + base::to_json(ir::Graph()) + "}");
  extra.push_back(0xFF);
  // The extra byte lies behind a complete side table, and bytes_error also has check_bytes accept
  // it.
  EXPECT_EQ(bytes_error(extra), "<read>");
}

// Stored texts that hold every graph-holding kind and every EDF node kind read
// and write back the same text (whole texts: they also seed the IR fuzzer).
TEST(NorvaneIr, StoredTextsOfTheNestingKindsWriteBackTheSame) {
  // In the first text a SubGraph holds a Repeat, which holds a graph of its own, and a
  // RepeatedContraction stands beside the SubGraph. The second has an Npu, a Copy and a Cpu node.
  // Their tensor maps are empty, so they need no data from a side table.
  const std::string_view texts[] = {
      R"({"Dfg":{"tensors":{"inner":{}},"inputs":[0],"outputs":[2],"operators":{"operators":{)"
      R"("0":{"name":"sub","option":{"SubGraph":{"inputs":[0],"outputs":[1],"inner":{"tensors":{"inner":{}},)"
      R"("inputs":[5],"outputs":[6],"operators":{"operators":{"3":{"name":"rep","option":{"Repeat":{"inputs":[5,5],)"
      R"("outputs":[6],"inner":{"tensors":{"inner":{}},"inputs":[7],"outputs":[8],"operators":{"operators":{)"
      R"("0":{"name":"n","option":{"Noop":{"input":7,"output":8}}}},"next_operator_index":1},"hidden_outputs":[]},)"
      R"("repeat_count":2,"inner_sparsities":[]}}}},"next_operator_index":4},"hidden_outputs":[]},"subgraph_id":7}}},)"
      R"("1":{"name":"rc","option":{"RepeatedContraction":{"inputs":[1],"output":2,"inner":{"tensors":{"inner":{}},)"
      R"("inputs":[0],"outputs":[1],"operators":{"operators":{"0":{"name":"n","option":{"Noop":{"input":0,"output":1}}}},)"
      R"("next_operator_index":1},"hidden_outputs":[]}}}}},"next_operator_index":2},"hidden_outputs":[]}})",
      R"({"Edf":{"nodes":[{"Npu":{"binaries":[{"binary":[1,2,255],"dynamic_loading_block":null,)"
      R"("instruction_stack_size":64,"backtraces":[]}],"task_data":{"inputs":[],"outputs":[],"io_blocks":[],)"
      R"("io_block_map":{},"weight_block":null,"dram_stack_block":null,"dram_stack_block_map":{},)"
      R"("sram_heap_block":null,"sram_stack_size":0}}},)"
      R"({"Copy":{"input":0,"output":1,"src":{"axes":[{"tag":"None","size":4,"stride":-1}],"base":0},)"
      R"("dst":{"axes":[],"base":8},"offsets":[null,4],"is_htod":true}},)"
      R"({"Cpu":{"tensors":{"inner":{}},"inputs":[],"outputs":[],"dram_weight_tensors":[],)"
      R"("dram_address_map":{"address_map":{}},"executions":[],"external_operators":{"operators":{)"
      R"("3":{"name":"sub","option":{"SubGraph":{"inputs":[0],"outputs":[1],"inner":{"tensors":{"inner":{}},)"
      R"("inputs":[0],"outputs":[1],"operators":{"operators":{"0":{"name":"n","option":{"Noop":{"input":0,"output":1}}}},)"
      R"("next_operator_index":1},"hidden_outputs":[]},"subgraph_id":null}}}},"next_operator_index":4}}}],)"
      R"("inputs":[0],"outputs":[1],"placeholders":{"inner":{}}}})",
  };
  for (std::string_view text : texts) {
    auto value = NorvaneIr::from_bytes(envelope(text));
    ASSERT_TRUE(value.has_value()) << value.error().long_text() << "\n" << text;
    // Compared as plain strings, so the texts must be in exactly the form the writer gives: the
    // same field order, no spaces, and absent values written as null. A text edited by hand has to
    // keep to that.
    EXPECT_EQ(json_of(*value), text);
    expect_round_trip(*value);
  }
}

TEST(NorvaneIr, RestoreErrors) {
  // Each of these texts is sound by itself. The cases below pair them with side tables that do not
  // fit, so that reading the text succeeds and putting the data back is what fails.
  std::string noop_dfg = json_of(NorvaneIr(NorvaneIr::Dfg{testing::data_graph(1)}));
  std::string nested_dfg = json_of(NorvaneIr(NorvaneIr::Dfg{testing::nested_graph()}));
  std::string edf = json_of(NorvaneIr(NorvaneIr::Edf{testing::all_kinds_edf()}));
  std::string cdfg = json_of(NorvaneIr(NorvaneIr::ClusteredDfg{testing::two_cluster_cdfg()}));

  NestedBufferMap edf_with_buffer;
  // An Edf has no place for buffers at its top level, so even an empty one is refused.
  edf_with_buffer.buffers.insert_or_assign(0, tensor::Buffer::empty());
  NestedBufferMap unknown_tensor;
  // data_graph has the tensors 0, 1 and 2; there is no 9.
  unknown_tensor.buffers.insert_or_assign(9, tensor::Buffer::empty());
  NestedBufferMap cdfg_missing = data_of(NorvaneIr(NorvaneIr::ClusteredDfg{testing::two_cluster_cdfg()}));
  // Takes away the entry of the second cluster. A cluster must have its entry, unlike an operator
  // without graphs, which has none.
  cdfg_missing.nested.erase(1);
  NestedBufferMap cdfg_two_maps = data_of(NorvaneIr(NorvaneIr::ClusteredDfg{testing::two_cluster_cdfg()}));
  // A second map under the first cluster, where one is expected.
  cdfg_two_maps.nested.at(0).emplace_back();
  // In terms of the fixtures: operator 0 of the small graph is a Noop with no graphs, so one map
  // is one too many; operator 1 of the nested graph holds one graph and is given two; nodes 0 and
  // 1 of the Edf are Npu and Copy, which hold none; and the Edf has four nodes, so 7 is out of
  // range.
  const std::pair<std::vector<std::uint8_t>, std::string_view> cases[] = {
      {envelope(edf, edf_with_buffer), "Condition failed: `buffers.is_empty()`"},
      {envelope(noop_dfg, testing::one_map_list(0, 1)), "inner_graphs.len() (0) != map.len() (1)"},
      {envelope(nested_dfg, testing::one_map_list(1, 2)), "inner_graphs.len() (1) != map.len() (2)"},
      {envelope(cdfg, cdfg_two_maps), "map.len() (2) != 1 (1)"},
      {envelope(edf, testing::one_map_list(2, 2)), "map.len() (2) != 1 (1)"},
      {envelope(edf, testing::one_map_list(1, 1)), "Node 1 is not a graph"},
      {envelope(edf, testing::one_map_list(0, 1)), "Node 0 is not a graph"},
      // These name what the value lacks: the bytes come from outside, so
      // they are reports, not aborts.
      {envelope(edf, testing::one_map_list(7, 1)), "index out of bounds: the len is 4 but the index is 7"},
      {envelope(noop_dfg, testing::one_map_list(5, 1)), "no entry found for key"},
      {envelope(cdfg, cdfg_missing), "no entry found for key"},
      {envelope(noop_dfg, unknown_tensor), "no tensor exists for 9"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(bytes_error(bytes), expected);

  // An operator map takes no buffers of its own.
  ir::OperatorGroup group;
  // restore_operator_buffers is called directly here, with a side table that has a buffer at its
  // top level. The group is empty, so nothing but that buffer can cause the error.
  auto r = restore_operator_buffers(group, unknown_tensor);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Condition failed: `buffers.is_empty()`");
}

TEST(NorvaneIr, WritingFailures) {
  // A checkpointed graph aborts.
  ir::Graph g = testing::data_graph(1);
  // One default checkpoint is enough to make the graph count as checkpointed.
  g.checkpoints.emplace_back();
  NorvaneIr checkpointed(NorvaneIr::Dfg{g});
  // This case ends in a panic and gives no error result, so the call is wrapped in panic_message,
  // which hands back the text to compare.
  EXPECT_EQ(npu::testing::panic_message([&] { (void)checkpointed.to_bytes(); }),
            "assertion failed: !self.checkpointed()");

  // An infinite quantization range is written as null and does not read
  // back: to_bytes returns the reader's error and no bytes.
  ir::Graph q;
  // JSON has no way to write an infinity, so the minimum of the range becomes null in the text,
  // and the reader wants a number in that place.
  q.tensors.insert(Ti(0), tensor::TensorLike::from_shape(
                              tensor::Shape(shape::UnlabeledShape{{1}}),
                              element::ElementType::quantized(
                                  element::ElementKind::Int8,
                                  {element::QuantizationParameter{-std::numeric_limits<double>::infinity(), 1.0}})));
  // Both ways of writing a graph are tried, through the value and directly over the graph. Each
  // must return the reader's error instead of bytes that could not be read later.
  for (auto inf : {NorvaneIr(NorvaneIr::Dfg{q}).to_bytes(), NorvaneIr::dfg_to_bytes(q)}) {
    ASSERT_FALSE(inf.has_value());
    EXPECT_NE(inf.error().message().find("invalid value (number expected)"), std::string::npos) << inf.error().message();
  }
  // Shows that producing the text does not fail by itself: the null is there, and it is reading it
  // back that turns the write into an error.
  EXPECT_NE(json_of(NorvaneIr(NorvaneIr::Dfg{q})).find(R"("min":null)"), std::string::npos);
}

TEST(NorvaneIr, TheReadBackCheckFailsAsFromBytesDoes) {
  // A per-tensor quantization of two parameters reads but fails when its
  // data are put back; an infinite range does not read. The check of either
  // writer gives from_bytes' error, location included, whether the graph is
  // cloned (it holds graphs) or not.
  auto quantized = [](double min) {
    // The two parameters are what makes the element type fail once data are put back. min is left
    // to the caller, so that the same tensor can also be one whose text cannot be read.
    return tensor::TensorLike::from_shape(
        tensor::Shape(shape::UnlabeledShape{{1}}),
        element::ElementType::quantized(element::ElementKind::Int8, {element::QuantizationParameter{min, 1.0},
                                                                     element::QuantizationParameter{0.0, 2.0}}));
  };
  ir::Graph two = testing::data_graph(3);
  // Index 7 is free in data_graph, which uses 0 to 2, so the tensor is added without replacing
  // one.
  two.tensors.insert(Ti(7), quantized(0.0));
  ir::Graph infinite = testing::data_graph(3);
  infinite.tensors.insert(Ti(7), quantized(-std::numeric_limits<double>::infinity()));
  // The same bad tensor in a graph whose operators hold graphs, which takes the writer's other
  // path, the one that clones.
  ir::Graph nested = testing::nested_graph();
  nested.tensors.insert(Ti(99), quantized(0.0));
  // Graphs of tensors whose text reads back as written, the writer's check
  // taking their text as it stands, and graphs it must read back: an
  // operator's name that is not UTF-8 fails the text after the tensors, as
  // does a command spec holding no command (its tensors cannot be listed), a
  // tensor's name or source that is not UTF-8 the tensor itself, and data
  // of a partial element the side table.
  const std::string not_utf8 = "op\xff";
  ir::Graph operator_name = testing::data_graph(3);
  // The byte 0xFF cannot occur in valid UTF-8, so the operator's name makes the text itself
  // unreadable. Tensors 2 and 1 exist, leaving the name as the only thing wrong.
  operator_name.register_operator(operator_name.operators.insert(ir::Operator{not_utf8, ir::kinds::Noop{Ti(2), Ti(1)}}));
  // Here the operator is only inserted and not registered, unlike the one above: its option is a
  // Noop where a command belongs, so its tensors cannot be listed.
  ir::Graph spec_without_command = testing::data_graph(3);
  (void)spec_without_command.operators.insert(ir::Operator{
      "spec", ir::kinds::SarovindCommandSpec{std::nullopt, ir::OperatorOption(ir::kinds::Noop{Ti(2), Ti(1)})}});
  ir::Graph tensor_name = testing::data_graph(3);
  tensor_name.tensors.get_mut(Ti(1)).name = not_utf8;
  ir::Graph source = testing::data_graph(3);
  tensor::TensorSourceSet sources;
  sources.insert(shape::TensorSource(shape::sources::PyTorch{not_utf8, 0}));
  source.tensors.get_mut(Ti(1)).source = tensor::TensorOrigin::Some{std::move(sources)};
  ir::Graph partial = testing::data_graph(3);
  // Two Float32 elements take 8 bytes. The 3 given are not even a whole element, so the text reads
  // well and the error comes from the side table.
  tensor::TensorLike floats = tensor::TensorLike::from_shape(tensor::Shape(shape::UnlabeledShape{{2}}),
                                                             element::ElementType::plain(element::ElementKind::Float32));
  floats.buffer = tensor::Buffer::from_vec(std::vector<std::uint8_t>{1, 2, 3});
  partial.tensors.insert(Ti(7), std::move(floats));
  for (const auto& [label, graph] :
       {std::pair{"two parameters", two}, std::pair{"infinite", infinite}, std::pair{"nested", nested},
        std::pair{"operator name", operator_name}, std::pair{"spec without command", spec_without_command},
        std::pair{"tensor name", tensor_name},
        std::pair{"source", source}, std::pair{"partial element", partial}}) {
    SCOPED_TRACE(label);
    const NorvaneIr value(NorvaneIr::Dfg{graph});
    // The expected error comes from an envelope put together by hand and read by from_bytes. All
    // writers below are held to this text, whatever it says, so the test does not depend on the
    // wording of the messages.
    auto read = NorvaneIr::from_bytes(envelope(json_of(value), data_of(value)));
    ASSERT_FALSE(read.has_value());
    expect_written_fails_as_read(value);
    std::vector<std::uint8_t> storage;
    // The storage callback is given the size and hands back the span to fill. It may well be
    // called in these cases: the check runs over what was written, so failure is judged by the
    // result and not by whether storage was asked for.
    auto written = value.write_bytes([&](std::uint64_t size) -> base::Result<std::span<std::uint8_t>> {
      storage.assign(size, 0);
      return std::span<std::uint8_t>(storage);
    });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().long_text(), read.error().long_text());
    // The graph is written without being wrapped in a value first, and has to end in the same
    // error.
    auto of_graph = NorvaneIr::dfg_to_bytes(graph);
    ASSERT_FALSE(of_graph.has_value());
    EXPECT_EQ(of_graph.error().long_text(), read.error().long_text());
  }
}

// NPU binaries travel as arrays of numbers 0-255 in the text, whatever their
// size: one of some MiB, an empty one and one of every byte value come back
// byte for byte, each written as its numbers joined by commas. The writer's
// check of such a value still fails as from_bytes does where another part of
// it fails (a tensor of the Cpu node's program whose quantization fails when
// its data are put back).
TEST(NorvaneIr, LargeBinariesRoundTripByteForByte) {
  // A little over 1 MiB, at 1048583 bytes, so the size is not a round power of two.
  std::vector<std::uint8_t> large((std::size_t{1} << 20) + 7);
  // i * 131 alone repeats every 256 bytes, so a piece copied from the wrong place could go
  // unnoticed. The shifted term changes the pattern every 4096 bytes: byte 0 is 0, while byte 4096
  // is 1.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  std::vector<std::uint8_t> every(256);
  // Each byte value once, from 255 down to 0, which covers numbers of one, two and three digits.
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(255 - i);
  lir::Edf edf = testing::all_kinds_edf();
  lir::NpuTask task;
  // The empty binary stands between the two filled ones, so a mistake in finding its end would
  // disturb the one after it.
  for (const auto& bytes : {large, std::vector<std::uint8_t>{}, every}) {
    lir::NpuBinary binary;
    binary.binary = tensor::Buffer::from_vec(bytes);
    task.binaries.push_back(std::move(binary));
  }
  edf.nodes.emplace_back(lir::EdfNode::Npu{std::move(task)});
  // Built from a copy of edf, so the failing node added to edf at the end of the test does not
  // reach this value.
  const NorvaneIr value(NorvaneIr::Edf{edf});
  expect_round_trip(value);
  auto bytes = value.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  // The expected bytes come from the plain JSON writer and the envelope encoder, so a faster way
  // of writing binaries must give precisely what the simple one gives.
  EXPECT_EQ(as_vector(*bytes), envelope(json_of(value), data_of(value)));
  const std::string json = json_of(value);
  for (const auto& binary : {large, std::vector<std::uint8_t>{}, every}) {
    // The closing bracket and comma are part of the search, so a binary must match to its last
    // number; the empty one is looked for as "binary":[], in the same way.
    EXPECT_NE(json.find(fmt::format(R"("binary":[{}],)", fmt::join(binary, ","))), std::string::npos)
        << binary.size();
  }

  // The failing tensor sits in the Cpu node's program, away from the binaries. Its two
  // quantization parameters read well from the text and fail when data are put back, so the check
  // must go on past the binaries to find it.
  lir::Lir failing = testing::data_lir(3);
  failing.tensors.insert(
      Ti(7), tensor::TensorLike::from_shape(
                 tensor::Shape(shape::UnlabeledShape{{1}}),
                 element::ElementType::quantized(element::ElementKind::Int8, {element::QuantizationParameter{0.0, 1.0},
                                                                              element::QuantizationParameter{0.0, 2.0}})));
  edf.nodes.emplace_back(lir::EdfNode::Cpu{std::move(failing)});
  expect_written_fails_as_read(NorvaneIr(NorvaneIr::Edf{edf}));
}

TEST(NorvaneIr, RestoredDataHoldWholeElementsOfTheLayout) {
  // One tensor, its data from the side table: none, or whole elements and no
  // fewer bytes than a static layout spans, as the record reader has it.
  using element::ElementKind;
  // The size is a variable, so there is no number of bytes that the data could be required to
  // reach.
  const tensor::Shape dynamic(shape::DynamicUnlabeledShape{{symbolic::SymExpr::var("n")}});
  // Three elements from offset 1 and stride 2: a view reaches 1 + 5 elements.
  const tensor::Shape strided(
      shape::StridedShape{{shape::StridedAxis{axis::AxisTag::from_label_text("W"), 3, 2}}, 1});
  auto sizes = [](std::vector<std::uint64_t> s) { return tensor::Shape(shape::UnlabeledShape{std::move(s)}); };
  // The two messages a case can expect, built from the element's width or the least number of
  // bytes, so that the table below shows only the numbers.
  auto multiple = [](int width) {
    return fmt::format("tensor 0: field errors (buffer: invalid value (a multiple of {} bytes expected))", width);
  };
  auto at_least = [](int bytes) {
    return fmt::format("tensor 0: field errors (buffer: invalid value (at least {} bytes expected))", bytes);
  };
  struct Case {
    ElementKind kind;
    tensor::Shape shape;
    // In bytes, not elements.
    std::uint64_t length;
    std::string error;  // empty: reads
  };
  // No data at all passes, whatever the shape. Otherwise whole elements are asked for first: 3
  // bytes for two Float32 are also fewer than 8, yet the message is about the multiple of 4. Then
  // comes the least size; more than that is accepted, as 12 or 8000 bytes are. A shape without
  // sizes has one element, and [3, 0] has none, so a single byte will do.
  const Case cases[] = {
      {ElementKind::Float32, sizes({2}), 0, ""},
      {ElementKind::Float32, sizes({2}), 3, multiple(4)},
      {ElementKind::Float32, sizes({2}), 4, at_least(8)},
      {ElementKind::Float32, sizes({2}), 8, ""},
      {ElementKind::Float32, sizes({2}), 12, ""},
      {ElementKind::Float32, sizes({2}), 8000, ""},
      {ElementKind::Float32, sizes({2}), 8002, multiple(4)},
      {ElementKind::Float64, sizes({2}), 12, multiple(8)},
      {ElementKind::Float64, sizes({2}), 8, at_least(16)},
      {ElementKind::Bfloat16, sizes({3}), 5, multiple(2)},
      {ElementKind::Bfloat16, sizes({3}), 4, at_least(6)},
      {ElementKind::RawInt9, sizes({1}), 1, multiple(2)},
      {ElementKind::RawInt64, sizes({}), 8, ""},
      {ElementKind::RawUint8, sizes({3}), 2, at_least(3)},
      {ElementKind::RawUint8, sizes({3, 0}), 1, ""},
      // Two 4-bit elements to a byte.
      {ElementKind::RawInt4, sizes({3}), 1, at_least(2)},
      {ElementKind::RawInt4, sizes({3}), 2, ""},
      {ElementKind::Float32, strided, 20, at_least(24)},
      {ElementKind::Float32, strided, 24, ""},
      // No static layout: whole elements only.
      {ElementKind::Float32, dynamic, 4, ""},
      {ElementKind::Float32, dynamic, 6, multiple(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", base::debug_string(c.kind), base::display_string(c.shape), c.length));
    ir::Graph g;
    tensor::TensorLike t = tensor::TensorLike::from_shape(c.shape, element::ElementType::plain(c.kind));
    // Round brackets matter here: they make c.length zero bytes, where braces would make a list of
    // two numbers.
    t.buffer = tensor::Buffer::from_vec(std::vector<std::uint8_t>(c.length, 0));
    g.tensors.insert(Ti(0), std::move(t));
    const NorvaneIr value(NorvaneIr::Dfg{g});
    // Read by way of the hand-made envelope as well as through to_bytes, since the bad cases never
    // leave to_bytes as bytes.
    auto read = NorvaneIr::from_bytes(envelope(json_of(value), data_of(value)));
    auto written = value.to_bytes();  // whose read-back check keeps the same rule
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().long_text();
      EXPECT_EQ(data_of(*read), data_of(value));
      // Prints the tensor to run the display code over the accepted data, which can be longer than
      // the shape needs. The wording is not checked, only that there is some.
      EXPECT_FALSE(base::display_string(read->get_if<NorvaneIr::Dfg>()->value.tensors.get(Ti(0))).empty());
      ASSERT_TRUE(written.has_value()) << written.error().long_text();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error().long_text(), read.error().long_text());
    }
  }
}

TEST(NorvaneIr, AResourceLirKeepsItsExecutionsTensorDataInTheText) {
  lir::ResourceLir resource;
  // The two tensors have the same index 0 but belong to different maps, one of the ResourceLir and
  // one of its execution. Their bytes differ so that the checks below can tell which was taken
  // out.
  resource.tensors.insert(Ti(0), byte_tensor({201, 202}));
  lir::ResourceLirExecution execution;
  execution.tensors.insert(Ti(0), byte_tensor({101, 102, 103}));
  resource.executions.push_back(std::move(execution));
  NorvaneIr value(NorvaneIr::ResourceLir{resource});
  NestedBufferMap data = data_of(value);
  // A single buffer: the execution's tensor is not part of the side table.
  ASSERT_EQ(data.buffers.size(), 1u);
  EXPECT_EQ(as_vector(data.buffers.at(0)), (std::vector<std::uint8_t>{201, 202}));
  std::string json = json_of(value);
  EXPECT_EQ(json.rfind(R"({"ResourceLir":{"tensors":)", 0), 0u);
  EXPECT_NE(json.find(R"("buffer":[101,102,103])"), std::string::npos) << json;
  // The outer tensor's data have left the text. The search is for bare digits, so 201 must not
  // appear for another reason; keep that in mind when changing the fixture's numbers.
  EXPECT_EQ(json.find("201"), std::string::npos) << json;
}

TEST(NorvaneIr, WriteBytesFillsTheCallersStorage) {
  NorvaneIr value(NorvaneIr::Dfg{testing::nested_graph()});
  std::vector<std::uint8_t> storage;
  std::vector<std::uint64_t> asked;
  // Records each size asked for and gives out storage of exactly that size. assign also clears
  // what an earlier call left behind.
  auto into_storage = [&](std::uint64_t size) -> base::Result<std::span<std::uint8_t>> {
    asked.push_back(size);
    storage.assign(size, 0);
    return std::span<std::uint8_t>(storage);
  };
  auto written = value.write_bytes(into_storage);
  ASSERT_TRUE(written.has_value()) << written.error().long_text();
  auto bytes = value.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  // The braces make a list with one element, so this demands a single call of the callback, with
  // the final size. A caller may thus allocate once and need not expect to be asked again.
  EXPECT_EQ(asked, std::vector<std::uint64_t>{bytes->size()});
  EXPECT_EQ(storage, as_vector(*bytes));

  // A callback that cannot supply storage returns an error, and the writer passes it on with its
  // message unchanged.
  auto refused = value.write_bytes([](std::uint64_t) -> base::Result<std::span<std::uint8_t>> {
    return base::Unexpected(NPU_ERR("no room"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no room");
  // The read-back check runs over the storage.
  auto resource = NorvaneIr(NorvaneIr::ResourceLir{}).write_bytes(into_storage);
  EXPECT_TRUE(resource.has_value()) << resource.error().long_text();
}

TEST(NorvaneIr, EveryEmptyTensorHasAnEmptyEntry) {
  ir::Graph g;
  // The indices leave a gap at 1 and 2, so the entries have to follow the tensors and not a
  // running count.
  for (std::uint64_t i : {0, 3, 4}) g.tensors.insert(Ti(i), byte_tensor({}));
  NorvaneIr value(NorvaneIr::Dfg{g});
  auto bytes = value.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  // Only the envelope is decoded, so the test sees the side table as written, before any value
  // takes its buffers. An empty tensor must have an entry there, though it adds no bytes.
  auto decoded = decode_ir_envelope(bytes->as_bytes());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->root.buffers.size(), 3u);
  for (const auto& [key, buffer] : decoded->root.buffers) EXPECT_EQ(buffer.size(), 0u) << key;
  EXPECT_TRUE(decoded->root.nested.empty());
}

TEST(NorvaneIr, EveryGraphGivesTheBytesOfItsDataTakenOut) {
  // A DFG whose operators hold no graphs is written without a clone; the
  // bytes must be those of the clone with its data taken out, as for the
  // graphs that are cloned. A chain long enough for a text of some MiB
  // (whose pages the writer hands back as it copies them, and whose tail
  // the check reads where it lies) gives them too.
  ir::Graph chain;
  chain.inputs = {Ti(0)};
  // One tensor more than there are operators, since the chain needs both ends: 20001 tensors for
  // 20000 Noops. The cast wraps, so tensor 256 holds 0 again.
  for (std::uint64_t i = 0; i <= 20000; ++i) chain.tensors.insert(Ti(i), testing::byte_tensor({static_cast<std::uint8_t>(i)}));
  for (std::uint64_t i = 0; i < 20000; ++i) chain.register_operator(chain.operators.insert(testing::noop_operator(i, i + 1)));
  chain.outputs = {Ti(20000)};
  ir::Graph named = testing::data_graph(7);
  // The quotation mark must be escaped in the text, and the window below must give only its own
  // bytes, 2 and 3. Both are details that a writer working straight from the graph could get
  // wrong.
  named.tensors.get_mut(Ti(1)).name = "x\"1";
  named.tensors.insert(Ti(9), byte_tensor(tensor::Buffer::from_vec(std::vector<std::uint8_t>{1, 2, 3, 4}).window(1, 2)));
  for (const auto& [label, graph] : {std::pair{"data graph", testing::data_graph(7)}, std::pair{"named, a window", named},
                                     std::pair{"empty", ir::Graph{}}, std::pair{"nested", testing::nested_graph()},
                                     std::pair{"long chain", chain}}) {
    SCOPED_TRACE(label);
    const NorvaneIr value(NorvaneIr::Dfg{graph});
    // Made the slow way, from a copy with its data taken out. Each of the four ways of writing
    // below is compared with these bytes.
    const std::vector<std::uint8_t> expected = envelope(json_of(value), data_of(value));
    // The long chain is there for its size, so it is made sure that it is still above 2 MiB.
    // Should the text become shorter, lengthen the chain; the limit of 1000 operators merely picks
    // it out of the five graphs.
    if (graph.operators.size() > 1000) ASSERT_GT(expected.size(), std::size_t{2} << 20);
    auto bytes = value.to_bytes();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().long_text();
    EXPECT_EQ(as_vector(*bytes), expected);
    std::vector<std::uint8_t> storage;
    auto written = value.write_bytes([&](std::uint64_t size) -> base::Result<std::span<std::uint8_t>> {
      storage.assign(size, 0);
      return std::span<std::uint8_t>(storage);
    });
    ASSERT_TRUE(written.has_value()) << written.error().long_text();
    EXPECT_EQ(storage, expected);
    // Compared with a value made afresh from the graph, because the writer works on the caller's
    // own tensors when it does not clone and must leave them with their data.
    EXPECT_EQ(data_of(value), data_of(NorvaneIr(NorvaneIr::Dfg{graph})));  // left as it was
    // The same bytes written over the graph itself.
    auto over_graph = NorvaneIr::dfg_to_bytes(graph);
    ASSERT_TRUE(over_graph.has_value()) << over_graph.error().long_text();
    EXPECT_EQ(as_vector(*over_graph), expected);
    // Emptied first, so that the bytes from the previous write cannot pass for the result of the
    // next one if the callback were not called.
    storage.clear();
    auto written_over = NorvaneIr::write_dfg_bytes(graph, [&](std::uint64_t size) -> base::Result<std::span<std::uint8_t>> {
      storage.assign(size, 0);
      return std::span<std::uint8_t>(storage);
    });
    ASSERT_TRUE(written_over.has_value()) << written_over.error().long_text();
    EXPECT_EQ(storage, expected);
  }
}

}  // namespace
}  // namespace npu::serial
