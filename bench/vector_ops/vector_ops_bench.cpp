// Vector-op programs at 1,000 and 100,000 instructions (chains, every tenth
// instruction a branch): reading the stored form (from the parsed tree),
// writing it and `verify`, each per instruction, beside two floors: the
// base parser's parse of the same text, and a loop that inserts each
// definition and tensor operand into a hash set (the work `verify` cannot
// avoid); and `VectorOps::type_check` of the same programs over a two-axis
// tagged f32 input (chains that type-check: sums with the input, exps,
// products with a constant, every tenth a branch), beside a loop that only looks up the operands' types
// and inserts the defs' types into a `TypeEnv`.
//
//   taskset -c 8 build/dev/bench/vector_ops/bench_vector_ops [--benchmark_filter=TypeCheck]
//
// Each benchmark times two runs alternately in every iteration, so that a
// busy machine slows both alike, and reports the least time per instruction
// of each over the iterations and their ratio:
//   <Op>Scaling     the 1,000-instruction program a hundred times, then the
//                   100,000-instruction one once: ratio = 100,000 / 1,000
//   ReadVsParse/n   the parse, then the read of its tree: ratio = read / parse
//   VerifyVsHashSet/n  the hash-set loop, then verify: ratio = verify / loop
//   TypeCheckScaling   as the other scalings, for type_check
//   TypeCheckVsLookups/n  the lookup loop, then type_check: ratio = check / loop

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/element/element_type.hpp"
#include "npu/shape/shape.hpp"
#include "npu/vector_ops/testing/programs.hpp"
#include "npu/vector_ops/type_checker.hpp"
#include "npu/vector_ops/vector_ops.hpp"

namespace {

using npu::vector_ops::DefId;
using npu::vector_ops::DefIdSet;
using npu::vector_ops::Expr;
using npu::vector_ops::Instruction;
using npu::vector_ops::TypeEnv;
using npu::vector_ops::ValueType;
using npu::vector_ops::VectorOps;

struct Fixture {
  VectorOps program;
  std::string text;
  npu::base::SerialDocument doc;
};

// The typed chains, for the type check. The type map of a long chain is
// tens of megabytes; the allocator keeps what a run frees instead of giving
// it back to the system, as a check run for one kernel after another would
// reuse it: the figures are the checker's and the map's, not the first
// touch of fresh pages.
const VectorOps& typed_fixture(std::int64_t n) {
  static std::map<std::int64_t, VectorOps> cache;
  static const bool kept = mallopt(M_TRIM_THRESHOLD, 1 << 30) == 1 && mallopt(M_MMAP_THRESHOLD, 1 << 30) == 1;
  benchmark::DoNotOptimize(kept);
  auto it = cache.find(n);
  if (it == cache.end())
    it = cache.emplace(n, npu::vector_ops::testing::typed_chain_program(static_cast<std::uint64_t>(n))).first;
  return it->second;
}

const Fixture& fixture(std::int64_t n) {
  static std::map<std::int64_t, Fixture> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    VectorOps program = npu::vector_ops::testing::chain_program(static_cast<std::uint64_t>(n));
    if (!program.verify()) npu::base::panic("the benchmark program does not verify");
    std::string text = npu::base::to_json(program);
    auto doc = npu::base::parse_json(text);
    if (!doc) npu::base::panic("the benchmark text does not parse");
    it = cache.emplace(n, Fixture{std::move(program), std::move(text), std::move(*doc)}).first;
  }
  return it->second;
}

// Every definition and tensor operand inserted into one set, branch sides
// included.
void insert_all(const std::vector<Instruction>& insts, DefIdSet& set);
void insert_operand(const npu::vector_ops::Operand& o, DefIdSet& set) {
  if (const DefId* id = o.tensor_id()) set.insert(*id);
}
void insert_expr(const Expr& expr, DefIdSet& set) {
  expr.visit([&](const auto& e) {
    using E = std::remove_cvref_t<decltype(e)>;
    if constexpr (std::is_same_v<E, Expr::Identity>) {
      insert_operand(e.value, set);
    } else if constexpr (std::is_same_v<E, npu::vector_ops::Binary>) {
      insert_operand(e.lhs, set);
      insert_operand(e.rhs, set);
    } else if constexpr (std::is_same_v<E, npu::vector_ops::Branch>) {
      insert_operand(e.condition.lhs, set);
      for (const auto* side : {&e.true_branch, &e.false_branch}) {
        insert_all(side->insts, set);
        insert_expr(*side->expr, set);
      }
    } else {
      insert_operand(e.operand, set);
    }
  });
}
void insert_all(const std::vector<Instruction>& insts, DefIdSet& set) {
  for (const Instruction& inst : insts) {
    insert_expr(inst.expr, set);
    set.insert(inst.def);
  }
}

// The type of the programs' input: f32 over [W=64, H=8].
const ValueType& input_type() {
  static const ValueType type{
      npu::shape::Shape(npu::shape::TaggedShape{{{npu::axis::AxisTag::from_label_text("W"), 64},
                                                 {npu::axis::AxisTag::from_label_text("H"), 8}}}),
      npu::element::ElementType::plain(npu::element::ElementKind::Float32)};
  return type;
}

