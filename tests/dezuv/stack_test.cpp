// Whole stacks on the real Debian programs: nginx, php-fpm, Apache, Redis and
// the mail catcher stand-in, on free loopback ports in a 0755 home.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "stack_fixture.h"

namespace qova::dezuv {
namespace {

namespace fs = std::filesystem;
using qova::testing::Squatter;
using testing::Stack;

const ComponentReport* row(const Report& r, const std::string& name) {
  for (const auto& c : r.Components) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// Polls until the process shows `state` (the supervisor notices an exit on
// its own thread); gives up after a generous bound.
std::string waitState(Orchestrator& o, const std::string& name, const std::string& state) {
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    seen = std::get<0>(o.ProcStatus(name));
    if (seen == state) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seen;
}

TEST(Stack, UpServesLeanHybridRedisMailThenReloadsAndDownsClean) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "apache2", "php-fpm8.2", "redis-server", "redis-cli", "curl", "tar");
  Stack st;
  st.cfg.Sites = {st.site("lean", "lean", "lean-ok", "mail('a@b.test', 'hi', 'body');"),
                  st.site("hyb", "hybrid", "hybrid-ok")};
  st.cfg.Redis.Enabled = true;
  st.cfg.Mail.Enabled = true;
  auto o = st.make();
  ASSERT_TRUE(o);

  auto up = o->Up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(o->Running());

