#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive_fixture.h"
#include "backup/backup.h"
#include "testsupport.h"

namespace qova::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using qova::testing::TempDir;
using qova::testing::write_text;
using testing::names;
using testing::readRaw;

mode_t permOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class BackupWrite : public ::testing::Test {
 protected:
  TempDir tmp;
  Manager m{(tmp / "backups").string()};
};

TEST_F(BackupWrite, SourcesThatDoNotExistGiveAValidEmptyArchive) {
  auto path = m.Write("qova-20240101-000000.tar.gz", {{"config", (tmp / "nope").string()}});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (tmp / "backups" / "qova-20240101-000000.tar.gz").string());
  EXPECT_THAT(readRaw(*path), IsEmpty());
}

TEST_F(BackupWrite, EntriesFollowSourceOrderAndLexicalOrderInsideATree) {
  write_text(tmp / "stage/config/qova.yaml", "schema_version: 1\n");
  write_text(tmp / "stage/db/postgres/shop.sql", "-- pg\n");
  write_text(tmp / "stage/db/mariadb/blog.sql", "-- maria\n");
  write_text(tmp / "site/index.html", "<h1>old</h1>\n");
  write_text(tmp / "site/css/site.css", "body{}\n");
  write_text(tmp / "site/a.txt", "a\n");
  fs::create_directories(tmp / "site/empty/inner");
  auto path = m.Write("x.tar.gz", {{"config", (tmp / "stage/config").string()},
                                   {"db", (tmp / "stage/db").string()},
                                   {"www/blog", (tmp / "site").string()}});
  ASSERT_TRUE(path) << path.error().message();
  auto entries = readRaw(*path);
  EXPECT_THAT(names(entries), ElementsAre("config/qova.yaml", "db/mariadb/blog.sql", "db/postgres/shop.sql",
                                          "www/blog/a.txt", "www/blog/css/site.css", "www/blog/index.html"));
  EXPECT_EQ(entries[5].data, "<h1>old</h1>\n");
}

TEST_F(BackupWrite, HeadersCarryPermissionsAndRoundedTimeButNoOwner) {
  write_text(tmp / "site/run.sh", "#!/bin/sh\n");
  ::chmod((tmp / "site/run.sh").c_str(), 0750);
  struct timespec times[2] = {{1700000000, 600000000}, {1700000000, 600000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "site/run.sh").c_str(), times, 0), 0);
  ASSERT_EQ(::chown((tmp / "site/run.sh").c_str(), 33, 33), 0);
  auto path = m.Write("x.tar.gz", {{"www/s", (tmp / "site").string()}});
  ASSERT_TRUE(path) << path.error().message();
  auto entries = readRaw(*path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].perm, 0750);
  EXPECT_EQ(entries[0].mtime, 1700000001);
  EXPECT_EQ(entries[0].uid, 0);
  EXPECT_EQ(entries[0].uname, "");
}

TEST_F(BackupWrite, AFileSourceIsOneEntryUnderItsName) {
  write_text(tmp / "qova.yaml", "x: 1\n");
  auto path = m.Write("x.tar.gz", {{"config/qova.yaml", (tmp / "qova.yaml").string()}});
  ASSERT_TRUE(path);
  EXPECT_THAT(names(readRaw(*path)), ElementsAre("config/qova.yaml"));
}

// A site root is written by site code; the daemon that packs it is root.
// A link there must never pull in what it points at.
TEST_F(BackupWrite, LinksInsideATreeAreNeverFollowed) {
  write_text(tmp / "secret/shadow", "root:x:0:\n");
  write_text(tmp / "site/index.html", "hi\n");
  fs::create_symlink(tmp / "secret/shadow", tmp / "site/leak");
  fs::create_directory_symlink(tmp / "secret", tmp / "site/leakdir");
  ASSERT_EQ(::mkfifo((tmp / "site/fifo").c_str(), 0600), 0);
  auto path = m.Write("x.tar.gz", {{"www/s", (tmp / "site").string()}});
  ASSERT_TRUE(path) << path.error().message();
  auto entries = readRaw(*path);
  EXPECT_THAT(names(entries), ElementsAre("www/s/index.html"));
}

TEST_F(BackupWrite, FolderIsOwnerOnlyAndArchivesAre0600) {
  fs::create_directories(tmp / "backups");
  ::chmod((tmp / "backups").c_str(), 0755);
  write_text(tmp / "f", "x");
  auto path = m.Write("x.tar.gz", {{"f", (tmp / "f").string()}});
  ASSERT_TRUE(path);
  EXPECT_EQ(permOf(tmp / "backups"), 0700);
  EXPECT_EQ(permOf(*path), 0600);
}

// A file that lies about its size (the kernel's own files report 0) stands
// for one that changes while it is packed: the write fails and leaves
// nothing that could be listed or pruned as an archive.
TEST_F(BackupWrite, AFailedWriteLeavesNoArchiveAndNoPartialFile) {
  write_text(tmp / "f", "x");
  auto path = m.Write("x.tar.gz", {{"f", (tmp / "f").string()}, {"status", "/proc/self/status"}});
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().message(), ::testing::HasSubstr("/proc/self/status: file grew while it was archived"));
  EXPECT_THAT(fs::directory_iterator(tmp / "backups") == fs::directory_iterator(), true);
  auto listed = m.List();
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, IsEmpty());
}

TEST_F(BackupWrite, AnArchiveBeingWrittenUnderTheSameNameIsNotShared) {
  fs::create_directories(tmp / "backups");
  write_text(tmp / "backups/x.tar.gz.part", "another writer");
  auto path = m.Write("x.tar.gz", {});
  ASSERT_FALSE(path);
  EXPECT_EQ(qova::testing::read_text(tmp / "backups/x.tar.gz.part"), "another writer");
}

TEST_F(BackupWrite, NonAsciiNamesRoundTrip) {
  write_text(tmp / "site/café/menü.html", "ok\n");
  auto path = m.Write("x.tar.gz", {{"www/s", (tmp / "site").string()}});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_THAT(names(readRaw(*path)), ElementsAre("www/s/café/menü.html"));
  TempDir out;
  ASSERT_TRUE(Extract(*path, out.path().string()));
  EXPECT_EQ(qova::testing::read_text(out / "www/s/café/menü.html"), "ok\n");
}

TEST_F(BackupWrite, LongNamesAndTheirContentRoundTrip) {
  std::string deep = "www/s";
  for (int i = 0; i < 12; ++i) deep += "/folder-with-a-rather-long-name-" + std::to_string(i);
  write_text(tmp / "site" / deep.substr(6) / "f.txt", std::string(100000, 'z'));
  auto path = m.Write("x.tar.gz", {{"www/s", (tmp / "site").string()}});
  ASSERT_TRUE(path) << path.error().message();
  TempDir out;
  ASSERT_TRUE(Extract(*path, out.path().string()));
  EXPECT_EQ(qova::testing::read_text(out / deep / "f.txt"), std::string(100000, 'z'));
}

}  // namespace
}  // namespace qova::backup
