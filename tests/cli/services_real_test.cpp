// db, redis and mail against the real daemon under `qova up`: PostgreSQL 15
// and MariaDB 10.11 with a database, a role, a dump and an import each,
// Redis answering PING and PHP's mail() reaching the catcher, plus the
// refusals of unsafe dumps, system databases and unknown engines.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture.h"
#include "daemon_fixture.h"

namespace qova::cli::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qova::testing::freePort;
using qova::testing::shell;

mode_t mode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// One engine's client, connecting with what `db info --json` said.
struct EngineClient {
  std::string engine;
  json info;
  // Runs SQL in `db` as the superuser (or the given role); its output.
  std::string sql(const std::string& db, const std::string& text, const std::string& user = "",
                  const std::string& password = "", int* status = nullptr) const {
    std::string u = user.empty() ? info["superuser"].get<std::string>() : user;
    std::string pw = user.empty() ? info["password"].get<std::string>() : password;
    std::string port = std::to_string(info["port"].get<int64_t>());
    std::string host = info["host"].get<std::string>();
    if (engine == "postgres") {
      return shell(
          fmt::format("PGPASSWORD='{}' psql -h {} -p {} -U {} -d {} -tAqc \"{}\" 2>&1", pw, host, port, u, db, text),
          status);
    }
    return shell(fmt::format("MYSQL_PWD='{}' mariadb --no-defaults -h {} -P {} -u {} -N -B {} -e \"{}\" 2>&1", pw, host,
                             port, u, db, text),
                 status);
  }
};

