#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "database/postgres.h"
#include "fake_tools.h"
#include "testsupport.h"

namespace qova::database {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::writeText;
using testing::Call;

constexpr char kPw[] = "0123456789abcdef0123456789abcdef0123";

class PostgresTest : public testing::FakeToolsTest {
 protected:
  // Only the tools named here are listed for faking; a test that needs initdb to leave files
  // behind replaces its script with tools.add.
  PostgresTest() : FakeToolsTest({"psql", "createdb", "dropdb", "pg_dump", "initdb"}) {
    // The trailing space and newline are deliberate: tests compare against the bare kPw, so they
    // fail if the Manager stops trimming.
    writeText(pgDir() / "superuser.pwd", std::string(kPw) + " \n");
  }
  Manager manager() {
    Manager m(tools.bin().string(), dataDir().string(), pgDir().string(), (tmp_ / "run").string(), "127.0.0.1", 5433,
              Logger::discard());
    // The two root tests at the end build their own Manager without this call, because they depend
    // on the account it picks by itself.
    m.SetRunAs(0, 0);
    return m;
  }
  fs::path dataDir() { return tmp_ / "data" / "pgdata"; }
  fs::path pgDir() { return tmp_ / "data" / "pg"; }
  std::vector<std::string> conn() { return {"-h", "127.0.0.1", "-p", "5433", "-U", "postgres"}; }
  // Joins two argument lists in order. Whole vectors are compared, so a flag that moves fails a
  // test just as a missing one does.
  std::vector<std::string> with(std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }
};

TEST_F(PostgresTest, ServerAndStopCommandLines) {
  auto m = manager();
  EXPECT_EQ(m.postgresExe(), (tools.bin() / "postgres").string());
  EXPECT_EQ(m.postgresArgs(),
            (std::vector<std::string>{"-D", dataDir().string(), "-p", "5433", "-c", "listen_addresses=127.0.0.1", "-c",
                                      "unix_socket_directories=" + (tmp_ / "run" / "postgres").string()}));
  // With -w pg_ctl waits for the shutdown to finish, here for at most 30 seconds, so a caller's
  // own limit should not be shorter.
  EXPECT_EQ(m.StopCommand(), (std::vector<std::string>{(tools.bin() / "pg_ctl").string(), "stop", "-D",
                                                       dataDir().string(), "-m", "fast", "-w", "-t", "30"}));
  EXPECT_EQ(m.Engine(), "postgres");
}

TEST_F(PostgresTest, PasswordIsTrimmedAndReachesToolsOnlyThroughTheEnvironment) {
  auto m = manager();
  tools.answer("psql", "app\npostgres\n");
  auto dbs = m.ListDatabases();
  ASSERT_TRUE(dbs) << dbs.error().message();
  EXPECT_EQ(*dbs, (std::vector<std::string>{"app", "postgres"}));
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The -t and -A flags drop headers and padding, so each output line is one bare name and
  // "app\npostgres\n" becomes two entries.
  EXPECT_EQ(calls[0].args, with(conn(), {"-d", "postgres", "-tAqc",
                                         "SELECT datname FROM pg_database WHERE datistemplate=false ORDER BY 1"}));
  EXPECT_EQ(calls[0].password, kPw);
}

TEST_F(PostgresTest, MissingPasswordFileIsCreatedOnlyWithoutACluster) {
  fs::remove(pgDir() / "superuser.pwd");
  auto m = manager();
  auto info = m.Info();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Password.size(), 36u);
  // Compared untrimmed: a generated password is written without a newline, unlike the fixture's
  // file.
  EXPECT_EQ(readText(pgDir() / "superuser.pwd"), info->Password);
  struct stat st {};
  ASSERT_EQ(::stat((pgDir() / "superuser.pwd").c_str(), &st), 0);
  // The mask keeps just the permission bits; 0600 leaves the password readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(info->Engine, "postgres");
  EXPECT_EQ(info->Superuser, "postgres");
  EXPECT_EQ(info->DataDir, dataDir().string());
  EXPECT_EQ(info->Port, 5433);
  // A second read gives the same password: the file is never rewritten.
  EXPECT_EQ(m.Password().value(), info->Password);
}

