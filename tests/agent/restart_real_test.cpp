// Configuration changes on a real running stack (nginx, php-fpm, Apache):
// every name validation accepts renders a configuration nginx accepts, and a
// change whose start fails puts the previous stack back instead of leaving
// the sites down.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "base/text.h"
#include "testsupport.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;
using qova::testing::Squatter;
using qova::testing::TempDir;

// The longest name validation accepts: labels of 63, 63, 63 and 61.
std::string longestDomain() {
  return std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
}

class RealRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = platform::Resolve(home.path().string());
    ASSERT_TRUE(paths.EnsureDirs());
    ::setenv("QOVA_SOURCES", (home.path() / "sources").c_str(), 1);
    cfg = config::Default();
    httpPort_ = qova::testing::freePort();
    cfg.Server.Listen = fmt::format("127.0.0.1:{}", httpPort_);
    cfg.Server.HTTPSListen = fmt::format("127.0.0.1:{}", qova::testing::freePort());
    cfg.Server.ApacheLoopbackPort = qova::testing::freePort();
    cfg.Server.PHPFPMLoopbackPort = qova::testing::freePort();
    cfg.Server.ToolsListen = "";
    cfg.Panel.Listen = fmt::format("127.0.0.1:{}", qova::testing::freePort());
    config::Site one;
    one.Name = "one";
    one.Domains = {"one.test"};
    one.Root = (home.path() / "sites" / "one").string();
    one.Engine = config::kEngineLean;
    one.TLS.Mode = config::kTlsOff;
    one.Enabled = true;
    cfg.Sites = {one};
    qova::testing::writeText(home.path() / "sites" / "one" / "index.php", "<?php echo 'one-ok';");
    fs::permissions(home.path() / "sites", fs::perms(0755));
    fs::permissions(home.path() / "sites" / "one", fs::perms(0755));
    ASSERT_TRUE(config::Save(paths.ConfigFile(), cfg));
    auto st = store::Store::Open(paths.DBFile());
    ASSERT_TRUE(st) << st.error().message();
    db = std::move(*st);
    auto a = Agent::New(*db, Logger::discard(), cfg, paths);
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
  }
  void TearDown() override {
    if (agent) (void)agent->down();
  }

  std::string get(const std::string& host, const std::string& path = "/index.php") {
    return qova::testing::shell(
        fmt::format("curl -s --max-time 20 -H 'Host: {}' http://127.0.0.1:{}{}", host, httpPort_, path));
  }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& e : db->ListAudit(100).value_or(std::vector<store::AuditEntry>{})) out.push_back(e.Action);
    return out;
  }

  TempDir home;
  platform::Paths paths;
  config::Config cfg;
  int httpPort_ = 0;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Agent> agent;
};

// A proxy site served by Python's own file server from its root folder.
sites::AddOptions proxySite(const std::string& name, const fs::path& root) {
  sites::AddOptions o;
  o.Name = name;
  o.Domains = {name + ".test"};
  o.Root = root.string();
  o.Engine = config::kEngineProxy;
  o.AppPort = qova::testing::freePort();
  o.AppCommand = {"/usr/bin/python3", "-m", "http.server", std::to_string(o.AppPort), "--bind", "127.0.0.1"};
  return o;
}

// Each site is added while the stack runs (or, where a case says so, while
// it is stopped, then the stack is started) and is served at once: a file
// put into its root answers through nginx. Whether the stack ran makes no
// difference to what is accepted.
TEST_F(RealRestart, SitesAddedToTheStackAreServedAtOnce) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl", "/usr/bin/python3");
  sites::AddOptions longest;
  longest.Name = std::string(80, 'n');
  longest.Domains = {longestDomain(), "staging-environment-for-customer-portal.eu-west.example-company.com"};
  longest.Engine = config::kEngineLean;
  struct Case {
    std::string name;
    sites::AddOptions options;
    bool running;
  } cases[] = {
      {"the longest valid name", longest, true},
      // Neither the root nor its parent exists yet: the add makes them.
      {"a proxy site whose folder is not made yet", proxySite("app1", home.path() / "apps" / "app1" / "srv"), true},
      {"the same on a stopped stack", proxySite("app2", home.path() / "apps2" / "app2"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.running) {
      auto up = agent->up(Context::background());
      ASSERT_TRUE(up) << up.error().message();
    } else {
      ASSERT_TRUE(agent->down());
    }
    auto site = agent->addSite(c.options);
    ASSERT_TRUE(site) << site.error().message();
    if (!c.running) {
      auto up = agent->up(Context::background());
      ASSERT_TRUE(up) << up.error().message();
    }
    const std::string body = site->Name.substr(0, 4) + "-ok";
    qova::testing::writeText(fs::path(site->Root) / "hello.txt", body);
    fs::permissions(fs::path(site->Root) / "hello.txt", fs::perms(0644));
    EXPECT_EQ(get(site->Domains.front(), "/hello.txt"), body);
    EXPECT_EQ(get("one.test"), "one-ok");
  }
}

TEST_F(RealRestart, AChangeWhoseStartFailsPutsThePreviousStackBack) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "apache2", "curl");
  auto up = agent->up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_EQ(get("one.test"), "one-ok");
  const std::string before = readFile(paths.ConfigFile()).value_or("");

  // A hybrid site needs Apache on its loopback port, which another process
  // holds: the configuration passes the test modes, the start cannot work.
  Squatter squatter(static_cast<int>(cfg.Server.ApacheLoopbackPort));
  ASSERT_TRUE(squatter.ok());
  sites::AddOptions o;
  o.Name = "two";
  o.Engine = config::kEngineHybrid;
  auto site = agent->addSite(o);
  ASSERT_FALSE(site);
  const std::string msg = site.error().message();
  EXPECT_TRUE(msg.starts_with("restart after config change failed: ")) << msg;
  EXPECT_NE(msg.find("already in use by another process"), std::string::npos) << msg;
  EXPECT_NE(msg.find("(the previous configuration was restored and started again)"), std::string::npos) << msg;

  // The old site answers again, from the old configuration.
  EXPECT_EQ(get("one.test"), "one-ok");
  EXPECT_EQ(readFile(paths.ConfigFile()).value_or(""), before);
  EXPECT_EQ(agent->snapshot().Sites.size(), 1u);
  EXPECT_EQ(actions(), (std::vector<std::string>{"config.rollback", "site.add"}));
}

TEST_F(RealRestart, AChangeTheCheckRefusesNeverReachesTheRunningStack) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2", "curl");
  auto up = agent->up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  const int nginxPid = agent->deps().Status().Components.front().PID;
  ASSERT_GT(nginxPid, 0);
  // A PHP version no build serves: the check in the scratch folder fails,
  // so the stack is never stopped for it.
  auto siteRoot = home.path() / "sites" / "three";
  fs::create_directories(siteRoot);
  sites::AddOptions o;
  o.Name = "three";
  o.Root = siteRoot.string();
  o.PHPVersion = "no-such-php";
  auto site = agent->addSite(o);
  ASSERT_FALSE(site);
  EXPECT_TRUE(site.error().message().starts_with("check new configuration: ")) << site.error().message();
  EXPECT_EQ(agent->deps().Status().Components.front().PID, nginxPid) << "the running stack was not touched";
  EXPECT_EQ(get("one.test"), "one-ok");
  EXPECT_TRUE(actions().empty());
}

}  // namespace
}  // namespace qova::agent
