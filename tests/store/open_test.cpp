// Opening the state database: migrations from new and older files, newer
// files left alone, refusals that name the file, and file modes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "rawdb.h"
#include "store/migrations.h"
#include "store/store.h"
#include "testsupport.h"

namespace qova::store {
namespace {

using testing::rawExec;
using testing::rawQuery;

// A file at `version`, made by the same scripts a store would have run.
void buildAtVersion(const std::string& path, int version) {
  // Scripts and version mark share one transaction, so a script that fails leaves no partly built
  // schema in the file.
  std::string sql = "BEGIN;";
  for (int v = 1; v <= version; ++v) sql += std::string(migrationScript(v));
  // Open goes by this number to tell which scripts are still missing, so it has to match the last
  // script run above.
  sql += "PRAGMA user_version = " + std::to_string(version) + "; COMMIT;";
  rawExec(path, sql);
}

// A failed open is recorded as a test failure with its message, and the result is null. The test
// goes on after that, so callers must assert on the pointer before they use it; a gtest ASSERT
// cannot stand here because the function returns a value.
std::unique_ptr<Store> openOk(const std::string& path) {
  auto s = Store::Open(path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

TEST(Open, NewFileReachesCurrentSchema) {
  qova::testing::TempDir dir;
  std::string path = dir / "qova.db";
  auto s = openOk(path);
  ASSERT_TRUE(s);
  // A new migration script means raising this number, here and in the later tests that build or
  // expect version 8.
  EXPECT_EQ(rawQuery(path, "PRAGMA user_version"), "8");
  EXPECT_EQ(rawQuery(path,
                     "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                     "ORDER BY name"),
            "audit_log\nlogs\nnodes\npeers\nraft_log\nraft_meta\nrollback\nsessions\nsettings\nusers");
  EXPECT_EQ(rawQuery(path,
                     "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'logs' "
                     "AND name LIKE 'idx_%' ORDER BY name"),
            "idx_logs_component\nidx_logs_id\nidx_logs_request");
  // The metadata row exists from the start, holding zeros and an empty field. rawQuery prints
  // empty text and NULL alike, so this line does not tell them apart.
  EXPECT_EQ(rawQuery(path, "SELECT * FROM raft_meta"), "1|0||0");
  // Write-ahead mode is recorded in the file itself, so a separate connection sees the mode that
  // the store chose.
  EXPECT_EQ(rawQuery(path, "PRAGMA journal_mode"), "wal");
}

TEST(Open, ReopeningRunsNoScript) {
  qova::testing::TempDir dir;
  std::string path = dir / "qova.db";
  {
    // This store is destroyed at the end of the block, so the second open works from what the file
    // kept.
    auto s = openOk(path);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->RaftSetTermVote(7, "b"));
    ASSERT_TRUE(s->SetSetting("k", "v"));
  }
  auto s = openOk(path);
  ASSERT_TRUE(s);
  auto meta = s->RaftMeta();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->currentTerm, 7);
  EXPECT_EQ(meta->votedFor, "b");
  // One row, together with the term checked above, shows that the metadata was neither added again
  // nor reset.
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM raft_meta"), "1");
  EXPECT_EQ(s->GetSetting("k").value(), std::optional<std::string>("v"));
}

TEST(Open, OlderFileGetsOnlyTheMissingScripts) {
  qova::testing::TempDir dir;
  std::string path = dir / "qova.db";
  // Version 3 already has the settings table, which the next line fills, and leaves scripts 4 to 8
  // for Open to run.
  buildAtVersion(path, 3);
  rawExec(path, "INSERT INTO settings VALUES ('keep', 'me', '2026-01-01T00:00:00Z');");
  auto s = openOk(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(rawQuery(path, "PRAGMA user_version"), "8");
  EXPECT_EQ(rawQuery(path, "SELECT group_concat(name, ',') FROM pragma_table_info('nodes')"),
            "name,url,token,added_at,node_group");
  EXPECT_EQ(rawQuery(path, "SELECT group_concat(name, ',') FROM pragma_table_info('peers')"),
            "name,url,token,added_at");
  EXPECT_EQ(s->GetSetting("keep").value(), std::optional<std::string>("me"));
  EXPECT_EQ(rawQuery(path, "SELECT * FROM raft_meta"), "1|0||0");
}

// Only a new file gets the store's page size; an existing file keeps its
// own and works as before.
TEST(Open, PageSizeOnlyForNewFiles) {
  qova::testing::TempDir dir;
  struct Case {
    const char* name;
    int existingPageSize;  // 0: no file before Open
    const char* want;
  };
  for (Case c : {Case{"new", 0, "16384"}, Case{"old", 4096, "4096"}}) {
    std::string path = dir / (std::string(c.name) + ".db");
    if (c.existingPageSize > 0) {
      // buildAtVersion opens a connection of its own, so the page size must be in the file before
      // it runs; the VACUUM writes it there.
      rawExec(path, "PRAGMA page_size = " + std::to_string(c.existingPageSize) + "; VACUUM;");
      buildAtVersion(path, 3);
    }
    auto s = openOk(path);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(rawQuery(path, "PRAGMA page_size"), c.want) << c.name;
    LogEntry e;
    e.TS = "t";
    e.Component = "nginx";
    // 300 lines with a bound of 100 put the file through inserts and deletes at either page size.
    ASSERT_TRUE(s->insertLogsAndPrune(std::vector<LogEntry>(300, e), 100)) << c.name;
    EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM logs"), "100") << c.name;
  }
}

TEST(Open, NewerFileOpensUnchanged) {
  qova::testing::TempDir dir;
  std::string path = dir / "qova.db";
  buildAtVersion(path, 8);
  // Version 9 is one past the newest script used here, and the extra table is one the store does
  // not know.
  rawExec(path, "CREATE TABLE from_the_future (x); PRAGMA user_version = 9;");
  std::string before = rawQuery(path, "SELECT name FROM sqlite_master ORDER BY name");
  auto s = openOk(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(rawQuery(path, "PRAGMA user_version"), "9");
  EXPECT_EQ(rawQuery(path, "SELECT name FROM sqlite_master ORDER BY name"), before);
  // Leaving the schema alone does not make the store read-only: it still accepts writes.
  EXPECT_TRUE(s->AddAudit("api", "site.add", "a"));
}

TEST(Open, FailedMigrationLeavesNothingHalfDone) {
  qova::testing::TempDir dir;
  std::string path = dir / "qova.db";
  // Scripts 1 and 2 have run, so script 3 is the first that Open applies.
  buildAtVersion(path, 2);
  // Script 3 creates the logs table and two indexes before it reaches the
  // index that already exists here; none of it may stay.
  rawExec(path, "CREATE TABLE squatter (component TEXT); CREATE INDEX idx_logs_component ON squatter(component);");
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "apply migration 3: " + path + ": index idx_logs_component already exists");
  EXPECT_EQ(rawQuery(path, "PRAGMA user_version"), "2");
  EXPECT_EQ(rawQuery(path, "SELECT count(*) FROM sqlite_master WHERE name IN ('logs', 'idx_logs_id')"), "0");

  // Once the obstacle is gone the next open resumes at script 3.
  rawExec(path, "DROP TABLE squatter;");
  auto again = openOk(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(rawQuery(path, "PRAGMA user_version"), "8");
}

TEST(Open, RefusesFilesThatAreNotOurs) {
  qova::testing::TempDir dir;
  // make puts a file at the given path, and wantSuffix is the part of the message that follows the
  // prefix with that path. The name also serves as the file name.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string wantSuffix;
  };
  const Case cases[] = {
      {"text file", [](const std::string& p) { qova::testing::writeText(p, std::string(4096, 'x')); },
       "file is not a database"},
      {"other program's database",
       [](const std::string& p) { rawExec(p, "CREATE TABLE settings (name TEXT, value INTEGER);"); },
       "not a qova state database (tables present but no schema version)"},
      // What a truncation leaves of the real database beside the rest of
      // the installation's state.
      {"emptied beside its installation",
       [](const std::string& p) {
         // This neighbour is what turns an empty file into a damaged one; alone, the file would
         // count as a first start. The folder is shared by the cases and the token stays in it, so
         // a case added after this one would run beside it.
         qova::testing::writeText(std::filesystem::path(p).parent_path() / "api-token", std::string(64, 'a'));
         qova::testing::writeText(p, "");
       },
       "the file is empty, but api-token lies beside it: the state database of this installation is damaged; "
       "restore it from a backup"},
  };
  for (const Case& c : cases) {
    std::string path = dir / (std::string(c.name) + ".db");
    c.make(path);
    std::string before = qova::testing::readText(path);
    auto s = Store::Open(path);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), "open sqlite: " + path + ": " + c.wantSuffix) << c.name;
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole contents of both files,
    // as EXPECT_EQ would.
    EXPECT_TRUE(qova::testing::readText(path) == before) << c.name << ": the file was changed";
  }
}

// Only a missing file, or an empty one with nothing else of an
// installation beside it (a first start cut short), starts anew.
TEST(Open, EmptyFileAloneStartsANewInstallation) {
  qova::testing::TempDir dir;
  std::string path = dir / "qova.db";
  qova::testing::writeText(path, "");
  // An empty write-ahead journal belongs to the database file and does not count as another part
  // of an installation.
  qova::testing::writeText(path + "-wal", "");
  auto s = openOk(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(rawQuery(path, "PRAGMA user_version"), "8");
}

TEST(Open, DamagedSchemaPageIsAnErrorNamingTheFile) {
  qova::testing::TempDir dir;
  std::string path = dir / "qova.db";
  buildAtVersion(path, 8);
  std::string bytes = qova::testing::readText(path);
  // The loop below writes up to byte 4095, so the file must be longer than that.
  ASSERT_GT(bytes.size(), 4096u);
  // SQLite's file header takes up the first 100 bytes. Keeping it means that the file still looks
  // like a database and fails only once its schema is read.
  for (size_t i = 100; i < 4096; ++i) bytes[i] = '\xA5';  // page 1 after the header
  qova::testing::writeText(path, bytes);
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  // rfind from position 0 tests for a prefix; the wording after the path is left open.
  EXPECT_EQ(s.error().message().rfind("open sqlite: " + path + ": ", 0), 0u) << s.error().message();
}

TEST(Open, MissingFolderIsAnErrorNamingTheFile) {
  qova::testing::TempDir dir;
  // Open creates a missing file but not a missing folder.
  std::string path = dir / "absent" / "qova.db";
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open sqlite: " + path + ": no such file or directory");
}

// Returns the permission bits alone. If stat fails the result is 0, which cannot pass for the 0600
// expected below.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Open, FilesAreOwnerOnlyWhateverTheUmask) {
  // A umask of 0 masks nothing, so 0600 can then come only from the store; under 022 a file
  // created with default modes would be readable by everyone.
  for (mode_t mask : {mode_t(0), mode_t(022)}) {
    qova::testing::TempDir dir;
    std::string path = dir / "qova.db";
    // The umask applies to the whole process, so it is put back right after the open, before a
    // failing ASSERT could leave the test.
    mode_t old = ::umask(mask);
    {
      auto s = openOk(path);
      ::umask(old);
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->SetSetting("k", "v"));  // the write-ahead journal now exists
      for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(modeOf(path + suffix), 0600u) << suffix << " umask " << mask;
      }
    }
  }
}

TEST(Open, WidenedExistingFileIsNarrowedAgain) {
  qova::testing::TempDir dir;
  std::string path = dir / "qova.db";
  { ASSERT_TRUE(openOk(path)); }
  // The mode is widened while no store is open, so the narrowing has to come from the next open.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto s = openOk(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(Open, ClosedStoreRefusesWork) {
  qova::testing::TempDir dir;
  auto s = openOk(dir / "qova.db");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  // The object outlives its connection: a read after Close returns an error value.
  auto got = s->GetSetting("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "database is closed");
}

}  // namespace
}  // namespace qova::store