class ServicesReal : public ::testing::Test {
 protected:
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl", "tar", "psql", "/usr/lib/postgresql/15/bin/postgres",
                          "/usr/sbin/mariadbd", "mariadb-install-db", "mariadb", "redis-server", "redis-cli");
    // Every folder above the data folders must be passable by the servers' accounts.
    fs::permissions(d_.home.path(), fs::perms(0755));
    ::setenv("QOVA_SOURCES", (d_.home.path() / "sources").c_str(), 1);
    cfg = d_.stackConfig();
    cfg.Server.PostgresPort = freePort();
    cfg.Server.MariaDBPort = freePort();
    cfg.Server.RedisPort = freePort();
    cfg.Server.MailSMTPPort = freePort();
    cfg.Server.MailUIPort = freePort();
    // A page that sends one mail through PHP's mail().
    fs::path root = d_.home.path() / "www" / "mailer";
    qova::testing::writeText(root / "index.php", "<?php echo mail('a@b.test', 'hi', 'body') ? 'sent' : 'failed';\n");
    fs::permissions(d_.home.path() / "www", fs::perms(0755));
    fs::permissions(root, fs::perms(0755));
    fs::permissions(root / "index.php", fs::perms(0644));
    config::Site s;
    s.Name = "mailer";
    s.Domains = {"mailer.test"};
    s.Root = root.string();
    s.Engine = config::kEngineLean;
    s.TLS.Mode = config::kTlsOff;
    s.Enabled = true;
    cfg.Sites = {s};
    ASSERT_NO_FATAL_FAILURE(d_.serve(cfg));
  }
  void TearDown() override {
    if (d_.running()) (void)d_.run({"down"});
  }

  // The run must succeed; its standard output.
  std::string ok(std::vector<std::string> args) {
    auto r = d_.run(args);
    EXPECT_EQ(r.code, 0) << join(args, " ") << ": " << r.err;
    return r.out;
  }

  // Database, role, dump, change, import and safety dump on one engine.
  void roundTrip(const std::string& engine) {
    SCOPED_TRACE(engine);
    std::string infoText = ok({"db", "info", "--json", "--engine", engine});
    EngineClient c{engine, json::parse(infoText, nullptr, false)};
    ASSERT_TRUE(c.info.is_object()) << infoText;
    EXPECT_EQ(c.info["engine"], engine);

    EXPECT_EQ(ok({"db", "--engine", engine, "create", "shop"}), "Created database \"shop\"\n");
    std::string added = ok({"db", "--engine", engine, "user-add", "app"});
    const std::string prefix = "Created role \"app\" with password: ";
    ASSERT_TRUE(added.starts_with(prefix)) << added;
    std::string password = std::string(trimSpace(added.substr(prefix.size())));
    EXPECT_EQ(password.size(), 24u);
    EXPECT_NE(ok({"db", "list", "--engine", engine}).find("shop\n"), std::string::npos);
    EXPECT_NE(ok({"db", "users", "--engine", engine}).find("app\n"), std::string::npos);

    int status = 0;
    c.sql("shop", "CREATE TABLE t (n INT); INSERT INTO t VALUES (1), (2);", "", "", &status);
    ASSERT_EQ(status, 0);
    // A new MariaDB account has no grants yet: it connects without a database.
    EXPECT_EQ(trimSpace(c.sql(engine == "postgres" ? "shop" : "", "SELECT 1", "app", password, &status)), "1");
    EXPECT_EQ(status, 0) << "the new role connects with its password";

    std::string backed = ok({"db", "--engine", engine, "backup", "shop"});
    const std::string backedPrefix = "Backed up \"shop\" to ";
    ASSERT_TRUE(backed.starts_with(backedPrefix)) << backed;
    std::string dump = std::string(trimSpace(backed.substr(backedPrefix.size())));
    EXPECT_EQ(mode(dump), 0600u);
    EXPECT_EQ(mode((fs::path(d_.paths.Data) / "backups").string()), 0700u);

    c.sql("shop", "INSERT INTO t VALUES (3);");
    EXPECT_EQ(trimSpace(c.sql("shop", "SELECT COUNT(*) FROM t")), "3");
    auto imported = d_.run({"db", "import", "shop", dump, "--engine", engine});
    ASSERT_EQ(imported.code, 0) << imported.err;
    auto lines = split(imported.out, "\n");
    ASSERT_GE(lines.size(), 2u) << imported.out;
    ASSERT_TRUE(lines[0].starts_with("Safety backup: ")) << imported.out;
    std::string safety = lines[0].substr(std::string("Safety backup: ").size());
    EXPECT_TRUE(fs::is_regular_file(safety));
    EXPECT_EQ(mode(safety), 0600u);
    EXPECT_EQ(lines[1], "Imported " + dump + " into \"shop\"");
    EXPECT_EQ(trimSpace(c.sql("shop", "SELECT COUNT(*) FROM t")), "2");
    // The safety dump holds the changed database.
    EXPECT_NE(qova::testing::readText(safety).find("t"), std::string::npos);

    // A dump from elsewhere, imported into a database made for a role: the
    // role reads and writes what the dump made.
    EXPECT_EQ(ok({"db", "--engine", engine, "create", "appdb", "--owner", "app"}), "Created database \"appdb\"\n");
    const fs::path products = d_.home.path() / "products.sql";
    qova::testing::writeText(products,
                             "CREATE TABLE products (id INT PRIMARY KEY, name VARCHAR(20));\n"
                             "INSERT INTO products VALUES (1, 'tea');\n");
    fs::permissions(products, fs::perms(0644));
    auto loaded = d_.run({"db", "import", "appdb", products.string(), "--engine", engine});
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_EQ(trimSpace(c.sql("appdb", "SELECT name FROM products", "app", password, &status)), "tea");
    EXPECT_EQ(status, 0);
    std::string added2 = c.sql("appdb", "INSERT INTO products VALUES (2, 'coffee')", "app", password, &status);
    EXPECT_EQ(status, 0) << added2;
    EXPECT_EQ(ok({"db", "--engine", engine, "drop", "appdb"}), "Dropped database \"appdb\"\n");

    EXPECT_EQ(ok({"db", "--engine", engine, "drop", "shop"}), "Dropped database \"shop\"\n");
    EXPECT_EQ(ok({"db", "list", "--engine", engine}).find("shop\n"), std::string::npos);
  }

  Daemon d_;
  config::Config cfg;
};

