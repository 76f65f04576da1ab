/*
 * Checks that makeDirs builds a chain of folders with the requested mode and refuses links and
 * files on the way, and how parentDir cuts a path.
 */
#include "platform/fs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testsupport.h"

namespace qova::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using qova::testing::TempDir;
using qova::testing::writeText;

unsigned permOf(const stdfs::path& p) {
  struct stat st {};
  // The expectation does not stop the test; after a failed lstat the zeroed struct gives mode 0,
  // which fails the caller's comparison too.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(MakeDirs, CreatesMissingFoldersWithExactlyTheMode) {
  TempDir tmp;
  ::mode_t old = ::umask(077);
  // With the umask 077 a plain mkdir would turn 0755 into 0700, in each of the three new folders.
  auto made = makeDirs((tmp.path() / "a/b/c").string(), 0755);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  for (const char* rel : {"a", "a/b", "a/b/c"}) EXPECT_EQ(permOf(tmp.path() / rel), 0755u) << rel;
  EXPECT_TRUE(makeDirs((tmp.path() / "a/b/c").string(), 0700)) << "an existing folder is fine";
  EXPECT_EQ(permOf(tmp.path() / "a/b/c"), 0755u) << "an existing folder keeps its mode";
}

TEST(MakeDirs, RefusesWhatIsNotAFolderOnTheWay) {
  TempDir tmp;
  stdfs::create_directory(tmp.path() / "real");
  stdfs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  writeText(tmp.path() / "file", "x");
  const std::pair<std::string, std::string> cases[] = {
      {"link/sub", "link"},  // a link even to a folder: nothing is created through it
      {"link", "link"},
      {"file/sub", "file"},
  };
  // The error names the first element that is not a real folder, not the whole path: "link/sub" is
  // reported as "link".
  for (const auto& [rel, culprit] : cases) {
    auto made = makeDirs((tmp.path() / rel).string(), 0755);
    ASSERT_FALSE(made) << rel;
    EXPECT_EQ(made.error().message(), "mkdir " + (tmp.path() / culprit).string() + ": not a directory") << rel;
  }
  EXPECT_FALSE(stdfs::exists(tmp.path() / "real/sub"));
}

TEST(ParentDir, SplitsAtTheLastSlash) {
  // A trailing slash counts as the last one, so "a/b/" loses just the slash. The parent of "/a"
  // stays "/" and does not become empty.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "/a"},
      {"/a", "/"},
      {"a", "."},
      {"a/b/", "a/b"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(parentDir(path), want) << path;
}

}  // namespace
}  // namespace qova::platform::fs