  EXPECT_EQ(st.get("lean.test"), "lean-ok");
  EXPECT_EQ(st.get("hyb.test"), "hybrid-ok");
  // The hybrid request really went through Apache.
  EXPECT_NE(qova::testing::readText(fs::path(st.paths.Log) / "apache-access.log").find("\"status\":200"),
            std::string::npos);
  EXPECT_EQ(trimSpace(qova::testing::shell(fmt::format("redis-cli -p {} ping", st.cfg.Server.RedisPort))), "PONG");
  // The lean page sent a mail through PHP's sendmail path to the catcher,
  // which keeps it as a file of its own account and lists it on its page.
  std::string page =
      qova::testing::shell(fmt::format("curl -s --max-time 10 http://127.0.0.1:{}/", st.cfg.Server.MailUIPort));
  EXPECT_NE(page.find("<h2>hi</h2>"), std::string::npos) << page;
  EXPECT_NE(page.find("a@b.test"), std::string::npos) << page;
  EXPECT_NE(page.find("body"), std::string::npos) << page;
  size_t stored = 0;
  for (const auto& e : fs::directory_iterator(fs::path(st.paths.Data) / "mail")) {
    if (e.path().extension() != ".eml") continue;
    ++stored;
    struct stat info {};
    ASSERT_EQ(::stat(e.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 33u) << "the catcher runs as www-data";
  }
  EXPECT_EQ(stored, 1u);

  Report rep = o->Status();
  EXPECT_TRUE(rep.Running);
  EXPECT_EQ(rep.Profile, "dev");
  for (const char* name : {"nginx", "apache", "redis", "mailpit", "php"}) {
    const auto* c = row(rep, name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->State, "running") << name;
    EXPECT_TRUE(c->Installed) << name;
  }
  EXPECT_GT(row(rep, "nginx")->PID, 0);
  // The masters stay root; whatever serves requests runs as www-data.
  for (const char* name : {"nginx", "apache"}) {
    auto uids = testing::childUids(row(rep, name)->PID);
    EXPECT_FALSE(uids.empty()) << name;
    for (int uid : uids) EXPECT_EQ(uid, 33) << name;
  }
  EXPECT_EQ(rep.Components.back().Name, "php");

  // A reload serves a new site on the running PHP server, untouched.
  std::string php = "php-" + row(rep, "php")->Version;
  int phpPid = std::get<1>(o->ProcStatus(php));
  ASSERT_GT(phpPid, 0);
  int apachePid = std::get<1>(o->ProcStatus("apache"));
  auto phpUids = testing::childUids(phpPid);
  EXPECT_FALSE(phpUids.empty());
  for (int uid : phpUids) EXPECT_EQ(uid, 33);
  st.cfg.Sites.push_back(st.site("second", "lean", "second-ok"));
  o->SetConfig(st.cfg);
  auto reload = o->Reload();
  ASSERT_TRUE(reload) << reload.error().message();
  std::string body;
  for (int i = 0; i < 100 && body != "second-ok"; ++i) {  // nginx's workers switch over on their own
    body = st.get("second.test");
    if (body != "second-ok") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(body, "second-ok");
  EXPECT_EQ(std::get<1>(o->ProcStatus(php)), phpPid);
  EXPECT_EQ(st.get("hyb.test"), "hybrid-ok");
  // The supervised Apache itself was told to restart: same process, no
  // detached server beside it.
  EXPECT_EQ(std::get<1>(o->ProcStatus("apache")), apachePid);
  EXPECT_NE(qova::testing::readText(fs::path(st.paths.Log) / "apache-error.log").find("SIGHUP received"),
            std::string::npos);

  // A PHP server that dies from outside shows as failed, in its own row
  // and in the folded "php" row, until the next up starts it again.
  ASSERT_EQ(::kill(-phpPid, SIGKILL), 0);
  EXPECT_EQ(waitState(*o, php, "failed"), "failed");
  EXPECT_TRUE(o->ComponentFailed("php"));
  EXPECT_FALSE(o->ComponentFailed("nginx"));
  Report dead = o->Status();
  EXPECT_TRUE(dead.Running);
  EXPECT_EQ(row(dead, "php")->State, "failed");
  EXPECT_EQ(row(dead, "php")->Err, "signal: killed");
  {
    // Someone else took its port meanwhile: the up fails, naming it.
    Squatter squatter(static_cast<int>(st.cfg.Server.PHPFPMLoopbackPort));
    ASSERT_TRUE(squatter.ok());
    auto blocked = o->Up(Context::background());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(),
              fmt::format("restart failed {0}: start {0}: port 127.0.0.1:{1} already in use by another process", php,
                          st.cfg.Server.PHPFPMLoopbackPort));
    EXPECT_EQ(std::get<0>(o->ProcStatus(php)), "failed");
  }
  auto revived = o->Up(Context::background());
  ASSERT_TRUE(revived) << revived.error().message();
  EXPECT_EQ(std::get<0>(o->ProcStatus(php)), "running");
  EXPECT_EQ(row(o->Status(), "php")->State, "running");
  EXPECT_EQ(st.get("lean.test"), "lean-ok");

  // A dead nginx master cannot be signalled: a reload starts it again.
  const int nginxPid = std::get<1>(o->ProcStatus("nginx"));
  ASSERT_EQ(::kill(nginxPid, SIGKILL), 0);
  EXPECT_EQ(waitState(*o, "nginx", "failed"), "failed");
  auto reloaded = o->Reload();
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(std::get<0>(o->ProcStatus("nginx")), "running");
  EXPECT_NE(std::get<1>(o->ProcStatus("nginx")), nginxPid);
  EXPECT_EQ(st.get("lean.test"), "lean-ok");

  // Redis is asked to stop, not killed, so it saves what it holds.
  EXPECT_EQ(trimSpace(qova::testing::shell(fmt::format("redis-cli -p {} set qova-kept yes", st.cfg.Server.RedisPort))),
            "OK");

  o->Down();
  EXPECT_FALSE(o->Running());
  for (const auto& c : o->Status().Components) EXPECT_NE(c.State, "running") << c.Name;
  EXPECT_NE(qova::testing::readText(fs::path(st.paths.Data) / "redis" / "dump.rdb").find("qova-kept"),
            std::string::npos);
  platform::reapOrphans();
  EXPECT_EQ(testing::ourChildren(), std::vector<std::string>{});
  for (int port :
       {st.httpPort, static_cast<int>(st.cfg.Server.ApacheLoopbackPort), static_cast<int>(st.cfg.Server.RedisPort),
        static_cast<int>(st.cfg.Server.MailUIPort), static_cast<int>(st.cfg.Server.PHPFPMLoopbackPort)}) {
    EXPECT_FALSE(platform::dialTcp(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(500))) << port;
  }
}

TEST(Stack, ReloadRefusesAHybridSiteWithoutASupervisedApache) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "apache2", "php-fpm8.2", "curl");
  if (!std::filesystem::exists("/usr/share/adminer/adminer.php")) {
    if (qova::testing::inCi()) FAIL() << "Debian's adminer package is not installed";
    GTEST_SKIP() << "Debian's adminer package is not installed";
  }
  Stack st;
  st.cfg.Sites = {st.site("lean", "lean", "lean-ok")};
  // A php-file tool (Adminer from Debian's package), served on the tools
  // listener.
  st.cfg.Tools = {{"adminer", true}};
  // An app server without a language runtime: its command runs unchanged.
  auto app = st.site("app", "proxy", "unused");
  qova::testing::writeText(fs::path(app.Root) / "hello.txt", "app-ok");
  fs::permissions(fs::path(app.Root) / "hello.txt", fs::perms(0644));
  int appPort = qova::testing::freePort();
  app.App = config::AppSpec{};
  app.App->Command = {"/usr/bin/python3", "-m", "http.server", std::to_string(appPort), "--bind", "127.0.0.1"};
  app.App->Port = appPort;
  st.cfg.Sites.push_back(app);
  auto o = st.make();
  ASSERT_TRUE(o);
  auto up = o->Up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_NE(qova::testing::shell(fmt::format("curl -s --max-time 20 http://{}/adminer/", st.cfg.Server.ToolsListen))
                .find("<title>Login - Adminer</title>"),
            std::string::npos);
  EXPECT_TRUE(o->Status().Tools[0].Installed);
  EXPECT_EQ(st.get("app.test", "/hello.txt"), "app-ok");
  // Site code never runs as root.
  int appPid = std::get<1>(o->ProcStatus("app-app"));
  ASSERT_GT(appPid, 0);
  EXPECT_NE(qova::testing::readText(fmt::format("/proc/{}/status", appPid)).find("\nUid:\t33\t"), std::string::npos);

