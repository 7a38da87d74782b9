// Building, validating, pruning and merging dataflow graphs.
//
//   BM_Dfg/<shape>/<n>  shape 0: a chain of n Noop operators; shape 1: one
//       input read by n Noop operators whose outputs one RepeatedContraction
//       gathers (a fan-out of n and a fan-in of n); shape 2: n graph inputs,
//       each read by a Noop operator, the n results gathered so; shape 3: one
//       input read by n Noop operators, each result a graph output (n
//       outputs). Counters, each the median thread CPU time per operator
//       (see `bench::median`) over runs taken in turn with the same shape at
//       n = 1,000 (`Interleaved`):
//         build_ns, validate_ns, prune_ns, merge_ns
//           from_parts (insert, register, validate); validate; pruning the
//           graph with a second copy of it hanging off as dead operators;
//           merging the graph into one holding a copy of it;
//         build_flat, validate_flat, prune_flat, merge_flat
//           the time per operator over that of the same shape at n = 1,000
//           (building and merging, shapes 0, 2 and 3 at 100,000: within
//           1.3; the others within 1.5);
//           floor_flat, the same for the floor loop below, shows what the
//           tensor map's own lookups add;
//         merge_cold_ns, merge_cold_flat
//           merge_flat with the caches written over before each merge
//           (`bench::evict_caches`), so that both sizes start from memory:
//           a graph of 1,000 operators just built sits in the core's
//           second-level cache, one of 100,000 cannot;
//         validate_vs_floor
//           validate over a loop calling inputs(), outputs() and try_get on
//           every tensor of every operator (target: within 10).
//
//   BM_PrettyPrint/<shape>/<n>  the same graphs printed as text, per operator:
//       print_ns (write_pretty), order_ns (the topological walk alone over a
//       built dependency graph), floor_ns (every operator's display text and
//       every tensor's shape text); print_flat and order_flat over the same
//       at n = 1,000 (flat: within 1.3), print_vs_floor (target: within 3).
//
//   BM_DfgDot/<shape>/<n>  the Graphviz drawing of a DFG (what the ".dfg.dot"
//       dump writes), shapes 0 and 1 as above, shape 4: a chain in which
//       every operator also reads the graph input; shape 5: a chain with
//       10,000 of its tensors among the graph outputs. Counters, per
//       operator:
//         dot_ns      the drawing;
//         dot_flat    over the same shape at n = 1,000 (target: within 1.3);
//         dot_vs_chain  over the chain of the same n (target: within 1.5);
//         dot_vs_floor  over a loop formatting every operator's display
//                     text and every drawn tensor's display text (target:
//                     within 3).
//   Both time by the shared method (bench/measure.hpp): thread CPU time,
//   freed memory kept in the heap, the graph under test and the 1,000
//   baseline taken in turn, medians.
//
// Run pinned: taskset -c 6 build/dev/bench/ir/bench_ir
//     --benchmark_filter='BM_PrettyPrint|BM_DfgDot'
#include <algorithm>
#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "../measure.hpp"
#include "npu/base/display.hpp"
#include "npu/ir/graph.hpp"
#include "npu/ir/pretty_print.hpp"
#include "npu/utils/topo.hpp"

namespace {

using namespace npu;
using ir::Graph;
using ir::Operator;
using tensor::TensorIndex;

tensor::TensorLike f32() {
  return tensor::TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{{2, 3}}),
                                        element::ElementType::plain(element::ElementKind::Float32));
}

struct Parts {
  tensor::TensorMap tensors;
  std::vector<TensorIndex> inputs, outputs;
  std::vector<Operator> ops;
};

// One RepeatedContraction reading `inputs` and writing `output`.
Operator gather(std::vector<TensorIndex> inputs, TensorIndex output) {
  ir::kinds::RepeatedContraction op;
  op.inputs = std::move(inputs);
  op.output = output;
  Graph inner;
  for (std::uint64_t i = 0; i < 3; ++i) inner.tensors.insert(TensorIndex{i}, f32());
  inner.inputs = {TensorIndex{0}, TensorIndex{1}};
  inner.outputs = {TensorIndex{2}};
  inner.operators.insert({"body", ir::kinds::Noop{TensorIndex{0}, TensorIndex{2}}});
  *op.inner = std::move(inner);
  return {"gather", std::move(op)};
}