// PG_VERSION in the data folder marks an existing cluster. A newly generated password would not
// match the one that cluster already stores, so the Manager has to fail and leave the file absent.
TEST_F(PostgresTest, LostPasswordFileOfAnExistingClusterIsReportedNotReplaced) {
  fs::remove(pgDir() / "superuser.pwd");
  writeText(dataDir() / "PG_VERSION", "15\n");
  auto m = manager();
  auto pw = m.Password();
  ASSERT_FALSE(pw);
  EXPECT_NE(pw.error().message().find("superuser password file " + (pgDir() / "superuser.pwd").string() +
                                      " is missing but the cluster in " + dataDir().string() + " exists"),
            std::string::npos)
      << pw.error().message();
  EXPECT_NE(pw.error().message().find("restore the file"), std::string::npos);
  EXPECT_FALSE(fs::exists(pgDir() / "superuser.pwd"));
  // Operations that need the password fail with it, before a tool starts.
  EXPECT_FALSE(m.CreateDatabase("app", "").has_value());
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(PostgresTest, UnreadablePasswordFileIsNeverReplaced) {
  fs::remove(pgDir() / "superuser.pwd");
  // A directory in the file's place gives a read error even to root, whom a file mode would not
  // stop.
  fs::create_directories(pgDir() / "superuser.pwd");  // reading it fails, but it exists
  auto m = manager();
  auto pw = m.Password();
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error().message().rfind("read superuser password: ", 0), 0u) << pw.error().message();
  EXPECT_TRUE(fs::is_directory(pgDir() / "superuser.pwd"));
}

TEST_F(PostgresTest, CreateDatabaseChecksTheOwnerFirst) {
  auto m = manager();
  // This answers the role query: one row means that the owner exists, and createdb may follow.
  tools.answer("psql", "1\n");
  ASSERT_TRUE(m.CreateDatabase("shop", "alice").has_value());
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, with(conn(), {"-d", "postgres", "-tAqc", "SELECT 1 FROM pg_roles WHERE rolname='alice'"}));
  EXPECT_EQ(calls[1].tool, "createdb");
  EXPECT_EQ(calls[1].args, with(with({"-O", "alice"}, conn()), {"shop"}));
}

TEST_F(PostgresTest, CreateDatabaseWithoutOwnerRunsCreatedbAlone) {
  auto m = manager();
  ASSERT_TRUE(m.CreateDatabase("shop", "").has_value());
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, with(conn(), {"shop"}));
}

// Two refusals at different stages: "1bad" starts with a digit and fails the name check with no
// tool run, while "nobody" is a valid name that needs a query to rule out.
TEST_F(PostgresTest, CreateDatabaseRefusesBadOrMissingOwnerBeforeCreating) {
  auto m = manager();
  auto bad = m.CreateDatabase("shop", "1bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(tools.calls().empty());
  // Empty output with exit status 0 means that the query found no row, so success of psql alone
  // does not prove the role exists.
  tools.answer("psql", "");
  auto missing = m.CreateDatabase("shop", "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "owner role \"nobody\" does not exist");
  for (const Call& c : tools.calls()) EXPECT_NE(c.tool, "createdb");
}

TEST_F(PostgresTest, ToolFailureNamesToolErrorAndOutput) {
  auto m = manager();
  tools.answer("createdb", "createdb: error: database \"shop\" already exists\n", 1);
  auto st = m.CreateDatabase("shop", "");
  ASSERT_FALSE(st);
  // The message is the tool's name and exit status, a newline, then its output unchanged,
  // including the final newline.
  EXPECT_EQ(st.error().message(), "createdb: exit status 1\ncreatedb: error: database \"shop\" already exists\n");
}

TEST_F(PostgresTest, CreateRoleSendsThePasswordOnStandardInput) {
  auto m = manager();
  // The double quote in this password is accepted; the next test shows the single quote and the
  // backslash refused.
  ASSERT_TRUE(m.CreateRole("alice", "s3cr\"et").has_value());
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, with(conn(), {"-d", "postgres", "-tAq", "-v", "ON_ERROR_STOP=1"}));
  // Already hashed: not even the server's log of a failed statement holds it.
  EXPECT_EQ(calls[0].stdinText.rfind("CREATE ROLE \"alice\" LOGIN PASSWORD 'SCRAM-SHA-256$4096:", 0), 0u)
      << calls[0].stdinText;
  // Searching for the part before the quote finds the password even if the quote had been escaped
  // on the way.
  EXPECT_EQ(calls[0].stdinText.find("s3cr"), std::string::npos);
  for (const auto& a : calls[0].args) EXPECT_EQ(a.find("s3cr"), std::string::npos);

  // Passwords that clients normalise before hashing go as they are, still on
  // standard input; so does the empty one.
  ASSERT_TRUE(m.CreateRole("bob", "p\xc3\xa4ss").has_value());
  ASSERT_TRUE(m.CreateRole("carol", "").has_value());
  calls = tools.calls();
  // The log still holds alice's call at index 0, so bob and carol are at 1 and 2. The two bytes of
  // the UTF-8 letter must arrive unchanged.
  EXPECT_EQ(calls[1].stdinText, "CREATE ROLE \"bob\" LOGIN PASSWORD 'p\xc3\xa4ss';\n");
  EXPECT_EQ(calls[2].stdinText, "CREATE ROLE \"carol\" LOGIN PASSWORD '';\n");
}

