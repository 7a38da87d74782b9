/*
 * Runs checks over the operator list that operator_kinds_fixture builds, with optional fields
 * either present or absent. The first test pins the list's order and size, the second takes each
 * entry through JSON and back, and the third checks its debug and display text. Each test builds
 * its own lists while the fixture's chip configuration is held.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "npu/base/debug.hpp"
#include "npu/base/serial.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/testing/operator_kinds_fixture.hpp"
#include "npu/testing/serial.hpp"

namespace npu::ir {
namespace {

class EveryKind : public ::testing::Test {
 protected:
  config::ScopedGlobalConfig chip{config::embedded_config(config::ChipId::Sarovind)};
};

TEST_F(EveryKind, TheFixtureHoldsEachKindOnceInOrder) {
  const auto all = operator_kinds_fixture(true);
  // Fatal on mismatch, because the lookups below index the list by kind and a shorter list would
  // be read past its end.
  ASSERT_EQ(all.size(), kOperatorKindCount);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(all[i].kind()), i);
  // Present optionals are not the absent ones.
  const auto absent = operator_kinds_fixture(false);
  EXPECT_NE(all[static_cast<std::size_t>(OperatorKind::DmaCommandGather)],
            absent[static_cast<std::size_t>(OperatorKind::DmaCommandGather)]);
  const auto& spec = all[static_cast<std::size_t>(OperatorKind::SarovindCommandSpec)].get<kinds::SarovindCommandSpec>();
  EXPECT_EQ(spec.inner->kind(), OperatorKind::SarovindCommand);
}

TEST_F(EveryKind, EachReadsBackEqualAndRewritesTheSameText) {
  for (bool present : {true, false}) {
    for (const OperatorOption& option : operator_kinds_fixture(present)) {
      const Operator op{"op", option};
      const std::string text = base::to_json(op);
      auto back = npu::testing::read<Operator>(text);
      // Stops before the dereferences below; the error text is evaluated only on failure.
      ASSERT_TRUE(back.has_value()) << option.kind_name() << ": " << back.error().text() << "\n" << text;
      EXPECT_EQ(*back, op) << text;
      // Compares the text as well, since value equality alone would not show a changed spelling or
      // field order.
      EXPECT_EQ(base::to_json(*back), text) << option.kind_name();
    }
  }
}

TEST_F(EveryKind, EachPrintsItsDebugFormAndDisplay) {
  std::set<std::string> displays;
  for (const OperatorOption& option : operator_kinds_fixture(true)) {
    const std::string debug = base::debug_string(option);
    EXPECT_TRUE(debug.starts_with(std::string(option.kind_name()) + " { ")) << debug;
    EXPECT_FALSE(base::debug_string_alt(option).empty());
    const std::string display = option.display();
    EXPECT_FALSE(display.empty()) << option.kind_name();
    displays.insert(display);
  }
  // The set collapses equal strings, so kinds may share a display as long as at least 71 distinct
  // ones remain.
  EXPECT_GT(displays.size(), 70u);
}

}  // namespace
}  // namespace npu::ir
