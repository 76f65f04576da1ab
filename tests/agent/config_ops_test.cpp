// The configuration operations: change, validate, save, audit, restart, and
// nothing changed when a step refuses.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "base/file.h"
#include "fake_orchestrator.h"
#include "testsupport.h"

namespace qova::agent {
namespace {

namespace fs = std::filesystem;
using qova::testing::TempDir;
using testing::FakeOrchestrator;
using testing::FakeStack;

sites::AddOptions named(std::string name, std::vector<std::string> domains = {}) {
  sites::AddOptions o;
  o.Name = std::move(name);
  o.Domains = std::move(domains);
  return o;
}

class ConfigOps : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = platform::Resolve(dir.path().string());
    ASSERT_TRUE(paths.EnsureDirs());
    auto cfg = config::LoadOrInit(paths.ConfigFile());
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto st = store::Store::Open(paths.DBFile());
    ASSERT_TRUE(st) << st.error().message();
    db = std::move(*st);
    stack = std::make_shared<FakeStack>();
    auto a = Agent::New(*db, Logger(sink(), LogLevel::Debug), *cfg, paths, std::make_unique<FakeOrchestrator>(stack));
    ASSERT_TRUE(a) << a.error().message();
    agent = std::move(*a);
  }

  Logger::Sink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(log_mu);
      logged += line;
    };
  }
  std::string file() { return read_file(paths.ConfigFile()).value_or("<unreadable>"); }
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    auto rows = db->ListAudit(100);
    if (!rows) return {"<unreadable>"};
    for (const auto& e : *rows) out.push_back(e.Action + ":" + e.Detail);
    return out;
  }

  TempDir dir;
  platform::Paths paths;
  std::unique_ptr<store::Store> db;
  std::shared_ptr<FakeStack> stack;
  std::unique_ptr<Agent> agent;
  std::mutex log_mu;
  std::string logged;
};

TEST_F(ConfigOps, AddSiteSavesAuditsScaffoldsAndHandsOverWithoutStartingAStoppedStack) {
  auto site = agent->addSite(named("shop"));
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(site->Domains, std::vector<std::string>{"shop.local"});
  EXPECT_TRUE(fs::exists(fs::path(paths.WWWDir()) / "shop" / "index.php"));

  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->Sites.size(), 1u);
  EXPECT_EQ(saved->Sites[0].Name, "shop");
  EXPECT_EQ(agent->snapshot(), *saved);
  EXPECT_EQ(actions(), std::vector<std::string>{"site.add:shop"});
  EXPECT_EQ(stack->take_calls(), std::vector<std::string>{"set_config"});
  EXPECT_EQ(stack->last_config.Sites.size(), 1u);
}

TEST_F(ConfigOps, EveryChangeRestartsARunningStackWithTheNewConfiguration) {
  stack->running = true;
  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string audit;
  };
  std::vector<Case> cases = {
      {"add site", [&] { return agent->addSite(named("blog")).has_value() ? Status{} : fail("add"); }, "site.add:blog"},
      {"profile", [&] { return agent->setProfile("prod"); }, "profile.set:prod"},
      {"waf", [&] { return agent->setWAF("block"); }, "security.waf:block"},
      {"version", [&] { return agent->useVersion("nginx", "1.26"); }, "component.use:nginx=1.26"},
      {"remove site", [&] { return agent->removeSite("blog"); }, "site.remove:blog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack->take_calls();
    auto st = c.op();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(stack->take_calls(), (std::vector<std::string>{"set_config", "down", "up"}));
    EXPECT_EQ(actions().front(), c.audit);
    EXPECT_EQ(stack->last_config, agent->snapshot());
  }
  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Profile, "prod");
  EXPECT_EQ(saved->Security.WAF, "block");
  EXPECT_EQ(saved->Server.NginxVersion, "1.26");
  EXPECT_TRUE(saved->Sites.empty());
}

