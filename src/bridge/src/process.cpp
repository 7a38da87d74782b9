/*
 * Runs the bridge program as a child process, sends it one framed request on standard input and
 * returns the body of the framed reply from its standard output. `exchange` drives it all: it
 * makes two pipes, lets `spawn` start the child, then loops on `poll`, mixing writes and reads so
 * that two full pipes cannot deadlock the processes. Bytes read go through `FrameReader`: `space`
 * says where to read, and `take` must follow with that same pointer. The reply is returned only
 * after the child has exited with 0; an early return leaves killing, reaping, signal mask and
 * descriptors to the destructors.
 */
#include "npu/bridge/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "npu/bridge/error.hpp"

extern char** environ;

namespace npu::bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
// Serves twice: as the smallest step by which the reply body grows, and as the cap on a single
// write of the request.
constexpr std::size_t kReserveAhead = 1024 * 1024;
constexpr std::size_t kPipeSize = 1024 * 1024;
// The longest `poll` wait, and also the spacing of interrupt checks while data keeps flowing.
constexpr int kTickMs = 100;

base::Unexpected fail(BridgeError error) { return base::Unexpected(error.to_error()); }
base::Unexpected fail_errno(int code) { return fail(BridgeError::from_errno(code)); }

// Sole owner of a descriptor, with -1 for none. The declared moves suppress copying, and a
// moved-from object holds -1, so a descriptor is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends are close-on-exec and above 2, so that placing them on
// the child's 0 and 1 cannot overwrite each other.
base::Result<void> make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_errno(errno);
  for (int& fd : fds) {
    if (fd > 2) continue;
    // Takes the lowest free number from 3 up. If the host runs with 0 closed, `pipe2` may give {0,
    // 3}; the 0 then becomes 4 when that is free.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    // Stored through the reference, so after a failed duplication this slot is -1 and the cleanup
    // below closes just the other end.
    fd = moved;
    if (moved < 0) {
      if (fds[0] >= 0) ::close(fds[0]);
      if (fds[1] >= 0 && fds[1] != fds[0]) ::close(fds[1]);
      return fail_errno(error);
    }
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return {};
}

// The child's environment: the inherited entries that neither the map nor
// CLICOLOR_FORCE replaces, then the map's entries, then CLICOLOR_FORCE=1.
base::Result<std::vector<std::string>> child_environment(const EnvMap* env) {
  std::vector<std::string> out;
  auto replaced = [&](std::string_view name) {
    return name == "CLICOLOR_FORCE" || (env != nullptr && env->contains(name));
  };
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // An entry without '=' counts as a name in full, since `substr` then takes the whole text.
    if (replaced(text.substr(0, text.find('=')))) continue;
    out.emplace_back(text);
  }
  if (env != nullptr) {
    for (const auto& [name, value] : *env) {
      // Entries reach the child as C strings, so a NUL would silently cut one short. The test
      // precedes the CLICOLOR_FORCE skip, so a NUL in that entry fails too.
      if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
        return fail(BridgeError::io("nul byte found in provided data"));
      if (name == "CLICOLOR_FORCE") continue;
      out.push_back(name + "=" + value);
    }
  }
  out.emplace_back("CLICOLOR_FORCE=1");
  return out;
}

// Blocks SIGPIPE on this thread for the scope; a SIGPIPE raised by a write
// meanwhile is taken away before the old mask comes back, so a broken pipe
// is an EPIPE error and nothing else.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE already pending belongs to the host; remembering it keeps the destructor from
    // consuming it.
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        // The zero timeout makes this a poll: it retries on EINTR alone and gives up at once if
        // the signal is gone.
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// The running child: killed and reaped when the exchange ends before its
// exit status was collected.
class Child {
 public:
  // If no pidfd can be had, `pidfd_` stays -1 and `exchange` looks for the exit by short timeouts
  // instead.
  explicit Child(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) pidfd_ = Fd(static_cast<int>(fd));
#endif
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // Once the status is collected the kernel may give the pid to another process, so it must not
    // be signalled any more. Until then the unreaped child keeps the pid reserved.
    if (status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Readable once the child has ended; -1 when the kernel has no pidfd.
  int pidfd() const { return pidfd_.get(); }
  const std::optional<int>& status() const { return status_; }

  // Collects the exit status when the child has ended.
  base::Result<void> poll_exit() {
    if (status_) return {};
    int status = 0;
    // With WNOHANG a result of 0 means the child still runs; `status_` stays empty and the caller
    // asks again later.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done < 0) {
      if (errno == EINTR) return {};
      const int error = errno;
      // Nothing is left to wait for: the child has gone (a host that reaps
      // every child itself).
      if (error == ECHILD) status_ = -1;
      return fail_errno(error);
    }
    if (done == pid_) status_ = status;
    return {};
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  // The raw wait status, to be read with the WIFEXITED family, or -1 when the child could not be
  // waited for. Once set, neither `poll_exit` nor the destructor touches the pid.
  std::optional<int> status_;
};

// Starts the bridge with `child_in` and `child_out` as its 0 and 1.
base::Result<std::unique_ptr<Child>> spawn(const Fd& child_in, const Fd& child_out, const EnvMap* env) {
  std::vector<std::string> environment = NPU_TRY(child_environment(env));
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  // The pointers refer into `environment`, which must stay alive and unchanged until
  // `posix_spawnp` returns.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = kBridgeProgram;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int e = posix_spawn_file_actions_init(&actions); e != 0) return fail_errno(e);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};
  if (const int e = posix_spawnattr_init(&attributes); e != 0) return fail_errno(e);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attributes};

