// The verifier's Aten arm (ExpandCopy check, output-shape rule, comparison)
// over a 10,000-operator DFG with static shapes: a mix of transformer-block
// operators (linear layers, attention products, reshapes, softmax, layer
// statistics, residual adds, an expanded mask) and CNN operators (biased
// convolutions, ReLU, max pooling, padding, adaptive pooling, a classifier).
//
//   BM_VerifyAten  `ns_per_op`, the average thread CPU time of one arm call, and
//       `vs_target`, that time over the 1 µs target (at most 1 is the goal).
//
// Run pinned: taskset -c 6 build/dev/bench/ir/bench_ir --benchmark_filter=BM_VerifyAten
#include <algorithm>
#include <ctime>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/aten/shape_rules.hpp"
#include "npu/base/panic.hpp"
#include "npu/element/element_type.hpp"
#include "npu/ir/verify_aten.hpp"

namespace {

using namespace npu;
using aten::AtenOperator;
using aten::SizeList;
using tensor::TensorIndex;
namespace ops = aten::ops;

struct Dfg {
  tensor::TensorMap tensors;
  std::vector<ir::kinds::Aten> operators;
  std::uint64_t next = 0;

  TensorIndex add(SizeList sizes) {
    const TensorIndex index{next++};
    tensors.insert(index, tensor::TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{std::move(sizes)}),
                                                         element::ElementType::plain(element::ElementKind::Float32)));
    return index;
  }
  // One operator on fresh input tensors; its outputs have the sizes the rule
  // gives (the benchmark checks below that every operator passes).
  void op(AtenOperator inner, std::vector<SizeList> inputs) {
    ir::kinds::Aten a{{}, {}, std::move(inner)};
    for (auto& s : inputs) a.inputs.push_back(add(std::move(s)));
    auto outputs = aten::expected_output_shapes(*a.inner, a.inputs, tensors);
    if (!outputs) base::panic("benchmark operator has no outputs: " + outputs.error().message());
    for (auto& s : *outputs) a.outputs.push_back(add(std::move(s)));
    operators.push_back(std::move(a));
  }
};

void transformer_block(Dfg& g) {
  const std::uint64_t b = 4, s = 128, d = 768, h = 12, hd = 64, f = 3072;
  g.op(ops::ViewCopy{{512, 768}}, {{b, s, d}});
  g.op(ops::Mm{}, {{512, d}, {d, 3 * d}});
  g.op(ops::AddTensor{aten::AtenScalar::integer(1)}, {{512, 3 * d}, {3 * d}});
  g.op(ops::SplitWithSizes{{768, 768, 768}, -1}, {{512, 3 * d}});
  g.op(ops::ViewCopy{{4, 128, 12, 64}}, {{512, d}});
  g.op(ops::PermuteCopy{{0, 2, 1, 3}}, {{b, s, h, hd}});
  g.op(ops::TransposeCopyInt{-2, -1}, {{b, h, s, hd}});
  g.op(ops::ViewCopy{{48, 128, 64}}, {{b, h, s, hd}});
  g.op(ops::Bmm{}, {{48, s, hd}, {48, hd, s}});
  g.op(ops::DivScalar{aten::AtenScalar::floating(8.0)}, {{48, s, s}});
  g.op(ops::ExpandCopy{{48, 128, 128}, false}, {{1, s, s}});
  g.op(ops::AddTensor{aten::AtenScalar::integer(1)}, {{48, s, s}, {48, s, s}});
  g.op(ops::Softmax{-1, false}, {{48, s, s}});
  g.op(ops::Bmm{}, {{48, s, s}, {48, s, hd}});
  g.op(ops::ViewCopy{{4, 12, 128, 64}}, {{48, s, hd}});
  g.op(ops::PermuteCopy{{0, 2, 1, 3}}, {{b, h, s, hd}});
  g.op(ops::ViewCopy{{512, 768}}, {{b, s, h, hd}});
  g.op(ops::Mm{}, {{512, d}, {d, d}});
  g.op(ops::AddTensor{aten::AtenScalar::integer(1)}, {{512, d}, {512, d}});
  g.op(ops::MeanDim{std::vector<std::int64_t>{-1}, true, std::nullopt}, {{512, d}});
  g.op(ops::SubTensor{aten::AtenScalar::integer(1)}, {{512, d}, {512, 1}});
  g.op(ops::VarCorrection{std::vector<std::int64_t>{-1}, std::nullopt, true}, {{512, d}});
  g.op(ops::Rsqrt{}, {{512, 1}});
  g.op(ops::MulTensor{}, {{512, d}, {512, 1}});
  g.op(ops::Mm{}, {{512, d}, {d, f}});
  g.op(ops::Gelu{}, {{512, f}});
  g.op(ops::Mm{}, {{512, f}, {f, d}});
  g.op(ops::SliceTensor{0, 0, 256, 1}, {{512, d}});
  g.op(ops::UnsqueezeCopy{0}, {{512, d}});
}