TEST_F(ConfigOps, ARefusedChangeLeavesMemoryFileAuditAndStackAsTheyWere) {
  stack->running = true;
  ASSERT_TRUE(agent->setWAF("detect"));
  stack->take_calls();
  const std::string before_file = file();
  const config::Config before = agent->snapshot();
  const auto before_audit = actions();

  struct Case {
    std::string name;
    std::function<Status()> op;
    std::string error;
  };
  std::vector<Case> cases = {
      {"profile case", [&] { return agent->setProfile("Prod"); }, "invalid profile \"Prod\" (want dev|prod)"},
      {"profile empty", [&] { return agent->setProfile(""); }, "invalid profile \"\" (want dev|prod)"},
      {"waf", [&] { return agent->setWAF("strict"); },
       "security.waf: invalid value \"strict\" (want off|detect|block|modsecurity)"},
      {"component", [&] { return agent->useVersion("mariadb", "11"); },
       "unknown component \"mariadb\" (want php|nginx|apache|postgres)"},
      {"component case", [&] { return agent->useVersion("PHP", "8.3"); },
       "unknown component \"PHP\" (want php|nginx|apache|postgres)"},
      {"remove unknown", [&] { return agent->removeSite("nope"); }, "site \"nope\" not found"},
      {"site without name",
       [&] {
         auto s = agent->addSite(named("  "));
         return s ? Status{} : std::unexpected(s.error());
       },
       "site name is required"},
      {"bad domain",
       [&] {
         auto s = agent->addSite(named("x", {"bad domain;"}));
         return s ? Status{} : std::unexpected(s.error());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.op();
    ASSERT_FALSE(st);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(file(), before_file);
    EXPECT_EQ(agent->snapshot(), before);
    EXPECT_EQ(actions(), before_audit);
    EXPECT_TRUE(stack->take_calls().empty());
  }
  // The refused WAF mode did not stick: later changes still save.
  EXPECT_TRUE(agent->setProfile("prod"));
}

TEST_F(ConfigOps, AFailedSaveUndoesTheChange) {
  // A folder where qova.yaml should be makes the atomic rename fail.
  fs::remove(paths.ConfigFile());
  fs::create_directory(paths.ConfigFile());
  const config::Config before = agent->snapshot();

  auto site = agent->addSite(named("shop"));
  ASSERT_FALSE(site);
  EXPECT_TRUE(site.error().message().starts_with("save config: ")) << site.error().message();
  EXPECT_EQ(agent->snapshot(), before);
  // Scaffolded files stay; only the configuration is undone.
  EXPECT_TRUE(fs::exists(fs::path(paths.WWWDir()) / "shop"));

  auto st = agent->setProfile("prod");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("save config: "));
  EXPECT_EQ(agent->snapshot(), before);
  EXPECT_TRUE(actions().empty());
  EXPECT_TRUE(stack->take_calls().empty());
}

TEST_F(ConfigOps, EmptyValuesThatMeanDefaultsAreAccepted) {
  ASSERT_TRUE(agent->setWAF(""));
  EXPECT_EQ(actions().front(), "security.waf:");
  ASSERT_TRUE(agent->useVersion("php", ""));
  EXPECT_EQ(agent->snapshot().Server.DefaultPHPVersion, "");
  EXPECT_EQ(actions().front(), "component.use:php=");
}

TEST_F(ConfigOps, AFailedRestartIsLoggedAndTheChangeStays) {
  stack->running = true;
  stack->up_error = Error("nginx: bind failed");
  ASSERT_TRUE(agent->setProfile("prod"));
  EXPECT_EQ(config::Load(paths.ConfigFile())->Profile, "prod");
  EXPECT_EQ(actions().front(), "profile.set:prod");
  std::lock_guard lock(log_mu);
  EXPECT_NE(logged.find("msg=\"restart after config change failed\" err=\"nginx: bind failed\""), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace qova::agent
