// site add, list and rm: the request each sends and its exact output.
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/types.h"
#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

// Serves as the whole reply to an add and as one element of the array in SiteList. It has no
// db_engine key, which is why the list shows "-" for this site in the DB column.
const std::string kBlogRow = R"({"name":"blog","domains":["blog.local"],"engine":"hybrid","tls":"off","enabled":true})";

// The request carries only the name, so the engine and domain in the printed line must come from
// the daemon's reply, not from anything the command worked out itself.
TEST_F(ClientCommand, SiteAddMinimal) {
  daemon_.on("POST", "/api/sites", {201, kBlogRow});
  auto r = run({"site", "add", "blog"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Created site \"blog\" [hybrid] for [blog.local]\n"
            "Run `qova up` (or `qova reload` if already running) to serve it.\n");
  auto req = daemon_.only();
  // No tls key at all: the daemon's default applies.
  EXPECT_EQ(req.body, R"({"name":"blog"})");
  EXPECT_EQ(req.header("content-type"), "application/json");
}

// Flags stand on both sides of the site name, and values come both as a separate argument and
// after "=". Domains add up in the order given: "a.test,b.test" is split at the comma, then
// "c.test" is appended, giving three entries.
TEST_F(ClientCommand, SiteAddSendsEveryFlag) {
  daemon_.on(
      "POST", "/api/sites",
      {201,
       R"({"name":"api","domains":["a.test","b.test","c.test"],"engine":"proxy","db_engine":"postgres","tls":"acme","enabled":true})"});
  // The app command is one argument that gets split on runs of spaces and tabs. The leading,
  // doubled and trailing blanks and the tab yield no empty entries, so four words remain. The
  // "--port 9001" inside it stays part of the value and is not read as a flag.
  auto r = run({"site",
                "add",
                "--domain",
                "a.test,b.test",
                "api",
                "--domain=c.test",
                "--root",
                "/srv/api",
                "--engine",
                "proxy",
                "--php",
                "8.2",
                "--db-engine",
                "postgres",
                "--tls",
                "acme",
                "--tls-email",
                "ops@a.test",
                "--app-command",
                "  uvicorn app:app\t--port 9001 ",
                "--app-port",
                "9001",
                "--app-dir",
                "/srv/api/app",
                "--app-runtime",
                "python",
                "--app-requirements",
                "req.txt",
                "--app-python",
                "3.11"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Created site \"api\" [proxy] for [a.test b.test c.test]\n"
            "Run `qova up` (or `qova reload` if already running) to serve it.\n");
  // The body is compared as raw text, so the order of the keys is fixed as well as their values.
  // The port from --app-port is sent as the number 9001, while the one inside app_command stays
  // the string "9001".
  EXPECT_EQ(daemon_.only().body,
            R"({"name":"api","domains":["a.test","b.test","c.test"],"root":"/srv/api","engine":"proxy",)"
            R"("php_version":"8.2","db_engine":"postgres","tls":"acme","tls_email":"ops@a.test",)"
            R"("app_command":["uvicorn","app:app","--port","9001"],"app_port":9001,"app_dir":"/srv/api/app",)"
            R"("app_runtime":"python","app_requirements":"req.txt","app_python":"3.11"})");
}

// The daemon is a separate process that need not share the caller's working directory, so a
// relative folder has to be resolved before it is sent. "./www/../public" also loses its dot
// segments: "www/.." cancels out and leaves the working directory plus "/public".
TEST_F(ClientCommand, SiteAddMakesRelativeFoldersAbsolute) {
  daemon_.on("POST", "/api/sites", {201, kBlogRow});
  char cwd[4096];
  // The expected paths are built from this buffer, so the test stops here if the directory cannot
  // be read.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  auto r = run({"site", "add", "blog", "--root", "./www/../public", "--app-dir", "app"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Parsed instead of compared as text, because the paths depend on where the tests run.
  auto body = client::Json::parse(daemon_.only().body);
  EXPECT_EQ(body["root"], std::string(cwd) + "/public");
  EXPECT_EQ(body["app_dir"], std::string(cwd) + "/app");
}

// The "Created site" line may appear only after the daemon has accepted the site. The escaped
// quotes of the JSON error are decoded before it reaches standard error.
TEST_F(ClientCommand, SiteAddRefusedPrintsNothing) {
  daemon_.on("POST", "/api/sites", {400, R"({"error":"site \"blog\" already exists"})"});
  auto r = run({"site", "add", "blog"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: site \"blog\" already exists\n");
}

// With --app the command posts to the provisioning endpoint instead of /api/sites. The engine,
// TLS, root and app port flags are accepted but dropped without a message: the run still exits
// with 0 and the body below has none of them.
TEST_F(ClientCommand, SiteAddAppSendsOnlyTheAppsFieldsAndPrintsTheResult) {
  daemon_.on("POST", "/api/apps/provision",
             {201, R"({"name":"blog","template":"wordpress","domains":["blog.test"],"root":"/var/lib/qova/www/blog",)"
                   R"("url":"https://blog.test","admin_url":"https://blog.test/wp-admin/","admin_user":"admin",)"
                   R"("admin_password":"0123abcd","db_name":"blog_wp","db_user":"blog_wp",)"
                   R"("notes":["wp-cron not scheduled: x","Run it"]})"});
  auto r = run({"site",  "add",  "blog",        "--app",    "wordpress",  "--domain", "blog.test",
                "--php", "8.2",  "--db-engine", "postgres", "--local",    "--engine", "proxy",
                "--tls", "acme", "--root",      "/srv/x",   "--app-port", "9"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The template name is capitalised in the result line but not in the progress line. The root in
  // the reply is not printed, and each note gets a line of its own.
  EXPECT_EQ(
      r.out,
      "Provisioning wordpress app \"blog\" (downloads source + runs the installer; this can take a minute)\u2026\n"
      "\n"
      "Wordpress provisioned: \"blog\" at [blog.test]\n"
      "  URL:      https://blog.test\n"
      "  Admin:    https://blog.test/wp-admin/  (user: admin  password: 0123abcd)\n"
      "  Database: blog_wp (user blog_wp)\n"
      "  note: wp-cron not scheduled: x\n"
      "  note: Run it\n");
  // One request: no add-site, no hosts call of its own.
  EXPECT_EQ(daemon_.only().body, R"({"name":"blog","template":"wordpress","domains":["blog.test"],"php_version":"8.2",)"
                                 R"("db_engine":"postgres","local":true})");
}

// The reply has no url, admin or database keys. The admin, database and note lines disappear, but
// the URL line stays with an empty value, so its trailing spaces are part of the expected text.
TEST_F(ClientCommand, SiteAddAppWithoutAdminOrDatabaseLeavesThoseLinesOut) {
  daemon_.on("POST", "/api/apps/provision",
             {201, R"({"name":"shop","template":"laravel","domains":["shop.local"],"root":"/w/shop/public"})"});
  auto r = run({"site", "add", "shop", "--app", "laravel"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Provisioning laravel app \"shop\" (downloads source + runs the installer; this can take a minute)\u2026\n"
            "\n"
            "Laravel provisioned: \"shop\" at [shop.local]\n"
            "  URL:      \n");
  // Options that were not given are left out of the body entirely, and that includes "local",
  // which is not sent as false.
  EXPECT_EQ(daemon_.only().body, R"({"name":"shop","template":"laravel"})");
}

// The progress line is written before the request, since the work can take a minute, so it is
// already on standard output when the refusal arrives. A plain add prints nothing in that case.
TEST_F(ClientCommand, SiteAddAppRefusedKeepsTheProvisioningLine) {
  // The message contains a closing parenthesis followed by a quote, which would end an ordinary
  // raw string, hence the x delimiter. The template is not checked by the command: "drupal" is
  // sent and the daemon refuses it.
  daemon_.on("POST", "/api/apps/provision",
             {400, R"x({"error":"unknown app template \"drupal\" (want wordpress|laravel)"})x"});
  auto r = run({"site", "add", "x", "--app", "drupal"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Provisioning drupal app \"x\" (downloads source + runs the installer; this can take a minute)\u2026\n");
  EXPECT_EQ(r.err, "error: unknown app template \"drupal\" (want wordpress|laravel)\n");
}

// Columns are padded to a minimum width but never cut. "selfsigned" has 10 characters in a TLS
// column padded to 6, so it pushes that row's domains to the right of the header.
TEST_F(ClientCommand, SiteList) {
  daemon_.on(
      "GET", "/api/sites",
      {200,
       R"({"sites":[)" + kBlogRow +
           R"(,{"name":"shop","domains":["shop.test","www.shop.test"],"engine":"lean","db_engine":"mariadb","tls":"selfsigned","enabled":true}]})"});
  auto r = run({"site", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME             ENGINE  DB        TLS    DOMAINS\n"
            "blog             hybrid  -         off    [blog.local]\n"
            "shop             lean    mariadb   selfsigned [shop.test www.shop.test]\n");
}

TEST_F(ClientCommand, SiteListEmpty) {
  daemon_.on("GET", "/api/sites", {200, R"({"sites":[]})"});
  auto r = run({"site", "list"});
  EXPECT_EQ(r.out, "No sites yet. Add one with `qova site add <name>`.\n");
}

// The name becomes a path segment, so "#" must be sent as %23; left as it is, it would start a URL
// fragment and the path would end at "a". The 204 reply has no body, so success must not depend on
// parsing JSON.
TEST_F(ClientCommand, SiteRemoveAndItsAlias) {
  daemon_.on("DELETE", "/api/sites/blog", {204, ""});
  daemon_.on("DELETE", "/api/sites/a%23b", {400, R"({"error":"site \"a#b\" not found"})"});
  auto r = run({"site", "rm", "blog"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed site \"blog\"\n");
  r = run({"site", "remove", "blog"});
  EXPECT_EQ(r.out, "Removed site \"blog\"\n");
  r = run({"site", "rm", "a#b"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: site \"a#b\" not found\n");
  // Three runs, three requests: both spellings of the command and the refused name reach the
  // daemon.
  EXPECT_EQ(daemon_.requests().size(), 3u);
}

// A wrong number of arguments is caught before anything is sent, so a mistyped "rm" cannot remove
// a site.
TEST_F(ClientCommand, SiteArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"site", "rm"}, "error: accepts 1 arg(s), received 0\n"},
      {{"site", "add"}, "error: accepts 1 arg(s), received 0\n"},
      {{"site", "add", "a", "b"}, "error: accepts 1 arg(s), received 2\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(daemon_.requests().empty());
}

}  // namespace
}  // namespace qova::cli::testing