void cnn_stage(Dfg& g) {
  const ops::Convolution conv{TensorIndex{0}, {1}, {1}, {1}, false, {}, 1};
  const ops::Convolution down{TensorIndex{0}, {2}, {1}, {1}, false, {}, 1};
  g.op(conv, {{8, 64, 56, 56}, {64, 64, 3, 3}});
  g.op(ops::Relu{}, {{8, 64, 56, 56}});
  g.op(conv, {{8, 64, 56, 56}, {64, 64, 3, 3}});
  g.op(ops::AddTensor{aten::AtenScalar::integer(1)}, {{8, 64, 56, 56}, {8, 64, 56, 56}});
  g.op(ops::Relu{}, {{8, 64, 56, 56}});
  g.op(ops::ConstantPadNd{{1, 1, 1, 1}, aten::AtenScalar::integer(0)}, {{8, 64, 56, 56}});
  g.op(ops::MaxPool2dWithIndices{{3}, {2}, {0}, {1}, false}, {{8, 64, 58, 58}});
  g.op(down, {{8, 64, 28, 28}, {128, 64, 3, 3}});
  g.op(ops::AdaptiveAvgPool2d{{1}}, {{8, 128, 14, 14}});
  g.op(ops::ViewCopy{{8, 128}}, {{8, 128, 1, 1}});
  g.op(ops::Mm{}, {{8, 128}, {128, 1000}});
  g.op(ops::Cat{{TensorIndex{0}, TensorIndex{0}}, 0}, {});
}

Dfg build(std::size_t count) {
  Dfg g;
  g.add({8, 64});  // tensor 0: the bias and Cat operand the CNN operators share
  while (g.operators.size() < count) {
    transformer_block(g);
    cnn_stage(g);
  }
  g.operators.erase(g.operators.begin() + static_cast<std::ptrdiff_t>(count), g.operators.end());
  return g;
}

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_VerifyAten(benchmark::State& state) {
  const Dfg g = build(10000);
  for (const auto& op : g.operators) {
    if (!ir::verify_aten(op, g.tensors)) base::panic("benchmark operator fails verification");
  }
  auto all = [&] {
    for (const auto& op : g.operators) benchmark::DoNotOptimize(ir::verify_aten(op, g.tensors));
  };
  for (auto _ : state) all();
  // The least thread CPU time over seven rounds: the shared machine's other
  // loads then do not count.
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    const double start = thread_seconds();
    all();
    best = std::min(best, thread_seconds() - start);
  }
  const double ns = best * 1e9 / static_cast<double>(g.operators.size());
  state.counters["ns_per_op"] = ns;
  state.counters["vs_target"] = ns / 1000.0;
}
BENCHMARK(BM_VerifyAten)->Unit(benchmark::kMillisecond);

}  // namespace