// `dead` adds a second copy of the operators whose results nobody uses.
Parts parts(int shape, std::uint64_t n, bool dead = false) {
  Parts p;
  const std::uint64_t copies = dead ? 2 : 1;
  const std::uint64_t width = shape == 2 ? 2 * n + 1 : n + 2;
  for (std::uint64_t c = 0; c < copies; ++c) {
    const std::uint64_t base = c * width;
    const bool used = c == 0;
    for (std::uint64_t i = 0; i < width; ++i) p.tensors.insert(TensorIndex{base + i}, f32());
    if (used && shape != 2) p.inputs.push_back(TensorIndex{base});
    std::vector<TensorIndex> gathered;
    if (shape == 0 || shape == 5) {
      for (std::uint64_t i = 0; i < n; ++i) {
        p.ops.push_back({"chain", ir::kinds::Noop{TensorIndex{base + i}, TensorIndex{base + i + 1}}});
      }
      if (used) {
        const std::uint64_t outputs = shape == 5 ? std::min<std::uint64_t>(n, 10000) : 1;
        for (std::uint64_t k = outputs; k > 0; --k) p.outputs.push_back(TensorIndex{base + n - (k - 1) * (n / outputs)});
      }
    } else if (shape == 4) {
      for (std::uint64_t i = 0; i < n; ++i) {
        ir::kinds::Einsum step;
        step.inputs = {TensorIndex{0}, TensorIndex{base + i}};
        step.output = TensorIndex{base + i + 1};
        p.ops.push_back({"reads_input", std::move(step)});
      }
      if (used) p.outputs.push_back(TensorIndex{base + n});
    } else if (shape == 1) {
      for (std::uint64_t i = 1; i < n; ++i) {
        p.ops.push_back({"fan", ir::kinds::Noop{TensorIndex{0}, TensorIndex{base + i}}});
        gathered.push_back(TensorIndex{base + i});
      }
      p.ops.push_back(gather(std::move(gathered), TensorIndex{base + n}));
      if (used) p.outputs.push_back(TensorIndex{base + n});
    } else if (shape == 2) {
      for (std::uint64_t i = 0; i < n; ++i) {
        if (used) p.inputs.push_back(TensorIndex{base + i});
        p.ops.push_back({"input", ir::kinds::Noop{TensorIndex{base + i}, TensorIndex{base + n + i}}});
        gathered.push_back(TensorIndex{base + n + i});
      }
      p.ops.push_back(gather(std::move(gathered), TensorIndex{base + 2 * n}));
      if (used) p.outputs.push_back(TensorIndex{base + 2 * n});
    } else {
      for (std::uint64_t i = 1; i <= n; ++i) {
        p.ops.push_back({"output", ir::kinds::Noop{TensorIndex{base}, TensorIndex{base + i}}});
        if (used) p.outputs.push_back(TensorIndex{base + i});
      }
    }
  }
  return p;
}

Graph build(Parts p) {
  auto g = Graph::from_parts(std::move(p.tensors), std::move(p.inputs), std::move(p.outputs), std::move(p.ops));
  if (!g.has_value()) std::abort();
  return std::move(*g);
}

// The least time of `timed(prepared())` over `rounds` rounds; neither the
// preparation nor the destruction of the input (where `timed` leaves its
// results) is timed. The thread's CPU time (user and system, so page faults
// count): other processes on the machine do not enter it.
using bench::thread_seconds;

template <class Prepare, class Timed>
double least_seconds(int rounds, Prepare&& prepare, Timed&& timed) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto input = prepare();
    const double start = thread_seconds();
    timed(input);
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

struct Figures {
  double build, validate, prune, merge, merge_cold, floor;
};

// The size every figure is compared with.
constexpr std::uint64_t kBase = 1000;

