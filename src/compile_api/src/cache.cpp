#include "cache.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "npu/base/files.hpp"
#include "npu/base/utf8.hpp"
#include "npu/compiler/files.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::compile_api {
namespace {

base::Error cache_failure(std::string message) {
  return pyboundary::runtime_error_message(base::Error(std::move(message)));
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether `name` is one this system writes for `wanted` ("K.kind"): the name
// itself, or any id, "-" and the name.
bool names_entry(std::string_view name, std::string_view wanted) {
  if (!name.ends_with(wanted)) return false;
  if (name.size() == wanted.size()) return true;
  return name[name.size() - wanted.size() - 1] == '-';
}

bool is_regular_file_at(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// One entry of a listing: its name and the type the listing gives (DT_*).
struct ListedEntry {
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
};

// A directory's entries in listing order, read from the kernel in small
// batches: a search that stops at an early find has the kernel read little
// past it (reading an indexed directory costs the kernel far more per entry
// than the search does).
class DirectoryListing {
 public:
  DirectoryListing() = default;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the directory; false, with `failure()` set, when it cannot.
  bool open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) return true;
    failure_ = base::os_error(errno);
    return false;
  }

  // The next entry, valid until the next call; none at the end, or when the
  // listing fails (then `failure()` holds its error).
  std::optional<ListedEntry> next() {
    if (offset_ == end_ && !refill()) return std::nullopt;
    // The kernel's records, read field by field; one shorter than its header
    // or running past the batch is refused, never read.
    const char* record = buffer_.data() + offset_;
    unsigned short length = 0;
    if (end_ - offset_ < kNameOffset) return refuse();
    std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
    if (length <= kNameOffset || length > end_ - offset_) return refuse();
    ListedEntry entry;
    std::memcpy(&entry.type, record + offsetof(struct dirent64, d_type), sizeof entry.type);
    entry.name = std::string_view(record + kNameOffset, ::strnlen(record + kNameOffset, length - kNameOffset));
    offset_ += length;
    return entry;
  }

  std::optional<base::Error>& failure() { return failure_; }
  int fd() const { return fd_; }

 private:
  static constexpr std::size_t kNameOffset = offsetof(struct dirent64, d_name);

  // The next batch; false at the end or on failure.
  bool refill() {
    ssize_t got = 0;
    do {
      got = ::getdents64(fd_, buffer_.data(), buffer_.size());
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0) failure_ = base::os_error(errno);
      return false;
    }
    offset_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  std::optional<ListedEntry> refuse() {
    failure_ = base::os_error(EIO);
    offset_ = end_;
    return std::nullopt;
  }

  int fd_ = -1;
  // Eight kilobytes: about a hundred entries of this cache's names a batch.
  alignas(struct dirent64) std::array<char, 8192> buffer_;
  std::size_t offset_ = 0;
  std::size_t end_ = 0;
  std::optional<base::Error> failure_;
};

// Whether the entry at `path` is a regular file, links followed: the
// listing's type answers but for links and unknown types.
bool is_regular_entry(const ListedEntry& entry, const std::string& path) {
  if (entry.type == DT_REG) return true;
  if (entry.type != DT_LNK && entry.type != DT_UNKNOWN) return false;
  return is_regular_file_at(path);
}

// The first entries of a directory naming each of `wanted`, in listing
// order, fed one entry at a time; names are compared before anything is
// looked up. A listing that fails stops there: the names found before are
// kept and `failure` holds its error.
struct CacheEntries {
  std::vector<std::optional<std::string>> paths;
  std::optional<base::Error> failure;
};

class EntryMatcher {
 public:
  EntryMatcher(const std::string& directory, std::span<const std::string> wanted)
      : directory_(directory), wanted_(wanted), found_{std::vector<std::optional<std::string>>(wanted.size()), {}},
        missing_(wanted.size()) {}

  bool done() const { return missing_ == 0; }

  // Takes the next entry of the listing.
  void take(const ListedEntry& entry) {
    std::optional<bool> usable;  // the name's UTF-8 check and the regular-file check, made once
    std::string path;
    for (std::size_t i = 0; i < wanted_.size(); ++i) {
      if (found_.paths[i] || !names_entry(entry.name, wanted_[i])) continue;
      if (!usable) {
        path = fmt::format("{}/{}", directory_, entry.name);
        usable = base::is_valid_utf8(entry.name) && is_regular_entry(entry, path);
      }
      if (!*usable) break;
      found_.paths[i] = path;
      --missing_;
    }
  }

  CacheEntries finish(std::optional<base::Error> failure) {
    found_.failure = std::move(failure);
    return std::move(found_);
  }