  int e = posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  // Must come after both dup2 actions, whose sources are numbered above 2. Descriptor 2 is left as
  // it is, so the child shares the host's standard error.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The caller holds SIGPIPE blocked at this point, and a blocked mask survives exec; the child
  // would otherwise start with it blocked. An ignored SIGPIPE is inherited as well, hence the
  // reset to default next.
  if (e == 0) e = posix_spawnattr_setsigmask(&attributes, &empty);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (e == 0) e = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (e != 0) return fail_errno(e);

  pid_t pid = 0;
  e = posix_spawnp(&pid, kBridgeProgram, &actions, &attributes, argv, envp.data());
  if (e != 0) return fail_errno(e);
  return std::make_unique<Child>(pid);
}

}  // namespace

// Outside the body the caller's scratch buffer is used; inside it, reads land directly in `body_`,
// saving a copy. In the Body state `filled_` is below `length_`, so the span is not empty and a
// read of 0 bytes can only mean end of output.
std::span<char> FrameReader::space(std::span<char> scratch) {
  if (state_ != State::Body) return scratch;
  if (filled_ == body_.size()) {
    const std::uint64_t left = length_ - filled_;
    // Growth follows the bytes received, not the announced length, so a bogus length cannot claim
    // huge memory up front. A 5 MiB body is sized 1, 2, 4, then 5 MiB.
    const std::uint64_t ahead = std::min<std::uint64_t>(left, std::max<std::uint64_t>(filled_, kReserveAhead));
    body_.resize(filled_ + static_cast<std::size_t>(ahead));
  }
  return std::span<char>(body_.data() + filled_, body_.size() - filled_);
}

void FrameReader::take(const char* where, std::size_t n) {
  // The pointer tells the two cases apart: bytes read into the span from `space` are already in
  // place and just need counting.
  if (state_ == State::Body && where == body_.data() + filled_) {
    filled_ += n;
    if (filled_ == length_) state_ = State::Done;
    return;
  }
  for (std::size_t i = 0; i < n && state_ != State::Done; ++i) {
    const auto byte = static_cast<std::uint8_t>(where[i]);
    if (state_ == State::Skip) {
      // Nonzero bytes ahead of the frame are dropped. The first zero byte is itself the top byte
      // of the length, so it falls through to the next step instead of being skipped.
      if (byte != 0) continue;
      state_ = State::Length;
    }
    if (state_ == State::Length) {
      // Eight bytes, most significant first: 00 00 00 00 00 00 01 02 gives 258.
      length_ = (length_ << 8) | byte;
      if (++length_bytes_ < 8) continue;
      state_ = length_ == 0 ? State::Done : State::Body;
      continue;
    }
    // Body bytes that arrived in the scratch buffer with the length.
    const std::size_t rest = n - i;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(rest, length_ - filled_));
    std::span<char> into = space({});
    const std::size_t count = std::min(wanted, into.size());
    std::memcpy(into.data(), where + i, count);
    filled_ += count;
    // The loop's own increment adds the last one. Bytes beyond the announced length are ignored,
    // because the loop stops at Done.
    i += count - 1;
    if (filled_ == length_) state_ = State::Done;
  }
}

std::string FrameReader::take_body() {
  // Cuts off space that was grown but not filled, then moves the body out, so this is meant to be
  // called once per reader.
  body_.resize(filled_);
  return std::move(body_);
}

