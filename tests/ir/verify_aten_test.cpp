/*
 * Runs verify_aten on a table of small operators over one shared tensor map and compares the exact
 * error text. The map holds float32 tensors with constant sizes under indices 0 to 9 and tensors
 * with symbolic sizes under 20 to 23, so a case picks its shapes by number. A case with an empty
 * error must pass; any other case must fail with that message. Since the map is built once and
 * shared, changing one tensor can change the outcome of several cases.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/element/element_type.hpp"
#include "npu/ir/verify_aten.hpp"
#include "npu/symbolic/sym_expr.hpp"

namespace npu::ir {
namespace {

using element::ElementKind;
using element::ElementType;
using tensor::TensorIndex;
using tensor::TensorLike;

// The element type is fixed to Float32, so cases built from these tensors differ in their shapes
// alone.
TensorLike fixed(std::vector<std::uint64_t> sizes) {
  return TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{std::move(sizes)}),
                                ElementType::plain(ElementKind::Float32));
}

// Inputs and outputs are the operator's own lists. Tensors held in a field of the inner operator,
// such as those of Cat or the bias of a convolution, are not added here.
kinds::Aten aten(std::vector<std::uint64_t> in, std::vector<std::uint64_t> out, aten::AtenOperator inner) {
  kinds::Aten op{{}, {}, std::move(inner)};
  for (auto i : in) op.inputs.push_back(TensorIndex{i});
  for (auto o : out) op.outputs.push_back(TensorIndex{o});
  return op;
}

struct Case {
  std::string what;
  kinds::Aten op;
  std::string error;  // empty: passes
};

TEST(VerifyAten, ComparesTheRuleWithTheOutputs) {
  tensor::TensorMap map;
  // A tensor's index is its position in this list, so inserting an entry in the middle would shift
  // the numbers used by the cases. Indices 10 to 19 stay free, which is why 15 and 16 can stand
  // for missing tensors.
  const std::vector<std::vector<std::uint64_t>> sizes = {
      {2, 3}, {3, 2}, {1, 3, 32, 32}, {8, 3, 3, 3}, {8}, {1, 8, 16, 16}, {2}, {4, 3}, {6, 3}, {2, 4}};
  for (std::size_t i = 0; i < sizes.size(); ++i) map.insert(TensorIndex{i}, fixed(sizes[i]));
  // Tensor 20 is [s0, 3]. Its variable is built apart from the s0 below, and the cat case passes
  // only if the two compare equal by name.
  map.insert(TensorIndex{20}, TensorLike::from_shape(shape::Shape(shape::DynamicUnlabeledShape{
                                                        {symbolic::SymExpr::var("s0"), symbolic::SymExpr::constant(3)}}),
                                                    ElementType::plain(ElementKind::Float32)));
  const auto dynamic = [](std::vector<symbolic::SymExpr> sizes) {
    return TensorLike::from_shape(shape::Shape(shape::DynamicUnlabeledShape{std::move(sizes)}),
                                  ElementType::plain(ElementKind::Float32));
  };
  const auto s0 = symbolic::SymExpr::var("s0");
  const auto s1 = symbolic::SymExpr::var("s1");
  map.insert(TensorIndex{21}, dynamic({s0}));
  map.insert(TensorIndex{22}, dynamic({s1, symbolic::SymExpr::constant(3)}));
  // This is the shape of tensors 20 and 22 joined along dimension 0: s0 + s1 rows of 3. The
  // operands are added in the order of the Cat's tensor list.
  map.insert(TensorIndex{23}, dynamic({symbolic::SymExpr::add(s0, s1), symbolic::SymExpr::constant(3)}));
  // Tensor 4, of size 8, is the bias. Stride 2, padding 1 and dilation 1 take the 32 x 32 input
  // with a 3 x 3 kernel to (32 + 2 - 2 - 1) / 2 + 1 = 16, rounding the division down, which
  // matches tensor 5.
  const aten::ops::Convolution conv{TensorIndex{4}, {2}, {1}, {1}, false, {}, 1};
  // The messages print the expected shapes before the actual ones. Cat joins 2 and 4 rows into the
  // 6 of tensor 8, and MaxDim over dimension 1 of [2, 3] gives two lists of [2], so one output is
  // too few.
  const Case cases[] = {
      {"relu", aten({0}, {0}, aten::ops::Relu{}), ""},
      {"relu, transposed output", aten({0}, {1}, aten::ops::Relu{}),
       "Aten Relu's expected output shapes([[2, 3]]) should be equal to actual output shapes([[3, 2]])"},
      {"relu, two outputs", aten({0}, {0, 0}, aten::ops::Relu{}),
       "Aten Relu's expected output shapes([[2, 3]]) should be equal to actual output shapes([[2, 3], [2, 3]])"},
      // Cat reads its tensors from the field; the operator has no inputs.
      {"cat", aten({}, {8}, aten::ops::Cat{{TensorIndex{0}, TensorIndex{7}}, 0}), ""},
      // The bias is a field operand, not an input of the rule.
      {"biased convolution", aten({2, 3}, {5}, conv), ""},
      {"max.dim", aten({0}, {6, 6}, aten::ops::MaxDim{1, false}), ""},
      {"max.dim, one output", aten({0}, {6}, aten::ops::MaxDim{1, false}),
       "Aten MaxDim { dim: 1, keepdim: false }'s expected output shapes([[2], [2]]) should be equal to actual "
       "output shapes([[2]])"},
      {"rule error", aten({0, 0}, {9}, aten::ops::Mm{}), "lhs_shape[1] (3) != rhs_shape[0] (2)"},
      {"missing input", aten({15}, {0}, aten::ops::Relu{}), "no tensor exists for 15"},
      {"missing output", aten({0}, {16}, aten::ops::Relu{}), "no tensor exists for 16"},
      {"expand copy", aten({6}, {9}, aten::ops::ExpandCopy{{2, 5}, false}),
       "Invalid ExpandCopy sizes at axis 0: input 2, operation 5, output 4: s_axis (5) != o_axis as i64 (4)"},
      {"expand copy passes", aten({0}, {0}, aten::ops::ExpandCopy{{-1, 3}, false}), ""},
      // A dynamic tensor anywhere sends the operator to the rules over
      // symbolic sizes, compared with the outputs' symbolic sizes.
      {"dynamic relu", aten({20}, {20}, aten::ops::Relu{}), ""},
      {"dynamic input", aten({20}, {0}, aten::ops::Relu{}),
       "Aten Relu's expected output shapes([[Var(\"s0\"), Const(3)]]) should be equal to actual output "
       "shapes([[Const(2), Const(3)]])"},
      {"dynamic output", aten({0}, {20}, aten::ops::Relu{}),
       "Aten Relu's expected output shapes([[Const(2), Const(3)]]) should be equal to actual output "
       "shapes([[Var(\"s0\"), Const(3)]])"},
      {"dynamic add, output one size short", aten({20, 20}, {21}, aten::ops::AddTensor{aten::AtenScalar::integer(1)}),
       "Aten AddTensor { alpha: Int(1) }'s expected output shapes([[Var(\"s0\"), Const(3)]]) should be equal to "
       "actual output shapes([[Var(\"s0\")]])"},
      // Only the field tensors are dynamic: the symbolic rule still decides.
      {"cat of dynamic field tensors", aten({}, {23}, aten::ops::Cat{{TensorIndex{20}, TensorIndex{22}}, 0}), ""},
      {"cat of dynamic field tensors, wrong sum", aten({}, {20}, aten::ops::Cat{{TensorIndex{20}, TensorIndex{22}}, 0}),
       "Aten Cat { tensors: [TensorIndex(20), TensorIndex(22)], dim: 0 }'s expected output shapes([[BinOp { inner: "
       "BinOp { op: Add, args: [Var(\"s0\"), Var(\"s1\")] } }, Const(3)]]) should be equal to actual output "
       "shapes([[Var(\"s0\"), Const(3)]])"},
      // The output count bounds the lists a size asks for.
      {"unbind", aten({0}, {6}, aten::ops::UnbindCopyInt{1}),
       "UnbindCopyInt gives 3 outputs, more than the operator's 1"},
  };
  for (const auto& c : cases) {
    const auto got = verify_aten(c.op, map);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    } else {
      // ASSERT leaves the test when a case passes unexpectedly, because the next line reads the
      // error, which exists only on failure. The remaining cases are then not run.
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace npu::ir