 private:
  const std::string& directory_;
  std::span<const std::string> wanted_;
  CacheEntries found_;
  std::size_t missing_;
};

// -- listings kept between lookups ---------------------------------------------------
//
// Listing a directory of 10,000 cache files costs the kernel about two
// milliseconds, far more than the hit it serves. So the whole listing of a
// directory is kept, with the directory's identity and its change and
// modification times, and a later lookup that finds the directory unchanged
// searches the kept names instead. Every entry added, removed or renamed
// sets both times to the clock's current tick, and no caller can set the
// change time back; what an unchanged directory cannot tell is a change
// within the tick of the listing that found it. So a listing is kept only
// when the directory had not changed for a while before it began: a change
// after it then lands on a later tick. Filesystems whose times come from
// elsewhere (network filesystems, a server's clock) are never kept. Links
// among the names are followed again at every lookup, and the files are
// read afresh: only the names come from the kept listing.

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The directory as a stat shows it; equal stamps mean no entry has changed.
struct DirectoryStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
  timespec modified{};

  explicit DirectoryStamp(const struct stat& status)
      : device(status.st_dev), inode(status.st_ino), changed(status.st_ctim), modified(status.st_mtim) {}

  friend bool operator==(const DirectoryStamp& a, const DirectoryStamp& b) {
    return a.device == b.device && a.inode == b.inode && same_time(a.changed, b.changed) &&
           same_time(a.modified, b.modified);
  }
};

// Whether a listing begun at `started` may be kept for a directory stamped
// `stamp`: its last change lies a safe margin before the start. Change
// times with nanoseconds move by the kernel's tick (milliseconds), so a
// tenth of a second is ample; times in whole seconds may have a
// filesystem's coarser grain behind them (two seconds at worst).
bool settled(const DirectoryStamp& stamp, const timespec& started) {
  const timespec last = earlier(stamp.changed, stamp.modified) ? stamp.modified : stamp.changed;
  const bool fine = stamp.changed.tv_nsec != 0;
  const std::int64_t margin_ns = fine ? 100'000'000 : 2'000'000'000;
  // Seconds since the epoch fit an int64 of nanoseconds for centuries; a
  // time outside that span is never settled.
  constexpr std::int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  if (last.tv_sec < 0 || last.tv_sec > kLimit || started.tv_sec < 0 || started.tv_sec > kLimit) return false;
  const std::int64_t last_ns = static_cast<std::int64_t>(last.tv_sec) * 1'000'000'000 + last.tv_nsec;
  const std::int64_t started_ns = static_cast<std::int64_t>(started.tv_sec) * 1'000'000'000 + started.tv_nsec;
  return started_ns - last_ns >= margin_ns;
}

