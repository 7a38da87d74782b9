/*
 * Checks the file helpers on a real file system: scratch directories with their removal, copying a
 * file with its mode, and listing a directory. Each test works in a directory of its own and
 * compares errno values where a call should fail. The scratch tests point TMPDIR elsewhere, which
 * affects the whole process, and put it back at the end.
 */
#include "npu/compiler/files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace npu::compiler {
namespace {

using testing::content_of;
using testing::os_code;
using testing::TestDir;

// lstat does not follow links, so a link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ScratchDir, IsAFreshPrivateDirectoryInTmpdirRemovedWithItsContent) {
  TestDir outside;
  const char* old = std::getenv("TMPDIR");
  // Copied at once, since setenv may invalidate the pointer from getenv.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", outside.path.c_str(), 1);
  std::string path;
  {
    auto dir = ScratchDir::create();
    ASSERT_TRUE(dir.has_value()) << dir.error().message();
    path = dir->path();
    // Cuts off the parent path and the slash after it, hence the + 1. What is left has ten
    // characters: ".tmp" and six letters or digits.
    const std::string name = path.substr(outside.path.size() + 1);
    ASSERT_EQ(name.size(), 10u);
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    // The cast is needed because isalnum is undefined for negative char values.
    for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    // A link to a directory outside, nested directories and files.
    ASSERT_EQ(::mkdir((outside.path + "/kept").c_str(), 0700), 0);
    write_text(outside.path + "/kept/file", "keep me");
    // Removal has to delete this link itself. Following it would empty the directory outside,
    // which the last check would notice.
    ASSERT_EQ(::symlink((outside.path + "/kept").c_str(), (path + "/link").c_str()), 0);
    ASSERT_EQ(::mkdir((path + "/a").c_str(), 0700), 0);
    // Mode 0500 forbids writing inside b, but removing the empty b needs write permission on its
    // parent a.
    ASSERT_EQ(::mkdir((path + "/a/b").c_str(), 0500), 0);
    write_text(path + "/a/file", "x");
    // After the move, `moved` owns the directory and is destroyed before `dir`; the moved-from
    // object must cope with having nothing to remove.
    ScratchDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(content_of(outside.path + "/kept/file"), "keep me");
  // Unset and empty are different states to getenv, so a variable that was missing is removed
  // again.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(ScratchDir, FailsWithTheOsErrorOfAMissingTmpdir) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/nonexistent/npu", 1);
  auto dir = ScratchDir::create();
  ASSERT_FALSE(dir.has_value());
  // ENOENT is 2 on Linux, the number that the message shows.
  EXPECT_EQ(os_code(dir.error()), ENOENT);
  EXPECT_EQ(dir.error().message(), "No such file or directory (os error 2)");
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(CopyFile, CopiesContentAndPermissionBitsOverAnExistingFile) {
  TestDir dir;
  write_text(dir.path + "/src", "content");
  // An unusual mode, unlike the 0600 of the old target, so a match shows that the bits were
  // copied.
  ASSERT_EQ(::chmod((dir.path + "/src").c_str(), 0741), 0);
  write_text(dir.path + "/dst", "a longer old content");
  ASSERT_EQ(::chmod((dir.path + "/dst").c_str(), 0600), 0);
  ASSERT_TRUE(copy_file(dir.path, "src", dir.path + "/dst").has_value());
  EXPECT_EQ(content_of(dir.path + "/dst"), "content");
  struct stat status {};
  ASSERT_EQ(::stat((dir.path + "/dst").c_str(), &status), 0);
  // The wider mask also requires the setuid, setgid and sticky bits to be clear.
  EXPECT_EQ(status.st_mode & 07777, 0741u);
}

TEST(CopyFile, RefusesWhatIsNoRegularFile) {
  TestDir dir;
  ASSERT_EQ(::mkdir((dir.path + "/sub").c_str(), 0700), 0);
  write_text(dir.path + "/target", "secret");
  // The link leads to a readable regular file, so ELOOP comes from the link itself and not from
  // its target.
  ASSERT_EQ(::symlink((dir.path + "/target").c_str(), (dir.path + "/link").c_str()), 0);
  const struct {
    const char* name;
    int code;
  } cases[] = {{"sub", EISDIR}, {"link", ELOOP}, {"missing", ENOENT}};
  for (const auto& c : cases) {
    auto copied = copy_file(dir.path, c.name, dir.path + "/out");
    ASSERT_FALSE(copied.has_value()) << c.name;
    EXPECT_EQ(os_code(copied.error()), c.code) << c.name;
  }
  // None of the three refusals may leave an output file behind.
  EXPECT_FALSE(exists(dir.path + "/out"));
}

TEST(ListDir, NamesEveryEntryButDotAndDotDot) {
  TestDir dir;
  write_text(dir.path + "/one", "");
  ASSERT_EQ(::mkdir((dir.path + "/two").c_str(), 0700), 0);
  auto names = list_dir(dir.path);
  ASSERT_TRUE(names.has_value());
  // Directory order is unspecified, so the names are sorted before the comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "two"}));
  auto missing = list_dir(dir.path + "/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(os_code(missing.error()), ENOENT);
}

}  // namespace
}  // namespace npu::compiler