  st.cfg.Sites.push_back(st.site("hyb", "hybrid", "hybrid-ok"));
  o->SetConfig(st.cfg);
  // Up of a running stack is a reload: it starts nothing, and Debian's
  // "apache2 -k restart" would start a detached server outside the stack.
  auto again = o->Up(Context::background());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("apache is not running under the supervisor"), std::string::npos)
      << again.error().message();
  EXPECT_EQ(std::get<0>(o->ProcStatus("apache")), "stopped");
  EXPECT_FALSE(
      platform::dialTcp(fmt::format("127.0.0.1:{}", st.cfg.Server.ApacheLoopbackPort), std::chrono::milliseconds(500)));
  EXPECT_TRUE(o->Running());
  EXPECT_EQ(st.get("lean.test"), "lean-ok");
  o->Down();
  platform::reapOrphans();
  EXPECT_EQ(testing::ourChildren(), std::vector<std::string>{});
}

TEST(Stack, ConfigurationNginxRejectsStartsNothing) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2");
  Stack st;
  st.cfg.Sites = {st.site("lean", "lean", "lean-ok")};
  auto o = st.make();
  ASSERT_TRUE(o);
  // nginx looks its worker account up while testing the file.
  o->SetRunAs("qova-no-such-account");
  auto up = o->Up(Context::background());
  ASSERT_FALSE(up);
  const std::string& msg = up.error().message();
  EXPECT_EQ(msg.rfind("nginx config invalid: exit status 1\n", 0), 0u) << msg;
  EXPECT_NE(msg.find("getpwnam(\"qova-no-such-account\")"), std::string::npos) << msg;
  EXPECT_FALSE(o->Running());
  for (const auto& c : o->Status().Components) EXPECT_EQ(c.State, "stopped") << c.Name;
  EXPECT_FALSE(platform::dialTcp(fmt::format("127.0.0.1:{}", st.httpPort), std::chrono::milliseconds(500)));
  EXPECT_EQ(testing::ourChildren(), std::vector<std::string>{});
}

// A restart checks the new configuration while the old servers serve: a
// refused one stops nothing and leaves the running files alone; an accepted
// one is served by new processes.
TEST(Stack, ARestartStopsTheOldServersOnlyForAConfigurationThatPasses) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2");
  Stack st;
  st.cfg.Sites = {st.site("lean", "lean", "lean-ok")};
  auto o = st.make();
  ASSERT_TRUE(o);
  auto up = o->Up(Context::background());
  ASSERT_TRUE(up) << up.error().message();
  const int nginxPid = std::get<1>(o->ProcStatus("nginx"));
  const fs::path sites = fs::path(st.paths.RuntimeDir()) / "nginx" / "sites";
  auto siteFiles = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sites)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = siteFiles();

  st.cfg.Sites.push_back(st.site("more", "lean", "more-ok"));
  o->SetConfig(st.cfg);
  // nginx looks its worker account up while testing the files.
  o->SetRunAs("qova-no-such-account");
  auto refused = o->restart(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("nginx config invalid: exit status 1\n", 0), 0u)
      << refused.error().message();
  EXPECT_TRUE(o->Running());
  EXPECT_EQ(std::get<1>(o->ProcStatus("nginx")), nginxPid);
  EXPECT_EQ(siteFiles(), before);
  EXPECT_EQ(st.get("lean.test"), "lean-ok");

  o->SetRunAs("www-data");
  auto restarted = o->restart(Context::background());
  ASSERT_TRUE(restarted) << restarted.error().message();
  EXPECT_TRUE(o->Running());
  EXPECT_NE(std::get<1>(o->ProcStatus("nginx")), nginxPid);
  EXPECT_EQ(st.get("lean.test"), "lean-ok");
  EXPECT_EQ(st.get("more.test"), "more-ok");
  o->Down();
  platform::reapOrphans();
  EXPECT_EQ(testing::ourChildren(), std::vector<std::string>{});
}

TEST(Stack, DocumentRootTheServiceAccountCannotReachIsNamed) {
  QOVA_REQUIRE_ROOT();
  QOVA_REQUIRE_PROGRAMS("nginx", "php-fpm8.2");
  Stack st;
  st.cfg.Sites = {st.site("lean", "lean", "lean-ok")};
  fs::permissions(st.home.path() / "www", fs::perms(0700));
  auto o = st.make();
  ASSERT_TRUE(o);
  auto up = o->Up(Context::background());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), fmt::format("site \"lean\": folder {} is not traversable by www-data (mode 0700)",
                                              quote((st.home.path() / "www").string())));
  EXPECT_FALSE(o->Running());
  EXPECT_EQ(testing::ourChildren(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qova::dezuv