// One shape at the size under test and at `kBase`, each phase timed in
// turn on both sizes: a run on the large graph, then as many runs on the
// small one as take about as long (up to 10), round after round, so that
// both see the same machine and the same heap. A figure is the median time
// per operator over its runs (see `bench::median`).
class Interleaved {
 public:
  Interleaved(int shape, std::uint64_t n)
      : shape_(shape),
        n_(n),
        small_per_large_(static_cast<int>(std::clamp<std::uint64_t>(n / kBase, 1, 10))),
        rounds_(static_cast<int>(std::clamp<std::uint64_t>(1000000 / n, 9, 30))) {}

  // The medians of the large graph, then of the small one.
  std::pair<Figures, Figures> run() {
    Figures large{}, small{};
    phase(large.build, small.build, [&](std::uint64_t n) {
      Parts p = parts(shape_, n);
      return timed_once([&] { return build(std::move(p)); });
    });
    {
      const Graph a = build(parts(shape_, n_)), b = build(parts(shape_, kBase));
      phase(large.validate, small.validate, [&](std::uint64_t n) {
        const Graph& g = n == n_ ? a : b;
        return timed_once([&] {
          auto r = g.validate();
          if (!r.has_value()) std::abort();
          return 0;
        });
      });
      phase(large.floor, small.floor, [&](std::uint64_t n) {
        const Graph& g = n == n_ ? a : b;
        return timed_once([&] {
          for (const auto& [index, op] : g.operators.operators()) {
            for (TensorIndex t : op.option.inputs()) benchmark::DoNotOptimize(g.tensors.try_get(t));
            for (TensorIndex t : op.option.outputs()) benchmark::DoNotOptimize(g.tensors.try_get(t));
          }
          return 0;
        });
      });
    }
    // Registration leaves the unused copy in the graph; pruning drops it.
    phase(large.prune, small.prune, [&](std::uint64_t n) {
      Graph g;
      Parts p = parts(shape_, n, true);
      g.tensors = std::move(p.tensors);
      g.inputs = std::move(p.inputs);
      g.outputs = std::move(p.outputs);
      for (Operator& op : p.ops) g.register_operator(g.operators.insert(std::move(op)));
      return timed_once([&] { return g.remove_dead_operators(); });
    });
    phase(large.merge, small.merge, [&](std::uint64_t n) {
      Graph into = build(parts(shape_, n)), other = build(parts(shape_, n));
      return timed_once([&] { return into.merge(std::move(other)); });
    });
    // The same merges, each after the caches were written over: both sizes
    // from the same memory state (a graph of 1,000 just built sits in the
    // core's second-level cache, one of 100,000 cannot).
    phase(large.merge_cold, small.merge_cold, [&](std::uint64_t n) {
      Graph into = build(parts(shape_, n)), other = build(parts(shape_, n));
      bench::evict_caches();
      return timed_once([&] { return into.merge(std::move(other)); });
    });
    return {large, small};
  }

 private:
  // The thread CPU time of `timed()`; what it returns is destroyed
  // untimed, as the caller's inputs are.
  template <class Timed>
  static double timed_once(Timed&& timed) {
    const double start = thread_seconds();
    auto kept = timed();
    const double took = thread_seconds() - start;
    benchmark::DoNotOptimize(kept);
    return took;
  }

  // `once(n)` is the seconds of one run at n operators; the graph at n has
  // that many operators plus one for shapes 1 and 2 (the gatherer).
  template <class Once>
  void phase(double& large, double& small, Once&& once) {
    const auto ops = [&](std::uint64_t n) { return static_cast<double>(shape_ == 1 || shape_ == 2 ? n + 1 : n); };
    std::vector<double> large_times, small_times;
    for (int r = 0; r < rounds_; ++r) {
      large_times.push_back(once(n_) / ops(n_));
      for (int k = 0; k < small_per_large_; ++k) small_times.push_back(once(kBase) / ops(kBase));
    }
    large = bench::median(large_times);
    small = bench::median(small_times);
  }

  int shape_;
  std::uint64_t n_;
  int small_per_large_;
  int rounds_;
};

