/*
 * Runs read_regular_file on real files in a temporary directory. The function reports the size to
 * a callback, which returns the buffer to fill, so a test can change the file between the sizing
 * and the read and expect an error. An interrupt check passed alongside can end a long read or a
 * wait; the one used here counts its calls in a global that has to be reset before each use.
 */
#include "npu/base/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

namespace npu::base {
namespace {

class ReadRegularFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp overwrites the X's with the chosen name, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/npu-read-file-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/m.dfg";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  void write(const std::string& content, std::ios::openmode mode = std::ios::trunc) {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before write returns. Passing std::ios::app adds to the file where the default replaces it.
    std::ofstream(path_, std::ios::binary | std::ios::out | mode) << content;
  }
  // Reads path_, running `between` once the size is known, before the read.
  Result<std::string> read(const std::function<void()>& between, InterruptCheck check = nullptr) {
    std::string bytes;
    // The span points into `bytes`, so the string must not be resized again until the read is
    // over.
    NPU_TRY(read_regular_file(path_, check, [&](std::size_t size) {
      between();
      bytes.resize(size);
      return std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), size);
    }));
    return bytes;
  }
  std::string dir_;
  std::string path_;
};

TEST_F(ReadRegularFileTest, TakesExactlyTheSizeOpenedAndRefusesAChangeMeanwhile) {
  struct Case {
    const char* name;
    std::string content;
    std::function<void(ReadRegularFileTest&)> between;
    bool changed;
  };
  // Three megabytes, enough to need more than one read.
  const std::string big(3 << 20, 'x');
  const Case cases[] = {
      {"unchanged", "abc", [](ReadRegularFileTest&) {}, false},
      {"empty", "", [](ReadRegularFileTest&) {}, false},
      {"several reads", big, [](ReadRegularFileTest&) {}, false},
      {"grown", "abc", [](ReadRegularFileTest& t) { t.write("d", std::ios::app); }, true},
      {"grown by far", big, [](ReadRegularFileTest& t) { t.write(std::string(1 << 20, 'y'), std::ios::app); }, true},
      {"empty, grown", "", [](ReadRegularFileTest& t) { t.write("d", std::ios::app); }, true},
      {"shrunk", "abc", [](ReadRegularFileTest& t) { ASSERT_EQ(::truncate(t.path_.c_str(), 1), 0); }, true},
  };
  for (const Case& c : cases) {
    write(c.content);
    // The change happens after the size is fixed. In the "grown" case the 3 bytes announced can
    // all be read, so only looking beyond them reveals the fourth.
    auto bytes = read([&] { c.between(*this); });
    if (!c.changed) {
      ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().message();
      EXPECT_EQ(*bytes, c.content) << c.name;
      continue;
    }
    ASSERT_FALSE(bytes) << c.name;
    ASSERT_NE(bytes.error().payload<OsError>(), nullptr) << c.name;
    // The change is reported as an OsError with EIO, so callers can recognise it by code.
    EXPECT_EQ(bytes.error().payload<OsError>()->code, EIO) << c.name;
    EXPECT_EQ(bytes.error().message(), path_ + ": the file changed size while it was read") << c.name;
  }
}

int read_checks = 0;
// Passes twice, then fails from the third call on.
Result<void> third_check_fails() {
  if (++read_checks < 3) return {};
  return Unexpected(Error("interrupted"));
}

TEST_F(ReadRegularFileTest, ALongReadRunsTheCheckBetweenItsMegabytes) {
  write(std::string(5 << 20, 'x'));
  read_checks = 0;
  auto bytes = read([] {}, &third_check_fails);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "interrupted");
  // Exactly 3 shows that the first failure ends the read, although most of the five megabytes may
  // remain.
  EXPECT_EQ(read_checks, 3);
}

TEST_F(ReadRegularFileTest, AFileUnderAnotherHoldersLeaseIsWaitedForWithTheCheckRunning) {
  // The lease holder (this process, through another open file) is told of
  // the break by a signal, ignored here; the reader polls instead of
  // blocking in open until the lease is given up.
  write("abc");
  struct sigaction ignore {};
  struct sigaction old {};
  // By default SIGIO ends the process, so it has to be ignored before the lease is taken; `old`
  // keeps the previous handling.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &old), 0);
  // A write lease is granted only while no other descriptor has the file open, which holds because
  // write() has closed its stream.
  const int holder = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // Some file systems refuse leases, in which case the test is skipped and not failed.
  if (::fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
    ::close(holder);
    ::sigaction(SIGIO, &old, nullptr);
    GTEST_SKIP() << "no leases here: " << std::strerror(errno);
  }
  read_checks = 0;
  // Three bytes are too few for checks between megabytes, so these three calls come from waiting
  // for the lease.
  auto bytes = read([] {}, &third_check_fails);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "interrupted");
  EXPECT_EQ(read_checks, 3);
  // Given up, the lease no longer holds the reader back.
  ASSERT_EQ(::fcntl(holder, F_SETLEASE, F_UNLCK), 0);
  auto after = read([] {});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "abc");
  ::close(holder);
  ::sigaction(SIGIO, &old, nullptr);
}

}  // namespace
}  // namespace npu::base
