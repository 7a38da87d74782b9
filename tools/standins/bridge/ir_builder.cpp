/*
 * Turns the first model of a compile request into the bytes of an answer, or makes a fixed
 * ResourceLir without any model. build_output reads the model as IR, answer picks a conversion by
 * the model's form and the target, and the result is serialized into a string. The LIR road moves
 * the graph's contents over, while the EDF road first reduces the model to its ends and builds a
 * node list around them. The model read and its answer stay in two file-level variables, which
 * each call to build_output that can read its model overwrites.
 */
#include "ir_builder.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "npu/serial/norvane_ir.hpp"

namespace npu::standin {
namespace {

using serial::NorvaneIr;

// The LIR of a DFG, taking the DFG's tensors and operators.
lir::Lir lir_of(ir::Graph dfg) {
  lir::Lir out;
  // Runs before dfg.tensors is moved out below; after that there would be no buffers left to test.
  for (const auto& [index, tensor] : dfg.tensors)
    if (tensor.buffer.size() > 0) out.dram_weight_tensors.push_back(index);
  lir::LirExecution execution;
  // Each operator gets a one-step lifetime by its place in the iteration, so the third one gets
  // {2, 3}.
  std::uint64_t position = 0;
  for (const auto& [index, op] : dfg.operators.operators()) {
    execution.instructions.push_back(op);
    execution.lifetimes.push_back(lir::Lifetime{position, position + 1});
    execution.debug_info.node_indices.push_back(index.value);
    ++position;
  }
  // Copied, not moved: the program's own outputs take the same list further down.
  execution.outputs = dfg.outputs;
  out.executions.push_back(std::move(execution));
  out.tensors = std::move(dfg.tensors);
  out.inputs = std::move(dfg.inputs);
  out.outputs = std::move(dfg.outputs);
  return out;
}

// What the EDF of a model keeps of it: its inputs and outputs with their
// tensor records, without data. The model's operators and other tensors
// have become the Npu task.
struct ModelEnds {
  std::vector<tensor::TensorIndex> inputs;
  std::vector<tensor::TensorIndex> outputs;
  tensor::TensorMap tensors;
};

ModelEnds ends_of(const tensor::TensorMap& tensors, std::vector<tensor::TensorIndex> inputs,
                  std::vector<tensor::TensorIndex> outputs) {
  ModelEnds out;
  // An index without a tensor record is skipped here but stays in the input or output list. Both
  // lists are read through pointers, so they may be moved only after this loop.
  for (const std::vector<tensor::TensorIndex>* list : {&inputs, &outputs})
    for (tensor::TensorIndex index : *list)
      if (auto tensor = tensors.try_get(index)) out.tensors.insert(index, (*tensor)->clone_without_buffer());
  out.inputs = std::move(inputs);
  out.outputs = std::move(outputs);
  return out;
}

// The host's task: an LIR of the model's ends alone, no executions.
lir::EdfNode cpu_node(const ModelEnds& ends) {
  lir::Lir host;
  host.tensors = ends.tensors;
  host.inputs = ends.inputs;
  host.outputs = ends.outputs;
  return lir::EdfNode::Cpu{std::move(host)};
}

lir::EdfNode npu_node() {
  static constexpr std::string_view kMarker = "stand-in npu binary";
  lir::NpuBinary binary;
  // The size comes from the string_view, so the binary is the marker's 19 characters without a
  // terminating null.
  binary.binary = tensor::Buffer::from_bytes(
      {reinterpret_cast<const std::uint8_t*>(kMarker.data()), kMarker.size()});
  lir::NpuTask task;
  task.binaries.push_back(std::move(binary));
  return lir::EdfNode::Npu{std::move(task)};
}

lir::EdfNode copy_node(tensor::TensorIndex tensor, bool htod) {
  lir::CopyTask copy;
  copy.input = tensor;
  copy.output = tensor;
  copy.is_htod = htod;
  return lir::EdfNode::Copy{std::move(copy)};
}

lir::Edf edf_of(ModelEnds ends) {
  lir::Edf out;
  // A variable that is set but empty still takes this branch and gives an EDF with no nodes.
  if (const char* listed = std::getenv("NORVANE_STANDIN_BRIDGE_EDF_NODES")) {
    std::string_view rest(listed);
    while (!rest.empty()) {
      // For "Npu,Cpu" the first pass finds the comma at 3, takes "Npu" and leaves "Cpu"; the
      // second finds none, takes the remainder and ends the loop. Order and repeats are kept, and
      // a kind that matches no name exactly, spaces included, adds nothing.
      const std::size_t comma = rest.find(',');
      const std::string_view kind = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (kind == "Npu") out.nodes.push_back(npu_node());
      if (kind == "Cpu") out.nodes.push_back(cpu_node(ends));
      // A listed Copy names tensor 0, host to device, whatever the model's inputs are.
      if (kind == "Copy") out.nodes.push_back(copy_node(tensor::TensorIndex{0}, true));
    }
  } else {
    for (tensor::TensorIndex input : ends.inputs) out.nodes.push_back(copy_node(input, true));
    out.nodes.push_back(npu_node());
    out.nodes.push_back(cpu_node(ends));
    for (tensor::TensorIndex output : ends.outputs) out.nodes.push_back(copy_node(output, false));
  }
  // The ends are moved out last, because the nodes above are built from them.
  out.inputs = std::move(ends.inputs);
  out.outputs = std::move(ends.outputs);
  out.placeholders = std::move(ends.tensors);
  return out;
}

// The "lir" target moves the contents out of `model`, so the caller can't use it as a full model
// afterwards; the "edf" target only reads it.
std::optional<NorvaneIr> answer(NorvaneIr& model, std::string_view target) {
  if (auto* dfg = model.get_if<NorvaneIr::Dfg>()) {
    ir::Graph& graph = dfg->value;
    if (target == "lir") return NorvaneIr::Lir{lir_of(std::move(graph))};
    if (target == "edf") return NorvaneIr::Edf{edf_of(ends_of(graph.tensors, graph.inputs, graph.outputs))};
  }
  if (auto* lir = model.get_if<NorvaneIr::Lir>()) {
    lir::Lir& program = lir->value;
    if (target == "lir") return NorvaneIr::Lir{std::move(program)};
    if (target == "edf") return NorvaneIr::Edf{edf_of(ends_of(program.tensors, program.inputs, program.outputs))};
  }
  return std::nullopt;
}

// The model read and the answer made of it. A run ends right after its reply
// without taking them apart (main.cpp), so they are kept here, not dropped
// on the way.
std::optional<NorvaneIr> read_model;
std::optional<NorvaneIr> answered;

}  // namespace

std::optional<std::string> build_output(std::string_view model, std::string_view target) {
  // The request outlives the answer: the model's data are read as windows
  // on its bytes, not copied.
  const tensor::MemoryBlock::Owner keep{nullptr, [](void*) noexcept {}};
  const tensor::Buffer bytes =
      tensor::Buffer::on_block(tensor::MemoryBlock::borrow(model.data(), model.size(), keep), 0, model.size());
  auto read = NorvaneIr::from_shared_bytes(bytes);
  if (!read) return std::nullopt;
  read_model = std::move(*read);
  answered = answer(*read_model, target);
  if (!answered) return std::nullopt;
  // A failed write ends the process with status 3. Returning nullopt instead would make
  // compile_reply echo the model and hide the failure.
  auto written = answered->to_bytes();
  if (!written) {
    std::fprintf(stderr, "norvane-compiler-bridge (stand-in): cannot write the IR: %s\n", written.error().message().c_str());
    std::exit(3);
  }
  const std::span<const std::uint8_t> view = written->as_bytes();
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

std::string resource_lir_output() {
  lir::ResourceLir program;
  program.executions.emplace_back();
  // Index 0 is valid only because the line above has just added the one execution.
  program.executions[0].instructions.emplace_back(lir::LirOp::Commit{1});
  auto written = NorvaneIr(NorvaneIr::ResourceLir{std::move(program)}).to_bytes();
  if (!written) {
    std::fprintf(stderr, "norvane-compiler-bridge (stand-in): cannot write the IR: %s\n", written.error().message().c_str());
    std::exit(3);
  }
  const std::span<const std::uint8_t> view = written->as_bytes();
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

}  // namespace npu::standin