// The local filesystems whose directory times the kernel sets from its own
// clock at every change: ext2/3/4, XFS, Btrfs, tmpfs and overlayfs.
bool keeps_listings(const std::string& directory) {
  struct statfs info {};
  if (::statfs(directory.c_str(), &info) != 0) return false;
  switch (static_cast<std::uint64_t>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

// A directory's names in listing order, with the types the listing gave.
class KeptListing {
 public:
  explicit KeptListing(const DirectoryStamp& stamp) : stamp_(stamp) {}

  const DirectoryStamp& stamp() const { return stamp_; }
  std::size_t bytes() const { return names_.size() + entries_.size() * sizeof(Entry); }

  void add(const ListedEntry& entry) {
    entries_.push_back({names_.size(), entry.name.size(), entry.type});
    names_.append(entry.name);
  }

  // Feeds the names to `matcher` in listing order until it has all it wants.
  void search(EntryMatcher& matcher) const {
    for (const Entry& e : entries_) {
      if (matcher.done()) return;
      matcher.take({std::string_view(names_).substr(e.begin, e.size), e.type});
    }
  }

 private:
  struct Entry {
    std::size_t begin = 0;
    std::size_t size = 0;
    unsigned char type = DT_UNKNOWN;
  };
  DirectoryStamp stamp_;
  std::string names_;
  std::vector<Entry> entries_;
};

// The kept listings, the most recently used last; a few directories, a
// bounded amount of names. Created on first use and never freed; the lock
// covers every use (lookups of two threads may run at once).
class KeptListings {
 public:
  static constexpr std::size_t kDirectories = 8;
  static constexpr std::size_t kBytes = 64u << 20;

  // Searches the kept listing of the directory `stamp` describes; false when
  // there is none for that stamp.
  bool search(const DirectoryStamp& stamp, EntryMatcher& matcher) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < listings_.size(); ++i) {
      if (!(listings_[i]->stamp() == stamp)) continue;
      std::rotate(listings_.begin() + static_cast<std::ptrdiff_t>(i),
                  listings_.begin() + static_cast<std::ptrdiff_t>(i) + 1, listings_.end());
      listings_.back()->search(matcher);
      return true;
    }
    return false;
  }

  // Keeps `listing` in place of any older one of its directory, dropping
  // the least recently used beyond the bounds.
  void keep(std::unique_ptr<KeptListing> listing) {
    if (listing->bytes() > kBytes) return;
    std::lock_guard lock(mutex_);
    std::erase_if(listings_, [&](const std::unique_ptr<KeptListing>& kept) {
      return kept->stamp().device == listing->stamp().device && kept->stamp().inode == listing->stamp().inode;
    });
    listings_.push_back(std::move(listing));
    std::size_t total = 0;
    for (const auto& kept : listings_) total += kept->bytes();
    while (listings_.size() > kDirectories || total > kBytes) {
      total -= listings_.front()->bytes();
      listings_.erase(listings_.begin());
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<KeptListing>> listings_;
};

KeptListings& kept_listings() {
  static KeptListings* const listings = new KeptListings();
  return *listings;
}

std::atomic<std::uint64_t> listings_read{0};

// The cache entries of `directory` (whose stat is `status`) for `wanted`:
// from its kept listing when the directory is unchanged, else from a
// listing of its own, kept when the directory has settled. A listing that
// may be kept reads the directory to its end; one that may not stops at the
// last name wanted.
CacheEntries find_cache_entries(const std::string& directory, const struct stat& status,
                                std::span<const std::string> wanted) {
  EntryMatcher matcher(directory, wanted);
  const DirectoryStamp stamp(status);
  if (kept_listings().search(stamp, matcher)) return matcher.finish(std::nullopt);
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  std::unique_ptr<KeptListing> kept;
  if (settled(stamp, started) && keeps_listings(directory)) kept = std::make_unique<KeptListing>(stamp);
  DirectoryListing listing;
  if (!listing.open(directory)) return matcher.finish(std::move(listing.failure()));
  listings_read.fetch_add(1, std::memory_order_relaxed);
  while (kept || !matcher.done()) {
    const std::optional<ListedEntry> entry = listing.next();
    if (!entry) break;
    if (kept) kept->add(*entry);
    if (!matcher.done()) matcher.take(*entry);
  }
  if (kept && !listing.failure()) kept_listings().keep(std::move(kept));
  return matcher.finish(std::move(listing.failure()));
}

// A file's bytes, read into storage left uninitialised beforehand.
struct FileBytes {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {data.get(), size}; }
};

base::Result<FileBytes> read_cache_file(const std::string& path, base::InterruptCheck check) {
  FileBytes bytes;
  NPU_TRY(base::read_regular_file(path, check, [&](std::size_t size) {
    bytes.data = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    bytes.size = size;
    return std::span<std::uint8_t>(bytes.data.get(), size);
  }));
  return bytes;
}

// -- writing -------------------------------------------------------------------------
//
// A cache file is written whole into a file of the cache directory that has
// no name (O_TMPFILE), synced, and linked in under its final name at the
// end, so a write killed before then leaves nothing. Where the final name
// is taken, or the filesystem has no unnamed files, the file gets a
// temporary name, "." name ".tmp" and six random characters, and is renamed
// over the final name. Its writer holds a lock (flock) on it from before it
// has that name (an unnamed file) or from just after (then it checks that
// the name is still there) until it is renamed: a temporary that nobody
// holds belongs to a writer that died, and the next write into the
// directory removes it.

constexpr std::string_view kTempAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kTempMark = ".tmp";
constexpr std::size_t kTempRandom = 6;
constexpr std::array<std::string_view, 3> kCacheKinds = {".dfg", ".lir", ".edf"};

// Whether `name` is a temporary this system's writes make: "." name ".tmp"
// and six of the random characters, the name ending in a cache kind.
bool is_cache_temporary(std::string_view name) {
  if (name.size() < 1 + kTempMark.size() + kTempRandom || name.front() != '.') return false;
  const std::string_view random = name.substr(name.size() - kTempRandom);
  if (!std::ranges::all_of(random, [](char c) { return kTempAlphabet.find(c) != std::string_view::npos; }))
    return false;
  std::string_view rest = name.substr(1, name.size() - 1 - kTempRandom);
  if (!rest.ends_with(kTempMark)) return false;
  rest.remove_suffix(kTempMark.size());
  return std::ranges::any_of(kCacheKinds,
                             [&](std::string_view kind) { return rest.size() > kind.size() && rest.ends_with(kind); });
}

// The directory part of `path` (with its "/"), or "" for a bare name.
std::string_view directory_prefix(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

std::string directory_of(std::string_view path) {
  const std::string_view prefix = directory_prefix(path);
  return prefix.empty() ? std::string(".") : std::string(prefix);
}

// Removes the temporary `name` of the directory `dir` when no writer holds
// it: the file is opened (never through a link), locked without waiting,
// and unlinked only while it is still the file of that name.
void remove_if_abandoned(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino)
    ::unlinkat(dir, name, 0);
  ::close(fd);
}

// Removes the temporaries of `directory` whose writers died. Best effort: a
// directory that cannot be listed, or a temporary that cannot be removed,
// is left as it is.
void remove_abandoned_temporaries(const std::string& directory) {
  DirectoryListing listing;
  if (!listing.open(directory)) return;
  while (const std::optional<ListedEntry> entry = listing.next()) {
    if (!is_cache_temporary(entry->name)) continue;
    if (entry->type != DT_REG && entry->type != DT_UNKNOWN) continue;
    remove_if_abandoned(listing.fd(), std::string(entry->name).c_str());
  }
}

std::string random_temporary_name(std::string_view final_path) {
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, kTempAlphabet.size() - 1);
  const std::string_view prefix = directory_prefix(final_path);
  std::string name = fmt::format("{}.{}{}", prefix, final_path.substr(prefix.size()), kTempMark);
  for (std::size_t i = 0; i < kTempRandom; ++i) name += kTempAlphabet[pick(random)];
  return name;
}