// Looks every tensor operand up and inserts each def with a copy of the
// type of the last operand found (the input's when none is), branch sides
// included: the map work a type check cannot avoid.
void lookup_all(const std::vector<Instruction>& insts, TypeEnv& env);
const ValueType* lookup_operand(const npu::vector_ops::Operand& o, const TypeEnv& env, const ValueType* found) {
  if (const DefId* id = o.tensor_id()) {
    if (auto it = env.find(*id); it != env.end()) return &it->second;
  }
  return found;
}
const ValueType* lookup_expr(const Expr& expr, TypeEnv& env) {
  const ValueType* found = &input_type();
  expr.visit([&](const auto& e) {
    using E = std::remove_cvref_t<decltype(e)>;
    if constexpr (std::is_same_v<E, Expr::Identity>) {
      found = lookup_operand(e.value, env, found);
    } else if constexpr (std::is_same_v<E, npu::vector_ops::Binary>) {
      found = lookup_operand(e.rhs, env, lookup_operand(e.lhs, env, found));
    } else if constexpr (std::is_same_v<E, npu::vector_ops::Branch>) {
      found = lookup_operand(e.condition.lhs, env, found);
      for (const auto* side : {&e.true_branch, &e.false_branch}) {
        lookup_all(side->insts, env);
        found = lookup_expr(*side->expr, env);
      }
    } else {
      found = lookup_operand(e.operand, env, found);
    }
  });
  return found;
}
void lookup_all(const std::vector<Instruction>& insts, TypeEnv& env) {
  for (const Instruction& inst : insts) {
    ValueType type = *lookup_expr(inst.expr, env);
    env.emplace(inst.def, std::move(type));
  }
}

// The operations, each over one fixture.
void parse(const Fixture& f) { benchmark::DoNotOptimize(npu::base::parse_json(f.text)); }
void read(const Fixture& f) { benchmark::DoNotOptimize(npu::base::read_json<VectorOps>(f.doc.root())); }
void write(const Fixture& f) {
  // The text goes into the room the last one left, as a writer reused for
  // one IR value after another would: the figure is the writer's, not the
  // first touch of fresh pages.
  static std::string room;
  room.clear();
  npu::base::JsonWriter w(std::move(room));
  npu::base::write_json(w, f.program);
  benchmark::DoNotOptimize(w.text());
  room = w.take();
}
void verify(const Fixture& f) { benchmark::DoNotOptimize(f.program.verify()); }
void hash_set_loop(const Fixture& f) {
  DefIdSet set;
  set.reserve(f.program.insts.size());
  insert_all(f.program.insts, set);
  benchmark::DoNotOptimize(set);
}

void type_check(const Fixture& f) {
  const VectorOps& program = typed_fixture(static_cast<std::int64_t>(f.program.insts.size()));
  auto env = program.type_check(std::span(&input_type(), 1));
  if (!env) npu::base::panic("the benchmark program does not type-check: " + std::string(env.error().message()));
  benchmark::DoNotOptimize(env);
}
void lookup_loop(const Fixture& f) {
  const VectorOps& program = typed_fixture(static_cast<std::int64_t>(f.program.insts.size()));
  TypeEnv env;
  // Room for every value, as the check makes: the input, the chain and one
  // value in every tenth instruction's branch side.
  env.reserve(1 + program.insts.size() + program.insts.size() / 10);
  env.emplace(DefId{0}, input_type());
  lookup_all(program.insts, env);
  benchmark::DoNotOptimize(env);
}

using Op = void (*)(const Fixture&);

struct Run {
  Op op;
  std::int64_t size;     // instructions of the program
  std::int64_t repeats;  // runs per iteration
};

// Times `a` and then `b` in every iteration; reports each one's least time
// per instruction (ns) and b's over a's.
void compare(benchmark::State& state, Run a, Run b) {
  const Fixture& fa = fixture(a.size);
  const Fixture& fb = fixture(b.size);
  double least_a = std::numeric_limits<double>::infinity();
  double least_b = least_a;
  auto timed = [](const Run& run, const Fixture& f) {
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t k = 0; k < run.repeats; ++k) run.op(f);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    return took.count() / static_cast<double>(run.size * run.repeats);
  };
  for (auto _ : state) {
    const double ta = timed(a, fa);
    const double tb = timed(b, fb);
    least_a = std::min(least_a, ta);
    least_b = std::min(least_b, tb);
    state.SetIterationTime((ta * static_cast<double>(a.size * a.repeats) + tb * static_cast<double>(b.size * b.repeats)) * 1e-9);
  }
  state.counters["a_ns_per_inst"] = least_a;
  state.counters["b_ns_per_inst"] = least_b;
  state.counters["ratio"] = least_b / least_a;
}

void BM_ReadScaling(benchmark::State& state) { compare(state, {read, 1000, 100}, {read, 100000, 1}); }
void BM_WriteScaling(benchmark::State& state) { compare(state, {write, 1000, 100}, {write, 100000, 1}); }
void BM_VerifyScaling(benchmark::State& state) { compare(state, {verify, 1000, 100}, {verify, 100000, 1}); }
void BM_ReadVsParse(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  compare(state, {parse, n, 100000 / n}, {read, n, 100000 / n});
}
void BM_VerifyVsHashSet(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  compare(state, {hash_set_loop, n, 100000 / n}, {verify, n, 100000 / n});
}
void BM_TypeCheckScaling(benchmark::State& state) { compare(state, {type_check, 1000, 100}, {type_check, 100000, 1}); }
void BM_TypeCheckVsLookups(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  compare(state, {lookup_loop, n, 100000 / n}, {type_check, n, 100000 / n});
}

BENCHMARK(BM_ReadScaling)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteScaling)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyScaling)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadVsParse)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyVsHashSet)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeCheckScaling)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeCheckVsLookups)->Arg(1000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
