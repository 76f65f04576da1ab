// The database operations: what reaches the server, what is audited, where
// dumps go and with which modes, and which dump files an import refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "services_fixture.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::writeText;
using testing::ServicesFixture;

// Only whether an operation with a result failed, and why.
template <class T>
qova::Status status(const Result<T>& r) {
  // Drops the value and keeps only the error, so that operations with different result types fit
  // the one std::function<Status()> table of the refusal test.
  if (!r) return std::unexpected(r.error());
  return {};
}

// Adds two helpers to the services fixture: one reads the permission bits of what an operation
// wrote, the other prepares a file that an import accepts.
class DBOps : public ServicesFixture {
 protected:
  mode_t mode(const fs::path& p) {
    // lstat reads the entry itself, so a symbolic link would not pass with its target's mode. A
    // missing file gives 0, which matches neither the 0600 nor the 0700 the tests expect. The mask
    // cuts off the file type but keeps the setuid, setgid and sticky bits.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // A dump file the daemon may read: root's, 0600.
  fs::path dump(const std::string& text, const std::string& name = "in.sql") {
    fs::path p = dir / name;
    writeText(p, text);
    // Replaces the whole mode, so the result is 0600 whatever the umask was.
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
};

TEST(GenPassword, TwentyFourLowercaseHexCharacters) {
  auto a = genPassword();
  auto b = genPassword();
  ASSERT_TRUE(a && b);
  // regex_match has to cover the whole string, so a longer password fails too. 24 hex digits hold
  // 96 bits, which makes two equal passwords by chance practically impossible.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{24}"))) << *a;
  EXPECT_NE(*a, *b);
}

TEST(DumpFileName, StampsTheUTCTime) {
  // One second before midnight UTC on the last day of a month: 14 hours ahead it is 13:59:59 on 1
  // February, so a stamp in local time would read 20260201-135959 and differ in month, day and
  // hour.
  auto t = parseRfc3339("2026-01-31T23:59:59Z");
  ASSERT_TRUE(t);
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // 14 hours ahead: the local date is the next day
  ::tzset();
  EXPECT_EQ(dumpFileName("shop", false, *t), "shop-20260131-235959.sql");
  EXPECT_EQ(dumpFileName("shop", true, *t), "shop-preimport-20260131-235959.sql");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(DBOps, CreateDropAndRolesReachTheServerAndAreAuditedWithItsEngineName) {
  ASSERT_TRUE(agent->dbUserAdd("", "app", "given-pw"));
  ASSERT_TRUE(agent->dbCreate("", "shop", "app"));
  ASSERT_TRUE(agent->dbDrop("postgres", "gone"));
  EXPECT_EQ(agent->dbList("").value_or(std::vector<std::string>{}), std::vector<std::string>{"shop"});
  EXPECT_EQ(agent->dbUsers("").value_or(std::vector<std::string>{}), std::vector<std::string>{"app"});
  // The first two calls left the engine name empty and the third gave it; the audit shows the
  // resolved name for all of them, oldest entry first.
  EXPECT_EQ(actions(), (std::vector<std::string>{"db.user.add:app (postgres)", "db.create:shop (postgres)",
                                                 "db.drop:gone (postgres)"}));
}

TEST_F(DBOps, UserAddReturnsTheGivenOrAGeneratedPassword) {
  EXPECT_EQ(agent->dbUserAdd("", "given", "pw1").value_or(""), "pw1");
  auto generated = agent->dbUserAdd("", "gen", "");
  ASSERT_TRUE(generated);
  EXPECT_TRUE(std::regex_match(*generated, std::regex("[0-9a-f]{24}"))) << *generated;
  // The server must hold the very password handed back, since the caller has no other way to learn
  // a generated one.
  EXPECT_EQ(pg->roles["gen"], *generated);
}

TEST_F(DBOps, BadNamesAndSystemDatabasesAreRefusedBeforeAnyToolRuns) {
  // Each call is wrapped in a lambda and runs only in the loop below. The import cases get an
  // acceptable dump file, so the database name is the only ground for refusal.
  const std::vector<std::pair<std::string, std::function<qova::Status()>>> cases = {
      {"create", [&] { return agent->dbCreate("", "a-b", ""); }},
      {"create owner", [&] { return agent->dbCreate("", "shop", "x;y"); }},
      {"drop", [&] { return agent->dbDrop("", "x y"); }},
      {"drop system", [&] { return agent->dbDrop("", "postgres"); }},
      {"role", [&] { return status(agent->dbUserAdd("", "1role", "")); }},
      {"backup", [&] { return status(agent->dbBackup("", "../../etc/x")); }},
      {"import", [&] { return status(agent->dbImport("", "a.b", dump("x"))); }},
      {"import system", [&] { return status(agent->dbImport("", "template1", dump("x"))); }},
  };
  for (const auto& [title, op] : cases) {
    EXPECT_FALSE(op()) << title;
  }
  EXPECT_TRUE(pg->calls.empty());
  // The backup name with ../ in it must not have created a folder outside the backups either.
  EXPECT_FALSE(fs::exists(dir / "etc"));
  EXPECT_TRUE(actions().empty());
}

TEST_F(DBOps, EveryOperationPassesTheEngineSelectionErrorOn) {
  stack_->dbs.clear();
  stack_->dbError = "database is not enabled (run `qova db enable`)";
  std::vector<std::string> errors;
  // Takes a plain status as well as a result with a value. A success is recorded as "ok", so it
  // shows up as a mismatch below instead of going unnoticed.
  auto keep = [&](auto r) { errors.push_back(r ? "ok" : r.error().message()); };
  keep(agent->dbInfo(""));
  keep(agent->dbList(""));
  keep(agent->dbCreate("", "shop", ""));
  keep(agent->dbDrop("", "shop"));
  keep(agent->dbUsers(""));
  keep(agent->dbUserAdd("", "app", ""));
  keep(agent->dbBackup("", "shop"));
  keep(agent->dbImport("", "shop", dump("x")));
  // Compared whole: the operations may not wrap the message in words of their own.
  for (const auto& e : errors) EXPECT_EQ(e, stack_->dbError);
}

TEST_F(DBOps, BackupWritesAnOwnerOnlyDumpInAnOwnerOnlyFolder) {
  pg->databases["shop"] = "CREATE TABLE t();";
  auto path = agent->dbBackup("", "shop");
  ASSERT_TRUE(path) << path.error().message();
  // The stamp comes from the clock, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(fs::path(*path).filename().string(), std::regex(R"(shop-\d{8}-\d{6}\.sql)"))) << *path;
  EXPECT_EQ(fs::path(*path).parent_path(), backups());
  EXPECT_EQ(readText(*path), "CREATE TABLE t();");
  EXPECT_EQ(mode(*path), 0600);
  EXPECT_EQ(mode(backups()), 0700);
  EXPECT_EQ(actions(), std::vector<std::string>{"db.backup:shop (postgres)"});
}

TEST_F(DBOps, AFailedBackupLeavesNoFileAndNoAudit) {
  pg->failingDumps.insert("shop");
  auto path = agent->dbBackup("", "shop");
  ASSERT_FALSE(path);
  // is_empty throws for a path that does not exist, so the folder itself must be there after the
  // failure.
  EXPECT_TRUE(fs::is_empty(backups()));
  EXPECT_TRUE(actions().empty());
}

TEST_F(DBOps, ImportIntoANewDatabaseTakesNoSafetyDump) {
  auto safety = agent->dbImport("", "shop", dump("new content").string());
  ASSERT_TRUE(safety) << safety.error().message();
  // An empty path is the answer for "no safety dump taken".
  EXPECT_EQ(*safety, "");
  EXPECT_EQ(pg->databases["shop"], "new content");
  EXPECT_EQ(pg->calls, std::vector<std::string>{"import shop"});
  // The audit names the dump as the caller gave it, not the private copy that the server reads.
  EXPECT_EQ(actions(), std::vector<std::string>{"db.import:shop <- " + (dir / "in.sql").string() + " (postgres)"});
}

TEST_F(DBOps, ImportOverAnExistingDatabaseDumpsItFirst) {
  pg->databases["shop"] = "old content";
  auto safety = agent->dbImport("", "shop", dump("new content").string());
  ASSERT_TRUE(safety) << safety.error().message();
  EXPECT_TRUE(std::regex_match(fs::path(*safety).filename().string(), std::regex(R"(shop-preimport-\d{8}-\d{6}\.sql)")))
      << *safety;
  // Finding the old content here proves that the dump came before the replacement.
  EXPECT_EQ(readText(*safety), "old content");
  EXPECT_EQ(mode(*safety), 0600);
  EXPECT_EQ(pg->calls, (std::vector<std::string>{"dump shop", "import shop"}));
  EXPECT_EQ(pg->databases["shop"], "new content");
  // Only the safety dump stays behind: the private copy the server read is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 1);
}

TEST_F(DBOps, ImportStopsWhenItCannotTellWhetherTheDatabaseExists) {
  pg->databases["shop"] = "old content";
  // A failed listing must not count as "no such database": the import would then skip the safety
  // dump and overwrite the old content.
  pg->listError = Error("psql: exit status 2\nconnection refused");
  auto safety = agent->dbImport("", "shop", dump("new content").string());
  ASSERT_FALSE(safety);
  EXPECT_NE(safety.error().message().find("connection refused"), std::string::npos);
  EXPECT_TRUE(pg->calls.empty());
  EXPECT_EQ(pg->databases["shop"], "old content");
}

TEST_F(DBOps, ImportStopsWhenTheSafetyDumpFails) {
  pg->databases["shop"] = "old content";
  pg->failingDumps.insert("shop");
  auto safety = agent->dbImport("", "shop", dump("new content").string());
  ASSERT_FALSE(safety);
  EXPECT_TRUE(safety.error().message().starts_with("safety backup before import: ")) << safety.error().message();
  // The dump was tried and no import followed it.
  EXPECT_EQ(pg->calls, std::vector<std::string>{"dump shop"});
  EXPECT_EQ(pg->databases["shop"], "old content");
  EXPECT_TRUE(actions().empty());
}

TEST_F(DBOps, ImportRefusesDumpsOthersCouldHaveWritten) {
  // The target would be accepted under its own name, so the link is the only thing wrong with
  // link.sql.
  fs::path target = dump("x", "target.sql");
  fs::create_symlink(target, dir / "link.sql");
  fs::path open = dump("x", "open.sql");
  // Adds one bit to the 0600 from dump(), giving 0602 here and 0620 for the group file below.
  fs::permissions(open, fs::perms::others_write, fs::perm_options::add);
  fs::path group = dump("x", "group.sql");
  fs::permissions(group, fs::perms::group_write, fs::perm_options::add);
  fs::path foreign = dump("x", "foreign.sql");
  // Only root may give a file away; for other users the foreign case is left out of the table
  // below as well.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  fs::create_directory(dir / "folder.sql");

  // A dump argument and a part of the error expected for it.
  struct Case {
    std::string dump;
    std::string want;
  };
  std::vector<Case> cases = {
      {(dir / "link.sql").string(), "it is a symbolic link"},
      {open.string(), "writable by group or others"},
      {group.string(), "writable by group or others"},
      {"../x.sql", "neither an absolute path nor the name of a file in the backups folder"},
      {"sub/x.sql", "neither an absolute path"},
      {"", "neither an absolute path"},
      {(dir / "missing.sql").string(), "dump file: lstat"},
      {(dir / "folder.sql").string(), "not a regular file"},
  };
  if (::geteuid() == 0) cases.push_back({foreign.string(), "owned by uid 65534"});
  for (const auto& c : cases) {
    auto safety = agent->dbImport("", "shop", c.dump);
    ASSERT_FALSE(safety) << c.dump;
    EXPECT_TRUE(safety.error().message().starts_with("dump file: ")) << safety.error().message();
    EXPECT_NE(safety.error().message().find(c.want), std::string::npos) << safety.error().message();
  }
  EXPECT_TRUE(pg->calls.empty());
}

TEST_F(DBOps, ImportTakesABareNameFromTheBackupsFolder) {
  pg->databases["shop"] = "old";
  auto made = agent->dbBackup("", "shop");
  ASSERT_TRUE(made);
  // Changed after the backup, so that "old" can only come back through the import.
  pg->databases["shop"] = "changed";
  // The import also writes a safety dump to this folder; its -preimport- name keeps it apart from
  // the backup even within the same second.
  auto safety = agent->dbImport("", "shop", fs::path(*made).filename().string());
  ASSERT_TRUE(safety) << safety.error().message();
  EXPECT_EQ(pg->databases["shop"], "old");
}

TEST_F(DBOps, AFailedImportQuotesOnlyABoundedPartOfTheToolOutput) {
  pg->failingRestores.insert("shop");
  // The fake server's failure is short; a long dump line in its output is
  // what a real replay echoes. Make the fake echo it.
  pg->failingRestoresOutput = std::string(100000, 'x');
  // No database "shop" exists yet, so no safety dump is made and the error is that of the replay
  // itself.
  auto safety = agent->dbImport("", "shop", dump("x").string());
  ASSERT_FALSE(safety);
  // The extra 100 bytes leave room for the words around the quoted output.
  EXPECT_LT(safety.error().message().size(), kToolOutputLimit + 100);
  EXPECT_NE(safety.error().message().find("more bytes of output left out"), std::string::npos);
}

}  // namespace
}  // namespace qova::agent
