/*
 * Packs small trees with Manager::Write and checks the result in two ways: the raw entries show
 * what the archive holds, and Extract shows what comes back on disk. The fixture gives each test a
 * fresh temporary folder with a Manager on its "backups" subfolder, which does not exist until a
 * test or Write creates it. Sources are pairs of a name inside the archive and a path on disk.
 * Further tests cover ownership, links, permissions and what a failed write leaves behind.
 */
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
using qova::testing::TempDir;
using qova::testing::writeText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::names;
using testing::readRaw;

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 drops the
// file type but keeps the setuid, setgid and sticky bits, so comparing with 0600 also proves that
// none of those is set.
mode_t permOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class BackupWrite : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Must stay below tmp_: members are initialized in the order of declaration, and this path is
  // built from tmp_.
  Manager m{(tmp_ / "backups").string()};
};

TEST_F(BackupWrite, SourcesThatDoNotExistGiveAValidEmptyArchive) {
  // A missing source is skipped without an error and adds no "config/" entry either; the archive
  // can still be opened and read to its end.
  auto path = m.Write("qova-20240101-000000.tar.gz", {{"config", (tmp_ / "nope").string()}});
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (tmp_ / "backups" / "qova-20240101-000000.tar.gz").string());
  EXPECT_THAT(readRaw(*path), IsEmpty());
}

TEST_F(BackupWrite, EntriesFollowSourceOrderAndLexicalOrderInsideATree) {
  writeText(tmp_ / "stage/config/qova.yaml", "schema_version: 1\n");
  writeText(tmp_ / "stage/db/postgres/shop.sql", "-- pg\n");
  writeText(tmp_ / "stage/db/mariadb/blog.sql", "-- maria\n");
  writeText(tmp_ / "site/index.html", "<h1>old</h1>\n");
  writeText(tmp_ / "site/css/site.css", "body{}\n");
  writeText(tmp_ / "site/a.txt", "a\n");
  fs::create_directories(tmp_ / "site/empty/inner");
  // The sources appear in the order given here, while inside db the mariadb folder precedes
  // postgres although it was created later. Each folder has its own entry, with a trailing slash,
  // ahead of its contents.
  auto path = m.Write("x.tar.gz", {{"config", (tmp_ / "stage/config").string()},
                                   {"db", (tmp_ / "stage/db").string()},
                                   {"www/blog", (tmp_ / "site").string()}});
  ASSERT_TRUE(path) << path.error().message();
  auto entries = readRaw(*path);
  EXPECT_THAT(names(entries),
              ElementsAre("config/", "config/qova.yaml", "db/", "db/mariadb/", "db/mariadb/blog.sql", "db/postgres/",
                          "db/postgres/shop.sql", "www/blog/", "www/blog/a.txt", "www/blog/css/",
                          "www/blog/css/site.css", "www/blog/empty/", "www/blog/empty/inner/", "www/blog/index.html"));
  // Index 13 is the last of the 14 entries, www/blog/index.html.
  EXPECT_EQ(entries[13].data, "<h1>old</h1>\n");
  // An empty folder is an entry of its own and comes back.
  TempDir out;
  ASSERT_TRUE(Extract(*path, out.path().string()));
  EXPECT_TRUE(fs::is_directory(out / "www/blog/empty/inner"));
}

