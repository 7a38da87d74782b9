/*
 * Checks expected_sym_output_shapes, where sizes are symbolic expressions that mix constants and
 * named variables. A table pairs operators and input sizes with the expected expressions or with
 * an error, given in full, by its start or by a piece of it. Two further tests cover what a table
 * cannot: a Cat with thousands of distinct variables, on both sides of the term limit, and a sweep
 * over the operator fixture. The sweep requires that bad inputs come back as an error value, and
 * it turns a base::Panic into a test failure.
 */
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "npu/aten/aten_ops.hpp"
#include "npu/aten/shape_rules.hpp"
#include "npu/aten/testing/aten_ops_fixture.hpp"
#include "npu/base/panic.hpp"
#include "npu/base/debug.hpp"
#include "npu/element/element_type.hpp"

// A named namespace: the test sources build in unity batches.
namespace npu::aten::sym_rules_test {

using base::debug_string;
using element::ElementKind;
using element::ElementType;
using symbolic::SymExpr;
using tensor::TensorIndex;
using tensor::TensorLike;
using tensor::TensorMap;
using testing::c;

// The expected error: the whole text, its start, or a piece of it.
struct Starts {
  // Used where the message goes on with a printed expression, so the row does not depend on how
  // that expression is written.
  std::string text;
};
struct Contains {
  // Used where the telling part sits in the middle of a longer message.
  std::string text;
};
using Expect = std::variant<std::vector<SymSizeList>, std::string, Starts, Contains>;

// The shape is dynamic even when all its sizes are constants, so rows made only of constants go
// through the symbolic rules as well.
TensorLike dynamic_tensor(SymSizeList sizes) {
  return TensorLike::from_shape(shape::Shape(shape::DynamicUnlabeledShape{std::move(sizes)}),
                                ElementType::plain(ElementKind::Float32));
}

// The rules do not assume that two variables are equal or that a variable is 1. So {s0} broadcasts
// with neither {s1} nor {c(2)}, while a constant 1 still stretches to s0.
const SymExpr s0 = SymExpr::var("s0");
const SymExpr s1 = SymExpr::var("s1");

// The inputs are tensors 0, 1, ...; the field tensors are 10, 11, ...
struct Case {
  // Names the row in failure output; the printed result is added where it helps.
  std::string what;
  AtenOperator op;
  std::vector<SymSizeList> inputs;
  // A plain string asks for the complete message, and Starts and Contains loosen that. A vector
  // asks for success and compares the expressions for equality.
  Expect expect;
  std::vector<SymSizeList> fields = {};
};

// As with the concrete rows, the offset keeps field tensors off the input indices while a row has
// at most ten inputs.
TensorIndex t(std::uint64_t v) { return TensorIndex{10 + v}; }

// Symbolic sizes succeed only where the result can be expressed. View {-1, 2} over {s0, 4} gives
// s0 * 4 / 2 = s0 * 2, but {-1, 3} fails because 4 * s0 has no exact third. A slice with step 1
// keeps s0, and with step 2 it is refused, whereas SymArangeStartStep returns a rounded-up
// division of s0 by 2.
TEST(SymShapeRules, CaseTable) {
  // Where a value decides the rank or the number of outputs, a variable cannot stand in for a
  // constant. Unbinding an axis of s0 is an error, while an axis of 2 gives two outputs.
  // SqueezeDim drops an axis only if it is the constant 1, so s0 stays. Constants are computed as
  // usual: a slice of 6 from 1 with step 2 gives 5 / 2 rounded up, which is 3.
  const std::vector<Case> cases = {
      {"broadcast", ops::AddTensor{AtenScalar::integer(1)}, {{s0, c(3)}, {c(1), c(3)}}, std::vector<SymSizeList>{{s0, c(3)}}},
      {"broadcast of two variables", ops::AddTensor{AtenScalar::integer(1)}, {{s0}, {s1}},
       "incompatible shapes: [Var(\"s0\")],  [Var(\"s1\")]"},
      {"broadcast against a constant", ops::MulTensor{}, {{s0}, {c(2)}}, "incompatible shapes: [Var(\"s0\")],  [Const(2)]"},
      {"where", ops::WhereSelf{}, {{c(2), c(1)}, {c(1), s0}, {c(1)}}, std::vector<SymSizeList>{{c(2), s0}}},
      {"view with -1", ops::View{{-1, 2}}, {{s0, c(4)}}, std::vector<SymSizeList>{{SymExpr::mul(s0, c(2)), c(2)}}},
      {"view, inexact -1", ops::View{{-1, 3}}, {{s0, c(4)}}, Starts{"Cannot exact_div "}},
      {"view of a symbolic volume to constants", ops::View{{8}}, {{s0, c(4)}},
       Contains{"size.iter().cloned().product::<i64>() as isize"}},
      {"sym view with two -1", ops::SymView{{c(-1), c(-1)}}, {{s0}}, "View size should have at most one value of -1"},
      {"sym view", ops::SymView{{c(-1), s1}}, {{SymExpr::mul(s0, s1)}}, std::vector<SymSizeList>{{s0, s1}}},
      {"slice over a variable, step 2", ops::SliceTensor{0, std::nullopt, std::nullopt, 2}, {{s0}}, Starts{"Cannot divide "}},
      {"slice over a variable, step 1", ops::SliceTensor{0, std::nullopt, std::nullopt, 1}, {{s0}},
       std::vector<SymSizeList>{{s0}}},
      {"slice over a constant", ops::SliceTensor{0, 1, std::nullopt, 2}, {{c(6)}}, std::vector<SymSizeList>{{c(3)}}},
      {"slice step 0 over a constant", ops::SliceTensor{0, std::nullopt, std::nullopt, 0}, {{c(5)}},
       "Slice step should not be 0"},
      {"slice step -1 over a variable", ops::SliceTensor{0, std::nullopt, std::nullopt, -1}, {{s0}},
       "out of range integral type conversion attempted"},
      {"sym slice step Const(0)", ops::SymSliceTensor{0, std::nullopt, std::nullopt, c(0)}, {{s0}},
       "Slice step should not be 0"},
      {"sym slice, symbolic step over a constant", ops::SymSliceTensor{0, std::nullopt, std::nullopt, s1}, {{c(4)}},
       "SymExpr is not a constant"},
      {"unbind over a variable", ops::UnbindCopyInt{0}, {{s0, c(3)}}, "SymExpr is not a constant"},
      {"unbind over a constant", ops::UnbindCopyInt{1}, {{s0, c(2)}}, std::vector<SymSizeList>{{s0}, {s0}}},
      {"permute keeps the rest", ops::Permute{{1}}, {{c(2), c(3)}}, std::vector<SymSizeList>{{c(3), c(3)}}},
      {"squeeze of a variable", ops::SqueezeDim{0}, {{s0, c(2)}}, std::vector<SymSizeList>{{s0, c(2)}}},
      {"squeeze of Const(1)", ops::SqueezeDim{0}, {{c(1), s0}}, std::vector<SymSizeList>{{s0}}},
      {"convolution", ops::Convolution{std::nullopt, {1}, {0}, {1}, false, {0}, 1}, {{c(1), c(3), c(8)}, {c(4), c(3), c(3)}},
       "not yet implemented"},
      {"index select has no rule", ops::IndexSelect{0}, {{s0}, {c(2)}}, "not yet implemented"},
      {"arange over a variable", ops::SymArangeStartStep{c(0), s0, c(2), {}}, {},
       std::vector<SymSizeList>{{SymExpr::div_ceil(s0, c(2))}}},
      {"arange to a variable", ops::SymArange{s0, {}}, {}, std::vector<SymSizeList>{{s0}}},
      {"arange with step Const(0)", ops::SymArangeStartStep{c(0), s0, c(0), {}}, {}, "arange step should not be 0"},
      {"full with a negative size", ops::Full{{2, -3}, AtenScalar::integer(0), {}}, {},
       "out of range integral type conversion attempted"},
      {"randperm of -1", ops::Randperm{-1, {}}, {}, "out of range integral type conversion attempted"},
      {"topk with a negative k", ops::Topk{-1, 0, true, true}, {{s0}}, "out of range integral type conversion attempted"},
      {"expand", ops::Expand{{2, -1, 4}, false}, {{s0, c(1)}}, std::vector<SymSizeList>{{c(2), s0, c(4)}}},
      {"expand to -2", ops::Expand{{-2}, false}, {{s0}}, "out of range integral type conversion attempted"},
      {"sym expand", ops::SymExpand{{s1, c(-1)}, false}, {{c(3)}}, std::vector<SymSizeList>{{s1, c(3)}}},
      {"mm", ops::Mm{}, {{s0, c(3)}, {c(4), c(5)}}, "lhs_shape[1] (Const(3)) != rhs_shape[0] (Const(4))"},
      {"copy", ops::Copy{false}, {{s0, c(3)}, {c(2), c(3)}},
       "incompatible shape: [Var(\"s0\"), Const(3)], [Const(2), Const(3)]"},
      {"argmax without dim", ops::Argmax{std::nullopt, true}, {{s0, c(3)}}, std::vector<SymSizeList>{{c(1), c(1)}}},
      {"cat", ops::Cat{{t(0), t(1)}, 0}, {}, std::vector<SymSizeList>{{SymExpr::add(s0, s1), c(3)}},
       {{s0, c(3)}, {s1, c(3)}}},
      {"cat of a missing tensor", ops::Cat{{t(0), t(5)}, 0}, {}, "no tensor exists for 15", {{s0, c(3)}}},
      {"index tensor", ops::IndexTensor{std::vector<std::optional<TensorIndex>>{std::nullopt, t(0)}}, {{c(5), s0, c(7)}},
       std::vector<SymSizeList>{{c(5), s1, c(7)}}, {{s1}}},
  };
  for (const auto& cs : cases) {
    // Built anew for each row, so the row that expects a missing tensor cannot find one left by
    // another row.
    TensorMap map;
    std::vector<TensorIndex> inputs;
    for (std::size_t i = 0; i < cs.inputs.size(); ++i) {
      map.insert(TensorIndex{i}, dynamic_tensor(cs.inputs[i]));
      inputs.push_back(TensorIndex{i});
    }
    for (std::size_t i = 0; i < cs.fields.size(); ++i) map.insert(t(i), dynamic_tensor(cs.fields[i]));
    const auto got = expected_sym_output_shapes(cs.op, inputs, map);
    if (const auto* sizes = std::get_if<std::vector<SymSizeList>>(&cs.expect)) {
      // The ASSERT protects the dereference below. It leaves the whole test, so the rows after a
      // wrong success or failure are not checked.
      ASSERT_TRUE(got.has_value()) << cs.what << ": " << got.error().message();
      EXPECT_EQ(*got, *sizes) << cs.what << ": " << debug_string(*got);
      // Ends the success case here, so everything below may rely on an expected error.
      continue;
    }
    ASSERT_FALSE(got.has_value()) << cs.what << ": " << debug_string(*got);
    const auto& message = got.error().message();
    if (const auto* text = std::get_if<std::string>(&cs.expect)) {
      EXPECT_EQ(message, *text) << cs.what;
    } else if (const auto* start = std::get_if<Starts>(&cs.expect)) {
      EXPECT_TRUE(message.starts_with(start->text)) << cs.what << ": " << message;
    } else {
      // Contains is the one alternative left after the three checks before it, so std::get cannot
      // throw here. A new alternative in Expect would need a branch above this one.
      EXPECT_NE(message.find(std::get<Contains>(cs.expect).text), std::string::npos) << cs.what << ": " << message;
    }
  }
}

// A sum the expressions cannot hold (more distinct variables than their depth
// bound) is a report of the rule, not an abort.
// A sum of distinct sizes is one nesting level however long: 10,000 tensors
// give their sum; past the simplifier's 65,536 terms the rule reports.
TEST(SymShapeRules, ACatBeyondTheSimplifierLimitsIsAReport) {
  // 65537 is one more than the 65,536 terms the simplifier accepts, so it is the smallest count
  // that must fail.
  for (std::uint64_t count : {std::uint64_t{10000}, std::uint64_t{65537}}) {
    // Adds the count to failure messages, which would otherwise look the same for both passes.
    SCOPED_TRACE(count);
    TensorMap map;
    ops::Cat cat{{}, 0};
    std::vector<SymExpr> sizes;
    for (std::uint64_t i = 0; i < count; ++i) {
      // Each size is a different variable, so no two terms can be merged and the sum really has as
      // many terms as there are tensors.
      sizes.push_back(SymExpr::var("s" + std::to_string(i)));
      map.insert(TensorIndex{i}, dynamic_tensor({sizes.back()}));
      // Cat reads its tensors from this field and not from the input list, which is why the call
      // below passes an empty list.
      cat.tensors.push_back(TensorIndex{i});
    }
    const auto got = expected_sym_output_shapes(AtenOperator(std::move(cat)), std::vector<TensorIndex>{}, map);
    if (count == 10000) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_EQ(got->size(), 1u);
      ASSERT_EQ((*got)[0].size(), 1u);
      // The expected sum is folded from the same variables in the same order, so the rule has to
      // arrive at an equal expression, whatever its internal form.
      EXPECT_EQ((*got)[0][0], SymExpr::fold_binop(symbolic::BinOpKind::Add, sizes));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "symbolic expression too large: more than 65536 terms");
    }
  }
}