TEST_F(ServicesReal, DatabasesRedisAndMailUnderUp) {
  EXPECT_EQ(ok({"db", "enable", "--engine", "postgres"}),
            "Database engine \"postgres\" enabled. Run `qova up` (or it restarts if already running), then `qova db "
            "info`.\n");
  EXPECT_NE(ok({"db", "enable", "--engine", "mariadb"}).find("\"mariadb\" enabled"), std::string::npos);
  ok({"redis", "enable"});
  ok({"mail", "enable"});
  auto up = d_.run({"up"});
  ASSERT_EQ(up.code, 0) << up.err << d_.output();

  EXPECT_EQ(ok({"db", "engines"}), "postgres  (default)\nmariadb\n");
  roundTrip("postgres");
  roundTrip("mariadb");

  auto redis = json::parse(ok({"redis", "info", "--json"}), nullptr, false);
  ASSERT_TRUE(redis.is_object());
  EXPECT_EQ(redis["enabled"], true);
  EXPECT_EQ(trimSpace(shell(fmt::format("redis-cli -h {} -p {} ping", redis["host"].get<std::string>(),
                                        redis["port"].get<int64_t>()))),
            "PONG");

  // A port edited by hand is the configured one at once; the running server
  // stays where it was started, and the report shows both.
  const int64_t runningPort = redis["port"].get<int64_t>();
  auto edited = config::Load(d_.paths.ConfigFile());
  ASSERT_TRUE(edited) << edited.error().message();
  const int64_t newPort = freePort();
  edited->Server.RedisPort = newPort;
  ASSERT_TRUE(config::Save(d_.paths.ConfigFile(), *edited));
  auto info = json::parse(ok({"redis", "info", "--json"}), nullptr, false);
  EXPECT_EQ(info["port"], newPort) << info.dump();
  EXPECT_EQ(info["running_port"], runningPort) << info.dump();
  const std::string text = ok({"redis", "info"});
  EXPECT_NE(text.find(fmt::format("port:     {}\nrunning:  port {} (the configured port {} applies at the next start)",
                                  newPort, runningPort, newPort)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("Connect at 127.0.0.1:{} ", runningPort)), std::string::npos) << text;

  EXPECT_EQ(shell(fmt::format("curl -s --max-time 20 -H 'Host: mailer.test' http://127.0.0.1:{}/", d_.httpPort)),
            "sent");
  std::string mail = ok({"mail", "info"});
  const std::string smtp = fmt::format("127.0.0.1:{}", cfg.Server.MailSMTPPort);
  const std::string ui = fmt::format("http://127.0.0.1:{}", cfg.Server.MailUIPort);
  EXPECT_EQ(mail, fmt::format("enabled:  true\nsmtp:     {}\nweb ui:   {}\n\nPoint your app's SMTP at {} (no auth); "
                              "read captured mail at {}.\n",
                              smtp, ui, smtp, ui));
  // The program's own catcher lists the mail PHP sent, HTML-escaped.
  std::string page = shell(fmt::format("curl -s --max-time 10 {}/", ui));
  EXPECT_NE(page.find("<h2>hi</h2>"), std::string::npos) << page;
  EXPECT_NE(page.find("<dd>a@b.test</dd>"), std::string::npos) << page;
  auto status = json::parse(ok({"status", "--json"}), nullptr, false);
  bool listed = false;
  for (const auto& c : status["components"]) {
    if (c["name"] == "mailpit") listed = c["state"] == "running" && c["installed"] == true;
  }
  EXPECT_TRUE(listed) << status.dump();
}

