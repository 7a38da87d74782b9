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

lir::Lir lir_of(const ir::Graph& dfg) {
  lir::Lir out;
  out.tensors = dfg.tensors;
  out.inputs = dfg.inputs;
  out.outputs = dfg.outputs;
  for (const auto& [index, tensor] : dfg.tensors)
    if (tensor.buffer.size() > 0) out.dram_weight_tensors.push_back(index);
  lir::LirExecution execution;
  std::uint64_t position = 0;
  for (const auto& [index, op] : dfg.operators.operators()) {
    execution.instructions.push_back(op);
    execution.lifetimes.push_back(lir::Lifetime{position, position + 1});
    execution.debug_info.node_indices.push_back(index.value);
    ++position;
  }
  execution.outputs = dfg.outputs;
  out.executions.push_back(std::move(execution));
  return out;
}

lir::EdfNode npu_node() {
  static constexpr std::string_view kMarker = "stand-in npu binary";
  lir::NpuBinary binary;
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

lir::Edf edf_of(lir::Lir program) {
  lir::Edf out;
  out.inputs = program.inputs;
  out.outputs = program.outputs;
  for (const auto& [index, tensor] : program.tensors) out.placeholders.insert(index, tensor.clone_without_buffer());
  if (const char* listed = std::getenv("NORVANE_STANDIN_BRIDGE_EDF_NODES")) {
    std::string_view rest(listed);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view kind = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (kind == "Npu") out.nodes.push_back(npu_node());
      if (kind == "Cpu") out.nodes.push_back(lir::EdfNode::Cpu{program});
      if (kind == "Copy") out.nodes.push_back(copy_node(tensor::TensorIndex{0}, true));
    }
    return out;
  }
  for (tensor::TensorIndex input : program.inputs) out.nodes.push_back(copy_node(input, true));
  out.nodes.push_back(npu_node());
  const std::vector<tensor::TensorIndex> outputs = program.outputs;
  out.nodes.push_back(lir::EdfNode::Cpu{std::move(program)});
  for (tensor::TensorIndex output : outputs) out.nodes.push_back(copy_node(output, false));
  return out;
}

std::optional<NorvaneIr> answer(NorvaneIr model, std::string_view target) {
  std::optional<lir::Lir> program;
  if (auto* dfg = model.get_if<NorvaneIr::Dfg>()) program = lir_of(dfg->value);
  if (auto* lir = model.get_if<NorvaneIr::Lir>()) program = std::move(lir->value);
  if (!program) return std::nullopt;
  if (target == "lir") return NorvaneIr::Lir{std::move(*program)};
  if (target == "edf") return NorvaneIr::Edf{edf_of(std::move(*program))};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> build_output(std::string_view model, std::string_view target) {
  auto read = NorvaneIr::from_bytes({reinterpret_cast<const std::uint8_t*>(model.data()), model.size()});
  if (!read) return std::nullopt;
  std::optional<NorvaneIr> output = answer(std::move(*read), target);
  if (!output) return std::nullopt;
  auto bytes = output->to_bytes();
  if (!bytes) {
    std::fprintf(stderr, "norvane-compiler-bridge (stand-in): cannot write the IR: %s\n", bytes.error().message().c_str());
    std::exit(3);
  }
  const std::span<const std::uint8_t> view = bytes->as_bytes();
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

}  // namespace npu::standin