// Whether `code` from open(O_TMPFILE) says the filesystem (or kernel) has
// no unnamed files, rather than that the directory cannot take a file.
bool lacks_unnamed_files(int code) { return code == EOPNOTSUPP || code == EISDIR || code == EINVAL; }

// One cache file being written; what it leaves behind, when it fails or is
// dropped before it is published, is removed.
class PendingFile {
 public:
  explicit PendingFile(std::string final_path) : final_(std::move(final_path)) {}
  PendingFile(PendingFile&& other) noexcept
      : final_(std::move(other.final_)), temp_(std::move(other.temp_)), fd_(std::exchange(other.fd_, -1)) {}
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }

  // Creates the file (unnamed where the filesystem allows it, mode 0o666
  // before the umask), writes `bytes` whole and syncs it; it stays open.
  base::Result<void> write(std::span<const std::uint8_t> bytes) {
    NPU_TRY(create());
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return base::Unexpected(base::os_error(errno));
      }
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    if (::fsync(fd_) != 0) return base::Unexpected(base::os_error(errno));
    return {};
  }

  // Puts the written file under its final name.
  base::Result<void> publish() {
    if (temp_.empty()) {
      // Linked in straight under the final name while that is free; else
      // under a temporary name, renamed over it below.
      const std::string self = fmt::format("/proc/self/fd/{}", fd_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_.c_str(), AT_SYMLINK_FOLLOW) == 0) return close();
      if (errno != EEXIST) return base::Unexpected(base::os_error(errno));
      NPU_TRY(link_temporary(self));
    }
    if (::rename(temp_.c_str(), final_.c_str()) != 0) return base::Unexpected(base::os_error(errno));
    temp_.clear();
    return close();
  }

 private:
  base::Result<void> create() {
    // Unnamed files are linked in through /proc; without it, or without
    // unnamed files on this filesystem, the file is named from the start.
    if (::access("/proc/self/fd", X_OK) == 0) {
      const std::string directory = directory_of(final_);
      fd_ = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        if (::flock(fd_, LOCK_EX) != 0) return base::Unexpected(base::os_error(errno));
        return {};
      }
      if (!lacks_unnamed_files(errno)) return base::Unexpected(base::os_error(errno));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temp = random_temporary_name(final_);
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return base::Unexpected(base::os_error(errno));
      }
      // Named before it is locked: a cleaner may have taken it for
      // abandoned in between, which its link count then shows.
      struct stat status {};
      const bool held = ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &status) == 0;
      if (!held) {
        const int code = errno;
        ::unlink(temp.c_str());
        ::close(fd);
        return base::Unexpected(base::os_error(code));
      }
      if (status.st_nlink == 0) {
        ::close(fd);
        continue;
      }
      fd_ = fd;
      temp_ = std::move(temp);
      return {};
    }
    return base::Unexpected(base::os_error(EEXIST));
  }

  // Links the unnamed file in under a fresh temporary name.
  base::Result<void> link_temporary(const std::string& self) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temp = random_temporary_name(final_);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = std::move(temp);
        return {};
      }
      if (errno != EEXIST) return base::Unexpected(base::os_error(errno));
    }
    return base::Unexpected(base::os_error(EEXIST));
  }

  base::Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return base::Unexpected(base::os_error(errno));
    return {};
  }

  std::string final_;
  std::string temp_;  // the temporary name, while the file has one
  int fd_ = -1;
};