// A restore gives a site's files back to the accounts that serve them: the
// headers name the owner and the group, of files and folders alike.
TEST_F(BackupWrite, HeadersCarryPermissionsRoundedTimeAndOwnerNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  writeText(tmp_ / "site/run.sh", "#!/bin/sh\n");
  fs::create_directories(tmp_ / "site/uploads");
  ::chmod((tmp_ / "site").c_str(), 0755);
  ::chmod((tmp_ / "site/run.sh").c_str(), 0750);
  ::chmod((tmp_ / "site/uploads").c_str(), 0775);
  // Access and modification time are both 1700000000.6 s. The header carries whole seconds, and
  // rounding to the nearest gives 1700000001, where cutting off the fraction would give
  // 1700000000.
  struct timespec times[2] = {{1700000000, 600000000}, {1700000000, 600000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp_ / "site/run.sh").c_str(), times, 0), 0);
  // Owner 0 and group 33 differ, so a mix-up of the two names or ids would show. The expected
  // names need a system on which id 33 is www-data, both as user and as group.
  ASSERT_EQ(::chown((tmp_ / "site/run.sh").c_str(), 0, 33), 0);
  ASSERT_EQ(::chown((tmp_ / "site/uploads").c_str(), 33, 33), 0);
  // An id without a name carries its number only.
  writeText(tmp_ / "site/stray", "x");
  ASSERT_EQ(::chown((tmp_ / "site/stray").c_str(), 54321, 54321), 0);
  auto path = m.Write("x.tar.gz", {{"www/s", (tmp_ / "site").string()}});
  ASSERT_TRUE(path) << path.error().message();
  auto entries = readRaw(*path);
  // Has to stop the test on a mismatch, because the loop below runs over entries and uses the same
  // index into the four elements of want.
  ASSERT_EQ(entries.size(), 4u);
  struct Want {
    const char* name;
    testing::Kind kind;
    mode_t perm;
    int64_t uid, gid;
    const char* uname;
    const char* gname;
  };
  const Want want[] = {
      {"www/s/", testing::Kind::Dir, 0755, 0, 0, "root", "root"},
      {"www/s/run.sh", testing::Kind::File, 0750, 0, 33, "root", "www-data"},
      {"www/s/stray", testing::Kind::File, 0644, 54321, 54321, "", ""},
      {"www/s/uploads/", testing::Kind::Dir, 0775, 33, 33, "www-data", "www-data"},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].kind, want[i].kind) << want[i].name;
    EXPECT_EQ(entries[i].perm, want[i].perm) << want[i].name;
    EXPECT_EQ(entries[i].uid, want[i].uid) << want[i].name;
    EXPECT_EQ(entries[i].gid, want[i].gid) << want[i].name;
    EXPECT_EQ(entries[i].uname, want[i].uname) << want[i].name;
    EXPECT_EQ(entries[i].gname, want[i].gname) << want[i].name;
  }
  EXPECT_EQ(entries[1].mtime, 1700000001);
}

TEST_F(BackupWrite, AFileSourceIsOneEntryUnderItsName) {
  writeText(tmp_ / "qova.yaml", "x: 1\n");
  // For a plain file the given name is the full entry name; nothing is appended, and no "config/"
  // folder entry is made for its parent.
  auto path = m.Write("x.tar.gz", {{"config/qova.yaml", (tmp_ / "qova.yaml").string()}});
  ASSERT_TRUE(path);
  EXPECT_THAT(names(readRaw(*path)), ElementsAre("config/qova.yaml"));
}

// A site root is written by site code; the daemon that packs it is root.
// A link there must never pull in what it points at.
TEST_F(BackupWrite, LinksInsideATreeAreNeverFollowed) {
  writeText(tmp_ / "secret/shadow", "root:x:0:\n");
  writeText(tmp_ / "site/index.html", "hi\n");
  fs::create_symlink(tmp_ / "secret/shadow", tmp_ / "site/leak");
  // A linked folder is a case of its own: a walk that followed it would pack secret/shadow under
  // www/s/leakdir/. Both links are left out altogether and not stored as links.
  fs::create_directory_symlink(tmp_ / "secret", tmp_ / "site/leakdir");
  // Opening a fifo for reading normally blocks until a writer appears, so packing has to pass over
  // it by its type instead of trying to read it.
  ASSERT_EQ(::mkfifo((tmp_ / "site/fifo").c_str(), 0600), 0);
  auto path = m.Write("x.tar.gz", {{"www/s", (tmp_ / "site").string()}});
  ASSERT_TRUE(path) << path.error().message();
  auto entries = readRaw(*path);
  EXPECT_THAT(names(entries), ElementsAre("www/s/", "www/s/index.html"));
}