// A password may end up inside a single-quoted SQL literal, so characters that could end or alter
// that literal are refused up front.
TEST_F(PostgresTest, CreateRoleRefusesQuotesAndBackslashesBeforeAnythingRuns) {
  auto m = manager();
  for (const char* pw : {"it's", "back\\slash"}) {
    auto st = m.CreateRole("alice", pw);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "password may not contain quotes or backslashes");
  }
  EXPECT_FALSE(m.CreateRole("9lives", "x").has_value());
  // Has to stay ahead of the last CreateRole, which succeeds and would add a call to the log.
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(m.CreateRole("alice", "").has_value());
}

TEST_F(PostgresTest, DropDatabaseAndRoleCommandLines) {
  auto m = manager();
  ASSERT_TRUE(m.DropDatabase("shop").has_value());
  ASSERT_TRUE(m.DropRole("alice").has_value());
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "dropdb");
  // With --if-exists a database that is already gone counts as dropped, so repeating the call is
  // harmless.
  EXPECT_EQ(calls[0].args, with(conn(), {"--if-exists", "shop"}));
  EXPECT_EQ(calls[1].args, with(conn(), {"-d", "postgres", "-tAqc", "DROP ROLE IF EXISTS \"alice\""}));
}

TEST_F(PostgresTest, SystemDatabasesAreNeitherDroppedNorRestoredOver) {
  auto m = manager();
  // The dump is a usable file, so a refused Restore below is due to the database name and not to
  // the dump check.
  writeText(tmp_ / "dump.sql", "SELECT 1;\n");
  for (const char* name : {"postgres", "template0", "template1"}) {
    auto dropped = m.DropDatabase(name);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message(),
              fmt::format("\"{}\" is a system database of the server and cannot be dropped", name));
    EXPECT_FALSE(m.Restore(name, (tmp_ / "dump.sql").string()).has_value());
  }
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(PostgresTest, BackupCreatesTheFolderAndDumpsOneDatabase) {
  auto m = manager();
  // Neither "backups" nor "x" exists yet, so both levels have to be created before pg_dump can
  // write there.
  auto file = tmp_ / "backups" / "x" / "shop.sql";
  ASSERT_TRUE(m.Backup("shop", file.string()).has_value());
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool, "pg_dump");
  EXPECT_EQ(calls[0].args, with(conn(), {"-f", file.string(), "shop"}));
}

TEST_F(PostgresTest, RestoreReplaysIntoAScratchDatabaseThenSwaps) {
  auto m = manager();
  writeText(tmp_ / "dump.sql", "CREATE TABLE t (a int);\n");
  // The first call asks who owns "shop"; the answer has to come back as -O alice on the scratch
  // database, or the restore would change the owner.
  tools.answerCall(1, "alice\n");
  ASSERT_TRUE(m.Restore("shop", (tmp_ / "dump.sql").string()).has_value());
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].args, with(conn(), {"-d", "postgres", "-tAqc",
                                         "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname='shop'"}));
  ASSERT_EQ(calls[1].tool, "createdb");
  // The scratch name is not fixed, so it is read from createdb's last argument and then expected
  // in the later calls.
  std::string scratch = calls[1].args.back();
  EXPECT_EQ(scratch.rfind("qova_restore_", 0), 0u);
  EXPECT_EQ(calls[1].args, with(with(conn(), {"-O", "alice"}), {scratch}));
  EXPECT_EQ(calls[2].tool, "psql");
  // Without ON_ERROR_STOP psql carries on after a failed statement and still exits with 0, and a
  // half-replayed dump would pass for a good one.
  EXPECT_EQ(calls[2].args, with(conn(), {"-d", scratch, "-v", "ON_ERROR_STOP=1"}));
  EXPECT_EQ(calls[2].stdinText, "CREATE TABLE t (a int);\n");
  EXPECT_EQ(calls[2].password, kPw);
  EXPECT_EQ(calls[3].tool, "dropdb");
  // The old database goes only now, after the replay succeeded, and must go before the rename
  // because the name has to be free. --force ends sessions that would otherwise block the drop.
  EXPECT_EQ(calls[3].args, with(conn(), {"--if-exists", "--force", "shop"}));
  // Connects to "postgres" because a database cannot be renamed from a session that is connected
  // to it.
  EXPECT_EQ(calls[4].args,
            with(conn(), {"-d", "postgres", "-tAqc", "ALTER DATABASE \"" + scratch + "\" RENAME TO \"shop\""}));
}

