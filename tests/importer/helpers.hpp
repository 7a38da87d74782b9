// Small helpers shared by the importer tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace npu::importer::testing {

// The message of a result that must have failed.
std::string error_of(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? std::string() : result.error().message();
}

}  // namespace npu::importer::testing
