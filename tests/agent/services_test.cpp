// The service switches: which engines end up in use and which is the
// default, what each switch audits, that a refused switch leaves qova.yaml
// byte for byte as it was, and that a running stack is restarted.
#include <gtest/gtest.h>

#include "config/yaml.h"
#include "services_fixture.h"

namespace qova::agent {
namespace {

using testing::ServicesFixture;

// Each test calls a switch on the fixture's agent and then checks up to three traces of it: the
// saved configuration file, the audit rows and the calls recorded by the fake stack. takeCalls()
// empties the record as it returns it, so a bare call before the step under test discards what the
// setup caused. actions() is oldest first, which makes back() the audit of the latest switch.
class Services : public ServicesFixture {};

// One setDatabase call. An empty engine means the remembered default when enabling, and the whole
// database section when disabling.
struct Step {
  bool enabled;
  std::string engine;
};

// The steps run in order from a default configuration. The enabled, engine and engines fields are
// the Database section expected in the file after the last step.
struct EngineCase {
  std::string title;
  std::vector<Step> steps;
  bool enabled;
  std::string engine;
  // Can stay filled while enabled is false: after postgres, mariadb and then disable all, it still
  // holds both although the audit says running=[].
  std::vector<std::string> engines;
  std::string audit;  // detail of the last step's audit
};

// The stored list counts only while the section is enabled. With postgres and mariadb on, then all
// off, enabling mariadb leaves just {mariadb} and makes it the default; the remembered postgres
// does not come back.
TEST_F(Services, SetDatabaseKeepsTheEnginesInUseAndTheDefault) {
  const std::vector<EngineCase> cases = {
      {"empty engine on a fresh configuration",
       {{true, ""}},
       true,
       "postgres",
       {"postgres"},
       "enabled=true engine=postgres running=[postgres]"},
      {"a second engine is additive",
       {{true, "postgres"}, {true, "mariadb"}},
       true,
       "postgres",
       {"postgres", "mariadb"},
       "enabled=true engine=mariadb running=[postgres,mariadb]"},
      {"disabling the default promotes the other",
       {{true, "postgres"}, {true, "mariadb"}, {false, "postgres"}},
       true,
       "mariadb",
       {"mariadb"},
       "enabled=false engine=postgres running=[mariadb]"},
      {"disabling the last keeps the engine",
       {{true, "mariadb"}, {false, "mariadb"}},
       false,
       "mariadb",
       {},
       "enabled=false engine=mariadb running=[]"},
      {"enable without engine brings it back",
       {{true, "mariadb"}, {false, "mariadb"}, {true, ""}},
       true,
       "mariadb",
       {"mariadb"},
       "enabled=true engine=mariadb running=[mariadb]"},
      {"disable all keeps both lists",
       {{true, "postgres"}, {true, "mariadb"}, {false, ""}},
       false,
       "postgres",
       {"postgres", "mariadb"},
       "enabled=false engine= running=[]"},
      {"enable after disable all starts over",
       {{true, "postgres"}, {true, "mariadb"}, {false, ""}, {true, "mariadb"}},
       true,
       "mariadb",
       {"mariadb"},
       "enabled=true engine=mariadb running=[mariadb]"},
      {"disabling an engine not in use",
       {{true, "postgres"}, {false, "mariadb"}},
       true,
       "postgres",
       {"postgres"},
       "enabled=false engine=mariadb running=[postgres]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A hand edit back to the defaults: every operation picks it up first.
    ASSERT_TRUE(config::Save(paths.ConfigFile(), config::Default()));
    // Every step must succeed, including disabling an engine that is not in use, which changes no
    // setting but is still audited.
    for (const auto& s : c.steps) ASSERT_TRUE(agent->setDatabase(s.enabled, s.engine)) << s.engine;
    auto saved = config::Load(paths.ConfigFile());
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->Database.Enabled, c.enabled);
    EXPECT_EQ(saved->Database.Engine, c.engine);
    EXPECT_EQ(saved->Database.Engines, c.engines);
    // The daemon's configuration in memory must match what it wrote.
    EXPECT_EQ(agent->snapshot().Database, saved->Database);
    // Audit rows pile up across the cases, since only the configuration is reset, so just the
    // newest row belongs to this case.
    EXPECT_EQ(actions().back(), "db.enable:" + c.audit);
  }
}

// Starts from one enabled engine rather than from the defaults, so a refusal that reset or rewrote
// the section would show.
TEST_F(Services, AnUnknownEngineIsRefusedAndChangesNothing) {
  ASSERT_TRUE(agent->setDatabase(true, "postgres"));
  const std::string before = file();
  const auto audited = actions();
  // Drops the calls of the accepted switch; the last check expects none at all from the refused
  // one.
  stack_->takeCalls();
  auto st = agent->setDatabase(true, "mysql");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("mysql"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("want postgres|mariadb"), std::string::npos) << st.error().message();
  EXPECT_EQ(file(), before);
  EXPECT_EQ(actions(), audited);
  EXPECT_EQ(agent->snapshot().Database.EnabledEngines(), std::vector<std::string>{"postgres"});
  EXPECT_TRUE(stack_->takeCalls().empty());
}

// The list is null, not empty, before any engine is enabled. Enabling mariadb first makes it the
// default, yet postgres is still listed first: the order of the list does not follow the order of
// enabling.
TEST_F(Services, DBEnginesReadsTheSection) {
  auto off = agent->dbEngines();
  EXPECT_FALSE(off.enabled.has_value());
  EXPECT_EQ(off.defaultEngine, "postgres");
  EXPECT_EQ(wire::encode(off).dump(), R"({"default":"postgres","enabled":null})");
  ASSERT_TRUE(agent->setDatabase(true, "mariadb"));
  ASSERT_TRUE(agent->setDatabase(true, "postgres"));
  auto on = agent->dbEngines();
  EXPECT_EQ(on.enabled, (std::vector<std::string>{"postgres", "mariadb"}));
  EXPECT_EQ(on.defaultEngine, "mariadb");
}

// The rows share one daemon and run in order. The second repeats the first, so it changes no
// setting but must still save, audit and restart.
TEST_F(Services, SwitchesSaveAuditAndRestartARunningStackEvenWithoutAChange) {
  struct Case {
    std::string action;
    std::function<qova::Status()> op;
    std::function<bool(const config::Config&)> saved;
  };
  const std::vector<Case> cases = {
      {"redis.enable:true", [&] { return agent->setRedis(true); },
       [](const config::Config& c) { return c.Redis.Enabled; }},
      {"redis.enable:true", [&] { return agent->setRedis(true); },
       [](const config::Config& c) { return c.Redis.Enabled; }},
      {"redis.enable:false", [&] { return agent->setRedis(false); },
       [](const config::Config& c) { return !c.Redis.Enabled; }},
      {"mail.enable:true", [&] { return agent->setMail(true); },
       [](const config::Config& c) { return c.Mail.Enabled; }},
      {"mail.enable:false", [&] { return agent->setMail(false); },
       [](const config::Config& c) { return !c.Mail.Enabled; }},
  };
  // The down and up expected below need a stack that is already running. Each switch ends with up,
  // so the next row starts from a running stack too.
  ASSERT_TRUE(agent->up(Context::background()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    stack_->takeCalls();
    ASSERT_TRUE(c.op());
    auto saved = config::Load(paths.ConfigFile());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(c.saved(*saved));
    EXPECT_EQ(actions().back(), c.action);
    // The order matters: the configuration is checked and handed over before the stack goes down.
    EXPECT_EQ(stack_->takeCalls(), (std::vector<std::string>{"check", "set_config", "down", "up"}));
  }
}

// The mail address is reported even while mail is disabled.
TEST_F(Services, RedisAndMailInfoComeFromTheStacksConfiguration) {
  ASSERT_TRUE(agent->setRedis(true));
  EXPECT_TRUE(agent->redisInfo().enabled);
  EXPECT_EQ(agent->redisInfo().host, "127.0.0.1");
  EXPECT_FALSE(agent->mailInfo().enabled);
  EXPECT_EQ(agent->mailInfo().smtp, "127.0.0.1:1025");
}

// The name is refused before anything is saved or audited, so the file and the audit log both stay
// as they were.
TEST_F(Services, SetToolKnowsOnlyTheCatalogue) {
  const std::string before = file();
  auto st = agent->setTool("phpmyadmin2", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown tool \"phpmyadmin2\"");
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(actions().empty());
}

// Disabling a tool that has no entry still appends one, as pgadmin=false shows. Enabling it later
// changes that entry in place, so pgadmin stays ahead of adminer.
TEST_F(Services, SetToolAppendsOrSetsEveryEntryOfTheName) {
  ASSERT_TRUE(agent->setTool("pgadmin", false));
  ASSERT_TRUE(agent->setTool("adminer", true));
  auto saved = config::Load(paths.ConfigFile());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Tools, (std::vector<config::ToolState>{{"pgadmin", false}, {"adminer", true}}));
  EXPECT_EQ(actions(), (std::vector<std::string>{"tool.set:pgadmin=false", "tool.set:adminer=true"}));
  // Only enabling installs: pgadmin was switched off and never reached the installer.
  EXPECT_EQ(stack_->toolsInstalled, std::vector<std::string>{"adminer"});
  ASSERT_TRUE(agent->setTool("pgadmin", true));
  saved = config::Load(paths.ConfigFile());
  EXPECT_EQ(saved->Tools, (std::vector<config::ToolState>{{"pgadmin", true}, {"adminer", true}}));
}

// Installing comes before saving, so a failed download leaves the file, the snapshot and the audit
// log untouched.
TEST_F(Services, AToolThatCannotBeInstalledIsNotLeftEnabled) {
  ASSERT_TRUE(agent->up(Context::background()));
  const std::string before = file();
  stack_->toolError = Error("download adminer: HTTP 404");
  stack_->takeCalls();
  auto st = agent->setTool("adminer", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download adminer: HTTP 404");
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(agent->snapshot().Tools.empty());
  EXPECT_TRUE(actions().empty());
  // The stack is running, but the failure ends the switch before any check, set_config or restart.
  EXPECT_EQ(stack_->takeCalls(), std::vector<std::string>{"ensure_tool adminer"});
}

}  // namespace
}  // namespace qova::agent
