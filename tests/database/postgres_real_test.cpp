// PostgreSQL 15 from Debian, driven for real: a cluster in a temporary
// home on a free port, run as the postgres account.
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/text.h"
#include "database/postgres.h"
#include "platform/process.h"
#include "real_server.h"

namespace qova::database {
namespace {

namespace fs = std::filesystem;
using qova::testing::readText;
using qova::testing::writeText;
using testing::procUid;

constexpr char kBin[] = "/usr/lib/postgresql/15/bin";

class PostgresReal : public testing::RealServerTest {
 protected:
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    QOVA_REQUIRE_PROGRAMS("/usr/lib/postgresql/15/bin/postgres", "/usr/lib/postgresql/15/bin/initdb");
    port = qova::testing::freePort();
    superPw_ = randomHexChars(36).value();
    rolePw_ = randomHexChars(24).value();
    // A known superuser password, so the watch knows what to look for.
    writeText(tmp_ / "data" / "pg" / "superuser.pwd", superPw_);
    ::chmod((tmp_ / "data" / "pg" / "superuser.pwd").c_str(), 0600);
    watch_ = std::make_unique<testing::SecretWatch>(std::vector<std::string>{superPw_, rolePw_});
    ready_ = true;
  }
  Manager manager() {
    return Manager(kBin, (tmp_ / "data" / "pgdata").string(), (tmp_ / "data" / "pg").string(), (tmp_ / "run").string(),
                   "127.0.0.1", port, Logger::discard());
  }
  // Runs SQL as the superuser; the password goes through the environment.
  std::string sql(const std::string& db, const std::string& statement) {
    platform::Command cmd;
    cmd.program = std::string(kBin) + "/psql";
    cmd.args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-U", "postgres", "-d", db, "-tAqc", statement};
    cmd.env = {"PGPASSWORD=" + superPw_};
    return checkedOutput(cmd, statement);
  }