base::Result<std::string> exchange(std::string framed_request, const EnvMap* env, InterruptCheck check) {
  Fd child_in, to_child, from_child, child_out;
  NPU_TRY(make_pipe(child_in, to_child));
  NPU_TRY(make_pipe(from_child, child_out));

  SigpipeBlock sigpipe;
  std::unique_ptr<Child> owner = NPU_TRY(spawn(child_in, child_out, env));
  Child& child = *owner;
  // The parent must drop its copies of the child's ends: while it held the output's write end,
  // `read` would never report the end of output.
  child_in.reset();
  child_out.reset();
  // A blocking write could wait on a child that is itself stuck writing its reply, so both ends
  // return EAGAIN instead.
  if (::fcntl(to_child.get(), F_SETFL, O_NONBLOCK) != 0 || ::fcntl(from_child.get(), F_SETFL, O_NONBLOCK) != 0)
    return fail_errno(errno);
  // Larger pipes mean fewer switches between the two processes for a large
  // model; the system may refuse, and the default size still works.
  ::fcntl(to_child.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  ::fcntl(from_child.get(), F_SETPIPE_SZ, static_cast<int>(kPipeSize));

  std::size_t written = 0;
  bool output_open = true;
  FrameReader frame;
  std::vector<char> scratch(kChunk);
  auto last_check = Clock::now();

  for (;;) {
    if (to_child && written == framed_request.size()) {
      // Closing the pipe is how the child sees the end of its input; an empty request gets here on
      // the first pass. The swap then frees the request's memory while the reply is awaited.
      to_child.reset();
      std::string().swap(framed_request);
    }
    const bool writing = static_cast<bool>(to_child);
    // Output that ends early is reported only once the request is fully written; until then the
    // loop keeps writing.
    if (!writing && !frame.complete() && !output_open) return fail(BridgeError::unexpected_end());
    const bool waiting = !writing && frame.complete();
    if (waiting) {
      NPU_TRY(child.poll_exit());
      if (child.status()) break;
    }

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    int write_slot = -1, read_slot = -1, exit_slot = -1;
    if (writing) {
      write_slot = static_cast<int>(count);
      fds[count++] = {to_child.get(), POLLOUT, 0};
    }
    if (output_open) {
      read_slot = static_cast<int>(count);
      fds[count++] = {from_child.get(), POLLIN, 0};
    }
    int timeout = kTickMs;
    if (waiting) {
      if (child.pidfd() >= 0) {
        exit_slot = static_cast<int>(count);
        fds[count++] = {child.pidfd(), POLLIN, 0};
      } else {
        timeout = 1;  // no pidfd: look for the exit often
      }
    }
    // With no pidfd and the output closed, `count` is 0 and this is simply a 1 ms sleep.
    const int ready = ::poll(fds.data(), count, timeout);
    if (ready < 0 && errno != EINTR) return fail_errno(errno);
    // Runs on a timeout or a signal, and at least every tick or so on a busy pipe, where `poll`
    // would not time out. A failing check leaves the function, and the `Child` destructor kills
    // the process.
    if (check != nullptr && (ready <= 0 || Clock::now() - last_check >= std::chrono::milliseconds(kTickMs))) {
      NPU_TRY(check());
      last_check = Clock::now();
    }
    if (ready <= 0) continue;

    // Any event counts, not just POLLOUT: if the child closed its input, the write turns that into
    // an EPIPE error.
    if (write_slot >= 0 && fds[static_cast<std::size_t>(write_slot)].revents != 0) {
      const std::size_t left = framed_request.size() - written;
      const ssize_t n = ::write(to_child.get(), framed_request.data() + written, std::min(left, kReserveAhead));
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return fail_errno(errno);
      } else if (n == 0) {
        return fail(BridgeError::io("failed to write whole buffer"));
      } else {
        written += static_cast<std::size_t>(n);
      }
    }
    if (read_slot >= 0 && fds[static_cast<std::size_t>(read_slot)].revents != 0) {
      // Drain what is there, in chunks; once the reply is complete the rest
      // is dropped.
      for (int round = 0; round < 16; ++round) {
        std::span<char> into = frame.complete() ? std::span<char>(scratch) : frame.space(scratch);
        const ssize_t n = ::read(from_child.get(), into.data(), into.size());
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          return fail_errno(errno);
        }
        if (n == 0) {
          output_open = false;
          break;
        }
        if (!frame.complete()) frame.take(into.data(), static_cast<std::size_t>(n));
      }
    }
    (void)exit_slot;
  }

  const int status = *child.status();
  // A complete reply is still discarded if the child was ended by a signal or exited with a
  // nonzero code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(BridgeError::missing_response());
  return frame.take_body();
}

}  // namespace npu::bridge
