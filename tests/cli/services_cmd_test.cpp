// db, redis and mail: the request each command sends and its exact output.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

// The same reply serves enabling and disabling, so the confirmations expected below must come from
// the command's own arguments and not from the daemon's answer.
const std::string kStatus = R"({"running":false})";

TEST_F(ClientCommand, SwitchesSendTheStateAndConfirm) {
  daemon_.on("POST", "/api/db/enable", {200, kStatus});
  daemon_.on("POST", "/api/redis/enable", {200, kStatus});
  daemon_.on("POST", "/api/mail/enable", {200, kStatus});
  struct Case {
    std::vector<std::string> args;
    std::string body;
    std::string out;
  };
  // Without --engine the request carries an empty engine. On enable the message then names
  // postgres, while on disable it speaks of all engines. The flag is accepted before or after the
  // subcommand, and "redis disable" ignores a surplus argument instead of refusing it.
  const std::vector<Case> cases = {
      {{"db", "enable"},
       R"({"enabled":true,"engine":""})",
       "Database engine \"postgres\" enabled. Run `qova up` (or it restarts if already running), then `qova db "
       "info`.\n"},
      {{"db", "enable", "--engine", "mariadb"},
       R"({"enabled":true,"engine":"mariadb"})",
       "Database engine \"mariadb\" enabled. Run `qova up` (or it restarts if already running), then `qova db "
       "info`.\n"},
      {{"db", "disable"}, R"({"enabled":false,"engine":""})", "All database engines disabled.\n"},
      {{"db", "--engine", "mariadb", "disable"},
       R"({"enabled":false,"engine":"mariadb"})",
       "Database engine \"mariadb\" disabled.\n"},
      {{"redis", "enable"},
       R"({"enabled":true})",
       "Redis enabled. Run `qova up` (or it restarts if already running), then `qova redis info`.\n"},
      {{"redis", "disable", "extra"}, R"({"enabled":false})", "Redis disabled.\n"},
      {{"mail", "enable"},
       R"({"enabled":true})",
       "Mail catcher enabled. Run `qova up` (or it restarts if already running), then `qova mail info`.\n"},
      {{"mail", "disable"}, R"({"enabled":false})", "Mail catcher disabled.\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Each command sends exactly one request, so request i belongs to case i. The size is asserted
  // first because the loop indexes both lists.
  auto reqs = daemon_.requests();
  ASSERT_EQ(reqs.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reqs[i].body, cases[i].body);
}

TEST_F(ClientCommand, DBEngines) {
  daemon_.on("GET", "/api/db/engines", {200, R"({"default":"postgres","enabled":["postgres","mariadb"]})"});
  EXPECT_EQ(run({"db", "engines"}).out, "postgres  (default)\nmariadb\n");
  // The JSON form is printed again with two-space indentation, not passed through as the daemon
  // sent it.
  EXPECT_EQ(run({"db", "engines", "--json"}).out,
            "{\n  \"default\": \"postgres\",\n  \"enabled\": [\n    \"postgres\",\n    \"mariadb\"\n  ]\n}\n");
  // Registering the same method and path again replaces the earlier reply. A null list is read as
  // an empty one in the text form, while --json keeps the null.
  daemon_.on("GET", "/api/db/engines", {200, R"({"default":"postgres","enabled":null})"});
  EXPECT_EQ(run({"db", "engines"}).out, "(no database engine enabled \u2014 run `qova db enable`)\n");
  EXPECT_EQ(run({"db", "engines", "--json"}).out, "{\n  \"default\": \"postgres\",\n  \"enabled\": null\n}\n");
}

TEST_F(ClientCommand, DBInfo) {
  // The keys are in alphabetical order here, but --json below prints engine, host, port,
  // superuser, password and data_dir: the command uses its own field order and does not echo the
  // reply.
  const std::string info =
      R"({"data_dir":"/d/maria","engine":"mariadb","host":"127.0.0.1","password":"pw","port":3306,"superuser":"root"})";
  // The engine travels in the query string, so this reply is found only if the command passes the
  // flag on.
  daemon_.on("GET", "/api/db/info?engine=mariadb", {200, info});
  daemon_.on("GET", "/api/db/engines", {200, R"({"default":"postgres","enabled":["postgres","mariadb"]})"});
  auto r = run({"db", "info", "--engine", "mariadb"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "engines:   postgres, mariadb (default: postgres)\n\n"
            "engine:    mariadb\nhost:      127.0.0.1\nport:      3306\nsuperuser: root\npassword:  pw\n"
            "data dir:  /d/maria\n\nConnect Adminer with system=MySQL and the above credentials.\n");
  // The list of engines is an extra: when its request fails, the heading line is left out and the
  // command still succeeds with exit status 0.
  daemon_.on("GET", "/api/db/engines", {500, "boom"});
  r = run({"db", "--engine", "mariadb", "info"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("engine:    mariadb\n")) << r.out;

  // With --json the count grows by one only, because the list of engines is not part of that
  // output and is not requested.
  auto before = daemon_.requests().size();
  r = run({"db", "info", "--engine", "mariadb", "--json"});
  EXPECT_EQ(r.out,
            "{\n  \"engine\": \"mariadb\",\n  \"host\": \"127.0.0.1\",\n  \"port\": 3306,\n  \"superuser\": \"root\",\n"
            "  \"password\": \"pw\",\n  \"data_dir\": \"/d/maria\"\n}\n");
  EXPECT_EQ(daemon_.requests().size(), before + 1);
}

TEST_F(ClientCommand, DBListsAndChanges) {
  // The two list replies differ only by the query string, which shows whether --engine was sent:
  // with it the names come back, without it the empty list.
  daemon_.on("GET", "/api/db?engine=mariadb", {200, R"({"databases":["shop","blog"]})"});
  daemon_.on("GET", "/api/db", {200, R"({"databases":[]})"});
  // A null list of users prints nothing at all, whereas an empty list of databases prints a
  // notice.
  daemon_.on("GET", "/api/db/users", {200, R"({"users":null})"});
  daemon_.on("POST", "/api/db", {201, R"({"name":"shop"})"});
  // The slash in the name a/b has to be sent as %2F, or it would split the path into another
  // segment. The 204 reply has no body, and the command must not try to need one.
  daemon_.on("DELETE", "/api/db/a%2Fb", {204, ""});
  daemon_.on("POST", "/api/db/users", {201, R"({"name":"app","password":"0123456789abcdef01234567"})"});
  // Backup names its engine in the query string, while create and user-add put it in the JSON
  // body.
  daemon_.on("POST", "/api/db/shop/backup?engine=postgres",
             {200, R"({"path":"/data/backups/shop-20260101-000000.sql"})"});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The order matters: the checks after the loop pick requests by their position in this list.
  const std::vector<Case> cases = {
      {{"db", "--engine", "mariadb", "list"}, "shop\nblog\n"},
      {{"db", "list", "--engine", "mariadb"}, "shop\nblog\n"},
      {{"db", "list"}, "(no databases)\n"},
      {{"db", "users"}, ""},
      {{"db", "create", "shop"}, "Created database \"shop\"\n"},
      {{"db", "drop", "a/b"}, "Dropped database \"a/b\"\n"},
      {{"db", "user-add", "app"}, "Created role \"app\" with password: 0123456789abcdef01234567\n"},
      {{"db", "backup", "shop", "--engine", "postgres"},
       "Backed up \"shop\" to /data/backups/shop-20260101-000000.sql\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  auto reqs = daemon_.requests();
  // Counting from 0, the three lists and the users query are requests 0 to 3, so create is 4, drop
  // is 5 and user-add is 6. This holds only while each command sends a single request.
  EXPECT_EQ(reqs[4].body, R"({"engine":"","name":"shop","owner":""})");
  // The password is sent empty, so the one printed above is the one in the daemon's reply.
  EXPECT_EQ(reqs[6].body, R"({"engine":"","name":"app","password":""})");
}

TEST_F(ClientCommand, DBImportSendsAnAbsolutePathAndPrintsTheSafetyDump) {
  daemon_.on("POST", "/api/db/shop/import", {200, R"({"safety_backup":"/b/shop-preimport-20260101-000000.sql"})"});
  const std::string cwd = std::filesystem::current_path().string();
  // The path is made absolute and its dots are resolved before sending: sub/../dump.sql becomes
  // dump.sql in the current folder. This test creates neither sub nor the dump, so the command
  // cannot depend on their being there.
  auto r = run({"db", "import", "shop", "sub/../dump.sql"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Safety backup: /b/shop-preimport-20260101-000000.sql\nImported " + cwd + "/dump.sql into \"shop\"\n");
  EXPECT_EQ(daemon_.only().body, R"({"engine":"","path":")" + cwd + R"(/dump.sql"})");

  // With an empty safety_backup the "Safety backup" line is dropped altogether.
  daemon_.on("POST", "/api/db/shop/import", {200, R"({"safety_backup":""})"});
  EXPECT_EQ(run({"db", "import", "shop", "/x.sql"}).out, "Imported /x.sql into \"shop\"\n");
  // The error text inside the JSON body is what the user sees, after "error: " on stderr. Nothing
  // goes to stdout, so a script reading it finds no false success.
  daemon_.on("POST", "/api/db/shop/import", {400, R"({"error":"dump file: refusing /x.sql: it is a symbolic link"})"});
  r = run({"db", "import", "shop", "/x.sql"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: dump file: refusing /x.sql: it is a symbolic link\n");
}

// A bare name is a file of this folder first, then one of the home's
// backups folder; anything else stays relative to this folder.
TEST_F(ClientCommand, DBImportFindsABareNameInTheBackupsFolder) {
  const std::filesystem::path backups = std::filesystem::path(paths.Data) / "backups";
  qova::testing::writeText(backups / "shop-20260101-000000.sql", "SELECT 1;\n");
  qova::testing::TempDir here;
  qova::testing::writeText(here.path() / "local.sql", "SELECT 1;\n");
  // local.sql lies in both folders, so its case shows that the current folder wins.
  qova::testing::writeText(backups / "local.sql", "SELECT 1;\n");
  const auto cwd = std::filesystem::current_path();
  // The lookup starts from the process's working directory, so the test moves there and has to
  // move back at the end.
  std::filesystem::current_path(here.path());
  // missing.sql is in neither folder and is still sent, as a path in the current one, leaving it
  // to the daemon to report. The leading ./ makes the last name more than a bare one, so the
  // backups folder is not searched although it holds that file.
  struct Case {
    const char* arg;
    std::string sent;
  } cases[] = {
      {"shop-20260101-000000.sql", (backups / "shop-20260101-000000.sql").string()},
      {"local.sql", (here.path() / "local.sql").string()},
      {"missing.sql", (here.path() / "missing.sql").string()},
      {"./shop-20260101-000000.sql", (here.path() / "shop-20260101-000000.sql").string()},
  };
  daemon_.on("POST", "/api/db/shop/import", {200, R"({"safety_backup":""})"});
  for (const auto& c : cases) {
    auto r = run({"db", "import", "shop", c.arg});
    EXPECT_EQ(r.code, 0) << c.arg << ": " << r.err;
    ASSERT_FALSE(daemon_.requests().empty());
    // The expected body is joined as plain text, which matches as long as the temporary paths hold
    // no character that JSON must escape.
    EXPECT_EQ(daemon_.requests().back().body, R"({"engine":"","path":")" + c.sent + R"("})") << c.arg;
  }
  // Must come before the temporary folder is removed at the end of the scope, or later tests that
  // ask for the current path would stand in a deleted folder.
  std::filesystem::current_path(cwd);
}

TEST_F(ClientCommand, DBArgumentCountsAreTheParsers) {
  // The count covers the words after the subcommand: shop, a, b and c make 4, and db and import
  // are not included.
  EXPECT_EQ(run({"db", "import", "shop", "a", "b", "c"}).err, "error: accepts 2 arg(s), received 4\n");
  EXPECT_EQ(run({"db", "create"}).err, "error: accepts 1 arg(s), received 0\n");
  // Wrong counts are refused before anything is sent.
  EXPECT_TRUE(daemon_.requests().empty());
}

TEST_F(ClientCommand, RedisAndMailInfo) {
  daemon_.on("GET", "/api/redis/info", {200, R"({"enabled":true,"host":"127.0.0.1","port":6380})"});
  daemon_.on("GET", "/api/mail/info",
             {200, R"({"enabled":false,"smtp":"127.0.0.1:1025","web_ui":"http://127.0.0.1:8025"})"});
  EXPECT_EQ(run({"redis", "info"}).out,
            "enabled:  true\nhost:     127.0.0.1\nport:     6380\n\nConnect at 127.0.0.1:6380 (no password; "
            "loopback-only).\n");
  EXPECT_EQ(run({"redis", "info", "--json"}).out,
            "{\n  \"enabled\": true,\n  \"host\": \"127.0.0.1\",\n  \"port\": 6380\n}\n");
  // While the catcher is disabled, its addresses are shown but the advice to point an app at them
  // is left out.
  EXPECT_EQ(run({"mail", "info"}).out, "enabled:  false\nsmtp:     127.0.0.1:1025\nweb ui:   http://127.0.0.1:8025\n");
  // The same reply with enabled set to true, so the added closing advice can only come from that
  // flag.
  daemon_.on("GET", "/api/mail/info",
             {200, R"({"enabled":true,"smtp":"127.0.0.1:1025","web_ui":"http://127.0.0.1:8025"})"});
  EXPECT_EQ(run({"mail", "info"}).out,
            "enabled:  true\nsmtp:     127.0.0.1:1025\nweb ui:   http://127.0.0.1:8025\n\nPoint your app's SMTP at "
            "127.0.0.1:1025 (no auth); read captured mail at http://127.0.0.1:8025.\n");
}

}  // namespace
}  // namespace qova::cli::testing