TEST_F(ServicesReal, Refusals) {
  ok({"db", "enable"});
  auto up = d_.run({"up"});
  ASSERT_EQ(up.code, 0) << up.err << d_.output();
  ok({"db", "create", "shop"});

  fs::path work = d_.home.path() / "dumps";
  fs::create_directories(work);
  qova::testing::writeText(work / "real.sql", "CREATE TABLE x (n INT);\n");
  fs::permissions(work / "real.sql", fs::perms(0600));
  fs::create_symlink(work / "real.sql", work / "link.sql");
  qova::testing::writeText(work / "open.sql", "CREATE TABLE x (n INT);\n");
  fs::permissions(work / "open.sql", fs::perms(0666));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"db", "import", "shop", (work / "link.sql").string()},
       "error: dump file: refusing " + (work / "link.sql").string() + ": it is a symbolic link\n"},
      {{"db", "import", "shop", (work / "open.sql").string()},
       "error: dump file: refusing " + (work / "open.sql").string() + ": writable by group or others\n"},
      {{"db", "drop", "postgres"}, "error: \"postgres\" is a system database of the server and cannot be dropped\n"},
      {{"db", "import", "template1", (work / "real.sql").string()},
       "error: database \"template1\" is a system database and is never imported over\n"},
  };
  for (const auto& c : cases) {
    auto r = d_.run(c.args);
    EXPECT_EQ(r.code, 1) << join(c.args, " ");
    EXPECT_EQ(r.err, c.err);
  }
  // The system database is still there and answers.
  std::string info = ok({"db", "info", "--json", "--engine", "postgres"});
  EngineClient pg{"postgres", json::parse(info, nullptr, false)};
  ASSERT_TRUE(pg.info.is_object()) << info;
  int status = 0;
  EXPECT_EQ(trimSpace(pg.sql("postgres", "SELECT 1", "", "", &status)), "1");
  EXPECT_EQ(status, 0);
  // A relative path means nothing to the daemon: refused through the API too.
  auto api = d_.client();
  auto r = api.Post("/api/db/shop/import", d_.auth(), R"({"path":"../x.sql"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_NE(r->body.find("neither an absolute path"), std::string::npos) << r->body;

  const std::string before = qova::testing::readText(d_.paths.ConfigFile());
  auto unknown = d_.run({"db", "enable", "--engine", "mysql"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("mysql"), std::string::npos) << unknown.err;
  EXPECT_EQ(qova::testing::readText(d_.paths.ConfigFile()), before);
  EXPECT_EQ(ok({"db", "list"}).find("template1"), std::string::npos);
  // Nothing was dropped: the database is still there.
  EXPECT_NE(ok({"db", "list"}).find("shop\n"), std::string::npos);
}

// A panel session signed in to the real daemon: the request headers that
// carry its cookie.
httplib::Headers panelSession(Daemon& d) {
  auto api = d.client();
  auto setup =
      api.Post("/api/auth/setup", d.auth(), R"({"username":"admin","password":"correct horse"})", "application/json");
  EXPECT_TRUE(setup && setup->status == 201) << (setup ? setup->body : "no reply");
  auto login = api.Post("/api/auth/login", R"({"username":"admin","password":"correct horse"})", "application/json");
  EXPECT_TRUE(login && login->status == 200) << (login ? login->body : "no reply");
  std::string cookie = login ? login->get_header_value("Set-Cookie") : "";
  return {{"Cookie", cookie.substr(0, cookie.find(';'))}};
}

// The daemon reads dumps as root and the engines quote what they cannot
// parse: a panel session names only a file of the backups folder and never
// sees the engine's output, which goes to the daemon's log.
TEST_F(ServicesReal, PanelSessionImportsOnlyBackupsAndSeesNoEngineOutput) {
  ok({"db", "enable"});
  auto up = d_.run({"up"});
  ASSERT_EQ(up.code, 0) << up.err << d_.output();
  ok({"db", "create", "shop"});
  const std::string token = d_.token();
  ASSERT_EQ(token.size(), 64u);
  const std::string secret = "not-sql-" + std::string(40, 'q');
  const fs::path backups = fs::path(d_.paths.Data) / "backups";
  fs::create_directories(backups);
  qova::testing::writeText(backups / "bad.sql", secret + "\n");
  fs::permissions(backups / "bad.sql", fs::perms(0600));

  httplib::Headers session = panelSession(d_);
  auto api = d_.client();
  struct Case {
    std::string path;
    int status;
    std::string says;
  } cases[] = {
      {(fs::path(d_.paths.Data) / "api-token").string(), 403, "needs the API token"},
      {"/etc/shadow", 403, "needs the API token"},
      {"../api-token", 403, "needs the API token"},
      {"bad.sql", 400, R"(import of \"bad.sql\" into database \"shop\" failed)"},
  };
  for (const auto& c : cases) {
    auto r = api.Post("/api/db/shop/import", session, json{{"path", c.path}}.dump(), "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find(token), std::string::npos) << c.path;
    EXPECT_EQ(r->body.find(secret), std::string::npos) << c.path;
  }
  // The log has the engine's own words; the command line, holding the token,
  // still sees them.
  EXPECT_NE(d_.output().find("db import failed"), std::string::npos) << d_.output();
  auto r = d_.run({"db", "import", "shop", (backups / "bad.sql").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("not-sql"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qova::cli::testing
