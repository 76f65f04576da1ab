// MariaDB 10.11 from Debian, driven for real: a data folder in a temporary
// home on a free port; the server switches to the mysql account.
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/text.h"
#include "database/mariadb.h"
#include "platform/process.h"
#include "secret_watch.h"
#include "testsupport.h"

namespace qova::database {
namespace {

namespace fs = std::filesystem;
using qova::testing::read_text;
using qova::testing::TempDir;
using qova::testing::write_text;

std::string procUid(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) return fields(line).at(1);
  }
  return "";
}

class MariaDBReal : public ::testing::Test {
 protected:
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    QOVA_REQUIRE_PROGRAMS("/usr/sbin/mariadbd", "mariadb-install-db", "mariadb", "mariadb-dump", "mariadb-admin");
    port = qova::testing::free_port();
    rootPw = random_hex(36).value();
    userPw = random_hex(24).value();
    write_text(tmp / "data" / "mariadb" / "root.pwd", rootPw);
    ::chmod((tmp / "data" / "mariadb" / "root.pwd").c_str(), 0600);
    watch = std::make_unique<testing::SecretWatch>(std::vector<std::string>{rootPw, userPw});
    ready = true;
  }
  void TearDown() override {
    if (server.pid() > 0 && !server.poll()) {
      server.kill_tree();
      (void)server.wait(Context::background());
    }
  }
  MariaDB db() {
    return MariaDB("/usr/sbin", (tmp / "data" / "mariadata").string(), (tmp / "data" / "mariadb").string(),
                   (tmp / "run").string(), "127.0.0.1", port, Logger::discard());
  }
  std::string sql(const std::string& db, const std::string& statement) {
    platform::Command cmd;
    cmd.program = "mariadb";
    cmd.args = {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u", "root", "--batch",
                "--skip-column-names", db, "-e", statement};
    cmd.env = {"MYSQL_PWD=" + rootPw};
    auto res = platform::run(Context::background(), cmd);
    EXPECT_TRUE(res && res->status.success()) << statement << ": " << (res ? res->output : res.error().message());
    return res ? std::string(trim_space(res->output)) : "";
  }

  TempDir tmp;
  int port = 0;
  std::string rootPw, userPw;
  std::unique_ptr<testing::SecretWatch> watch;
  platform::Process server;
  bool ready = false;
};

TEST_F(MariaDBReal, ServerLifecycle) {
  if (!ready) return;
  auto m = db();
  auto init = m.EnsureCluster(Context::background());
  ASSERT_TRUE(init) << init.error().message();
  ASSERT_TRUE(m.Initialized());

  platform::Command cmd;
  cmd.program = m.ServerExe();
  cmd.args = m.ServerArgs();
  cmd.env = m.Env();
  cmd.output_file = tmp / "mariadb.out.log";
  auto started = platform::start(cmd);
  ASSERT_TRUE(started) << started.error().message();
  server = std::move(*started);
  auto up = m.WaitReady(std::chrono::seconds(60));
  ASSERT_TRUE(up) << up.error().message() << "\n" << read_text(tmp / "mariadb.out.log");
  EXPECT_EQ(procUid(server.pid()), std::to_string(::getpwnam("mysql")->pw_uid));
  EXPECT_TRUE(fs::exists(tmp / "run" / "mariadb" / "mariadbd.sock"));

  ASSERT_TRUE(m.CreateRole("shop_owner", userPw).has_value());
  ASSERT_TRUE(m.CreateRole("shop_owner", "first").has_value());
  ASSERT_TRUE(m.CreateRole("shop_owner", userPw).has_value());  // again: sets the password
  auto created = m.CreateDatabase("shop", "shop_owner");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(m.CreateDatabase("other", "nobody").has_value());
  auto dbs = m.ListDatabases();
  ASSERT_TRUE(dbs);
  EXPECT_EQ(*dbs, (std::vector<std::string>{"shop"}));
  auto roles = m.ListRoles();
  ASSERT_TRUE(roles);
  EXPECT_NE(std::find(roles->begin(), roles->end(), "shop_owner"), roles->end());
  EXPECT_NE(std::find(roles->begin(), roles->end(), "root"), roles->end());

  {
    platform::Command login;
    login.program = "mariadb";
    login.args = {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u", "shop_owner",
                  "--batch", "--skip-column-names", "shop", "-e", "SELECT CURRENT_USER()"};
    login.env = {"MYSQL_PWD=" + userPw};
    auto res = platform::run(Context::background(), login);
    ASSERT_TRUE(res);
    EXPECT_EQ(trim_space(res->output), "shop_owner@%");
  }
  sql("shop", "CREATE TABLE items (n int); INSERT INTO items VALUES (1), (2)");
  auto dump = tmp / "backups" / "shop.sql";
  auto backed = m.Backup("shop", dump.string());
  ASSERT_TRUE(backed) << backed.error().message();

  sql("shop", "INSERT INTO items VALUES (3)");
  ::chmod(dump.c_str(), 0600);
  auto restored = m.Restore("shop", dump.string());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(sql("shop", "SELECT count(*) FROM items"), "2");

  // A broken dump and a dump with a shell command are both refused, and
  // the old data stays.
  write_text(tmp / "broken.sql", "CREATE TABLE items (n int);\nINSERT INTO items VALUES (;\n");
  auto broken = m.Restore("shop", (tmp / "broken.sql").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("mariadb restore: exit status 1\n", 0), 0u) << broken.error().message();
  write_text(tmp / "escape.sql", "\\! touch " + (tmp / "pwned").string() + "\nSELECT 1;\n");
  auto escaped = m.Restore("shop", (tmp / "escape.sql").string());
  ASSERT_FALSE(escaped);
  EXPECT_NE(escaped.error().message().find("sandbox"), std::string::npos) << escaped.error().message();
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
  EXPECT_EQ(sql("shop", "SELECT count(*) FROM items"), "2");
  EXPECT_EQ(*m.ListDatabases(), (std::vector<std::string>{"shop"}));

  EXPECT_FALSE(m.DropDatabase("mysql").has_value());
  ASSERT_TRUE(m.DropDatabase("shop").has_value());
  EXPECT_TRUE(m.ListDatabases()->empty());

  auto stop = m.StopCommand();
  platform::Command stopCmd;
  stopCmd.program = stop.front();
  stopCmd.args.assign(stop.begin() + 1, stop.end());
  stopCmd.env = m.Env();
  auto stopped = platform::run(Context::background(), stopCmd);
  ASSERT_TRUE(stopped && stopped->status.success()) << (stopped ? stopped->output : stopped.error().message());
  auto exit = server.wait(Context::background().with_timeout(std::chrono::seconds(60)));
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());

  auto leaks = watch->stop();
  EXPECT_GT(watch->passes(), 0);
  EXPECT_TRUE(leaks.empty()) << "a password appeared in: " << leaks.front();
}

}  // namespace
}  // namespace qova::database
