/*
 * Checks symbolic expressions from construction through simplification to their size limits. Trees
 * come either from the raw builders, which keep what they are given, or from the arithmetic
 * functions, which return a canonical form, and most results are compared as fully parenthesized
 * text. Constant folding, expansion, term sorting and substitution are tested on their own,
 * because each does less than full simplification. The later tests deal with depth, which counts
 * changes of nesting, and height, which counts nodes along a chain, and they run very tall trees
 * on a small stack. Operations that exceed a limit abort with a fixed message, and the try variant
 * of the fold returns that message as an error.
 */
#include "npu/symbolic/sym_expr.hpp"

#include <pthread.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/fx/sym_expr.hpp"

namespace npu::symbolic {
namespace {

using namespace testing;


// One table row; what labels the row in a failure message.
struct TextCase {
  const char* what;
  SymExpr expr;
  const char* expected;
};

void expect_texts(const std::vector<TextCase>& cases) {
  for (const TextCase& t : cases) EXPECT_EQ(text(t.expr), t.expected) << t.what;
}

// These builders decide the order of operands but compute nothing, so x + x stays. Sums and
// products put the smaller operand first, with constants before variables and variables before
// nodes. A ceiling division keeps its order because swapping would change its value.
TEST(SymExpr, ConstructionKeepsOrDefinesTheOperandOrder) {
  // The operands z, x, y are ordered before they are chained: x + y is formed first, then z joins
  // and goes in front, since a variable sorts before a node. An empty list gives the neutral
  // element, and an empty ceiling division gives 1.
  expect_texts({
      {"empty sum", SymExpr::from_operands(BinOpKind::Add, {}), "0"},
      {"empty product", SymExpr::from_operands(BinOpKind::Mul, {}), "1"},
      {"empty ceiling division", SymExpr::from_operands(BinOpKind::DivCeil, {}), "1"},
      {"smaller operand first", SymExpr::new_binop(BinOpKind::Add, v("x"), c(3)), "(3 + x)"},
      {"divceil keeps its order", SymExpr::new_binop(BinOpKind::DivCeil, c(3), v("x")), "(3 divceil x)"},
      {"sum chain grows on the left", SymExpr::from_operands(BinOpKind::Add, {v("z"), v("x"), v("y")}),
       "(z + (x + y))"},
      {"product chain", SymExpr::from_operands(BinOpKind::Mul, {v("y"), c(2), v("x")}), "(y * (2 * x))"},
      {"divceil chain in list order", SymExpr::from_operands(BinOpKind::DivCeil, {v("z"), c(2), c(3)}),
       "((z divceil 2) divceil 3)"},
      {"nothing simplified", SymExpr::new_binop(BinOpKind::Add, v("x"), v("x")), "(x + x)"},
  });
}

// Every result here is fully multiplied out, with like terms merged and the terms in a fixed
// order, so equal polynomials end up as equal trees.
TEST(SymExpr, ArithmeticGivesTheCanonicalForm) {
  const SymExpr x = v("x"), y = v("y"), z = v("z"), s0 = v("s0"), s1 = v("s1");
  // For (s0 + 1) * (s1 + 2) the four products are 2, s1, 2*s0 and s0*s1, and the chain lists them
  // by rising degree. Constants wrap: negating the smallest 64-bit value gives that value again,
  // so subtracting it adds it.
  expect_texts({
      {"add", SymExpr::add(s0, c(1)), "(1 + s0)"},
      {"distributed", SymExpr::mul(SymExpr::add(s0, c(1)), c(2)), "(2 + (2 * s0))"},
      {"x - x", SymExpr::sub(x, x), "0"},
      {"x + x", SymExpr::add(x, x), "(2 * x)"},
      {"add_int 0", SymExpr::add_int(x, 0), "x"},
      {"sub_int", SymExpr::sub_int(x, 3), "(-3 + x)"},
      {"sub_int of the smallest value wraps", SymExpr::sub_int(x, kMin), "(-9223372036854775808 + x)"},
      {"times 0", SymExpr::mul(x, c(0)), "0"},
      {"times 1", SymExpr::mul(x, c(1)), "x"},
      {"three variables", SymExpr::add(SymExpr::add(x, y), z), "(z + (x + y))"},
      {"three factors", SymExpr::mul(SymExpr::mul(c(2), x), y), "(y * (2 * x))"},
      {"cube", x * x * x, "(x * (x * x))"},
      {"difference of squares", (x + c(1)) * (x + c(-1)), "(-1 + (x * x))"},
      {"product of two sums", (s0 + c(1)) * (s1 + c(2)), "(((2 + s1) + (2 * s0)) + (s0 * s1))"},
      {"like terms cancel", SymExpr::add(c(3) * x, c(-3) * x), "0"},
      {"difference", SymExpr::sub(c(2) * s0, s0 + c(1)), "(-1 + s0)"},
      {"constants wrap", SymExpr::add(c(kMax), c(1)), "-9223372036854775808"},
      {"a sum of products", (x + y) * (x + y), "(((x * x) + (y * y)) + (y * (2 * x)))"},
  });
}

// A ceiling division that survives folding keeps the whole expression out of the polynomial step.
// Constants still fold and terms are still sorted, but x + x beside it does not become 2 * x.
TEST(SymExpr, CeilingDivisionsStayOpaque) {
  const SymExpr x = v("x");
  const SymExpr d = SymExpr::div_ceil(x, c(4));
  // In the last row 7 divceil 2 folds to 4 first, so no division is left and the sum simplifies
  // normally.
  expect_texts({
      {"constant beside it", SymExpr::add(d, c(1)), "(1 + (x divceil 4))"},
      {"factor", SymExpr::mul(SymExpr::div_ceil(x, c(2)), c(2)), "(2 * (x divceil 2))"},
      {"operands folded but not merged", raw_div_ceil(raw_add(v("s0"), v("s0")), c(2)).simplified(),
       "((s0 + s0) divceil 2)"},
      // Like terms beside a ceiling division are not merged.
      {"like terms beside", SymExpr::add(SymExpr::add(d, x), x), "((x + x) + (x divceil 4))"},
      {"folded away", raw_add(raw_div_ceil(c(7), c(2)), x).simplified(), "(4 + x)"},
  });
}

// Folding collects the constants of one chain of sums or products and leaves variables unmerged. A
// chain with a constant is rebuilt in sorted order, while one without keeps its order, as z + (y +
// x) shows.
TEST(SymExpr, FoldConstants) {
  const SymExpr x = v("x"), y = v("y"), z = v("z");
  // A ceiling division folds when the divisor is 1 or when both operands are suitable constants: 7
  // by 2 gives 4. A negative dividend or a zero divisor leaves the node in place instead of
  // failing. Constants meet across nesting: (2 * x) * 3 becomes 6 * x, and (x + 1) + -1 loses its
  // zero and becomes x.
  std::vector<TextCase> cases = {
      {"divceil of constants", raw_div_ceil(c(7), c(2)), "4"},
      {"divceil by one", raw_div_ceil(x, c(1)), "x"},
      {"divceil stays", raw_div_ceil(x, c(2)), "(x divceil 2)"},
      {"negative dividend stays", raw_div_ceil(c(-7), c(2)), "(-7 divceil 2)"},
      {"zero divisor stays", raw_div_ceil(c(7), c(0)), "(7 divceil 0)"},
      {"folded operands first", raw_div_ceil(raw_add(c(3), c(4)), c(2)), "4"},
      {"like terms stay apart", raw_add(x, x), "(x + x)"},
      {"constants of a chain", raw_mul(raw_mul(c(2), x), c(3)), "(6 * x)"},
      {"zero sum dropped", raw_add(raw_add(x, c(1)), c(-1)), "x"},
      {"rest sorted, constant first", raw_add(raw_add(z, c(1)), raw_add(y, c(2))), "(3 + (y + z))"},
      {"no constant: left as it is", raw_add(z, raw_add(y, x)), "(z + (y + x))"},
      {"times zero", raw_mul(x, c(0)), "0"},
      {"times one", raw_mul(c(1), x), "x"},
      {"plus zero", raw_add(c(0), x), "x"},
      {"wrapping", raw_add(c(kMax), c(1)), "-9223372036854775808"},
      {"inner sum folded", raw_mul(raw_add(c(1), c(2)), x), "(3 * x)"},
  };
  // The loop takes rows by non-const reference because folding rewrites the expression in place.
  for (TextCase& t : cases) {
    t.expr.fold_constants();
    EXPECT_EQ(text(t.expr), t.expected) << t.what;
  }
}

TEST(SymExpr, ExpandAndSortTerms) {
  const SymExpr x = v("x"), y = v("y");
  // Expansion multiplies sums out and also tidies the result: no factor 1 is left over, and the
  // terms are sorted.
  EXPECT_EQ(text(raw_mul(raw_add(x, c(1)), c(2)).expand()), "(2 + (2 * x))");
  EXPECT_EQ(text(raw_mul(raw_add(x, c(1)), raw_add(y, c(1))).expand()), "((y + (1 + x)) + (x * y))");
  // A product without sums is left whole.
  EXPECT_EQ(text(raw_mul(y, raw_mul(x, c(2))).expand()), "(y * (2 * x))");
  // Expansion goes into the dividend but does not move the division across the sum, as rounding up
  // does not distribute.
  EXPECT_EQ(text(raw_div_ceil(raw_mul(raw_add(x, c(1)), c(2)), c(3)).expand()), "((2 + (2 * x)) divceil 3)");
  // The bare step behind a product of sums pairs each term of one side with each of the other, and
  // leaves 1 * 1 and 1 * x as they are.
  EXPECT_EQ(text(SymExpr::multiply_sums(raw_add(x, c(1)), raw_add(y, c(1)))),
            "((((1 * 1) + (1 * x)) + (1 * y)) + (x * y))");

  // Sorting works inside the product first, turning y * x into x * y, and then orders the terms of
  // the whole chain: 3, x, x * y.
  SymExpr e = raw_add(raw_mul(y, x), raw_add(c(3), x));
  e.sort_terms();
  EXPECT_EQ(text(e), "((3 + x) + (x * y))");
  SymExpr d = raw_div_ceil(raw_mul(y, x), c(2));
  d.sort_terms();
  // The operands of the division are sorted inside, but the two are not swapped, although 2 would
  // sort before x * y.
  EXPECT_EQ(text(d), "((x * y) divceil 2)");
}

TEST(SymExpr, Substitution) {
  const SymExpr s0 = v("s0"), s1 = v("s1");
  // Constants are folded after the replacement, so s0 + 1 with s0 = 3 becomes the plain constant
  // 4. Names that do not occur are ignored.
  EXPECT_EQ(SymExpr::add(s0, c(1)).substitute({{"s0", 3}}), c(4));
  EXPECT_EQ(text(SymExpr::add(c(2) * s0, s1).substitute({{"s0", 2}})), "(4 + s1)");
  EXPECT_EQ(text(SymExpr::add(s0, c(1)).substitute({{"s1", 3}})), "(1 + s0)");
  // No polynomial step: like terms that arise are not merged.
  EXPECT_EQ(text(SymExpr::add(s0, s1).substitute_exprs({{"s1", s0}})), "(s0 + s0)");
  EXPECT_EQ(text(SymExpr::add(s0, c(1)).substitute_exprs({{"s0", c(2) * v("t")}})), "(1 + (2 * t))");
  // A division can fold once its dividend is known: 7 divceil 2 is 4.
  EXPECT_EQ(text(SymExpr::div_ceil(s0, c(2)).substitute({{"s0", 7}})), "4");
}

TEST(SymExpr, Conversions) {
  EXPECT_EQ(c(5).to_i64().value(), 5);
  // The into_ forms are called on a temporary and give the same values and errors as the to_
  // forms.
  EXPECT_EQ(SymExpr(c(-5)).into_i64().value(), -5);
  EXPECT_EQ(v("s0").to_i64().error().message(), "SymExpr is not a constant");
  EXPECT_EQ(c(7).to_usize().value(), 7u);
  EXPECT_EQ(c(-1).to_usize().error().message(), "out of range integral type conversion attempted");
  EXPECT_EQ(SymExpr(v("s0")).into_usize().error().message(), "SymExpr is not a constant");
  // The largest signed value is the last one that converts; 2^63, one more, is refused and does
  // not turn negative.
  EXPECT_EQ(SymExpr::from_usize(std::uint64_t{kMax}).value(), c(kMax));
  EXPECT_EQ(SymExpr::from_usize(std::uint64_t{1} << 63).error().message(),
            "out of range integral type conversion attempted");
  const std::uint64_t sizes[] = {1, std::uint64_t{1} << 63, 2};
  // One value out of range makes the whole list fail, even with good values on both sides of it.
  EXPECT_EQ(SymExpr::from_usizes(sizes).error().message(), "out of range integral type conversion attempted");
  const std::uint64_t fine[] = {1, 2};
  EXPECT_EQ(SymExpr::from_usizes(fine).value(), (std::vector<SymExpr>{c(1), c(2)}));
}

TEST(SymExpr, FromFxCopiesTheTreeAsItIs) {
  // The source tree is moved in and copied node for node, without sorting or folding.
  fx::SymExpr tree = fx::SymExpr::binop(fx::SymExprOp::Add, fx::SymExpr::var("s1"),
                                        fx::SymExpr::binop(fx::SymExprOp::Mul, fx::SymExpr::constant(2),
                                                           fx::SymExpr::var("n")));
  SymExpr e = SymExpr::from_fx_sym_expr(std::move(tree));
  EXPECT_EQ(text(e), "(s1 + (2 * n))");
  EXPECT_EQ(e, raw_add(v("s1"), raw_mul(c(2), v("n"))));
  EXPECT_EQ(SymExpr::from_fx_sym_expr(fx::SymExpr::constant(-4)), c(-4));
}

TEST(SymExpr, StructureQueries) {
  const SymExpr x = v("x"), y = v("y"), z = v("z");
  // The operands of a chain come back in the order of the tree, outermost first, which is why z
  // leads and not x.
  EXPECT_EQ(SymExpr::from_operands(BinOpKind::Add, {x, y, z}).operands(), (std::vector<SymExpr>{z, x, y}));
  EXPECT_EQ(raw_div_ceil(raw_add(x, y), c(2)).operands(), (std::vector<SymExpr>{raw_add(x, y), c(2)}));
  // A leaf counts as its own single operand, so callers get a list that is not empty.
  EXPECT_EQ(x.operands(), std::vector<SymExpr>{x});
  EXPECT_EQ(raw_mul(y, raw_mul(c(2), x)).flatten_operands(BinOpKind::Mul), (std::vector<SymExpr>{y, c(2), x}));
  // Flattening opens nodes of the requested operator; any other node comes back whole as one
  // entry.
  EXPECT_EQ(raw_add(x, y).flatten_operands(BinOpKind::Mul), std::vector<SymExpr>{raw_add(x, y)});
  EXPECT_EQ(raw_add(x, y).flatten_operands(BinOpKind::DivCeil), std::vector<SymExpr>{raw_add(x, y)});
  // The check for associativity is reached once the node's own operator matches, so DivCeil aborts
  // here but passes on a sum.
  EXPECT_EQ(panic_message([&] { (void)raw_div_ceil(x, y).flatten_operands(BinOpKind::DivCeil); }),
            "assertion failed: inner.op.is_associative()");

  const SymExpr e = raw_mul(y, raw_add(x, raw_div_ceil(x, z)));
  EXPECT_EQ(e.variables(), (std::set<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(e.contains_div_ceil());
  EXPECT_FALSE(raw_mul(y, x).contains_div_ceil());
  // Product, sum and ceiling division are nested in each other, one level each.
  EXPECT_EQ(e.depth(), 3u);
}

TEST(SymExpr, StructuralOrderAndEquality) {
  struct Case {
    SymExpr a;
    SymExpr b;
    std::strong_ordering expected;
  };
  // Constants come before variables and variables before nodes, whatever they contain. Between
  // nodes the operator decides first, in the order Add, Mul, DivCeil, and the operands from left
  // to right break a tie. Names compare as bytes, so "s10" comes before "s2".
  const Case cases[] = {
      {c(kMax), v(""), std::strong_ordering::less},
      {v("zz"), raw_add(c(0), c(0)), std::strong_ordering::less},
      {c(-1), c(0), std::strong_ordering::less},
      {v("s10"), v("s2"), std::strong_ordering::less},  // byte by byte
      {v("s"), v("s0"), std::strong_ordering::less},
      {raw_mul(c(0), c(0)), raw_add(c(1), c(1)), std::strong_ordering::greater},
      {raw_div_ceil(c(0), c(0)), raw_mul(c(1), c(1)), std::strong_ordering::greater},
      {raw_add(c(1), v("b")), raw_add(c(1), v("a")), std::strong_ordering::greater},
      {raw_add(c(1), v("a")), raw_add(c(1), v("a")), std::strong_ordering::equal},
  };
  for (const Case& t : cases) EXPECT_EQ(SymExpr::cmp(t.a, t.b), t.expected) << text(t.a) << " vs " << text(t.b);
  // Equality is structural only.
  EXPECT_NE(raw_add(c(1), v("s0")), raw_add(v("s0"), c(1)));
  EXPECT_EQ(raw_add(c(1), v("s0")), raw_add(c(1), v("s0")));
}

TEST(SymExpr, FoldFamily) {
  const SymExpr x = v("x");
  const std::vector<SymExpr> sizes = {c(2), c(-1), c(3)};
  // The entry -1 is left out, so the product is 2 * 3 = 6; the plain fold below includes it and
  // gives -6.
  EXPECT_EQ(SymExpr::fold_binop_skip_minus_one(BinOpKind::Mul, sizes), c(6));
  EXPECT_EQ(SymExpr::fold_binop(BinOpKind::Mul, sizes), c(-6));
  EXPECT_EQ(text(SymExpr::fold_binop(BinOpKind::Add, std::vector<SymExpr>{x, c(1), x})), "(1 + (2 * x))");
  EXPECT_EQ(SymExpr::fold_binop(BinOpKind::Add, {}), c(0));
  EXPECT_EQ(SymExpr::fold_binop(BinOpKind::Mul, {}), c(1));
  // The ceiling division again keeps the two x from merging, although the fold simplifies.
  EXPECT_EQ(text(SymExpr::fold_binop(BinOpKind::Add, std::vector<SymExpr>{x, SymExpr::div_ceil(v("y"), c(2)), x})),
            "((x + x) + (y divceil 2))");
  // Folding a list needs an operator whose grouping does not matter, so DivCeil is refused.
  EXPECT_EQ(panic_message([&] { (void)SymExpr::fold_binop(BinOpKind::DivCeil, sizes); }),
            "assertion failed: self.is_left_associative()");
  // Lists longer than the depth bound still fold.
  EXPECT_EQ(SymExpr::fold_binop(BinOpKind::Add, std::vector<SymExpr>(3000, c(1))), c(3000));

  struct Axis {
    SymExpr size;
    SymExpr stride;
  };
  const std::vector<Axis> axes = {{v("s0"), c(4)}, {c(4), c(1)}};
  // The projection picks one field from each item, so callers need not build a list of expressions
  // first.
  EXPECT_EQ(text(SymExpr::fold_binop_by(BinOpKind::Mul, axes, [](const Axis& a) { return a.size; })), "(4 * s0)");
  // Each axis adds (size - 1) * stride to a running sum that starts at 0: the first gives -4 + 4 *
  // s0, the second (4 - 1) * 1 = 3. The running sum is not simplified, so the 0 stays visible
  // until simplified() makes it -1 + 4 * s0.
  SymExpr spans = SymExpr::fold_spans(axes, [](const Axis& a) { return a.size; }, [](const Axis& a) { return a.stride; });
  EXPECT_EQ(text(spans), "(3 + (0 + (-4 + (4 * s0))))");
  EXPECT_EQ(text(std::move(spans).simplified()), "(-1 + (4 * s0))");
}

TEST(SymExpr, DebugForm) {
  EXPECT_EQ(base::debug_string(c(3)), "Const(3)");
  EXPECT_EQ(base::debug_string(v("s0")), "Var(\"s0\")");
  // The constant comes first because add() orders its operands, although it was passed second.
  EXPECT_EQ(base::debug_string(SymExpr::add(v("s0"), c(1))),
            "BinOp { inner: BinOp { op: Add, args: [Const(1), Var(\"s0\")] } }");
  EXPECT_EQ(base::debug_string(raw_div_ceil(v("n"), c(4))),
            "BinOp { inner: BinOp { op: DivCeil, args: [Var(\"n\"), Const(4)] } }");
}

// ---------------------------------------------------------------------------
// Depth.

// Runs f on a thread with the given stack size.
template <class F>
void run_with_stack(std::size_t bytes, F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes, so
  // f has to travel through the void pointer.
  auto body = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  // The thread works on this call's own f by address, so the function must not return before the
  // thread has ended.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Sums and products in turn, `levels` deep, the outermost a sum.
SymExpr alternating(std::uint32_t levels) {
  SymExpr e = v("x");
  // Counting down makes i = 1 the last and outermost node, and 1 is odd, so that node is a sum for
  // any number of levels above zero. Changing the operator at each step makes each node a new
  // level instead of extending a chain.
  for (std::uint32_t i = levels; i > 0; --i) {
    e = SymExpr::binop(i % 2 == 1 ? BinOpKind::Add : BinOpKind::Mul, v("x"), std::move(e));
  }
  return e;
}

TEST(SymExpr, NodesDeeperThanTheBoundAbort) {
  constexpr const char* kDeep = "symbolic expression nested deeper than 1024 levels";
  const SymExpr e = alternating(kMaxDepth);
  EXPECT_EQ(e.depth(), kMaxDepth);
  // The outermost node is a sum, so a product or a ceiling division around it would be level 1025.
  // The bound holds whichever side the deep operand is on.
  EXPECT_EQ(panic_message([&] { (void)SymExpr::binop(BinOpKind::Mul, e, c(2)); }), kDeep);
  EXPECT_EQ(panic_message([&] { (void)SymExpr::binop(BinOpKind::DivCeil, c(2), e); }), kDeep);
  // Continuing the outermost chain nests no deeper, on either side.
  EXPECT_EQ(SymExpr::binop(BinOpKind::Add, e, c(2)).depth(), kMaxDepth);
  EXPECT_EQ(SymExpr::binop(BinOpKind::Add, c(2), e).depth(), kMaxDepth);

  // A chain of one operator is one level, however long; past 65536 operands
  // it is too large.
  const SymExpr flat = SymExpr::from_operands(BinOpKind::Add, std::vector<SymExpr>(10000, v("x")));
  EXPECT_EQ(flat.depth(), 1u);
  // Depth and height part here: 10000 operands need 9999 two-operand nodes, but they all belong to
  // one sum.
  EXPECT_EQ(flat.height(), 9999u);
  EXPECT_EQ(SymExpr::binop(BinOpKind::Mul, flat, c(2)).depth(), 2u);
  // One operand more than the limit of 65536 is enough to abort.
  EXPECT_EQ(panic_message([&] { (void)SymExpr::from_operands(BinOpKind::Add, std::vector<SymExpr>(65537, v("x"))); }),
            "symbolic expression too large: more than 65536 terms");
  // Expanding a product whose terms would not fit aborts before building them.
  SymExpr sum = SymExpr::from_operands(BinOpKind::Add, std::vector<SymExpr>(300, v("y")));
  // 300 terms on each side would give 300 * 300 = 90000 products, although each sum on its own is
  // far below the limit.
  EXPECT_EQ(panic_message([&] { (void)SymExpr::multiply_sums(sum, sum); }),
            "symbolic expression too large: more than 65536 terms");
}

// Sums a_i + b_i of distinct variables, from index `first` on.
std::vector<SymExpr> distinct_sums(std::size_t n, std::size_t first = 0) {
  // No two sums share a variable, so nothing merges when they are multiplied: n of them expand to
  // 2^n distinct terms.
  std::vector<SymExpr> out;
  for (std::size_t i = first; i < first + n; ++i) out.push_back(raw_add(v(fmt::format("a{}", i)), v(fmt::format("b{}", i))));
  return out;
}

// `levels` ceiling divisions by 2, each of the one below, over `inner`.
SymExpr nested_div_ceil(std::uint32_t levels, SymExpr inner) {
  // Ceiling divisions do not chain, so each round adds one to the depth as well as to the height.
  for (std::uint32_t i = 0; i < levels; ++i) inner = raw_div_ceil(std::move(inner), c(2));
  return inner;
}

// The list is taken by value, so the caller's own list is not changed by the added item.
std::vector<SymExpr> with(std::vector<SymExpr> items, SymExpr more) {
  items.push_back(std::move(more));
  return items;
}

// Compares the two ways of folding on the same input: the try form must return the very message
// with which the plain form aborts, and where one succeeds the other must give an equal
// expression.
TEST(SymExpr, FoldsTooLargeToSimplifyFailAsTheyAbort) {
  constexpr const char* kTerms = "symbolic expression too large: more than 65536 terms";
  constexpr const char* kDeep = "symbolic expression nested deeper than 1024 levels";
  SymExpr x_power = v("x");  // x^600, written as a chain
  // The right operand is moved in, so the growing chain is not copied in each of the 599 rounds.
  for (int i = 1; i < 600; ++i) x_power = raw_mul(v("x"), std::move(x_power));
  std::vector<SymExpr> names;
  for (std::size_t i = 0; i < 65536; ++i) names.push_back(v(fmt::format("s{}", i)));
  std::vector<SymExpr> five_hundred(names.begin(), names.begin() + 500);

  struct FoldCase {
    const char* what;
    BinOpKind kind;
    std::vector<SymExpr> items;
    const char* failure;  // none: the fold fits
  };
  // Eighteen sums would expand to 2^18 = 262144 terms and fail, while eleven give 2048 and fit.
  // What counts is the number of terms and not their factors: 500 terms of degree 601 pass. The
  // 1024 nested divisions are at the depth bound by themselves, so the sum around them is one
  // level too many. A constant ceiling division folds to 2 first and does not stand in the way.
  const std::vector<FoldCase> cases = {
      {"eight sums", BinOpKind::Mul, distinct_sums(8), nullptr},
      {"eighteen sums: 2^18 terms", BinOpKind::Mul, distinct_sums(18), kTerms},
      {"eleven sums: a chain of 2048 terms", BinOpKind::Mul, distinct_sums(11), nullptr},
      {"a monomial of 1025 factors", BinOpKind::Mul, std::vector<SymExpr>(1025, v("a")), nullptr},
      {"500 terms of degree 601", BinOpKind::Mul,
       {x_power, SymExpr::from_operands(BinOpKind::Add, five_hundred)}, nullptr},
      {"10000 names", BinOpKind::Add, std::vector<SymExpr>(names.begin(), names.begin() + 10000), nullptr},
      {"65536 names", BinOpKind::Add, names, kTerms},
      {"a ceiling division nested 1024 deep", BinOpKind::Add, {nested_div_ceil(kMaxDepth, v("n")), v("m")}, kDeep},
      {"a constant ceiling division", BinOpKind::Mul, {raw_div_ceil(c(4), c(2)), c(3)}, nullptr},
      {"a ceiling division beside eight sums", BinOpKind::Mul,
       with(distinct_sums(8), raw_div_ceil(v("n"), c(2))), nullptr},
      {"a ceiling division beside eleven sums", BinOpKind::Mul,
       with(distinct_sums(11), raw_div_ceil(v("n"), c(2))), nullptr},
      {"a ceiling division among 1025 items", BinOpKind::Mul,
       with(std::vector<SymExpr>(1024, v("a")), raw_div_ceil(v("n"), c(2))), nullptr},
  };
  for (const FoldCase& k : cases) {
    SCOPED_TRACE(k.what);
    // The return type is spelled out so that the item is passed on by reference; a plain lambda
    // would return a copy of it.
    const auto same = [](const SymExpr& e) -> const SymExpr& { return e; };
    auto tried = SymExpr::try_fold_binop_by(k.kind, k.items, same);
    // panic_message gives "<no abort>" when the call finishes, which is what the successful rows
    // compare with.
    const std::string aborted = panic_message([&] { (void)SymExpr::fold_binop(k.kind, k.items); });
    if (k.failure != nullptr) {
      ASSERT_FALSE(tried.has_value());
      EXPECT_EQ(tried.error().message(), k.failure);
      EXPECT_EQ(aborted, k.failure);
    } else {
      ASSERT_TRUE(tried.has_value()) << tried.error().message();
      EXPECT_EQ(aborted, "<no abort>");
      EXPECT_EQ(*tried, SymExpr::fold_binop(k.kind, k.items));
    }
  }
}

TEST(SymExpr, DeepestAndLongestExpressionsFitASmallStack) {
  // A sum of 20000 distinct variables: a chain 20000 nodes tall, one level
  // deep; 1023 ceiling divisions over a sum, the deepest nesting there is; and the
  // sum under 1023 ceiling divisions.
  std::vector<SymExpr> names;
  for (std::uint32_t i = 0; i < 20000; ++i) names.push_back(v(fmt::format("s{}", i)));
  const SymExpr chain = SymExpr::from_operands(BinOpKind::Add, names);
  // One level is left for the sum at the bottom, so 1023 divisions plus that sum reach exactly
  // 1024.
  const SymExpr deep = nested_div_ceil(kMaxDepth - 1, raw_add(v("s0"), v("s1")));
  // Deep and tall at once: 1023 divisions above a chain of 19999 nodes.
  const SymExpr both = nested_div_ceil(kMaxDepth - 1, chain);
  ASSERT_EQ(chain.depth(), 1u);
  ASSERT_EQ(deep.depth(), kMaxDepth);
  ASSERT_EQ(both.depth(), kMaxDepth);
  bool done = false;
  // Sanitizer builds make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kStack = std::size_t{16} << 20;
#else
  // 2 MiB shared among 20000 nodes is about 104 bytes each, too little for one ordinary call frame
  // per node, so walking the chain by plain recursion would overflow.
  constexpr std::size_t kStack = std::size_t{2} << 20;
#endif
  // Capturing by reference is fine because run_with_stack joins the thread before it returns.
  run_with_stack(kStack, [&] {
    for (const SymExpr* e : {&chain, &deep, &both}) {
      SymExpr copy = *e;
      EXPECT_EQ(copy, *e);
      EXPECT_EQ(SymExpr::cmp(copy, *e), std::strong_ordering::equal);
      EXPECT_FALSE(text(copy).empty());
      EXPECT_FALSE(base::debug_string(copy).empty());
      EXPECT_FALSE(base::to_json(copy).empty());
      // The deep tree has just s0 and s1 at its bottom; the other two contain the full list of
      // names.
      EXPECT_EQ(copy.variables().size(), e == &deep ? 2u : names.size());
      // Replacing the copy destroys the tall tree here, on the small stack, so the destructor is
      // put to the test as well.
      copy = SymExpr();
    }
    // The inputs are already folded, expanded and sorted, so each operation must return an equal
    // tree. This proves that it went through the whole tree without changing it. The combined tree
    // is left out of these checks.
    for (const SymExpr* e : {&chain, &deep}) {
      EXPECT_EQ(e->simplified(), *e);
      EXPECT_EQ(e->expand(), *e);
      SymExpr folded = *e;
      folded.fold_constants();
      EXPECT_EQ(folded, *e);
      SymExpr sorted = *e;
      sorted.sort_terms();
      EXPECT_EQ(sorted, *e);
    }
    // Replacing s0 by 1 keeps the number of operands: the constant takes the place of the
    // variable, and there is no other constant to merge with.
    EXPECT_EQ(chain.substitute({{"s0", 1}}).height(), chain.height());
    EXPECT_EQ(deep.substitute({{"s0", 1}}).depth(), kMaxDepth);
    // Substituting node by node into a tree taller than the bound would take
    // time quadratic in its height.
    EXPECT_EQ(panic_message([&] { (void)both.substitute({{"s0", 1}}); }),
              "symbolic expression nested deeper than 1024 levels");
    // Set as the last step, so the check after the join also notices when the thread was not
    // started or its body did not reach the end.
    done = true;
  });
  EXPECT_TRUE(done);
}

// The written forms of a node are those of its parts, at any nesting.
TEST(SymExpr, AMovedFromTallExpressionHoldsNoNode) {
  // Building a tall node moves a temporary node into its box; the temporary's
  // operands are then moved-from expressions, which its destructor asks for
  // their height. They answer without touching the empty box.
  SymExpr tall = SymExpr::from_operands(BinOpKind::Add, std::vector<SymExpr>(1000, v("x")));
  ASSERT_EQ(tall.height(), 999u);
  // tall is passed as an lvalue and so is copied, which keeps it whole for the move below.
  const SymExpr taller = SymExpr::binop(BinOpKind::Mul, tall, v("y"));
  EXPECT_EQ(taller.height(), 1000u);
  SymExpr moved = std::move(tall);
  EXPECT_EQ(moved.height(), 999u);
  // The type still says that this is a node, but there is nothing behind it, so the accessor must
  // return null and both measures 0.
  EXPECT_EQ(tall.as_binop(), nullptr);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(tall.height(), 0u);
  EXPECT_EQ(tall.depth(), 0u);
}

TEST(SymExpr, NodeFormsNest) {
  // The raw product keeps s0 before 2, against the canonical order, so the outputs below show the
  // tree as it was built.
  const SymExpr e = raw_add(c(1), raw_mul(v("s0"), c(2)));
  EXPECT_EQ(base::to_json(e),
            R"({"BinOp":{"inner":{"op":"Add","args":[{"Const":1},{"BinOp":{"inner":{"op":"Mul","args":[{"Var":"s0"},{"Const":2}]}}}]}}})");
  EXPECT_EQ(base::debug_string(e),
            "BinOp { inner: BinOp { op: Add, args: [Const(1), BinOp { inner: BinOp { op: Mul, args: [Var(\"s0\"), "
            "Const(2)] } }] } }");
  // The alternate debug form puts each item on its own line, indents by four spaces and ends each
  // item with a comma, even the last one in a list.
  EXPECT_EQ(base::debug_string_alt(raw_add(c(1), v("s0"))),
            "BinOp {\n"
            "    inner: BinOp {\n"
            "        op: Add,\n"
            "        args: [\n"
            "            Const(\n"
            "                1,\n"
            "            ),\n"
            "            Var(\n"
            "                \"s0\",\n"
            "            ),\n"
            "        ],\n"
            "    },\n"
            "}");
  EXPECT_EQ(text(e), "(1 + (s0 * 2))");
}

}  // namespace
}  // namespace npu::symbolic
