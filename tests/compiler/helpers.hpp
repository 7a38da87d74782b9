// Helpers shared by the compiler tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "npu/base/error.hpp"

namespace npu::compiler::testing {

inline std::string content_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The errno of a report's OS error, 0 without one.
inline int os_code(const base::Error& error) {
  const base::OsError* os = error.find_payload<base::OsError>();
  return os != nullptr ? os->code : 0;
}

// A directory of the test's own, removed with its content at the end.
struct TestDir {
  TestDir() {
    char name[] = "/tmp/npu-compiler-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TestDir() {
    if (std::system(("rm -rf '" + path + "'").c_str()) != 0) ADD_FAILURE() << "cannot remove " << path;
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  std::string path;
};

}  // namespace npu::compiler::testing
