// The stored form of an operator group of 10,000 ATen operators in the mix
// of a transformer block (projections, views and permutes, softmax, layer
// norm, residual adds, GELU, scaling).
//
//   BM_GroupWrite  writes the group's JSON text: MB/s of text written.
//   BM_GroupParse  parses that text into the value tree: MB/s of text.
//   BM_GroupRead   reads the parsed tree into a group: MB/s of text (the
//                  read alone, not the group's destruction), and
//                  `vs_parse`, its time over the parse's, the two timed in
//                  turn in the same iterations, in the thread's CPU time (at
//                  most 1 when reading is no slower than parsing).
//
// Run pinned: taskset -c 4 build/dev/bench/ir/bench_ir_json
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../measure.hpp"
#include "npu/aten/aten_ops.hpp"
#include "npu/base/serial.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/operator_group.hpp"

namespace {

using namespace npu;
using aten::AtenOperator;
namespace ops = aten::ops;
using tensor::TensorIndex;

AtenOperator block_op(std::size_t i) {
  switch (i % 10) {
    case 0: {
      ops::Addmm v{aten::AtenScalar::integer(1), aten::AtenScalar::integer(1)};
      return v;
    }
    case 1: {
      ops::View v;
      v.size = {1, 128, 12, 64};
      return v;
    }
    case 2: {
      ops::Permute v;
      v.dims = {0, 2, 1, 3};
      return v;
    }
    case 3:
      return ops::Bmm{};
    case 4: {
      ops::MulScalar v;
      v.other = aten::AtenScalar::floating(0.125);
      return v;
    }
    case 5: {
      ops::Softmax v;
      v.dim = -1;
      return v;
    }
    case 6: {
      ops::AddTensor v;
      v.alpha = aten::AtenScalar::integer(1);
      return v;
    }
    case 7: {
      ops::NativeLayerNorm v;
      v.normalized_shape = {768};
      v.weight = TensorIndex{i + 1};
      v.bias = TensorIndex{i + 2};
      v.eps = 1e-5;
      return v;
    }
    case 8: {
      ops::Gelu v;
      v.approximate = "none";
      return v;
    }
    default: {
      ops::TransposeCopyInt v;
      v.dim0 = 1;
      v.dim1 = 2;
      return v;
    }
  }
}

ir::OperatorGroup transformer_group(std::size_t n) {
  ir::OperatorGroup group;
  for (std::size_t i = 0; i < n; ++i) {
    ir::kinds::Aten kind{{TensorIndex{i}, TensorIndex{i + 7}}, {TensorIndex{i + 1}}, block_op(i)};
    group.insert(ir::Operator{"model/layers." + std::to_string(i / 10) + "/op_" + std::to_string(i), std::move(kind)});
  }
  return group;
}

const ir::OperatorGroup& group() {
  static const ir::OperatorGroup g = transformer_group(10000);
  return g;
}
const std::string& text() {
  static const std::string t = base::to_json(group());
  return t;
}

void BM_GroupWrite(benchmark::State& state) {
  for (auto _ : state) {
    base::JsonWriter w;
    base::write_json(w, group());
    benchmark::DoNotOptimize(w.text().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_GroupWrite)->Unit(benchmark::kMillisecond);

// The thread's CPU time: what other processes on the core take is not counted.
using bench::thread_seconds;

double parse_seconds() {
  double start = thread_seconds();
  auto doc = base::parse_json(text());
  benchmark::DoNotOptimize(doc);
  return thread_seconds() - start;
}

void BM_GroupParse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = base::parse_json(text());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_GroupParse)->Unit(benchmark::kMillisecond);

void BM_GroupRead(benchmark::State& state) {
  auto doc = base::parse_json(text());
  if (!doc) {
    state.SkipWithError("parse failed");
    return;
  }
  double read_total = 0;
  double parse_total = 0;
  for (auto _ : state) {
    double read = 0;
    {
      double start = thread_seconds();
      auto g = base::read_json<ir::OperatorGroup>(doc->root());
      benchmark::DoNotOptimize(g);
      read = thread_seconds() - start;
    }
    read_total += read;
    parse_total += parse_seconds();
    state.SetIterationTime(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
  state.counters["vs_parse"] = read_total / parse_total;
}
BENCHMARK(BM_GroupRead)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

// ---------------------------------------------------------------------------
// BM_Conv2dGraphRead/<n>: reads the stored form of a graph of n Conv2d
// operators in a chain (each with its own filter and bias, 3n + 1 labeled
// tensors) from its parsed tree, the graph's indexes rebuilt. Counters, each
// the median thread CPU time of its reads over 15 rounds (see
// `bench::median`), the n = 1,000 graph read in turn with it, per operator:
// read_ns, and read_flat, that time over the one at n = 1,000 (target:
// within 1.3). One untimed read of each comes first, and
// freed memory stays in the heap, so that the large graph, like the small
// one, meets fresh pages on that read only.
//
// Run pinned: taskset -c 10 build/dev/bench/ir/bench_ir_json --benchmark_filter=BM_Conv2dGraphRead
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
namespace {

shape::Shape nchw(std::uint64_t n, std::uint64_t c, std::uint64_t h, std::uint64_t w) {
  shape::AxisSizeMap map;
  map.insert(shape::Label::Batch, n);
  map.insert(shape::Label::Channel, c);
  map.insert(shape::Label::Height, h);
  map.insert(shape::Label::Width, w);
  return shape::Shape(shape::LabeledShape{map});
}

std::string conv2d_graph_text(std::uint64_t n) {
  ir::Graph g;
  auto tensor = [&](std::uint64_t index, shape::Shape s) {
    tensor::TensorLike t;
    t.shape = std::move(s);
    t.name = std::to_string(index);
    t.name.insert(0, 1, 't');
    g.tensors.insert(TensorIndex{index}, std::move(t));
  };
  tensor(0, nchw(1, 16, 32, 32));
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t in = 3 * i, filter = 3 * i + 1, bias = 3 * i + 2, out = 3 * i + 3;
    tensor(filter, nchw(16, 16, 3, 3));
    tensor(bias, shape::Shape(shape::UnlabeledShape{{16}}));
    tensor(out, nchw(1, 16, 32, 32));
    ir::kinds::Conv2d conv{TensorIndex{in},     TensorIndex{filter},       TensorIndex{bias},
                           TensorIndex{out},    shape::Padding{1, 1, 1, 1}, shape::HeightWidth{1, 1},
                           shape::HeightWidth{1, 1}, shape::Clipping{0, 6},  1};
    g.register_operator(g.operators.insert(ir::Operator{"model/conv_" + std::to_string(i), std::move(conv)}));
  }
  g.inputs = {TensorIndex{0}};
  g.outputs = {TensorIndex{3 * n}};
  return base::to_json(g);
}

// The seconds of one read of a parsed graph text, its destruction not timed.
double conv2d_read_once(const base::SerialDocument& doc) {
  const double start = thread_seconds();
  auto g = ir::Graph::deserialize(doc.root());
  const double read = thread_seconds() - start;
  if (!g) std::abort();
  benchmark::DoNotOptimize(g);
  return read;
}

void BM_Conv2dGraphRead(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kBase = 1000;
  const std::string large_text = conv2d_graph_text(n), small_text = conv2d_graph_text(kBase);
  auto large_doc = base::parse_json(large_text);
  auto small_doc = base::parse_json(small_text);
  if (!large_doc || !small_doc) std::abort();
  // The two sizes are read in turn, each large read followed by as many
  // small ones as take about as long, so that both see the same machine.
  const int small_per_large = static_cast<int>(std::clamp<std::uint64_t>(n / kBase, 1, 20));
  bench::keep_freed_memory();
  (void)conv2d_read_once(*large_doc);
  (void)conv2d_read_once(*small_doc);
  std::vector<double> large_times, small_times;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      large_times.push_back(conv2d_read_once(*large_doc));
      for (int k = 0; k < small_per_large; ++k) small_times.push_back(conv2d_read_once(*small_doc));
    }
  }
  const double large = bench::median(large_times) / static_cast<double>(n);
  const double small = bench::median(small_times) / static_cast<double>(kBase);
  state.counters["read_ns"] = large * 1e9;
  state.counters["read_flat"] = large / small;
}
BENCHMARK(BM_Conv2dGraphRead)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