// An import replays the same way, then hands what the dump made to the
// database's owner inside the scratch database, before it takes the name;
// a failed hand-over leaves the old database alone.
TEST_F(PostgresTest, ImportHandsTheDumpsObjectsToTheOwnerBeforeTheSwap) {
  auto m = manager();
  writeText(tmp_ / "dump.sql", "CREATE TABLE products (a int);\n");
  tools.answerCall(1, "alice\n");
  ASSERT_TRUE(m.importDump("shop", (tmp_ / "dump.sql").string()).has_value());
  auto calls = tools.calls();
  // One call more than a restore: owner query, createdb, replay, hand-over, dropdb, rename.
  ASSERT_EQ(calls.size(), 6u);
  std::string scratch = calls[1].args.back();
  EXPECT_EQ(calls[1].args, with(with(conn(), {"-O", "alice"}), {scratch}));
  EXPECT_EQ(calls[2].stdinText, "CREATE TABLE products (a int);\n");
  EXPECT_EQ(calls[3].tool, "psql");
  // The hand-over connects to the scratch database, as ownership statements reach only objects of
  // the database they run in.
  EXPECT_EQ(calls[3].args, with(conn(), {"-d", scratch, "-tAq", "-v", "ON_ERROR_STOP=1"}));
  for (const char* statement : {"ALTER SCHEMA ", "ALTER ROUTINE ", "OWNER TO "}) {
    EXPECT_NE(calls[3].stdinText.find(statement), std::string::npos) << statement;
  }
  EXPECT_EQ(calls[4].tool, "dropdb");
  EXPECT_EQ(calls[4].args.back(), "shop");
  EXPECT_EQ(calls[5].args.back(), "ALTER DATABASE \"" + scratch + "\" RENAME TO \"shop\"");

  // The first import made 6 calls, so 6 + 4 is the fourth call of the second one, its hand-over.
  tools.answerCall(6 + 4, "ERROR:  must be owner\n", 1);
  auto st = m.importDump("shop", (tmp_ / "dump.sql").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "give objects to the database owner: exit status 1\nERROR:  must be owner\n");
  calls = tools.calls();
  // Five calls, not six: owner query, createdb, replay, the failed hand-over and the cleanup. The
  // rename is not reached and "shop" is not dropped.
  ASSERT_EQ(calls.size(), 6u + 5u);
  EXPECT_EQ(calls[6 + 4].tool, "dropdb");
  EXPECT_EQ(calls[6 + 4].args.back(), calls[6 + 1].args.back());  // only the scratch database
}

TEST_F(PostgresTest, RestoreOfPostgresOwnedOrMissingDatabaseCreatesWithoutOwner) {
  auto m = manager();
  writeText(tmp_ / "dump.sql", "SELECT 1;\n");
  // "postgres" as owner and an empty answer, which means no such database, both lead to a createdb
  // without -O.
  for (const char* owner : {"postgres\n", ""}) {
    tools.answer("psql", owner);
    ASSERT_TRUE(m.Restore("shop", (tmp_ / "dump.sql").string()).has_value());
  }
  for (const Call& c : tools.calls()) {
    if (c.tool == "createdb") {
      // Six connection arguments and the name make 7; an owner would add two more.
      EXPECT_EQ(c.args.size(), conn().size() + 1);
    }
  }
}

TEST_F(PostgresTest, RestoreOfABrokenDumpKeepsTheOldDatabase) {
  auto m = manager();
  writeText(tmp_ / "dump.sql", "THIS IS NOT SQL;\n");
  // The third call is the replay. Status 3 is what psql returns when a script error stops it under
  // ON_ERROR_STOP.
  tools.answerCall(3, "ERROR:  syntax error at or near \"THIS\"\n", 3);
  auto st = m.Restore("shop", (tmp_ / "dump.sql").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "psql restore: exit status 3\nERROR:  syntax error at or near \"THIS\"\n");
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].tool, "dropdb");
  EXPECT_EQ(calls[3].args.back(), calls[1].args.back());  // only the scratch database
}

