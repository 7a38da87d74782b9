/*
 * Wraps POSIX file calls for creating directories, writing, listing and copying files, and for a
 * temporary directory that is deleted with its contents. Failures come back as errors built from
 * `errno`, which is captured before cleanup can change it; removal, by contrast, is best effort
 * and reports nothing. `ScratchDir` tracks ownership with a flag, so that one object deletes a
 * given directory, once.
 */
#include "npu/compiler/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <utility>
#include <vector>

#include "npu/base/files.hpp"

namespace npu::compiler {
namespace {

// Follows links, so a link to a directory counts as one. A failed `stat` gives false and may
// change `errno`.
bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The parent of `path` ("" for a relative name without one, "/" at the
// root), trailing separators ignored.
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // For "/a" the part before the slash is empty and means the root. "/" thus is its own parent,
  // which `create_dir_all` tests for to stop climbing.
  return parent.empty() ? std::string("/") : std::string(parent);
}

base::Error errno_error() { return base::os_error(errno); }

// Closes a descriptor at the end of a scope.
class Fd {
 public:
  // Takes ownership. A negative value from a failed open is accepted and never closed by the
  // destructor.
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now; the close's own failure is reported.
  base::Result<void> close() {
    // The descriptor is given up before the close, so the destructor cannot close the same number
    // again, even if this close fails.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::Unexpected(errno_error());
    return {};
  }

 private:
  int fd_;
};

// Removes everything inside the open directory `dir` (the descriptor is
// consumed), never following a link: a link is removed, not what it names.
// Nesting deeper than kMaxRemoveDepth is left in place.
constexpr int kMaxRemoveDepth = 256;
void remove_contents(int dir, int depth) noexcept {
  DIR* stream = ::fdopendir(dir);
  // A failed `fdopendir` leaves the descriptor with us, so it is closed here; after success
  // `closedir` closes it.
  if (stream == nullptr) {
    ::close(dir);
    return;
  }
  // Names are collected first because removing entries during a `readdir` walk can upset the walk.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int fd = ::dirfd(stream);
  for (const std::string& name : names) {
    if (::unlinkat(fd, name.c_str(), 0) == 0) continue;
    // Unlinking a directory fails with EISDIR or EPERM, depending on the system. Other errors mean
    // the entry cannot be removed, and it is skipped.
    if (errno != EISDIR && errno != EPERM) continue;
    if (depth < kMaxRemoveDepth) {
      // O_NOFOLLOW keeps a link that has taken the directory's place from being entered. The
      // recursive call closes `child`.
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) remove_contents(child, depth + 1);
    }
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(stream);
}

}  // namespace

base::Result<void> create_dir_all(std::string_view path) {
  // Walks up while parents are missing, then creates downwards. A directory
  // that turns up meanwhile (made by someone else) is fine.
  struct Pending {
    std::string path;
    bool parent_made;
  };
  // A stack of paths still to make. For "a/b/c" with only "a" present, "a/b/c" fails with ENOENT,
  // "a/b" is pushed, made and popped, and "a/b/c" is tried again.
  std::vector<Pending> pending{{std::string(path), false}};
  while (!pending.empty()) {
    Pending& top = pending.back();
    if (top.path.empty() || ::mkdir(top.path.c_str(), 0777) == 0) {
      pending.pop_back();
      continue;
    }
    // Saved because `is_directory` below may overwrite `errno`.
    int code = errno;
    if (code == ENOENT && !top.parent_made) {
      // Set before the push, which can invalidate `top`. It also limits each entry to one climb,
      // so a second ENOENT ends in an error instead of a loop.
      top.parent_made = true;
      std::string parent = parent_of(top.path);
      if (!parent.empty() && parent != top.path) {
        pending.push_back({std::move(parent), false});
        continue;
      }
    }
    if (is_directory(top.path)) {
      pending.pop_back();
      continue;
    }
    // Reports the `mkdir` error: a regular file at the path gives EEXIST.
    return base::Unexpected(base::os_error(code));
  }
  return {};
}

// A failure midway leaves the part already written in the file.
base::Result<void> write_file(const std::string& path, std::string_view content) {
  int fd = base::open_for_writing(path, 0666);
  if (fd < 0) return base::Unexpected(base::os_error(errno));
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return base::Unexpected(base::os_error(code));
    }
    // `write` may take less than asked: after 4 of 10 bytes, the loop goes on with the other 6.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at close, so this result counts too.
  if (::close(fd) != 0) return base::Unexpected(base::os_error(errno));
  return {};
}

std::string join_path(std::string_view directory, std::string_view name) {
  // An absolute name replaces the directory: "/d" and "/x" give "/x".
  if (name.starts_with('/') || directory.empty()) return std::string(name);
  std::string out(directory);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  // Self-assignment would otherwise delete the directory that the object is meant to keep.
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

base::Result<ScratchDir> ScratchDir::create() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = join_path(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", ".tmpXXXXXX");
  // `mkdtemp` replaces the X's in place, so `pattern` then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Unexpected(errno_error());
  return ScratchDir(std::move(pattern));
}

void ScratchDir::remove() noexcept {
  // Clearing the flag first makes a second call do nothing, as does a call on a moved-from object.
  if (!std::exchange(owned_, false)) return;
  const int dir = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) remove_contents(dir, 0);
  ::rmdir(path_.c_str());
}

base::Result<std::vector<std::string>> list_dir(const std::string& path) {
  DIR* stream = ::opendir(path.c_str());
  if (stream == nullptr) return base::Unexpected(errno_error());
  std::vector<std::string> names;
  // `readdir` returns null both at the end and on failure; only an `errno` cleared before each
  // call tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int code = errno;
  ::closedir(stream);
  if (code != 0) return base::Unexpected(base::os_error(code));
  return names;
}

base::Result<void> copy_file(const std::string& directory, const std::string& name, const std::string& to) {
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return base::Unexpected(errno_error());
  // A link as the last component is refused, and O_NONBLOCK keeps the open from waiting on a FIFO,
  // which the type check below then rejects.
  Fd from(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (from.get() < 0) return base::Unexpected(errno_error());
  struct stat status {};
  // Examines the open descriptor, so the type and mode belong to the very file that is read.
  if (::fstat(from.get(), &status) != 0) return base::Unexpected(errno_error());
  if (S_ISDIR(status.st_mode)) return base::Unexpected(base::os_error(EISDIR));
  if (!S_ISREG(status.st_mode)) return base::Unexpected(base::os_error(EINVAL));
  const mode_t mode = status.st_mode & 07777;
  Fd out(base::open_for_writing(to, mode));
  if (out.get() < 0) return base::Unexpected(errno_error());
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t got = ::read(from.get(), chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(errno_error());
    }
    if (got == 0) break;
    std::string_view rest(chunk.data(), static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const ssize_t written = ::write(out.get(), rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(errno_error());
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  // An existing file keeps its mode through open: the source's bits go on
  // explicitly.
  if (::fchmod(out.get(), mode) != 0) return base::Unexpected(errno_error());
  // Closed explicitly because the destructor would drop a close error.
  return out.close();
}

}  // namespace npu::compiler
