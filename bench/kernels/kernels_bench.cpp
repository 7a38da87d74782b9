// Reading DFGs of tactic kernels: NorvaneIr::from_bytes of 1,000 and 10,000
// TacticKernel operators (each two reads with a slide and a stride, an
// einsum stage and a five-instruction program), per operator, beside the
// base parser's parse of the same JSON text.
//
//   taskset -c 8 build/dev/bench/kernels/bench_kernels
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// BM_FromBytes/<n> reads the graph of n operators and the one of 1,000 in
// turn (each n read followed by as many 1,000 reads as take about as long),
// so that both see the same machine, after one untimed read of each. Times
// are thread CPU times; freed memory stays in the heap (the process keeps
// its pages, as a process reading graph after graph does), so that only
// that first read meets fresh pages. The median time of each over 15 rounds
// (see `bench::median`) is reported per operator:
//   ns_per_op        from_bytes of the n graph per operator
//   base_ns_per_op   the same for the 1,000 graph
//   scaling          ns_per_op / base_ns_per_op (target: within 1.3)
//   parse_ns_per_op  the parse of the n graph's JSON text per operator
//   vs_parse         from_bytes / parse, both of the n graph (target: within 3)
//
// Validating chains of kernels: Graph::validate of 1,000 and 100,000
// Elementwise TacticKernel operators (one read, a three-instruction program),
// each reading the tensor the one before it wrote, per operator, beside
// calling `verify_io` and `TacticKernel::verify` directly on the same kernels
// with the tensors already looked up (median thread CPU times, freed memory
// kept in the heap):
//   validate_ns_per_op  Graph::validate per operator (the scaling ratio is the
//                       100,000 figure over the 1,000 one)
//   direct_ns_per_op    the two rules per operator
//   vs_direct           validate / direct
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../from_bytes_timing.hpp"
#include "../measure.hpp"
#include "npu/ir/graph.hpp"
#include "npu/kernels/kernels.hpp"
#include "npu/serial/norvane_ir.hpp"
#include "npu/tensor/tensor_map.hpp"
#include "npu/vector_ops/testing/programs.hpp"

namespace {

namespace k = npu::kernels;
using npu::tensor::TensorIndex;

k::TacticKernel tactic_kernel() {
  using namespace npu::vector_ops::testing;
  const auto tag = [](std::string_view l) { return npu::axis::AxisTag::label_stride_of(l, 1); };
  const auto f32 = npu::element::ElementType::plain(npu::element::ElementKind::Float32);
  const auto shape = [&](std::vector<std::pair<std::string_view, std::uint64_t>> axes) {
    npu::shape::TaggedShape s;
    for (auto [l, n] : axes) s.inner.push_back({tag(l), n});
    return s;
  };
  k::TensorKernel kernel;
  for (int r = 0; r < 2; ++r) {
    k::Read read{{shape({{"M", 16}, {"K", 64}}), f32}, k::Subtraction(k::Subtraction::None{}), {}, {}, {}, {}};
    read.slides.push_back({tag("M"), 3});
    read.strides.push_back({tag("K"), 2});
    kernel.reads.push_back(std::move(read));
  }
  kernel.ein_ops = k::EinOps{{{shape({{"M", 14}, {"K", 32}, {"N", 8}}), f32}, {tag("K")}, k::ReduceOp::Add, "sum"}, "mul"};
  kernel.vector_ops = npu::vector_ops::VectorOps{
      defs({0}),
      {inst(1, unary(npu::vector_ops::UnaryOp::Exp, t(0))), inst(2, binary(npu::vector_ops::BinaryOp::AddF, t(1), f(1))),
       inst(3, binary(npu::vector_ops::BinaryOp::MulF, t(2), t(1))), inst(4, unary(npu::vector_ops::UnaryOp::NegF, t(3))),
       inst(5, identity(t(4)))}};
  kernel.write = {{shape({{"M", 14}, {"N", 8}}), f32}, {shape({{"M", 14}, {"N", 8}}), f32}};
  return k::TacticKernel{std::move(kernel), k::TacticKind::EinsumByDpe, npu::shape::SparsityPattern(npu::base::Unit<"None">{})};
}

const npu::bench::IrFixture& fixture(std::int64_t n) {
  static std::map<std::int64_t, npu::bench::IrFixture> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const k::TacticKernel kernel = tactic_kernel();
  const auto tensor = k::to_tensor(kernel.inner.write.output);
  npu::ir::Graph g;
  g.inputs = {TensorIndex{0}, TensorIndex{1}};
  g.tensors.insert(TensorIndex{0}, tensor);
  g.tensors.insert(TensorIndex{1}, tensor);
  for (std::int64_t i = 0; i < n; ++i) {
    const TensorIndex out{static_cast<std::uint64_t>(i + 2)};
    g.tensors.insert(out, tensor);
    g.register_operator(g.operators.insert(npu::ir::Operator{
        "kernel", npu::ir::kinds::TacticKernel{{TensorIndex{0}, TensorIndex{1}}, out, kernel}}));
  }
  g.outputs = {TensorIndex{static_cast<std::uint64_t>(n + 1)}};
  return cache.emplace(n, npu::bench::ir_fixture(std::move(g))).first->second;
}

void BM_FromBytes(benchmark::State& state) {
  npu::bench::keep_freed_memory();
  constexpr std::int64_t kBase = 1000;
  const std::int64_t n = state.range(0);
  const npu::bench::IrFixture& large = fixture(n);
  const npu::bench::IrFixture& small = fixture(kBase);
  const int small_per_large = static_cast<int>(std::clamp<std::int64_t>(n / kBase, 1, 20));
  npu::bench::FromBytesTimes warm;
  npu::bench::time_once(large, warm);
  npu::bench::time_once(small, warm);
  npu::bench::FromBytesTimes large_times, small_times;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      npu::bench::time_once(large, large_times);
      for (int k = 0; k < small_per_large; ++k) npu::bench::time_once(small, small_times);
    }
  }
  const double read = npu::bench::median(large_times.read) * 1e9 / static_cast<double>(n);
  const double base_read = npu::bench::median(small_times.read) * 1e9 / static_cast<double>(kBase);
  const double parse = npu::bench::median(large_times.parse) * 1e9 / static_cast<double>(n);
  state.counters["ns_per_op"] = read;
  state.counters["base_ns_per_op"] = base_read;
  state.counters["scaling"] = read / base_read;
  state.counters["parse_ns_per_op"] = parse;
  state.counters["vs_parse"] = read / parse;
}

