#include "npu/bridge/process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "npu/bridge/client.hpp"
#include "npu/testing/panic.hpp"
#include "standin.hpp"

namespace npu::bridge {
namespace {

using testing::hex;
using testing::is_gone;
using testing::StandIn;

// The bytes run 1, 8, 15 and so on, and each value occurs once in every 256, so a lost or shifted
// byte shows up in a comparison.
std::vector<ModelRecord> one_model(std::size_t size = 2) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return {model_from_bytes(std::move(bytes), ModelFormat::Dfg)};
}

base::Result<BridgeOutput> compile(const std::vector<ModelRecord>& models, InterruptCheck check = nullptr) {
  return bridge_compile(CompileArgs::create(), models, check);
}

// ru_maxrss is a peak that does not fall again, and Linux counts it in KiB. A difference between
// two readings therefore shows growth even if the memory has since been freed.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Outcome of one run: the error text, or "ok".
template <class T>
std::string outcome(const base::Result<T>& r) {
  if (r) return "ok";
  // An error without a BridgeError payload is reported but does not stop the test. The function
  // returns a string, so the ASSERT form, which returns nothing, could not be used.
  EXPECT_NE(r.error().template payload<BridgeError>(), nullptr) << r.error().message();
  return r.error().message();
}

TEST(BridgeProcess, VersionQuery) {
  StandIn standin;
  auto version = query_compiler_version();
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->version(), "0.0.0-standin");
  EXPECT_EQ(version->git_revision(), "5tand1n00");
  EXPECT_EQ(version->build_time(), "1970-01-01T00:00:00Z");
  auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].request, "00000000000000020a00");
  // A finished child that nobody has waited for still has a process id, so this also shows that
  // the client collected it.
  EXPECT_TRUE(is_gone(runs[0].pid));
}

TEST(BridgeProcess, FaultTable) {
  struct Row {
    const char* fault;
    std::string version;  // outcome of the version query
    std::string compile;  // outcome of a compile
  };
  const std::string decode = "Failed to decode the compiler response";
  const std::string short_read = "failed to fill whole buffer";
  // The two columns differ where a reply is valid for one kind only. With zero_length, an empty
  // version message is all defaults, while an empty compile reply has no result and counts as a
  // decode failure. The code rows leave the version query unaffected.
  const Row rows[] = {
      {"junk", "ok", "ok"},
      {"after", "ok", "ok"},
      {"early", "ok", "ok"},
      {"zero_length", "ok", decode},
      {"garbage", decode, decode},
      {"non_utf8", decode, decode},
      {"wrong_wire", decode, decode},
      {"long_length", short_read, short_read},
      {"zero_in_junk", short_read, short_read},
      {"crash", short_read, short_read},
      {"exit1", decode, decode},
      {"segv", decode, decode},
      {"code:8", "ok", "Out of SRAM"},
      {"code:0", "ok", "Other error"},
      {"code:17", "ok", "Invalid GraphMetadata"},
  };
  // The peak is read before the first row, so that growth in any of them counts against the 64 MiB
  // allowed at the end.
  const long rss_before = max_rss_kib();
  for (const Row& row : rows) {
    const std::string fault = row.fault;
    StandIn standin("version=" + fault + ",compile=" + fault);
    EXPECT_EQ(outcome(query_compiler_version()), row.version) << fault;
    EXPECT_EQ(outcome(compile(one_model())), row.compile) << fault;
    auto runs = standin.runs();
    ASSERT_EQ(runs.size(), 2u) << fault;
    for (const auto& run : runs) EXPECT_TRUE(is_gone(run.pid)) << fault;
  }
  // Announced lengths of 2^40 and more were never allocated.
  EXPECT_LT(max_rss_kib() - rss_before, 64 * 1024);
}

TEST(BridgeProcess, ZeroLengthVersionReplyIsAllDefaults) {
  StandIn standin("version=zero_length");
  auto version = query_compiler_version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version(), "");
}