// The longest a lookup waits, in total, for the rest of a group of files of
// which it found only some.
constexpr long kGroupWaitMs = 1023;

}  // namespace

base::Result<void> check_cache_names(const std::optional<std::string>& cache_dir,
                                     const std::optional<std::string>& cache_id, std::string_view key) {
  if ((cache_dir && holds_nul(*cache_dir)) || (cache_id && holds_nul(*cache_id)) || holds_nul(key))
    return base::Unexpected(base::value_error("embedded null byte"));
  if (cache_id && cache_id->find('/') != std::string::npos)
    return base::Unexpected(base::value_error(fmt::format("invalid cache_id: {}", *cache_id)));
  if (key.find('/') != std::string_view::npos)
    return base::Unexpected(base::value_error(fmt::format("invalid cache key: {}", key)));
  return {};
}

std::string cache_base(std::string_view cache_dir, const std::optional<std::string>& cache_id, std::string_view key) {
  return compiler::join_path(cache_dir, cache_id ? fmt::format("{}-{}", *cache_id, key) : std::string(key));
}

std::string cache_file_path(std::string_view kind, std::string_view base) { return fmt::format("{}.{}", base, kind); }

std::string dfg_cache_file_path(std::string_view base) { return fmt::format("{}.dfg", base); }

base::Result<std::vector<std::optional<serial::NorvaneIr>>> read_cache(const std::optional<std::string>& cache_dir,
                                                                        std::string_view key,
                                                                        std::span<const std::string_view> kinds,
                                                                        base::InterruptCheck check) {
  std::vector<std::optional<serial::NorvaneIr>> irs(kinds.size());
  if (!cache_dir) return irs;
  // An empty directory name is the current directory.
  const std::string directory = cache_dir->empty() ? std::string(".") : *cache_dir;
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return irs;
  std::vector<std::string> wanted;
  wanted.reserve(kinds.size());
  for (std::string_view kind : kinds) wanted.push_back(fmt::format("{}.{}", key, kind));
  CacheEntries entries = find_cache_entries(directory, status, wanted);
  // Files asked for together are written together, each linked in right
  // after the other: some found without the rest may be a write half done
  // (or a listing that met it half done), so the lookup looks again for a
  // moment and answers only what stays.
  for (long pause_ms = 1; pause_ms <= kGroupWaitMs && !entries.failure; pause_ms *= 2) {
    const auto found = std::ranges::count_if(entries.paths, [](const auto& path) { return path.has_value(); });
    if (found == 0 || static_cast<std::size_t>(found) == wanted.size()) break;
    NPU_TRY(check != nullptr ? check() : base::Result<void>());
    const timespec pause{pause_ms / 1000, (pause_ms % 1000) * 1'000'000};
    ::nanosleep(&pause, nullptr);
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) break;
    entries = find_cache_entries(directory, status, wanted);
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const std::optional<std::string>& path = entries.paths[i];
    if (!path) {
      if (entries.failure) return base::Unexpected(std::move(*entries.failure));
      continue;
    }
    const FileBytes bytes = NPU_TRY(read_cache_file(*path, check));
    auto ir = serial::NorvaneIr::from_bytes(bytes.view());
    if (!ir) return base::Unexpected(cache_failure(fmt::format("fail to deserialize: {}", ir.error().message())));
    irs[i] = std::move(*ir);
  }
  return irs;
}

base::Result<void> write_cache(std::span<const CacheWrite> writes) {
  if (!writes.empty()) remove_abandoned_temporaries(directory_of(writes.front().path));
  std::vector<PendingFile> pending;
  pending.reserve(writes.size());
  for (const CacheWrite& write : writes) {
    auto bytes = write.ir->to_bytes();
    if (!bytes) return base::Unexpected(cache_failure(fmt::format("fail to serialize: {}", bytes.error().message())));
    pending.emplace_back(write.path);
    NPU_TRY(pending.back().write(bytes->as_bytes()));
  }
  for (PendingFile& file : pending) NPU_TRY(file.publish());
  return {};
}

std::uint64_t directory_listings_read() { return listings_read.load(std::memory_order_relaxed); }

}  // namespace npu::compile_api
