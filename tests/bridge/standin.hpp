// Running the bridge operations against the stand-in bridge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"

namespace npu::bridge::testing {

// The environment entries the stand-in logs.
struct LoggedEnv {
  std::optional<std::string> SKIP_ATEN_KERNELIZATION;
  std::optional<std::string> EXPERIMENTAL_LOWER_ONLY_EINSUM_BY_DPE;
  std::optional<std::string> DUMP_PE_PROGRAM;
  std::optional<std::string> CLICOLOR_FORCE;
  NPU_FIELDS(LoggedEnv, SKIP_ATEN_KERNELIZATION, EXPERIMENTAL_LOWER_ONLY_EINSUM_BY_DPE, DUMP_PE_PROGRAM,
             CLICOLOR_FORCE)
};

// One run of the stand-in, as it logs it.
struct LoggedRun {
  std::int64_t pid = 0;
  std::vector<std::string> argv;
  LoggedEnv env;
  std::vector<std::int64_t> fds;
  bool sigpipe_default = false;
  std::vector<std::int64_t> blocked_signals;
  std::string request;  // hex
  NPU_FIELDS(LoggedRun, pid, argv, env, fds, sigpipe_default, blocked_signals, request)
};

// For its lifetime: the stand-in's directory first on PATH, a fresh log
// file and the given fault setting ("" for none). Restores the environment.
class StandIn {
 public:
  explicit StandIn(const std::string& fault = "");
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The runs logged so far.
  std::vector<LoggedRun> runs() const;
  const std::string& log_path() const { return log_; }

 private:
  std::string dir_;
  std::string log_;
  std::optional<std::string> old_path_;
};

// Whether the process `pid` is gone (kill(pid, 0) fails with ESRCH).
bool is_gone(std::int64_t pid);

// The result without its value.
template <class T>
base::Result<void> drop(const base::Result<T>& r) {
  if (!r) return base::Unexpected(r.error());
  return {};
}

// Bytes written as lower-case hex.
std::string hex(std::string_view bytes);

}  // namespace npu::bridge::testing
