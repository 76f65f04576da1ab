// `qova serve` driving the real stack (nginx and php-fpm): a site added over
// the API restarts a running stack, and SIGTERM leaves no server behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon_fixture.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace qova::cli {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;

int nginxPid(httplib::Client& c, const httplib::Headers& auth) {
  auto res = c.Get("/api/status", auth);
  if (!res || res->status != 200) return -1;
  auto j = nlohmann::json::parse(res->body);
  for (const auto& comp : j["components"]) {
    if (comp["name"] == "nginx") return comp.value("pid", 0);
  }
  return 0;
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Writes the daemon's configuration: the web stack on free ports serving the
// lean site "one" (one.local).
config::Config siteOneConfig(Daemon& d) {
  config::Config cfg = d.stackConfig();
  config::Site one;
  one.Name = "one";
  one.Domains = {"one.local"};
  one.Root = (d.home / "www" / "one").string();
  one.Engine = config::kEngineLean;
  one.TLS.Mode = config::kTlsOff;
  one.Enabled = true;
  cfg.Sites.push_back(one);
  qova::testing::writeText(d.home / "www" / "one" / "index.php", "<?php echo 'one';");
  d.writeConfig(cfg);
  return cfg;
}

// Starts the daemon and, through its API, the stack.
void startStack(Daemon& d) {
  d.start();
  ASSERT_TRUE(d.waitHealth()) << d.output();
  auto c = d.client();
  auto up = c.Post("/api/dezuv/up", d.auth(), "", "application/json");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body << d.output();
}

TEST(Stack, AddingASiteRestartsTheRunningStackAndSIGTERMStopsIt) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2");
  Daemon d;
  siteOneConfig(d);
  ASSERT_NO_FATAL_FAILURE(startStack(d));
  auto c = d.client();
  int before = nginxPid(c, d.auth());
  ASSERT_TRUE(alive(before));

  auto added = c.Post("/api/sites", d.auth(), R"({"name": "two", "engine": "lean"})", "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 201) << added->body;
  int after = nginxPid(c, d.auth());
  EXPECT_TRUE(alive(after)) << d.output();
  EXPECT_NE(after, before) << "the stack was stopped and started with the new site";
  EXPECT_EQ(config::Load(d.paths.ConfigFile())->Sites.size(), 2u);

  // The new site is served.
  httplib::Client web("127.0.0.1", d.httpPort);
  auto page = web.Get("/", {{"Host", "two.local"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(20)), 0) << d.output();
  EXPECT_FALSE(alive(after)) << "nginx outlived the daemon";
  EXPECT_NE(d.output().find("shutting down: stopping managed stack"), std::string::npos);
}

// Alive and not a zombie: an orphan killed under a PID 1 that does not reap
// stays a zombie, which holds no port.
bool live(int pid) { return platform::processStartTime(pid).has_value(); }

TEST(Stack, ServersOfADaemonKilledHardAreStoppedByTheNextServe) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2", "curl");
  Daemon d;
  const config::Config cfg = siteOneConfig(d);
  ASSERT_NO_FATAL_FAILURE(startStack(d));
  auto c = d.client();
  const int oldNginx = nginxPid(c, d.auth());
  ASSERT_TRUE(live(oldNginx));

  // The daemon dies without a chance to stop anything.
  d.signal(SIGKILL);
  ASSERT_NE(d.waitExit(std::chrono::seconds(20)), -2);
  ASSERT_TRUE(live(oldNginx)) << "nginx outlives a daemon killed hard";

  d.start();
  ASSERT_TRUE(d.waitHealth()) << d.output();
  EXPECT_FALSE(live(oldNginx)) << "the new daemon stopped the old servers before serving";
  EXPECT_NE(d.output().find("stopping a server left running by an earlier daemon"), std::string::npos) << d.output();
  EXPECT_FALSE(platform::dialTcp(cfg.Server.Listen, std::chrono::milliseconds(500)));

  // And the stack starts again on its ports.
  auto c2 = d.client();
  auto again = c2.Post("/api/dezuv/up", d.auth(), "", "application/json");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body << d.output();
  EXPECT_EQ(
      qova::testing::shell(fmt::format("curl -s --max-time 10 -H 'Host: one.local' http://127.0.0.1:{}/", d.httpPort)),
      "one");
  auto down = c2.Post("/api/dezuv/down", d.auth(), "", "application/json");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200) << down->body;
  EXPECT_FALSE(platform::dialTcp(cfg.Server.Listen, std::chrono::milliseconds(500)));
}

TEST(Stack, ASecondServeOnTheSameHomeFailsAndChangesNothing) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2", "curl");
  Daemon d;
  siteOneConfig(d);
  ASSERT_NO_FATAL_FAILURE(startStack(d));
  auto c = d.client();
  const int nginx = nginxPid(c, d.auth());
  ASSERT_TRUE(live(nginx));
  const std::string configBefore = readFile(d.paths.ConfigFile()).value_or("");
  ASSERT_FALSE(config::Load(d.paths.ConfigFile())->Telemetry.Prompted);

  // With or without a flag that would change the configuration, the second
  // serve is refused before anything of the home changes.
  for (const auto& flags : std::vector<std::vector<std::string>>{{}, {"--telemetry", "on"}}) {
    std::vector<std::string> args = {"serve", "--home", d.home.path().string()};
    args.insert(args.end(), flags.begin(), flags.end());
    SCOPED_TRACE(flags.empty() ? "no flags" : flags.front() + " " + flags.back());
    auto second = platform::run(Context::background().withTimeout(std::chrono::minutes(1)),
                                platform::Command{.program = d.program.string(), .args = args, .capture = true});
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->status.success());
    EXPECT_NE(second->output.find(fmt::format("another qova daemon (pid {}) is running on this home", d.proc.pid())),
              std::string::npos)
        << second->output;

    // Nothing of the running stack was touched.
    EXPECT_TRUE(live(nginx));
    EXPECT_EQ(nginxPid(c, d.auth()), nginx);
    EXPECT_EQ(qova::testing::shell(
                  fmt::format("curl -s --max-time 10 -H 'Host: one.local' http://127.0.0.1:{}/", d.httpPort)),
              "one");
    EXPECT_EQ(readFile(d.paths.ConfigFile()).value_or(""), configBefore);
    EXPECT_EQ(d.output().find("stopping a server left running"), std::string::npos) << d.output();
  }
  // The running daemon still reports nothing.
  auto telemetry = c.Get("/api/telemetry", d.auth());
  ASSERT_TRUE(telemetry);
  EXPECT_FALSE(nlohmann::json::parse(telemetry->body).value("enabled", true)) << telemetry->body;

  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(20)), 0) << d.output();
}

}  // namespace
}  // namespace qova::cli
