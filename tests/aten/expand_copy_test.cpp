/*
 * Runs verify_expand_copy over a table in which a row holds an operator, its input and output
 * types, and the exact error text, an empty text meaning success. The fixed and dynamic builders
 * make types from plain numbers or from symbolic sizes, and the loop at the end hands them to the
 * verifier by pointer. Static and symbolic inputs both appear, so the axis rules are exercised on
 * either kind. Messages are compared in full, so rewording one in the verifier means updating its
 * row here.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"

#include "npu/aten/aten_ops.hpp"
#include "npu/aten/shape_rules.hpp"
#include "npu/base/debug.hpp"
#include "npu/element/element_type.hpp"

namespace npu::aten {
namespace {

using element::ElementKind;
using element::ElementType;
using symbolic::SymExpr;
using tensor::TensorLike;

// The kind parameter lets a row vary the element type alone: Float32 in and Bfloat16 out, with
// equal sizes, isolates the element type check.
TensorLike fixed(std::vector<std::uint64_t> sizes, ElementKind kind = ElementKind::Float32) {
  return TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{std::move(sizes)}), ElementType::plain(kind));
}
// The sizes may still be constants. dynamic({c(3)}) and fixed({3}) describe the same extent but
// are different shape kinds, and the verifier rejects the first as the output of a static input.
TensorLike dynamic(std::vector<SymExpr> sizes) {
  return TensorLike::from_shape(shape::Shape(shape::DynamicUnlabeledShape{std::move(sizes)}),
                                ElementType::plain(ElementKind::Float32));
}
using testing::c;
// Builds a new expression per call, so the rows rely on two expressions with the same name
// comparing equal.
SymExpr s0() { return SymExpr::var("s0"); }

struct ExpandCase {
  AtenOperator op;
  std::vector<TensorLike> inputs;
  std::vector<TensorLike> outputs;
  std::string error;  // empty: passes
};

TEST(AtenExpandCopy, Checks) {
  // Sizes line up with the input from the last axis backwards. Expanding {3, 1} with {2, -1, 4}
  // adds a leading 2, keeps the 3 because of the -1, and stretches the 1 to 4, giving {2, 3, 4}.
  const auto expand = [](std::vector<std::int64_t> size) { return ops::ExpandCopy{std::move(size), false}; };
  // The Relu row passes with no inputs and two outputs, since operators other than ExpandCopy are
  // not judged. The rows with 2^63 use the smallest size that does not fit a signed 64-bit
  // integer.
  const ExpandCase cases[] = {
      {ops::Relu{}, {}, {fixed({1}), fixed({2})}, ""},
      {expand({2, -1, 4}), {fixed({3, 1})}, {fixed({2, 3, 4})}, ""},
      {expand({2, -1, 4}), {fixed({3, 1})}, {fixed({2, 3, 5})},
       "Invalid ExpandCopy sizes at axis 1: input 1, operation 4, output 5: s_axis (4) != o_axis as i64 (5)"},
      {expand({2, 2, 4}), {fixed({3, 1})}, {fixed({2, 2, 4})},
       "Invalid ExpandCopy sizes at axis 0: input 3, operation 2, output 2"},
      {expand({-1, 3}), {fixed({3})}, {fixed({1, 3})},
       "Invalid ExpandCopy sizes at new axis: operation -1, output Const(1): *s_axis (-1) != "
       "isize::try_from(o_axis)? as i64 (1)"},
      {expand({-1}), {fixed({0})}, {fixed({0})}, "Invalid ExpandCopy sizes at axis 0: input 0, operation -1, output 0"},
      {expand({-2}), {fixed({3})}, {fixed({3})}, "Invalid ExpandCopy sizes at axis 0: input 3, operation -2, output 3"},
      {expand({-1, 3}), {fixed({3})}, {fixed({std::uint64_t{1} << 63, 3})},
       "out of range integral type conversion attempted"},
      {expand({5, 3}), {dynamic({s0()})}, {fixed({5, std::uint64_t{1} << 63})},
       "out of range integral type conversion attempted"},
      {expand({-1}), {fixed({3})}, {fixed({4})},
       "Invalid ExpandCopy sizes at axis 0: input 3, operation -1, output 4: i_axis (3) != o_axis (4)"},
      {expand({3}), {fixed({2, 3})}, {fixed({3})}, "ExpandCopy should not decrease the dimension"},
      {expand({2, 3}), {fixed({3})}, {fixed({1, 2, 3})},
       "ExpandCopy size and output should have the same dimensions: size_dim (2) != output_dim (3)"},
      {expand({3}), {fixed({3})}, {fixed({3}, ElementKind::Bfloat16)},
       "ExpandCopy should preserve element type: &input.element_type (Float32) != &output.element_type (Bfloat16)"},
      {expand({3}), {fixed({3}), fixed({3})}, {}, "ExpandCopy should have 1 input"},
      {expand({3}), {fixed({3})}, {}, "ExpandCopy should have 1 output"},
      {expand({3}), {fixed({3})}, {dynamic({c(3)})},
       "ExpandCopy with a static input needs a static output, not DynamicUnlabeledShape"},
      // Read symbolically.
      {expand({2, -1, 4}), {dynamic({s0(), c(1)})}, {dynamic({c(2), s0(), c(4)})}, ""},
      {expand({2, -1}), {dynamic({s0()})}, {dynamic({s0(), s0()})}, "SymExpr is not a constant"},
      {expand({-1}), {dynamic({s0()})}, {dynamic({SymExpr::var("s1")})},
       "Invalid ExpandCopy sizes at axis 0: input s0, operation -1, output s1: i_axis (Var(\"s0\")) != o_axis "
       "(Var(\"s1\"))"},
      {expand({4}), {dynamic({s0()})}, {dynamic({s0()})}, "SymExpr is not a constant"},
      {expand({4}), {dynamic({s0()})}, {dynamic({c(5)})},
       "Invalid ExpandCopy sizes at axis 0: input s0, operation 4, output 5: s_axis (4) != "
       "isize::try_from(o_axis)? as i64 (5)"},
      {expand({4}), {dynamic({s0()})}, {dynamic({c(4)})}, "Invalid ExpandCopy sizes at axis 0: input s0, operation 4, output 4"},
      {expand({4}), {dynamic({c(1)})}, {dynamic({c(4)})}, ""},
      {expand({-1}), {dynamic({c(0)})}, {dynamic({c(0)})}, "Invalid ExpandCopy sizes at axis 0: input 0, operation -1, output 0"},
      {expand({4}), {dynamic({c(1)})}, {fixed({4})}, ""},
  };
  for (const auto& c : cases) {
    // These pointers refer to tensors owned by the row, which outlives the call.
    std::vector<const TensorLike*> in, out;
    for (const auto& t : c.inputs) in.push_back(&t);
    for (const auto& t : c.outputs) out.push_back(&t);
    const auto got = verify_expand_copy(c.op, in, out);
    // The Relu row has no inputs, so a default TensorLike takes the place of inputs[0] in the
    // label.
    const auto what = base::debug_string(c.op) + " " + base::debug_string(c.inputs.empty() ? TensorLike{} : c.inputs[0]);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed part only on failure, so error() is not touched when
      // there is a value.
      EXPECT_TRUE(got.has_value()) << what << ": " << got.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed
      // result. It also ends the test, so later rows do not run.
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().message(), c.error) << what;
    }
  }
}

}  // namespace
}  // namespace npu::aten