BENCHMARK(BM_FromBytes)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

k::TacticKernel elementwise_kernel() {
  using namespace npu::vector_ops::testing;
  const auto f32 = npu::element::ElementType::plain(npu::element::ElementKind::Float32);
  npu::shape::TaggedShape c64;
  c64.inner.push_back({npu::axis::AxisTag::label_stride_of("C", 1), 64});
  const k::TensorDescriptor d{c64, f32};
  k::TensorKernel kernel;
  kernel.reads.push_back(k::Read{d, k::Subtraction(k::Subtraction::None{}), {}, {}, {}, {}});
  kernel.vector_ops = npu::vector_ops::VectorOps{
      defs({0}),
      {inst(1, unary(npu::vector_ops::UnaryOp::Exp, t(0))), inst(2, binary(npu::vector_ops::BinaryOp::AddF, t(1), f(1))),
       inst(3, binary(npu::vector_ops::BinaryOp::MulF, t(2), t(1)))}};
  kernel.write = {d, d};
  return k::TacticKernel{std::move(kernel), k::TacticKind::Elementwise, npu::shape::SparsityPattern(npu::base::Unit<"None">{})};
}

const npu::ir::Graph& chain(std::int64_t n) {
  static std::map<std::int64_t, npu::ir::Graph> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const k::TacticKernel kernel = elementwise_kernel();
  const auto tensor = k::to_tensor(kernel.inner.write.output);
  npu::tensor::TensorMap tensors;
  tensors.insert(TensorIndex{0}, tensor);
  std::vector<npu::ir::Operator> operators;
  operators.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const TensorIndex in{static_cast<std::uint64_t>(i)};
    const TensorIndex out{static_cast<std::uint64_t>(i + 1)};
    tensors.insert(out, tensor);
    operators.push_back(npu::ir::Operator{"kernel", npu::ir::kinds::TacticKernel{{in}, out, kernel}});
  }
  auto g = npu::ir::Graph::from_parts(std::move(tensors), {TensorIndex{0}},
                                      {TensorIndex{static_cast<std::uint64_t>(n)}}, std::move(operators));
  if (!g) npu::base::panic("the benchmark chain does not validate: " + g.error().long_text());
  return cache.emplace(n, std::move(*g)).first->second;
}

void BM_ValidateChain(benchmark::State& state) {
  const npu::ir::Graph& g = chain(state.range(0));
  struct Direct {
    const k::TacticKernel* kernel;
    std::vector<const npu::tensor::TensorLike*> inputs;
    const npu::tensor::TensorLike* output;
  };
  std::vector<Direct> direct;
  for (const auto& [index, op] : g.operators.operators()) {
    const auto& v = *op.option.template get_if<npu::ir::kinds::TacticKernel>();
    auto inputs = npu::tensor::try_tensor_refs(g.tensors, v.inputs);
    auto output = g.tensors.try_get(v.output);
    if (!inputs || !output) npu::base::panic("the benchmark chain misses a tensor");
    direct.push_back({&*v.inner, std::move(*inputs), *output});
  }
  npu::bench::keep_freed_memory();
  std::vector<double> validate_times, direct_times;
  for (auto _ : state) {
    const double t0 = npu::bench::thread_seconds();
    auto r = g.validate();
    const double t1 = npu::bench::thread_seconds();
    bool ok = true;
    for (const auto& d : direct) {
      ok = ok && d.kernel->inner.verify_io(d.inputs, *d.output).has_value() && d.kernel->verify().has_value();
    }
    const double t2 = npu::bench::thread_seconds();
    if (!r || !ok) npu::base::panic("the benchmark chain does not validate");
    validate_times.push_back(t1 - t0);
    direct_times.push_back(t2 - t1);
  }
  const double n = static_cast<double>(state.range(0));
  const double validate = npu::bench::median(validate_times);
  const double direct_time = npu::bench::median(direct_times);
  state.counters["validate_ns_per_op"] = validate * 1e9 / n;
  state.counters["direct_ns_per_op"] = direct_time * 1e9 / n;
  state.counters["vs_direct"] = validate / direct_time;
}

BENCHMARK(BM_ValidateChain)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->MinTime(10.0);

}  // namespace
