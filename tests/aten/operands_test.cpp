/*
 * Checks how an operator exposes the tensor indices stored in its fields. inputs() lists the
 * indices that are present, inputs_mut() gives writable pointers to the same ones in the same
 * order, and the optional selectors point at the optional fields themselves, whether filled or
 * not. Hand-written cases fix the order and the treatment of absent operands, and the shared
 * fixture then extends the checks to the whole variant set.
 */
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "npu/aten/aten_ops.hpp"
#include "npu/aten/testing/aten_ops_fixture.hpp"
#include "npu/base/debug.hpp"

namespace npu::aten {
namespace {

using base::debug_string;
using tensor::TensorIndex;
using OptTensors = std::vector<std::optional<TensorIndex>>;

// Copies the indices out of the pointers, which refer to fields inside an operator, so lists can
// be compared by value and kept after the operator changes.
std::vector<std::uint64_t> values(const std::vector<const TensorIndex*>& refs) {
  std::vector<std::uint64_t> out;
  for (const auto* r : refs) out.push_back(r->value);
  return out;
}

// Absent operands are skipped, and repeated ones are kept in field order: Cat of 3, 3, 5 lists all
// three, and an index list of None, 7, None, 2 gives 7, 2.
TEST(AtenOperands, Inputs) {
  const auto t = [](std::uint64_t v) { return TensorIndex{v}; };
  struct Case {
    AtenOperator op;
    std::vector<std::uint64_t> inputs;
  };
  const Case cases[] = {
      {ops::Cat{{t(3), t(3), t(5)}, 0}, {3, 3, 5}},
      {ops::Cat{{}, 1}, {}},
      {ops::NativeLayerNorm{{4}, std::nullopt, t(9), 1e-5}, {9}},
      {ops::NativeLayerNorm{{4}, t(8), t(9), 1e-5}, {8, 9}},
      {ops::NativeGroupNorm{t(1), t(2), 1, 2, 3, 4, 1e-5}, {1, 2}},
      {ops::NativeBatchNormLegitNoTraining{t(6), std::nullopt, 0.1, 1e-5}, {6}},
      {ops::ClampTensor{t(4), std::nullopt}, {4}},
      {ops::Clamp{AtenScalar::integer(0), AtenScalar::integer(6)}, {}},
      {ops::Convolution{.bias = std::nullopt}, {}},
      {ops::Convolution{.bias = t(2)}, {2}},
      {ops::EmbeddingBag{.per_sample_weights = t(7)}, {7}},
      {ops::IndexTensor{OptTensors{std::nullopt, t(7), std::nullopt, t(2)}}, {7, 2}},
      {ops::IndexTensor{std::nullopt}, {}},
      {ops::IndexPut{OptTensors{t(1), t(1)}, true}, {1, 1}},
      {ops::Relu{}, {}},
      {AtenOperator(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values(c.op.inputs()), c.inputs) << debug_string(c.op);
    // inputs_mut() needs an operator it may modify, and the table is const.
    AtenOperator copy = c.op;
    EXPECT_EQ(copy.inputs_mut().size(), c.inputs.size()) << debug_string(c.op);
  }
}

// A selector counts even when its field is empty, which is the difference from inputs(): a
// Convolution without bias has no inputs but one optional argument.
TEST(AtenOperands, OptionalTensorSelectors) {
  AtenOperator conv = ops::Convolution{.bias = std::nullopt};
  auto args = conv.optional_tensor_args();
  ASSERT_EQ(args.size(), 1u);
  // The first dereference reaches the optional; the check then asks whether it holds a value.
  EXPECT_FALSE(*args[0]);
  EXPECT_TRUE(AtenOperator(ops::Cat{}).optional_tensor_args().empty());
  EXPECT_TRUE(AtenOperator(ops::Cat{}).optional_tensor_list_args().empty());
  AtenOperator layer = ops::NativeLayerNorm{{4}, TensorIndex{8}, std::nullopt, 1e-5};
  args = layer.optional_tensor_args();
  // Weight comes before bias, so the filled slot is first and the empty one second.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(*args[0], TensorIndex{8});
  EXPECT_FALSE(*args[1]);
  AtenOperator put = ops::IndexPut{std::nullopt, false};
  auto lists = put.optional_tensor_list_args();
  // One selector covers the whole list, and here the list itself is absent, as opposed to present
  // with empty entries.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_FALSE(*lists[0]);
  EXPECT_TRUE(put.optional_tensor_args().empty());

  // Over the whole set: two selectors for ClampTensor and the five
  // normalisation variants, one for Convolution and EmbeddingBag; a list
  // selector for IndexTensor and IndexPut only.
  std::vector<std::pair<AtenVariant, std::size_t>> with_optionals, with_lists;
  // The fixture without optionals is used on purpose: the counts must come from the fields a
  // variant has, not from what they hold.
  for (const auto& op : aten_fixture(false)) {
    if (auto n = op.optional_tensor_args().size()) with_optionals.emplace_back(op.kind(), n);
    if (auto n = op.optional_tensor_list_args().size()) with_lists.emplace_back(op.kind(), n);
  }
  using V = AtenVariant;
  // The pairs follow the declaration order of the variants, because the fixture is walked in that
  // order.
  EXPECT_EQ(with_optionals, (std::vector<std::pair<V, std::size_t>>{
                                {V::ClampTensor, 2}, {V::Convolution, 1}, {V::EmbeddingBag, 1},
                                {V::NativeGroupNorm, 2}, {V::NativeLayerNorm, 2}, {V::NativeBatchNormLegit, 2},
                                {V::NativeBatchNormLegitNoTraining, 2}, {V::NativeBatchNormLegitNoStats, 2}}));
  EXPECT_EQ(with_lists, (std::vector<std::pair<V, std::size_t>>{{V::IndexTensor, 1}, {V::IndexPut, 1}}));
}

// Rewriting through inputs_mut changes exactly the listed fields: a later
// inputs() shows the new indices in the same order, and nothing else moved.
TEST(AtenOperands, InputsMutRewritesInPlace) {
  for (bool present : {true, false}) {
    for (const auto& original : aten_fixture(present)) {
      AtenOperator op = original;
      // These pointers reach into op, so op must stay alive and must not be assigned to while they
      // are in use.
      auto refs = op.inputs_mut();
      // Read from the untouched original, so the old indices are still at hand for the restore
      // below.
      const auto before = values(original.inputs());
      ASSERT_EQ(refs.size(), before.size());
      // Distinct values make a swapped order visible. The inequality check below also needs the
      // fixture not to use these same numbers already.
      for (std::size_t i = 0; i < refs.size(); ++i) refs[i]->value = 1000 + i;
      std::vector<std::uint64_t> expected;
      for (std::size_t i = 0; i < refs.size(); ++i) expected.push_back(1000 + i);
      EXPECT_EQ(values(op.inputs()), expected) << op.name();
      // A variant with no operands has nothing to rewrite and must still equal the original.
      EXPECT_EQ(op == original, refs.empty()) << op.name();
      // Writing the old indices back restores the value exactly.
      for (std::size_t i = 0; i < refs.size(); ++i) refs[i]->value = before[i];
      EXPECT_TRUE(op == original) << op.name();
    }
  }
  AtenOperator index = ops::IndexTensor{OptTensors{std::nullopt, TensorIndex{7}, std::nullopt, TensorIndex{2}}};
  // Only the filled entries are visited, so 7 and 2 become 17 and 12 while the None entries keep
  // their places.
  for (auto* r : index.inputs_mut()) r->value += 10;
  EXPECT_EQ(debug_string(index), "IndexTensor { indices: Some([None, Some(TensorIndex(17)), None, Some(TensorIndex(12))]) }");
}

TEST(AtenOperands, FixtureHoldsOperandsOnlyInTheOperandVariants) {
  std::size_t with_inputs = 0;
  for (const auto& op : aten_fixture(true)) with_inputs += !op.inputs().empty();
  // Cat, the eight variants with optional tensors and the two with optional lists make eleven.
  EXPECT_EQ(with_inputs, 11u);
  std::size_t absent_inputs = 0;
  for (const auto& op : aten_fixture(false)) absent_inputs += !op.inputs().empty();
  EXPECT_EQ(absent_inputs, 1u);  // Cat's list is not optional
}

}  // namespace
}  // namespace npu::aten
