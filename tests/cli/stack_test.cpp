// `qova serve` driving the real stack (nginx and php-fpm): a site added over
// the API restarts a running stack, SIGTERM leaves no server behind, a
// daemon killed hard at a bad moment leaves nothing the next one cannot
// start again, and a reload says which servers stay down.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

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

// What the lean site "one" answers on the stack's HTTP port.
std::string pageOfOne(const Daemon& d) {
  return qova::testing::shell(
      fmt::format("curl -s --max-time 10 -H 'Host: one.local' http://127.0.0.1:{}/", d.httpPort));
}

// Starts the stack of a running daemon through its API, checks that site
// "one" answers, then stops it: afterwards nothing listens on the sites'
// port, so no server outlived the stop.
void upServesOneThenDown(Daemon& d, const config::Config& cfg) {
  auto c = d.client();
  auto up = c.Post("/api/dezuv/up", d.auth(), "", "application/json");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body << d.output();
  EXPECT_EQ(pageOfOne(d), "one");
  auto down = c.Post("/api/dezuv/down", d.auth(), "", "application/json");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200) << down->body;
  EXPECT_FALSE(platform::dialTcp(cfg.Server.Listen, std::chrono::milliseconds(500))) << "a server outlived the stop";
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
  ASSERT_NO_FATAL_FAILURE(upServesOneThenDown(d, cfg));
}

// Ends whatever a failed case left running: every process whose command
// line names the test's home (the servers a daemon started there), each
// with its process group.
void endProcessesOf(const fs::path& home) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(home.string()) == std::string::npos) continue;
    ::kill(::getpgid(pid) == pid ? -pid : pid, SIGKILL);
  }
}

// The stack's own status rows, by name: (state, pid).
std::map<std::string, std::pair<std::string, int>> components(httplib::Client& c, const httplib::Headers& auth) {
  std::map<std::string, std::pair<std::string, int>> out;
  auto res = c.Get("/api/status", auth);
  if (!res || res->status != 200) return out;
  const auto j = nlohmann::json::parse(res->body);
  for (const auto& comp : j["components"]) {
    out[comp.value("name", "")] = {comp.value("state", ""), comp.value("pid", 0)};
  }
  return out;
}

// Starts the daemon set to stop at `point`, sends it `POST target` from a
// thread of its own and kills it hard once it stops there (or `limit` has
// passed): the daemon dies in the middle of that request.
void killMidRequest(Daemon& d, const std::string& point, const std::string& target, const std::string& body,
                    std::chrono::seconds limit) {
  d.pauseAt({point});
  d.start();
  ASSERT_TRUE(d.waitHealth()) << d.output();
  std::thread request([&d, &target, &body] {
    auto c = d.client();
    (void)c.Post(target, d.auth(), body, "application/json");
  });
  const bool paused = d.waitPaused(point, limit);
  d.signal(SIGKILL);
  ASSERT_NE(d.waitExit(std::chrono::seconds(20)), -2);
  request.join();
  ASSERT_TRUE(paused) << d.output();
}

// The daemon dies by SIGKILL right after a server of the stack has started
// and before the start of that server returned: the next daemon still
// stops that server, so its `up` finds the ports free and serves.
TEST(Stack, ADaemonKilledJustAfterStartingAServerLeavesNoServerBehind) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2", "curl");
  Daemon d;
  const config::Config cfg = siteOneConfig(d);
  ASSERT_NO_FATAL_FAILURE(killMidRequest(d, "supervisor-started-nginx", "/api/dezuv/up", "", std::chrono::minutes(3)));

  d.pauseAt({});
  d.start();
  ASSERT_TRUE(d.waitHealth()) << d.output();
  ASSERT_NO_FATAL_FAILURE(upServesOneThenDown(d, cfg));
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(20)), 0) << d.output();
  endProcessesOf(d.home.path());
}

// A site add killed at either side of the save leaves a configuration the
// next daemon starts: a saved site has its folder.
TEST(Stack, ASiteAddKilledAtAnyStepLeavesAStackThatStarts) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2", "curl");
  struct Case {
    std::string point;
    bool saved;
  } cases[] = {{"site-add-folder-made", false}, {"site-add-saved", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    Daemon d;
    siteOneConfig(d);
    ASSERT_NO_FATAL_FAILURE(
        killMidRequest(d, c.point, "/api/sites", R"({"name": "k3", "engine": "lean"})", std::chrono::minutes(2)));

    auto loaded = config::Load(d.paths.ConfigFile());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Sites.size(), c.saved ? 2u : 1u);
    for (const auto& site : loaded->Sites) EXPECT_TRUE(fs::is_directory(site.Root)) << site.Name;

    d.pauseAt({});
    d.start();
    ASSERT_TRUE(d.waitHealth()) << d.output();
    auto client = d.client();
    auto up = client.Post("/api/dezuv/up", d.auth(), "", "application/json");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200) << up->body << d.output();
    EXPECT_EQ(pageOfOne(d), "one");
    if (c.saved) {
      EXPECT_EQ(qova::testing::shell(fmt::format(
                    "curl -s -o /dev/null -w '%{{http_code}}' --max-time 10 -H 'Host: k3.local' http://127.0.0.1:{}/",
                    d.httpPort)),
                "200");
    }
    d.signal(SIGTERM);
    EXPECT_EQ(d.waitExit(std::chrono::seconds(30)), 0) << d.output();
    endProcessesOf(d.home.path());
  }
}

// php-fpm has no keep-alive: killed under the stack it stays down, and a
// reload that only brings nginx back says so instead of reporting success.
TEST(Stack, AReloadThatLeavesAServerDownNamesItAndFails) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "/usr/sbin/php-fpm8.2", "curl");
  Daemon d;
  siteOneConfig(d);
  ASSERT_NO_FATAL_FAILURE(startStack(d));
  auto c = d.client();
  // The status shows PHP's FastCGI servers as the one row "php", without a
  // process id; the daemon's log names the server it started.
  const std::string php = "php";
  const std::string log = d.output();
  const size_t at = log.rfind("msg=\"component started\" name=php-");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t pidAt = log.find(" pid=", at);
  ASSERT_NE(pidAt, std::string::npos) << log;
  const int phpPid = std::atoi(log.c_str() + pidAt + 5);
  ASSERT_GT(phpPid, 0);
  ::kill(phpPid, SIGKILL);
  // The supervisor sees the exit (bounded wait, no timing asserted).
  for (int i = 0; i < 500 && components(c, d.auth())[php].first != "failed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(components(c, d.auth())[php].first, "failed");

  auto r = d.run({"reload"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // Named as the supervisor and the log name the server: php-<version>.
  EXPECT_TRUE(r.err.starts_with("error: stack reloaded, but these components have failed and stay down: php-"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(" (`qova up` starts them again)\n")) << r.err;
  const std::string prefix = "error: stack reloaded, but these components have failed and stay down: ";
  EXPECT_EQ(r.err.find(',', prefix.size()), std::string::npos) << "only PHP is down: " << r.err;

  // As the error says: up starts it again, and the site answers.
  r = d.run({"up"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(components(c, d.auth())[php].first, "running");
  EXPECT_EQ(pageOfOne(d), "one");
  r = d.run({"reload"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Dezuv reloaded.\n");
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(20)), 0) << d.output();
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
    EXPECT_EQ(pageOfOne(d), "one");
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
