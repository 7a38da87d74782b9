/*
 * Builds small IR values for the tests from one DFG with three tensors and a single operator. The
 * other variants take over its tensors and interface, or wrap it whole, so they agree on T0 as
 * input, T1 as output and T2 as weights. A sample that cannot be built aborts, so callers get a
 * value and need no error handling.
 */
#include "ir_samples.hpp"

#include <utility>
#include <vector>

#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"
#include "npu/ir/serialized_graph.hpp"
#include "npu/tensor/tensor.hpp"

namespace npu::compiler::testing {
namespace {

using tensor::TensorIndex;

tensor::TensorLike sample_tensor(std::vector<std::uint64_t> sizes, element::ElementType type, tensor::Buffer data) {
  auto made = tensor::TensorLike::make(std::move(sizes), std::move(type), std::move(data));
  if (!made) base::panic(made.error().long_text());
  return std::move(*made);
}

// Starts from a fresh DFG, which lets the tensors be moved out instead of copied. T2 is entered as
// DRAM weights, and the executions stay empty.
lir::Lir sample_lir(std::uint64_t data_bytes) {
  ir::Graph dfg = sample_dfg(data_bytes);
  lir::Lir out;
  out.tensors = std::move(dfg.tensors);
  out.inputs = dfg.inputs;
  out.outputs = dfg.outputs;
  out.dram_weight_tensors = {TensorIndex{2}};
  return out;
}

}  // namespace

ir::Graph sample_dfg(std::uint64_t data_bytes) {
  ir::SerializedGraph stored;
  const element::ElementType f32{element::ElementType::Float32{}};
  stored.tensors.insert(TensorIndex{0}, sample_tensor({2}, f32, tensor::Buffer::empty()));
  stored.tensors.insert(TensorIndex{1}, sample_tensor({2}, f32, tensor::Buffer::empty()));
  std::vector<std::uint8_t> weights(data_bytes);
  // The cast keeps the low eight bits: the bytes run 3, 10, 17 and so on, reach 255 at i = 36 and
  // go on with 6. As 7 is odd, the pattern repeats after 256 bytes.
  for (std::uint64_t i = 0; i < data_bytes; ++i) weights[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The shape is the byte count, since a uint8 element takes one byte; shape and buffer must
  // agree. With data_bytes 0 both are empty.
  stored.tensors.insert(TensorIndex{2}, sample_tensor({data_bytes}, element::ElementType{element::ElementType::RawUint8{}},
                                                      tensor::Buffer::from_vec(std::move(weights))));
  stored.inputs = {TensorIndex{0}};
  stored.outputs = {TensorIndex{1}};
  stored.operators.insert(ir::Operator{"noop", ir::kinds::Noop{TensorIndex{0}, TensorIndex{1}}});
  return ir::Graph::from_serialized(std::move(stored));
}

// The three counts matter for "edf" alone; the other kinds ignore them.
serial::NorvaneIr sample_ir(std::string_view kind, std::uint64_t data_bytes, std::uint64_t npu, std::uint64_t cpu,
                            std::uint64_t copy) {
  using serial::NorvaneIr;
  if (kind == "dfg") return NorvaneIr::Dfg{sample_dfg(data_bytes)};
  if (kind == "ldfg") return NorvaneIr::LoweredDfg{lir::LoweredDfg{sample_dfg(data_bytes)}};
  if (kind == "cdfg") {
    ir::Graph dfg = sample_dfg(data_bytes);
    lir::ClusteredDfg out;
    out.tensors = std::move(dfg.tensors);
    out.inputs = dfg.inputs;
    out.outputs = dfg.outputs;
    return NorvaneIr::ClusteredDfg{std::move(out)};
  }
  if (kind == "lir") return NorvaneIr::Lir{sample_lir(data_bytes)};
  if (kind == "rlir") {
    lir::Lir program = sample_lir(data_bytes);
    lir::ResourceLir out;
    out.tensors = std::move(program.tensors);
    out.inputs = program.inputs;
    out.outputs = program.outputs;
    return NorvaneIr::ResourceLir{std::move(out)};
  }
  if (kind == "edf") {
    lir::Edf out;
    for (std::uint64_t i = 0; i < npu; ++i) out.nodes.push_back(lir::EdfNode::Npu{});
    // Each Cpu node gets an LIR built anew, so the weights are held once per node: three nodes
    // with 16 data bytes hold 48.
    for (std::uint64_t i = 0; i < cpu; ++i) out.nodes.push_back(lir::EdfNode::Cpu{sample_lir(data_bytes)});
    for (std::uint64_t i = 0; i < copy; ++i) out.nodes.push_back(lir::EdfNode::Copy{});
    out.inputs = {TensorIndex{0}};
    out.outputs = {TensorIndex{1}};
    return NorvaneIr::Edf{std::move(out)};
  }
  base::panic(fmt::format("no sample IR of kind {}", kind));
}

}  // namespace npu::compiler::testing
