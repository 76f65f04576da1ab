// The orchestrator without running servers: refusals before anything is
// installed or started, the status report's shape and the update check.
#include <filesystem>

#include <gtest/gtest.h>

#include "stack_fixture.h"

namespace qova::dezuv {
namespace {

using testing::Stack;

// The refusal must also leave the stack as it was: a reload is no way to start it.
TEST(Orchestrator, ReloadOfAStoppedStackIsRefused) {
  Stack st;
  auto o = st.make();
  ASSERT_TRUE(o);
  auto r = o->Reload();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dezuv is not running");
  EXPECT_FALSE(o->Running());
}

TEST(Orchestrator, StatusOfAFreshStackListsEveryComponentStopped) {
  Stack st;
  st.cfg.Redis.Enabled = true;
  // The same tool is configured twice with opposite settings. The report must merge both into one
  // row, so the two rows expected below are adminer and an external tool.
  st.cfg.Tools = {{"adminer", false}, {"adminer", true}};
  auto o = st.make();
  ASSERT_TRUE(o);
  Report r = o->Status();
  EXPECT_FALSE(r.Running);
  EXPECT_EQ(r.Profile, "dev");
  std::vector<std::string> names;
  for (const auto& c : r.Components) {
    names.push_back(c.Name);
    EXPECT_EQ(c.State, "stopped");
    EXPECT_EQ(c.PID, 0);
  }
  // The exact order matters further down, where components[0] is taken to be nginx.
  EXPECT_EQ(names, (std::vector<std::string>{"nginx", "apache", "redis", "php"}));
  ASSERT_EQ(r.Tools.size(), 2u);
  EXPECT_EQ(r.Tools[0].Name, "adminer");
  EXPECT_TRUE(r.Tools[0].Enabled);  // the last entry of a name wins
  EXPECT_EQ(r.Tools[0].Path, "/adminer/");
  EXPECT_EQ(r.Tools[1].Kind, "external");
  EXPECT_EQ(r.Tools[1].Path, "");

  // ordered_json keeps the keys in the order they were added, so the dump can be compared as text.
  nlohmann::ordered_json j = r;
  // The package's own version comes last, where this machine has the package.
  const auto& nginx = j["components"][0];
  // dump() puts the quotes back around the version. This and "installed" are copied from the
  // report because they depend on the machine.
  const std::string package =
      nginx.contains("package_version") ? ",\"package_version\":" + nginx["package_version"].dump() : "";
  EXPECT_EQ(nginx.dump(), "{\"name\":\"nginx\",\"installed\":" + std::string(nginx["installed"] ? "true" : "false") +
                              ",\"version\":\"system\",\"state\":\"stopped\"" + package + "}");
  // A stopped component leaves these keys out altogether; it does not write a pid of 0 or an empty
  // uptime.
  EXPECT_FALSE(j["components"][0].contains("pid"));
  EXPECT_FALSE(j["components"][0].contains("uptime"));
}

TEST(Orchestrator, UpdateCheckCoversTheWebComponents) {
  Stack st;
  auto o = st.make();
  ASSERT_TRUE(o);
  auto rows = o->UpdateInfo();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Component, "nginx");
  EXPECT_EQ(rows[2].Component, "php");
  for (const auto& u : rows) {
    // With the system build as the one choice, the active version is also the latest, so no update
    // may be offered.
    EXPECT_EQ(u.Active, u.Latest) << u.Component;
    EXPECT_FALSE(u.UpdateAvailable) << u.Component;
  }
}

TEST(Orchestrator, QueriesOfUnknownProcessesAndTools) {
  Stack st;
  auto o = st.make();
  ASSERT_TRUE(o);
  // An unknown name is not an error: it reads like a stopped process, with pid 0 and an empty
  // uptime.
  EXPECT_EQ(o->ProcStatus("worker-x"), std::make_tuple(std::string("stopped"), 0, std::string()));
  EXPECT_FALSE(o->ComponentFailed("php"));
  // The configured spelling is "adminer", so the capital letter makes this an unknown tool: names
  // compare exactly.
  auto unknown = o->EnsureTool(Context::background(), "Adminer");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown tool \"Adminer\"");
  // An external tool is only listed, never installed.
  EXPECT_TRUE(o->EnsureTool(Context::background(), "pgadmin"));
  EXPECT_FALSE(o->Tools().IsInstalled(*o->Tools().Find("pgadmin")));
}

// A port of 0 means "not set" and gives way to the usual one, so Redis is reported on 6379 and not
// on 0. The first case also shows that the addresses are filled in while the services are off.
TEST(Orchestrator, RedisAndMailFactsWithDefaultAndSetPorts) {
  struct Case {
    const char* name;
    bool enabled;
    int64_t redis, smtp, ui;
    int64_t wantRedis;
    std::string wantSMTP, wantUI;
  };
  const Case cases[] = {
      {"ports left at 0", false, 0, 0, 0, 6379, "127.0.0.1:1025", "http://127.0.0.1:8025"},
      {"ports set", true, 16379, 11025, 18025, 16379, "127.0.0.1:11025", "http://127.0.0.1:18025"},
  };
  for (const Case& c : cases) {
    // Adds the case's name to each failure reported inside the loop.
    SCOPED_TRACE(c.name);
    Stack st;
    st.cfg.Redis.Enabled = c.enabled;
    st.cfg.Mail.Enabled = c.enabled;
    st.cfg.Server.RedisPort = c.redis;
    st.cfg.Server.MailSMTPPort = c.smtp;
    st.cfg.Server.MailUIPort = c.ui;
    auto o = st.make();
    ASSERT_TRUE(o);
    const auto redis = o->RedisInfo();
    EXPECT_EQ(redis.enabled, c.enabled);
    EXPECT_EQ(redis.host, "127.0.0.1");
    EXPECT_EQ(redis.port, c.wantRedis);
    const auto mail = o->MailInfo();
    EXPECT_EQ(mail.enabled, c.enabled);
    EXPECT_EQ(mail.smtp, c.wantSMTP);
    EXPECT_EQ(mail.webUi, c.wantUI);
  }
}

TEST(Orchestrator, ManagedInterpretersDegradeToEmpty) {
  Stack st;
  std::vector<std::string> lines;
  // The logger writes into `lines` by reference, so the vector is declared first and outlives the
  // orchestrator.
  auto o =
      Orchestrator::New(st.paths, st.cfg, Logger([&](std::string_view l) { lines.emplace_back(l); }, LogLevel::Debug));
  ASSERT_TRUE(o);
  // Nothing resolves: empty, and nothing to warn about.
  EXPECT_EQ((*o)->managedPythonExe("9.99"), "");
  EXPECT_EQ((*o)->managedNodeBin("9.99"), "");
  // Checked before the next query, which may well have something to log. At Debug level, an empty
  // list means that not even a minor line was written.
  EXPECT_TRUE(lines.empty());
  // The system's Python is what the catalogue offers here.
  std::string py = (*o)->managedPythonExe("");
  // An empty answer is allowed, as the machine may have no Python, but a path that is returned
  // must exist.
  if (!py.empty()) {
    EXPECT_TRUE(std::filesystem::exists(py)) << py;
  }
}

}  // namespace
}  // namespace qova::dezuv