// The request of 4 MiB and the answer of 1 MiB are both far larger than a default Linux pipe. A
// client that wrote everything before reading would wait for a child that is itself waiting to
// write.
TEST(BridgeProcess, EarlyAnswerBeforeALargeRequestCannotStall) {
  StandIn standin("compile=early");
  auto output = compile(one_model(4 << 20));
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->output, std::string(1 << 20, 'x'));
}

TEST(BridgeProcess, LargeRequestNeverReadIsABrokenPipe) {
  StandIn standin("compile=no_read");
  // A request of 1 MiB cannot fit in the pipe, so the write is still going on when the reading end
  // closes. A tiny one could vanish into the buffer without an error.
  EXPECT_EQ(outcome(compile(one_model(1 << 20))), "Broken pipe (os error 32)");
  auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(is_gone(runs[0].pid));
  // The broken pipe raised no signal that stayed pending.
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// The values lie just outside the known codes 0 to 17. They abort the caller instead of returning
// an error, and the child must be gone even then.
TEST(BridgeProcess, ErrorCodesOutsideTheEnumerationAbort) {
  for (const char* code : {"18", "-1"}) {
    StandIn standin(std::string("compile=code:") + code);
    const std::string message = npu::testing::panic_message([] { (void)compile(one_model()); });
    EXPECT_EQ(message, std::string("called `Result::unwrap()` on an `Err` value: UnknownEnumValue(") + code + ")");
    auto runs = standin.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(is_gone(runs[0].pid));
  }
}

TEST(BridgeProcess, EchoesALargeModel) {
  StandIn standin;
  auto models = one_model(8 << 20);
  auto output = compile(models);
  ASSERT_TRUE(output) << output.error().message();
  // The sizes are compared first, so memcmp does not run past the shorter buffer. A plain truth
  // check also keeps megabytes of bytes out of a failure message.
  EXPECT_TRUE(output->output.size() == models[0].data->size() &&
              std::memcmp(output->output.data(), models[0].data->data(), output->output.size()) == 0);
}

// The check takes no arguments, so its count lives out here and has to be reset before each run.
int checks = 0;
base::Result<void> fail_after_three_checks() {
  // Calls one and two succeed, and from the third on the check fails.
  if (++checks < 3) return {};
  return base::Unexpected(base::Error("interrupted"));
}

TEST(BridgeProcess, HungBridgeEndsWhenTheInterruptCheckFails) {
  for (const char* kind : {"version", "compile"}) {
    StandIn standin(std::string(kind) + "=hang");
    // Without this reset the second round would fail at its very first check and would not show
    // that the client keeps asking.
    checks = 0;
    const auto start = std::chrono::steady_clock::now();
    base::Result<void> r = std::string_view(kind) == "version"
                               ? testing::drop(query_compiler_version(&fail_after_three_checks))
                               : testing::drop(compile(one_model(), &fail_after_three_checks));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "interrupted");
    // The error from the check is passed on as it is and not wrapped in a BridgeError.
    EXPECT_EQ(r.error().payload<BridgeError>(), nullptr);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    auto runs = standin.runs();
    ASSERT_EQ(runs.size(), 1u) << kind;
    EXPECT_TRUE(is_gone(runs[0].pid)) << kind;
  }
}

