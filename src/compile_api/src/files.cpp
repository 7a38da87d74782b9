/*
 * Creates directory chains, writes whole files and joins paths with plain POSIX calls. Failed
 * system calls come back as OS errors built from errno, which is saved before another call can
 * overwrite it. create_dir_all keeps its own stack of paths instead of recursing, and gets each
 * next one from parent_of.
 */
#include "files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace npu::compile_api {
namespace {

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
  // For "a//b" this leaves "a/", which the next loop trims to "a"; for "/x" it leaves nothing,
  // which stands for the root.
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? std::string("/") : std::string(parent);
}

}  // namespace

base::Result<void> create_dir_all(std::string_view path) {
  // Walks up while parents are missing, then creates downwards. A directory
  // that turns up meanwhile (made by someone else) is fine.
  struct Pending {
    std::string path;
    bool parent_made;
  };
  std::vector<Pending> pending{{std::string(path), false}};
  while (!pending.empty()) {
    Pending& top = pending.back();
    if (top.path.empty() || ::mkdir(top.path.c_str(), 0777) == 0) {
      pending.pop_back();
      continue;
    }
    int code = errno;
    if (code == ENOENT && !top.parent_made) {
      // Climbing happens once per path, so a second ENOENT ends in an error instead of an endless
      // loop. With only "a" present, "a/b/c" fails, "a/b" is pushed and made, then "a/b/c"
      // succeeds.
      top.parent_made = true;
      std::string parent = parent_of(top.path);
      if (!parent.empty() && parent != top.path) {
        pending.push_back({std::move(parent), false});
        // The push may have moved the elements, so `top` must be fetched again.
        continue;
      }
    }
    if (is_directory(top.path)) {
      pending.pop_back();
      continue;
    }
    return base::Unexpected(base::os_error(code));
  }
  return {};
}

base::Result<void> write_file(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Unexpected(base::os_error(errno));
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return base::Unexpected(base::os_error(code));
    }
    // A write may take only part of the content; the loop goes on with the rest.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::Unexpected(base::os_error(errno));
  return {};
}

std::string join_path(std::string_view directory, std::string_view name) {
  if (name.starts_with('/') || directory.empty()) return std::string(name);
  std::string out(directory);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace npu::compile_api
