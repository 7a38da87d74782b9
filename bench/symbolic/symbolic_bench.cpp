// Symbolic sizes of typical dynamic shapes: two to four variables, products
// of a few sums.

#include <string>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "npu/symbolic/sym_expr.hpp"

namespace npu::symbolic {
namespace {

// Times single operations on symbolic expressions: arithmetic, division, substitution and
// comparison. Each benchmark builds its operands before the loop from constants, made by c, and
// the shared variables s0 to s3, so an iteration covers just the one operation named in the loop.
// The benchmarks change no shared state and can run in any order or alone.
SymExpr c(std::int64_t v) { return SymExpr::constant(v); }
SymExpr v(const char* name) { return SymExpr::var(name); }

// Built during static initialisation, before main. The substitution maps below refer to these
// variables by their text names, so a renamed variable needs its map keys changed too.
const SymExpr s0 = v("s0"), s1 = v("s1"), s2 = v("s2"), s3 = v("s3");

// -- Simplification (every add and mul) -------------------------------------

void BM_AddConstant(benchmark::State& state) {
  const SymExpr a = s0 * s1;
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::add(a, c(1)));
}
BENCHMARK(BM_AddConstant);

void BM_MulTwoSums(benchmark::State& state) {
  const SymExpr a = s0 + c(1), b = s1 + c(2);
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::mul(a, b));
}
BENCHMARK(BM_MulTwoSums);

void BM_MulThreeSums(benchmark::State& state) {
  // The first product is made outside the loop, so only the multiplication by the third sum is
  // timed. Written out, the result has eight terms.
  const SymExpr a = (s0 + c(1)) * (s1 + c(2)), b = s2 + c(3);
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::mul(a, b));
}
BENCHMARK(BM_MulThreeSums);

void BM_MulFourVariables(benchmark::State& state) {
  // s0 is in both operands, so the written-out product contains a square, s0 * s0.
  const SymExpr a = s0 + s1 + s2 + s3, b = s0 + c(1);
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::mul(a, b));
}
BENCHMARK(BM_MulFourVariables);

void BM_VolumeOfFourAxes(benchmark::State& state) {
  // The product equals 6 * s0 * s2 * (s1 - 1), with constants to gather from two of the factors.
  const std::vector<SymExpr> sizes = {s0, c(3), s1 + c(-1), c(2) * s2};
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::fold_binop(BinOpKind::Mul, sizes));
}
BENCHMARK(BM_VolumeOfFourAxes);

void BM_SubCancelling(benchmark::State& state) {
  // a written out is s0*s1 + 2*s0 + s1 + 2, so subtracting b cancels two terms and leaves s1 + 2.
  const SymExpr a = (s0 + c(1)) * (s1 + c(2)), b = s0 * s1 + c(2) * s0;
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::sub(a, b));
}
BENCHMARK(BM_SubCancelling);

void BM_AddBesideDivCeil(benchmark::State& state) {
  // This is s0 rounded up to a multiple of 4, for example 8 for s0 = 5, so it cannot be reduced to
  // s0.
  const SymExpr a = SymExpr::div_ceil(s0, c(4)) * c(4);
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::add(a, s1));
}
BENCHMARK(BM_AddBesideDivCeil);

// -- Division ---------------------------------------------------------------

void BM_CheckedDivExact(benchmark::State& state) {
  // b divides both terms of a: the quotient is s1 + 2.
  const SymExpr a = c(2) * s0 * s1 + c(4) * s0, b = c(2) * s0;
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::checked_div(a, b));
}
BENCHMARK(BM_CheckedDivExact);

void BM_DivCeilNotExact(benchmark::State& state) {
  const SymExpr a = s0 * s1 + c(1);
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::div_ceil(a, c(16)));
}
BENCHMARK(BM_DivCeilNotExact);

// -- Substitution -----------------------------------------------------------

void BM_SubstituteOne(benchmark::State& state) {
  const SymExpr e = (s0 + c(1)) * (s1 + c(2)) * (s2 + c(3));
  // s1 and s2 have no value, so the result stays symbolic: 5 * (s1 + 2) * (s2 + 3).
  const std::unordered_map<std::string, std::int64_t> values = {{"s0", 4}};
  for (auto _ : state) benchmark::DoNotOptimize(e.substitute(values));
}
BENCHMARK(BM_SubstituteOne);

void BM_SubstituteAll(benchmark::State& state) {
  const SymExpr e = (s0 + c(1)) * (s1 + c(2)) + s2 * s3;
  // Every variable has a value, so the expression comes to a number: 5 * 7 + 6 * 7 = 77.
  const std::unordered_map<std::string, std::int64_t> values = {{"s0", 4}, {"s1", 5}, {"s2", 6}, {"s3", 7}};
  for (auto _ : state) benchmark::DoNotOptimize(e.substitute(values));
}
BENCHMARK(BM_SubstituteAll);

void BM_SubstituteExprs(benchmark::State& state) {
  const SymExpr e = (s0 + c(1)) * (s1 + c(2));
  // The replacements bring constants of their own: the result equals (s0_minus1 + 2) * (s1_minus1
  // + 3).
  const std::unordered_map<std::string, SymExpr> exprs = {{"s0", c(1) + v("s0_minus1")}, {"s1", c(1) + v("s1_minus1")}};
  for (auto _ : state) benchmark::DoNotOptimize(e.substitute_exprs(exprs));
}
BENCHMARK(BM_SubstituteExprs);

// -- Comparison -------------------------------------------------------------

void BM_PartialCmpVariableConstant(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::partial_cmp(s0, c(1)));
}
BENCHMARK(BM_PartialCmpVariableConstant);

void BM_PartialCmpTwoVariables(benchmark::State& state) {
  // The difference is s0 - 1, so the two are equal at s0 = 1 and a is larger above that.
  const SymExpr a = c(2) * s0, b = s0 + c(1);
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::partial_cmp(a, b));
}
BENCHMARK(BM_PartialCmpTwoVariables);

void BM_PartialCmpProducts(benchmark::State& state) {
  // The difference is s0*s1*(s2 - 1) + s3 + 1, which is positive whenever all variables are at
  // least 1.
  const SymExpr a = s0 * s1 * s2 + s3, b = s0 * s1 + c(-1);
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::partial_cmp(a, b));
}
BENCHMARK(BM_PartialCmpProducts);

void BM_PartialCmpUndecided(benchmark::State& state) {
  // Neither side is larger throughout: with s1 = 1, a is smaller at s0 = 1 (2 against 4) and
  // larger at s0 = 5 (6 against 4).
  const SymExpr a = s0 + c(1), b = c(3) + s1;
  for (auto _ : state) benchmark::DoNotOptimize(SymExpr::partial_cmp(a, b));
}
BENCHMARK(BM_PartialCmpUndecided);

}  // namespace
}  // namespace npu::symbolic
