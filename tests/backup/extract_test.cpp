/*
 * Checks that unpacking a backup stays inside its target directory, whatever the archive says. The
 * table test covers how a single entry name is joined to the target. The fixture tests then build
 * real archives, unpack them and look at two sibling directories: the target, where content should
 * land, and an outside one, which must not change. Hostile names and links already on disk stop
 * the unpack with an error, while link entries in the archive are passed over.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "backup/backup.h"
#include "platform/fs.h"
#include "testsupport.h"

namespace qova::backup {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::TempDir;
using qova::testing::writeText;
using testing::dir;
using testing::file;
using testing::Kind;
using testing::link;
using testing::RawEntry;
using testing::writeRaw;

// Names are resolved before they are judged: "a/../b.txt" stays inside and becomes /t/b.txt, while
// "a/../../x" climbs one level too far and is refused. Backslashes count as separators as well, so
// "a\..\b" gives /t/b, and a drive letter is refused like an absolute path.
TEST(BackupSafeJoin, Table) {
  struct Case {
    const char* name;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"a/b.txt", "/t/a/b.txt"}, {"a/../b.txt", "/t/b.txt"}, {"www/", "/t/www"},     {".", "/t"},
      {"a\\..\\b", "/t/b"},      {"../evil.txt", nullptr},   {"a/../../x", nullptr}, {"..\\x", nullptr},
      {"/etc/passwd", nullptr},  {"\\etc\\passwd", nullptr}, {"C:/x", nullptr},      {"..", nullptr},
  };
  for (const auto& c : cases) {
    auto got = safeJoin("/t", c.name);
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << c.name;
      // The message quotes the name with its backslashes doubled, so the two refused names that
      // contain them need their escaped form spelled out here.
      EXPECT_EQ(got.error().message(), "archive entry escapes target dir: \"" +
                                           std::string(c.name == std::string("..\\x")           ? "..\\\\x"
                                                       : c.name == std::string("\\etc\\passwd") ? "\\\\etc\\\\passwd"
                                                                                                : c.name) +
                                           "\"");
      EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// The outside directory lies right beside the target, so a name starting with "../outside/" would
// really reach it if it were let through.
class BackupExtract : public ::testing::Test {
 protected:
  TempDir tmp_;
  fs::path archive = tmp_ / "a.tar.gz";
  fs::path target_ = tmp_ / "target";
  fs::path outside_ = tmp_ / "outside";
  void SetUp() override {
    fs::create_directories(target_);
    fs::create_directories(outside_);
  }
  Status extract() { return Extract(archive.string(), target_.string()); }
  // An iterator over an empty directory equals the end iterator. This only works for tests that
  // put nothing into the outside directory themselves.
  bool outsideUntouched() { return fs::directory_iterator(outside_) == fs::directory_iterator(); }
};

TEST_F(BackupExtract, FilesAndFoldersLandWithPrivateModes) {
  writeRaw(archive, {dir("www/"), file("config/qova.yaml", "a: 1\n"), file("a/../b.txt", "b"), dir("empty/dir")});
  ASSERT_TRUE(extract());
  EXPECT_TRUE(fs::is_directory(target_ / "www"));
  EXPECT_TRUE(fs::is_directory(target_ / "empty/dir"));
  EXPECT_EQ(readText(target_ / "config/qova.yaml"), "a: 1\n");
  EXPECT_EQ(readText(target_ / "b.txt"), "b");
  // Files are readable and writable by their owner alone, because a backup's configuration may
  // hold secrets.
  EXPECT_EQ(fs::status(target_ / "config/qova.yaml").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Modes and owners come from the archive, which anyone may have made: the
// unpacked copy is the daemon's own, and the caller decides what to give.
TEST_F(BackupExtract, TheArchivedModesAndOwnersAreReportedNotApplied) {
  using testing::owned;
  // The set covers what could do harm if applied: a setgid folder, a setuid program, foreign
  // owners and a link to a system file.
  writeRaw(archive, {dir("www/"), owned(file("www/blog/wp-config.php", "s", 0640), "root", "www-data"),
                     owned(dir("www/blog/uploads/", 02775), "www-data", "www-data"), file("./bin/run", "r", 04755),
                     link("www/blog/l", "/etc/passwd")});
  auto f = platform::fs::openForRead(archive.string());
  ASSERT_TRUE(f);
  ArchivedEntries entries;
  ASSERT_TRUE(extractFd(f->fd(), archive.string(), target_.string(), &entries));
  // Entries are reported under their cleaned path, "www/" as "www" and "./bin/run" as "bin/run",
  // with mode, owner, group and whether it is a folder. The special bits are kept in the report,
  // and the link doesn't appear in it.
  EXPECT_EQ(entries, (ArchivedEntries{{"bin/run", {04755, "", "", false}},
                                      {"www", {0755, "", "", true}},
                                      {"www/blog/uploads", {02775, "www-data", "www-data", true}},
                                      {"www/blog/wp-config.php", {0640, "root", "www-data", false}}}));
  EXPECT_EQ(fs::status(target_ / "bin/run").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  struct stat st {};
  ASSERT_EQ(::stat((target_ / "www/blog/uploads").c_str(), &st), 0);
  // The archive asked for 02775; the folder on disk has neither the setgid bit nor write access
  // for the group.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(BackupExtract, AnExistingFileIsOverwritten) {
  // The old content is longer than the new, so a file opened without being cut to zero length
  // would keep a tail of it.
  writeText(target_ / "f.txt", "a much longer old content");
  writeRaw(archive, {file("f.txt", "new")});
  ASSERT_TRUE(extract());
  EXPECT_EQ(readText(target_ / "f.txt"), "new");
}

// Archives can come from anywhere an operator copied them from; none of
// these may write outside the target, and a crafted name stops the unpack.
TEST_F(BackupExtract, HostileNamesAreRefusedAndWriteNothingOutside) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::string up = "../outside/evil.txt";
  const std::string abs = (outside_ / "abs.txt").string();
  const std::vector<Case> cases = {
      {up, "archive entry escapes target dir: \"" + up + "\""},
      {"a/../../outside/x", "archive entry escapes target dir: \"a/../../outside/x\""},
      {abs, "archive entry escapes target dir: \"" + abs + "\""},
  };
  for (const auto& c : cases) {
    // The bad entry sits between two good ones. The missing third file shows that the unpack ended
    // there and didn't just skip the name.
    writeRaw(archive, {file("ok.txt", "ok"), file(c.name, "evil"), file("after.txt", "x")});
    auto st = extract();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(outsideUntouched()) << c.name;
    EXPECT_FALSE(fs::exists(target_ / "after.txt")) << "the unpack stops at the bad entry";
  }
}

TEST_F(BackupExtract, LinkEntriesAreNeverCreated) {
  // The first two entries work as a pair: if the link were created, the file after it would be
  // written through it into the outside directory. As the link is passed over, "link" becomes an
  // ordinary folder in the target. The last entry shows that unpacking carries on after both kinds
  // of link.
  writeRaw(archive, {link("link", outside_.string()), file("link/evil.txt", "evil"),
                     link("hard", (outside_ / "h").string(), Kind::Hardlink), file("plain.txt", "p")});
  ASSERT_TRUE(extract());
  EXPECT_TRUE(outsideUntouched());
  EXPECT_FALSE(fs::is_symlink(target_ / "link"));
  EXPECT_EQ(readText(target_ / "link/evil.txt"), "evil");
  EXPECT_FALSE(fs::exists(target_ / "hard"));
  EXPECT_EQ(readText(target_ / "plain.txt"), "p");
}

TEST_F(BackupExtract, ALinkAlreadyInTheTargetIsNeverWrittenThrough) {
  fs::create_directory_symlink(outside_, target_ / "sub");
  writeText(outside_ / "keep.txt", "keep");
  fs::create_symlink(outside_ / "keep.txt", target_ / "file.txt");
  // The link is met in three places: as the direct parent, further up with a folder still to be
  // made below it, and as the file itself. The last would overwrite keep.txt, so its content is
  // checked in each round.
  for (const std::string name : {"sub/evil.txt", "sub/deeper/evil.txt", "file.txt"}) {
    writeRaw(archive, {file(name, "evil")});
    auto st = extract();
    ASSERT_FALSE(st) << name;
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr("refusing to write through symbolic link")) << name;
    EXPECT_EQ(readText(outside_ / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(outside_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "deeper"));
  }
  // A folder entry writes no content but would still create a directory on the other side of the
  // link, so it has to fail too.
  writeRaw(archive, {dir("sub/newdir/")});
  EXPECT_FALSE(extract());
  EXPECT_FALSE(fs::exists(outside_ / "newdir"));
}

TEST_F(BackupExtract, NotAnArchiveFails) {
  writeText(archive, "this is not gzip");
  EXPECT_FALSE(extract());
}

TEST_F(BackupExtract, MissingArchiveIsNotFound) {
  auto st = Extract((tmp_ / "none.tar.gz").string(), target_.string());
  ASSERT_FALSE(st);
  // The kind of error is checked as well, so that a caller can tell a missing archive from a
  // damaged one.
  EXPECT_TRUE(st.error().is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace qova::backup
