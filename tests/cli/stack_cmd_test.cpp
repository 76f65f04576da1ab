// status, up, down, reload, profile and tune: exact output against a
// stand-in daemon, and the request each sends.
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace qova::cli::testing {
namespace {

using qova::testing::Canned;

// A status reply in the daemon's own form: empty keys left out.
const std::string kStatus = R"({
  "running": true, "profile": "prod", "waf": "",
  "components": [
    {"name": "nginx", "installed": true, "version": "1.22.1", "state": "running", "pid": 4242, "uptime": "1m30s"},
    {"name": "apache", "installed": true, "state": "stopped"},
    {"name": "postgres", "installed": false, "state": "failed", "error": "exit status 1"},
    {"name": "redis", "installed": true, "version": "system", "state": "running", "pid": 77, "uptime": "5s",
     "package_version": "5:7.0.15-1~deb12u1"}],
  "php_versions": [
    {"version": "8.2", "channels": ["latest", "lts"], "installed": true, "running": true},
    {"version": "8.1", "installed": false, "running": true},
    {"version": "system", "installed": true, "running": false, "package_version": "8.2.29-1~deb12u1"}],
  "tools": [
    {"name": "adminer", "title": "Adminer", "kind": "php-file", "installed": true, "enabled": true, "path": "/adminer/"},
    {"name": "cli", "title": "CLI", "kind": "binary", "installed": true, "enabled": true},
    {"name": "off", "title": "Off", "kind": "php-file", "installed": false, "enabled": false, "path": "/off/"}],
  "sites": [
    {"name": "blog", "domains": ["blog.local", "www.blog.local"], "engine": "hybrid", "tls": "off", "enabled": true},
    {"name": "a-very-long-site-name", "domains": [], "engine": "lean", "db_engine": "postgres", "tls": "acme", "enabled": false}],
  "panel": {"listen": "127.0.0.1:9444", "tls": false}})";

// What kStatus must print as. INSTALLED shows the version when there is one, stays blank for an
// installed component without one, and says "no" when it is not installed. A missing pid prints as
// blanks, not 0, and the padding remains, so the "stopped" and "failed" rows end in spaces. A
// tool's path follows its name directly, giving "adminer/adminer/"; the disabled tool is left out,
// while the disabled site is still counted and listed. Site names are padded to 16 characters and
// longer ones shift the rest of the row.
const std::string kStatusText =
    "Dezuv: running   Profile: prod   WAF: off\n"
    "\n"
    "COMPONENT  INSTALLED      STATE     PID      UPTIME\n"
    "nginx      1.22.1         running   4242     1m30s\n"
    "apache                    stopped            \n"
    "postgres   no             failed             \n"
    "    \u2514\u2500 error: exit status 1\n"
    "redis      system         running   77       5s\n"
    "\n"
    "PHP versions:\n"
    "  8.2 [latest,lts] installed running\n"
    "  8.1 running\n"
    "  system installed\n"
    "\n"
    "Tools enabled: adminer/adminer/, cli\n"
    "\n"
    "Sites: 2\n"
    "  blog             hybrid  [blog.local www.blog.local]\n"
    "  a-very-long-site-name lean    []\n";

// The empty "waf" of the reply is shown as "off". The package_version keys and the sites'
// db_engine and tls are in the reply but have no place in this text.
TEST_F(ClientCommand, StatusText) {
  daemon_.on("GET", "/api/status", {200, kStatus});
  auto r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kStatusText);
  EXPECT_EQ(r.err, "");
  auto req = daemon_.only();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("authorization"), "Bearer " + kToken);  // trailing line break trimmed
}

// Lists may arrive as null or as empty arrays, and both must read as no entries. The PHP and tools
// sections then vanish with their headings, while the component header and the site count stay. An
// empty profile prints as nothing, unlike an empty "waf".
TEST_F(ClientCommand, StatusTextOfAnEmptyStack) {
  daemon_.on(
      "GET", "/api/status",
      {200,
       R"({"running":false,"profile":"","waf":"block","components":null,"php_versions":null,"tools":[],"sites":[],"panel":{"listen":"x","tls":false}})"});
  auto r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Dezuv: stopped   Profile:    WAF: block\n\nCOMPONENT  INSTALLED      STATE     PID      UPTIME\n\nSites: 0\n");
}

