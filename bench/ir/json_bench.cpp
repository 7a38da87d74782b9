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
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/base/serial.hpp"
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
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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