// PATH holding only `dir` for the scope.
class OnlyOnPath {
 public:
  // The old value is copied into a string, because the pointer from getenv may no longer hold it
  // once setenv has run.
  explicit OnlyOnPath(const std::string& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~OnlyOnPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(BridgeProcess, MissingOrNotExecutableBridge) {
  char dir[] = "/tmp/npu-bridge-path-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  {
    // The block limits the changed PATH to these calls. The directory is still empty, so the
    // search finds nothing.
    OnlyOnPath path(dir);
    EXPECT_EQ(outcome(query_compiler_version()), "norvane-compiler not found");
    EXPECT_EQ(query_compiler_version().error().payload<BridgeError>()->kind, BridgeErrorKind::CompilerNotFound);
    EXPECT_EQ(outcome(compile(one_model())), "norvane-compiler not found");
  }
  // The file now exists under the right name but its mode 0644 has no execute bit. That must come
  // out as EACCES and not as a missing compiler.
  const std::string program = std::string(dir) + "/" + kBridgeProgram;
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  ::chmod(program.c_str(), 0644);
  {
    OnlyOnPath path(dir);
    EXPECT_EQ(outcome(query_compiler_version()), "Permission denied (os error 13)");
    EXPECT_EQ(query_compiler_version().error().payload<BridgeError>()->os_code, EACCES);
  }
  ::unlink(program.c_str());
  ::rmdir(dir);
}

TEST(BridgeProcess, ChildGetsBareNameDefaultSigpipeEmptyMaskAndThreeDescriptors) {
  StandIn standin;
  // The parent ignores SIGPIPE and blocks SIGUSR1 meanwhile, as a host might.
  struct sigaction ignore {};
  // An ignored signal and a blocked mask both survive exec, so the child would inherit them unless
  // the client resets them.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  // The result is kept and asserted after both signal settings are restored, since a failing
  // ASSERT leaves the test at once.
  auto version = query_compiler_version();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(version);
  auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, std::vector<std::string>{"norvane-compiler-bridge"});
  EXPECT_EQ(runs[0].fds, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_TRUE(runs[0].sigpipe_default);
  EXPECT_TRUE(runs[0].blocked_signals.empty());
}

TEST(BridgeProcess, EnvironmentEntries) {
  StandIn standin;
  ::setenv("CLICOLOR_FORCE", "7", 1);
  ::setenv("DUMP_PE_PROGRAM", "inherited", 1);
  CompileArgs args = CompileArgs::create();
  args.set_skip_aten_kernelization(true).set_lower_only_einsum_by_dpe(42).set_dump_pe_program(true);
  // CLICOLOR_FORCE is 7 in the parent and 0 in the map, yet the child must see 1: the client's own
  // value beats both. DUMP_PE_PROGRAM shows the next rank, with the map's 1 replacing the
  // inherited text.
  args.env["CLICOLOR_FORCE"] = "0";
  args.set_target_npu("$(id)");
  auto output = bridge_compile(args, one_model());
  ASSERT_TRUE(output) << output.error().message();
  // The version query carries no map.
  ASSERT_TRUE(bridge_get_version(version_request(), nullptr));
  ::unsetenv("CLICOLOR_FORCE");
  ::unsetenv("DUMP_PE_PROGRAM");

  auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 2u);
  const testing::LoggedEnv& compiled = runs[0].env;
  EXPECT_EQ(compiled.SKIP_ATEN_KERNELIZATION, "true");
  EXPECT_EQ(compiled.EXPERIMENTAL_LOWER_ONLY_EINSUM_BY_DPE, "42");
  EXPECT_EQ(compiled.DUMP_PE_PROGRAM, "1");
  EXPECT_EQ(compiled.CLICOLOR_FORCE, "1");
  // The text arrives unexpanded as field 7 with length 5, so no shell has interpreted it.
  EXPECT_NE(runs[0].request.find(hex("\x3a\x05$(id)")), std::string::npos);
  const testing::LoggedEnv& version = runs[1].env;
  EXPECT_EQ(version.SKIP_ATEN_KERNELIZATION, std::nullopt);
  EXPECT_EQ(version.EXPERIMENTAL_LOWER_ONLY_EINSUM_BY_DPE, std::nullopt);
  // With no map given, the parent's value passes through untouched.
  EXPECT_EQ(version.DUMP_PE_PROGRAM, "inherited");
  EXPECT_EQ(version.CLICOLOR_FORCE, "1");
}

}  // namespace
}  // namespace npu::bridge
