#include "standin.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "npu/testing/serial.hpp"

namespace npu::bridge::testing {

StandIn::StandIn(const std::string& fault) {
  char dir[] = "/tmp/npu-bridge-test-XXXXXX";
  if (::mkdtemp(dir) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = dir;
  log_ = dir_ + "/runs.jsonl";
  if (const char* path = std::getenv("PATH")) old_path_ = path;
  const std::string path = std::string(NPU_STANDIN_BRIDGE_DIR) + (old_path_ ? ":" + *old_path_ : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("NORVANE_STANDIN_BRIDGE_LOG", log_.c_str(), 1);
  if (fault.empty()) {
    ::unsetenv("NORVANE_STANDIN_BRIDGE_FAULT");
  } else {
    ::setenv("NORVANE_STANDIN_BRIDGE_FAULT", fault.c_str(), 1);
  }
}

StandIn::~StandIn() {
  if (old_path_) {
    ::setenv("PATH", old_path_->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ::unsetenv("NORVANE_STANDIN_BRIDGE_LOG");
  ::unsetenv("NORVANE_STANDIN_BRIDGE_FAULT");
  ::unlink(log_.c_str());
  ::rmdir(dir_.c_str());
}

std::vector<LoggedRun> StandIn::runs() const {
  std::vector<LoggedRun> out;
  // The log is reopened on every call, so later runs are included.
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    auto run = npu::testing::read<LoggedRun>(line);
    if (!run) {
      ADD_FAILURE() << "bad log line: " << line;
      continue;
    }
    out.push_back(std::move(*run));
  }
  return out;
}

// Signal 0 sends nothing and merely tests for existence; errno is read only after a failure.
bool is_gone(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned bytes keep the shift from giving a negative index.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace npu::bridge::testing
