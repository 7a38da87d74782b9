// Reading DFGs of vector-engine pass programs and deriving a pass's shape.
//
//   taskset -c 11 build/dev/bench/ve_passes/bench_ve_passes
//
// BM_FromBytes: NorvaneIr::from_bytes of a DFG whose LowLevelVePassOps
// operators hold 1,000 and 100,000 pass nodes in total (100 nodes each),
// beside the base parser's parse of the same JSON text, in turn, after one
// untimed read and with freed memory kept in the heap; the median thread
// CPU time of each over the iterations is reported:
//   ns_per_node        from_bytes per node (the scaling ratio is the 100,000
//                      figure over the 1,000 one)
//   parse_ns_per_node  the parse per node
//   vs_parse           from_bytes / parse
// BM_InferOutputShape: VePass::infer_output_shape over 10,000 nodes that keep
// the shape, beside a floor that copies the input shape once and reads each
// node's variant:
//   vs_floor           infer_output_shape / floor
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/graph.hpp"
#include "npu/serial/norvane_ir.hpp"

#include "../from_bytes_timing.hpp"
#include "npu/ve_passes/testing/passes.hpp"
#include "npu/ve_passes/ve_pass.hpp"

namespace {

namespace vp = npu::ve_passes;
using npu::tensor::TensorIndex;

constexpr std::int64_t kNodesPerPass = 100;

// A pass of `n` nodes that keep the shape, alternating a binary operation
// with a branch and a unary one without.
vp::VePass keeping_pass(std::int64_t n) {
  vp::VePass pass = vp::testing::full_pass();
  pass.nodes.clear();
  for (std::int64_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      pass.nodes.push_back(vp::VePassNode{
          npu::vector_ops::AluId{10}, vp::VePassOp(vp::VePassOp::Binary{npu::vector_ops::BinaryOp::AddF, {0, 1}}),
          {vp::VePassBranch{vp::VeReadSource(vp::VeReadSource::Cached{}), std::nullopt,
                            vp::ValidBranchIds(vp::ValidBranchIds::ValidGroup{vp::GroupId{1}})}}});
    } else {
      pass.nodes.push_back(vp::VePassNode{npu::vector_ops::AluId{12},
                                          vp::VePassOp(vp::VePassOp::Unary{npu::vector_ops::UnaryOp::Exp}), {}});
    }
  }
  return pass;
}

const npu::bench::IrFixture& fixture(std::int64_t nodes) {
  static std::map<std::int64_t, npu::bench::IrFixture> cache;
  auto it = cache.find(nodes);
  if (it != cache.end()) return it->second;
  vp::VeMultiPass program = vp::testing::full_program();
  program.pass_contexts[0].ve_pass = keeping_pass(kNodesPerPass);
  const auto tensor = npu::tensor::TensorLike::with_multi_shape(program.pass_contexts[0].ve_pass.input_shape,
                                                                program.pass_contexts[0].ve_pass.input_element_type);
  npu::ir::Graph g;
  g.inputs = {TensorIndex{0}};
  g.tensors.insert(TensorIndex{0}, tensor);
  const std::int64_t operators = nodes / kNodesPerPass;
  for (std::int64_t i = 0; i < operators; ++i) {
    const TensorIndex out{static_cast<std::uint64_t>(i + 1)};
    g.tensors.insert(out, tensor);
    g.register_operator(g.operators.insert(npu::ir::Operator{
        "passes", npu::ir::kinds::LowLevelVePassOps{{TensorIndex{0}}, out, program, npu::tu_ops::ExecutionContext()}}));
  }
  g.outputs = {TensorIndex{static_cast<std::uint64_t>(operators)}};
  return cache.emplace(nodes, npu::bench::ir_fixture(std::move(g))).first->second;
}

void BM_FromBytes(benchmark::State& state) {
  npu::bench::time_from_bytes(state, fixture(state.range(0)), static_cast<double>(state.range(0)), "node");
}

BENCHMARK(BM_FromBytes)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_InferOutputShape(benchmark::State& state) {
  const vp::VePass pass = keeping_pass(10000);
  double best_infer = std::numeric_limits<double>::max();
  double best_floor = std::numeric_limits<double>::max();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    npu::multishape::MultiShape copy = pass.input_shape;
    std::size_t variants = 0;
    for (const vp::VePassNode& node : pass.nodes) variants += node.pass_op.index();
    benchmark::DoNotOptimize(copy);
    benchmark::DoNotOptimize(variants);
    auto t1 = std::chrono::steady_clock::now();
    auto shape = pass.infer_output_shape();
    auto t2 = std::chrono::steady_clock::now();
    if (!shape) npu::base::panic("the benchmark pass has no shape");
    benchmark::DoNotOptimize(shape);
    best_floor = std::min(best_floor, std::chrono::duration<double>(t1 - t0).count());
    best_infer = std::min(best_infer, std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["infer_us"] = best_infer * 1e6;
  state.counters["floor_us"] = best_floor * 1e6;
  state.counters["vs_floor"] = best_infer / best_floor;
}

BENCHMARK(BM_InferOutputShape)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
