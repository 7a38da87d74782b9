// Helpers of the configuration tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "npu/base/panic.hpp"
#include "npu/config/builtin.hpp"
#include "npu/testing/temp_dir.hpp"

namespace npu::config::testing {

// The embedded "sarovind-s" configuration.
inline const Config& s_config() { return embedded_config(ChipId::SarovindS); }

// The message of the abort `f` raises, or "<no abort>".
template <class F>
std::string abort_message(F&& f) {
  try {
    f();
  } catch (const base::Panic& p) {
    return p.message();
  }
  return "<no abort>";
}

// Sets (or, with no value, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

using npu::testing::TempDir;

}  // namespace npu::config::testing
