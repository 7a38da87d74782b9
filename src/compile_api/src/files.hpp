// The file operations of the dumps.
#pragma once

#include <string>
#include <string_view>

#include "npu/base/error.hpp"

namespace npu::compile_api {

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

}  // namespace npu::compile_api
