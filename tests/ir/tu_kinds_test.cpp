// The tensor-unit pipeline and general DMA kinds: their tensor queries and
// verifier arms.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "npu/base/debug.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/verify.hpp"
#include "npu/tu_ops/dma.hpp"
#include "npu/tu_ops/testing/units.hpp"

namespace npu::ir::tu_kind_tests {
namespace {

using namespace testing;
using shape::BufferType;
using tu_ops::TensorUnit;

// A unit of one input, and one of four whose last two are auxiliary (the
// fetch and commit custom bases) after the tensor register file's source.
TensorUnit plain_unit() { return tu_ops::testing::fetch_and_commit(); }
TensorUnit four_input_unit() {
  // Each of the three settings adds one input to the plain unit's single one, which makes four.
  TensorUnit u = plain_unit();
  u.load_tensor_register_file = tu_ops::LoadTensorRegisterFile{};
  u.fetch_sequencer.custom_bases = std::vector<std::int64_t>{0};
  u.commit_unit.custom_bases = std::vector<std::int64_t>{0};
  return u;
}

kinds::LowLevelTuOps units_op(std::vector<TensorUnit> units, std::initializer_list<std::uint64_t> inputs) {
  // The inputs form one flat list that the units consume in order, each taking its own run. Output
  // 9 stays clear of the input ids used here.
  kinds::LowLevelTuOps v;
  v.inputs = Ts(inputs);
  v.output = T(9);
  *v.inner = std::move(units);
  return v;
}

template <class Kind>
base::Result<void> arm(const tensor::TensorMap& tensors, const Kind& v) {
  // Returns the whole result, unlike a plain message, so that tests can also look at the cause.
  const Operator o = op(v, "unit");
  return verify_arm(VerifyContext(tensors, o), v);
}

TEST(TuOpsKind, ArmAndScratchPads) {
  config::ScopedGlobalConfig chip(config::embedded_config(config::ChipId::Sarovind));
  const tensor::TensorMap none;
  // An empty list of units with no inputs is valid. The map is empty in all checks of this test,
  // so the accepted cases show that this arm needs no tensor entries.
  EXPECT_TRUE(arm(none, units_op({}, {})));
  EXPECT_TRUE(arm(none, units_op({plain_unit(), four_input_unit()}, {0, 1, 2, 3, 4})));

  // The first failure, under the debug form of the whole list.
  TensorUnit broken = plain_unit();
  // Doubling the last tail axis makes this unit fail its own verify. It stands second, after a
  // valid unit, so the arm has to go past the first to find it.
  broken.output_shape.tail_shape.inner.back().size *= 2;
  const kinds::LowLevelTuOps failing = units_op({plain_unit(), broken}, {0, 1});
  const auto r = arm(none, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), base::debug_string(*failing.inner));
  ASSERT_NE(r.error().cause(), nullptr);
  // The outer message only identifies the list; the reason is the unit's own error, passed on as
  // the cause.
  EXPECT_EQ(r.error().cause()->message(), broken.verify().error().message());

  // Units claiming more inputs than the operator has are the arm's report.
  const auto claimed = arm(none, units_op({plain_unit(), four_input_unit()}, {0, 1, 2, 3}));
  ASSERT_FALSE(claimed);
  // The plain unit takes 1 input and the other takes 4, so 5 are claimed against the 4 given.
  EXPECT_EQ(claimed.error().message(), "TensorUnits consume 5 inputs but LowLevelTuOps has 4");

  // Each unit's auxiliary inputs close its run.
  EXPECT_EQ(OperatorOption(units_op({plain_unit(), four_input_unit()}, {0, 1, 2, 3, 4})).runtime_scratchpads(),
            Ts({3, 4}));
  // With the order swapped, the four-input unit takes 0 to 3 and its last two are 2 and 3. Input 4
  // goes to the plain unit, which has no auxiliary inputs.
  EXPECT_EQ(OperatorOption(units_op({four_input_unit(), plain_unit()}, {0, 1, 2, 3, 4})).runtime_scratchpads(),
            Ts({2, 3}));
}

tensor::TensorLike bytes(std::uint64_t count) {
  // One byte per element, so count is also the size that appears in the arm's message.
  return tensor::TensorLike::from_shape(shape::Shape(shape::UnlabeledShape{{count}}),
                                        element::ElementType::plain(element::ElementKind::RawInt8));
}

kinds::DmaCommand dma_op(BufferType from, BufferType to, bool shared) {
  kinds::DmaCommand v;
  v.input = T(0);
  // Without a shared input, id 1 is left unused and the output keeps id 2.
  if (shared) v.shared_input = T(1);
  v.output = T(2);
  *v.inner = tu_ops::DmaCommand{{}, from, to};
  return v;
}

TEST(DmaCommandKind, QueriesAndArm) {
  config::ScopedGlobalConfig chip(config::embedded_config(config::ChipId::Sarovind));
  const OperatorOption with_shared(dma_op(BufferType::Dram, BufferType::Sram, true));
  const auto inputs = with_shared.try_input_tensor_set();
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->at(T(0)), BufferType::Dram);
  // The shared input is reported in the destination's buffer type, not in the source's.
  EXPECT_EQ(inputs->at(T(1)), BufferType::Sram);
  const auto outputs = with_shared.try_output_tensor_set();
  ASSERT_TRUE(outputs);
  EXPECT_EQ(outputs->at(T(2)), BufferType::Sram);

  // Tensor 1 is left out for now. The alias queries work without it, and the first arm check below
  // relies on its absence.
  tensor::TensorMap tensors;
  tensors.insert(T(0), bytes(64));
  tensors.insert(T(2), bytes(64));
  const auto aliased = with_shared.aliased_inputs(tensors, BufferType::Sram);
  ASSERT_EQ(aliased.size(), 1U);
  EXPECT_EQ(aliased.at(T(1)), 0);
  // The alias exists only for the destination's buffer type, and only when there is a shared
  // input.
  EXPECT_TRUE(with_shared.aliased_inputs(tensors, BufferType::Dram).empty());
  EXPECT_TRUE(OperatorOption(dma_op(BufferType::Dram, BufferType::Sram, false)).aliased_inputs(tensors, BufferType::Sram).empty());

  const auto missing = arm(tensors, dma_op(BufferType::Dram, BufferType::Sram, true));
  ASSERT_FALSE(missing);
  // Calling rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(missing.error().message().rfind("no tensor exists for ", 0), 0U) << missing.error().message();
  tensors.insert(T(1), bytes(64));
  EXPECT_TRUE(arm(tensors, dma_op(BufferType::Dram, BufferType::Sram, true)));
  // Replaces the 64-byte entry, because the shared input must have the same size as the output.
  tensors.insert(T(1), bytes(32));
  EXPECT_EQ(arm(tensors, dma_op(BufferType::Dram, BufferType::Sram, true)).error().message(),
            "shared_input_size (32) != output_size (64)");
}

}  // namespace
}  // namespace npu::ir::tu_kind_tests
