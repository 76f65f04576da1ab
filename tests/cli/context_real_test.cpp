// context against the real daemon: its keys in order with both database
// engines, Redis and a worker configured, no secret in the document (the
// token and the superuser passwords the daemon generated), a hostile worker
// command escaped; then a wrong token and a stopped daemon.
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture.h"
#include "daemon_fixture.h"

namespace qova::cli::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The full order with every optional section present; expectOrdered() accepts a document that
// leaves some of them out.
const std::vector<std::string> kOrder = {"version",  "os",        "arch",      "home",           "config_file",
                                         "log_dir",  "data_dir",  "panel_url", "api_token_path", "daemon_reachable",
                                         "running",  "profile",   "waf",       "components",     "sites",
                                         "database", "databases", "redis",     "workers",        "cron",
                                         "fleet",    "hints"};

std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The keys appear in the document's order, each at most once.
void expectOrdered(const std::vector<std::string>& keys) {
  // `next` is the index after the last match, so each search starts behind it. After "running" at
  // 10 it is 11; "redis" at 17 moves it to 18, and a second "redis" is then not found.
  size_t next = 0;
  for (const auto& k : keys) {
    auto it = std::find(kOrder.begin() + static_cast<std::ptrdiff_t>(next), kOrder.end(), k);
    // Must be fatal: going on with the end iterator would put `next` past the end of kOrder and
    // make the following search invalid.
    ASSERT_NE(it, kOrder.end()) << k << " is unknown or out of order";
    next = static_cast<size_t>(it - kOrder.begin()) + 1;
  }
}

// Starts a daemon with two database engines, Redis and one worker configured; context() then
// checks each document for secrets and key order before the test looks at its values.
class ContextReal : public ::testing::Test {
 protected:
  void SetUp() override {
    QOVA_REQUIRE_ROOT();
    QOVA_REQUIRE_PROGRAMS("/usr/lib/postgresql/15/bin/postgres", "/usr/sbin/mariadbd", "redis-server");
    // PostgreSQL refuses to run as root, so another account has to be able to pass through the
    // home folder.
    fs::permissions(d_.home.path(), fs::perms(0755));
    config::Config cfg = d_.config();
    // Free ports keep the test away from database and Redis servers already running on the
    // machine.
    pgPort_ = qova::testing::freePort();
    cfg.Server.PostgresPort = pgPort_;
    cfg.Server.MariaDBPort = qova::testing::freePort();
    cfg.Server.RedisPort = qova::testing::freePort();
    cfg.Database.Enabled = true;
    cfg.Database.Engine = "mariadb";
    cfg.Database.Engines = {"postgres", "mariadb"};
    cfg.Redis.Enabled = true;
    config::Worker w;
    w.Name = "hostile";
    w.Command = {"<x>", "&", "y"};
    w.Enabled = true;
    cfg.Workers = {w};
    // A fatal failure inside serve() only leaves serve(); the wrapper also ends SetUp().
    ASSERT_NO_FATAL_FAILURE(d_.serve(cfg));
  }

  // `qova --home H context`: succeeds with a JSON document free of secrets.
  Json context() {
    auto r = d_.run({"context"});
    EXPECT_EQ(r.code, 0) << r.err;
    out = r.out;
    for (const fs::path& secret : {fs::path(d_.paths.Data) / "api-token", fs::path(d_.paths.Data) / "pg/superuser.pwd",
                                   fs::path(d_.paths.Data) / "mariadb/root.pwd"}) {
      // The newline at the end of a file must go, or the value would never match the JSON text. An
      // unreadable file gives an empty value, which is skipped because find("") matches any text.
      std::string value(trimSpace(readFile(secret).value_or("")));
      if (!value.empty()) {
        EXPECT_EQ(out.find(value), std::string::npos) << secret << " leaked into:\n" << out;
      }
    }
    // Parsing without exceptions returns a discarded value, so a bad document is reported together
    // with its text.
    Json j = Json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    expectOrdered(keysOf(j));
    return j;
  }

  Daemon d_;
  int pgPort_ = 0;
  std::string out;
};

// One daemon serves all three states in turn, so the stop has to come last.
TEST_F(ContextReal, RunningThenRefusedThenStopped) {
  Json j = context();
  EXPECT_EQ(j["daemon_reachable"], true) << out;
  // The daemon answers, but the stack was not brought up, so the two flags differ.
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["panel_url"], fmt::format("http://127.0.0.1:{}", d_.port));
  EXPECT_EQ(j["home"], d_.home.path().string());
  ASSERT_EQ(j["databases"].size(), 2u) << out;
  EXPECT_EQ(j["databases"][0]["engine"], "postgres");
  EXPECT_EQ(j["databases"][0]["port"], pgPort_);
  EXPECT_EQ(j["databases"][1]["engine"], "mariadb");
  EXPECT_EQ(j["database"], j["databases"][1]);
  for (const auto& db : j["databases"]) {
    EXPECT_EQ(keysOf(db), (std::vector<std::string>{"enabled", "engine", "host", "port", "password_path"}));
    // The path stands in for the password, so it must lead to a file that exists.
    EXPECT_TRUE(fs::is_regular_file(db["password_path"].get<std::string>())) << db;
  }
  EXPECT_EQ(j["redis"]["enabled"], true);
  ASSERT_EQ(j["workers"].size(), 1u);
  EXPECT_EQ(j["workers"][0]["command"].dump(), R"(["<x>","&","y"])");
  EXPECT_NE(out.find(R"("\u003cx\u003e")"), std::string::npos) << out;
  EXPECT_EQ(out.find("<x>"), std::string::npos);
  EXPECT_FALSE(j.contains("cron"));
  ASSERT_TRUE(j.contains("fleet")) << out;
  EXPECT_EQ(keysOf(j["fleet"]).front(), "role");
  EXPECT_EQ(j["hints"].size(), 2u);

  // A token the daemon does not know: it answered, so the hint says so.
  fs::path token = fs::path(d_.paths.Data) / "api-token";
  std::string good = readFile(token).value_or("");
  qova::testing::writeText(token, std::string(64, 'f') + "\n");
  j = context();
  // The right token is put back straight after the call, before any check can end the test.
  qova::testing::writeText(token, good);
  // A refused token also counts as not reachable; only the hint tells it from a stopped daemon.
  EXPECT_EQ(j["daemon_reachable"], false);
  ASSERT_EQ(j["hints"].size(), 3u);
  EXPECT_TRUE(j["hints"][2].get<std::string>().starts_with("daemon answered but refused the API token")) << out;
  EXPECT_FALSE(j.contains("database"));

  d_.signal(SIGTERM);
  // Fatal, because a daemon still running would answer the next call and make the checks for the
  // stopped state meaningless.
  ASSERT_EQ(d_.waitExit(std::chrono::seconds(60)), 0) << d_.output();
  j = context();
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"version", "os", "arch", "home", "config_file", "log_dir", "data_dir",
                                      "panel_url", "api_token_path", "daemon_reachable", "running", "hints"}));
  ASSERT_EQ(j["hints"].size(), 3u);
  EXPECT_TRUE(j["hints"][2].get<std::string>().starts_with("daemon unreachable")) << out;
}

}  // namespace
}  // namespace qova::cli::testing