// Every variant of the fixture, over dynamic and static inputs of any count:
// a report or sizes, never an abort; the 47 without a rule say so whatever
// their inputs (the generator counts them).
TEST(SymShapeRules, EveryVariantReportsAndNeverAborts) {
  TensorMap map;
  // The tensors mix a variable first axis with constant ones, so a rule meets both kinds of size
  // depending on the axis it works on.
  for (std::uint64_t k = 0; k < 20; ++k) map.insert(TensorIndex{k}, dynamic_tensor({s0, c(3), c(4), c(5)}));
  // Rank 0 as a first input exercises the checks for axes that do not exist.
  map.insert(TensorIndex{30}, dynamic_tensor({}));
  // Each call files the operator's name under one of these two sets, by whether its answer was
  // "not yet implemented". A success or any other error counts as having a rule.
  std::set<std::string> without_rule;
  std::set<std::string> with_rule;
  for (bool optionals : {true, false}) {
    for (const auto& op : aten_fixture(optionals)) {
      const std::string name(op.name());
      for (std::size_t count = 0; count <= 3; ++count) {
        for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{30}}) {
          std::vector<TensorIndex> inputs(count, TensorIndex{1});
          if (count) inputs[0] = TensorIndex{first};
          // Catching the panic inside the innermost loop ties the failure to one operator and
          // input count, and lets the sweep go on with the rest.
          try {
            // The last argument limits the number of outputs to 8. The constant axes here have at
            // most 5 entries, so unbinding one of them stays under it.
            const auto got = expected_sym_output_shapes(op, inputs, map, 8);
            (got || got.error().message() != "not yet implemented" ? with_rule : without_rule).insert(name);
          } catch (const base::Panic& p) {
            ADD_FAILURE() << name << " with " << count << " inputs aborted: " << p.message();
          }
        }
      }
    }
  }
  // A name in both sets means that the "not yet implemented" answer depended on the inputs, for
  // example because an arity check ran first.
  for (const auto& name : without_rule) EXPECT_FALSE(with_rule.contains(name)) << name;
  // Without this the loop above would pass on an empty set. Both operators have rules for concrete
  // sizes but none for symbolic ones, as the rows in the table show.
  EXPECT_TRUE(without_rule.contains("IndexSelect") && without_rule.contains("Convolution"));
}

}  // namespace npu::aten::sym_rules_test
