// The log commands against the real daemon and servers: a request through
// nginx, Apache and php-fpm traced by its id, PHP's error found by level,
// the log files truncated and rotated under the daemon's indexer, and a
// restart of the daemon that indexes no line twice. Also the audit log and
// the panel accounts through the commands.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "capture.h"
#include "daemon_fixture.h"

namespace qova::cli::testing {
namespace {

namespace fs = std::filesystem;

std::string loopback() { return fmt::format("127.0.0.1:{}", qova::testing::freePort()); }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : split(text, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

class LogsReal : public ::testing::Test {
 protected:
  std::string get(const std::string& path) {
    return qova::testing::shell("curl -s -H 'Host: demo.test' 'http://" + http + path + "'");
  }
  // Readiness wait for the indexer's next ticks (every 2 seconds): the
  // command's output once it holds `count` lines.
  std::vector<std::string> waitLines(std::vector<std::string> args, size_t count) {
    std::vector<std::string> got;
    for (int i = 0; i < 150; ++i) {
      auto r = d_.run(args);
      EXPECT_EQ(r.code, 0) << r.err;
      got = linesOf(r.out);
      if (got.size() >= count && got[0].front() != '(') return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return got;
  }
  fs::path log(const std::string& name) { return fs::path(d_.paths.Log) / name; }

  Daemon d_;
  std::string http;  // the web stack's HTTP listener
};

TEST_F(LogsReal, TraceSearchTruncationRotationAndRestart) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "apache2", "php-fpm8.2", "curl");
  config::Config cfg = d_.stackConfig();
  http = cfg.Server.Listen;
  cfg.Server.ToolsListen = loopback();
  ASSERT_NO_FATAL_FAILURE(d_.serve(cfg));

  auto root = d_.home / "demo";
  qova::testing::writeText(root / "index.php", "<?php echo $_SERVER['HTTP_X_REQUEST_ID'] ?? 'none';\n");
  qova::testing::writeText(root / "boom.php", "<?php qova_no_such_function();\n");
  auto r = d_.run({"site", "add", "demo", "--domain", "demo.test", "--root", root.string(), "--engine", "hybrid"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = d_.run({"up"});
  ASSERT_EQ(r.code, 0) << r.err << d_.output();

  const std::string id = get("/index.php");
  ASSERT_EQ(id.size(), 32u) << id;
  (void)get("/boom.php");

  // The request's nginx and Apache access lines, the time stamp whole.
  auto trace = waitLines({"logs", "trace", id}, 2);
  ASSERT_EQ(trace.size(), 2u) << join(trace, "\n");
  std::vector<std::string> components;
  for (const auto& line : trace) {
    EXPECT_NE(line.find(" access 200 req=" + id.substr(0, 12) + "  /index.php"), std::string::npos) << line;
    components.push_back(line.substr(line.find(' ') + 1, 7));
  }
  std::sort(components.begin(), components.end());
  EXPECT_EQ(components, (std::vector<std::string>{"apache ", "nginx  "}));
  // The daemon's timeline is oldest first: ids ascend. Which layer's line
  // was indexed first depends on the indexer's tick, so only the ids count.
  auto timeline = d_.client().Get("/api/logs/request/" + id, d_.auth());
  ASSERT_TRUE(timeline);
  ASSERT_EQ(timeline->status, 200) << timeline->body;
  auto entries = nlohmann::json::parse(timeline->body, nullptr, false)["entries"];
  ASSERT_TRUE(entries.is_array()) << timeline->body;
  ASSERT_EQ(entries.size(), 2u) << timeline->body;
  EXPECT_LT(entries[0]["id"].get<int64_t>(), entries[1]["id"].get<int64_t>()) << timeline->body;

  auto errors = waitLines({"logs", "search", "--level", "error", "--component", "php"}, 1);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("qova_no_such_function"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(" php     error "), std::string::npos) << errors[0];

  auto boom = waitLines({"logs", "search", "--q", "boom.php", "--component", "nginx"}, 1);
  ASSERT_EQ(boom.size(), 1u) << join(boom, "\n");
  EXPECT_NE(boom[0].find(" nginx   access "), std::string::npos) << boom[0];
  EXPECT_NE(boom[0].find("  /boom.php"), std::string::npos) << boom[0];

  // The id as the search prints it (12 characters after "req=") traces the
  // request; fewer than 8 characters are refused.
  const size_t req = boom[0].find("req=");
  ASSERT_NE(req, std::string::npos) << boom[0];
  const std::string printed = boom[0].substr(req + 4, 12);
  auto byPrefix = waitLines({"logs", "trace", printed}, 1);
  ASSERT_FALSE(byPrefix.empty());
  for (const auto& line : byPrefix) EXPECT_NE(line.find("req=" + printed + "  /boom.php"), std::string::npos) << line;
  r = d_.run({"logs", "trace", printed.substr(0, 7)});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("at least 8 characters"), std::string::npos) << r.err;

  // nginx hands the client the id it logs.
  const std::string headers =
      qova::testing::shell("curl -s -o /dev/null -D - -H 'Host: demo.test' 'http://" + http + "/index.php?via=header'");
  const size_t h = toLower(headers).find("x-request-id: ");
  ASSERT_NE(h, std::string::npos) << headers;
  const std::string headerID(trimSpace(headers.substr(h + 14, 33)));
  ASSERT_EQ(headerID.size(), 32u) << headers;
  auto byHeader = waitLines({"logs", "trace", headerID.substr(0, 8)}, 2);
  ASSERT_EQ(byHeader.size(), 2u) << join(byHeader, "\n");
  EXPECT_NE(byHeader[0].find("/index.php?via=header"), std::string::npos) << byHeader[0];

  // Truncation: nginx appends at the new end, the indexer starts over.
  fs::resize_file(log("nginx-access.log"), 0);
  ASSERT_FALSE(get("/index.php?after=truncation").empty());
  auto truncated = waitLines({"logs", "search", "--q", "after=truncation", "--component", "nginx"}, 1);
  EXPECT_EQ(truncated.size(), 1u) << join(truncated, "\n");

  // Rotation: the file renamed away, a reload makes nginx open a new one.
  // Workers of the old generation may still write a request or two into the
  // renamed file, so requests go on until one lands in the new file.
  fs::rename(log("nginx-access.log"), log("nginx-access.log.1"));
  r = d_.run({"reload"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string marker;
  size_t sent = 0;
  for (int i = 0; i < 100 && marker.empty(); ++i, ++sent) {
    const std::string uri = fmt::format("/index.php?after=rotation-{}-end", i);
    ASSERT_FALSE(get(uri).empty());
    for (int j = 0; j < 20 && marker.empty(); ++j) {
      if (fs::exists(log("nginx-access.log")) &&
          qova::testing::readText(log("nginx-access.log")).find(uri) != std::string::npos) {
        marker = uri;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_FALSE(marker.empty()) << "nginx never wrote into the new file";
  auto rotated = waitLines({"logs", "search", "--q", marker, "--component", "nginx"}, 1);
  ASSERT_EQ(rotated.size(), 1u) << join(rotated, "\n");
  EXPECT_NE(rotated[0].find("  " + marker + "  upstream_status=200"), std::string::npos) << rotated[0];
  // Those written into the renamed file are indexed as well.
  auto allRotated = waitLines({"logs", "search", "--q", "after=rotation-", "--component", "nginx"}, sent);
  EXPECT_EQ(allRotated.size(), sent) << join(allRotated, "\n");

  // A restart of the daemon reads on from where it stopped.
  auto before = d_.run({"logs", "search", "--q", "/index.php", "--limit", "1000"});
  ASSERT_EQ(before.code, 0) << before.err;
  std::set<std::string> seen;
  for (const auto& line : linesOf(before.out)) {
    // "<ts> <component> access 200 req=<id>  <uri>": one line per layer and request.
    std::string key = line.substr(line.find(' ') + 1, line.find("  /") - line.find(' ') - 1);
    EXPECT_TRUE(seen.insert(key).second) << "indexed twice: " << line;
  }
  d_.signal(SIGINT);
  ASSERT_EQ(d_.waitExit(std::chrono::seconds(60)), 0) << d_.output();
  d_.start();
  ASSERT_TRUE(d_.waitHealth()) << d_.output();
  // A line appended after the restart shows that the indexer has run again.
  {
    std::ofstream php(log("php-error.log"), std::ios::app);
    php << "[17-Dec-2026 09:00:00 UTC] PHP Warning:  restart marker in /x.php on line 1\n";
  }
  auto indexed = waitLines({"logs", "search", "--q", "restart marker"}, 1);
  ASSERT_EQ(indexed.size(), 1u) << join(indexed, "\n");
  auto after = d_.run({"logs", "search", "--q", "/index.php", "--limit", "1000"});
  EXPECT_EQ(after.out, before.out);

  // The audit log holds the site's addition; panel accounts through the token.
  r = d_.run({"audit", "--limit", "1000"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" api      site.add               demo\n"), std::string::npos) << r.out;
  r = d_.run({"auth", "status"});
  EXPECT_EQ(r.out, "setup required: true\nauthenticated:  true (local)\n") << r.err;
  r = d_.run({"auth", "reset", "--user", "ops", "--password", "battery staple"});
  EXPECT_EQ(r.out, "Set password for panel user \"ops\".\n") << r.err;
  r = d_.run({"auth", "setup", "--user", "admin", "--password", "battery staple"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: already set up\n");
  r = d_.run({"auth", "status"});
  EXPECT_EQ(r.out, "setup required: false\nauthenticated:  true (local)\n") << r.err;
}

// The raw-log routes of the running daemon: the list, a file's tail, and a
// link planted in the log folder that is not followed.
TEST_F(LogsReal, RawLogRoutesOfTheDaemon) {
  QOVA_REQUIRE_ROOT();
  ASSERT_NO_FATAL_FAILURE(d_.serve(d_.config()));
  auto c = d_.client();
  for (const char* target : {"/api/logs/search", "/api/logs/request/0123456789abcdef", "/api/audit"}) {
    auto res = c.Get(target, d_.auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    if (std::string(target) != "/api/audit") {
      EXPECT_EQ(res->body, "{\n  \"entries\": null\n}\n") << target;
    }
  }
  qova::testing::writeText(log("worker.out.log"), "a\nb\nc\n");
  fs::create_symlink("/etc/shadow", log("planted.log"));
  auto list = c.Get("/api/logs", d_.auth());
  ASSERT_TRUE(list);
  EXPECT_NE(list->body.find("\"worker.out.log\""), std::string::npos) << list->body;
  auto tail = c.Get("/api/logs/worker.out.log?lines=2", d_.auth());
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 200);
  EXPECT_EQ(tail->body, "b\nc\n");
  auto planted = c.Get("/api/logs/planted.log", d_.auth());
  ASSERT_TRUE(planted);
  EXPECT_EQ(planted->status, 200);
  EXPECT_TRUE(planted->body.starts_with("log not available: ")) << planted->body;
  EXPECT_EQ(planted->body.find("root:"), std::string::npos);
  EXPECT_EQ(c.Get("/api/logs/worker.out.log")->status, 401);
}

// The documented recovery from a sign-in lock-out: `qova auth reset` on the
// machine lifts the lock on the user and on the loopback address, so the
// new password works at once.
TEST(AuthResetReal, LiftsTheSignInLockOut) {
  Daemon d;
  d.serve(d.config());
  auto r = d.run({"auth", "reset", "--user", "ops", "--password", "battery staple"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto c = d.client();
  auto login = [&](const std::string& user, const std::string& password) {
    nlohmann::json body = {{"username", user}, {"password", password}};
    auto res = c.Post("/api/auth/login", body.dump(), "application/json");
    return res ? res->status : -1;
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("ops", "wrong password " + std::to_string(i)), 401);
  EXPECT_EQ(login("ops", "battery staple"), 429);
  EXPECT_EQ(login("someone", "whatever password"), 429);  // the address is locked too

  r = d.run({"auth", "reset", "--user", "ops", "--password", "correct horse"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(login("ops", "correct horse"), 200);
}

}  // namespace
}  // namespace qova::cli::testing