TEST_F(ClientCommand, StatusJsonIsTheClientForm) {
  daemon_.on("GET", "/api/status", {200, R"({"running":true,"profile":"dev","waf":"off",
    "components":[{"name":"nginx","installed":true,"state":"stopped"}],
    "php_versions":[{"version":"8.2","installed":true,"running":false}],
    "tools":[{"name":"x","title":"X <&>","kind":"binary","installed":false,"enabled":false}],
    "sites":[{"name":"blog","domains":["blog.local"],"engine":"hybrid","tls":"off","enabled":true}],
    "panel":{"listen":"127.0.0.1:9444","tls":false}})"});
  auto r = run({"status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Compared as text, so the key order, the two-space indent and the final line break are all
  // fixed.
  EXPECT_EQ(r.out, R"({
  "running": true,
  "profile": "dev",
  "waf": "off",
  "components": [
    {
      "name": "nginx",
      "installed": true,
      "version": "",
      "state": "stopped",
      "pid": 0,
      "uptime": "",
      "error": ""
    }
  ],
  "php_versions": [
    {
      "version": "8.2",
      "channels": null,
      "installed": true,
      "running": false
    }
  ],
  "tools": [
    {
      "name": "x",
      "title": "X \u003c\u0026\u003e",
      "kind": "binary",
      "installed": false,
      "enabled": false,
      "path": ""
    }
  ],
  "sites": [
    {
      "name": "blog",
      "domains": [
        "blog.local"
      ],
      "engine": "hybrid",
      "tls": "off",
      "enabled": true
    }
  ],
  "panel": {
    "listen": "127.0.0.1:9444",
    "tls": false
  }
}
)");
}

// A successful start is followed by a second request for the status, printed just as the status
// command prints it. The body of the first reply is not shown.
TEST_F(ClientCommand, UpPrintsTheStatusAfterTheStart) {
  daemon_.on("POST", "/api/dezuv/up", {200, R"({"status":"ok"})"});
  daemon_.on("GET", "/api/status", {200, kStatus});
  auto r = run({"up"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Bringing the stack up (first run may download components)\u2026\n\n" + kStatusText);
  auto all = daemon_.requests();
  // The size must hold before the two entries are indexed. Their order matters too: a status
  // fetched before the start would describe the old state.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].target, "/api/dezuv/up");
  EXPECT_EQ(all[1].target, "/api/status");
}

// The first line is written before the request, so it remains when the start fails. The blank line
// after it belongs to the status part and is missing here, and no status reply is registered
// because none should be asked for.
TEST_F(ClientCommand, UpFailureAfterTheFirstLine) {
  daemon_.on("POST", "/api/dezuv/up", {500, R"({"error":"nginx -t failed"})"});
  auto r = run({"up"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Bringing the stack up (first run may download components)\u2026\n");
  EXPECT_EQ(r.err, "error: nginx -t failed\n");
}

// Each row gives the arguments, the one request expected, the canned reply and the resulting
// output. Success messages are fixed text, as the "{}" replies show; on an error standard output
// stays empty. Without an argument, profile reads the value from the status; with one, it posts
// it, and an unknown name such as "staging" is left for the daemon to refuse.
TEST_F(ClientCommand, SimpleActions) {
  struct Case {
    std::vector<std::string> args;
    std::string method, target, body;
    Canned reply;
    int code;
    std::string out, err;
  } cases[] = {
      {{"down"}, "POST", "/api/dezuv/down", "", {200, "{}"}, 0, "Dezuv stopped.\n", ""},
      {{"reload"}, "POST", "/api/dezuv/reload", "", {200, "{}"}, 0, "Dezuv reloaded.\n", ""},
      {{"reload"},
       "POST",
       "/api/dezuv/reload",
       "",
       {500, R"({"error":"dezuv is not running"})"},
       1,
       "",
       "error: dezuv is not running\n"},
      {{"profile"}, "GET", "/api/status", "", {200, R"({"profile":""})"}, 0, "Profile: \n", ""},
      {{"profile"}, "GET", "/api/status", "", {200, R"({"profile":"dev"})"}, 0, "Profile: dev\n", ""},
      {{"profile", "prod"},
       "POST",
       "/api/profile",
       R"({"profile":"prod"})",
       {200, "{}"},
       0,
       "Profile set to \"prod\".\n",
       ""},
      {{"profile", "staging"},
       "POST",
       "/api/profile",
       R"({"profile":"staging"})",
       {400, R"x({"error":"invalid profile \"staging\" (want dev|prod)"})x"},
       1,
       "",
       "error: invalid profile \"staging\" (want dev|prod)\n"},
  };
  for (const auto& c : cases) {
    // A fresh daemon for each row, because rows share a target but need different replies: reload
    // succeeds once and fails once. It also keeps requests of earlier rows out of the check for a
    // single request.
    qova::testing::FakeDaemon d;
    // Points the command at this row's daemon instead of the fixture's, so it has to come before
    // the run.
    writeListen(fmt::format("127.0.0.1:{}", d.port()));
    d.on(c.method, c.target, c.reply);
    auto r = run(c.args);
    // Names the row in any failure below. The second argument is read only when there is one.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    auto req = d.only();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, c.body);
  }
}

// The limit is checked before the daemon is contacted, so neither of the two profiles is applied.
TEST_F(ClientCommand, ProfileTakesAtMostOneArgument) {
  auto r = run({"profile", "dev", "prod"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: accepts at most 1 arg(s), received 2\n");
  EXPECT_TRUE(daemon_.requests().empty());
}

// The host line comes from "resources" and everything else from "recommendation". The minimum and
// maximum spare servers, 3 and 8, share one line, and the MB units are added by the command
// because the reply holds bare numbers.
TEST_F(ClientCommand, TuneText) {
  daemon_.on("GET", "/api/tune", {200, R"({"recommendation":{"profile":"dev","nginx_worker_processes":4,
    "nginx_worker_connections":1024,"php_pm_max_children":20,"php_pm_start_servers":5,"php_pm_min_spare_servers":3,
    "php_pm_max_spare_servers":8,"pg_shared_buffers_mb":512,"pg_effective_cache_size_mb":1536,"pg_work_mem_mb":8,
    "pg_max_connections":100},"resources":{"cpus":4,"total_ram_mb":8192}})"});
  auto r = run({"tune"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Host:    4 CPU, 8192 MB RAM\n"
            "Profile: dev\n"
            "\n"
            "nginx:\n"
            "  worker_processes    4\n"
            "  worker_connections  1024\n"
            "php-fpm (per version):\n"
            "  pm.max_children     20\n"
            "  pm.start_servers    5\n"
            "  pm.min/max_spare    3 / 8\n"
            "postgresql:\n"
            "  shared_buffers      512 MB\n"
            "  effective_cache     1536 MB\n"
            "  work_mem            8 MB\n"
            "  max_connections     100\n");
}

// The address is replaced by a port that was just found free, so nothing should be listening
// there. The up command is not in the list because it prints its first line before connecting, and
// standard output would not be empty.
TEST_F(ClientCommand, UnreachableDaemon) {
  writeListen(fmt::format("127.0.0.1:{}", qova::testing::freePort()));
  // The first element spells out its type because the type of the list cannot be deduced from
  // nested braces alone; the others convert to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"status", "--json"}, {"down"}, {"tune"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reason that follows the colon is not compared.
    EXPECT_EQ(r.err.rfind("error: cannot reach QOVA daemon (is `qova serve` running?): ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace qova::cli::testing
