/*
 * Re-runs the current test binary as a child process filtered to one test, then returns its exit
 * code and combined output. The child gets this process's environment plus a marker variable,
 * which in_child looks up and NPU_CHILD_ONLY relies on. Output goes through a temporary file, read
 * only after the child has ended, so a long output cannot block it.
 */
#include "npu/testing/child_process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace npu::testing {

bool in_child() { return std::getenv("NPU_TEST_CHILD") != nullptr; }

ChildResult run_child(const std::string& test_name, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> child_env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) child_env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The marker goes in before the caller's entries, so those entries win for a repeated name.
  child_env.insert_or_assign("NPU_TEST_CHILD", std::string(1, '1'));
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      child_env.erase(k);
    } else {
      child_env[k] = v;
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : child_env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_strings is complete, since a later push_back could reallocate
  // and leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  char out_path[] = "/tmp/npu-child-XXXXXX";
  int out_fd = mkstemp(out_path);
  if (out_fd < 0) return {};

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test_name;
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  // Both streams share one open file and its offset, so their writes interleave instead of
  // overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);

  ChildResult result;
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus its number, so an abort (SIGABRT, 6) gives 134.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  result.output = ss.str();
  std::remove(out_path);
  return result;
}

}  // namespace npu::testing