  std::string superPw_, rolePw_;
};

TEST_F(PostgresReal, ClusterLifecycle) {
  if (!ready_) return;
  auto m = manager();
  ASSERT_EQ(m.serverUser(), "postgres");
  auto init = m.EnsureCluster(Context::background());
  ASSERT_TRUE(init) << init.error().message();
  ASSERT_TRUE(m.initialized());
  EXPECT_EQ(m.Password().value(), superPw_);

  platform::Command cmd;
  cmd.program = m.postgresExe();
  cmd.args = m.postgresArgs();
  cmd.user = m.serverUser();
  cmd.group = m.serverGroup();
  cmd.dir = "/";
  cmd.outputFile = tmp_ / "postgres.out.log";
  auto started = platform::start(cmd);
  ASSERT_TRUE(started) << started.error().message();
  server = std::move(*started);
  auto up = m.WaitReady(std::chrono::seconds(60));
  ASSERT_TRUE(up) << up.error().message() << "\n" << readText(tmp_ / "postgres.out.log");
  EXPECT_EQ(procUid(server.pid()), std::to_string(::getpwnam("postgres")->pw_uid));

  ASSERT_TRUE(m.CreateRole("shop_owner", rolePw_).has_value());
  // The role logs in with its password; a failing statement that carried
  // it leaves no trace of it in the server's log.
  {
    platform::Command login;
    login.program = std::string(kBin) + "/psql";
    login.args = {"-h", "127.0.0.1", "-p",    std::to_string(port), "-U", "shop_owner",
                  "-d", "postgres",  "-tAqc", "SELECT current_user"};
    login.env = {"PGPASSWORD=" + rolePw_};
    auto res = platform::run(Context::background(), login);
    ASSERT_TRUE(res);
    EXPECT_EQ(trimSpace(res->output), "shop_owner");
    auto again = m.CreateRole("shop_owner", rolePw_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message().rfind("create role: exit status 3\n", 0), 0u) << again.error().message();
    EXPECT_EQ(readText(tmp_ / "postgres.out.log").find(rolePw_), std::string::npos);
  }
  auto created = m.CreateDatabase("shop", "shop_owner");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(m.CreateDatabase("other", "nobody").has_value());
  auto dbs = m.ListDatabases();
  ASSERT_TRUE(dbs);
  EXPECT_EQ(*dbs, (std::vector<std::string>{"postgres", "shop"}));
  auto roles = m.ListRoles();
  ASSERT_TRUE(roles);
  EXPECT_NE(std::find(roles->begin(), roles->end(), "shop_owner"), roles->end());

  // A role name in mixed case names the same role as its lower-case
  // spelling, as an unquoted name would; a database name keeps its case.
  ASSERT_TRUE(m.CreateRole("ShopUser", rolePw_).has_value());
  EXPECT_EQ(sql("postgres", "SELECT count(*) FROM pg_roles WHERE rolname='shopuser'"), "1");
  EXPECT_EQ(sql("postgres", "SELECT count(*) FROM pg_roles WHERE rolname='ShopUser'"), "0");
  auto mixedOwner = m.CreateDatabase("MixedShop", "shopuser");
  ASSERT_TRUE(mixedOwner) << mixedOwner.error().message();
  EXPECT_EQ(sql("postgres", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname='MixedShop'"), "shopuser");
  auto upperOwner = m.CreateDatabase("shop2", "SHOPUSER");
  ASSERT_TRUE(upperOwner) << upperOwner.error().message();
  ASSERT_TRUE(m.DropDatabase("MixedShop").has_value());
  ASSERT_TRUE(m.DropDatabase("shop2").has_value());
  ASSERT_TRUE(m.DropRole("SHOPUSER").has_value());
  EXPECT_EQ(sql("postgres", "SELECT count(*) FROM pg_roles WHERE rolname='shopuser'"), "0");

  sql("shop", "CREATE TABLE items (n int); INSERT INTO items VALUES (1), (2)");
  auto dump = tmp_ / "backups" / "shop.sql";
  auto backed = m.Backup("shop", dump.string());
  ASSERT_TRUE(backed) << backed.error().message();

  // Change the live copy, then restore the dump over it.
  sql("shop", "INSERT INTO items VALUES (3)");
  ::chmod(dump.c_str(), 0600);  // readable only by root: the restore client gets it on stdin
  auto restored = m.Restore("shop", dump.string());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(sql("shop", "SELECT count(*) FROM items"), "2");
  EXPECT_EQ(sql("postgres", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname='shop'"), "shop_owner");

  // A broken dump is refused and the old data stays.
  writeText(tmp_ / "broken.sql", "CREATE TABLE items (n int);\nINSERT INTO items VALUES (;\n");
  auto broken = m.Restore("shop", (tmp_ / "broken.sql").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("psql restore: exit status 3\n", 0), 0u) << broken.error().message();
  EXPECT_EQ(sql("shop", "SELECT count(*) FROM items"), "2");
  EXPECT_EQ(*m.ListDatabases(), (std::vector<std::string>{"postgres", "shop"}));

  // A dump's shell escape runs as postgres, never as root.
  fs::create_directories(tmp_ / "drop");
  ::chmod((tmp_ / "drop").c_str(), 0777);
  writeText(tmp_ / "escape.sql", "\\! id -u > " + (tmp_ / "drop" / "uid").string() + "\nSELECT 1;\n");
  ASSERT_TRUE(m.Restore("shop", (tmp_ / "escape.sql").string()).has_value());
  EXPECT_EQ(std::string(trimSpace(readText(tmp_ / "drop" / "uid"))), std::to_string(::getpwnam("postgres")->pw_uid));

  // An imported dump is loaded as the superuser; what it made goes to the
  // database's owner, so the role the database was made for can use it.
  // What the dump gave another role stays that role's.
  ASSERT_TRUE(m.CreateRole("other_role", rolePw_).has_value());
  writeText(tmp_ / "import.sql",
            "CREATE SCHEMA stockroom;\n"
            "CREATE TABLE products (id serial PRIMARY KEY, name text);\n"
            "INSERT INTO products (name) VALUES ('tea');\n"
            "CREATE TABLE stockroom.stock (n int GENERATED ALWAYS AS IDENTITY, sku text);\n"
            "CREATE TABLE parts (n int) PARTITION BY RANGE (n);\n"
            "CREATE TABLE parts_low PARTITION OF parts FOR VALUES FROM (0) TO (10);\n"
            "CREATE SEQUENCE tickets;\n"
            "CREATE VIEW names AS SELECT name FROM products;\n"
            "CREATE MATERIALIZED VIEW counted AS SELECT count(*) AS n FROM products;\n"
            "CREATE FUNCTION twice(int) RETURNS int LANGUAGE sql AS 'SELECT $1 * 2';\n"
            "CREATE PROCEDURE noop() LANGUAGE sql AS 'SELECT 1';\n"
            "CREATE AGGREGATE total(int) (SFUNC = int4pl, STYPE = int);\n"
            "CREATE TYPE mood AS ENUM ('ok', 'bad');\n"
            "CREATE TYPE span AS RANGE (subtype = int);\n"
            "CREATE DOMAIN code AS text CHECK (VALUE <> '');\n"
            "CREATE TYPE pair AS (a int, b int);\n"
            "CREATE TABLE notes (t text);\n"
            "ALTER TABLE notes OWNER TO other_role;\n");
  // What the superuser owns in a database's own schemas, one name a line.
  const std::string superusersObjects =
      "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE pg_get_userbyid(c.relowner) = 'postgres' AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_' "
      "UNION ALL SELECT p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
      "WHERE pg_get_userbyid(p.proowner) = 'postgres' AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_' "
      "UNION ALL SELECT t.typname FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
      "WHERE pg_get_userbyid(t.typowner) = 'postgres' AND n.nspname <> 'information_schema' AND n.nspname !~ '^pg_' "
      "UNION ALL SELECT nspname FROM pg_namespace WHERE pg_get_userbyid(nspowner) = 'postgres' "
      "AND nspname NOT IN ('information_schema', 'public') AND nspname !~ '^pg_' ORDER BY 1";
  auto imported = m.importDump("shop", (tmp_ / "import.sql").string());
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(sql("shop", superusersObjects), "");
  EXPECT_EQ(sql("shop", "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 'notes'"), "other_role");
  EXPECT_EQ(sql("shop", "SELECT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 'products'"), "shop_owner");
  EXPECT_EQ(sql("postgres", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname='shop'"), "shop_owner");
  {
    platform::Command asOwner;
    asOwner.program = std::string(kBin) + "/psql";
    asOwner.args = {"-h",
                    "127.0.0.1",
                    "-p",
                    std::to_string(port),
                    "-U",
                    "shop_owner",
                    "-d",
                    "shop",
                    "-v",
                    "ON_ERROR_STOP=1",
                    "-tAqc",
                    "INSERT INTO products (name) VALUES ('coffee'); SELECT string_agg(name, ',' ORDER BY id) "
                    "FROM products"};
    asOwner.env = {"PGPASSWORD=" + rolePw_};
    auto res = platform::run(Context::background(), asOwner);
    ASSERT_TRUE(res);
    EXPECT_EQ(trimSpace(res->output), "tea,coffee");
  }
  // Into a database of the superuser's own, nothing changes hands.
  ASSERT_TRUE(m.importDump("fresh", (tmp_ / "import.sql").string()).has_value());
  EXPECT_NE(sql("fresh", superusersObjects).find("products"), std::string::npos);
  ASSERT_TRUE(m.DropDatabase("fresh").has_value());

  // A database owner is given back as the server names it, whatever the
  // name holds: it only ever reaches SQL quoted.
  auto quoted = [](const std::string& name) { return "\"" + replaceAll(name, "\"", "\"\"") + "\""; };
  for (const std::string owner : {"app-user", "App \"Owner\"; DROP ROLE shop_owner; --", " padded "}) {
    SCOPED_TRACE(owner);
    sql("postgres", "CREATE ROLE " + quoted(owner));
    auto given = m.setDatabaseOwner("shop", owner);
    ASSERT_TRUE(given) << given.error().message();
    EXPECT_EQ(m.databaseOwner("shop").value_or("<error>"), owner);
  }
  EXPECT_EQ(sql("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'shop_owner'"), "1");
  auto unknown = m.setDatabaseOwner("shop", "APP-USER");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrorKind::NotFound)) << unknown.error().message();
  EXPECT_FALSE(m.setDatabaseOwner("shop", std::string(64, 'a')).has_value());

  EXPECT_FALSE(m.DropDatabase("postgres").has_value());
  ASSERT_TRUE(m.DropDatabase("shop").has_value());
  EXPECT_EQ(*m.ListDatabases(), (std::vector<std::string>{"postgres"}));

  // Graceful stop with the stop command, as the server's account.
  ASSERT_NO_FATAL_FAILURE(stopServer(m.StopCommand(), {.dir = "/", .user = m.serverUser()}, std::chrono::seconds(30)));

  expectNoLeaks();
}

}  // namespace
}  // namespace qova::database
