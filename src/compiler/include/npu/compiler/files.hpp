// The file operations of the compile roads: dump directories and files, the
// bridge's scratch directory and the copies made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu/base/error.hpp"

namespace npu::compiler {

// Creates the directory `path` and every missing parent (mode 0o777 before
// the umask); an existing directory is no error, an existing file is
// (EEXIST). Failures carry the OS error (base::OsError).
base::Result<void> create_dir_all(std::string_view path);

// Creates or truncates the file `path` (mode 0o666 before the umask) and
// writes `content`. Failures carry the OS error.
base::Result<void> write_file(const std::string& path, std::string_view content);

// `name` inside `directory`: a `name` that is an absolute path replaces the
// directory, and an empty directory leaves `name` as it is.
std::string join_path(std::string_view directory, std::string_view name);

// A fresh directory for the files a bridge run leaves behind: ".tmp" and six
// random letters and digits, made by mkdtemp in TMPDIR (or /tmp when TMPDIR
// is unset or empty), mode 0700. It is removed with everything in it when
// the object goes; removal never follows a symbolic link, and its failures
// are ignored.
class ScratchDir {
 public:
  // The OS error of mkdtemp.
  static base::Result<ScratchDir> create();

  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() { remove(); }

  const std::string& path() const { return path_; }
  // Removes the directory now; later calls do nothing.
  void remove() noexcept;

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)), owned_(true) {}
  std::string path_;
  bool owned_ = false;
};

// The names in directory `path`, in listing order ("." and ".." left out).
// Failures carry the OS error.
base::Result<std::vector<std::string>> list_dir(const std::string& path);

// Copies the regular file `name` of `directory` (never through a symbolic
// link) to `to`, created or truncated, with the source's permission bits.
// A source that is a directory fails with EISDIR, one that is a link with
// ELOOP, any other non-file with EINVAL. Failures carry the OS error.
base::Result<void> copy_file(const std::string& directory, const std::string& name, const std::string& to);

}  // namespace npu::compiler
