// Small helpers shared by the importer tests.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "npu/base/error.hpp"

namespace npu::importer::testing {

// The message of a result that must have failed.
std::string error_of(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? std::string() : result.error().message();
}

// The value of a result that must have succeeded; a failure stops the test
// with its message.
template <class T>
T value_of(npu::base::Result<T> result) {
  if (!result.has_value()) throw std::runtime_error(result.error().message());
  return std::move(*result);
}

}  // namespace npu::importer::testing
