// Vector-op programs at 1,000 and 100,000 instructions (chains, every tenth
// instruction a branch): reading the stored form (from the parsed tree),
// writing it and `verify`, each per instruction, beside two floors: the
// base parser's parse of the same text, and a loop that inserts each
// definition and tensor operand into a hash set (the work `verify` cannot
// avoid).
//
//   taskset -c 8 build/dev/bench/vector_ops/bench_vector_ops
//
// Each figure is items (instructions) per second; compare the 100,000 rows
// with the 1,000 ones, read with parse and verify with the hash-set loop.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "npu/base/panic.hpp"
#include "npu/base/serial.hpp"
#include "npu/vector_ops/testing/programs.hpp"
#include "npu/vector_ops/vector_ops.hpp"

namespace {

using npu::vector_ops::DefId;
using npu::vector_ops::DefIdSet;
using npu::vector_ops::Expr;
using npu::vector_ops::Instruction;
using npu::vector_ops::VectorOps;

struct Fixture {
  VectorOps program;
  std::string text;
};

const Fixture& fixture(std::int64_t n) {
  static std::map<std::int64_t, Fixture> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    VectorOps program = npu::vector_ops::testing::chain_program(static_cast<std::uint64_t>(n));
    if (!program.verify()) npu::base::panic("the benchmark program does not verify");
    std::string text = npu::base::to_json(program);
    it = cache.emplace(n, Fixture{std::move(program), std::move(text)}).first;
  }
  return it->second;
}

void per_instruction(benchmark::State& state) { state.SetItemsProcessed(state.iterations() * state.range(0)); }

void BM_Parse(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    auto doc = npu::base::parse_json(f.text);
    benchmark::DoNotOptimize(doc);
  }
  per_instruction(state);
}

void BM_Read(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  auto doc = npu::base::parse_json(f.text);
  if (!doc) npu::base::panic("the benchmark text does not parse");
  for (auto _ : state) {
    auto program = npu::base::read_json<VectorOps>(doc->root());
    benchmark::DoNotOptimize(program);
  }
  per_instruction(state);
}

void BM_Write(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  // The text goes into the room the last one left, as a writer reused for
  // one IR value after another would: the figure is the writer's, not the
  // first touch of fresh pages.
  std::string room;
  for (auto _ : state) {
    room.clear();
    npu::base::JsonWriter w(std::move(room));
    npu::base::write_json(w, f.program);
    benchmark::DoNotOptimize(w.text());
    room = w.take();
  }
  per_instruction(state);
}

void BM_Verify(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    auto r = f.program.verify();
    benchmark::DoNotOptimize(r);
  }
  per_instruction(state);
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

void BM_HashSetLoop(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    DefIdSet set;
    set.reserve(f.program.insts.size());
    insert_all(f.program.insts, set);
    benchmark::DoNotOptimize(set);
  }
  per_instruction(state);
}

#define NPU_SIZES_ ->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_Parse) NPU_SIZES_;
BENCHMARK(BM_Read) NPU_SIZES_;
BENCHMARK(BM_Write) NPU_SIZES_;
BENCHMARK(BM_Verify) NPU_SIZES_;
BENCHMARK(BM_HashSetLoop) NPU_SIZES_;

}  // namespace