TEST_F(PostgresTest, RestoreChecksTheDumpBeforeAnythingRuns) {
  auto m = manager();
  writeText(tmp_ / "empty.sql", "");
  fs::create_directories(tmp_ / "folder.sql");
  // Three unusable dumps: absent, zero bytes long, and a directory. An empty one matters because
  // psql would replay it without error and the swap would leave an empty database.
  for (const char* name : {"missing.sql", "empty.sql", "folder.sql"}) {
    auto st = m.Restore("shop", (tmp_ / name).string());
    ASSERT_FALSE(st) << name;
  }
  EXPECT_TRUE(tools.calls().empty());
}

TEST_F(PostgresTest, EnsureClusterInitialisesBesideTheDataFolderThenMovesIt) {
  // This initdb checks that -D comes first and fills the folder given as $2, so the files land
  // wherever the Manager pointed it.
  tools.add("initdb",
            "test \"$1\" = -D && touch \"$2/PG_VERSION\" && printf 'local all all trust\\n' > \"$2/pg_hba.conf\"");
  fs::remove(pgDir() / "superuser.pwd");
  auto m = manager();
  ASSERT_TRUE(m.EnsureCluster(Context::background()).has_value());
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::string scratch = dataDir().string() + ".init";
  // The superuser password travels in a temporary file named by --pwfile, so it does not show on
  // the command line; the file must be gone afterwards.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-D", scratch, "-U", "postgres", "-A", "scram-sha-256",
                                                     "--pwfile=" + (pgDir() / ".initpw").string(), "-E", "UTF8"}));
  EXPECT_TRUE(m.initialized());
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_FALSE(fs::exists(pgDir() / ".initpw"));
  // The added lines follow what initdb wrote. A "local" rule covers only Unix sockets, so
  // connections over TCP need the "host" rules, one for each loopback address.
  EXPECT_EQ(readText(dataDir() / "pg_hba.conf"),
            "local all all trust\n\n# Added by QOVA Dezuv\nhost all all 127.0.0.1/32 scram-sha-256\n"
            "host all all ::1/128 scram-sha-256\n");
  EXPECT_EQ(readText(pgDir() / "superuser.pwd").size(), 36u);
  struct stat st {};
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  // PostgreSQL refuses to start on a data folder that is open to other users.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The server is told to put its socket here and does not create the folder itself.
  EXPECT_TRUE(fs::is_directory(tmp_ / "run" / "postgres"));

  // An initialised cluster is never touched again.
  ASSERT_TRUE(m.EnsureCluster(Context::background()).has_value());
  // Still the one call from the first run, so initdb was not started again.
  EXPECT_EQ(tools.calls().size(), 1u);
}

TEST_F(PostgresTest, InterruptedInitialisationLeavesNothingThatLooksInitialised) {
  // initdb writes part of a cluster, then fails.
  tools.add("initdb", "touch \"$2/PG_VERSION\"; echo 'initdb: error: disk full'; exit 1");
  auto m = manager();
  auto st = m.EnsureCluster(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "initdb: exit status 1\ninitdb: error: disk full\n");
  EXPECT_FALSE(m.initialized());
  // The PG_VERSION written before the failure was in the scratch folder, so the data folder never
  // held the mark of a cluster.
  EXPECT_FALSE(fs::exists(dataDir()));
  EXPECT_FALSE(fs::exists(dataDir().string() + ".init"));
  EXPECT_FALSE(fs::exists(pgDir() / ".initpw"));
  // The fixture's trailing space and newline are still there, so the failed attempt did not
  // rewrite the password file.
  EXPECT_EQ(readText(pgDir() / "superuser.pwd"), std::string(kPw) + " \n");

  // A leftover scratch folder (a crash, say) does not stop the next attempt.
  fs::create_directories(dataDir().string() + ".init/base");
  fs::create_directories(dataDir());  // an empty data folder is reused
  tools.add("initdb", "touch \"$2/PG_VERSION\" \"$2/pg_hba.conf\"");
  ASSERT_TRUE(m.EnsureCluster(Context::background()).has_value());
  EXPECT_TRUE(m.initialized());
  // The leftover "base" was cleared before initdb ran; had the scratch folder been reused, it
  // would have moved into the data folder.
  EXPECT_FALSE(fs::exists(dataDir() / "base"));
}