TEST_F(BackupWrite, FolderIsOwnerOnlyAndArchivesAre0600) {
  // The folder exists beforehand with wider permissions, so the 0700 expected below shows that
  // Write tightens an existing folder too and does not only create new ones that way.
  fs::create_directories(tmp_ / "backups");
  ::chmod((tmp_ / "backups").c_str(), 0755);
  writeText(tmp_ / "f", "x");
  auto path = m.Write("x.tar.gz", {{"f", (tmp_ / "f").string()}});
  ASSERT_TRUE(path);
  EXPECT_EQ(permOf(tmp_ / "backups"), 0700);
  EXPECT_EQ(permOf(*path), 0600);
}

// A file that lies about its size (the kernel's own files report 0) stands
// for one that changes while it is packed: the write fails and leaves
// nothing that could be listed or pruned as an archive.
TEST_F(BackupWrite, AFailedWriteLeavesNoArchiveAndNoPartialFile) {
  writeText(tmp_ / "f", "x");
  // The good source comes first, so the failure strikes after the first entry and there is a
  // partial file to clean up.
  auto path = m.Write("x.tar.gz", {{"f", (tmp_ / "f").string()}, {"status", "/proc/self/status"}});
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().message(), ::testing::HasSubstr("/proc/self/status: file grew while it was archived"));
  // An iterator equal to the default-constructed end iterator means the folder is empty, which
  // rules out a leftover .part file as well. List alone would not show one, since it ignores that
  // suffix.
  EXPECT_THAT(fs::directory_iterator(tmp_ / "backups") == fs::directory_iterator(), true);
  auto listed = m.List();
  ASSERT_TRUE(listed);
  EXPECT_THAT(*listed, IsEmpty());
}

TEST_F(BackupWrite, AnArchiveBeingWrittenUnderTheSameNameIsNotShared) {
  fs::create_directories(tmp_ / "backups");
  // Write builds the archive under the final name plus ".part". If that file already exists, the
  // call must fail and leave it alone, neither truncating nor removing it.
  writeText(tmp_ / "backups/x.tar.gz.part", "another writer");
  // With no sources given, there is no source that could cause the failure; it comes from the
  // existing .part file.
  auto path = m.Write("x.tar.gz", {});
  ASSERT_FALSE(path);
  EXPECT_EQ(qova::testing::readText(tmp_ / "backups/x.tar.gz.part"), "another writer");
}

TEST_F(BackupWrite, NonAsciiNamesRoundTrip) {
  writeText(tmp_ / "site/café/menü.html", "ok\n");
  auto path = m.Write("x.tar.gz", {{"www/s", (tmp_ / "site").string()}});
  ASSERT_TRUE(path) << path.error().message();
  // The raw names are compared before extracting, so an encoding error that packing and unpacking
  // both make, and that would cancel out, is still seen.
  EXPECT_THAT(names(readRaw(*path)), ElementsAre("www/s/", "www/s/café/", "www/s/café/menü.html"));
  TempDir out;
  ASSERT_TRUE(Extract(*path, out.path().string()));
  EXPECT_EQ(qova::testing::readText(out / "www/s/café/menü.html"), "ok\n");
}

TEST_F(BackupWrite, LongNamesAndTheirContentRoundTrip) {
  std::string deep = "www/s";
  // Twelve levels make a path of about 400 bytes. A plain ustar header has room for 100 bytes of
  // name and 155 of prefix, so this path needs an extended form.
  for (int i = 0; i < 12; ++i) deep += "/folder-with-a-rather-long-name-" + std::to_string(i);
  // substr(6) cuts "www/s/" off, because Write puts that name in front of the tree again. The
  // 100000 bytes fill 195 tar blocks of 512 and 160 bytes of another, so the padding of the last
  // block is covered too.
  writeText(tmp_ / "site" / deep.substr(6) / "f.txt", std::string(100000, 'z'));
  auto path = m.Write("x.tar.gz", {{"www/s", (tmp_ / "site").string()}});
  ASSERT_TRUE(path) << path.error().message();
  TempDir out;
  ASSERT_TRUE(Extract(*path, out.path().string()));
  EXPECT_EQ(qova::testing::readText(out / deep / "f.txt"), std::string(100000, 'z'));
}

}  // namespace
}  // namespace qova::backup
