// Every test of this binary runs on the built-in "sarovind-s" configuration,
// whatever the environment names; tests of another chip install their own
// configuration for their scope.
#include <memory>

#include <gtest/gtest.h>

#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"

namespace {

class DefaultChip : public ::testing::Environment {
 public:
  void SetUp() override {
    hook_ = std::make_unique<npu::config::ScopedGlobalConfig>(
        npu::config::embedded_config(npu::config::ChipId::SarovindS));
  }
  void TearDown() override { hook_.reset(); }

 private:
  std::unique_ptr<npu::config::ScopedGlobalConfig> hook_;
};

const auto* const kDefaultChip = ::testing::AddGlobalTestEnvironment(new DefaultChip);

}  // namespace