// A data folder with content but no PG_VERSION may belong to something else, so it is refused
// before initdb starts and its content stays.
TEST_F(PostgresTest, ForeignContentInTheDataFolderIsRefused) {
  writeText(dataDir() / "something", "x");
  auto m = manager();
  auto st = m.EnsureCluster(Context::background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is not empty but holds no initialized server"), std::string::npos);
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(fs::exists(dataDir() / "something"));
}

TEST_F(PostgresTest, WaitReadyReportsTheLimitAndTheLastProbe) {
  tools.answer("psql", "psql: error: connection refused\n", 2);
  auto m = manager();
  auto st = m.WaitReady(std::chrono::milliseconds(400));
  ASSERT_FALSE(st);
  // The probe's final newline is trimmed here, unlike in the other tool errors, so the message
  // ends on its text.
  EXPECT_EQ(st.error().message(),
            "postgres not ready within 400ms: psql: exit status 2\npsql: error: connection refused");
  tools.answer("psql", "1\n", 0);
  EXPECT_TRUE(m.WaitReady(std::chrono::seconds(5)).has_value());
}

TEST_F(PostgresTest, AsRootTheServerProgramsRunAsThePostgresAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* pg = ::getpwnam("postgres");
  if (pg == nullptr) GTEST_SKIP() << "no postgres account";
  // The seventh argument is --pwfile=..., after -D, the folder, -U, postgres, -A and
  // scram-sha-256. Stripping the prefix leaves the path, and status 9 reports that the account
  // cannot read the file.
  tools.add("initdb", "touch \"$2/PG_VERSION\" \"$2/pg_hba.conf\"; test -r \"${7#--pwfile=}\" || exit 9");
  Manager m(tools.bin().string(), dataDir().string(), pgDir().string(), (tmp_ / "run").string(), "127.0.0.1", 5433,
            Logger::discard());
  fs::remove(pgDir() / "superuser.pwd");
  EXPECT_EQ(m.RunAsUID(), static_cast<int>(pg->pw_uid));
  EXPECT_EQ(m.serverUser(), "postgres");
  ASSERT_TRUE(m.EnsureCluster(Context::background()).has_value());
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uid, std::to_string(pg->pw_uid));
  struct stat st {};
  ASSERT_EQ(::stat(dataDir().c_str(), &st), 0);
  // The server account must own its data, password file and socket folder, although root created
  // them.
  EXPECT_EQ(st.st_uid, pg->pw_uid);
  ASSERT_EQ(::stat((pgDir() / "superuser.pwd").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pg->pw_uid);
  ASSERT_EQ(::stat((tmp_ / "run" / "postgres").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pg->pw_uid);

  // Client tools run as the daemon's user; the restore client as postgres.
  writeText(tmp_ / "dump.sql", "SELECT 1;\n");
  ::chmod((tmp_ / "dump.sql").c_str(), 0600);
  // The dump has mode 0600 and belongs to root, so the postgres account could not open it by path.
  // Its text in calls[3] shows that it arrives on standard input.
  ASSERT_TRUE(m.Restore("shop", (tmp_ / "dump.sql").string()).has_value());
  calls = tools.calls();
  ASSERT_EQ(calls.size(), 6u);
  // Index 0 is initdb, so the restore starts at 1 with the owner query, and its replay is call 3.
  EXPECT_EQ(calls[1].uid, "0");
  EXPECT_EQ(calls[3].uid, std::to_string(pg->pw_uid));
  EXPECT_EQ(calls[3].stdinText, "SELECT 1;\n");
}

TEST_F(PostgresTest, AsRootAFolderThePostgresAccountCannotPassIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::getpwnam("postgres") == nullptr) GTEST_SKIP() << "no postgres account";
  ::chmod((tmp_ / "data").c_str(), 0700);
  // The parent "data" is now 0700 and root's, so the postgres account cannot reach the folders
  // below it, whatever their own modes are.
  Manager m(tools.bin().string(), dataDir().string(), pgDir().string(), (tmp_ / "run").string(), "127.0.0.1", 5433,
            Logger::discard());
  auto st = m.EnsureCluster(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "folder " + (tmp_ / "data").string() +
                                      " is not traversable by the account \"postgres\" (give it o+x, or mode 0755)");
  EXPECT_EQ(st.error().kind(), ErrorKind::Permission);
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace qova::database
