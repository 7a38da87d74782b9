// The compile cache: compiled results kept as files of a caller-chosen
// directory, named by the key of hash_compilation and the IR kind, holding
// the IR's bytes.
//
// A file is written as "K.kind" or, with a cache id, "{id}-K.kind", and a
// lookup takes either name under any id, so results written under one id are
// found under every other. Writes go to an unnamed file of the cache
// directory (or, where that cannot be, a temporary name no lookup takes),
// synced, then linked or renamed in under the final name, so a crash or a
// full disk never leaves a torn cache file behind, and a write killed
// midway leaves nothing the next write does not remove.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "npu/base/error.hpp"
#include "npu/base/files.hpp"
#include "npu/serial/norvane_ir.hpp"

namespace npu::compile_api {

// Refuses a cache id or key that would put the file outside the cache
// directory (a "/"): ValueError "invalid cache_id: {}" / "invalid cache key:
// {}"; a NUL in any of the three is ValueError "embedded null byte".
base::Result<void> check_cache_names(const std::optional<std::string>& cache_dir,
                                     const std::optional<std::string>& cache_id, std::string_view key);

// The cache base: [`cache_id` "-"] key inside `cache_dir`, joined as a path
// (an empty directory is the current one).
std::string cache_base(std::string_view cache_dir, const std::optional<std::string>& cache_id, std::string_view key);
// The base "." kind.
std::string cache_file_path(std::string_view kind, std::string_view base);
// The base ".dfg".
std::string dfg_cache_file_path(std::string_view base);

// For each of `kinds`, the IR of the first file of `cache_dir`, in listing
// order, that is named for `key` and that kind and is a regular file (links
// followed) with a UTF-8 name; none when there is no such file or no such
// directory. One listing serves every kind; the files are read in the order
// of `kinds` (base::read_regular_file, `check` run during waits and long
// reads). Kinds asked for together are taken as files written together
// (write_cache): when only some are found, the lookup looks again, for up
// to a second, before it answers that. Failures: the OS error of the listing
// (for the first kind it had not found when it failed) or of a read;
// RuntimeError "fail to deserialize: {}" for bytes that do not decode; the
// error of `check`.
base::Result<std::vector<std::optional<serial::NorvaneIr>>> read_cache(const std::optional<std::string>& cache_dir,
                                                                        std::string_view key,
                                                                        std::span<const std::string_view> kinds,
                                                                        base::InterruptCheck check = nullptr);

// One cache file to write: its path and the IR going into it.
struct CacheWrite {
  std::string path;
  const serial::NorvaneIr* ir = nullptr;
};

// Writes every entry, all into one directory: first removes the temporaries
// there that no live writer holds, then writes each IR to bytes
// (RuntimeError "fail to serialize: {}") and into an unnamed file of the
// directory (mode 0o666 before the umask), synced; only when all are written
// are they put in place, in order, one right after the other: linked in
// under a final name that is free, else under a temporary name renamed over
// it. A failure removes what was not yet put in place and gives the OS
// error.
base::Result<void> write_cache(std::span<const CacheWrite> writes);

// How many times a lookup has listed a cache directory (rather than
// searching the listing kept from an earlier lookup); for the tests.
std::uint64_t directory_listings_read();

}  // namespace npu::compile_api
