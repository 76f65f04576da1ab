// MariaDB 10.11 from Debian, driven for real: a data folder in a temporary
// home on a free port; the server switches to the mysql account.
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/text.h"
#include "database/mariadb.h"
#include "platform/process.h"
#include "real_server.h"

namespace qova::database {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::writeText;
using testing::procUid;

// Prepares a home with known passwords and a free port. The flag ready_ is set last, so it stays
// false if SetUp returns early, and the test body then does nothing.
class MariaDBReal : public testing::RealServerTest {
 protected:
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    QOVA_REQUIRE_PROGRAMS("/usr/sbin/mariadbd", "mariadb-install-db", "mariadb", "mariadb-dump", "mariadb-admin");
    port = qova::testing::freePort();
    rootPw_ = randomHexChars(36).value();
    userPw_ = randomHexChars(24).value();
    // Stored before the cluster is created, so that the server's root password is the one sql()
    // logs in with.
    writeText(tmp_ / "data" / "mariadb" / "root.pwd", rootPw_);
    ::chmod((tmp_ / "data" / "mariadb" / "root.pwd").c_str(), 0600);
    watch_ = std::make_unique<testing::SecretWatch>(std::vector<std::string>{rootPw_, userPw_});
    ready_ = true;
  }
  MariaDB db() {
    return MariaDB("/usr/sbin", (tmp_ / "data" / "mariadata").string(), (tmp_ / "data" / "mariadb").string(),
                   (tmp_ / "run").string(), "127.0.0.1", port, Logger::discard());
  }
  // Runs a statement as root and returns what the client prints. Batch mode without column names
  // leaves bare values, so a count compares equal to "2". The client accepts --no-defaults just as
  // its first argument, and the password travels in the environment rather than on the command
  // line.
  std::string sql(const std::string& db, const std::string& statement) {
    platform::Command cmd;
    cmd.program = "mariadb";
    cmd.args = {"--no-defaults",       "-h", "127.0.0.1", "-P",     std::to_string(port), "-u", "root", "--batch",
                "--skip-column-names", db,   "-e",        statement};
    cmd.env = {"MYSQL_PWD=" + rootPw_};
    return checkedOutput(cmd, statement);
  }

  std::string rootPw_, userPw_;
};

TEST_F(MariaDBReal, ServerLifecycle) {
  if (!ready_) return;
  auto m = db();
  // The data folder has to be set up before the server can start on it.
  auto init = m.EnsureCluster(Context::background());
  ASSERT_TRUE(init) << init.error().message();
  ASSERT_TRUE(m.initialized());

  platform::Command cmd;
  cmd.program = m.serverExe();
  cmd.args = m.serverArgs();
  cmd.env = m.Env();
  // Kept in a file so that a failed start can show the server's own output below.
  cmd.outputFile = tmp_ / "mariadb.out.log";
  auto started = platform::start(cmd);
  ASSERT_TRUE(started) << started.error().message();
  server = std::move(*started);
  auto up = m.WaitReady(std::chrono::seconds(60));
  ASSERT_TRUE(up) << up.error().message() << "\n" << readText(tmp_ / "mariadb.out.log");
  // The command sets no user, so this shows that the server itself gave up root for the mysql
  // account.
  EXPECT_EQ(procUid(server.pid()), std::to_string(::getpwnam("mysql")->pw_uid));
  EXPECT_TRUE(fs::exists(tmp_ / "run" / "mariadb" / "mariadbd.sock"));

  ASSERT_TRUE(m.CreateRole("shop_owner", userPw_).has_value());
  // Creating an existing role replaces its password. This call sets a different one and the next
  // puts userPw_ back, which the login further down depends on.
  ASSERT_TRUE(m.CreateRole("shop_owner", "first").has_value());
  ASSERT_TRUE(m.CreateRole("shop_owner", userPw_).has_value());  // again: sets the password
  auto created = m.CreateDatabase("shop", "shop_owner");
  ASSERT_TRUE(created) << created.error().message();
  // The owner must already exist.
  EXPECT_FALSE(m.CreateDatabase("other", "nobody").has_value());
  auto dbs = m.ListDatabases();
  ASSERT_TRUE(dbs);
  // An exact comparison, so the server's own schemas must be left out of the list.
  EXPECT_EQ(*dbs, (std::vector<std::string>{"shop"}));
  auto roles = m.ListRoles();
  ASSERT_TRUE(roles);
  EXPECT_NE(std::find(roles->begin(), roles->end(), "shop_owner"), roles->end());
  EXPECT_NE(std::find(roles->begin(), roles->end(), "root"), roles->end());

  {
    // Logs in as the new owner, which proves both the final password and the access to "shop".
    // CURRENT_USER() returns the account that matched, here the one for any host.
    platform::Command login;
    login.program = "mariadb";
    login.args = {"--no-defaults",       "-h",   "127.0.0.1",  "-P",
                  std::to_string(port),  "-u",   "shop_owner", "--batch",
                  "--skip-column-names", "shop", "-e",         "SELECT CURRENT_USER()"};
    login.env = {"MYSQL_PWD=" + userPw_};
    auto res = platform::run(Context::background(), login);
    ASSERT_TRUE(res);
    EXPECT_EQ(trimSpace(res->output), "shop_owner@%");
  }
  sql("shop", "CREATE TABLE items (n int); INSERT INTO items VALUES (1), (2)");
  auto dump = tmp_ / "backups" / "shop.sql";
  auto backed = m.Backup("shop", dump.string());
  ASSERT_TRUE(backed) << backed.error().message();

  // The live table now has three rows and the dump two, so a count of 2 afterwards means the
  // restore replaced the data instead of adding to it.
  sql("shop", "INSERT INTO items VALUES (3)");
  ::chmod(dump.c_str(), 0600);
  auto restored = m.Restore("shop", dump.string());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(sql("shop", "SELECT count(*) FROM items"), "2");

  // A broken dump and a dump with a shell command are both refused, and
  // the old data stays.
  writeText(tmp_ / "broken.sql", "CREATE TABLE items (n int);\nINSERT INTO items VALUES (;\n");
  // The dump's first statement is valid and the second is cut short, so the failure comes after
  // work has begun.
  auto broken = m.Restore("shop", (tmp_ / "broken.sql").string());
  ASSERT_FALSE(broken);
  // Compares the start alone, because the client's own words follow the newline.
  EXPECT_EQ(broken.error().message().rfind("mariadb restore: exit status 1\n", 0), 0u) << broken.error().message();
  // In the client, \! runs a shell command. If it ran, the file "pwned" would exist.
  writeText(tmp_ / "escape.sql", "\\! touch " + (tmp_ / "pwned").string() + "\nSELECT 1;\n");
  auto escaped = m.Restore("shop", (tmp_ / "escape.sql").string());
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().message().find("sandbox"), std::string::npos) << escaped.error().message();
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));
  EXPECT_EQ(sql("shop", "SELECT count(*) FROM items"), "2");
  // Also shows that the two failed restores left no extra database behind.
  EXPECT_EQ(*m.ListDatabases(), (std::vector<std::string>{"shop"}));

  // The server's own schemas are refused.
  EXPECT_FALSE(m.DropDatabase("mysql").has_value());
  ASSERT_TRUE(m.DropDatabase("shop").has_value());
  EXPECT_TRUE(m.ListDatabases()->empty());

  // A fatal failure inside the helper would return from the helper alone; this wrapper ends the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(stopServer(m.StopCommand(), {.env = m.Env()}, std::chrono::seconds(60)));

  expectNoLeaks();
}

}  // namespace
}  // namespace qova::database
