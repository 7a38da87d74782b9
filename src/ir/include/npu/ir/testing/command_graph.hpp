// DFGs of chip-command operators for tests and benchmarks, on the configured
// chip: every operator reads the graph's shared inputs and writes a tensor of
// its own, which is a graph output, so each is verified once.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "npu/chip_commands/testing/commands.hpp"
#include "npu/ir/graph.hpp"
#include "npu/shape/kind_ops.hpp"

namespace npu::ir::command_samples {

namespace samples = chip_commands::samples;
using chip_commands::Sarovind;
using element::ElementKind;
using tensor::TensorIndex;
using tensor::TensorLike;

// Accumulates the parts of a graph until `to_graph` hands them to `Graph::from_parts`. Tensors get
// their indexes from one counter, so an operator's output has to be added before the command that
// names it is built, and `push` then records both the operator and its outputs.
struct CommandGraph {
  tensor::TensorMap tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  std::vector<Operator> operators;
  // The shared inputs: the fetched rows, the copy's source, the fill's
  // buffer.
  TensorIndex fetched;
  TensorIndex copied;
  TensorIndex filled;
  // The index the next added tensor gets; it only grows, so no index is given out twice.
  std::uint64_t next = 0;

  TensorIndex add(TensorLike tensor) {
    const TensorIndex index{next++};
    tensors.insert(index, std::move(tensor));
    return index;
  }
  // Inputs are listed in the order of these calls, which fixes the order of the graph's inputs.
  TensorIndex add_input(TensorLike tensor) {
    const TensorIndex index = add(std::move(tensor));
    inputs.push_back(index);
    return index;
  }
  // A command writing `output`, a graph output.
  static kinds::SarovindCommand command(Sarovind inner, tu_ops::CommandContext context, TensorIndex output) {
    kinds::SarovindCommand v;
    *v.inner = std::move(inner);
    v.context = std::move(context);
    v.outputs.main_output = output;
    return v;
  }
  // The outputs are read before `option` is moved into the operator list; after the move they
  // would be gone. Nothing removes duplicates, so two operators writing one tensor would list it
  // twice.
  void push(OperatorOption option) {
    for (TensorIndex t : option.outputs()) outputs.push_back(t);
    operators.push_back(Operator{"command", std::move(option)});
  }
  tu_ops::CommandContext reading(std::vector<TensorIndex> sram_inputs) const {
    tu_ops::CommandContext c;
    c.sram_inputs = std::move(sram_inputs);
    return c;
  }
};

// Takes the tensor by value and overrides only the memory kind its factory gave it.
inline TensorLike in_memory(TensorLike t, shape::BufferType memory) {
  t.buffer_type = memory;
  return t;
}

// Starts a graph holding just the shared inputs: `fetched`, `copied` and `filled` get indexes 0, 1
// and 2, so the first operator's output is tensor 3.
inline CommandGraph command_graph() {
  CommandGraph g;
  const chip_commands::CommandTuExec chain = samples::operation_chain();
  g.fetched = g.add_input(TensorLike::with_buffer_shape(samples::ok(chain.fetch_unit.common_fetch_output_shape()),
                                                        samples::plain(ElementKind::RawInt8)));
  g.copied = g.add_input(TensorLike::with_buffer_shape(samples::slices_buffer(), samples::plain(ElementKind::RawInt8)));
  g.filled = g.add_input(TensorLike::with_buffer_shape(samples::slices_buffer(), samples::plain(ElementKind::Bfloat16)));
  return g;
}

// The tensor-unit pass through every stage, as an operator.
inline kinds::SarovindCommand tu_exec_operator(CommandGraph& g) {
  const chip_commands::CommandTuExec chain = samples::operation_chain();
  const TensorIndex out = g.add(TensorLike::with_multi_shape(chain.output_shape, samples::ok(chain.output_element_type())));
  return CommandGraph::command(Sarovind::TuExec{chain}, g.reading({g.fetched}), out);
}

// Wraps a command as the inner kind of a spec. The inner command must already name its output
// tensor, since nothing is added to the graph here.
inline kinds::SarovindCommandSpec spec(std::optional<isa::TrfMode> mode, kinds::SarovindCommand inner) {
  kinds::SarovindCommandSpec v;
  v.trf_mode = mode;
  *v.inner = OperatorOption(std::move(inner));
  return v;
}

// Appends `count` operators cycling through the eight command kinds and two
// command specs (around the tensor-unit pass and around the register-file
// load).
inline void append_command_mix(CommandGraph& g, std::size_t count) {
  // One shape serves every output made by `rows_in`; only the memory kind differs between them.
  const multishape::MultiShape rows = samples::rows(4);
  // Adds a new tensor on each call, so it must be called once per operator for each to have an
  // output of its own.
  const auto rows_in = [&](shape::BufferType memory) {
    return g.add(in_memory(TensorLike::with_multi_shape(rows, samples::plain(ElementKind::RawInt8)), memory));
  };
  // The payloads are built once, before the loop, and copied into each command.
  const Sarovind load = Sarovind::StoTrf{samples::sto_trf()};
  const Sarovind fetch = Sarovind::StoVrf{samples::sto_vrf()};
  const Sarovind table = Sarovind::StoTab{samples::sto_tab()};
  const Sarovind copy = Sarovind::ParallelCopy{samples::per_cluster(samples::parallel_copy())};
  const Sarovind fill = Sarovind::ParallelMemSet{samples::per_cluster(samples::parallel_mem_set())};
  const Sarovind concat = Sarovind::Concat{samples::concat()};
  const Sarovind idle = Sarovind::Void{samples::void_command()};
  shape::BufferShape joined = samples::ok(samples::operation_chain().fetch_unit.common_fetch_output_shape());
  // The concatenation reads `fetched` twice, so its output is the fetched shape with the first
  // in-slice axis doubled.
  joined.in_slice_shape.inner.front().size *= 2;
  for (std::size_t i = 0; i < count; ++i) {
    // The cycle restarts at case 0 on every call. Each case adds exactly one tensor and pushes one
    // operator: a count of 12 runs all ten cases once, then cases 0 and 1 again.
    switch (i % 10) {
      case 0:
        g.push(tu_exec_operator(g));
        break;
      case 1:
        g.push(CommandGraph::command(load, g.reading({g.fetched}), rows_in(shape::BufferType::Trf)));
        break;
      case 2:
        g.push(CommandGraph::command(fetch, g.reading({g.fetched}), rows_in(shape::BufferType::Vrf)));
        break;
      case 3:
        g.push(CommandGraph::command(table, g.reading({g.fetched}), rows_in(shape::BufferType::Sram)));
        break;
      case 4: {
        const TensorIndex out =
            g.add(TensorLike::with_buffer_shape(samples::slices_buffer(), samples::plain(ElementKind::RawInt8)));
        g.push(CommandGraph::command(copy, g.reading({g.copied}), out));
        break;
      }
      case 5: {
        // The fill takes its source through `shared_input` instead of the `sram_inputs` list that
        // `reading` sets.
        tu_ops::CommandContext c;
        c.shared_input = tu_ops::SharedInput{g.filled, {0}, shape::BufferType::Sram};
        g.push(CommandGraph::command(fill, std::move(c), rows_in(shape::BufferType::Sram)));
        break;
      }
      case 6: {
        const TensorIndex out = g.add(TensorLike::with_buffer_shape(joined, samples::plain(ElementKind::RawInt8)));
        g.push(CommandGraph::command(concat, g.reading({g.fetched, g.fetched}), out));
        break;
      }
      case 7:
        // Reads no tensor, but still gets an output so that it appears among the graph's outputs.
        g.push(CommandGraph::command(idle, {}, rows_in(shape::BufferType::Sram)));
        break;
      case 8:
        // The tensor-unit pass is wrapped without a register-file mode; the load in the default
        // case is wrapped with `Full`.
        g.push(spec(std::nullopt, tu_exec_operator(g)));
        break;
      default:
        g.push(spec(isa::TrfMode::Full,
                    CommandGraph::command(load, g.reading({g.fetched}), rows_in(shape::BufferType::Trf))));
        break;
    }
  }
}

// Takes the graph by value and moves its parts out, so a caller who passes an lvalue keeps a
// usable copy. A failure of `from_parts` is returned to the caller.
inline base::Result<Graph> to_graph(CommandGraph g) {
  return Graph::from_parts(std::move(g.tensors), std::move(g.inputs), std::move(g.outputs), std::move(g.operators));
}

}  // namespace npu::ir::command_samples
