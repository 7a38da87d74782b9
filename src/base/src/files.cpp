#include "npu/base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace npu::base {
namespace {

class ReadHandle {
 public:
  explicit ReadHandle(int fd) : fd_(fd) {}
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  ~ReadHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error not_regular(const std::string& path, mode_t mode) {
  return Error::with_payload(fmt::format("{}: not a regular file", path), OsError{S_ISDIR(mode) ? EISDIR : EINVAL});
}

Result<void> run_check(InterruptCheck check) {
  if (check != nullptr) return check();
  return {};
}

// Opens `path` for reading without blocking: a FIFO opens at once (and is
// refused by the caller), a file under another process's lease is retried
// every few milliseconds until the lease is given up.
Result<int> open_without_blocking(const std::string& path, InterruptCheck check) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int code = errno;
    if (code != EINTR && code != EWOULDBLOCK) return Unexpected(os_error(code));
    NPU_TRY(run_check(check));
    if (code == EWOULDBLOCK) {
      const timespec pause{0, 5'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

Result<void> read_regular_file(const std::string& path, InterruptCheck check,
                               FunctionRef<std::span<std::uint8_t>(std::size_t)> storage) {
  // Refused by name first, so that nothing else is ever opened (opening a
  // device may do something); then by what was opened, which may have
  // been put in its place meanwhile.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return Unexpected(os_error(errno));
  if (!S_ISREG(status.st_mode)) return Unexpected(not_regular(path, status.st_mode));
  const ReadHandle fd(NPU_TRY(open_without_blocking(path, check)));
  if (::fstat(fd.get(), &status) != 0) return Unexpected(os_error(errno));
  if (!S_ISREG(status.st_mode)) return Unexpected(not_regular(path, status.st_mode));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Unexpected(os_error(errno));

  const auto changed = [&] {
    return Error::with_payload(fmt::format("{}: the file changed size while it was read", path), OsError{EIO});
  };
  if (status.st_size < 0) return Unexpected(changed());
  const std::span<std::uint8_t> into = storage(static_cast<std::size_t>(status.st_size));
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::size_t done = 0;
  while (done < into.size()) {
    if (done != 0) NPU_TRY(run_check(check));
    const ssize_t got = ::read(fd.get(), into.data() + done, std::min(kChunk, into.size() - done));
    if (got < 0) {
      if (errno != EINTR) return Unexpected(os_error(errno));
      NPU_TRY(run_check(check));
      continue;
    }
    if (got == 0) return Unexpected(changed());
    done += static_cast<std::size_t>(got);
  }
  // Anything past the size read: the file grew while it was read.
  for (;;) {
    std::uint8_t more = 0;
    const ssize_t got = ::read(fd.get(), &more, 1);
    if (got == 0) return {};
    if (got > 0) return Unexpected(changed());
    if (errno != EINTR) return Unexpected(os_error(errno));
    NPU_TRY(run_check(check));
  }
}

int open_for_writing(const std::string& path, unsigned mode) {
  const int flags_to_open = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags_to_open, static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

}  // namespace npu::base