// Passes of `measure` for the size under test and for the 1,000-operator
// baseline, alternated, so that both see the same machine and the same heap
// (a baseline measured once, right after a large graph was freed, varies by
// up to 2x between rows).
constexpr int kAlternations = 3;

// The least figures of `measure(shape, n)` and of `measure(shape, 1000)`.
template <class Measure>
auto alternated(benchmark::State& state, Measure&& measure) {
  const int shape = static_cast<int>(state.range(0));
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(1));
  decltype(measure(shape, n)) f{}, small{};
  for (auto _ : state) {
    f = measure(shape, n);
    small = measure(shape, 1000);
    for (int pass = 1; pass < kAlternations; ++pass) {
      f = least(f, measure(shape, n));
      small = least(small, measure(shape, 1000));
    }
  }
  return std::pair(f, small);
}

void BM_Dfg(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(1));
  // A large graph's tables are large blocks: kept in the heap once freed,
  // they meet fresh pages in the first round only, as a small graph's do.
  bench::keep_freed_memory();
  Figures f{}, small{};
  for (auto _ : state) std::tie(f, small) = Interleaved(shape, n).run();
  state.counters["build_ns"] = f.build * 1e9;
  state.counters["validate_ns"] = f.validate * 1e9;
  state.counters["prune_ns"] = f.prune * 1e9;
  state.counters["merge_ns"] = f.merge * 1e9;
  state.counters["merge_cold_ns"] = f.merge_cold * 1e9;
  state.counters["build_flat"] = f.build / small.build;
  state.counters["validate_flat"] = f.validate / small.validate;
  state.counters["prune_flat"] = f.prune / small.prune;
  state.counters["merge_flat"] = f.merge / small.merge;
  state.counters["merge_cold_flat"] = f.merge_cold / small.merge_cold;
  state.counters["floor_flat"] = f.floor / small.floor;
  state.counters["validate_vs_floor"] = f.validate / f.floor;
}
BENCHMARK(BM_Dfg)
    ->ArgsProduct({{0, 1, 2, 3}, {1000, 10000, 100000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The text dump and the drawing are timed by the shared method
// (bench/measure.hpp): thread CPU time, freed memory kept in the heap, one
// untimed call of each first, then calls over the graph under test and over
// the 1,000-operator baseline taken in turn (as many baseline calls after
// each as take about as long), the median of each reported. Each text is
// freed outside the timed part.
constexpr std::uint64_t kBaseline = 1000;

template <class F>
double seconds_of(F&& f) {
  const double start = bench::thread_seconds();
  f();
  return bench::thread_seconds() - start;
}

// The rounds over the graph under test, and the baseline calls after each.
int rounds_for(std::uint64_t n) { return n >= 100000 ? 9 : 15; }
int baseline_calls_for(std::uint64_t n) {
  return static_cast<int>(std::clamp<std::uint64_t>(n / kBaseline, 1, 20));
}

struct PrintTimes {
  std::vector<double> print, order, floor;
};

class PrintCase {
 public:
  PrintCase(int shape, std::uint64_t n) : graph_(build(parts(shape, n))), deps_(graph_.operator_graph()) {}

  void time_once(PrintTimes& times) const {
    {
      std::string out;
      times.print.push_back(seconds_of([&] {
        ir::write_pretty(graph_, out);
        benchmark::DoNotOptimize(out.data());
      }));
    }
    times.order.push_back(seconds_of([&] {
      utils::TopologicalOrder order(deps_.nodes.size(), deps_.edges);
      while (auto node = order.next()) benchmark::DoNotOptimize(*node);
    }));
    std::string out;
    times.floor.push_back(seconds_of([&] {
      for (const auto& [index, op] : graph_.operators.operators()) out += op.option.display();
      for (const auto& [index, t] : graph_.tensors) npu::base::display_fmt(out, t.shape);
      benchmark::DoNotOptimize(out.data());
    }));
  }
  double ops() const { return static_cast<double>(graph_.operators.size()); }

 private:
  Graph graph_;
  ir::OperatorDependencyGraph deps_;
};

void BM_PrettyPrint(benchmark::State& state) {
  bench::keep_freed_memory();
  const int shape = static_cast<int>(state.range(0));
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(1));
  const PrintCase large(shape, n), small(shape, kBaseline);
  PrintTimes warm, f, base;
  large.time_once(warm);
  small.time_once(warm);
  for (auto _ : state) {
    for (int round = 0; round < rounds_for(n); ++round) {
      large.time_once(f);
      for (int k = 0; k < baseline_calls_for(n); ++k) small.time_once(base);
    }
  }
  const auto per_op = [](std::vector<double>& times, const PrintCase& c) { return bench::median(times) / c.ops(); };
  const double print = per_op(f.print, large), order = per_op(f.order, large), floor = per_op(f.floor, large);
  state.counters["print_ns"] = print * 1e9;
  state.counters["order_ns"] = order * 1e9;
  state.counters["floor_ns"] = floor * 1e9;
  state.counters["print_flat"] = print / per_op(base.print, small);
  state.counters["order_flat"] = order / per_op(base.order, small);
  state.counters["print_vs_floor"] = print / floor;
}
BENCHMARK(BM_PrettyPrint)
    ->ArgsProduct({{0, 1}, {1000, 10000, 100000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The graph registered operator by operator, not validated (the kinds of
// shape 2 have no verifier yet).
Graph registered(Parts p) {
  Graph g;
  g.tensors = std::move(p.tensors);
  g.inputs = std::move(p.inputs);
  g.outputs = std::move(p.outputs);
  for (Operator& op : p.ops) g.register_operator(g.operators.insert(std::move(op)));
  return g;
}

struct DotTimes {
  std::vector<double> dot, floor;
};

class DotCase {
 public:
  DotCase(int shape, std::uint64_t n) : graph_(registered(parts(shape, n))) {}

  void time_once(DotTimes& times, bool floor) const {
    std::string kept;
    times.dot.push_back(seconds_of([&] {
      auto text = graph_.write_graphviz_cluster("graph0", "dfg", nullptr, nullptr);
      if (!text.has_value()) std::abort();
      benchmark::DoNotOptimize(text->data());
      kept = std::move(*text);
    }));
    if (!floor) return;
    times.floor.push_back(seconds_of([&] {
      for (const auto& [index, op] : graph_.operators.operators()) {
        benchmark::DoNotOptimize(op.display().data());
        const auto draw = [&](TensorIndex t) {
          benchmark::DoNotOptimize(base::display_string(graph_.tensors.get(t)).data());
        };
        op.option.for_each_input(draw);
        op.option.for_each_output(draw);
      }
    }));
  }
  double ops() const { return static_cast<double>(graph_.operators.size()); }

 private:
  Graph graph_;
};

void BM_DfgDot(benchmark::State& state) {
  bench::keep_freed_memory();
  const int shape = static_cast<int>(state.range(0));
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(1));
  const DotCase large(shape, n), small(shape, kBaseline);
  std::optional<DotCase> other_chain;
  if (shape != 0) other_chain.emplace(0, n);
  const DotCase& chain = shape == 0 ? large : *other_chain;
  DotTimes warm, f, base, chained;
  large.time_once(warm, true);
  small.time_once(warm, false);
  if (shape != 0) chain.time_once(warm, false);
  for (auto _ : state) {
    for (int round = 0; round < rounds_for(n); ++round) {
      large.time_once(f, true);
      if (shape != 0) chain.time_once(chained, false);
      for (int k = 0; k < baseline_calls_for(n); ++k) small.time_once(base, false);
    }
  }
  const auto per_op = [](std::vector<double>& times, const DotCase& c) { return bench::median(times) / c.ops(); };
  const double dot = per_op(f.dot, large);
  state.counters["dot_ns"] = dot * 1e9;
  state.counters["dot_flat"] = dot / per_op(base.dot, small);
  state.counters["dot_vs_chain"] = shape == 0 ? 1.0 : dot / per_op(chained.dot, chain);
  state.counters["dot_vs_floor"] = dot / per_op(f.floor, large);
}
BENCHMARK(BM_DfgDot)
    ->ArgsProduct({{0, 1, 4, 5}, {1000, 100000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
