// Reading DFGs of chip commands.
//
//   taskset -c 6 build/dev/bench/chip_commands/bench_chip_commands
//
// BM_FromBytes: NorvaneIr::from_bytes of a DFG of 1,000 and 10,000
// SarovindCommand operators, each a fetch-only TuExec (a base fetch
// sequencer over 4 rows of 32 bytes and its fetch network) reading the
// graph's one input into an output of its own, beside the base parser's parse
// of the same JSON text, in turn, after one untimed read and with freed
// memory kept in the heap; the median thread CPU time of each:
//   ns_per_operator        from_bytes per operator (the scaling ratio is the
//                          10,000 figure over the 1,000 one)
//   parse_ns_per_operator  the parse per operator
//   vs_parse               from_bytes / parse
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "../from_bytes_timing.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/chip_commands/command.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/graph.hpp"

namespace {

using npu::tensor::TensorIndex;

// The stored form of the command.
constexpr const char* kCommand =
    R"({"TuExec":{"inner":{"fetch_unit":{"fetch_sequencer":{"Base":{"sequencer":{"source_shape":{"chip_shap)"
    R"(e":{"inner":[]},"cluster_shape":{"inner":[]},"partitioning_shape":{"inner":[{"tag":{"Label":{"inner")"
    R"(:{"inner":"p"}}},"size":64}]},"in_slice_shape":{"inner":[]},"tail_shape":{"inner":[{"tag":{"Label":{)"
    R"("inner":{"inner":"t"}}},"size":64}]},"tail_shape_alignment":32},"element_type":"RawInt8","projection)"
    R"(":{"axes":[{"tag":{"Label":{"inner":{"inner":"a"}}},"size":4,"stride":32},{"tag":{"Label":{"inner":{)"
    R"("inner":"b"}}},"size":32,"stride":1}],"base":0},"target_tail_shape_alignment":32},"buffer":null,"fet)"
    R"(ch_mode":"TensorLoop","padding":{"AllSlice":"None"},"conversion":"None","interleave":false,"custom_b)"
    R"(ases":null,"output_partitioning_shape":null,"fetch_size_mode":{"PreserveValidFlits":{"target_tail_vo)"
    R"(lume":null}},"is_main_context":true}},"fetch_network":{"input_shape":{"shape":[["Partitioning",[{"Ax)"
    R"(is":{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":"p"},"stride":1}},"offset":0,"size)"
    R"(":64},"aliases":[]}}]],["InSlice",[{"Axis":{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"in)"
    R"(ner":"a"},"stride":1}},"offset":0,"size":4},"aliases":[]}},{"Axis":{"kind":"Orig","axis":{"tag":{"La)"
    R"(belStride":{"label":{"inner":"w"},"stride":1}},"offset":0,"size":32},"aliases":[{"Outer":{"inner":"f)"
    R"(n_packet"}},{"Inner":{"inner":"fn_packet"}}]}}]]],"packing":{"map":[]},"tail_alignment":32,"calculat)"
    R"(ion_buffer_config":"NoConfig"},"packed_input_shape":{"shape":{"shape":[["Partitioning",[{"Axis":{"ki)"
    R"(nd":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":"p"},"stride":1}},"offset":0,"size":64},"a)"
    R"(liases":[]}}]],["InSlice",[{"Axis":{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":"a")"
    R"(},"stride":1}},"offset":0,"size":4},"aliases":[]}},{"Axis":{"kind":"Orig","axis":{"tag":{"LabelStrid)"
    R"(e":{"label":{"inner":"w"},"stride":1}},"offset":0,"size":32},"aliases":[{"Outer":{"inner":"fn_packet)"
    R"("}},{"Inner":{"inner":"fn_packet"}}]}}]]],"packing":{"map":[]},"tail_alignment":32,"calculation_buff)"
    R"(er_config":"NoConfig"}},"element_type":"RawInt8","num_channels":1,"broadcast_kind":"Direct","packet_)"
    R"(volume":32,"flit_aligned_packet_volume":32,"broadcasted_shape":{"shape":[["Partitioning",[{"Axis":{")"
    R"(kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":"p"},"stride":1}},"offset":0,"size":64},)"
    R"("aliases":[]}}]],["InSlice",[{"Axis":{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":")"
    R"(a"},"stride":1}},"offset":0,"size":4},"aliases":[]}},{"Axis":{"kind":"Orig","axis":{"tag":{"LabelStr)"
    R"(ide":{"label":{"inner":"w"},"stride":1}},"offset":0,"size":32},"aliases":[{"Outer":{"inner":"fn_pack)"
    R"(et"}},{"Inner":{"inner":"fn_packet"}}]}}]]],"packing":{"map":[]},"tail_alignment":32,"calculation_bu)"
    R"(ffer_config":"NoConfig"},"output_shape":{"shape":[["Partitioning",[{"Axis":{"kind":"Orig","axis":{"t)"
    R"(ag":{"LabelStride":{"label":{"inner":"p"},"stride":1}},"offset":0,"size":64},"aliases":[]}}]],["InSl)"
    R"(ice",[{"Axis":{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":"a"},"stride":1}},"offse)"
    R"(t":0,"size":4},"aliases":[]}},{"Axis":{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":)"
    R"("w"},"stride":1}},"offset":0,"size":32},"aliases":[]}}]]],"packing":{"map":[]},"tail_alignment":32,")"
    R"(calculation_buffer_config":"NoConfig"},"auto_merge":false}},"operation_unit":null,"global_adder_tree)"
    R"(":null,"pass_op":null,"cast_compaction":null,"transpose_engine":null,"commit_to":"None","output_shap)"
    R"(e":{"shape":[["Partitioning",[{"Axis":{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":)"
    R"("p"},"stride":1}},"offset":0,"size":64},"aliases":[]}}]],["InSlice",[{"Axis":{"kind":"Orig","axis":{)"
    R"("tag":{"LabelStride":{"label":{"inner":"a"},"stride":1}},"offset":0,"size":4},"aliases":[]}},{"Axis")"
    R"(:{"kind":"Orig","axis":{"tag":{"LabelStride":{"label":{"inner":"w"},"stride":1}},"offset":0,"size":3)"
    R"(2},"aliases":[]}}]]],"packing":{"map":[]},"tail_alignment":32,"calculation_buffer_config":"NoConfig")"
    R"(},"context":{"Main":{"dual_channel":false}},"context_id":"Random","num_exec":1,"loop_axes":[],"fill_)"
    R"(output_zero":false}}})";

// The one tensor form in the graph: the shared input and every output use it, so the graphs of
// different sizes differ only in how many tensors and operators they hold.
npu::tensor::TensorLike byte_tensor() {
  return npu::tensor::TensorLike::from_shape(npu::tensor::Shape(npu::shape::UnlabeledShape{{4}}),
                                             npu::element::ElementType::plain(npu::element::ElementKind::RawUint8));
}

// Returns the fixture for a graph of this many operators and builds it on the first request only.
// Google Benchmark may call a benchmark function several times while it settles the iteration
// count, and without the cache each of those calls would build the graph again. The map has no
// lock, so calls must come from one thread.
const npu::bench::IrFixture& fixture(std::int64_t operators) {
  static std::map<std::int64_t, npu::bench::IrFixture> cache;
  auto it = cache.find(operators);
  // The reference stays valid when another size is added later, because a `std::map` does not move
  // its elements on insertion.
  if (it != cache.end()) return it->second;
  // The text is parsed once per fixture, and the loop copies the result into each operator, so the
  // operators differ only in the tensor they write.
  auto command = npu::base::from_json<npu::chip_commands::Sarovind>(kCommand);
  // Stops here on a bad text, because the loop dereferences `command` without a further check.
  if (!command) npu::base::panic("the benchmark command does not read: " + command.error().long_text());
  npu::ir::Graph g;
  // Index 0 is the graph's input and the source of every operator; the outputs start at 1.
  g.tensors.insert(TensorIndex{0}, byte_tensor());
  g.inputs = {TensorIndex{0}};
  for (std::int64_t i = 0; i < operators; ++i) {
    // Operator i writes tensor i + 1: with 1,000 operators the outputs take the indices 1 to 1000,
    // so none meets the input at 0 or the output of another operator.
    const TensorIndex out{static_cast<std::uint64_t>(i + 1)};
    g.tensors.insert(out, byte_tensor());
    npu::ir::kinds::SarovindCommand v;
    *v.inner = *command;
    v.context.sram_inputs = {TensorIndex{0}};
    v.outputs.main_output = out;
    // `v` is moved into the operator here, so its command, input and output must be set before
    // this line. The insertion runs first, and its result is what gets registered.
    g.register_operator(g.operators.insert(npu::ir::Operator{"command", std::move(v)}));
  }
  // Only the output of the last operator leaves the graph: index 1000 for 1,000 operators. The
  // count must be at least 1, since with 0 this would name the input itself.
  g.outputs = {TensorIndex{static_cast<std::uint64_t>(operators)}};
  // The graph is moved into the fixture, so `g` is not usable afterwards. The lookup above found
  // no entry for this key, so the emplace inserts a new one, and the returned reference points
  // into the cache.
  return cache.emplace(operators, npu::bench::ir_fixture(std::move(g))).first->second;
}

void BM_FromBytes(benchmark::State& state) {
  // This must be a named object: a temporary would end at the semicolon, while this one lives
  // until the function returns and so spans both the building of the fixture and the timing.
  npu::config::ScopedGlobalConfig chip(npu::config::embedded_config(npu::config::ChipId::Sarovind));
  // The fixture is an argument, so it is complete before `time_from_bytes` starts and its building
  // stays out of the measured reads. The operator count is passed again as the divisor: a read of
  // 5 ms over 1,000 operators is 5,000 ns per operator.
  npu::bench::time_from_bytes(state, fixture(state.range(0)), static_cast<double>(state.range(0)), "operator");
}
// The two sizes are a factor of ten apart so that their per-operator figures can be compared:
// equal figures mean that the cost grows linearly. `MinTime` asks for at least three seconds of
// iterations per size, which gives the medians more samples.
BENCHMARK(BM_FromBytes)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
