// Running one test case in a fresh process.
//
// Process-wide state (the hardware configuration, poisoned once-cells) can
// only be tested from its first use, so such cases run in a child: the parent
// test re-runs this test binary filtered to a child-only case, with the
// environment it asks for, and inspects the result.
//
//   TEST(Config, FirstLoadFromEnvironment_Child) {
//     NPU_CHILD_ONLY();
//     ... // runs only inside the child
//   }
//   TEST(Config, FirstLoadFromEnvironment) {
//     auto r = npu::testing::run_child("Config.FirstLoadFromEnvironment_Child",
//                                      {{"NPU_GLOBAL_CONFIG_PATH", path}});
//     EXPECT_EQ(r.exit_code, 0) << r.output;
//   }
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace npu::testing {

struct ChildResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error, interleaved
};

// Environment entries with an empty value are removed in the child.
ChildResult run_child(const std::string& test_name, const std::map<std::string, std::string>& env = {});

bool in_child();

}  // namespace npu::testing

#define NPU_CHILD_ONLY()                                    \
  do {                                                      \
    if (!::npu::testing::in_child()) GTEST_SKIP() << "runs in a child process"; \
  } while (false)
